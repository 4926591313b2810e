// One lobby reply (room/info) of the 100 fixed rooms while other threads, standing for the rooms'
// steps, hold the table lock for `hold` microseconds out of every two `hold`s: read from the rooms'
// summaries (Game::RoomInfo), and read as the lobby used to, copying the rooms under the table lock.
// Nobody sits, so neither reads a users row and no database is needed.
//   taskset -c 2,3 build/lobby_bench
#include "engine/detail.hpp"
#include "engine/game.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace engine = qznn::engine;
namespace lib = qznn::lib;

engine::Game& game() {
    struct Nowhere : engine::Outbox::Sink {
        void Send(uint32_t, const qznn::push::Msg&) override {}
        void Ready(uint32_t, uint32_t, std::string) override {}
        std::vector<uint32_t> Online() override { return {}; }
    };
    // Never destroyed, like the pool its clock and sweeps run on.
    static auto* pool = new boost::asio::thread_pool(1);
    static engine::Game* g = [] {
        engine::Collaborators with;
        with.pushes = std::make_unique<Nowhere>();
        with.clock = engine::Clock::System(pool->get_executor());
        return new engine::Game(std::move(with));
    }();
    return *g;
}

void spinFor(std::chrono::microseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// A thread that takes the table lock, holds it for `hold` and leaves it free as long, until
// destroyed (none for a hold of 0).
class BusyTable {
  public:
    BusyTable(engine::Game& g, std::chrono::microseconds hold) {
        if (hold.count() == 0) return;
        thread_ = std::thread([&g, hold, this] {
            while (!stop_.load(std::memory_order_relaxed)) {
                {
                    std::lock_guard<lib::WatchedMutex> lock(g.locker);
                    spinFor(hold);
                }
                spinFor(hold);
            }
        });
    }
    ~BusyTable() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    BusyTable(const BusyTable&) = delete;
    BusyTable& operator=(const BusyTable&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The lobby's room list as it was read before the summaries: a copy of each room under the table
// lock, the message built after it is let go.
gameproto::TableInfo lobbyUnderTheTableLock(engine::Game& g) {
    struct RoomCopy {
        int32_t id;
        std::string name;
        bool needPwd;
        int32_t roomType;
        lib::Decimal baseAmount;
        std::vector<engine::Chair> chairs;
    };
    std::vector<RoomCopy> copies;
    {
        std::lock_guard<lib::WatchedMutex> lock(g.locker);
        copies.reserve(g.RoomMap.size());
        for (const auto& [id, r] : g.RoomMap)
            copies.push_back(RoomCopy{r.ID, r.Name, r.NeedPwd(), r.RoomType, r.BaseAmount, r.ChairList});
    }
    gameproto::TableInfo info;
    for (const auto& r : copies)
        engine::detail::FillRoomFields(*info.add_roomlist(), r.id, r.name, r.needPwd, r.roomType,
                                       r.baseAmount, r.chairs);
    return info;
}

void BM_LobbyFromSummaries(benchmark::State& state) {
    engine::Game& g = game();
    BusyTable busy(g, std::chrono::microseconds(state.range(0)));
    for (auto _ : state) {
        auto info = g.RoomInfo(0);
        if (!info || info->roomlist_size() != engine::kFixedRooms) state.SkipWithError("wrong lobby");
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(BM_LobbyFromSummaries)->Arg(0)->Arg(20)->Arg(200)->UseRealTime();

void BM_LobbyUnderTheTableLock(benchmark::State& state) {
    engine::Game& g = game();
    BusyTable busy(g, std::chrono::microseconds(state.range(0)));
    for (auto _ : state) {
        auto info = lobbyUnderTheTableLock(g);
        if (info.roomlist_size() != engine::kFixedRooms) state.SkipWithError("wrong lobby");
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(BM_LobbyUnderTheTableLock)->Arg(0)->Arg(20)->Arg(200)->UseRealTime();

}  // namespace
