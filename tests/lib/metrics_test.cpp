// The metrics module: statement kinds' labels, and the watched lock's wait and hold times in the text.
#include "lib/metrics.hpp"
#include "lib/watched_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace qznn::lib::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, SqlKindsHaveTheirLabels) {
    const std::pair<SqlKind, const char*> cases[] = {
        {SqlKind::kSelect, "select"}, {SqlKind::kInsert, "insert"},           {SqlKind::kUpdate, "update"},
        {SqlKind::kDelete, "delete"}, {SqlKind::kTransaction, "transaction"}, {SqlKind::kOther, "other"},
    };
    for (const auto& [kind, label] : cases) {
        SqlStatement(kind, false, 1ms);
        EXPECT_EQ(SqlKindLabel(kind), label);
        EXPECT_NE(Text().find(std::string("qznn_sql_statements_total{kind=\"") + label + "\"} "),
                  std::string::npos)
            << label;
    }
}

bool has(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(Metrics, WatchedLockReportsItsWaitAndHoldTimes) {
    lib::WatchedMutex m("metrics_test_lock");
    std::thread holder;
    std::atomic<bool> started{false};
    {
        std::unique_lock lock(m);
        // A second taker waits for the 100 ms this hold lasts.
        holder = std::thread([&] {
            started = true;
            std::lock_guard again(m);
        });
        while (!started) std::this_thread::yield();
        std::this_thread::sleep_for(100ms);
    }
    holder.join();
    const std::string text = Text();
    EXPECT_TRUE(has(text, "qznn_lock_hold_duration_seconds_count{lock=\"metrics_test_lock\"} 2")) << text;
    EXPECT_TRUE(has(text, "qznn_lock_wait_duration_seconds_count{lock=\"metrics_test_lock\"} 2")) << text;
    // One hold and one wait lasted about 100 ms: above the 50 ms bucket; the others were short.
    EXPECT_TRUE(has(text, "qznn_lock_hold_duration_seconds_bucket{lock=\"metrics_test_lock\",le=\"0.05\"} 1"))
        << text;
    EXPECT_TRUE(has(text, "qznn_lock_wait_duration_seconds_bucket{lock=\"metrics_test_lock\",le=\"0.05\"} 1"))
        << text;
    EXPECT_TRUE(has(text, "qznn_lock_hold_duration_seconds_bucket{lock=\"metrics_test_lock\",le=\"+Inf\"} 2"))
        << text;
}

}  // namespace
}  // namespace qznn::lib::metrics
