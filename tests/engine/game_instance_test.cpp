// Alone in its program: the engine must not exist before this test makes it.
#include "engine/game.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qznn::engine {
namespace {

// Eight threads spin on one flag so that their first GetInstance calls overlap; all must get the
// same address. The engine they made is then checked room by room for its starting state.
TEST(GameInstance, RacingFirstCallsMakeOneEngineWithTheFixedRooms) {
    std::atomic<bool> go{false};
    std::vector<Game*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            // The vector has its full size before the threads start and each writes just its own
            // slot, so no lock is needed; the joins make the writes visible to the checks.
            seen[i] = &Game::GetInstance();
        });
    go = true;
    for (auto& t : threads) t.join();
    for (Game* g : seen) EXPECT_EQ(g, seen[0]);

    Game& g = *seen[0];
    std::lock_guard<lib::WatchedMutex> lock(g.locker);
    ASSERT_EQ(g.RoomMap.size(), 100u);
    EXPECT_TRUE(g.PlayerMap.empty());
    EXPECT_TRUE(g.PrevUserMap.empty());
    for (int32_t id = 1; id <= 100; ++id) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(g.RoomMap.contains(id));
        const Room& r = g.RoomMap.at(id);
        EXPECT_EQ(r.ID, id);
        // Ids 1 to 50 are free and 51 to 100 paid, so room 51 is the first paid one.
        EXPECT_EQ(r.RoomType, id <= 50 ? kRoomTypeFree : kRoomTypePaid);
        EXPECT_EQ(r.BaseAmount, lib::Decimal(3));
        EXPECT_EQ(r.BaseAmount.String(), "3");
        EXPECT_TRUE(r.Name.empty());
        EXPECT_TRUE(r.Passwd.empty());
        EXPECT_TRUE(r.Issue.empty());
        EXPECT_EQ(r.Status, RoomStatusWait);
        EXPECT_EQ(r.StatusStartTime, 0);
        ASSERT_EQ(r.ChairList.size(), 5u);
        for (int32_t c = 0; c < 5; ++c) {
            EXPECT_EQ(r.ChairList[static_cast<std::size_t>(c)].ID, c);
            EXPECT_EQ(r.ChairList[static_cast<std::size_t>(c)].PlayerID, 0);
        }
        // An ASSERT, because the next line dereferences ReadyCh.
        ASSERT_TRUE(r.ReadyCh && r.ChooseMasterCh && r.ChooseMulCh && r.OpenCh);
        EXPECT_TRUE(r.ReadyCh->IsOpen());
    }
    // Nothing is shared between rooms.
    EXPECT_NE(g.RoomMap.at(1).ReadyCh, g.RoomMap.at(2).ReadyCh);
    // These compare the channel pointers: first the same phase in two rooms, then two phases of
    // one room.
    EXPECT_NE(g.RoomMap.at(1).ReadyCh, g.RoomMap.at(1).OpenCh);
}

}  // namespace
}  // namespace qznn::engine
