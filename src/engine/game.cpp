/*
 * Keeps the tables of rooms, players and seats, and hands out the strand each room's work runs on.
 * Changes made under the table lock only note which rooms became stale; when the lock is released,
 * its hooks turn those notes into summaries on the board, which readers use without the table
 * lock. Room locks come before the table lock, so code needing both reads the ids under the table
 * lock, lets it go, takes the rooms and then checks that the answer still holds.
 */
#include "engine/game.hpp"

#include "engine/detail.hpp"
#include "engine/seated_rows.hpp"
#include "game.pb.h"
#include "lib/log.hpp"
#include "store/database.hpp"
#include "store/user.hpp"

#include <algorithm>

namespace qznn::engine {

int Room::TakenChairs() const {
    return static_cast<int>(
        std::count_if(ChairList.begin(), ChairList.end(), [](const Chair& c) { return c.PlayerID != 0; }));
}

// An empty chair has PlayerID 0, so asking for user 0 finds the first empty chair, and nullptr
// then means the room is full.
const Chair* Room::ChairOf(int32_t userID) const {
    for (const auto& c : ChairList)
        if (c.PlayerID == userID) return &c;
    return nullptr;
}

Chair* Room::ChairOf(int32_t userID) {
    return const_cast<Chair*>(static_cast<const Room&>(*this).ChairOf(userID));
}

void Room::ReplaceQueues(const boost::asio::any_io_executor& on) {
    for (auto* q : {&ReadyCh, &ChooseMasterCh, &ChooseMulCh, &OpenCh}) {
        // Closing comes first because a task still waiting on the old queue would otherwise sit
        // out its timeout. A new room has null pointers here and only gets its queues made.
        if (*q) (*q)->Close();
        *q = lib::Rendezvous::Make(on);
    }
}

Room MakeRoom(int32_t id, std::string name, std::string passwd, int32_t roomType, lib::Decimal baseAmount,
              const boost::asio::any_io_executor& queues) {
    Room r;
    r.ID = id;
    r.Name = std::move(name);
    r.Passwd = std::move(passwd);
    r.RoomType = roomType;
    r.BaseAmount = std::move(baseAmount);
    r.Status = RoomStatusWait;
    // The lock is shared so that a RoomLocks holding it can still unlock it after the room has
    // been erased from RoomMap.
    r.Locker = std::make_shared<lib::WatchedMutex>("room " + std::to_string(id), "room");
    // Chair ids start at 0 and equal the index in ChairList; PutOnChairNoLock indexes by chair id
    // and depends on this.
    for (int32_t c = 0; c < kChairCount; ++c) r.ChairList.push_back(Chair{c, 0});
    r.ReplaceQueues(queues);
    return r;
}

std::shared_ptr<const RoomSummary> SummaryOf(const Room& room) {
    auto s = std::make_shared<RoomSummary>();
    s->ID = room.ID;
    s->Name = room.Name;
    s->RoomType = room.RoomType;
    s->NeedPwd = room.NeedPwd();
    s->BaseAmount = room.BaseAmount;
    // Bounded by both sizes: a room with fewer chairs leaves the rest of the summary's chairs at
    // their defaults.
    for (std::size_t i = 0; i < s->ChairList.size() && i < room.ChairList.size(); ++i)
        s->ChairList[i] = room.ChairList[i];
    s->Status = room.Status;
    s->CreatorID = room.CreatorID;
    return s;
}

namespace {
std::mt19937_64 seededFromTheSystem() {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
}
}  // namespace

// The fallback for workers_ reads the member clock_, as with.clock has been moved from. Members
// are initialized in the order the class declares them, so clock_ must stay declared before
// workers_.
Game::Game(Collaborators with)
    : outbox(locker, std::move(with.pushes)),
      db_(with.db),
      clock_(std::move(with.clock)),
      workers_(with.workers ? std::move(with.workers) : clock_->Executor()),
      rng_(seededFromTheSystem()),
      presenceOptions_(std::move(with.presence)) {
    startPresence();
    seatedRows_ = std::make_shared<SeatedRows>(
        [this] {
            // Who sits anywhere, from the rooms' summaries: no lock.
            std::vector<uint32_t> ids;
            for (const auto& room : board_.All())
                for (const Chair& c : room->ChairList)
                    if (c.PlayerID != 0) ids.push_back(static_cast<uint32_t>(c.PlayerID));
            return ids;
        },
        [this](const std::vector<uint32_t>& ids, std::vector<store::User>& rows) {
            return store::GetUserFacesByIDList(db(), ids, rows);
        });
    // Summaries are published and pushes leave when the table lock is released (see Outbox).
    locker.SetHooks(this);
    // The hooks are already set, so releasing this lock publishes the fixed rooms that Start
    // creates.
    std::lock_guard<lib::WatchedMutex> lock(locker);
    Start();
}

void Game::SetRoundTimeouts(const RoundTimeouts& timeouts) {
    std::lock_guard<std::mutex> lock(settingsMu_);
    roundTimeouts_ = timeouts;
}

RoundTimeouts Game::GetRoundTimeouts() const {
    std::lock_guard<std::mutex> lock(settingsMu_);
    return roundTimeouts_;
}

// The size must be at least 1, since size - 1 wraps around for 0. Both bounds are inclusive: a
// size of 5 gives 0 to 4.
std::size_t Game::DrawIndex(std::size_t size) {
    std::lock_guard<std::mutex> lock(rngMu_);
    return std::uniform_int_distribution<std::size_t>(0, size - 1)(rng_);
}

Game::~Game() {
    // The presence sweep stops before the rooms it would leave go.
    presence_.reset();
}

// Caller holds the table lock. Ids from 1 to kFixedRooms are used up here, the lower half free and
// the rest paid, so created rooms are numbered from the next id.
void Game::Start() {
    nextRoomID_ = kFixedRooms + 1;
    for (int32_t id = 1; id <= kFixedRooms; ++id) {
        RoomMap.emplace(id, MakeRoom(id, "", "", id <= kFixedRooms / 2 ? kRoomTypeFree : kRoomTypePaid,
                                     lib::Decimal(3), workers_));
        noteRoomNoLock(id, true);
    }
}

// Needs every room's lock plus the table lock, and repeats until the set of rooms it locked is
// still the whole table.
void Game::Reset() {
    detail::RoomLocks rooms;
    for (;;) {
        detail::RoomLocks::Held want;
        {
            std::lock_guard<lib::WatchedMutex> lock(locker);
            std::vector<int32_t> ids;
            for (const auto& [id, room] : RoomMap) ids.push_back(id);
            want = detail::RoomLocksOf(*this, std::move(ids));
        }
        // Taken with the table lock released, because other operations wait for the table lock
        // while holding a room. A copy is passed since the comparison below needs the list again;
        // locks from an earlier pass are released first.
        rooms.Take(want);
        std::lock_guard<lib::WatchedMutex> lock(locker);
        std::vector<int32_t> ids;
        for (const auto& [id, room] : RoomMap) ids.push_back(id);
        // Compares ids together with lock pointers, so a room removed and made again under the
        // same id also counts as a change.
        if (detail::RoomLocksOf(*this, std::move(ids)) != want) continue;  // a room was created meanwhile
        // Closing the queues ends the wait of a round task of a forgotten room at once.
        for (auto& [id, room] : RoomMap) room.ReplaceQueues(workers_);
        RoomMap.clear();
        PlayerMap.clear();
        PrevUserMap.clear();
        seats_.Clear();
        {
            std::lock_guard<std::mutex> lanes(lanesMu_);
            // Only the set of known rooms is emptied. The strands in lanes_ stay, so work still
            // queued for an id and new work for it keep running one after the other.
            laneRooms_.clear();
        }
        draining_.store(false);
        {
            std::lock_guard<std::mutex> allowances(allowancesMu_);
            allowances_.clear();
        }
        // Runs in the same hold of the table lock as the clearing, so the board goes straight from
        // the old rooms to the new ones.
        Start();
        return;
    }
}

detail::RoomLocks::Held detail::RoomLocksOf(const Game& game, std::vector<int32_t> ids) {
    // One ascending order for all callers keeps two operations from each waiting for a room the
    // other holds. For example 7, 0, 3, 7 becomes 3, 7 if both rooms exist.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    RoomLocks::Held out;
    out.reserve(ids.size());
    for (int32_t id : ids) {
        if (id == 0) continue;
        auto it = game.RoomMap.find(id);
        if (it != game.RoomMap.end() && it->second.Locker) out.emplace_back(id, it->second.Locker);
    }
    return out;
}

// The record and the seat index can name different rooms, and then both must be locked: record 4
// and seat 9 give 4, 9. Equal ids are listed once, and a player in no room gives an empty list.
std::vector<int32_t> detail::PlayerRooms(const Game& game, int32_t userID) {
    std::vector<int32_t> ids;
    auto pit = game.PlayerMap.find(userID);
    if (pit != game.PlayerMap.end() && pit->second.RoomID != 0) ids.push_back(pit->second.RoomID);
    if (const SeatRef* seat = game.SeatOfNoLock(userID); seat != nullptr)
        if (ids.empty() || ids.front() != seat->roomID) ids.push_back(seat->roomID);
    return ids;
}

// A userID of 0 empties the chair. A chair id outside the list throws from at() before anything
// has changed.
bool Game::PutOnChairNoLock(Room& room, int32_t chairID, int32_t userID, std::source_location where) {
    QZNN_ASSERT_HELD(locker);
    Chair& chair = room.ChairList.at(static_cast<std::size_t>(chairID));
    const SeatRef seat{room.ID, chairID};
    SeatRef held;
    // The claim precedes every other change, so a refusal leaves the chair, its occupant and the
    // summaries as they were; `held` then tells where the user already sits.
    if (userID != 0 && !seats_.Claim(userID, seat, held)) {
        QLOG_ERROR(
            "user {} not seated on chair {} of room {}: it holds chair {} of room {} (one chair a "
            "player; seated by {}:{})",
            userID, chairID, room.ID, held.chairID, held.roomID, where.file_name(), where.line());
        return false;
    }
    // The previous occupant gives up its claim on this seat, except when the same user is seated
    // again, whose claim must stay.
    if (chair.PlayerID != 0 && chair.PlayerID != userID) seats_.Release(chair.PlayerID, seat);
    chair.PlayerID = userID;
    staleSummaries_.push_back(room.ID);
    // A created room counts how long it has stayed empty; the sweep removes it after a while.
    if (room.CreatorID != 0) {
        if (userID != 0) {
            room.EmptySince = 0;
        } else if (room.TakenChairs() == 0) {
            // The chair has been cleared above, so the count already leaves out the leaver: the
            // time starts when the last one goes.
            room.EmptySince = clock().NowUnix();
        }
    }
    return true;
}

void Game::SetRoomStatusNoLock(Room& room, RoomStatus status) {
    QZNN_ASSERT_HELD(locker);
    room.Status = status;
    room.StatusStartTime = clock().NowUnix();
    staleSummaries_.push_back(room.ID);
}

// Runs with the table lock still held. The board is brought up to date before the outbox takes its
// turn.
void Game::BeforeRelease() {
    publishSummariesNoLock();
    outbox.BeforeRelease();
}

void Game::AfterRelease() {
    outbox.AfterRelease();
}

void Game::publishSummariesNoLock() {
    // A room added or removed needs the whole list rebuilt, which covers the stale ids too; both
    // notes are therefore cleared at the end.
    if (roomsChanged_) {
        // In RoomMap's own order, which the lobby has always listed the rooms in.
        std::vector<RoomBoard::Summary> all;
        all.reserve(RoomMap.size());
        for (const auto& [id, room] : RoomMap) all.push_back(SummaryOf(room));
        board_.Rebuild(all);
    } else {
        // A room may be noted several times in one hold of the lock: 5, 2, 5 gives one summary
        // each for 2 and 5.
        std::sort(staleSummaries_.begin(), staleSummaries_.end());
        staleSummaries_.erase(std::unique(staleSummaries_.begin(), staleSummaries_.end()),
                              staleSummaries_.end());
        std::vector<RoomBoard::Summary> changed;
        changed.reserve(staleSummaries_.size());
        for (int32_t id : staleSummaries_)
            if (auto it = RoomMap.find(id); it != RoomMap.end()) changed.push_back(SummaryOf(it->second));
        board_.Publish(changed);
    }
    roomsChanged_ = false;
    staleSummaries_.clear();
}

// Must follow every insertion into or removal from RoomMap. lanesMu_ is taken inside the table
// lock here, so code holding lanesMu_ must not wait for the table lock.
void Game::noteRoomNoLock(int32_t roomID, bool inTable) {
    QZNN_ASSERT_HELD(locker);
    roomsChanged_ = true;
    std::lock_guard<std::mutex> lanes(lanesMu_);
    if (inTable) {
        laneRooms_.insert(roomID);
    } else {
        laneRooms_.erase(roomID);
    }
}

const SeatRef* Game::SeatOfNoLock(int32_t userID) const {
    QZNN_ASSERT_HELD(locker);
    return seats_.FindNoLock(userID);
}

boost::asio::any_io_executor Game::LaneOf(int32_t roomID) {
    std::lock_guard<std::mutex> lock(lanesMu_);
    return laneOfLocked(roomID);
}

boost::asio::any_io_executor Game::laneOfLocked(int32_t roomID) {
    auto it = lanes_.find(roomID);
    // Made on first use and then reused: two strands for one room would let its tasks run at the
    // same time.
    if (it == lanes_.end()) it = lanes_.emplace(roomID, boost::asio::make_strand(clock_->Executor())).first;
    return it->second;
}

// Reads the seat without the table lock, so the player may have moved by the time work runs on the
// lane; that work must look the seat up again under the locks.
std::optional<boost::asio::any_io_executor> Game::PlayerLane(int32_t userID) {
    const std::optional<SeatRef> seat = seats_.Where(userID);
    if (!seat) return std::nullopt;
    std::lock_guard<std::mutex> lock(lanesMu_);
    return laneOfLocked(seat->roomID);
}

std::optional<boost::asio::any_io_executor> Game::RoomLane(int32_t roomID) {
    std::lock_guard<std::mutex> lock(lanesMu_);
    // An unknown id is turned away before a strand is made, so requests for rooms that do not
    // exist add nothing to lanes_.
    if (!laneRooms_.contains(roomID)) return std::nullopt;
    return laneOfLocked(roomID);
}

// Returns a copy: changing its fields leaves the table as it is, though its lock and queues are
// shared with the room.
Room Game::RoomOrZero(int32_t roomID) const {
    auto it = RoomMap.find(roomID);
    return it == RoomMap.end() ? Room{} : it->second;
}

Player Game::PlayerOrZero(int32_t userID) const {
    auto it = PlayerMap.find(userID);
    return it == PlayerMap.end() ? Player{} : it->second;
}

void Game::EventInfo(int32_t userID, std::string_view action, std::string_view detail) const {
    QZNN_ASSERT_HELD(locker);
    auto it = PlayerMap.find(userID);
    if (it == PlayerMap.end()) {
        QLOG_INFO("[不存在:{}][{}]{}", userID, action, detail);
    } else if (it->second.RoomID <= 0) {
        QLOG_INFO("[{}][{}]{}", it->second.ID, action, detail);
    } else {
        auto room = RoomMap.find(it->second.RoomID);
        // Room 0 is logged when the player's record names a room that is no longer in the table.
        QLOG_INFO("[{}-{}][{}]{}", room == RoomMap.end() ? 0 : room->second.ID, it->second.ID, action,
                  detail);
    }
}

// Drops the digits after the second decimal, where RoundAmount rounds them: 1.239 gives 1.23 here
// and 1.24 there.
double CutAmount(const lib::Decimal& amount) {
    return amount.Truncate(2).ToDouble();
}

double RoundAmount(const lib::Decimal& amount) {
    return amount.Round(2).ToDouble();
}

lib::Error detail::RoomBusy(int32_t roomID) {
    QLOG_WARN("room {}'s lock not free within {} ms: request refused", roomID, kRoomLockWait.count());
    return NewError(std::string(kRoomBusyText));
}

lib::Error detail::RoomNotExists() {
    QLOG_ERROR("room not exists");
    return NewError("room not exists");
}

bool detail::SeatedNoLock(const Game& game, int32_t roomID, std::vector<int32_t>& out) {
    // Cleared before the lookup, so a false result leaves no ids from an earlier call.
    out.clear();
    auto it = game.RoomMap.find(roomID);
    if (it == game.RoomMap.end()) {
        QLOG_ERROR("room not exists");
        return false;
    }
    for (const Chair& c : it->second.ChairList)
        if (c.PlayerID != 0) out.push_back(c.PlayerID);
    return true;
}

}  // namespace qznn::engine
