/*
 * Collects latencies without a lock by bumping one atomic bucket, and keeps violation texts,
 * failure texts and settled issues under a mutex. Readers get copies, so nothing they hold changes
 * while other threads go on adding. To measure an interval, take a Snapshot at its start and end,
 * subtract them with Minus, and pass the result to Quantile.
 */
#include "stats.hpp"

#include <fmt/format.h>

#include <cmath>

namespace qznn::bots {
namespace {

constexpr std::size_t kKeptViolations = 1000;

}  // namespace

void LatencyHistogram::Add(std::chrono::nanoseconds rtt) {
    const double us = std::max(1.0, static_cast<double>(rtt.count()) / 1000.0);
    // For 100 us, log2 is about 6.64, times 8 is 53.1, so bucket 53; Quantile reports its upper
    // edge, 2^(54/8), as 107 us.
    const auto i = static_cast<std::size_t>(std::log2(us) * 8.0);
    buckets_[std::min(i, kBuckets - 1)].fetch_add(1, std::memory_order_relaxed);
}

LatencyHistogram::Counts LatencyHistogram::Snapshot() const {
    Counts out{};
    for (std::size_t i = 0; i < kBuckets; ++i) out[i] = buckets_[i].load(std::memory_order_relaxed);
    return out;
}

LatencyHistogram::Counts LatencyHistogram::Minus(const Counts& a, const Counts& b) {
    Counts out{};
    // The counts are unsigned: `a` must be the later snapshot of the same histogram, or a bucket
    // wraps to a huge number.
    for (std::size_t i = 0; i < kBuckets; ++i) out[i] = a[i] - b[i];
    return out;
}

std::chrono::microseconds LatencyHistogram::Quantile(const Counts& counts, double q) {
    uint64_t total = 0;
    for (uint64_t c : counts) total += c;
    if (total == 0) return std::chrono::microseconds(0);
    const auto rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total)));
    uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
        seen += counts[i];
        // A rank of 0 (q = 0) would match bucket 0 even when it is empty, so the search asks for
        // at least one sample.
        if (seen >= std::max<uint64_t>(rank, 1))
            return std::chrono::microseconds(
                static_cast<int64_t>(std::exp2(static_cast<double>(i + 1) / 8.0)));
    }
    return std::chrono::microseconds(static_cast<int64_t>(std::exp2(static_cast<double>(kBuckets) / 8.0)));
}

void Stats::Violation(uint32_t bot, const std::string& text) {
    std::lock_guard lock(mu_);
    ++violationCount_;
    if (violations_.size() < kKeptViolations) violations_.push_back(fmt::format("bot {}: {}", bot, text));
}

void Stats::Failure(const std::string& request, const std::string& text) {
    failures.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    ++failureTexts_[request + ": " + text];
}

void Stats::Settled(const std::string& issue) {
    std::lock_guard lock(mu_);
    settled_.insert(issue);
}

std::size_t Stats::Violations() const {
    std::lock_guard lock(mu_);
    return violationCount_;
}

std::size_t Stats::RoundsSettled() const {
    std::lock_guard lock(mu_);
    return settled_.size();
}

std::vector<std::string> Stats::ViolationList() const {
    std::lock_guard lock(mu_);
    return violations_;
}

std::map<std::string, uint64_t> Stats::FailureTexts() const {
    std::lock_guard lock(mu_);
    return failureTexts_;
}

}  // namespace qznn::bots
