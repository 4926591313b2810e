// Player actions in a round. What the round does on its own (preparation, the phase ends,
// settlement, the return to waiting) is in round/; an action only starts a round and wakes a phase.
#include "engine/detail.hpp"
#include "engine/round/round.hpp"
#include "engine/round_log.hpp"
#include "game.pb.h"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "store/game_order.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <source_location>
#include <type_traits>

namespace qznn::engine {
namespace {

constexpr std::array<int64_t, 4> kMasterMuls = {0, 1, 2, 3};
constexpr std::array<int64_t, 6> kMuls = {0, 1, 4, 8, 11, 15};
constexpr int kLeastReady = 2;
constexpr int kFullFreeRoom = 5;

template <std::size_t N>
bool accepted(const std::array<int64_t, N>& set, int64_t v) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

// Whether any seated player is still in `status`.
bool anySeatedIn(const Game& game, const std::vector<int32_t>& seated, PlayerStatus status) {
    for (int32_t id : seated) {
        auto it = game.PlayerMap.find(id);
        if (it != game.PlayerMap.end() && it->second.Status == status) return true;
    }
    return false;
}

// The caller's record and room, or the action's refusal: "没进入房间" when the caller sits nowhere.
struct Target {
    Player* player = nullptr;
    Room* room = nullptr;
};
lib::Error findTarget(Game& game, int32_t userID, Target& out) {
    auto pit = game.PlayerMap.find(userID);
    if (pit == game.PlayerMap.end() || pit->second.RoomID == 0) return NewError("没进入房间");
    auto rit = game.RoomMap.find(pit->second.RoomID);
    if (rit == game.RoomMap.end()) return detail::RoomNotExists();
    out = Target{&pit->second, &rit->second};
    return {};
}

// The room a player's action holds: the one its record names.
[[nodiscard]] lib::Error lockPlayerRoom(Game& game, int32_t userID, detail::RoomLocks& rooms,
                                        detail::Lock& table) {
    return detail::LockRooms(game, rooms, table, [&]() -> std::vector<int32_t> {
        auto it = game.PlayerMap.find(userID);
        if (it == game.PlayerMap.end() || it->second.RoomID == 0) return {};
        return {it->second.RoomID};
    });
}

// Sent to the seated players for a banker bid (a multiplier and an open hand have theirs in round/).
void pushBid(Game& game, const std::vector<int32_t>& seated, const Player& bidder, int32_t roomID) {
    gameproto::ChooseMaster msg;
    msg.set_userid(static_cast<uint32_t>(bidder.ID));
    msg.set_mul(static_cast<uint32_t>(bidder.MasterMul));
    msg.set_roomid(static_cast<uint32_t>(roomID));
    game.outbox.ToList(seated, gameproto::NotifyTypeChooseMaster, msg);
}

template <class C, class T>
using MemberOf = T C::*;

// One player choice of a round phase: the player and room states it needs, the state it moves the
// player to, the record field it sets, what it tells the room and the phase end it signals once
// no seated player is left in the state it needs.
struct Choice {
    PlayerStatus from;
    RoomStatus phase;
    PlayerStatus to;
    bool bankerRefused;               // the banker never chooses a multiplier: the driver gives it 1
    MemberOf<Player, int64_t> value;  // nullptr: the choice carries no value
    void (*push)(Game&, const std::vector<int32_t>&, const Player&, int32_t roomID);
    MemberOf<Room, std::shared_ptr<lib::Rendezvous>> phaseEnd;
};

constexpr Choice kBid{
    PlayerStatusReady, RoomStatusChooseMaster, PlayerStatusChooseMaster, false, &Player::MasterMul,
    pushBid,           &Room::ChooseMasterCh};
constexpr Choice kMultiplier{
    PlayerStatusChooseMaster, RoomStatusChooseMul, PlayerStatusChooseMul, true, &Player::Mul,
    round::PushChooseMul,     &Room::ChooseMulCh};
constexpr Choice kOpen{PlayerStatusChooseMul, RoomStatusOpen, PlayerStatusOpen, false, nullptr,
                       round::PushOpen,       &Room::OpenCh};

// Runs one choice under the caller's room lock and the table lock. `write` stores it (nullptr:
// nothing is stored); its failure is logged in the caller's name (`where`) and refuses the choice.
template <class Write>
lib::Error choose(Game& game, int32_t userID, const Choice& c, int64_t value, Write&& write,
                  std::source_location where = std::source_location::current()) {
    detail::RoomLocks rooms;
    detail::Lock table(game.locker, std::defer_lock);
    if (lib::Error err = lockPlayerRoom(game, userID, rooms, table)) return err;
    Target t;
    if (lib::Error err = findTarget(game, userID, t)) return err;
    Player& player = *t.player;
    Room& room = *t.room;
    if ((c.bankerRefused && player.IsMaster) || player.Status != c.from || room.Status != c.phase)
        return NewError("状态不对");
    if constexpr (!std::is_null_pointer_v<std::remove_cvref_t<Write>>) {
        // The row is written first, with the room as it was; the record takes the choice only once
        // the write has succeeded, so a refused choice leaves the player free to choose again.
        if (lib::Error err = detail::WithoutTable(game, [&] { return write(room); })) {
            if (lib::log::Enabled(lib::log::Level::error))
                lib::log::Write(lib::log::Level::error, where, err.Message());
            return err;
        }
    }
    player.Status = c.to;
    if (c.value != nullptr) player.*c.value = value;
    std::vector<int32_t> seated;
    detail::SeatedNoLock(game, room.ID, seated);
    const bool phaseDone = !anySeatedIn(game, seated, c.from);
    c.push(game, seated, player, room.ID);
    if (phaseDone) (room.*c.phaseEnd)->Signal();
    return {};
}

}  // namespace

lib::Error Game::ReadyInner(int32_t userID, bool takeLock) {
    detail::RoomLocks rooms;
    detail::Lock table(locker, std::defer_lock);
    if (takeLock)
        if (lib::Error err = lockPlayerRoom(*this, userID, rooms, table)) return err;
    QZNN_ASSERT_HELD(locker);
    if (Draining()) return NewError(std::string(kDrainingText));
    auto pit = PlayerMap.find(userID);
    if (pit == PlayerMap.end() || pit->second.RoomID == 0) {
        EventInfo(userID, "准备", "用户不在房间");
        return NewError("没进入房间");
    }
    Player& player = pit->second;
    if (player.Status != PlayerStatusWait) {
        EventInfo(userID, "准备", fmt::format("用户状态不对:{}", static_cast<int64_t>(player.Status)));
        return NewError("状态不对");
    }
    auto rit = RoomMap.find(player.RoomID);
    if (rit == RoomMap.end()) return detail::RoomNotExists();
    Room& room = rit->second;
    if (room.Status != RoomStatusWait && room.Status != RoomStatusReady) {
        EventInfo(userID, "准备", fmt::format("房间状态不对:{}", static_cast<int64_t>(room.Status)));
        return NewError("房间状态不对");
    }
    std::vector<int32_t> seated;
    detail::SeatedNoLock(*this, room.ID, seated);
    // Counted as if the player were ready already: the player turns Ready only once nothing more
    // can fail, so a refused ready leaves it waiting and free to ready again.
    int readyCount = 0;
    bool everyoneReady = true;
    for (int32_t id : seated) {
        auto it = PlayerMap.find(id);
        const PlayerStatus status = id == userID            ? PlayerStatusReady
                                    : it == PlayerMap.end() ? PlayerStatus{}
                                                            : it->second.Status;
        if (status == PlayerStatusReady) {
            ++readyCount;
        } else if (status == PlayerStatusWait) {
            everyoneReady = false;
        } else {
            // A waiting room never holds a player in a round: the request is aborted.
            QLOG_PANIC("-状态不对:{}", static_cast<int64_t>(status));
        }
    }
    const bool startsRound = readyCount >= kLeastReady && room.Status != RoomStatusReady;
    std::string issue;
    if (startsRound) {
        // The room's lock is held: the room and its players are as they were when the table lock
        // comes back, and nothing of the ready is seen before the issue is drawn.
        store::Bounded bounded(db(), detail::StepDeadline());
        lib::Result<std::string> drawn = detail::WithoutTable(*this, [&] {
            return CollectOpenNum(bounded, room.ID, room.RoomType,
                                  lib::config::GetString("hashgen.deal_key"));
        });
        if (!drawn) {
            QLOG_ERROR("{}", drawn.error().Message());
            return drawn.error();
        }
        issue = std::move(*drawn);
    }

    player.Status = PlayerStatusReady;
    EventInfo(userID, "准备", "通知房间用户，已经准备好");
    gameproto::Ready ready;
    ready.set_roomid(static_cast<uint32_t>(room.ID));
    ready.set_userid(static_cast<uint32_t>(userID));
    outbox.ToList(seated, gameproto::NotifyTypeReady, ready);

    if (readyCount < kLeastReady) {
        EventInfo(userID, "准备", "已经准备的用户<=1");
        return {};
    }
    const bool allReady = everyoneReady && (room.RoomType != kRoomTypeFree || readyCount == kFullFreeRoom);
    if (allReady) EventInfo(userID, "准备", "全部准备好，发送通知");
    if (!startsRound) {
        if (allReady) room.ReadyCh->Signal();
        EventInfo(userID, "准备", "房间已经是准备状态");
        return {};
    }

    // The signal goes only to a round that exists: sent before a failed issue it would end the
    // countdown of a later round early.
    if (allReady) room.ReadyCh->Signal();
    room.Issue = issue;
    SetRoomStatusNoLock(room, RoomStatusReady);
    EventInfo(userID, "准备", "开始游戏,期号:" + issue);
    gameproto::WaitReady wait;
    wait.set_roomid(static_cast<uint32_t>(room.ID));
    wait.set_issue(issue);
    outbox.ToList(seated, gameproto::NotifyTypeWaitReady, wait);
    round::Start(*this, room, userID, issue);
    return {};
}

lib::Error Game::UnReady(int32_t userID) {
    detail::RoomLocks rooms;
    detail::Lock table(locker, std::defer_lock);
    if (lib::Error err = lockPlayerRoom(*this, userID, rooms, table)) return err;
    Target t;
    if (lib::Error err = findTarget(*this, userID, t)) return err;
    if (t.player->Status != PlayerStatusReady || t.room->Status != RoomStatusWait)
        return NewError("状态不对");
    t.player->Status = PlayerStatusWait;
    std::vector<int32_t> seated;
    detail::SeatedNoLock(*this, t.room->ID, seated);
    gameproto::UnReady msg;
    msg.set_roomid(static_cast<uint32_t>(t.room->ID));
    msg.set_userid(static_cast<uint32_t>(userID));
    outbox.ToList(seated, gameproto::NotifyTypeUnReady, msg);
    return {};
}

lib::Error Game::ChooseMaster(int32_t userID, int64_t mul) {
    if (!accepted(kMasterMuls, mul)) return NewError("参数错误");
    return choose(*this, userID, kBid, mul, [&](const Room& room) {
        return store::UpdateOrderMasterMul(db(), static_cast<uint32_t>(userID), room.Issue,
                                           static_cast<int32_t>(mul));
    });
}

lib::Error Game::ChooseMul(int32_t userID, int64_t mul) {
    if (!accepted(kMuls, mul)) return NewError("参数错误");
    return choose(*this, userID, kMultiplier, mul, [&](const Room& room) {
        return store::UpdateOrderMul(db(), static_cast<uint32_t>(userID), room.Issue,
                                     static_cast<int32_t>(mul));
    });
}

lib::Error Game::OpenCard(int32_t userID) {
    return choose(*this, userID, kOpen, 0, nullptr);
}

}  // namespace qznn::engine
