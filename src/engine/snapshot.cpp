// Registering users with the engine, the forced leave, the connect snapshot and the lobby.
#include "engine/detail.hpp"
#include "engine/game.hpp"

#include "game.pb.h"
#include "lib/log.hpp"
#include "store/user.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace qznn::engine {
namespace {

// The cards a connecting user sees of one seated player. A later rule replaces an earlier one.
std::vector<uint32_t> visibleCards(const Player& p, bool own, RoomStatus roomStatus) {
    int count = p.Status == PlayerStatusOpen ? 5 : 0;
    if (own) {
        if (p.Status != PlayerStatusWait && p.Status != PlayerStatusReady) count = 3;
        if (roomStatus == RoomStatusChooseMaster && p.Status == PlayerStatusReady) count = 3;
        if (roomStatus == RoomStatusOpen) count = 5;
        if (p.Status == PlayerStatusChooseMul) count = 5;
    }
    return detail::HandCodes(p, count);
}

// One protocol User per row, in the order the rows came.
template <class List>
void addUsers(List& out, const std::vector<store::User>& rows) {
    for (const auto& u : rows) detail::FillUser(*out.Add(), static_cast<int32_t>(u.ID), u.Name, u.HeadImg);
}

}  // namespace

lib::Error Game::Join(int32_t userID) {
    store::User row;
    if (lib::Error err = row.GetUserByID(db(), static_cast<uint32_t>(userID))) {
        QLOG_ERROR("{}", err.Message());
        return err;
    }
    std::lock_guard<lib::WatchedMutex> lock(locker);
    JoinNoLock(userID, row);
    return {};
}

void Game::JoinNoLock(int32_t userID, const store::User& row) {
    QZNN_ASSERT_HELD(locker);
    if (PlayerMap.contains(userID)) return;
    int32_t roomID = 0;
    for (const auto& [id, room] : RoomMap) {
        if (room.ChairOf(userID) != nullptr) {
            roomID = id;
            break;
        }
    }
    Player p;
    p.ID = userID;
    p.Name = row.Name;
    p.HeadImg = row.HeadImg;
    p.Balance = row.Balance + row.BalanceQZNN;
    p.Credits = row.Credits + row.CreditsQZNN;
    p.RoomID = roomID;
    p.JoinTime = std::chrono::system_clock::now();
    p.Status = PlayerStatusWait;
    PlayerMap[userID] = std::move(p);
    EventInfo(userID, "加入游戏", "加入游戏");
}

void Game::Leave(int32_t userID, bool takeLock) {
    detail::RoomLocks rooms;
    detail::Lock table(locker, std::defer_lock);
    if (takeLock) detail::LockRooms(*this, rooms, table, [&] { return detail::PlayerRooms(*this, userID); });
    QZNN_ASSERT_HELD(locker);
    auto it = PlayerMap.find(userID);
    if (it == PlayerMap.end()) {
        EventInfo(userID, "退出房间", "用户不存在");
        return;
    }
    if (it->second.Status != PlayerStatusWait) {
        EventInfo(
            userID, "退出房间",
            fmt::format("用户不是等待开始状态,无法退出,状态:{}", static_cast<int64_t>(it->second.Status)));
        return;
    }
    PlayerMap.erase(it);
    for (auto& [id, room] : RoomMap) {
        Chair* chair = room.ChairOf(userID);
        if (chair == nullptr) continue;
        chair->PlayerID = 0;
        EventInfo(userID, "退出房间", "清理桌子信息");
        pushLeaveRoomNoLock(room, chair->ID, userID, nullptr);
        return;
    }
    EventInfo(userID, "退出房间", "清理用户信息");
}

void Game::pushLeaveRoomNoLock(const Room& room, int32_t chairID, int32_t userID, const Player* leaver) {
    gameproto::LeaveRoom msg;
    msg.set_roomid(static_cast<uint32_t>(room.ID));
    msg.set_chairid(static_cast<uint32_t>(chairID));
    msg.set_userid(static_cast<uint32_t>(userID));
    if (leaver != nullptr) detail::FillUser(*msg.mutable_user(), leaver->ID, leaver->Name, leaver->HeadImg);
    for (const auto& c : room.ChairList)
        if (c.PlayerID != 0)
            outbox.ToUser(static_cast<uint32_t>(c.PlayerID), gameproto::NotifyTypeLeaveRoom, msg);
}

LogSnapshot Game::GetLogNoLock(int32_t userID) const {
    QZNN_ASSERT_HELD(locker);
    LogSnapshot snap;
    snap.logID = LogID;
    for (const auto& [id, room] : RoomMap) {
        snap.rooms.push_back(room);
        if (room.ChairOf(userID) == nullptr) continue;
        for (const auto& c : room.ChairList) {
            if (c.PlayerID == 0) continue;
            auto p = PlayerMap.find(c.PlayerID);
            if (p != PlayerMap.end()) snap.players.push_back(p->second);
        }
    }
    return snap;
}

lib::Error Game::Connect(int32_t userID, uint64_t connection) {
    store::User user;
    if (lib::Error err = user.GetUserByID(db(), static_cast<uint32_t>(userID))) {
        QLOG_ERROR("{}", err.Message());
        return err;
    }
    // The rows of the seated users are read before the table lock is taken: the snapshot is built
    // and handed over in one hold once every user seated then has been asked for.
    std::unordered_map<uint32_t, store::User> rows;
    std::unordered_set<uint32_t> asked;
    detail::Lock table(locker);
    for (;;) {
        std::vector<uint32_t> missing;
        for (const auto& [id, room] : RoomMap)
            for (const auto& c : room.ChairList)
                if (c.PlayerID != 0 && !asked.contains(static_cast<uint32_t>(c.PlayerID)))
                    missing.push_back(static_cast<uint32_t>(c.PlayerID));
        if (missing.empty()) break;
        table.unlock();
        std::vector<store::User> got;
        if (lib::Error err = store::GetUserByIDList(db(), missing, got)) {
            QLOG_ERROR("failed:{}", err.Message());
            return err;
        }
        for (auto& r : got) rows[r.ID] = std::move(r);
        asked.insert(missing.begin(), missing.end());
        table.lock();
    }
    JoinNoLock(userID, user);
    LogSnapshot snap = GetLogNoLock(userID);

    gameproto::Connect msg;
    std::vector<uint32_t> seated;
    const Room* own = nullptr;
    for (const auto& room : snap.rooms) {
        detail::FillRoomFields(*msg.add_roomlist(), room);
        for (const auto& c : room.ChairList) {
            if (c.PlayerID == 0) continue;
            seated.push_back(static_cast<uint32_t>(c.PlayerID));
            if (c.PlayerID == userID) own = &room;
        }
    }
    // Always present, empty while the user sits nowhere.
    gameproto::RoomDetail* detail = msg.mutable_roomdetail();
    if (own != nullptr) {
        detail::FillRoomFields(*detail, *own);
        detail->set_status(static_cast<uint32_t>(own->Status));
        detail->set_statusstarttime(own->StatusStartTime);
        detail->set_timenow(clock().NowUnix());
        for (const auto& p : snap.players)
            detail::FillRoomUser(*detail->add_roomuserlist(), p,
                                 visibleCards(p, p.ID == userID, own->Status));
    }
    QLOG_DEBUG("join game user id:{}", userID);
    // One user per seated id that has a row, in id order as the database gives a lookup by ids.
    std::sort(seated.begin(), seated.end());
    seated.erase(std::unique(seated.begin(), seated.end()), seated.end());
    std::vector<store::User> listed;
    for (uint32_t id : seated)
        if (auto it = rows.find(id); it != rows.end()) listed.push_back(it->second);
    addUsers(*msg.mutable_userlist(), listed);
    msg.set_userid(static_cast<uint32_t>(userID));
    msg.set_name(user.Nickname);
    msg.set_img(user.HeadImg);
    msg.set_balance(RoundAmount(user.Balance + user.BalanceQZNN));
    msg.set_credits(RoundAmount(user.Credits + user.CreditsQZNN));
    UserActive(static_cast<uint32_t>(userID), connection);
    outbox.Ready(static_cast<uint32_t>(userID), gameproto::NotifyTypeConnect, msg);
    QLOG_DEBUG("send connect user id:{}", userID);
    return {};
}

lib::Result<gameproto::TableInfo> Game::RoomInfo(int32_t /*userID*/) {
    struct RoomCopy {
        int32_t id;
        std::string name;
        bool needPwd;
        int32_t roomType;
        lib::Decimal baseAmount;
        std::vector<Chair> chairs;
    };
    std::vector<RoomCopy> copies;
    {
        std::lock_guard<lib::WatchedMutex> lock(locker);
        copies.reserve(RoomMap.size());
        for (const auto& [id, r] : RoomMap)
            copies.push_back(RoomCopy{r.ID, r.Name, r.NeedPwd(), r.RoomType, r.BaseAmount, r.ChairList});
    }
    gameproto::TableInfo info;
    std::vector<uint32_t> seated;
    for (const auto& r : copies) {
        detail::FillRoomFields(*info.add_roomlist(), r.id, r.name, r.needPwd, r.roomType, r.baseAmount,
                               r.chairs);
        for (const auto& c : r.chairs)
            if (c.PlayerID != 0) seated.push_back(static_cast<uint32_t>(c.PlayerID));
    }
    if (!seated.empty()) {
        std::vector<store::User> rows;
        if (lib::Error err = store::GetUserByIDList(db(), seated, rows)) {
            QLOG_ERROR("failed:{}", err.Message());
            return err;
        }
        addUsers(*info.mutable_userlist(), rows);
    }
    return info;
}

}  // namespace qznn::engine
