// Registering users with the engine, the forced leave, the connect snapshot and the lobby.
#include "engine/detail.hpp"
#include "engine/game.hpp"
#include "engine/seated_rows.hpp"

#include "game.pb.h"
#include "lib/log.hpp"
#include "lib/utf8.hpp"
#include "push/online_user.hpp"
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

// The rows a snapshot lists the seated users with: a shared read begun after the request asked,
// and the rows of users seated since, read by the request itself.
class SeatedLookup {
  public:
    explicit SeatedLookup(Game& game) : game_(game) {}

    lib::Error ReadShared(SeatedRows& reads) {
        shared_ = reads.Fresh();
        if (shared_->err) QLOG_ERROR("failed:{}", shared_->err.Message());
        return shared_->err;
    }
    // Reads the rows of `seated` not asked for yet. No lock held.
    lib::Error ReadMissing(const std::vector<uint32_t>& seated) {
        std::vector<uint32_t> missing;
        for (uint32_t id : seated)
            if (!asked(id)) missing.push_back(id);
        if (missing.empty()) return {};
        std::vector<store::User> got;
        if (lib::Error err = store::GetUserFacesByIDList(game_.db(), missing, got)) {
            QLOG_ERROR("failed:{}", err.Message());
            return err;
        }
        for (auto& r : got) extra_[r.ID] = std::move(r);
        extraAsked_.insert(missing.begin(), missing.end());
        return {};
    }
    // The same under the table lock, let go around each read, until every user `seated` names
    // (asked again after each read) has been asked for.
    template <class Seated>
    lib::Error ReadMissing(detail::Lock& table, Seated&& seatedNow) {
        for (;;) {
            std::vector<uint32_t> seated;
            seatedNow(seated);
            std::erase_if(seated, [&](uint32_t id) { return asked(id); });
            if (seated.empty()) return {};
            table.unlock();
            lib::Error err = ReadMissing(seated);
            table.lock();
            if (err) return err;
        }
    }
    // One protocol User per seated id that has a row, in id order as the database gives a lookup
    // by ids.
    template <class List>
    void AddUsers(List& out, std::vector<uint32_t> seated) const {
        std::sort(seated.begin(), seated.end());
        seated.erase(std::unique(seated.begin(), seated.end()), seated.end());
        for (uint32_t id : seated)
            if (const store::User* u = find(id))
                detail::FillUser(*out.Add(), static_cast<int32_t>(u->ID), u->Name, u->HeadImg);
    }

  private:
    bool asked(uint32_t id) const { return extraAsked_.contains(id) || (shared_ && shared_->Asked(id)); }
    const store::User* find(uint32_t id) const {
        if (auto it = extra_.find(id); it != extra_.end()) return &it->second;
        if (extraAsked_.contains(id)) return nullptr;
        return shared_ ? shared_->Find(id) : nullptr;
    }

    Game& game_;
    std::shared_ptr<const SeatedRowsRead> shared_;
    std::unordered_map<uint32_t, store::User> extra_;
    std::unordered_set<uint32_t> extraAsked_;
};

// A room of the connect snapshot's list, in the list's order: who sits in it and whether the
// snapshot may leave it out (a created room the user does not sit in).
struct ListedRoom {
    int32_t id = 0;
    bool mayLeaveOut = false;
    std::vector<uint32_t> seated;
};

// The snapshot is the first message of the user's queue and must leave room there for what follows
// it: a queue that passes its limit is stopped, and a user whose snapshot alone passed it could
// never connect.
constexpr std::size_t kSnapshotBudget = push::kMaxUnsentBytes / 2;

// Leaves the newest created rooms (and the users seated only there) out of a snapshot until it fits
// its budget. The fixed rooms and the user's own room always stay.
void leaveOutRooms(gameproto::Connect& snapshot, const std::vector<ListedRoom>& listed,
                   const SeatedLookup& rows, int32_t userID) {
    const std::size_t before = snapshot.ByteSizeLong();
    std::unordered_map<uint32_t, std::size_t> userBytes;
    for (const auto& u : snapshot.userlist()) userBytes[u.userid()] = u.ByteSizeLong() + 3;
    std::vector<std::size_t> order;  // indexes into `listed`, newest created room first
    for (std::size_t i = 0; i < listed.size(); ++i)
        if (listed[i].mayLeaveOut) order.push_back(i);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return listed[a].id > listed[b].id; });
    std::vector<bool> out(listed.size(), false);
    std::size_t size = before;
    for (std::size_t i : order) {
        if (size <= kSnapshotBudget) break;
        std::size_t cost = snapshot.roomlist(static_cast<int>(i)).ByteSizeLong() + 3;
        for (uint32_t id : listed[i].seated) cost += userBytes[id];
        size -= std::min(size, cost);
        out[i] = true;
    }
    google::protobuf::RepeatedPtrField<gameproto::Room> kept;
    std::vector<uint32_t> seated;
    std::size_t left = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (out[i]) {
            ++left;
            continue;
        }
        *kept.Add() = snapshot.roomlist(static_cast<int>(i));
        seated.insert(seated.end(), listed[i].seated.begin(), listed[i].seated.end());
    }
    snapshot.mutable_roomlist()->Swap(&kept);
    snapshot.clear_userlist();
    rows.AddUsers(*snapshot.mutable_userlist(), std::move(seated));
    QLOG_WARN("connect snapshot of user {} leaves out {} created rooms: {} bytes pass the budget of {}",
              userID, left, before, kSnapshotBudget);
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
    const SeatRef* seat = SeatOfNoLock(userID);
    int32_t roomID = seat != nullptr ? seat->roomID : 0;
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

void Game::Leave(int32_t userID, bool takeLock, bool tellLeaver) {
    detail::RoomLocks rooms;
    detail::Lock table(locker, std::defer_lock);
    if (takeLock)
        if (detail::LockRooms(*this, rooms, table, [&] { return detail::PlayerRooms(*this, userID); }))
            return;  // the room is busy: the player stays; a round's end removes it if still offline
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
    if (const SeatRef* seat = SeatOfNoLock(userID)) {
        Room& room = RoomMap.at(seat->roomID);
        const int32_t chairID = seat->chairID;
        PutOnChairNoLock(room, chairID, 0);
        EventInfo(userID, "退出房间", "清理桌子信息");
        pushLeaveRoomNoLock(room, chairID, userID, nullptr, tellLeaver);
        return;
    }
    EventInfo(userID, "退出房间", "清理用户信息");
}

void Game::pushLeaveRoomNoLock(const Room& room, int32_t chairID, int32_t userID, const Player* leaver,
                               bool tellLeaver) {
    const gameproto::LeaveRoom msg = detail::LeaveRoomMsg(room.ID, chairID, userID, leaver);
    for (const auto& c : room.ChairList)
        if (c.PlayerID != 0)
            outbox.ToUser(static_cast<uint32_t>(c.PlayerID), gameproto::NotifyTypeLeaveRoom, msg);
    if (tellLeaver) outbox.ToUser(static_cast<uint32_t>(userID), gameproto::NotifyTypeLeaveRoom, msg);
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
    // The rows of the seated users are read before the table lock is taken (a read shared with
    // the requests waiting at the same time, begun after this one asked): the snapshot is built
    // and handed over in one hold once every user seated then has been asked for.
    auto rows = std::make_shared<SeatedLookup>(*this);
    if (lib::Error err = rows->ReadShared(*seatedRows_)) return err;
    // The user's own row is read under the lock of the room the user sits in, which every money
    // move of that user holds: the balance shown is the one before or after a settlement in the
    // same state the room detail shows, never one older than that settlement.
    detail::RoomLocks rooms;
    detail::Lock table(locker, std::defer_lock);
    UserRead mine;
    auto plan = [&] { return detail::PlayerRooms(*this, userID); };
    for (;;) {
        if (lib::Error err = detail::LockRoomsWithRow(*this, rooms, table, plan, userID, mine)) return err;
        if (mine.err) {
            QLOG_ERROR("{}", mine.err.Message());
            return mine.err;
        }
        if (lib::Error err = rows->ReadMissing(table, [&](std::vector<uint32_t>& seated) {
                for (const auto& [id, seat] : seats_) seated.push_back(static_cast<uint32_t>(id));
            }))
            return err;
        // Those reads let the table lock go: the user may have sat down elsewhere meanwhile.
        if (detail::RoomLocksOf(*this, plan()) == rooms.held()) break;
    }
    const store::User& user = mine.row;
    JoinNoLock(userID, user);

    auto snapshot = std::make_shared<gameproto::Connect>();
    gameproto::Connect& msg = *snapshot;
    std::vector<uint32_t> seated;
    std::vector<ListedRoom> listed;
    listed.reserve(RoomMap.size());
    const SeatRef* ownSeat = SeatOfNoLock(userID);
    for (const auto& [id, room] : RoomMap) {
        detail::FillRoomFields(*msg.add_roomlist(), room);
        ListedRoom& l = listed.emplace_back();
        l.id = id;
        l.mayLeaveOut = room.CreatorID != 0 && (ownSeat == nullptr || ownSeat->roomID != id);
        for (const auto& c : room.ChairList) {
            if (c.PlayerID == 0) continue;
            seated.push_back(static_cast<uint32_t>(c.PlayerID));
            l.seated.push_back(static_cast<uint32_t>(c.PlayerID));
        }
    }
    // Always present, empty while the user sits nowhere.
    gameproto::RoomDetail* detail = msg.mutable_roomdetail();
    if (const SeatRef* seat = SeatOfNoLock(userID)) {
        const Room& own = RoomMap.at(seat->roomID);
        detail::FillRoomFields(*detail, own);
        detail->set_status(static_cast<uint32_t>(own.Status));
        detail->set_statusstarttime(own.StatusStartTime);
        detail->set_timenow(clock().NowUnix());
        for (const auto& c : own.ChairList) {
            if (c.PlayerID == 0) continue;
            auto p = PlayerMap.find(c.PlayerID);
            if (p == PlayerMap.end()) continue;
            detail::FillRoomUser(*detail->add_roomuserlist(), p->second,
                                 visibleCards(p->second, p->second.ID == userID, own.Status));
        }
    }
    QLOG_DEBUG("join game user id:{}", userID);
    msg.set_userid(static_cast<uint32_t>(userID));
    msg.set_name(lib::MendUtf8(user.Nickname));
    msg.set_img(lib::MendUtf8(user.HeadImg));
    msg.set_balance(RoundAmount(user.Balance + user.BalanceQZNN));
    msg.set_credits(RoundAmount(user.Credits + user.CreditsQZNN));
    UserActive(static_cast<uint32_t>(userID), connection);
    // The user list (who is seated was fixed just now, their rows were read before) and the bytes
    // are made at the hand-over, in the batch's order, once the table lock is let go.
    outbox.Ready(static_cast<uint32_t>(userID), gameproto::NotifyTypeConnect,
                 [snapshot, rows, seated = std::move(seated), listed = std::move(listed), userID]() mutable {
                     rows->AddUsers(*snapshot->mutable_userlist(), std::move(seated));
                     std::string bytes = snapshot->SerializeAsString();
                     if (bytes.size() <= kSnapshotBudget) return bytes;
                     leaveOutRooms(*snapshot, listed, *rows, userID);
                     return snapshot->SerializeAsString();
                 });
    QLOG_DEBUG("send connect user id:{}", userID);
    return {};
}

lib::Result<gameproto::TableInfo> Game::RoomInfo(int32_t /*userID*/) {
    SeatedLookup rows(*this);
    if (lib::Error err = rows.ReadShared(*seatedRows_)) return err;
    // Each room as it last published itself: no lock, and nothing a step leaves half-made.
    const std::vector<RoomBoard::Summary> rooms = board_.All();
    gameproto::TableInfo info;
    std::vector<uint32_t> seated;
    for (const auto& r : rooms) {
        detail::FillRoomFields(*info.add_roomlist(), *r);
        for (const auto& c : r->ChairList)
            if (c.PlayerID != 0) seated.push_back(static_cast<uint32_t>(c.PlayerID));
    }
    // Those seated since the shared read began are read now.
    if (lib::Error err = rows.ReadMissing(seated)) return err;
    rows.AddUsers(*info.mutable_userlist(), std::move(seated));
    return info;
}

}  // namespace qznn::engine
