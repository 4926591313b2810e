/*
 * Each test starts a helper program that misuses the engine's lock in one way, then checks the
 * child's exit status and what it wrote to stderr. The misuse runs in a child process because the
 * expected outcome is the end of the process that commits it.
 */
#include "../lib/run_child.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

namespace {

using namespace std::chrono_literals;

const std::string kChild = std::string(QZNN_BINARY_DIR) + "/engine_lock_child";

TEST(EngineLock, SecondTakeByTheHolderEndsTheProcess) {
    auto r = qznn::testing::RunChild({kChild, "reentrant"});
    // A misuse that goes unnoticed and returns makes the child print "no report" and exit with 0,
    // and a bad mode gives 64, so 2 stands apart from both.
    EXPECT_EQ(r.exitStatus, 2) << r.stderrText;
    EXPECT_NE(r.stderrText.find(
                  "POTENTIAL DEADLOCK on mutex \"locker\": the thread that holds it tries to take it again"),
              std::string::npos)
        << r.stderrText;
    EXPECT_NE(r.stderrText.find("main"), std::string::npos);
}

// The one test of the suite that waits out the real limit.
TEST(EngineLock, ThirtySecondWaitEndsTheProcess) {
    auto start = std::chrono::steady_clock::now();
    auto r = qznn::testing::RunChild({kChild, "wait"});
    // The holder sleeps for an hour without unlocking, so the wait cannot end by a release; an
    // earlier end would mean the child stopped for some other reason.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(r.exitStatus, 2) << r.stderrText;
    EXPECT_NE(r.stderrText.find("a thread waited 30000 ms to take it"), std::string::npos) << r.stderrText;
    // The waiter is the forced leave; the holder's stacks name where it took the lock.
    EXPECT_NE(r.stderrText.find("qznn::engine::Game::Leave"), std::string::npos) << r.stderrText;
    EXPECT_NE(r.stderrText.find("holdEngineLock"), std::string::npos) << r.stderrText;
}

#ifndef NDEBUG
TEST(EngineLock, NoLockOperationWithoutTheLockIsCaughtInDebugBuilds) {
    auto r = qznn::testing::RunChild({kChild, "unheld"});
    EXPECT_EQ(r.exitStatus, -1) << r.stderrText;  // aborted
    EXPECT_NE(r.stderrText.find("not held by the calling thread"), std::string::npos) << r.stderrText;
    EXPECT_NE(r.stderrText.find("GetLogNoLock"), std::string::npos) << r.stderrText;
}
#endif

}  // namespace
