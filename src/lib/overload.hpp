// Whether the server keeps up, so that what adds load (a new player's connect, a new room) is
// refused before every seated player's latency grows without bound.
//
// Two figures decide: the lag of the executors (how late a handler posted to the I/O threads, the
// workers and the room pool starts, probed every kProbeEvery) and the bytes waiting in all push
// queues. Overloaded begins when either passes its limit and ends when both are back under half
// of it and have stayed there for `hold`, so the state does not flap with each probe. Thread-safe;
// Overloaded() is one atomic load.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace qznn::lib::overload {

inline constexpr std::chrono::milliseconds kProbeEvery{100};

struct Limits {
    std::chrono::milliseconds maxLag{250};      // a handler that waits longer than this
    std::int64_t maxUnsentBytes = 256ll << 20;  // in all push queues together
    std::chrono::milliseconds hold{1000};       // under half of both this long to end it
};
// The limits from the settings overload.max_lag_ms and overload.max_unsent_mb (unset or 0: the
// defaults above).
Limits ConfiguredLimits();
void SetLimits(Limits limits);

bool Overloaded();

// The push queues' bytes, kept by the queues as they change.
void AddUnsent(std::int64_t delta);
std::int64_t Unsent();

// The executors as numbered by the probe.
enum class Pool : std::uint8_t { kIo, kWorkers, kRooms };
inline constexpr std::size_t kPools = 3;
std::string_view PoolName(Pool pool);
// One probe's measure of a pool; decides the state again. The probe calls it; tests may too.
void ReportLag(Pool pool, std::chrono::nanoseconds lag);
std::chrono::nanoseconds Lag(Pool pool);

// Starts the probe on the three executors (its timer runs on `io`). Once, at start-up.
void StartProbe(boost::asio::io_context& io, boost::asio::thread_pool& workers,
                boost::asio::io_context& rooms);

// The text a refused connect or room creation shows the player.
inline constexpr std::string_view kBusyText = "服务器繁忙,请稍后再试";

}  // namespace qznn::lib::overload
