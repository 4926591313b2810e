// The game engine's state: rooms, players and who played with whom.
//
// Lock model. Two kinds of lock, both lib::WatchedMutex (a wait of 30 s or a second take by the
// holder ends the process with a deadlock report):
// - A room's own lock, `Room::Locker`, serialises everything done to that room: its state, its
//   round, the records of the players seated in it, and the database work of its round and of its
//   players' actions. It is held across those database calls, so rooms overlap their statements.
// - The table lock, `Game::locker`, guards the containers (RoomMap, PlayerMap, PrevUserMap) and
//   every field of every record. It is short: never held across a database call. Everything that
//   spans rooms (the lobby, the connect snapshot, random seating, room creation) reads under it.
// A record is changed only by a holder of its room's lock (and of the table lock at that moment),
// so a room-lock holder that lets the table lock go for a database call finds its rooms and their
// seated players as it left them. Records of other rooms and of unseated players may change
// meanwhile: pointers to those are found again.
//
// Lock order: room locks in ascending room id, then the table lock; nobody takes a room lock while
// holding the table lock. After the table lock: the presence cache's lock, the bus lock, the
// registry lock, an outbound queue's lock. Every push is made into the outbox with the table lock
// held and leaves, in order, when it is released, so pushes to one user keep the order in which
// their rooms' changes happened.
//
// An operation whose name ends in NoLock expects the caller to hold the room locks it needs and the
// table lock (the table lock is checked in debug builds); it may let the table lock go for its
// database calls and takes it back before it returns. Leave, LeaveRoomInner, ChooseChairPayRoom and
// ReadyInner take a flag saying whether to take the locks (true from a request handler or the
// presence expiry, false from inside an operation that holds them); every other operation takes
// them itself.
//
// Everything that takes a room lock runs on the room pool (a room's lane) or the worker pool, never
// on an I/O thread. Nobody waits on a room's signal queue while holding a lock.
//
// Lanes. Each room has a serial queue (LaneOf: a strand over the clock's executor, the room pool)
// through which its round task and its players' requests run one at a time, in the order they
// came. A request or a phase end that finds its room busy waits in the lane without holding a
// thread, and a busy room keeps at most one thread of the pool. The lane only schedules: the room
// locks above stay the proof of correctness, and what spans rooms (a seating from one room to
// another, the drain, the presence expiry, Reset) still takes them from outside the lane, which
// then finds the lock free in the common case or waits for one step.
//
// Summaries. A room whose chairs or status changed publishes its summary (RoomSummary, on the
// board: Summaries()) when the table lock is let go, still holding it; the lobby reads them with
// no lock.
//
// Records are plain values. A copy of a Room shares its four queues and its lock with the table
// (they are handles) but not its chairs: code that must see seat changes reads the table.
#pragma once

#include "engine/cards.hpp"
#include "engine/clock.hpp"
#include "engine/outbox.hpp"
#include "engine/room_board.hpp"
#include "engine/seat_index.hpp"
#include "lib/decimal.hpp"
#include "lib/expiring_cache.hpp"
#include "lib/rendezvous.hpp"
#include "lib/watched_mutex.hpp"
#include "store/database.hpp"
#include "store/user.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace gameproto {
class Room;
class TableInfo;
class RoomDetail;
}  // namespace gameproto

namespace qznn::engine {

class SeatedRows;

// An engine error (a lib::Error of kind Other): its text is what the requesting client is shown.
inline lib::Error NewError(std::string text) {
    return lib::Error::Other(std::move(text));
}
// The one error value the engine defines for reuse: a room cannot be found or chosen.
inline constexpr std::string_view kChairNotFound = "chair not found";
inline lib::Error ErrChairNotFound() {
    return NewError(std::string(kChairNotFound));
}

enum PlayerStatus : int64_t {
    PlayerStatusWait = 1,
    PlayerStatusReady = 2,
    PlayerStatusChooseMaster = 3,
    PlayerStatusChooseMul = 4,
    PlayerStatusOpen = 5,
};

enum RoomStatus : int64_t {
    RoomStatusWait = 1,
    RoomStatusReady = 2,
    RoomStatusChooseMaster = 3,
    RoomStatusChooseMul = 4,
    RoomStatusOpen = 5,
};

inline constexpr int32_t kRoomTypeFree = 0;  // played for credits
inline constexpr int32_t kRoomTypePaid = 1;  // played for balance
inline constexpr int kChairCount = 5;
inline constexpr int32_t kFixedRooms = 100;  // 1-50 free, 51-100 paid
// Bounds on created rooms, far above what a lobby uses: every connect snapshot lists them all.
// Name in characters (after trimming), password in bytes, rooms one account holds at once.
inline constexpr std::size_t kMaxRoomNameChars = 64;
inline constexpr std::size_t kMaxRoomPasswdBytes = 64;
inline constexpr int kMaxRoomsPerCreator = 100;

// Who hears of a room's creation: everyone online (the default), or only those online who sit in
// no room, whose lobby list is the one on show (a seated player's list then goes stale until it
// asks room/info or connects again).
enum class AnnounceTo { kEveryone, kUnseated };

// What keeps the rooms players create bounded (operator settings, docs/OPERATIONS.md): a created
// room that has stayed empty this long is removed, the whole server holds at most so many created
// rooms, and each account may create `createBurst` rooms at once, its allowance coming back at
// `createPerMinute` (one creation is announced to everyone online, or to `announceTo`).
struct LobbyLimits {
    std::chrono::seconds emptyRoomLifetime = std::chrono::minutes(10);
    int maxCreatedRooms = 2000;
    int createBurst = 5;
    int createPerMinute = 2;
    AnnounceTo announceTo = AnnounceTo::kEveryone;
};

// How long each phase of a round waits for its early-end signal.
struct RoundTimeouts {
    std::chrono::steady_clock::duration ready = std::chrono::seconds(5);
    std::chrono::steady_clock::duration chooseMaster = std::chrono::seconds(7);
    std::chrono::steady_clock::duration chooseMul = std::chrono::seconds(7);
    std::chrono::steady_clock::duration open = std::chrono::seconds(15);
};

// The refusals of room creation past those limits.
inline constexpr std::string_view kTooManyRoomsText = "房间总数已达上限,请稍后再试";
inline constexpr std::string_view kCreatingTooFastText = "创建房间太频繁,请稍后再试";

struct Chair {
    int32_t ID = 0;        // 0-4, its position in ChairList
    int32_t PlayerID = 0;  // 0 = empty
};

struct Room {
    int32_t ID = 0;
    int32_t CreatorID = 0;  // 0 for the fixed rooms
    std::string Name;
    std::string Passwd;  // empty = open; compared byte for byte
    int32_t RoomType = kRoomTypeFree;
    std::vector<Chair> ChairList;  // always five, ids 0-4 (an all-zero record has none)
    lib::Decimal BaseAmount;
    std::string Issue;
    RoomStatus Status{};
    int64_t StatusStartTime = 0;  // Unix seconds of the last status change, 0 before the first
    // The four phase-end signals; fresh ones when the room is made and at the end of every round.
    std::shared_ptr<lib::Rendezvous> ReadyCh;
    std::shared_ptr<lib::Rendezvous> ChooseMasterCh;
    std::shared_ptr<lib::Rendezvous> ChooseMulCh;
    std::shared_ptr<lib::Rendezvous> OpenCh;
    // The room's own lock (see the lock model above); made with the room, never replaced.
    std::shared_ptr<lib::WatchedMutex> Locker;
    // A created room: Unix seconds since which none of its chairs is taken; 0 while one is.
    int64_t EmptySince = 0;

    bool NeedPwd() const { return !Passwd.empty(); }
    int TakenChairs() const;
    // The chair holding `userID`, or nullptr.
    const Chair* ChairOf(int32_t userID) const;
    Chair* ChairOf(int32_t userID);
    // Gives the room four new queues on `on` (the engine's QueueExecutor). The old ones are closed,
    // which ends any signal task still waiting on them.
    void ReplaceQueues(const boost::asio::any_io_executor& on);
};

// What a room shows of itself to the lobby (RoomBoard): published after every step that changes
// one of these, immutable once published. The password itself is never in it.
struct RoomSummary {
    int32_t ID = 0;
    std::string Name;
    int32_t RoomType = kRoomTypeFree;
    bool NeedPwd = false;
    lib::Decimal BaseAmount;
    std::array<Chair, kChairCount> ChairList{};
    RoomStatus Status{};
    int32_t CreatorID = 0;  // 0 for the fixed rooms
};
std::shared_ptr<const RoomSummary> SummaryOf(const Room& room);

// A room as the tables start it or as a player creates it: no issue, waiting, five empty chairs,
// four fresh queues and its own lock.
Room MakeRoom(int32_t id, std::string name, std::string passwd, int32_t roomType, lib::Decimal baseAmount,
              const boost::asio::any_io_executor& queues);

struct Player {
    int32_t ID = 0;
    std::string Name;
    std::string HeadImg;
    lib::Decimal Balance;  // balance + balance_qznn as last loaded
    lib::Decimal Credits;  // credits + credits_qznn as last loaded
    int32_t RoomID = 0;    // 0 = not seated
    std::chrono::system_clock::time_point JoinTime{};
    PlayerStatus Status{};
    bool IsMaster = false;
    int64_t MasterMul = 0;
    int64_t Mul = 0;
    NNCardList CardList;  // all zero until the first deal

    // Whether a hand has been dealt to this record (an undealt hand has no card codes).
    bool HasCards() const { return CardList.Card1.Suit != 0; }
};

using UserList = std::vector<int32_t>;

// A user's row as read for a seating, or the error of the read.
struct UserRead {
    store::User row;
    lib::Error err;
};

// One settlement line.
struct PayoutInfo {
    int32_t PlayerID = 0;
    lib::Decimal Amount;
    bool IsMaster = false;
};

// The highest round index of a room and day.
struct IssueMax {
    int64_t MaxIndex = 0;
};

// What Connect shows: copies of every room and of the players seated with the user.
struct LogSnapshot {
    std::vector<Room> rooms;
    std::vector<Player> players;
    int64_t logID = 0;
};

class Game;
namespace round {
class Round;
void Start(Game& game, Room room, int32_t initiator, std::string issue);
}  // namespace round

// ---- Presence (the engine's own cache of who is online) ----

// Connections are told apart by the gateway's unique index, which grows with every connect.
inline constexpr uint64_t kAnyConnection = UINT64_MAX;

struct PresenceOptions {
    std::chrono::steady_clock::duration lifetime = std::chrono::seconds(60);
    std::chrono::steady_clock::duration sweepInterval = std::chrono::seconds(120);
    lib::SteadyNow now;        // empty: the steady clock
    bool startSweeper = true;  // tests sweep by hand
    // The forced leave of a user whose entry went; empty: this engine's Leave, on the lane of the
    // player's room.
    std::function<void(int32_t userID)> onLapse;
};

// What the engine works with and does not own the design of: the database, where its pushes go,
// its time and the pool its queues and sweeps run on. The process's engine gets the real ones
// (src/app); tests give their own database, a recorder and a clock they move.
struct Collaborators {
    store::Database* db = nullptr;  // outlives the engine
    std::unique_ptr<Outbox::Sink> pushes;
    std::shared_ptr<Clock> clock;
    // The worker pool: the rooms' queues and the presence sweep; empty: the clock's executor.
    boost::asio::any_io_executor workers;
    PresenceOptions presence;
};

class Game : private lib::WatchedMutex::Hooks {
  public:
    // An engine with the 100 fixed rooms. Its owner destroys it only once no round task, lane or
    // sweep of it can run any more (the process's: after the runtime's threads are joined).
    explicit Game(Collaborators with);
    ~Game();
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;

    std::unordered_map<int32_t, Room> RoomMap;
    std::unordered_map<int32_t, Player> PlayerMap;
    std::unordered_map<int32_t, UserList> PrevUserMap;
    lib::WatchedMutex locker{"locker"};  // the table lock
    // Every push of the engine, made under the table lock; it leaves when the lock is released.
    Outbox outbox;
    int64_t LogID = 0;  // never set: Connect always reports 0

    store::Database& db() const { return *db_; }
    Clock& clock() const { return *clock_; }
    // Where the rooms' queues are made (the worker pool).
    const boost::asio::any_io_executor& QueueExecutor() const { return workers_; }

    // The bounds on created rooms, from the next check on (start-up sets the operator's; tests
    // change them). Thread-safe.
    void SetLobbyLimits(const LobbyLimits& limits);
    LobbyLimits GetLobbyLimits() const;
    // The phase waits of rounds started afterwards (tests and benchmarks shorten them). Thread-safe.
    void SetRoundTimeouts(const RoundTimeouts& timeouts);
    RoundTimeouts GetRoundTimeouts() const;
    // The banker draw: an index below `size` from this engine's generator, seeded from the
    // operating system (a fixed seed would repeat the same draws after every start, which players
    // could learn). Thread-safe.
    std::size_t DrawIndex(std::size_t size);

    // ---- Presence ----
    bool UserIsOnline(uint32_t userID);
    // Marks the user online for the presence lifetime (connect, ping), remembering the newest
    // connection seen.
    void UserActive(uint32_t userID, uint64_t connection = 0);
    // Forgets the user (disconnect), unless `connection` is older than one the user has connected or
    // pinged on since: the late disconnect of a replaced connection changes nothing.
    void UserUnActive(uint32_t userID, uint64_t connection = kAnyConnection);
    // Removes every lapsed entry now, running the forced leave for each (tests, diagnostics).
    void SweepPresence();

    // Fills RoomMap with the 100 fixed rooms. The constructor calls it once; the caller holds the lock.
    void Start();
    // Removes the created rooms that have stayed empty and waiting for the lobby's lifetime, each
    // under its own lock; returns how many. The process's engine runs it every minute.
    int RemoveIdleRooms();
    // Forgets every room, player, pairing and creation allowance, ends a drain and starts the fixed
    // rooms again, once every room's lock is free (tests). A round task of a forgotten room ends at
    // its next step, which closing the room's queues brings at once.
    void Reset();

    // The room's lane (see the lane notes above); made on first use, kept while the room is (a
    // removed room's lane goes with it; its id is never given again until Reset). Takes no engine
    // lock.
    boost::asio::any_io_executor LaneOf(int32_t roomID);
    // The lane of the room the player sits in, or none when it sits nowhere. Reads the chair index
    // (SeatIndex, under its own lock), never the table lock, so a request can be placed from an I/O
    // thread.
    std::optional<boost::asio::any_io_executor> PlayerLane(int32_t userID);
    // The lane of the room with this id, or none when there is no such room; the same kind of look.
    std::optional<boost::asio::any_io_executor> RoomLane(int32_t roomID);

    // Lookups that yield an all-zero record when the id is unknown. Caller holds the lock.
    Room RoomOrZero(int32_t roomID) const;
    Player PlayerOrZero(int32_t userID) const;

    // Every chair change goes through here: sets the occupant of a chair of `room` (0 empties it)
    // and keeps the index of who sits where, so that finding a user's chair never walks the rooms.
    // A user who holds another chair (of any room) is refused by the index's claim, whatever the
    // caller checked: false, nothing changed, and an error line naming the caller's `where`.
    // Caller holds the table lock.
    bool PutOnChairNoLock(Room& room, int32_t chairID, int32_t userID,
                          std::source_location where = std::source_location::current());
    // Every room status change goes through here: sets the status and its start time, and has the
    // room's summary published when the table lock is released. Caller holds the table lock.
    void SetRoomStatusNoLock(Room& room, RoomStatus status);
    // Each room's latest summary and the index of the rooms, read without any lock (the lobby). A
    // room publishes when the table lock is let go after a change, so a summary shows the room as
    // a holder of that lock would have found it.
    const RoomBoard& Summaries() const { return board_; }
    // Rooms players created that the table holds now. Caller holds the table lock.
    int CreatedRooms() const { return static_cast<int>(RoomMap.size()) - kFixedRooms; }
    // The room and chair holding the user, or nullptr. Caller holds the table lock.
    const SeatRef* SeatOfNoLock(int32_t userID) const;

    // ---- Presence, connect and room snapshots ----

    // Registers the user: loads the users row and makes a player record if there is none.
    lib::Error Join(int32_t userID);
    // The same with the row already read. Caller holds the table lock.
    void JoinNoLock(int32_t userID, const store::User& row);
    // The forced leave: forgets a waiting player and frees its chair; a player in a round is kept.
    // `tellLeaver`: the player gets the LeaveRoom the room gets (the server took it out of a room
    // it still shows itself in).
    void Leave(int32_t userID, bool takeLock, bool tellLeaver = false);
    // Builds the lobby and room snapshot and hands it to the registry as the user's first message;
    // `connection` (the gateway's unique index) becomes the user's latest connection.
    lib::Error Connect(int32_t userID, uint64_t connection = 0);
    LogSnapshot GetLogNoLock(int32_t userID) const;
    // The lobby: every room and every seated user. The users table is read after the lock is released.
    lib::Result<gameproto::TableInfo> RoomInfo(int32_t userID);
    // One information log line about a user. Caller holds the lock.
    void EventInfo(int32_t userID, std::string_view action, std::string_view detail) const;

    // ---- Seats ----

    // Seats the user on a chair of a room (roomID 0: out of the room it sits in), without the
    // checks of the paid-room entry; takes the locks itself.
    lib::Error ChooseChair(int32_t userID, int32_t roomID, int32_t chairID, const std::string& passwd);
    lib::Error ChooseChairPayRoom(int32_t userID, int32_t roomID, int32_t chairID, const std::string& passwd,
                                  bool takeLock);
    // `tellLeaver` as for Leave: the server, not the player, takes it out of the room.
    lib::Error LeaveRoomInner(int32_t userID, bool takeLock, bool tellLeaver = false);
    lib::Error ChooseRndChair(int32_t userID, int32_t roomType);
    // A room whose creator cannot be seated is not kept (and never announced).
    lib::Result<Room> CreateRoom(int32_t userID, int32_t roomType, const std::string& passwd,
                                 const std::string& name, int64_t baseAmount);

    // ---- Player actions in a round (actions.cpp; the round's own life is in round/) ----

    // Declares the player ready; the room's second ready player draws the issue and starts the
    // round task.
    lib::Error ReadyInner(int32_t userID, bool takeLock);
    lib::Error UnReady(int32_t userID);
    // Banker bid 0-3 and bet multiplier 0, 1, 4, 8, 11 or 15; any other value is "参数错误" before
    // the lock is taken.
    lib::Error ChooseMaster(int32_t userID, int64_t mul);
    lib::Error ChooseMul(int32_t userID, int64_t mul);
    lib::Error OpenCard(int32_t userID);

    // ---- Rounds in play and the shutdown drain (round/round.hpp) ----

    // Rounds whose task has finished since start (settled, returned or abandoned), and rounds whose
    // task was started; for benchmarks and diagnostics (equal when no round is under way).
    uint64_t RoundsFinished() const { return roundsFinished_.load(std::memory_order_relaxed); }
    uint64_t RoundsStarted() const { return roundsStarted_.load(std::memory_order_relaxed); }
    // Round tasks started and not yet ended (counting down, playing or being abandoned).
    uint64_t RoundsInPlay() const { return RoundsStarted() - RoundsFinished(); }
    // From here on no new round starts and no room is created; rounds in play go on. Only Reset
    // (tests) ends it.
    void BeginDrain() { draining_.store(true); }
    bool Draining() const { return draining_.load(); }
    // Abandons every round in play with the refund of an unfunded round: each participant's frozen
    // stake goes back, the rooms go back to waiting and get an OpenFinish without lines; the orders
    // stay unsettled. The tasks end at their next step. Takes each round's room lock, in ascending
    // room id, then the table lock (let go for the database work); returns how many it abandoned.
    int AbandonRoundsInPlay(std::string_view reason);

  private:
    friend class round::Round;
    friend void round::Start(Game& game, Room room, int32_t initiator, std::string issue);

    // The seating core. `row` is the user's row read under the room locks before the table lock
    // was taken (only looked at when roomID is not 0). Caller holds the locks. No database work.
    // `beforeSeat`, when given, runs once every check has passed, just before the chair is taken.
    lib::Error ChooseChairNoLock(int32_t userID, int32_t roomID, int32_t chairID, const std::string& passwd,
                                 const UserRead& row, const std::function<void()>& beforeSeat = nullptr);
    lib::Error chooseChairPayRoomNoLock(int32_t userID, int32_t roomID, int32_t chairID,
                                        const std::string& passwd, const UserRead& row);
    lib::Error chooseChairFree(int32_t userID, int32_t roomID, int32_t chairID, const UserRead& row);

    // Tells the lanes' copy and the board that a room is now in RoomMap or no longer. Caller holds
    // the table lock.
    void noteRoomNoLock(int32_t roomID, bool inTable);
    // The table lock's release: the changed rooms publish their summaries while it is still held,
    // then the outbox hands over the pushes of the hold.
    void BeforeRelease() override;
    void AfterRelease() override;
    void publishSummariesNoLock();
    // Takes one room creation from the account's allowance; false when none is left.
    bool takeCreation(int32_t userID);
    // Forgets the allowances that have come back whole.
    void forgetFullAllowances();
    // LaneOf with lanesMu_ held.
    boost::asio::any_io_executor laneOfLocked(int32_t roomID);

    // The room detail pushed with JoinRoom. Caller holds the lock.
    gameproto::RoomDetail joinRoomDetailNoLock(const Room& room) const;
    // Pushes LeaveRoom (with the leaver's User when given) to each player still seated in `room`,
    // and to the leaver too when `tellLeaver`.
    void pushLeaveRoomNoLock(const Room& room, int32_t chairID, int32_t userID, const Player* leaver,
                             bool tellLeaver = false);

    // Makes the presence cache with presenceOptions_ (the constructor).
    void startPresence();

    store::Database* db_;
    std::shared_ptr<Clock> clock_;
    boost::asio::any_io_executor workers_;
    mutable std::mutex settingsMu_;  // guards the two below
    LobbyLimits lobbyLimits_;
    RoundTimeouts roundTimeouts_;
    std::mutex rngMu_;
    std::mt19937_64 rng_;
    PresenceOptions presenceOptions_;
    std::unique_ptr<lib::ExpiringCache<uint64_t>> presence_;  // the newest connection's unique index
    std::atomic<uint64_t> roundsStarted_{0};
    std::atomic<uint64_t> roundsFinished_{0};
    std::atomic<bool> draining_{false};
    // user id -> the chair holding it, for every non-empty chair: the one owner of the rule of one
    // chair a player. Changed only under the table lock (PutOnChairNoLock, Reset) and its own
    // lock, so the lanes place requests by it without the table lock.
    SeatIndex seats_;
    // The seated users' rows, read for the connects and lobby requests waiting at once.
    std::shared_ptr<SeatedRows> seatedRows_;
    // What placing a request needs, guarded by a lock of its own (taken after any other, held for a
    // lookup): the rooms' lanes by room id and the ids of the rooms in RoomMap, which change in the
    // same hold of the table lock as RoomMap (noteRoomNoLock); placing also reads seats_ (its own
    // lock, not taken with this one).
    std::mutex lanesMu_;
    std::unordered_map<int32_t, boost::asio::strand<boost::asio::any_io_executor>> lanes_;
    std::unordered_set<int32_t> laneRooms_;
    // The id the next created room gets: ids are never given twice (after Reset they start again),
    // so a client that still lists a removed room never finds another under its id. Guarded by
    // the table lock.
    int32_t nextRoomID_ = kFixedRooms + 1;
    // Each account's room creations left and when they were counted (Unix seconds); accounts
    // whose allowance is whole are not kept.
    struct Allowance {
        double left = 0;
        int64_t at = 0;
    };
    std::mutex allowancesMu_;
    std::unordered_map<int32_t, Allowance> allowances_;
    // The rooms' published summaries, and what the current hold of the table lock changed: the
    // rooms whose summary is out of date and whether the set of rooms changed (which rebuilds the
    // index in RoomMap's order). Guarded by the table lock.
    RoomBoard board_;
    std::vector<int32_t> staleSummaries_;
    bool roomsChanged_ = false;
    // Round tasks that have not ended, for the drain. Guarded by the table lock.
    std::unordered_map<const round::Round*, std::weak_ptr<round::Round>> liveRounds_;
};

// Runs game.RemoveIdleRooms() every `every` on `executor` (a pool whose threads may wait for the
// engine's locks) for as long as the process runs.
void StartIdleRoomSweep(Game& game, boost::asio::any_io_executor executor, std::chrono::seconds every);

// ---- Money as the protocol carries it ----

// A base amount cut to two decimals (toward zero).
double CutAmount(const lib::Decimal& amount);
// A balance or credit amount rounded to two decimals, halves away from zero.
double RoundAmount(const lib::Decimal& amount);

}  // namespace qznn::engine
