// Rooms run side by side: a room's lock, held as during its database work, stops only that room;
// the other rooms, the lobby and connects go on, and one user racing into several rooms at once
// ends up on one chair, which the chair index's claim holds even against a record that is wrong.
// The engine's pushes leave when the table lock is released, in order.
#include "engine_fixture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

namespace qznn::engine::testing {
namespace {

using RoomLocks = EngineTest;

TEST_F(RoomLocks, AHeldRoomStopsOnlyItself) {
    AddUser(910301, "100", "100");
    AddUser(910302, "100", "100");
    AddUser(910303, "100", "100");
    ASSERT_FALSE(g().Join(910301));
    ASSERT_FALSE(g().Join(910302));
    ASSERT_FALSE(g().ChooseChairPayRoom(910301, 51, 0, "", true));

    const std::shared_ptr<lib::WatchedMutex> held = RoomOf(51).Locker;
    ASSERT_TRUE(held);
    std::unique_lock<lib::WatchedMutex> hold(*held);

    // Another room seats a player, the lobby answers and a user connects, all on other threads.
    auto other = std::async(std::launch::async,
                            [] { return ErrText(g().ChooseChairPayRoom(910302, 52, 0, "", true)); });
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(other.get(), "");
    auto lobby = std::async(std::launch::async, [] { return g().RoomInfo(910302); });
    ASSERT_EQ(lobby.wait_for(10s), std::future_status::ready);
    const lib::Result<gameproto::TableInfo> table = lobby.get();
    ASSERT_TRUE(table) << table.error();
    std::map<uint32_t, uint32_t> firstChair;
    for (const auto& r : table->roomlist()) firstChair[r.id()] = r.chairuserid1();
    EXPECT_EQ(firstChair[51], 910301u);  // room 51 as it stands, read without its lock
    EXPECT_EQ(firstChair[52], 910302u);
    // This thread holds room 51: a connect that took that lock would end the process.
    gameproto::Connect snap = Online(910303);
    EXPECT_EQ(snap.roomlist_size(), 100);

    // The held room's own player waits for the room.
    auto mine = std::async(std::launch::async, [] { return ErrText(g().ReadyInner(910301, true)); });
    EXPECT_EQ(mine.wait_for(300ms), std::future_status::timeout);
    hold.unlock();
    ASSERT_EQ(mine.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(mine.get(), "");
    EXPECT_EQ(PlayerOf(910301).Status, PlayerStatusReady);
}

TEST_F(RoomLocks, OneUserRacingIntoSeveralRoomsSitsOnOneChair) {
    AddUser(910310, "1000", "1000");
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        g().Reset();
        ASSERT_FALSE(g().Join(910310));
        std::atomic<bool> go{false};
        std::vector<std::future<lib::Error>> tries;
        for (int32_t room : {52, 53, 54})
            tries.push_back(std::async(std::launch::async, [&go, room] {
                while (!go.load()) std::this_thread::yield();
                return g().ChooseChairPayRoom(910310, room, -1, "", true);
            }));
        tries.push_back(std::async(std::launch::async, [&go] {
            while (!go.load()) std::this_thread::yield();
            return g().ChooseRndChair(910310, kRoomTypePaid);
        }));
        go = true;
        int seatedOK = 0;
        for (auto& t : tries) {
            const std::string text = ErrText(t.get());
            if (text.empty())
                ++seatedOK;
            else
                EXPECT_EQ(text, "没退出房间，就进入新的房间，不允许");
        }
        EXPECT_GE(seatedOK, 1);
        int chairs = 0;
        int32_t where = 0;
        WithLock([&](Game& game) {
            for (const auto& [id, r] : game.RoomMap)
                for (const auto& c : r.ChairList)
                    if (c.PlayerID == 910310) {
                        ++chairs;
                        where = id;
                    }
        });
        EXPECT_EQ(chairs, 1);
        EXPECT_EQ(PlayerOf(910310).RoomID, where);
    }
}

// The engine's pushes are kept while the table lock is held and leave when it is released, in the
// order of the critical sections that made them, whichever threads those ran on.
TEST_F(RoomLocks, PushesLeaveWhenTheTableLockIsReleasedInTheOrderOfItsHolds) {
    AddUser(910320, "100", "100");
    Online(910320);
    auto ready = [](uint32_t n) {
        gameproto::Ready m;
        m.set_roomid(n);
        return m;
    };
    {
        std::lock_guard<lib::WatchedMutex> lock(g().locker);
        for (uint32_t i = 1; i <= 3; ++i) g().outbox.ToUser(910320, gameproto::NotifyTypeReady, ready(i));
        ExpectNoPush(910320, 200ms);
    }
    for (uint32_t i = 1; i <= 3; ++i)
        EXPECT_EQ(NextAs<gameproto::Ready>(910320, gameproto::NotifyTypeReady).roomid(), i);

    constexpr int kThreads = 4, kEach = 50;
    std::vector<uint32_t> lockOrder;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::lock_guard<lib::WatchedMutex> lock(g().locker);
                const auto n = static_cast<uint32_t>(100 + t * kEach + i);
                lockOrder.push_back(n);
                g().outbox.ToUser(910320, gameproto::NotifyTypeReady, ready(n));
            }
        });
    for (auto& t : threads) t.join();
    std::vector<uint32_t> received;
    for (int i = 0; i < kThreads * kEach; ++i)
        received.push_back(NextAs<gameproto::Ready>(910320, gameproto::NotifyTypeReady).roomid());
    EXPECT_EQ(received, lockOrder);
    ExpectNoPush(910320, 100ms);
}

// Planted faults that would seat a player on a second chair: the chair index refuses each at the
// claim, changes nothing, and its error line names the line that tried.
TEST_F(RoomLocks, AChairClaimRefusesAPlayerWhoHoldsAnotherChair) {
    AddUser(910330, "100", "100");
    ASSERT_FALSE(g().Join(910330));
    ASSERT_FALSE(g().ChooseChairPayRoom(910330, 51, 0, "", true));
    struct Case {
        const char* what;
        int32_t room, chair;
        bool taken;
    };
    for (const Case c :
         {Case{"a chair of another room", 52, 1, false}, Case{"another chair of its room", 51, 3, false},
          Case{"the chair it holds", 51, 0, true}}) {
        SCOPED_TRACE(c.what);
        Lines lines;
        bool taken = false;
        int line = 0;
        WithLock([&](Game& g) {
            line = __LINE__ + 1;
            taken = g.PutOnChairNoLock(g.RoomMap.at(c.room), c.chair, 910330);
        });
        EXPECT_EQ(taken, c.taken);
        const SeatRef held{51, 0};
        WithLock([&](Game& g) {
            const SeatRef* seat = g.SeatOfNoLock(910330);
            ASSERT_NE(seat, nullptr);
            EXPECT_EQ(*seat, held);
            int holding = 0;
            for (const auto& [id, room] : g.RoomMap) holding += room.ChairOf(910330) != nullptr;
            EXPECT_EQ(holding, 1);
        });
        EXPECT_EQ(g().Summaries().Of(c.room)->ChairList[static_cast<std::size_t>(c.chair)].PlayerID,
                  c.taken ? 910330 : 0);
        const std::string at = std::string("room_locks_test.cpp:") + std::to_string(line);
        EXPECT_EQ(lines.Has(lib::log::Level::error, at), !c.taken) << lines.All();
    }
}

// A record that forgot the room its player sits in (a planted fault) never seats that player a
// second time: the chair index refuses the join and the creation, which announces nothing.
TEST_F(RoomLocks, ARecordThatForgotItsRoomNeverSeatsItsPlayerTwice) {
    AddUser(910340, "100", "100");
    Online(910340);  // so that a creation's announcement would reach it
    ASSERT_FALSE(g().ChooseChairPayRoom(910340, 51, 2, "", true));
    WithLock([](Game& g) { g.PlayerMap.at(910340).RoomID = 0; });
    Drain(910340);

    EXPECT_EQ(ErrText(g().ChooseChairPayRoom(910340, 52, -1, "", true)),
              "没退出房间，就进入新的房间，不允许");
    const lib::Result<Room> made = g().CreateRoom(910340, kRoomTypePaid, "pwd", "second", 3);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), "没退出房间，就进入新的房间，不允许");
    ExpectNoPush(910340);  // neither a JoinRoom nor a CreateRoom
    EXPECT_EQ(g().Summaries().All().size(), static_cast<std::size_t>(kFixedRooms));
    WithLock([](Game& g) {
        int holding = 0;
        for (const auto& [id, room] : g.RoomMap) holding += room.ChairOf(910340) != nullptr;
        EXPECT_EQ(holding, 1);
        EXPECT_EQ(g.RoomMap.at(51).ChairList[2].PlayerID, 910340);
    });
}

}  // namespace
}  // namespace qznn::engine::testing
