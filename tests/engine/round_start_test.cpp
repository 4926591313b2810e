// The opening of a round on the test MariaDB with real loopback clients: a player who bids the
// moment the countdown ends must already have been sent its start message with its three cards.
#include "../common/round_tables.hpp"
#include "engine/round_driver.hpp"
#include "engine_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qznn::engine::testing {
namespace {

class RoundStartTest : public EngineTest {
  protected:
    static void SetUpTestSuite() {
        EngineTest::SetUpTestSuite();
        const std::string err =
            qznn::testdb::PrepareRounds("00112233445566778899aabbccddeeff",
                                        "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");
        ASSERT_TRUE(err.empty()) << err;
    }
    void TearDown() override {
        SetRoundTimeouts({});
        EngineTest::TearDown();
    }
};

TEST_F(RoundStartTest, BidAtTheEndOfTheCountdownComesAfterTheStartMessage) {
    // Short phases; the bids race the end of each countdown, so the rounds are repeated.
    SetRoundTimeouts({50ms, 100ms, 50ms, 50ms});
    const int32_t a = AddUser(910201, "100000", "0"), b = AddUser(910202, "100000", "0");
    Online(a);
    Online(b);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_FALSE(g().ChooseChairPayRoom(a, 51, 0, "", true));
        ASSERT_FALSE(g().ChooseChairPayRoom(b, 51, 1, "", true));
        const uint64_t finished = RoundsFinished();
        ASSERT_FALSE(g().ReadyInner(a, true));
        // The second ready starts the countdown; then the bid is sent again and again until the
        // room takes bids, which is the instant the round is prepared.
        std::atomic<bool> started{false};
        std::thread bidder([&] {
            while (!started.load()) std::this_thread::yield();
            while (ErrText(g().ChooseMaster(a, 3)) == "状态不对") {
            }
        });
        ASSERT_FALSE(g().ReadyInner(b, true));
        started = true;
        bidder.join();

        // A's pushes in order: the two joins and readies, the countdown, then Start before any bid.
        bool sawStart = false;
        for (int n = 0; n < 40; ++n) {
            Push p = Next(a);
            if (p.kind == gameproto::NotifyTypeStart) {
                gameproto::Start start;
                ASSERT_TRUE(start.ParseFromString(p.data));
                EXPECT_EQ(start.cardlist_size(), 3);
                EXPECT_EQ(start.choosemastermullist_size(), 4);
                sawStart = true;
            }
            if (p.kind == gameproto::NotifyTypeChooseMaster) {
                EXPECT_TRUE(sawStart) << "a bid was pushed before the start message";
                break;
            }
            if (p.kind == 0) break;
        }
        // Let the round finish on its time-outs, then read everything else it pushed.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (RoundsFinished() == finished && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_GT(RoundsFinished(), finished);
        for (int32_t id : {a, b})
            while (clients_.at(id).client->Next(100ms)) {
            }
        // Both leave the room so the next round seats them again.
        ASSERT_FALSE(g().LeaveRoomInner(a, true));
        ASSERT_FALSE(g().LeaveRoomInner(b, true));
        for (int32_t id : {a, b})
            while (clients_.at(id).client->Next(50ms)) {
            }
    }
}

}  // namespace
}  // namespace qznn::engine::testing
