#include "lib/rendezvous.hpp"

#include "../common/wait_until.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using qznn::lib::Rendezvous;
using qznn::testwait::WaitUntil;
using namespace std::chrono_literals;
namespace asio = boost::asio;

class RendezvousTest : public ::testing::Test {
  protected:
    ~RendezvousTest() override { pool_.join(); }
    asio::thread_pool pool_{2};
    std::shared_ptr<Rendezvous> q_ = Rendezvous::Make(pool_.get_executor());
};

TEST_F(RendezvousTest, SendCompletesOnlyWhenTaken) {
    std::atomic<bool> sent{false};
    auto sender = std::async(std::launch::async, [&] {
        bool taken = q_->SendBlocking(true);
        sent = true;
        return taken;
    });
    EXPECT_EQ(sender.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(sent);
    EXPECT_EQ(q_->TakeBlocking(1s), std::optional<bool>(true));
    EXPECT_TRUE(sender.get());
}

TEST_F(RendezvousTest, TakerWaitsForALaterSender) {
    auto taker = std::async(std::launch::async, [&] { return q_->TakeBlocking(5s); });
    // Lets the take start waiting first, the order this test is about. It synchronises nothing:
    // should the send come first, it waits for the take and the outcome is the same.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(q_->SendBlocking(false));
    EXPECT_EQ(taker.get(), std::optional<bool>(false));
}

TEST_F(RendezvousTest, TakeTimesOutWithNothing) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q_->TakeBlocking(80ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
}

TEST_F(RendezvousTest, CloseReleasesABlockedSenderWithoutError) {
    auto sender = std::async(std::launch::async, [&] { return q_->SendBlocking(true); });
    EXPECT_EQ(sender.wait_for(50ms), std::future_status::timeout);
    q_->Close();
    EXPECT_FALSE(sender.get());
    EXPECT_FALSE(q_->IsOpen());
    // Closed for good: sends return at once, takes find nothing.
    EXPECT_FALSE(q_->SendBlocking(true));
    EXPECT_EQ(q_->TakeBlocking(1s), std::nullopt);
}

TEST_F(RendezvousTest, CloseEndsAWaitingTakeEarly) {
    auto taker = std::async(std::launch::async, [&] { return q_->TakeBlocking(10s); });
    // Lets the take start waiting first, as above; a take that starts after the close finds the
    // queue closed at once, with the same outcome.
    std::this_thread::sleep_for(50ms);
    q_->Close();
    EXPECT_EQ(taker.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(taker.get(), std::nullopt);
}

TEST_F(RendezvousTest, LateSignalNeverReachesTheNextRound) {
    // Round 1: the driver stops waiting, then a player's signal comes too late.
    EXPECT_EQ(q_->TakeBlocking(20ms), std::nullopt);
    q_->Signal(true);
    // End of round: the old queue is closed and replaced. The signal's send and the close run on
    // the queue's strand in call order, so the close finds the send waiting.
    q_->Close();
    auto next = Rendezvous::Make(pool_.get_executor());
    EXPECT_EQ(next->TakeBlocking(100ms), std::nullopt);
    // The signal task ended: nothing but this test holds the old queue any more.
    EXPECT_TRUE(WaitUntil([&] { return q_.use_count() == 1; })) << q_.use_count();
}

// Round tasks are coroutines: one pool thread must carry a waiting taker and its sender at once.
TEST(RendezvousCoroutines, TakerAndSenderShareOneThread) {
    asio::thread_pool one(1);
    auto q = Rendezvous::Make(one.get_executor());
    auto taker = asio::co_spawn(
        one, [q]() -> asio::awaitable<std::optional<bool>> { co_return co_await q->Take(5s); },
        asio::use_future);
    auto sender = asio::co_spawn(
        one, [q]() -> asio::awaitable<bool> { co_return co_await q->Send(true); }, asio::use_future);
    ASSERT_EQ(taker.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(taker.get(), std::optional<bool>(true));
    EXPECT_TRUE(sender.get());

    q->Close();
    one.join();
}

}  // namespace
