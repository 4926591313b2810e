/*
 * Decides whether the process is overloaded, from the worst executor lag and the count of unsent
 * push bytes. A self-rearming probe measures the lag by posting stamped handlers to three
 * executors and writes it to one shared state, where AddUnsent also keeps the byte count. decide()
 * compares both with the limits and publishes a flag, which Overloaded() reads with a single
 * atomic load. New figures change the flag only when decide() next runs: at a probe tick, in
 * ReportLag or in SetLimits.
 */
#include "lib/overload.hpp"

#include "lib/config.hpp"
#include "lib/log.hpp"
#include "lib/metrics.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

namespace qznn::lib::overload {
namespace {

using Clock = std::chrono::steady_clock;

struct State {
    std::atomic<std::int64_t> maxLagNs{std::chrono::nanoseconds(Limits{}.maxLag).count()};
    std::atomic<std::int64_t> maxUnsent{Limits{}.maxUnsentBytes};
    std::atomic<std::int64_t> holdNs{std::chrono::nanoseconds(Limits{}.hold).count()};
    std::int64_t lastOverNs = 0;  // when the figures were last over half; guarded by decideMu
    std::atomic<std::int64_t> unsent{0};
    std::array<std::atomic<std::int64_t>, kPools> lagNs{};
    std::atomic<bool> overloaded{false};
    std::mutex decideMu;  // one decision at a time, so the log says each change once
};

State& state() {
    // Never destroyed: queues count their bytes while the process exits.
    static State* s = new State();
    return *s;
}

// Turns on above a full limit but off only after `hold` at or under half of both. With a lag limit
// of 200 ms and a hold of 5 s, 250 ms turns it on, 120 ms keeps it on and restarts the hold, and
// 90 ms ends it once 5 s have passed since the lag was last over 100 ms.
void decide() {
    State& s = state();
    std::lock_guard lock(s.decideMu);
    std::int64_t lag = 0;
    // The slowest pool counts alone, so one stuck executor is not averaged away by two idle ones.
    for (const auto& l : s.lagNs) lag = std::max(lag, l.load(std::memory_order_relaxed));
    const std::int64_t unsent = s.unsent.load(std::memory_order_relaxed);
    const std::int64_t maxLag = s.maxLagNs.load(std::memory_order_relaxed);
    const std::int64_t maxUnsent = s.maxUnsent.load(std::memory_order_relaxed);
    const bool was = s.overloaded.load(std::memory_order_relaxed);
    // In the clock's own ticks, and compared with holdNs below, so this relies on steady_clock
    // counting nanoseconds.
    const std::int64_t at = Clock::now().time_since_epoch().count();
    bool now = lag > maxLag || unsent > maxUnsent;
    if (was) {
        // One prompt probe between slow ones is no recovery: it ends after `hold` under half.
        const bool overHalf = lag > maxLag / 2 || unsent > maxUnsent / 2;
        if (overHalf) s.lastOverNs = at;
        now = overHalf || at - s.lastOverNs < s.holdNs.load(std::memory_order_relaxed);
    } else if (now) {
        // Starts the hold at the moment of turning on; with a stale value here, the next quiet
        // tick could end the overload at once.
        s.lastOverNs = at;
    }
    if (now == was) return;
    s.overloaded.store(now, std::memory_order_relaxed);
    metrics::SetOverloaded(now);
    if (now)
        QLOG_WARN("overloaded: new connects and rooms refused (executor lag {} ms, push queues {} bytes)",
                  lag / 1000000, unsent);
    else
        QLOG_WARN(
            "no longer overloaded: connects and rooms accepted again (executor lag {} ms, push "
            "queues {} bytes)",
            lag / 1000000, unsent);
}

// Posts one stamped handler to each pool every period; a pool whose last handler has not run yet
// counts as lagging by the time since it was posted, so a pool that is stuck shows it.
class Probe : public std::enable_shared_from_this<Probe> {
  public:
    Probe(boost::asio::io_context& io, boost::asio::thread_pool& workers, boost::asio::io_context& rooms)
        : timer_(io), io_(io), workers_(workers), rooms_(rooms) {}

    // Runs on io, so while io has no free thread the ticks stop too, and its lag shows once
    // handlers run again. decide() may run before the handlers just posted, and then uses their
    // figures at the next tick.
    void Tick() {
        const Clock::time_point now = Clock::now();
        post(Pool::kIo, io_.get_executor(), now);
        post(Pool::kWorkers, workers_.get_executor(), now);
        post(Pool::kRooms, rooms_.get_executor(), now);
        decide();
        // Counted from this tick's start, not from the previous expiry, so a stall is not followed
        // by a burst of missed ticks.
        timer_.expires_at(now + kProbeEvery);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->Tick();
        });
    }

  private:
    template <class Executor>
    void post(Pool pool, const Executor& ex, Clock::time_point now) {
        // Holds 0 when nothing is pending. At most one handler waits per pool, so a stuck pool
        // does not gather more at every tick.
        auto& slot = posted_[static_cast<std::size_t>(pool)];
        const std::int64_t pending = slot.load(std::memory_order_relaxed);
        if (pending != 0) {
            // Still waiting: its lag so far.
            const std::int64_t waited = now.time_since_epoch().count() - pending;
            // A wait so far may only raise the figure: after a reported 400 ms, a handler waiting
            // 100 ms leaves it at 400 until it has run.
            if (waited > state().lagNs[static_cast<std::size_t>(pool)].load(std::memory_order_relaxed))
                report(pool, std::chrono::nanoseconds(waited));
            return;
        }
        // Must come before the post: the handler may run at once on another thread, and its reset
        // to 0 would then be overwritten, leaving the pool marked pending for good.
        slot.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        boost::asio::post(ex, [self = shared_from_this(), pool, now] {
            self->posted_[static_cast<std::size_t>(pool)].store(0, std::memory_order_relaxed);
            report(pool, Clock::now() - now);
        });
    }
    static void report(Pool pool, Clock::duration lag) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(lag);
        state().lagNs[static_cast<std::size_t>(pool)].store(ns.count(), std::memory_order_relaxed);
        metrics::SetExecutorLag(PoolName(pool), ns);
    }

    boost::asio::steady_timer timer_;
    boost::asio::io_context& io_;
    boost::asio::thread_pool& workers_;
    boost::asio::io_context& rooms_;
    std::array<std::atomic<std::int64_t>, kPools> posted_{};  // when the pending handler was posted
};

}  // namespace

// A zero or negative setting keeps the default. Megabytes become bytes by the shift: 8 gives
// 8388608. The hold is not read from the configuration.
Limits ConfiguredLimits() {
    Limits limits;
    if (const std::int64_t ms = config::GetInt("overload.max_lag_ms"); ms > 0)
        limits.maxLag = std::chrono::milliseconds(ms);
    if (const std::int64_t mb = config::GetInt("overload.max_unsent_mb"); mb > 0)
        limits.maxUnsentBytes = mb << 20;
    return limits;
}

// The three stores are separate, so a decision running meanwhile may mix old and new limits; the
// decide() at the end applies the full set at once.
void SetLimits(Limits limits) {
    state().maxLagNs.store(std::chrono::nanoseconds(limits.maxLag).count());
    state().maxUnsent.store(limits.maxUnsentBytes);
    state().holdNs.store(std::chrono::nanoseconds(limits.hold).count());
    decide();
}

bool Overloaded() {
    return state().overloaded.load(std::memory_order_relaxed);
}

// Takes no lock and makes no decision, so it stays cheap for frequent calls. Each amount added
// must later be taken off with a negative delta, or the total drifts.
void AddUnsent(std::int64_t delta) {
    state().unsent.fetch_add(delta, std::memory_order_relaxed);
}

std::int64_t Unsent() {
    return state().unsent.load(std::memory_order_relaxed);
}

std::string_view PoolName(Pool pool) {
    switch (pool) {
        case Pool::kIo:
            return "io";
        case Pool::kWorkers:
            return "workers";
        case Pool::kRooms:
            return "rooms";
    }
    return "io";
}

// Decides at once, unlike the probe's own report, which waits for the next tick. With a probe
// running, its next measurement of the pool can replace this figure.
void ReportLag(Pool pool, std::chrono::nanoseconds lag) {
    state().lagNs[static_cast<std::size_t>(pool)].store(lag.count(), std::memory_order_relaxed);
    metrics::SetExecutorLag(PoolName(pool), lag);
    decide();
}

std::chrono::nanoseconds Lag(Pool pool) {
    return std::chrono::nanoseconds(
        state().lagNs[static_cast<std::size_t>(pool)].load(std::memory_order_relaxed));
}

// The pending timer and posted handlers own the probe once this returns. It keeps references to
// all three executors, so they must outlive it. The first tick is posted so that the timer is used
// only from io's handlers.
void StartProbe(boost::asio::io_context& io, boost::asio::thread_pool& workers,
                boost::asio::io_context& rooms) {
    auto probe = std::make_shared<Probe>(io, workers, rooms);
    boost::asio::post(io, [probe] { probe->Tick(); });
}

}  // namespace qznn::lib::overload
