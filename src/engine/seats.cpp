// Seats: taking a chosen or a random chair, leaving a room, creating a room.
#include "engine/detail.hpp"
#include "engine/game.hpp"
#include "engine/round/round.hpp"

#include "game.pb.h"
#include "lib/log.hpp"
#include "store/user.hpp"

#include <mutex>
#include <optional>

namespace qznn::engine {
namespace {

const lib::Decimal kMinToSit(10);
constexpr std::string_view kAct = "选桌子-inner";
constexpr std::string_view kLeaveFirstText = "没退出房间，就进入新的房间，不允许";

// Resets what taking or leaving a seat resets.
void resetRoundFields(Player& p) {
    p.Status = PlayerStatusWait;
    p.IsMaster = false;
    p.MasterMul = 1;
    p.Mul = 1;
}

}  // namespace

// Builds the detail carried by the JoinRoom push, which goes to everyone at the table. For that
// reason a hand is included only for a player whose status is open, with five cards; for the
// others the card list stays empty. A chair whose occupant has no PlayerMap record is left out.
gameproto::RoomDetail Game::joinRoomDetailNoLock(const Room& room) const {
    gameproto::RoomDetail detail;
    detail::FillRoomFields(detail, room);
    detail.set_status(static_cast<uint32_t>(room.Status));
    detail.set_statusstarttime(room.StatusStartTime);
    detail.set_timenow(clock().NowUnix());
    for (const auto& c : room.ChairList) {
        if (c.PlayerID == 0) continue;
        auto it = PlayerMap.find(c.PlayerID);
        if (it == PlayerMap.end()) continue;
        const Player& p = it->second;
        std::vector<uint32_t> cards;
        if (p.Status == PlayerStatusOpen) {
            cards = detail::HandCodes(p, 5);
            EventInfo(p.ID, kAct, "玩家开牌状态,带上牌的信息");
        }
        detail::FillRoomUser(*detail.add_roomuserlist(), p, cards);
    }
    return detail;
}

lib::Error Game::ChooseChairNoLock(int32_t userID, int32_t roomID, int32_t chairID, const std::string& passwd,
                                   const UserRead& read, const std::function<void()>& beforeSeat) {
    QZNN_ASSERT_HELD(locker);
    QLOG_INFO("ChooseChair...");
    auto pit = PlayerMap.find(userID);
    if (pit == PlayerMap.end()) {
        EventInfo(userID, kAct, "用户不存在");
        return NewError("用户不存在");
    }

    if (roomID == 0) {
        EventInfo(userID, kAct, "退出房间");
        const SeatRef* seat = SeatOfNoLock(userID);
        if (seat == nullptr) return {};  // seated nowhere: nothing to do
        Room& room = RoomMap.at(seat->roomID);
        const int32_t emptied = seat->chairID;
        Player& p = pit->second;
        if (room.Status != RoomStatusWait && p.Status != PlayerStatusWait) {
            EventInfo(userID, kAct, "用户游戏中无法退出");
            return NewError("用户游戏中无法退出");
        }
        PutOnChairNoLock(room, emptied, 0);
        p.RoomID = 0;
        resetRoundFields(p);
        EventInfo(userID, kAct, "退出完成");
        pushLeaveRoomNoLock(room, emptied, userID, &p);
        return {};
    }

    EventInfo(userID, kAct, fmt::format("寻找桌子，房间ID:{}", roomID));
    auto rit = RoomMap.find(roomID);
    if (rit == RoomMap.end()) {
        EventInfo(userID, kAct, fmt::format("房间不存，房间ID:{}", roomID));
        return ErrChairNotFound();
    }
    Room& room = rit->second;
    if (read.err) {
        QLOG_ERROR("{}", read.err.Message());
        return read.err;
    }
    const store::User& row = read.row;
    Player& p = pit->second;
    // The refresh stays even when a later check refuses the seat.
    p.Balance = row.Balance + row.BalanceQZNN;
    p.Credits = row.Credits + row.CreditsQZNN;

    bool paid = room.RoomType != kRoomTypeFree;
    if (paid && p.Balance < kMinToSit) {
        EventInfo(userID, kAct, "余额不足，无法进入房间");
        return NewError("余额不足，无法进入房间");
    }
    if (!paid && p.Credits < kMinToSit) {
        EventInfo(userID, kAct, "积分不足，无法进入房间");
        return NewError("积分不足，无法进入房间");
    }
    const auto elsewhere = [&](int32_t from) {
        EventInfo(userID, kAct, fmt::format("{}，之前房间:{}，进入房间:{}", kLeaveFirstText, from, roomID));
        QLOG_ERROR("{}", kLeaveFirstText);
        return NewError(std::string(kLeaveFirstText));
    };
    if (p.RoomID != 0 && p.RoomID != roomID) return elsewhere(p.RoomID);
    if (passwd != room.Passwd) {
        EventInfo(userID, kAct, "房间密码不对");  // never the text entered
        return NewError("密码不正确");
    }
    if (const Chair* mine = room.ChairOf(userID)) chairID = mine->ID;
    if (chairID == -1) {
        EventInfo(userID, kAct, "随机选取桌子");
        for (const auto& c : room.ChairList) {
            if (c.PlayerID == 0) {
                chairID = c.ID;
                break;
            }
        }
    }
    EventInfo(userID, kAct, fmt::format("选取的桌子:{}", chairID));
    if (chairID == -1) {
        EventInfo(userID, kAct, "房间已经满人了");
        return NewError("房间已经满人了");
    }
    if (chairID < -1 || chairID >= kChairCount) {
        EventInfo(userID, kAct, fmt::format("chair id 超过范围:{}", chairID));
        return NewError("chair id 超过范围");
    }
    if (paid && p.Balance < room.BaseAmount) {
        EventInfo(userID, kAct,
                  fmt::format("余额不足,无法进入房间,余额:{},限额:{}", p.Balance.String(),
                              room.BaseAmount.String()));
        return NewError("余额不足,无法进入房间");
    }
    if (!paid && p.Credits < room.BaseAmount) {
        EventInfo(userID, kAct,
                  fmt::format("积分不足,无法进入房间,余额:{},限额:{}", p.Credits.String(),
                              room.BaseAmount.String()));
        return NewError("积分不足,无法进入房间");
    }
    Chair& chair = room.ChairList[static_cast<std::size_t>(chairID)];
    if (chair.PlayerID == userID) {
        EventInfo(userID, kAct, "已经在桌子上");
        return {};
    }
    if (chair.PlayerID != 0) {
        EventInfo(userID, kAct, fmt::format("桌子上有其他人:{}", chair.PlayerID));
        return NewError("有人了");
    }
    // The chair index, whose claim a seat takes, decides too: a record that forgot its room never
    // seats its player twice.
    if (const SeatRef* held = SeatOfNoLock(userID); held != nullptr && held->roomID != roomID)
        return elsewhere(held->roomID);
    if (beforeSeat) beforeSeat();
    if (!PutOnChairNoLock(room, chair.ID, userID)) return NewError(std::string(kLeaveFirstText));
    p.RoomID = roomID;
    resetRoundFields(p);
    EventInfo(userID, kAct, fmt::format("选完桌子:{}", chair.ID));

    // The online players whose record names this room: those on its chairs (a record names the
    // room whose chair holds it), so only the room's five chairs are looked at, not everyone online.
    std::vector<uint32_t> named;
    for (const auto& c : room.ChairList) {
        auto it = c.PlayerID != 0 ? PlayerMap.find(c.PlayerID) : PlayerMap.end();
        if (it != PlayerMap.end() && it->second.RoomID == roomID)
            named.push_back(static_cast<uint32_t>(c.PlayerID));
    }
    std::vector<int32_t> recipients;
    for (uint32_t id : outbox.OnlineAmong(named)) recipients.push_back(static_cast<int32_t>(id));
    gameproto::JoinRoom msg;
    *msg.mutable_roomdetail() = joinRoomDetailNoLock(room);
    EventInfo(userID, kAct, "通知房间内的用户，有人进入房间，带上房间详情");
    msg.set_roomid(static_cast<uint32_t>(roomID));
    msg.set_chairid(static_cast<uint32_t>(chair.ID));
    msg.set_userid(static_cast<uint32_t>(userID));
    msg.set_gamestatus(static_cast<uint32_t>(room.Status));
    detail::FillUser(*msg.mutable_user(), userID, p.Name, p.HeadImg);
    outbox.ToList(recipients, gameproto::NotifyTypeJoinRoom, msg);
    return {};
}

namespace {

// The rooms a seating of `userID` into `roomID` holds: the user's own and the one it goes to.
std::vector<int32_t> seatingRooms(const Game& game, int32_t userID, int32_t roomID) {
    std::vector<int32_t> ids = detail::PlayerRooms(game, userID);
    ids.push_back(roomID);
    return ids;
}

}  // namespace

lib::Error Game::ChooseChair(int32_t userID, int32_t roomID, int32_t chairID, const std::string& passwd) {
    detail::RoomLocks rooms;
    detail::Lock table(locker, std::defer_lock);
    UserRead row;
    auto plan = [&] { return seatingRooms(*this, userID, roomID); };
    if (lib::Error err = roomID == 0 ? detail::LockRooms(*this, rooms, table, plan)
                                     : detail::LockRoomsWithRow(*this, rooms, table, plan, userID, row))
        return err;
    return ChooseChairNoLock(userID, roomID, chairID, passwd, row);
}

lib::Error Game::ChooseChairPayRoom(int32_t userID, int32_t roomID, int32_t chairID,
                                    const std::string& passwd, bool takeLock) {
    detail::RoomLocks rooms;
    detail::Lock table(locker, std::defer_lock);
    UserRead row;
    if (takeLock) {
        auto plan = [&] { return seatingRooms(*this, userID, roomID); };
        if (lib::Error err = roomID == 0 ? detail::LockRooms(*this, rooms, table, plan)
                                         : detail::LockRoomsWithRow(*this, rooms, table, plan, userID, row))
            return err;
    } else if (roomID != 0) {
        // The caller holds the rooms: the read lets only the table lock go.
        row.err = detail::WithoutTable(
            *this, [&] { return row.row.GetUserByID(db(), static_cast<uint32_t>(userID)); });
    }
    return chooseChairPayRoomNoLock(userID, roomID, chairID, passwd, row);
}

// Puts the checks special to paid rooms in front of ChooseChairNoLock. Room 0 skips them and is a
// plain leave.
lib::Error Game::chooseChairPayRoomNoLock(int32_t userID, int32_t roomID, int32_t chairID,
                                          const std::string& passwd, const UserRead& row) {
    QZNN_ASSERT_HELD(locker);
    EventInfo(userID, "选桌子", "开始");
    if (roomID != 0) {
        auto pit = PlayerMap.find(userID);
        if (pit == PlayerMap.end()) {
            EventInfo(userID, kAct, "用户不存在");
            return NewError("用户不存在");
        }
        auto rit = RoomMap.find(roomID);
        if (rit == RoomMap.end()) return NewError("房间不存在");
        if (rit->second.RoomType != kRoomTypePaid) return NewError("只能进入收费房");
        // Compares the balance held in memory; ChooseChairNoLock compares again after refreshing
        // it from `row`.
        if (rit->second.BaseAmount > pit->second.Balance) return NewError("余额不足，不能进入收费房");
    }
    if (lib::Error err = ChooseChairNoLock(userID, roomID, chairID, passwd, row)) {
        EventInfo(userID, "选桌子", "选择失败:" + err.Message());
        return err;
    }
    EventInfo(userID, "选桌子", "选取成功");
    return {};
}

// Does not check the room type itself: it relies on pickRoom having offered only rooms of the type
// asked for.
lib::Error Game::chooseChairFree(int32_t userID, int32_t roomID, int32_t chairID, const UserRead& row) {
    QZNN_ASSERT_HELD(locker);
    EventInfo(userID, "选桌子", "开始");
    if (lib::Error err = ChooseChairNoLock(userID, roomID, chairID, "", row)) {
        EventInfo(userID, "选桌子", "选择失败:" + err.Message());
        return err;
    }
    EventInfo(userID, "选桌子", "选取成功");
    return {};
}

lib::Error Game::LeaveRoomInner(int32_t userID, bool takeLock, bool tellLeaver) {
    detail::RoomLocks rooms;
    detail::Lock table(locker, std::defer_lock);
    if (takeLock)
        if (lib::Error err =
                detail::LockRooms(*this, rooms, table, [&] { return detail::PlayerRooms(*this, userID); }))
            return err;
    QZNN_ASSERT_HELD(locker);
    EventInfo(userID, "离开房间", "开始");
    const SeatRef* seat = SeatOfNoLock(userID);
    const std::optional<SeatRef> was = seat != nullptr ? std::optional<SeatRef>(*seat) : std::nullopt;
    if (lib::Error err = ChooseChairNoLock(userID, 0, 0, "", UserRead{})) {
        EventInfo(userID, "离开房间", "失败:" + err.Message());
        return err;
    }
    // The room was told by the leave itself; the player gets the same push.
    if (tellLeaver && was && SeatOfNoLock(userID) == nullptr)
        outbox.ToUser(
            static_cast<uint32_t>(userID), gameproto::NotifyTypeLeaveRoom,
            detail::LeaveRoomMsg(was->roomID, was->chairID, userID, detail::FindPlayer(*this, userID)));
    return {};
}

namespace {

// The room a random seating of `userID` chooses, or 0: among the open rooms of the type that are
// waiting or counting down and have a free chair, the fullest, the first met among equals; in free
// rooms none holding a player the user met in its last round. Caller holds the table lock.
int32_t pickRoom(const Game& game, int32_t userID, int32_t roomType) {
    // Stays null in rooms that are not free, and for a user without a PrevUserMap entry; the
    // filter on earlier opponents is then off.
    const UserList* prev = nullptr;
    if (roomType == kRoomTypeFree) {
        auto it = game.PrevUserMap.find(userID);
        if (it != game.PrevUserMap.end()) prev = &it->second;
    }
    const Room* chosen = nullptr;
    // Starts below zero so that a room with no chair taken can still be chosen.
    int chosenTaken = -1;
    for (const auto& [id, room] : game.RoomMap) {
        if (!room.Passwd.empty() || room.RoomType != roomType) continue;
        if (room.Status != RoomStatusWait && room.Status != RoomStatusReady) continue;
        int taken = room.TakenChairs();
        if (taken >= kChairCount) continue;
        if (prev != nullptr) {
            bool metBefore = false;
            // Zero entries are passed over because 0 also marks an empty chair, and an empty chair
            // must not count as someone met before.
            for (int32_t other : *prev)
                if (other != 0 && room.ChairOf(other) != nullptr) metBefore = true;
            if (metBefore) continue;
        }
        // The strict comparison keeps the first room among equals: with 2, 4 and 4 chairs taken,
        // the second room is returned.
        if (taken > chosenTaken) {
            chosen = &room;
            chosenTaken = taken;
        }
    }
    return chosen == nullptr ? 0 : chosen->ID;
}

}  // namespace

lib::Error Game::ChooseRndChair(int32_t userID, int32_t roomType) {
    detail::RoomLocks rooms;
    detail::Lock table(locker, std::defer_lock);
    UserRead row;
    {
        std::lock_guard<lib::WatchedMutex> lock(locker);
        EventInfo(userID, "随机选桌子", "开始");
    }
    // The choice is made again under the locks of the chosen room and the user's own, until it
    // stays: the seating then happens in the state the choice was made in.
    int32_t roomID = 0;
    auto plan = [&] {
        roomID = pickRoom(*this, userID, roomType);
        std::vector<int32_t> ids = detail::PlayerRooms(*this, userID);
        ids.push_back(roomID);
        return ids;
    };
    if (lib::Error err = detail::LockRoomsWithRow(*this, rooms, table, plan, userID, row)) return err;
    if (roomID == 0) {
        EventInfo(userID, "随机选桌子", "没有找到桌子");
        return ErrChairNotFound();
    }
    int32_t chairID = -1;
    for (const auto& c : RoomMap.at(roomID).ChairList) {
        if (c.PlayerID == 0) {
            chairID = c.ID;
            break;
        }
    }
    EventInfo(userID, "随机选桌子", fmt::format("找到桌子:{}-{}", roomID, chairID));
    if (roomType != kRoomTypeFree) return chooseChairPayRoomNoLock(userID, roomID, chairID, "", row);

    if (lib::Error err = ChooseChairNoLock(userID, 0, 0, "", row)) {
        EventInfo(userID, "离开房间", "失败:" + err.Message());
        return err;
    }
    if (lib::Error err = chooseChairFree(userID, roomID, chairID, row)) {
        QLOG_ERROR("{}", err.Message());
        return err;
    }
    if (lib::Error err = ReadyInner(userID, false)) {
        QLOG_ERROR("{}", err.Message());
        return err;
    }
    return {};
}

lib::Result<Room> Game::CreateRoom(int32_t userID, int32_t roomType, const std::string& passwd,
                                   const std::string& name, int64_t baseAmount) {
    if (roomType != kRoomTypeFree && roomType != kRoomTypePaid) return NewError("参数错误,房间类型不对");
    if (passwd.size() < 3) return NewError("参数错误,密码长度不能少于3");
    if (passwd.size() > kMaxRoomPasswdBytes)
        return NewError(fmt::format("参数错误,密码长度不能超过{}", kMaxRoomPasswdBytes));
    // A stake below 1 would turn freezes and settlements around (a negative stake pays the player).
    if (baseAmount < 1) return NewError("参数错误,房间准入金额不对");
    if (Draining()) return NewError(std::string(kDrainingText));
    // Before any lock: a creation is announced to everyone online, so one account's pace must not
    // set the lobby's.
    if (!takeCreation(userID)) {
        QLOG_WARN("room creation of user {} refused: its allowance is used up", userID);
        return NewError(std::string(kCreatingTooFastText));
    }

    detail::RoomLocks rooms;
    detail::Lock table(locker, std::defer_lock);
    UserRead row;
    if (lib::Error err = detail::LockRoomsWithRow(
            *this, rooms, table, [&] { return detail::PlayerRooms(*this, userID); }, userID, row))
        return err;
    EventInfo(userID, "创建房间", "开始");
    lib::Decimal base(baseAmount);
    Player p = PlayerOrZero(userID);
    const int32_t id = nextRoomID_;
    if (roomType == kRoomTypePaid && p.Balance < base) {
        EventInfo(userID, "创建房间",
                  fmt::format("余额小于房间准入金额, {}-{}", p.Balance.String(), base.String()));
        return NewError("参数错误,余额小于房间准入金额");
    }
    if (roomType == kRoomTypeFree && p.Credits < base) {
        EventInfo(userID, "创建房间",
                  fmt::format("积分小于房间准入金额, {}-{}", p.Credits.String(), base.String()));
        return NewError("参数错误,积分小于房间准入金额");
    }
    int created = 0;
    for (const auto& [rid, r] : RoomMap) created += r.CreatorID == userID;
    if (created >= kMaxRoomsPerCreator) {
        EventInfo(userID, "创建房间", fmt::format("创建房间数已达上限:{}", created));
        return NewError(fmt::format("参数错误,创建房间数已达上限{}", kMaxRoomsPerCreator));
    }
    if (CreatedRooms() >= GetLobbyLimits().maxCreatedRooms || id == INT32_MAX) {
        EventInfo(userID, "创建房间", fmt::format("房间总数已达上限:{}", CreatedRooms()));
        QLOG_WARN("room creation of user {} refused: the server holds {} created rooms", userID,
                  CreatedRooms());
        return NewError(std::string(kTooManyRoomsText));
    }
    Room room = MakeRoom(id, name, passwd, roomType, base, workers_);
    room.CreatorID = userID;
    // Nobody can know the new room's lock before it is in the table: taking it here, under the
    // table lock, cannot wait.
    std::unique_lock<lib::WatchedMutex> own(*room.Locker);
    RoomMap.emplace(id, room);
    noteRoomNoLock(id, true);

    // Announced only once its creator is sure to sit in it, and before the JoinRoom that seating
    // pushes; a room whose creator cannot sit is taken back, so nobody ever hears of it.
    EventInfo(userID, "创建房间", "选择桌子");
    const auto announce = [&] {
        EventInfo(userID, "创建房间", "通知创建房间成功");
        gameproto::CreateRoom msg;
        detail::FillRoomFields(msg, room);
        msg.set_creatorid(static_cast<uint32_t>(userID));
        // The seat index answers who is seated: one look-up per online user, no walk of the rooms.
        std::function<bool(uint32_t)> seated;
        if (GetLobbyLimits().announceTo == AnnounceTo::kUnseated)
            seated = [this](uint32_t user) {
                return seats_.FindNoLock(static_cast<int32_t>(user)) != nullptr;
            };
        outbox.ToAll(gameproto::NotifyTypeCreateRoom, msg, seated);
    };
    if (lib::Error err = ChooseChairNoLock(userID, id, 0, passwd, row, announce)) {
        QLOG_ERROR("{}", err.Message());
        RoomMap.erase(id);
        noteRoomNoLock(id, false);
        return err;
    }
    ++nextRoomID_;
    return RoomOrZero(id);
}

}  // namespace qznn::engine
