// What one player sees of the server, checked push by push: the order of a round's pushes, which
// cards it may see and when, and the settlement lines against its own bookkeeping. Pure (no I/O,
// no clock), so the rules are tested by feeding pushes. Not thread-safe: one per bot.
#pragma once

#include "game.pb.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qznn::bots {

// What a push means for the player's next move.
enum class Event {
    kNone,
    kConnected,     // the connect snapshot arrived
    kSeated,        // the player took a chair (its own JoinRoom)
    kUnseated,      // the player left its chair (its own LeaveRoom)
    kRoundStarted,  // Start with the player's cards: bid now
    kChooseMul,     // bidding is over and the player is not the banker: choose now
    kOpen,          // multipliers are in: open now
    kRoundOver,     // OpenFinish
    kReply,         // a MsgResp, see LastReply()
    kDisconnect,    // the server says this connection is over (the account went elsewhere, or a drain)
};

class RoundWatch {
  public:
    using Report = std::function<void(std::string violation)>;

    RoundWatch(uint32_t self, Report report) : self_(self), report_(std::move(report)) {}

    // One push as received (kind byte and message bytes).
    Event OnPush(uint8_t kind, const std::string& data);
    // The connection is gone: what was seen of a round in play no longer holds.
    void OnDisconnected();
    // The player's own "room/leave" succeeded (the leaver gets no LeaveRoom of its own).
    void OnLeftRoom();

    const gameproto::MsgResp& LastReply() const { return reply_; }
    uint32_t RoomID() const { return room_; }
    bool FreeRoom() const { return roomType_ == 0; }
    // A round of the player's room is under way (from WaitReady or Start to OpenFinish).
    bool InRound() const { return phase_ != Phase::kIdle; }
    // The round's ready countdown is running: a seated player may still ready, and one that is
    // not ready when it ends is taken out of the room without a push of its own.
    bool Countdown() const { return phase_ == Phase::kWaitReady; }
    bool Participant() const { return participant_; }
    // The round was joined or picked up part-way, so its earlier pushes were never seen.
    bool Resumed() const { return resumed_; }
    // The room's status as last seen (1 waiting .. 5 open).
    uint32_t RoomStatus() const { return roomStatus_; }
    // The player's own status after a connect snapshot, for resuming a round (0 when unknown).
    uint32_t SnapshotStatus() const { return snapshotStatus_; }
    bool IsBanker() const { return banker_ == self_ && self_ != 0; }
    // The server has the player ready for the next round (its own Ready, or a snapshot saying so).
    bool ReadyAccepted() const { return readyAccepted_; }
    const std::string& Issue() const { return issue_; }
    // The round the last OpenFinish ended, and whether the player played in it.
    const std::string& LastIssue() const { return lastIssue_; }
    bool LastParticipant() const { return lastParticipant_; }
    std::size_t RoundsSettled() const { return roundsSettled_; }
    // Rounds the server called off before dealing (an OpenFinish without lines).
    std::size_t RoundsAbandoned() const { return roundsAbandoned_; }

  private:
    // The order of a round's pushes; a push may repeat its own phase but never go back.
    enum class Phase { kIdle, kWaitReady, kStart, kBids, kBidsDone, kMuls, kMulsDone, kOpens };

    void violation(std::string text);
    bool checkRoom(uint32_t room, std::string_view what);
    // Moves to `to` if the round is at or before `latest`; reports otherwise.
    void advance(Phase earliest, Phase latest, Phase to, std::string_view what);
    void resetRound();
    void checkCards(const google::protobuf::RepeatedField<uint32_t>& cards, std::size_t count,
                    std::string_view what);
    void noteHand(uint32_t user, const google::protobuf::RepeatedField<uint32_t>& cards,
                  std::string_view what);
    void checkDetail(const gameproto::RoomDetail& detail, bool ownRules, std::string_view what);
    void onConnect(const gameproto::Connect& m);
    void onFinish(const gameproto::OpenFinish& m);

    uint32_t self_;
    Report report_;
    gameproto::MsgResp reply_;

    uint32_t room_ = 0;
    uint32_t leftRoom_ = 0;  // the room the player was taken out of without a push of its own
    int roomType_ = -1;
    uint32_t roomStatus_ = 0;
    uint32_t snapshotStatus_ = 0;
    bool readyAccepted_ = false;  // the server pushed the player's own Ready since the last round

    Phase phase_ = Phase::kIdle;
    bool participant_ = false;
    bool resumed_ = false;  // the round was picked up from a snapshot: earlier pushes were missed
    std::string issue_;
    std::vector<uint32_t> ownCards_;  // 3, then 5
    std::map<uint32_t, uint32_t> bids_;
    std::map<uint32_t, std::vector<uint32_t>> hands_;  // opened hands
    std::set<uint32_t> cardsSeen_;
    uint32_t banker_ = 0;
    std::string lastIssue_;
    bool lastParticipant_ = false;
    std::size_t roundsSettled_ = 0;
    std::size_t roundsAbandoned_ = 0;

    // Own amounts in cents as the server last showed them (none before the first snapshot).
    std::optional<int64_t> balanceCents_;
    std::optional<int64_t> creditsCents_;
};

// Cents of an amount the server sent as a double with two decimals.
int64_t Cents(double amount);

}  // namespace qznn::bots
