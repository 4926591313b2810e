// A non-re-entrant mutex with a deadlock watchdog.
//
// A thread that waits longer than the limit (30 s unless given) to take it, or that tries to take it
// while it already holds it, writes a report of the potential deadlock to standard error and ends
// the process with exit status 2. The report carries the waiting thread's stack, the stack at which
// the holder took the lock and, where the holder can be interrupted, the holder's stack as it is now.
// Meets the Lockable requirements (std::lock_guard, std::unique_lock). Thread-safe.
#pragma once

#include "lib/metrics.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qznn::lib {

class WatchedMutex {
  public:
    static constexpr std::chrono::milliseconds kDefaultLimit{30'000};

    explicit WatchedMutex(std::string name = "locker", std::chrono::milliseconds limit = kDefaultLimit);
    // `kind` labels the wait and hold histograms in place of the name: one series for all the locks
    // of a kind (every room's lock is "room"), however many there are.
    WatchedMutex(std::string name, std::string_view kind, std::chrono::milliseconds limit = kDefaultLimit);
    WatchedMutex(const WatchedMutex&) = delete;
    WatchedMutex& operator=(const WatchedMutex&) = delete;

    void lock();
    bool try_lock();
    // Waits at most `bound` (the watchdog's limit when it is longer, reported as lock() would) and
    // says whether the lock was taken: for a taker that has something better to do than wait.
    bool try_lock_for(std::chrono::milliseconds bound);
    void unlock();

    // Whether the calling thread holds the lock (for the checks of functions that expect it held).
    bool HeldByThisThread() const;

    // How often the lock was taken and for how long it was held in all, since construction: the
    // share of wall time it is held tells whether the lock is what bounds a workload.
    struct HoldStats {
        std::uint64_t takes = 0;
        std::chrono::nanoseconds held{0};
    };
    HoldStats Stats() const;

    // Called by the releasing thread: BeforeRelease while it still holds the lock, AfterRelease
    // once it has let it go.
    class Hooks {
      public:
        virtual ~Hooks() = default;
        virtual void BeforeRelease() = 0;
        virtual void AfterRelease() = 0;
    };
    // Set before the lock is first used.
    void SetHooks(Hooks* hooks) { hooks_ = hooks; }

  private:
    // Deep enough to reach from the engine operation to its request handler or round step.
    static constexpr std::size_t kMaxFrames = 24;
    // Raw return addresses; symbolised only when a report is written.
    struct Frames {
        void* at[kMaxFrames] = {};
        std::size_t count = 0;
        bool returnsOnly = false;  // every entry is a return address (none is the current pc)
    };

    static void capture(Frames& frames);

    bool take(std::chrono::milliseconds bound, bool reportAtBound);
    void acquired(const Frames& frames);
    [[noreturn]] void report(const char* what, std::chrono::steady_clock::time_point waitStart);

    std::string name_;
    std::chrono::milliseconds limit_;
    std::timed_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    // Written by the holder right after taking the lock; read only by a report.
    pthread_t ownerHandle_{};
    std::chrono::steady_clock::time_point takenAt_{};
    Frames takenStack_;
    // Written by the holder only; atomics so that Stats may read them from any thread.
    std::atomic<std::uint64_t> takes_{0};
    std::atomic<std::int64_t> heldNanos_{0};
    lib::metrics::LockTimers timers_;  // wait and hold histograms of this lock
    std::chrono::steady_clock::time_point waitStart_{};
    Hooks* hooks_ = nullptr;
};

// Debug-build check that the caller holds `m` (the convention of the NoLock operations).
#ifndef NDEBUG
#define QZNN_ASSERT_HELD(m)                                                            \
    do {                                                                               \
        if (!(m).HeldByThisThread()) ::qznn::lib::detail::NotHeld(__FILE__, __LINE__); \
    } while (0)
#else
#define QZNN_ASSERT_HELD(m) \
    do {                    \
    } while (0)
#endif

namespace detail {
[[noreturn]] void NotHeld(const char* file, int line);
}

}  // namespace qznn::lib
