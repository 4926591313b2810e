/*
 * Exercises WatchedMutex as an ordinary lock inside this process, and its fatal reports in a child
 * process, because the watchdog ends the process it fires in. RunChild starts the helper program
 * with a scenario and a limit in milliseconds, then returns its exit status and stderr, which the
 * tests search for expected phrases and function names.
 */
#include "lib/watched_mutex.hpp"

#include "run_child.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using qznn::lib::WatchedMutex;
using namespace std::chrono_literals;

const std::string kChild = std::string(QZNN_BINARY_DIR) + "/watched_mutex_child";

TEST(WatchedMutex, ContentionBelowTheLimitIsOrdinaryMutualExclusion) {
    WatchedMutex m("locker", 10'000ms);
    // A plain long, so only the lock keeps increments from being lost: 8 threads times 2000 rounds
    // must give 16000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                std::lock_guard<WatchedMutex> g(m);
                EXPECT_TRUE(m.HeldByThisThread());
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8 * 2000);
    EXPECT_FALSE(m.HeldByThisThread());
}

TEST(WatchedMutex, TryLockFailsWhileAnotherThreadHoldsIt) {
    WatchedMutex m;
    std::unique_lock<WatchedMutex> held(m);
    bool got = true;
    std::thread([&] { got = m.try_lock(); }).join();
    EXPECT_FALSE(got);
    held.unlock();
    std::thread([&] {
        got = m.try_lock();
        // The thread that took the lock has to release it itself before it ends.
        if (got) m.unlock();
    }).join();
    EXPECT_TRUE(got);
}

TEST(WatchedMutex, SecondTakeByTheHolderEndsTheProcessWithAReport) {
    // The 60 s limit is far off, so the second take itself must trigger the report; the helper
    // exits 0 if nothing fires.
    auto r = qznn::testing::RunChild({kChild, "reentrant", "60000"});
    EXPECT_EQ(r.exitStatus, 2) << r.stderrText;
    EXPECT_NE(r.stderrText.find("POTENTIAL DEADLOCK on mutex \"locker\""), std::string::npos) << r.stderrText;
    EXPECT_NE(r.stderrText.find("tries to take it again"), std::string::npos);
    // The stacks name the function that took the lock twice.
    EXPECT_NE(r.stderrText.find("takeTwice"), std::string::npos) << r.stderrText;
}

TEST(WatchedMutex, WaitBeyondTheLimitEndsTheProcessWithBothStacks) {
    auto start = std::chrono::steady_clock::now();
    auto r = qznn::testing::RunChild({kChild, "wait", "300"});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(r.exitStatus, 2) << r.stderrText;
    EXPECT_NE(r.stderrText.find("waited 300 ms"), std::string::npos) << r.stderrText;
    EXPECT_NE(r.stderrText.find("waitForHolder"), std::string::npos) << r.stderrText;
    // Where the holder took the lock, and where it is now (asleep in the same function).
    auto taken = r.stderrText.find("stack when it took the lock");
    auto live = r.stderrText.find("holding thread's current stack:\n");
    ASSERT_NE(live, std::string::npos) << r.stderrText;
    ASSERT_NE(taken, std::string::npos) << r.stderrText;
    // Cut off before the live stack, so that a holdForever there cannot satisfy the check on the
    // stack saved at the take.
    std::string takenStack = r.stderrText.substr(taken, live - taken);
    EXPECT_NE(takenStack.find("holdForever"), std::string::npos) << takenStack;
    EXPECT_NE(takenStack.find("holderThread"), std::string::npos) << takenStack;  // deeper than one caller
    EXPECT_NE(r.stderrText.find("holdForever", live), std::string::npos) << r.stderrText;
}

}  // namespace
