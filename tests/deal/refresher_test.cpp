#include "deal/refresher.hpp"

#include "deal/hash_chain.hpp"
#include "deal_fixture.hpp"

#include "../common/has_value.hpp"
#include "../common/wait_until.hpp"

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include <atomic>

namespace qznn::deal {
namespace {

using namespace std::chrono_literals;
using testwait::WaitUntil;

bool Cached(const std::string& date) {
    return ChainCache().Get(ChainKey(date)).has_value();
}

TEST(Refresher, PassBuildsYesterdayTodayAndTomorrow) {
    boost::asio::thread_pool pool(1);
    Refresher refresher(pool.get_executor(), [] { return test::LocalTime(2031, 3, 1, 0, 10, 0); });
    refresher.RunOnce();
    EXPECT_TRUE(Cached("2031-03-01"));
    EXPECT_TRUE(Cached("2031-02-28"));  // across a month end
    EXPECT_TRUE(Cached("2031-03-02"));
    EXPECT_FALSE(Cached("2031-03-03"));
    for (const char* date : {"2031-03-01", "2031-03-02"}) {
        const auto cached = ChainCache().Get(ChainKey(date));
        ASSERT_HAS_VALUE(cached) << date;
        EXPECT_EQ((*cached)->operator[](0), BuildChain(test::kSeedPrefix, date)->operator[](0)) << date;
    }
}

// A round just after midnight needs the new date's chain at once, not at the refresher's next pass.
TEST(Refresher, NewDatesChainIsBuiltBeforeMidnight) {
    std::atomic<int64_t> nowSeconds{
        std::chrono::system_clock::to_time_t(test::LocalTime(2032, 7, 1, 23, 59, 0))};
    boost::asio::thread_pool pool(1);
    {
        Refresher refresher(
            pool.get_executor(), [&] { return std::chrono::system_clock::from_time_t(nowSeconds.load()); },
            std::chrono::milliseconds(20));
        refresher.Start();
        // The refresher works on another thread: wait for what it builds.
        ASSERT_TRUE(WaitUntil(
            [] { return Cached("2032-07-01") && Cached("2032-06-30") && Cached("2032-07-02"); }, 20s));
        EXPECT_TRUE(GetOpenNumber("2032-07-02", 7, test::TestDealKey(), 0)) << "a round at 00:00:00";

        // Once the date has turned, the next pass builds the day after.
        nowSeconds = std::chrono::system_clock::to_time_t(test::LocalTime(2032, 7, 2, 0, 0, 30));
        EXPECT_TRUE(WaitUntil([] { return Cached("2032-07-03"); }, 20s));
    }
    pool.join();
}

}  // namespace
}  // namespace qznn::deal
