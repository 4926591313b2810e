// Counters every bot adds to, read once a second for the progress line and at the end for the
// report. Safe from any thread: counters are atomics, the rest is under a mutex touched only on
// rare events (a violation, a new failure text, a settled round).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qznn::bots {

// Round-trip times on a log scale (8 buckets per doubling, from 1 us to about 70 s).
class LatencyHistogram {
  public:
    static constexpr std::size_t kBuckets = 8 * 26;
    using Counts = std::array<uint64_t, kBuckets>;

    void Add(std::chrono::nanoseconds rtt);
    Counts Snapshot() const;
    // The upper bound of the bucket holding quantile q (0..1) of `counts`; 0 when empty.
    static std::chrono::microseconds Quantile(const Counts& counts, double q);
    static Counts Minus(const Counts& a, const Counts& b);

  private:
    std::array<std::atomic<uint64_t>, kBuckets> buckets_{};
};

struct Stats {
    std::atomic<uint64_t> connected{0};  // open and past the connect reply
    std::atomic<uint64_t> connects{0};   // successful connects, reconnects included
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> replies{0};
    std::atomic<uint64_t> failures{0};    // failure replies
    std::atomic<uint64_t> connErrors{0};  // connections that could not be made or broke
    // Connects the server refused for overload (its busy text); the bot tries again 2 to 5 s later.
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> reconnects{0};  // deliberate drops mid-round
    // Pushes a reconnect received before its snapshot, from the queue it took over (not acted on).
    std::atomic<uint64_t> preSnapshotPushes{0};
    std::atomic<uint64_t> pushes{0};        // frames received from the server, replies included
    std::atomic<uint64_t> pushBytes{0};     // their bytes as framed (compressed where they were)
    std::atomic<uint64_t> roundsPlayed{0};  // OpenFinish lines the bots received for themselves
    std::atomic<uint64_t> roundsAbandoned{0};
    std::atomic<uint64_t> drainRefusals{0};  // drain-aware: refusals and Disconnects of a drain
    std::atomic<uint64_t> drained{0};        // drain-aware: bots the drain stopped
    std::atomic<bool> drainSeen{false};      // some bot has seen the drain
    LatencyHistogram latency;
    LatencyHistogram connectLatency;  // connect frame sent to connect reply
    LatencyHistogram createLatency;   // room/create round trips

    void Violation(uint32_t bot, const std::string& text);
    void Failure(const std::string& request, const std::string& text);
    void Settled(const std::string& issue);

    std::size_t Violations() const;
    std::size_t RoundsSettled() const;  // distinct issues any bot saw settled
    std::vector<std::string> ViolationList() const;
    std::map<std::string, uint64_t> FailureTexts() const;

  private:
    mutable std::mutex mu_;
    std::vector<std::string> violations_;
    std::size_t violationCount_ = 0;
    std::map<std::string, uint64_t> failureTexts_;
    std::set<std::string> settled_;
};

}  // namespace qznn::bots
