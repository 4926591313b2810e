// An engine as its owner makes it: the fixed rooms, before any database or push is needed.
#include "engine/game.hpp"

#include "lib/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qznn::engine {
namespace {

// Stands in for the push channel the engine is given at construction: each push is dropped and
// nobody is online.
struct NoPushes : Outbox::Sink {
    void Send(uint32_t, const push::Msg&) override {}
    void Ready(uint32_t, uint32_t, std::string) override {}
    std::vector<uint32_t> Online() override { return {}; }
};

TEST(GameInstance, AnEngineStartsWithTheFixedRoomsAndGoesWithItsRuntime) {
    lib::Runtime runtime;
    Collaborators with;
    with.pushes = std::make_unique<NoPushes>();
    with.clock = Clock::System(runtime.Rooms().get_executor());
    with.workers = runtime.Workers().get_executor();
    auto made = std::make_unique<Game>(std::move(with));
    Game& g = *made;
    // RoomMap and PlayerMap are read under the engine's lock. A unique_lock rather than a
    // lock_guard, because the lock has to be given back before the engine is destroyed.
    std::unique_lock<lib::WatchedMutex> lock(g.locker);
    ASSERT_EQ(g.RoomMap.size(), 100u);
    EXPECT_TRUE(g.PlayerMap.empty());
    EXPECT_TRUE(g.PrevUserMap.empty());
    // Room ids start at 1 and the type changes after 50: room 50 is free, room 51 is paid.
    for (int32_t id = 1; id <= 100; ++id) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(g.RoomMap.contains(id));
        const Room& r = g.RoomMap.at(id);
        EXPECT_EQ(r.ID, id);
        EXPECT_EQ(r.RoomType, id <= 50 ? kRoomTypeFree : kRoomTypePaid);
        EXPECT_EQ(r.BaseAmount, lib::Decimal(3));
        EXPECT_EQ(r.BaseAmount.String(), "3");
        EXPECT_TRUE(r.Name.empty());
        EXPECT_TRUE(r.Passwd.empty());
        EXPECT_TRUE(r.Issue.empty());
        EXPECT_EQ(r.Status, RoomStatusWait);
        EXPECT_EQ(r.StatusStartTime, 0);
        // Chairs count from 0, unlike rooms, and PlayerID 0 marks an empty one.
        ASSERT_EQ(r.ChairList.size(), 5u);
        for (int32_t c = 0; c < 5; ++c) {
            EXPECT_EQ(r.ChairList[static_cast<std::size_t>(c)].ID, c);
            EXPECT_EQ(r.ChairList[static_cast<std::size_t>(c)].PlayerID, 0);
        }
        // Asserted, not expected: the next line dereferences ReadyCh.
        ASSERT_TRUE(r.ReadyCh && r.ChooseMasterCh && r.ChooseMulCh && r.OpenCh);
        EXPECT_TRUE(r.ReadyCh->IsOpen());
    }
    // Nothing is shared between rooms.
    EXPECT_NE(g.RoomMap.at(1).ReadyCh, g.RoomMap.at(2).ReadyCh);
    EXPECT_NE(g.RoomMap.at(1).ReadyCh, g.RoomMap.at(1).OpenCh);
    // The mutex is a member of the engine, so a lock still held at reset() would be released on a
    // destroyed object when the test ends.
    lock.unlock();
    // Its owner's order: the threads end first, then the engine whose sweep they ran.
    runtime.Stop();
    made.reset();
}

}  // namespace
}  // namespace qznn::engine
