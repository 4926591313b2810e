// Helpers internal to the engine: taking the room locks and the table lock, and filling protocol
// messages from engine records.
#pragma once

#include "engine/game.hpp"
#include "game.pb.h"
#include "lib/utf8.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace qznn::engine::detail {

using Lock = std::unique_lock<lib::WatchedMutex>;

// Runs `f`, database work, with the table lock let go, and takes the lock back before returning
// (also when `f` throws). The caller holds the table lock and the locks of the rooms whose records
// it keeps pointers to across the call.
template <class F>
decltype(auto) WithoutTable(Game& game, F&& f) {
    QZNN_ASSERT_HELD(game.locker);
    struct Relock {
        lib::WatchedMutex& m;
        ~Relock() { m.lock(); }
    };
    game.locker.unlock();
    Relock relock{game.locker};
    return std::forward<F>(f)();
}

// The room locks one operation holds, taken in ascending room id, released in reverse.
class RoomLocks {
  public:
    using Held = std::vector<std::pair<int32_t, std::shared_ptr<lib::WatchedMutex>>>;
    RoomLocks() = default;
    RoomLocks(const RoomLocks&) = delete;
    RoomLocks& operator=(const RoomLocks&) = delete;
    ~RoomLocks() { Release(); }

    const Held& held() const { return held_; }
    // Releases what is held and takes `want` (ascending, no duplicates). The caller holds no table lock.
    void Take(Held want) {
        Release();
        held_ = std::move(want);
        for (auto& [id, m] : held_) m->lock();
    }
    // The same, waiting at most `bound` for each lock; false, with nothing held and the busy
    // room's id in `busy`, when one is not free by then.
    bool Take(Held want, std::chrono::milliseconds bound, int32_t& busy) {
        Release();
        for (auto& [id, m] : want) {
            if (!m->try_lock_for(bound)) {
                busy = id;
                Release();
                return false;
            }
            held_.emplace_back(id, m);
        }
        return true;
    }
    void Release() {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) it->second->unlock();
        held_.clear();
    }

  private:
    Held held_;
};

// The locks of the rooms with these ids, in ascending id, duplicates and unknown rooms (and 0)
// left out. Caller holds the table lock.
RoomLocks::Held RoomLocksOf(const Game& game, std::vector<int32_t> ids);

// The rooms an operation on the player must hold: the room its record names and the room whose
// chair holds it. Caller holds the table lock.
std::vector<int32_t> PlayerRooms(const Game& game, int32_t userID);

// The database time of one step held under a room's lock (a round step, a ready's issue): past it
// the step's statement is cut off and the step fails, well before anyone waiting for the lock gives
// up (kRoomLockWait) or the lock's watchdog ends the process (30 s).
inline constexpr std::chrono::milliseconds kStepDatabaseBudget{10'000};
inline store::Deadline StepDeadline() {
    return std::chrono::steady_clock::now() + kStepDatabaseBudget;
}

// How long an operation waits for a room's lock before it gives up ("房间繁忙,请稍后再试"): well
// under the locks' 30 s watchdog, and above what a step holds it for (its database work has a
// budget, kStepDatabaseBudget), so a stalled database refuses requests instead of ending the process.
inline constexpr std::chrono::milliseconds kRoomLockWait{20'000};
inline constexpr std::string_view kRoomBusyText = "房间繁忙,请稍后再试";
lib::Error RoomBusy(int32_t roomID);

// Takes the locks of the rooms `plan` names, then the table lock. `plan` runs under the table lock;
// while the rooms it names are not those held, the table lock is let go, the rooms are taken
// (ascending id, each waited for at most kRoomLockWait) and `plan` is asked again. Returns with the
// table lock held through `table` and the latest answer of `plan` held in `rooms`; or the busy
// room's error, with the table lock held and no room lock: the operation must give up.
template <class Plan>
[[nodiscard]] lib::Error LockRooms(Game& game, RoomLocks& rooms, Lock& table, Plan&& plan) {
    if (!table.owns_lock()) table.lock();
    for (;;) {
        RoomLocks::Held want = RoomLocksOf(game, plan());
        if (want == rooms.held()) return {};
        table.unlock();
        int32_t busy = 0;
        const bool taken = rooms.Take(std::move(want), kRoomLockWait, busy);
        table.lock();
        if (!taken) return RoomBusy(busy);
    }
}

// The same, and the user's row read under those room locks (the table lock let go): whatever moves
// the user's money runs under the lock of the room it sits in. The row is read again when the rooms
// of the user changed meanwhile.
template <class Plan>
[[nodiscard]] lib::Error LockRoomsWithRow(Game& game, RoomLocks& rooms, Lock& table, Plan&& plan,
                                          int32_t userID, UserRead& row) {
    std::vector<int32_t> readUnder;
    bool read = false;
    for (;;) {
        if (lib::Error err = LockRooms(game, rooms, table, plan)) return err;
        std::vector<int32_t> mine = PlayerRooms(game, userID);
        if (read && mine == readUnder) return {};
        readUnder = std::move(mine);
        table.unlock();
        row.err = row.row.GetUserByID(game.db(), static_cast<uint32_t>(userID));
        table.lock();
        read = true;
    }
}

// The room fields that Room, RoomDetail and CreateRoom share: id, name, password flag, type, base
// amount cut to two decimals and the five chair occupants.
template <class M, class Chairs>
void FillRoomFields(M& out, int32_t id, const std::string& name, bool needPwd, int32_t roomType,
                    const lib::Decimal& baseAmount, const Chairs& chairs) {
    out.set_id(static_cast<uint32_t>(id));
    out.set_name(name);
    out.set_needpwd(needPwd);
    out.set_roomtype(static_cast<gameproto::RoomType>(roomType));
    out.set_baseamount(CutAmount(baseAmount));
    auto seat = [&](std::size_t i) {
        return i < chairs.size() ? static_cast<uint32_t>(chairs[i].PlayerID) : 0u;
    };
    out.set_chairuserid1(seat(0));
    out.set_chairuserid2(seat(1));
    out.set_chairuserid3(seat(2));
    out.set_chairuserid4(seat(3));
    out.set_chairuserid5(seat(4));
}

template <class M>
void FillRoomFields(M& out, const Room& room) {
    FillRoomFields(out, room.ID, room.Name, room.NeedPwd(), room.RoomType, room.BaseAmount, room.ChairList);
}

template <class M>
void FillRoomFields(M& out, const RoomSummary& room) {
    FillRoomFields(out, room.ID, room.Name, room.NeedPwd, room.RoomType, room.BaseAmount, room.ChairList);
}

// The first `count` card codes of a player's hand; none while no hand has been dealt.
inline std::vector<uint32_t> HandCodes(const Player& p, int count) {
    if (!p.HasCards() || count == 0) return {};
    return GetNNCardListLimit(count, p.CardList);
}

// A seated player as the room shows it, with the cards the recipient may see.
inline void FillRoomUser(gameproto::RoomUser& out, const Player& p, const std::vector<uint32_t>& cards) {
    out.set_userid(static_cast<uint32_t>(p.ID));
    for (auto c : cards) out.add_cardlist(c);
    out.set_ismaster(p.IsMaster);
    out.set_mastermul(static_cast<uint32_t>(p.MasterMul));
    out.set_mul(static_cast<uint32_t>(p.Mul));
    out.set_status(static_cast<uint32_t>(p.Status));
    out.set_balance(RoundAmount(p.Balance));
    out.set_credits(RoundAmount(p.Credits));
}

// The users table's texts are the platform's and may hold bytes that are not UTF-8, which a strict
// client cannot decode: they are mended on the way into a push.
inline void FillUser(gameproto::User& out, int32_t id, const std::string& name, const std::string& img) {
    out.set_userid(static_cast<uint32_t>(id));
    out.set_name(lib::MendUtf8(name));
    out.set_img(lib::MendUtf8(img));
}

// The LeaveRoom of a chair emptied in a room, with the leaver's User when given.
inline gameproto::LeaveRoom LeaveRoomMsg(int32_t roomID, int32_t chairID, int32_t userID,
                                         const Player* leaver) {
    gameproto::LeaveRoom msg;
    msg.set_roomid(static_cast<uint32_t>(roomID));
    msg.set_chairid(static_cast<uint32_t>(chairID));
    msg.set_userid(static_cast<uint32_t>(userID));
    if (leaver != nullptr) FillUser(*msg.mutable_user(), leaver->ID, leaver->Name, leaver->HeadImg);
    return msg;
}

// "room not exists", logged.
lib::Error RoomNotExists();

// The player ids of the room's non-empty chairs in chair order; false (logged "room not exists")
// when the room is not in the table. Caller holds the table lock.
bool SeatedNoLock(const Game& game, int32_t roomID, std::vector<int32_t>& out);

// The record of a player, or nullptr. Caller holds the table lock.
inline Player* FindPlayer(Game& game, int32_t id) {
    auto it = game.PlayerMap.find(id);
    return it == game.PlayerMap.end() ? nullptr : &it->second;
}

}  // namespace qznn::engine::detail
