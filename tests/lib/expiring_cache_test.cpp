/*
 * Drives the expiring cache through a clock moved by hand, so lifetimes are tested to the
 * nanosecond without sleeping. An entry stops being visible at its deadline but stays stored until
 * something removes it, and the removal callback runs for a sweep or a Delete, not for Take, Flush
 * or an overwrite. The fixture records those callbacks. The last two tests use the cache from a
 * thread pool, where the clock and the counters are shared between threads.
 */
#include "lib/expiring_cache.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qznn::lib {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand.
struct FakeClock {
    // Atomic because a sweep on a pool thread may read it while the test moves it. It starts at
    // the real time and then changes only through Advance.
    std::atomic<Clock::rep> ticks{Clock::now().time_since_epoch().count()};
    // The returned function keeps a pointer to this clock, so the clock must outlive the cache
    // that calls it.
    SteadyNow Fn() {
        return [this] { return Clock::time_point(Clock::duration(ticks.load())); };
    }
    void Advance(Clock::duration d) { ticks += d.count(); }
};

struct Evictions {
    std::mutex mu;
    std::vector<std::pair<std::string, int>> seen;
    void Add(const std::string& k, int v) {
        std::lock_guard lock(mu);
        seen.emplace_back(k, v);
    }
    // Returns a sorted copy taken under the lock, so expectations don't depend on the order in
    // which a sweep visits entries.
    std::vector<std::pair<std::string, int>> Sorted() {
        std::lock_guard lock(mu);
        auto copy = seen;
        std::sort(copy.begin(), copy.end());
        return copy;
    }
};

// A cache on a fake clock that records every removal callback.
class RecordingCache : public ::testing::Test {
  protected:
    RecordingCache() {
        cache.SetOnEvicted([this](const std::string& k, const int& v) { ev.Add(k, v); });
    }
    // Must stay declared before cache, whose initialiser calls clock.Fn(); members are built in
    // declaration order.
    FakeClock clock;
    ExpiringCache<int> cache{clock.Fn()};
    Evictions ev;
};

TEST_F(RecordingCache, ExpiredEntriesAreAbsentBeforeAnySweep) {
    cache.Set("short", 1, 10s);
    cache.Set("long", 2, 60s);
    cache.Set("never", 3, ExpiringCache<int>::kNoExpiry);
    // A lifetime of zero has already run out, unlike kNoExpiry, which never does.
    cache.Set("dead", 4, 0s);
    EXPECT_FALSE(cache.Get("dead"));

    clock.Advance(10s - 1ns);
    EXPECT_EQ(cache.Get("short"), 1);
    // Size counts live entries: dead hasn't been swept yet but is left out, which leaves short,
    // long and never.
    EXPECT_EQ(cache.Size(), 3u);

    clock.Advance(1ns);  // exactly at the deadline the entry is gone
    EXPECT_FALSE(cache.Get("short"));
    EXPECT_EQ(cache.Get("long"), 2);
    EXPECT_EQ(cache.Size(), 2u);
    auto items = cache.Items();
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (std::vector<std::pair<std::string, int>>{{"long", 2}, {"never", 3}}));
    EXPECT_TRUE(ev.Sorted().empty()) << "expiry alone must not run the callback";

    cache.Sweep();
    EXPECT_EQ(ev.Sorted(), (std::vector<std::pair<std::string, int>>{{"dead", 4}, {"short", 1}}));
    cache.Sweep();
    EXPECT_EQ(ev.Sorted().size(), 2u) << "a second sweep finds nothing more";

    clock.Advance(1000h);
    EXPECT_EQ(cache.Get("never"), 3);
}

// Each Set restarts the lifetime from the current time: the second one, at 8 s, moves the deadline
// to 18 s, so the entry is live at 16 s with its new value.
TEST_F(RecordingCache, SetRefreshesLifetimeAndOverwriteRunsNoCallback) {
    cache.Set("k", 1, 10s);
    clock.Advance(8s);
    cache.Set("k", 2, 10s);
    clock.Advance(8s);
    EXPECT_EQ(cache.Get("k"), 2);

    // An expired, unswept entry overwritten: still no callback, the new value is live.
    clock.Advance(10s);
    cache.Set("k", 3, 10s);
    cache.Sweep();
    EXPECT_EQ(cache.Get("k"), 3);
    EXPECT_TRUE(ev.Sorted().empty());

    cache.Flush();
    EXPECT_FALSE(cache.Get("k"));
    EXPECT_TRUE(ev.Sorted().empty()) << "Flush runs no callback";
}

// Delete reports whether an entry was stored, not whether it was live, so the stale one also gives
// true and a callback.
TEST_F(RecordingCache, DeleteRunsCallbackOnceForLiveOrExpiredEntries) {
    cache.Set("live", 1, 10s);
    cache.Set("stale", 2, 1s);
    clock.Advance(2s);

    EXPECT_TRUE(cache.Delete("live"));
    EXPECT_TRUE(cache.Delete("stale"));
    EXPECT_FALSE(cache.Delete("live"));
    EXPECT_FALSE(cache.Delete("missing"));
    EXPECT_EQ(ev.Sorted(), (std::vector<std::pair<std::string, int>>{{"live", 1}, {"stale", 2}}));

    cache.Sweep();
    EXPECT_EQ(ev.Sorted().size(), 2u) << "deleted entries are not swept again";
}

TEST_F(RecordingCache, TakeHandsBackLiveOrExpiredEntriesWithoutCallback) {
    cache.Set("live", 1, 10s);
    cache.Set("stale", 2, 1s);
    clock.Advance(2s);

    EXPECT_EQ(cache.Take("live"), 1);
    EXPECT_EQ(cache.Take("stale"), 2) << "an expired, unswept entry is still handed back";
    EXPECT_EQ(cache.Take("live"), std::nullopt);
    EXPECT_EQ(cache.Take("missing"), std::nullopt);
    cache.Sweep();
    EXPECT_TRUE(ev.Sorted().empty()) << "taken entries run no callback, now or at a sweep";
}

TEST(ExpiringCache, CallbackMayUseTheCache) {
    // The callback runs after the lock is released; each use below would deadlock otherwise.
    FakeClock clock;
    ExpiringCache<int> cache(clock.Fn());
    std::vector<std::string> log;
    // Deleting a logs it, stores 1 + 100 under replaced_a and deletes chain_a, whose nested
    // callback stores 102. The recursion ends there because there is no chain_chain_a.
    cache.SetOnEvicted([&](const std::string& k, const int& v) {
        log.push_back(k);
        EXPECT_FALSE(cache.Get(k)) << "entry must be gone when its callback runs";
        cache.Set("replaced_" + k, v + 100, 10s);
        cache.Delete("chain_" + k);  // runs the callback again, re-entrantly
        (void)cache.Items();
        (void)cache.Size();
    });

    cache.Set("a", 1, 10s);
    cache.Set("chain_a", 2, 10s);
    EXPECT_TRUE(cache.Delete("a"));
    EXPECT_EQ(log, (std::vector<std::string>{"a", "chain_a"}));
    EXPECT_EQ(cache.Get("replaced_a"), 101);
    EXPECT_EQ(cache.Get("replaced_chain_a"), 102);

    log.clear();
    cache.Set("b", 5, 1s);
    clock.Advance(2s);
    cache.Sweep();
    EXPECT_EQ(log, (std::vector<std::string>{"b"}));
    EXPECT_EQ(cache.Get("replaced_b"), 105);
}

TEST(ExpiringCache, SweeperRunsOnExecutorAndStopsWithTheCache) {
    boost::asio::thread_pool pool(2);
    FakeClock clock;
    // These are declared outside the cache's block because the callback captures them by reference
    // and a pool thread may use them until the cache is gone.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> swept;
    std::atomic<int> afterDestroy{0};
    std::atomic<bool> destroyed{false};
    {
        ExpiringCache<int> cache(clock.Fn());
        cache.SetOnEvicted([&](const std::string& k, const int&) {
            if (destroyed) ++afterDestroy;
            std::lock_guard lock(mu);
            swept.push_back(k);
            cv.notify_all();
        });
        cache.Set("x", 1, 5s);
        cache.Set("y", 2, 50s);
        cache.StartSweeper(pool.get_executor(), 1ms);
        // At 6 s x, due at 5 s, has expired and y, due at 50 s, has not.
        clock.Advance(6s);
        {
            std::unique_lock lock(mu);
            // The sweeper's interval runs in real time while expiry follows the fake clock; the 10
            // s are only a limit for a sweeper that never reports.
            ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !swept.empty(); }));
            EXPECT_EQ(swept, std::vector<std::string>{"x"});
        }
        EXPECT_EQ(cache.Get("y"), 2);
        clock.Advance(100s);  // "y" is now due, but the cache goes away first or sweeps it
    }
    destroyed = true;
    pool.join();  // returns only because the destroyed cache cancelled its timer
    EXPECT_EQ(afterDestroy.load(), 0);
}

TEST(ExpiringCache, ConcurrentUseKeepsEveryRemovalReported) {
    boost::asio::thread_pool pool(4);
    FakeClock clock;
    ExpiringCache<int> cache(clock.Fn());
    std::atomic<int> callbacks{0};
    std::atomic<int> deleted{0};
    cache.SetOnEvicted([&](const std::string&, const int&) { ++callbacks; });
    constexpr int kPerThread = 2000;
    for (int t = 0; t < 4; ++t) {
        boost::asio::post(pool, [&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The thread number in the key keeps threads off each other's entries, so a Delete
                // right after its Set finds the entry.
                auto key = std::to_string(t) + "_" + std::to_string(i);
                cache.Set(key, i, 1h);
                if (i % 2 == 0 && cache.Delete(key)) ++deleted;
                // The clock stands still here, so these sweeps find nothing expired and only
                // compete with the other calls.
                if (i % 100 == 0) cache.Sweep();
            }
        });
    }
    pool.join();
    EXPECT_EQ(deleted.load(), 4 * kPerThread / 2);
    EXPECT_EQ(cache.Size(), std::size_t(4 * kPerThread / 2));
    clock.Advance(2h);
    cache.Sweep();
    // Of the 8000 entries, 4000 were reported by Delete and the other 4000 by this last sweep,
    // each once.
    EXPECT_EQ(callbacks.load(), 4 * kPerThread);
    EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace
}  // namespace qznn::lib
