// Fire-to-socket cost of pushes to 1000 users connected over loopback WebSocket.
//
// Run pinned to two cores (see docs/PERFORMANCE.md): the server's I/O thread, the clients' I/O
// thread and the firing thread share them. Each message carries its fire time; the clients take
// the latency when the frame arrives. The firing thread is the only one firing, so the time a
// MustFire takes is the time it holds the bus lock.
// The counting operator new below pairs with free(); GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "push/events.hpp"
#include "push/frame.hpp"
#include "push/online_registry.hpp"
#include "push/sender.hpp"

#include "game.pb.h"
#include "lib/gzip.hpp"

#include "loopback.hpp"
#include "online_user.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Allocations made by the current thread; counts what the fire path asks of the heap.
thread_local std::int64_t t_allocs = 0;
// Allocations of every thread: the fire, the server's writers and the clients' reads.
std::atomic<std::int64_t> g_allocs{0};

// Socket sends of every thread (Asio sends through these two), to tell how many frames a send
// carries.
std::atomic<std::int64_t> g_sends{0};

}  // namespace

extern "C" ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    g_sends.fetch_add(1, std::memory_order_relaxed);
    return syscall(SYS_sendmsg, fd, msg, flags);
}
extern "C" ssize_t send(int fd, const void* buf, std::size_t len, int flags) {
    g_sends.fetch_add(1, std::memory_order_relaxed);
    return syscall(SYS_sendto, fd, buf, len, flags, nullptr, 0);
}

void* operator new(std::size_t n) {
    ++t_allocs;
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace qznn::push {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kFirstId = 500000;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// 1000 ready users, each with a client that records the latency of every frame.
struct Fleet {
    explicit Fleet(int users) : net(1, 1) {
        testparts::Registry();
        for (int i = 0; i < users; ++i) {
            std::uint32_t id = kFirstId + static_cast<std::uint32_t>(i);
            auto p = net.Connect(true, [this](std::string_view frame) { onFrame(frame); });
            testing::ConnectReady(id, p.server);
            ids.push_back(id);
            conns.push_back(p.server);
            clients.push_back(p.client);
        }
        waitFor(users);  // the snapshots
    }

    void onFrame(std::string_view frame) {
        lib::Result<std::string> plain = std::string();
        std::string_view body = frame.substr(std::min<std::size_t>(1, frame.size()));
        if (!frame.empty() && frame[0] == char(gameproto::DataTypeGZip)) {
            plain = lib::Gunzip(body);
            body = plain ? std::string_view(*plain) : std::string_view();
        }
        if (body.size() >= 1 + sizeof(std::int64_t) && body[0] == char(gameproto::NotifyTypeReady)) {
            std::int64_t sent;
            std::memcpy(&sent, body.data() + 1, sizeof sent);
            std::lock_guard lock(mu);
            latencies.push_back(nowNs() - sent);
        }
        std::lock_guard lock(mu);
        if (++received >= target) cv.notify_all();
    }

    void expect(std::int64_t more) {
        std::lock_guard lock(mu);
        target = received + more;
    }
    void waitFor(std::int64_t n) {
        std::unique_lock lock(mu);
        target = n;
        cv.wait(lock, [&] { return received >= target; });
    }
    void waitTarget() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return received >= target; });
    }

    testing::Loopback net;
    std::vector<std::uint32_t> ids;
    std::vector<ConnectionPtr> conns;
    std::vector<std::shared_ptr<testing::Client>> clients;
    std::mutex mu;
    std::condition_variable cv;
    std::int64_t received = 0;
    std::int64_t target = 0;
    std::vector<std::int64_t> latencies;
};

Fleet& fleet() {
    static Fleet* f = new Fleet(1000);
    return *f;
}

// `shared`: framed once for every recipient, as a push to a list or to everyone is.
Msg stamped(std::size_t size, bool shared = false) {
    std::string data(size, 'x');
    std::int64_t t = nowNs();
    std::memcpy(data.data(), &t, sizeof t);
    if (shared) return SharedFrameMsg(gameproto::NotifyTypeReady, std::move(data));
    return Msg{0, 0, gameproto::NotifyTypeReady, MakeData(std::move(data))};
}

double percentile(std::vector<std::int64_t>& v, double p) {
    if (v.empty()) return 0;
    auto k = static_cast<std::size_t>(p * double(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return double(v[k]);
}

// Rounds of `perUser` messages of `size` bytes to each of the 1000 users, fired as fast as one
// thread can; a round ends when every client has its frames. 2048 bytes go gzip-compressed (the
// clients' gunzip shares the two cores). A third argument of 1 fires each message as one shared
// frame (a lobby push to everyone), 0 as a message every recipient frames for itself.
void BM_FireToSocket(benchmark::State& state) {
    Fleet& f = fleet();
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto perUser = state.range(1);
    const bool shared = state.range(2) != 0;
    const std::int64_t allAllocs0 = g_allocs.load();
    const std::int64_t sends0 = g_sends.load();
    {
        std::lock_guard lock(f.mu);
        f.latencies.clear();
    }
    std::vector<std::int64_t> holds;
    std::int64_t allocs = 0, fires = 0;
    for (auto _ : state) {
        f.expect(perUser * std::int64_t(f.ids.size()));
        for (std::int64_t r = 0; r < perUser; ++r) {
            Msg msg = stamped(size, shared);
            EventMsg ev{msg};
            for (std::uint32_t id : f.ids) {
                UserEventName name(id);
                std::int64_t a0 = t_allocs;
                auto t0 = Clock::now();
                testparts::Bus().MustFire(name, ev);
                auto t1 = Clock::now();
                allocs += t_allocs - a0;
                ++fires;
                holds.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
            }
        }
        f.waitTarget();
    }
    std::vector<std::int64_t> lat;
    {
        std::lock_guard lock(f.mu);
        lat.swap(f.latencies);
    }
    state.SetItemsProcessed(state.iterations() * perUser * std::int64_t(f.ids.size()));
    state.counters["lat_p50_us"] = percentile(lat, 0.50) / 1e3;
    state.counters["lat_p99_us"] = percentile(lat, 0.99) / 1e3;
    state.counters["hold_p50_ns"] = percentile(holds, 0.50);
    state.counters["hold_p99_ns"] = percentile(holds, 0.99);
    state.counters["allocs_per_fire"] = fires ? double(allocs) / double(fires) : 0;
    // The clients send nothing while frames flow, so these are the server's writes.
    state.counters["sends_per_frame"] = fires ? double(g_sends.load() - sends0) / double(fires) : 0;
    state.counters["allocs_per_push_all_threads"] =
        fires ? double(g_allocs.load() - allAllocs0) / double(fires) : 0;
}
BENCHMARK(BM_FireToSocket)
    ->Args({64, 1, 0})
    ->Args({64, 10, 0})
    ->Args({2048, 1, 0})
    ->Args({200, 1, 1})
    ->Args({200, 10, 1})
    ->Args({2048, 1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One push at a time to one user, waiting for it: the unloaded fire-to-socket latency.
void BM_SingleRoundTrip(benchmark::State& state) {
    Fleet& f = fleet();
    for (auto _ : state) {
        f.expect(1);
        SendMsgToUser(testparts::Bus(), f.ids[0], stamped(64));
        f.waitTarget();
    }
    std::lock_guard lock(f.mu);
    state.counters["lat_p50_us"] = percentile(f.latencies, 0.50) / 1e3;
    f.latencies.clear();
}
BENCHMARK(BM_SingleRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qznn::push
