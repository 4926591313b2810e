// Helper program for the watchdog tests: runs one scenario on a WatchedMutex and, if the watchdog
// does not end it, exits 0.
//   reentrant <limit ms>  the holder takes the lock a second time
//   wait <limit ms>       a second thread waits for a lock that is never released
#include "lib/watched_mutex.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

[[gnu::noinline]] void takeTwice(qznn::lib::WatchedMutex& m) {
    m.lock();
    m.lock();
}

// Never lets go: the watchdog has to end the process (the sleep is the behaviour, not a wait).
[[gnu::noinline]] void holdForever(qznn::lib::WatchedMutex& m, std::atomic<bool>& taken) {
    m.lock();
    taken = true;
    std::this_thread::sleep_for(std::chrono::hours(1));
}

// One frame further out, so the report shows more than the taker's immediate caller.
[[gnu::noinline]] void holderThread(qznn::lib::WatchedMutex& m, std::atomic<bool>& taken) {
    holdForever(m, taken);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // not a tail call
}

[[gnu::noinline]] void waitForHolder(qznn::lib::WatchedMutex& m) {
    m.lock();
    std::atomic_signal_fence(std::memory_order_seq_cst);  // not a tail call
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    std::string mode = argv[1];
    qznn::lib::WatchedMutex m("locker", std::chrono::milliseconds(std::atoll(argv[2])));
    if (mode == "reentrant") {
        takeTwice(m);
    } else if (mode == "wait") {
        std::atomic<bool> taken{false};
        std::thread holder([&] { holderThread(m, taken); });
        while (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        waitForHolder(m);
        holder.detach();
    } else {
        return 64;
    }
    std::fputs("watchdog did not fire\n", stderr);
    return 0;
}
