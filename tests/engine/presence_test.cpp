/*
 * Checks how long a user counts as online, what happens to its record and chair when that ends,
 * and what a connecting user is told about rooms, roommates, cards and money. The presence tests
 * refresh with UserActive, move time with Advance and run SweepPresence where the removal is under
 * test. The snapshot tests put seats and statuses into the engine directly, under its lock, then
 * compare what comes back. Where names or money matter, SQL changes the row behind the engine's
 * back, so that a kept copy can be told from a fresh read.
 */
#include "engine/seated_rows.hpp"
#include "engine_fixture.hpp"

#include "../common/param_name.hpp"

#include <condition_variable>
#include <thread>

namespace qznn::engine::testing {
namespace {

class Presence : public EngineTest {};

// The limit counts from the last refresh, not the first: at 100 s the ping is 50 s old and the
// user is still online; 11 s more make it 61 s, past the limit of 60.
TEST_F(Presence, LapsesSixtySecondsAfterTheLastRefresh) {
    UserActive(910001);
    EXPECT_TRUE(UserIsOnline(910001));
    Advance(50s);
    UserActive(910001);  // a ping
    Advance(50s);
    EXPECT_TRUE(UserIsOnline(910001));
    Advance(11s);
    EXPECT_FALSE(UserIsOnline(910001));  // at once, before any sweep
    EXPECT_FALSE(UserIsOnline(910002));
}

// Connection numbers grow, and a disconnect counts when its number is not below the latest one
// seen. The ping from 4 must not lower the latest from 5 to 4, or the disconnect of 4 that follows
// would take the user offline while connection 5 lives.
TEST_F(Presence, DisconnectOfAConnectionOlderThanTheLatestChangesNothing) {
    UserActive(910001, 5);    // connect on connection 5
    UserActive(910001, 4);    // a ping still coming from the replaced connection 4
    UserUnActive(910001, 4);  // then its disconnect
    EXPECT_TRUE(UserIsOnline(910001));
    UserUnActive(910001, 6);  // a newer connection's
    EXPECT_FALSE(UserIsOnline(910001));
    UserActive(910001, 7);
    UserUnActive(910001, 7);  // the latest connection's own
    EXPECT_FALSE(UserIsOnline(910001));
}

// Both connect at 0 s and the sweep runs at 70 s. By then 910002 was last refreshed 70 s ago and
// has lapsed, while 910001, refreshed at 40 s, is 30 s old and stays.
TEST_F(Presence, LapsedWaitingPlayerIsRemovedAndTheOthersAreTold) {
    AddUser(910001, "100", "0");
    AddUser(910002, "100", "0");
    Online(910001);
    Online(910002);
    ASSERT_FALSE(g().ChooseChairPayRoom(910001, 51, 0, "", true));
    ASSERT_FALSE(g().ChooseChairPayRoom(910002, 51, 4, "", true));
    // 910001 is told of its own join and of the other's. Both pushes are taken off its queue here,
    // so that the later read gets to the LeaveRoom.
    NextAs<gameproto::JoinRoom>(910001, gameproto::NotifyTypeJoinRoom);
    NextAs<gameproto::JoinRoom>(910001, gameproto::NotifyTypeJoinRoom);
    Advance(40s);
    UserActive(910001);  // only 910001 keeps pinging
    Advance(30s);
    Lines lines;
    SweepPresence();
    EXPECT_EQ(RoomOf(51).ChairList[4].PlayerID, 0);
    EXPECT_EQ(RoomOf(51).ChairList[0].PlayerID, 910001);
    WithLock([](Game& g) {
        EXPECT_FALSE(g.PlayerMap.contains(910002));
        EXPECT_TRUE(g.PlayerMap.contains(910001));
    });
    auto m = NextAs<gameproto::LeaveRoom>(910001, gameproto::NotifyTypeLeaveRoom);
    EXPECT_EQ(m.roomid(), 51u);
    EXPECT_EQ(m.chairid(), 4u);
    EXPECT_EQ(m.userid(), 910002u);
    EXPECT_FALSE(m.has_user());  // the forced leave sends no User
    // Written after the record is gone.
    EXPECT_TRUE(lines.Has("[不存在:910002][退出房间]清理桌子信息"));
}

// Lapsing ends presence but not a seat in play: a leave is refused unless the player is in the
// waiting state, so the sweep leaves chair, record and status as they were.
TEST_F(Presence, PlayerInARoundIsKeptWhenPresenceLapses) {
    AddUser(910001, "100", "0");
    Online(910001);
    ASSERT_FALSE(g().ChooseChairPayRoom(910001, 51, 1, "", true));
    // The round is only imitated by setting both statuses by hand. The 3 at the end of the
    // expected log line is this player status.
    WithLock([](Game& g) {
        g.RoomMap.at(51).Status = RoomStatusChooseMaster;
        g.PlayerMap.at(910001).Status = PlayerStatusChooseMaster;
    });
    Advance(61s);
    EXPECT_FALSE(UserIsOnline(910001));
    Lines lines;
    SweepPresence();
    EXPECT_EQ(RoomOf(51).ChairList[1].PlayerID, 910001);
    EXPECT_EQ(PlayerOf(910001).Status, PlayerStatusChooseMaster);
    EXPECT_TRUE(lines.Has("[51-910001][退出房间]用户不是等待开始状态,无法退出,状态:3"));
}

// No sweep and no passing of time here: the disconnect itself removes the record. With no chair to
// clear, the log line speaks of user data (用户信息), where the leave of a seated player speaks of
// table data (桌子信息).
TEST_F(Presence, DisconnectOfAnUnseatedUserForgetsItAtOnce) {
    AddUser(910001, "100", "0");
    Online(910001);
    EXPECT_TRUE(UserIsOnline(910001));
    Lines lines;
    UserUnActive(910001);
    EXPECT_FALSE(UserIsOnline(910001));
    WithLock([](Game& g) { EXPECT_FALSE(g.PlayerMap.contains(910001)); });
    EXPECT_TRUE(lines.Has("UserUnActive:910001"));
    EXPECT_TRUE(lines.Has("[不存在:910001][退出房间]清理用户信息"));
}

// The record's money is the sum of two columns each: balance 12.5 + 2 = 14.5 and credits 3 + 1 =
// 4. The last argument of AddUser is the account's status, 0 for disabled.
TEST_F(Presence, JoinMakesARecordOnceAndNeedsAnEnabledAccount) {
    AddUser(910001, "12.5", "3", 1);
    AddUser(910002, "100", "100", 0);
    qznn::testdb::Db().Exec("UPDATE users SET balance_qznn = 2, credits_qznn = 1 WHERE id = 910001", {});
    EXPECT_TRUE(g().Join(910002));  // disabled
    EXPECT_TRUE(g().Join(910003));  // no account
    // A refused join must not leave a record behind, whether the account is disabled or absent.
    WithLock([](Game& g) { EXPECT_TRUE(g.PlayerMap.empty()); });
    ASSERT_FALSE(g().Join(910001));
    Player p = PlayerOf(910001);
    EXPECT_EQ(p.Name, "n910001");
    EXPECT_EQ(p.HeadImg, "img910001");
    EXPECT_EQ(p.Balance, lib::Decimal::Must("14.5"));
    EXPECT_EQ(p.Credits, lib::Decimal(4));
    EXPECT_EQ(p.Status, PlayerStatusWait);
    EXPECT_EQ(p.MasterMul, 0);
    EXPECT_EQ(p.Mul, 0);
    EXPECT_EQ(p.RoomID, 0);
    // A second join does not refresh the record.
    qznn::testdb::Db().Exec("UPDATE users SET balance = 99 WHERE id = 910001", {});
    // Joining again succeeds but keeps the first record. Had the row been read anew, the balance
    // would be 99 + 2 = 101.
    ASSERT_FALSE(g().Join(910001));
    EXPECT_EQ(PlayerOf(910001).Balance, lib::Decimal::Must("14.5"));
}

// The prefix depends on the record: no record gives 不存在 and the id, a record with RoomID 0 gives
// the id alone, and any other RoomID gives room and id. RoomID is set by hand without taking a
// chair, which is enough for the last form.
TEST_F(Presence, EventLineForms) {
    AddUser(910001, "100", "0");
    ASSERT_FALSE(g().Join(910001));
    Lines lines;
    WithLock([](Game& g) {
        g.EventInfo(910009, "动作", "细节");
        g.EventInfo(910001, "动作", "未入座");
        g.PlayerMap.at(910001).RoomID = 57;
        g.EventInfo(910001, "动作", "入座");
    });
    EXPECT_TRUE(lines.Has("[不存在:910009][动作]细节"));
    EXPECT_TRUE(lines.Has("[910001][动作]未入座"));
    EXPECT_TRUE(lines.Has("[57-910001][动作]入座"));
}

class Snapshot : public EngineTest {};

// What a connecting user sees of the cards in its own room: its own cards by the rules of the
// round, the others' only once opened.
struct VisibilityCase {
    // The room's status and the two players' statuses decide together what is shown; the room's
    // alone is not enough.
    RoomStatus room;
    PlayerStatus own, other;
    // When false, the connecting player's CardList stays empty.
    bool ownDealt;
    // How many cards the snapshot must show, counted from the front of each hand; 0 means an empty
    // list.
    int ownCards, otherCards;
};
// Own cards: three while the room chooses a banker, and still three in ChooseMul as long as the
// player's own status is ChooseMaster; five once that status is ChooseMul or the room is at Open.
// The other's cards need both the room at Open and that player's status at Open, as the fifth and
// sixth rows show from either side. In Wait and Ready nothing is shown although both hands are
// filled.
const VisibilityCase kVisibilityCases[] = {
    {RoomStatusChooseMaster, PlayerStatusReady, PlayerStatusChooseMaster, true, 3, 0},
    {RoomStatusChooseMaster, PlayerStatusChooseMaster, PlayerStatusReady, true, 3, 0},
    {RoomStatusChooseMul, PlayerStatusChooseMaster, PlayerStatusChooseMul, true, 3, 0},
    {RoomStatusChooseMul, PlayerStatusChooseMul, PlayerStatusChooseMaster, true, 5, 0},
    {RoomStatusOpen, PlayerStatusChooseMul, PlayerStatusOpen, true, 5, 5},
    {RoomStatusOpen, PlayerStatusOpen, PlayerStatusChooseMul, true, 5, 0},
    {RoomStatusWait, PlayerStatusWait, PlayerStatusWait, true, 0, 0},
    {RoomStatusReady, PlayerStatusReady, PlayerStatusReady, true, 0, 0},
    {RoomStatusOpen, PlayerStatusWait, PlayerStatusOpen, false, 0, 5},  // sat down mid-round: no hand
};
// Only the three statuses are printed, so rows differing just in ownDealt or in the card counts
// would print alike.
void PrintTo(const VisibilityCase& c, std::ostream* os) {
    *os << "room " << c.room << " own " << c.own << " other " << c.other;
}

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test beside the one the fixture already has.
class SnapshotVisibility : public Snapshot, public ::testing::WithParamInterface<VisibilityCase> {};

TEST_P(SnapshotVisibility, CardVisibility) {
    const VisibilityCase& c = GetParam();
    // Cards are suit and rank here but arrive as (suit - 1) * 13 + rank: {1, 5} becomes 5 and {4,
    // 9} becomes 3 * 13 + 9 = 48. The two hands share no code, so a mix-up of players would show.
    const NNCardList own{{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}};
    const NNCardList other{{4, 9}, {4, 10}, {4, 11}, {4, 12}, {4, 13}};
    AddUser(910001, "100", "0");
    AddUser(910002, "100", "0");
    // The detail lists players by chair, not by who sat first or who asks: chair 1 makes 910002
    // entry 0, and chair 3 makes 910001 entry 1.
    Seat(910002, 51, 1, c.other);
    Seat(910001, 51, 3, c.own);
    WithLock([&](Game& g) {
        g.RoomMap.at(51).Status = c.room;
        g.RoomMap.at(51).StatusStartTime = 1700000000;
        if (c.ownDealt) g.PlayerMap.at(910001).CardList = own;
        g.PlayerMap.at(910002).CardList = other;
    });
    auto snap = Online(910001);
    const auto& d = snap.roomdetail();
    EXPECT_EQ(d.id(), 51u);
    EXPECT_EQ(d.status(), static_cast<uint32_t>(c.room));
    EXPECT_EQ(d.statusstarttime(), 1700000000);
    ASSERT_EQ(d.roomuserlist_size(), 2);
    const auto& o = d.roomuserlist(0);
    const auto& mine = d.roomuserlist(1);
    EXPECT_EQ(o.userid(), 910002u);
    EXPECT_EQ(mine.userid(), 910001u);
    // Full hands as codes, cut to the expected count below: 3 leaves {1, 2, 3} and 0 leaves
    // nothing. The counts must stay within 5, as resize would pad a longer list with zeros.
    std::vector<uint32_t> wantOwn = {1, 2, 3, 4, 5}, wantOther = {48, 49, 50, 51, 52};
    wantOwn.resize(static_cast<std::size_t>(c.ownCards));
    wantOther.resize(static_cast<std::size_t>(c.otherCards));
    EXPECT_EQ(std::vector<uint32_t>(mine.cardlist().begin(), mine.cardlist().end()), wantOwn);
    EXPECT_EQ(std::vector<uint32_t>(o.cardlist().begin(), o.cardlist().end()), wantOther);
}
INSTANTIATE_TEST_SUITE_P(Cases, SnapshotVisibility, ::testing::ValuesIn(kVisibilityCases),
                         testname::FromPrintTo());

// Money again adds the second column: 10.25 + 5 = 15.25, while credits stay 3.5. The name in the
// snapshot's head is the nickname, but the user list carries the account name.
TEST_F(Snapshot, UnseatedUserGetsEveryRoomAndAnEmptyDetail) {
    AddUser(910001, "10.25", "3.5");
    AddUser(910002, "100", "0");
    qznn::testdb::Db().Exec("UPDATE users SET balance_qznn = 5 WHERE id = 910001", {});
    Seat(910002, 7, 2);
    WithLock([](Game& g) { g.RoomMap.at(60).BaseAmount = lib::Decimal::Must("3.999"); });
    auto snap = Online(910001);
    EXPECT_EQ(snap.userid(), 910001u);
    EXPECT_EQ(snap.name(), "nick910001");
    EXPECT_EQ(snap.img(), "img910001");
    EXPECT_EQ(snap.logid(), 0);
    EXPECT_FALSE(snap.has_game());
    EXPECT_DOUBLE_EQ(snap.balance(), 15.25);
    EXPECT_DOUBLE_EQ(snap.credits(), 3.5);
    // The detail must be present yet empty: the field is set, and its message serialises to zero
    // bytes.
    EXPECT_TRUE(snap.has_roomdetail());
    EXPECT_EQ(snap.roomdetail().ByteSizeLong(), 0u);
    ASSERT_EQ(snap.roomlist_size(), 100);
    // Points into snap, which outlives the map. Its size of 100 also proves that no room id comes
    // twice.
    std::map<uint32_t, const gameproto::Room*> byId;
    for (const auto& r : snap.roomlist()) byId[r.id()] = &r;
    ASSERT_EQ(byId.size(), 100u);
    // Chair 2, counted from 0, is the third chair field of the message, counted from 1.
    EXPECT_EQ(byId.at(7)->chairuserid3(), 910002u);
    EXPECT_EQ(byId.at(7)->roomtype(), gameproto::RoomTypeFree);
    EXPECT_EQ(byId.at(60)->roomtype(), gameproto::RoomTypeNormal);
    EXPECT_DOUBLE_EQ(byId.at(60)->baseamount(), 3.99);  // cut, not rounded
    EXPECT_EQ(byId.at(60)->status(), 0u);
    // Users on chairs are listed, so 910001, connected but unseated, is not in its own list.
    ASSERT_EQ(snap.userlist_size(), 1);
    EXPECT_EQ(snap.userlist(0).userid(), 910002u);
    EXPECT_EQ(snap.userlist(0).name(), "n910002");
    EXPECT_EQ(snap.userlist(0).img(), "img910002");
    // Connect made the record and the presence entry.
    EXPECT_EQ(PlayerOf(910001).ID, 910001);
    EXPECT_TRUE(UserIsOnline(910001));
}

// A reconnect that comes while its room settles: the money shown belongs to the state the
// snapshot shows, so it is read under the room's lock that the settlement holds, not before it.
TEST_F(Snapshot, ReconnectWhileTheRoomMovesMoneyShowsTheMoneyAfterIt) {
    AddUser(910001, "100", "0");
    Seat(910001, 51, 0);
    // The pointer is copied under the engine's lock, but the room is locked after that is
    // released. Holding the engine's lock as well would stop the reconnect there, before it ever
    // got to the room.
    std::shared_ptr<lib::WatchedMutex> room;
    WithLock([&](Game& g) { room = g.RoomMap.at(51).Locker; });
    room->lock();  // the room's settlement under way
    std::thread reconnect([&] { EXPECT_FALSE(g().Connect(910001)); });
    std::this_thread::sleep_for(300ms);  // a connect that does not wait for the room is done by now
    // Still under the room's lock, as a settlement would write it. A connect that read the money
    // before waiting would carry the old 100 and fail the balance check.
    ASSERT_FALSE(qznn::testdb::Db().Exec("UPDATE users SET balance = 117.10 WHERE id = 910001", {}));
    room->unlock();
    // Joined before the snapshot is looked for, so that Connect has returned and the thread no
    // longer uses the test's objects.
    reconnect.join();
    gameproto::Connect snap = NextAs<gameproto::Connect>(910001, gameproto::NotifyTypeConnect);
    EXPECT_DOUBLE_EQ(snap.balance(), 117.10);
    EXPECT_EQ(snap.roomdetail().id(), 51u);
}

// A disabled account is reported as not found, and the refusal comes before any trace is left:
// neither a record nor presence.
TEST_F(Snapshot, ConnectOfAnAccountThatCannotPlayChangesNothing) {
    AddUser(910050, "100", "0", 0);
    lib::Error err = g().Connect(910050);
    EXPECT_TRUE(err);
    EXPECT_TRUE(err.IsNotFound());
    WithLock([](Game& g) { EXPECT_FALSE(g.PlayerMap.contains(910050)); });
    EXPECT_FALSE(UserIsOnline(910050));
}

// Seated out of order on purpose: chairs 4, 2, 0 must come back as 0, 2, 4. 910004 sits in room 52
// and is left out, and a user without a record gets no players at all.
TEST_F(Snapshot, GetLogNoLockListsTheUsersRoommatesInChairOrder) {
    Seat(910003, 51, 4);
    Seat(910001, 51, 2);
    Seat(910002, 51, 0);
    Seat(910004, 52, 0);
    WithLock([](Game& g) {
        g.PutOnChairNoLock(g.RoomMap.at(51), 1, 919999);  // seated without a record: skipped
        auto snap = g.GetLogNoLock(910001);
        EXPECT_EQ(snap.rooms.size(), 100u);
        ASSERT_EQ(snap.players.size(), 3u);
        EXPECT_EQ(snap.players[0].ID, 910002);
        EXPECT_EQ(snap.players[1].ID, 910001);
        EXPECT_EQ(snap.players[2].ID, 910003);
        EXPECT_TRUE(g.GetLogNoLock(910009).players.empty());
    });
}

// The users come from their database rows: the disabled 910002 is listed, but 919999, on a chair
// without a row, is not. Comparing as sets leaves the order open.
TEST_F(Snapshot, RoomInfoListsRoomsAndSeatedUsers) {
    AddUser(910001, "1", "1");
    AddUser(910002, "1", "1", 0);  // disabled accounts still show
    Seat(910001, 3, 0);
    Seat(910002, 99, 4);
    WithLock([](Game& g) { g.PutOnChairNoLock(g.RoomMap.at(99), 2, 919999); });  // no row: left out
    const lib::Result<gameproto::TableInfo> info = g().RoomInfo(0);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->roomlist_size(), 100);
    std::set<uint32_t> users;
    for (const auto& u : info->userlist()) users.insert(u.userid());
    EXPECT_EQ(users, (std::set<uint32_t>{910001, 910002}));
}

// The seated users are listed with their rows as the database holds them when the request is
// made, whatever changed since they sat down: the engine's records are no stand-in for the rows.
struct RowChangeCase {
    const char* name;
    const char* sql;  // run on the row of 910002 once it sits
    // When false, the user must be missing from the list and the two texts below go unused.
    bool listed;
    const char* listedName;
    const char* listedImg;
};
// Disabling an account does not hide a user who already sits; only a deleted row does. That row
// vanishes while the engine still has 910002 on its chair.
const RowChangeCase kRowChangeCases[] = {
    {"renamed", "UPDATE users SET name = 'renamed', head_img = 'new.png' WHERE id = 910002", true, "renamed",
     "new.png"},
    {"disabled", "UPDATE users SET status = 0 WHERE id = 910002", true, "n910002", "img910002"},
    {"deleted", "DELETE FROM users WHERE id = 910002", false, "", ""},
};
void PrintTo(const RowChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class SnapshotRows : public Snapshot, public ::testing::WithParamInterface<RowChangeCase> {};

// Both ways of listing seated users, the connect snapshot and RoomInfo, are held to the same
// expectation.
TEST_P(SnapshotRows, SeatedUsersAreListedAsTheirRowsAreNow) {
    const RowChangeCase& c = GetParam();
    AddUser(910001, "100", "100");
    AddUser(910002, "100", "100");
    AddUser(910003, "100", "100");
    Online(910001);
    Online(910002);
    ASSERT_FALSE(g().ChooseChair(910001, 51, 0, ""));
    ASSERT_FALSE(g().ChooseChair(910002, 52, 3, ""));
    // Listed once with the rows as they were: a later read must not reuse this one.
    ASSERT_EQ(Online(910003).userlist_size(), 2);
    // Run after both have sat down, so the engine's records still hold the old name and image.
    ASSERT_FALSE(qznn::testdb::Db().Exec(c.sql, {}));

    // Takes the user list of either message type and copies the strings out, so the result may
    // outlive the temporary snapshot it is called on. Keyed by id, it ignores the order of the
    // list.
    auto listed = [&](const auto& users) {
        std::map<uint32_t, std::pair<std::string, std::string>> out;
        for (const auto& u : users) out[u.userid()] = {u.name(), u.img()};
        return out;
    };
    // 910001 is the control: its row is untouched and it must be listed unchanged in every case.
    std::map<uint32_t, std::pair<std::string, std::string>> want = {{910001, {"n910001", "img910001"}}};
    if (c.listed) want[910002] = {c.listedName, c.listedImg};

    EXPECT_EQ(listed(Online(910003).userlist()), want) << "connect snapshot";
    const lib::Result<gameproto::TableInfo> info = g().RoomInfo(910003);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(listed(info->userlist()), want) << "room/info";
}
INSTANTIATE_TEST_SUITE_P(Cases, SnapshotRows, ::testing::ValuesIn(kRowChangeCases), testname::FromPrintTo());

// Requests that wait at once share one read of the seated rows, but only a read that began after
// a request asked serves it: a change made while a read is under way shows to every later request.
TEST_F(Snapshot, SharedReadsServeOnlyRequestsMadeBeforeTheyBegan) {
    AddUser(910001, "100", "100");
    // Guards the flags and the counter below, which the reading threads and the test share.
    std::mutex mu;
    std::condition_variable cv;
    bool firstRead = true, inFirst = false, release = false;
    int reads = 0;
    SeatedRows shared([] { return std::vector<uint32_t>{910001}; },
                      [&](const std::vector<uint32_t>& ids, std::vector<store::User>& rows) {
                          // The row is read before the lock is taken and before the wait, so the
                          // first read already holds the old name when it is stopped.
                          lib::Error err = store::GetUserByIDList(qznn::testdb::Db(), ids, rows);
                          std::unique_lock<std::mutex> lock(mu);
                          ++reads;
                          if (firstRead) {
                              // Hold the first read, its row already read, until later requests wait.
                              firstRead = false;
                              inFirst = true;
                              cv.notify_all();
                              cv.wait(lock, [&] { return release; });
                          }
                          return err;
                      });
    // Find gives null when the read has no row for the id; the placeholder then fails the
    // comparison instead of crashing the thread.
    auto nameOf = [](const std::shared_ptr<const SeatedRowsRead>& r) {
        const store::User* u = r->Find(910001);
        return u != nullptr ? u->Name : std::string("(none)");
    };
    std::string a, b, c;
    std::thread first([&] { a = nameOf(shared.Fresh()); });
    {
        // The rename must wait until the first read has its row. Otherwise that read might already
        // see the new name, and a would not be n910001.
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return inFirst; });
    }
    ASSERT_FALSE(qznn::testdb::Db().Exec("UPDATE users SET name = 'later' WHERE id = 910001", {}));
    // Both ask after the rename, while the first read is still held, so neither may be served by
    // it. The wait for two waiting requests matters too: released earlier, the second read could
    // begin before the third request asked, and a third read would be needed.
    std::thread second([&] { b = nameOf(shared.Fresh()); });
    std::thread third([&] { c = nameOf(shared.Fresh()); });
    while (shared.Waiting() < 2) std::this_thread::sleep_for(1ms);
    {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
        cv.notify_all();
    }
    // Each string is written by one thread, and the joins make it and the counter readable here
    // without the lock.
    first.join();
    second.join();
    third.join();
    EXPECT_EQ(a, "n910001");
    EXPECT_EQ(b, "later");
    EXPECT_EQ(c, "later");
    EXPECT_EQ(reads, 2);  // the two later requests shared the second read
}

}  // namespace
}  // namespace qznn::engine::testing
