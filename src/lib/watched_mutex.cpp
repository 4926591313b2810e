#include "lib/watched_mutex.hpp"

#include "lib/runtime.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <boost/stacktrace/safe_dump_to.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

namespace qznn::lib {
namespace {

constexpr std::size_t kDumpFrames = 64;

// The holder's stack is fetched by interrupting it: the handler dumps its frames (async-signal-safe)
// into this pipe, which the reporting thread reads.
std::atomic<int> g_dumpFd{-1};
std::atomic<bool> g_reporting{false};

int dumpSignal() {
    return SIGRTMIN + 5;
}

void dumpHandler(int) {
    void* frames[kDumpFrames];
    std::size_t n = boost::stacktrace::safe_dump_to(0, static_cast<void*>(frames), sizeof frames);
    int fd = g_dumpFd.load();
    if (fd >= 0 && n > 0) {
        // One write below PIPE_BUF arrives whole.
        [[maybe_unused]] ssize_t w = ::write(fd, static_cast<void*>(frames), n * sizeof(void*));
    }
}

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Symbolises raw frames: one addr2line run per module, with module-relative addresses for
// position-independent modules (which the generic symboliser gets wrong) and absolute ones otherwise.
// `firstIsPc`: frames[0] is the interrupted instruction itself, not a return address.
std::string formatFrames(void* const* frames, std::size_t count, bool firstIsPc = true) {
    struct Frame {
        std::string module;
        uintptr_t lookup = 0;
        std::string text;
    };
    std::vector<Frame> out;
    std::map<std::string, std::vector<std::size_t>> byModule;
    for (std::size_t i = 0; i < count && frames[i] != nullptr; ++i) {
        // Every frame but the first is a return address; step back into the call instruction.
        auto addr = reinterpret_cast<uintptr_t>(frames[i]) - (i > 0 || !firstIsPc ? 1 : 0);
        Frame f;
        f.text = fmt::format("0x{:x}", addr);
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_fname != nullptr &&
            info.dli_fname[0]) {
            f.module = info.dli_fname;
            auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
            const auto* ehdr = static_cast<const ElfW(Ehdr)*>(info.dli_fbase);
            f.lookup = ehdr != nullptr && ehdr->e_type == ET_DYN ? addr - base : addr;
            f.text = fmt::format("0x{:x} in {}", addr, f.module);
            if (info.dli_sname != nullptr) f.text = fmt::format("{} in {}", info.dli_sname, f.module);
            byModule[f.module].push_back(out.size());
        }
        out.push_back(std::move(f));
    }
    for (const auto& [module, indices] : byModule) {
        std::string cmd = "/usr/bin/addr2line -f -C -e " + shellQuote(module);
        for (auto i : indices) cmd += fmt::format(" 0x{:x}", out[i].lookup);
        FILE* p = ::popen(cmd.c_str(), "r");
        if (p == nullptr) continue;
        char fn[4096], loc[4096];
        for (auto i : indices) {
            if (!std::fgets(fn, sizeof fn, p) || !std::fgets(loc, sizeof loc, p)) break;
            fn[std::strcspn(fn, "\n")] = 0;
            loc[std::strcspn(loc, "\n")] = 0;
            if (std::strcmp(fn, "??") != 0)
                out[i].text = fmt::format("{} at {} in {}", fn, loc, out[i].module);
        }
        ::pclose(p);
    }
    std::string text;
    for (std::size_t i = 0; i < out.size(); ++i) text += fmt::format("{:2}# {}\n", i, out[i].text);
    return text;
}

std::string currentStack() {
    void* frames[kDumpFrames];
    std::size_t n = boost::stacktrace::safe_dump_to(1, static_cast<void*>(frames), sizeof frames);
    return formatFrames(frames, n);
}

// Returns the holder's current stack, or an empty text when it cannot be had within a second.
std::string liveStack(pthread_t holder) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    g_dumpFd.store(fds[1]);
    struct sigaction sa = {};
    sa.sa_handler = dumpHandler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    std::string out;
    if (::sigaction(dumpSignal(), &sa, nullptr) == 0 && ::pthread_kill(holder, dumpSignal()) == 0) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) == 1) {
            void* frames[kDumpFrames];
            ssize_t got = ::read(fds[0], static_cast<void*>(frames), sizeof frames);
            if (got > 0) out = formatFrames(frames, static_cast<std::size_t>(got) / sizeof(void*));
        }
    }
    g_dumpFd.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
}

void writeAll(const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w <= 0) break;
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

#ifdef QZNN_FRAME_POINTERS
// This thread's stack, so that a frame-pointer walk never reads outside it.
struct StackBounds {
    uintptr_t lo = 0, hi = 0;
};

const StackBounds& threadStack() {
    thread_local StackBounds bounds = [] {
        StackBounds b;
        pthread_attr_t attr;
        if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            std::size_t size = 0;
            if (::pthread_attr_getstack(&attr, &addr, &size) == 0) {
                b.lo = reinterpret_cast<uintptr_t>(addr);
                b.hi = b.lo + size;
            }
            ::pthread_attr_destroy(&attr);
        }
        return b;
    }();
    return bounds;
}
#endif

}  // namespace

// Every frame of the code is built with a frame pointer, so the chain of saved frame pointers
// yields the return addresses in tens of nanoseconds, where unwinding by the unwind tables costs
// microseconds. The walk stops at the first link that leaves this thread's stack or does not
// lead upwards (a frame of a library built without frame pointers); that is where the unwinder
// would have stopped being useful anyway. Without frame pointers the unwinder is used.
[[gnu::noinline]] void WatchedMutex::capture(Frames& frames) {
#ifdef QZNN_FRAME_POINTERS
    const StackBounds& stack = threadStack();
    if (stack.hi != 0) {
        frames.returnsOnly = true;
        frames.count = 0;
        auto* fp = static_cast<void**>(__builtin_frame_address(0));
        while (frames.count < kMaxFrames) {
            auto at = reinterpret_cast<uintptr_t>(fp);
            if (at < stack.lo || at + 2 * sizeof(void*) > stack.hi || at % alignof(void*) != 0) break;
            void* ret = fp[1];
            if (ret == nullptr) break;
            frames.at[frames.count++] = ret;
            auto* next = static_cast<void**>(fp[0]);
            if (next <= fp) break;
            fp = next;
        }
        return;
    }
#endif
    frames.returnsOnly = false;
    frames.count = boost::stacktrace::safe_dump_to(1, static_cast<void*>(frames.at), sizeof frames.at);
}

WatchedMutex::WatchedMutex(std::string name, std::chrono::milliseconds limit)
    : name_(std::move(name)), limit_(limit), timers_(lib::metrics::ForLock(name_)) {}

WatchedMutex::WatchedMutex(std::string name, std::string_view kind, std::chrono::milliseconds limit)
    : name_(std::move(name)), limit_(limit), timers_(lib::metrics::ForLock(kind)) {}

namespace {
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not see a wait on the steady clock (pthread_mutex_clocklock) and would
// take every such lock for unlocked; its builds wait on the system clock instead.
using WaitClock = std::chrono::system_clock;
#else
using WaitClock = std::chrono::steady_clock;
#endif
}  // namespace

void WatchedMutex::lock() {
    if (!take(limit_, true)) std::abort();  // unreachable: a wait past the limit is reported
}

bool WatchedMutex::try_lock_for(std::chrono::milliseconds bound) {
    if (bound >= limit_) return take(limit_, true);
    return take(bound, false);
}

bool WatchedMutex::take(std::chrono::milliseconds bound, bool reportAtBound) {
    QZNN_ASSERT_NOT_ON_IO();
    auto start = std::chrono::steady_clock::now();
    if (owner_.load(std::memory_order_acquire) == std::this_thread::get_id())
        report("the thread that holds it tries to take it again", start);
    // The taker's stack is recorded before the lock is taken, so it never lengthens the hold.
    Frames frames;
    capture(frames);
    const auto deadline = WaitClock::now() + bound;
    // try_lock_until may return early without the lock; keep trying until the deadline has passed.
    while (!mutex_.try_lock_until(deadline)) {
        if (WaitClock::now() < deadline) continue;
        if (!reportAtBound) return false;
        report(fmt::format("a thread waited {} ms to take it", limit_.count()).c_str(), start);
    }
    waitStart_ = start;
    acquired(frames);
    return true;
}

bool WatchedMutex::try_lock() {
    if (owner_.load(std::memory_order_acquire) == std::this_thread::get_id())
        report("the thread that holds it tries to take it again", std::chrono::steady_clock::now());
    Frames frames;
    capture(frames);
    if (!mutex_.try_lock()) return false;
    waitStart_ = std::chrono::steady_clock::now();
    acquired(frames);
    return true;
}

void WatchedMutex::acquired(const Frames& frames) {
    ownerHandle_ = ::pthread_self();
    takenAt_ = std::chrono::steady_clock::now();
    lib::metrics::Observe(timers_.wait, takenAt_ - waitStart_);
    takenStack_ = frames;
    owner_.store(std::this_thread::get_id(), std::memory_order_release);
}

void WatchedMutex::unlock() {
    if (hooks_) hooks_->BeforeRelease();
    auto held = std::chrono::steady_clock::now() - takenAt_;
    takes_.store(takes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    heldNanos_.store(heldNanos_.load(std::memory_order_relaxed) +
                         std::chrono::duration_cast<std::chrono::nanoseconds>(held).count(),
                     std::memory_order_relaxed);
    lib::metrics::Observe(timers_.hold, held);
    owner_.store(std::thread::id{}, std::memory_order_release);
    mutex_.unlock();
    if (hooks_) hooks_->AfterRelease();
}

WatchedMutex::HoldStats WatchedMutex::Stats() const {
    return {takes_.load(std::memory_order_relaxed),
            std::chrono::nanoseconds(heldNanos_.load(std::memory_order_relaxed))};
}

bool WatchedMutex::HeldByThisThread() const {
    return owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void WatchedMutex::report(const char* what, std::chrono::steady_clock::time_point waitStart) {
    // Only one report per process; any other thread that gets here waits for the exit.
    if (g_reporting.exchange(true)) {
        for (;;) ::pause();
    }
    auto now = std::chrono::steady_clock::now();
    std::thread::id self = std::this_thread::get_id();
    std::thread::id holder = owner_.load(std::memory_order_acquire);

    std::string text = fmt::format("POTENTIAL DEADLOCK on mutex \"{}\": {}\n", name_, what);
    text += fmt::format("waiting thread {} (waited {} ms):\n", fmt::streamed(self),
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - waitStart).count());
    text += currentStack();
    if (holder == std::thread::id{}) {
        text += "holder: none at the time of the report (released just now)\n";
    } else {
        // The holder fields were written before owner_ was published; a holder that released in
        // the meantime leaves them as they were, which still tells where it last took the lock.
        text += fmt::format("holding thread {} (held for {} ms), stack when it took the lock:\n",
                            fmt::streamed(holder),
                            std::chrono::duration_cast<std::chrono::milliseconds>(now - takenAt_).count());
        text += formatFrames(takenStack_.at, takenStack_.count, !takenStack_.returnsOnly);
        if (holder != self) {
            std::string live = liveStack(ownerHandle_);
            text += live.empty() ? std::string("holding thread's current stack: not available\n")
                                 : "holding thread's current stack:\n" + live;
        }
    }
    writeAll(text);
    std::_Exit(2);
}

namespace detail {
void NotHeld(const char* file, int line) {
    std::string text = fmt::format(
        "{}:{}: the lock this function expects held is not held by the calling thread\n", file, line);
    text += currentStack();
    writeAll(text);
    std::abort();
}
}  // namespace detail

}  // namespace qznn::lib
