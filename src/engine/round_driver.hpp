// The round driver: one logical task per playing room, a C++20 coroutine on the worker pool (not an
// OS thread). It waits out the ready countdown, has the round prepared, then drives bidding,
// multipliers and opening, each phase ending at its time-out or earlier on the room's signal
// queue, and ends in settlement and the room's return to waiting.
//
// Each wait happens without a lock; each step takes the room's lock for its whole run and the table
// lock except while it waits for the database, on a worker thread, and holds neither across a
// co_await. A fault in the task is logged with its
// stack and ends the process, as does (fatal line, status 1) a room gone from the table after the
// bids (rooms are only ever removed at a failed creation); a banker that cannot be chosen or
// recorded and a failed or short settlement abandon that round alone.
#pragma once

#include "engine/game.hpp"
#include "store/user.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qznn::engine {

// How long each phase waits for its early-end signal.
struct RoundTimeouts {
    std::chrono::steady_clock::duration ready = std::chrono::seconds(5);
    std::chrono::steady_clock::duration chooseMaster = std::chrono::seconds(7);
    std::chrono::steady_clock::duration chooseMul = std::chrono::seconds(7);
    std::chrono::steady_clock::duration open = std::chrono::seconds(15);
};
// Rounds started afterwards use these (tests and benchmarks shorten them). Thread-safe.
void SetRoundTimeouts(const RoundTimeouts& timeouts);
RoundTimeouts GetRoundTimeouts();

// Starts the room's round task with the driver's own copy of the room record (issue, base amount,
// type and the four queues), the player whose ready started it and the issue. Never blocks.
void RoundTask(Room room, int32_t initiator, std::string issue);

// Rounds whose task has finished since start (settled, returned or abandoned), and rounds whose
// task was started; for benchmarks and diagnostics (equal when no round is under way).
uint64_t RoundsFinished();
uint64_t RoundsStarted();

// ---- Shutdown drain ----

// The reply to a ready or a room creation once a drain has begun.
inline constexpr std::string_view kDrainingText = "服务器即将重启，请稍后再来";
// From here on no new round starts and no room is created; rounds in play go on. Never undone.
void BeginDrain();
bool Draining();
// Round tasks started and not yet ended (counting down, playing or being abandoned).
uint64_t RoundsInPlay();
// Abandons every round in play with the refund of an unfunded round (AbandonRoundNoLock): each
// participant's frozen stake goes back, the rooms go back to waiting and get an OpenFinish without
// lines; the orders stay unsettled. The tasks end at their next step. Takes each round's room lock,
// in ascending room id, then the table lock (let go for the database work); returns how many it
// abandoned.
int AbandonRoundsInPlay(std::string_view reason);

// Which money columns a room plays for.
inline store::Funds FundsOf(int32_t roomType) {
    return roomType == kRoomTypeFree ? store::Funds::kCredits : store::Funds::kBalance;
}

// The player ids of the room's non-empty chairs in chair order; false (logged "room not exists")
// when the room is not in the table. Caller holds the table lock.
bool SeatedNoLock(const Game& game, int32_t roomID, std::vector<int32_t>& out);

// The pushes of a multiplier choice and of an opened hand, made by the player or by default.
// ChooseMul goes to each seated player alone, with the chooser's five card codes only to the
// chooser; Open goes to everyone with the hand. Caller holds the table lock.
void PushChooseMul(Game& game, const std::vector<int32_t>& seated, const Player& chooser, int32_t roomID);
void PushOpen(Game& game, const std::vector<int32_t>& seated, const Player& opener, int32_t roomID);

// The room back to waiting after a round: fresh queues (which ends any signal still waiting), status
// Wait from now. Caller holds the room's lock and the table lock.
void ResetRoomNoLock(Game& game, int32_t roomID);

// The forced leave of each of `seated` who is no longer online. Caller holds the locks.
void LeaveOfflineNoLock(Game& game, const std::vector<int32_t>& seated);

// A round that cannot be played or settled is abandoned: the stakes that this round froze
// (`frozen`) go back through the settlement statement with amount 0 in one transaction (when that
// fails too they stay frozen until the players' next settlement), every participant returns to
// waiting, the room to RoomStatusWait with fresh queues, the seated players get an OpenFinish
// without lines and offline players are removed. `reason` is logged at error level; `kind` is the
// abandoned-rounds counter's label (lib/metrics.hpp). Caller holds the room's lock and the table
// lock (let go for the database work, before any record changes).
void AbandonRoundNoLock(Game& game, const Room& round, const std::vector<int32_t>& frozen,
                        std::string_view reason, std::string_view kind = "unfunded");

// Round preparation, run by the round task after the countdown: freezes the stakes, moves the room
// to bidding, records who sat together, deals the hands and writes the order rows. Returns whether
// the round goes on; a round that could not be fully funded and dealt, or that was left without
// participants, has been abandoned when it returns false. Caller holds the room's lock and the
// table lock (let go for each database step), and keeps them for the start message: the room takes
// bids from here on.
bool PrepareRoundNoLock(Game& game, int32_t initiator, const Room& round, const std::string& issue);

}  // namespace qznn::engine
