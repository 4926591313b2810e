// When the server counts as overloaded: the limits, the hysteresis, and the probe's view of a pool
// that has stopped taking work.
#include "lib/overload.hpp"

#include "../common/wait_until.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <thread>

namespace qznn::lib::overload {
namespace {

using namespace std::chrono_literals;

TEST(Overload, EntersPastALimitAndLeavesUnderHalfOfBoth) {
    SetLimits(Limits{.maxLag = 100ms, .maxUnsentBytes = 1000, .hold = 0ms});
    struct Step {
        std::chrono::milliseconds ioLag;
        std::int64_t unsentChange;
        bool overloaded;
    };
    const Step steps[] = {
        {90ms, 0, false},    // under the limit
        {120ms, 0, true},    // past it
        {60ms, 0, true},     // still over half
        {40ms, 0, false},    // under half
        {40ms, 1001, true},  // the queues alone
        {40ms, -400, true},  // 601 bytes: over half
        {40ms, -200, false},
    };
    int i = 0;
    for (const Step& s : steps) {
        AddUnsent(s.unsentChange);
        ReportLag(Pool::kIo, s.ioLag);
        EXPECT_EQ(Overloaded(), s.overloaded) << "step " << i;
        ++i;
    }
    AddUnsent(-Unsent());
    ReportLag(Pool::kIo, {});
    SetLimits(Limits{});
    EXPECT_FALSE(Overloaded());
}

// One prompt probe between slow ones does not end it: only a whole hold under half does.
TEST(Overload, EndsOnlyAfterTheHoldUnderHalf) {
    SetLimits(Limits{.maxLag = 100ms, .hold = 300ms});
    ReportLag(Pool::kIo, 150ms);
    ASSERT_TRUE(Overloaded());
    ReportLag(Pool::kIo, 1ms);
    EXPECT_TRUE(Overloaded());
    std::this_thread::sleep_for(150ms);
    ReportLag(Pool::kIo, 80ms);  // over half again: the hold starts over
    std::this_thread::sleep_for(200ms);
    ReportLag(Pool::kIo, 1ms);
    EXPECT_TRUE(Overloaded());
    EXPECT_TRUE(testwait::WaitUntil(
        [] {
            ReportLag(Pool::kIo, 1ms);
            return !Overloaded();
        },
        2s));
    SetLimits(Limits{});
}

TEST(Overload, APoolThatTakesNoWorkShowsAsLagging) {
    SetLimits(Limits{.maxLag = 200ms, .hold = 100ms});
    boost::asio::io_context io;
    boost::asio::io_context rooms;
    boost::asio::thread_pool workers(1);
    std::promise<void> release;
    boost::asio::post(workers, [f = release.get_future().share()] { f.wait(); });  // its one thread
    auto ioWork = boost::asio::make_work_guard(io);
    auto roomsWork = boost::asio::make_work_guard(rooms);
    StartProbe(io, workers, rooms);
    std::thread ioThread([&] { io.run(); });
    std::thread roomThread([&] { rooms.run(); });
    EXPECT_TRUE(testwait::WaitUntil([] { return Overloaded(); }, 2s));
    EXPECT_GE(Lag(Pool::kWorkers), 200ms);
    EXPECT_LT(Lag(Pool::kIo), 200ms);
    release.set_value();
    EXPECT_TRUE(testwait::WaitUntil([] { return !Overloaded(); }, 2s));
    io.stop();
    rooms.stop();
    ioThread.join();
    roomThread.join();
    workers.join();
    SetLimits(Limits{});
}

}  // namespace
}  // namespace qznn::lib::overload
