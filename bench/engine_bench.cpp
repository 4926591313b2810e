// The engine lock's own cost (it records the taker's stack on every take) and one hand-off of a
// phase-end signal to a waiting round task.
#include "lib/rendezvous.hpp"
#include "lib/watched_mutex.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>

namespace {

using namespace std::chrono_literals;

void BM_StdMutexTake(benchmark::State& state) {
    static std::mutex m;
    for (auto _ : state) {
        std::lock_guard<std::mutex> g(m);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StdMutexTake)->Threads(1)->Threads(4);

void BM_WatchedMutexTake(benchmark::State& state) {
    static qznn::lib::WatchedMutex m;
    for (auto _ : state) {
        std::lock_guard<qznn::lib::WatchedMutex> g(m);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_WatchedMutexTake)->Threads(1)->Threads(4);

// A taker coroutine waits; a signal is sent; the taker gets it. Both on a two-thread pool.
void BM_RendezvousHandOff(benchmark::State& state) {
    boost::asio::thread_pool pool(2);
    auto q = qznn::lib::Rendezvous::Make(pool.get_executor());
    for (auto _ : state) {
        auto taken = boost::asio::co_spawn(
            pool, [q]() -> boost::asio::awaitable<std::optional<bool>> { co_return co_await q->Take(5s); },
            boost::asio::use_future);
        q->Signal(true);
        benchmark::DoNotOptimize(taken.get());
    }
    q->Close();
    pool.join();
}
BENCHMARK(BM_RendezvousHandOff)->UseRealTime();

}  // namespace
