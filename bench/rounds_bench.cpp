// Rounds settled per second with 100 rooms playing at once (the 50 free and 50 paid fixed rooms)
// and with 1000 (900 more created paid rooms), five players each, bots on threads of their own
// acting as soon as a phase lets them (as request handlers would), the round driver on the worker
// pool, the test MariaDB behind the engine lock.
//
// Needs the WEB_DB_* settings of a MariaDB; works in a schema of its own. Pin it to two cores:
//   . DIR/env && taskset -c 2,3 build/rounds_bench
#include "../tests/common/process_engine.hpp"
#include "../tests/common/round_tables.hpp"
#include "../tests/common/schema_fixture.hpp"
#include "engine/game.hpp"
#include "engine/round/round.hpp"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "lib/runtime.hpp"
#include "store/database.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace engine = qznn::engine;
namespace store = qznn::store;
namespace lib = qznn::lib;
using namespace std::chrono_literals;

constexpr int32_t kFirstUser = 880000;
constexpr int kFixedRooms = 100;  // 1-50 free, 51-100 paid; later ones are created, paid
const std::string kPasswd = "bench";
constexpr int kPlayers = 5;
constexpr int kBotThreads = 4;
const std::string kSchema = "qznn_bench_rounds";

void check(const lib::Error& err, const char* what) {
    if (err) throw std::runtime_error(std::string(what) + ": " + err.Message());
}

int32_t userOf(int room, int chair) {
    return kFirstUser + (room - 1) * kPlayers + chair;
}

long statusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::strlen(name)));
    return -1;
}

int g_rooms = 0;  // rooms set up so far

void setupOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    lib::config::SetOverride("sqllog", "false");
    if (std::string err = qznn::testdb::CreateSchema(kSchema, true); !err.empty())
        throw std::runtime_error(err);
    if (std::string err =
            qznn::testdb::PrepareRounds("5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e",
                                        "7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a");
        !err.empty())
        throw std::runtime_error(err);
}

// Rooms 1..rooms with five seated players each; rooms above 100 are created by their chair-0
// player (who takes chair 0) with a password.
void setup(int rooms) {
    setupOnce();
    auto& db = qznn::testdb::Db();
    engine::Game& g = qznn::testparts::Game();
    for (int room = g_rooms + 1; room <= rooms; ++room) {
        for (int chair = 0; chair < kPlayers; ++chair) {
            const int32_t id = userOf(room, chair);
            check(db.Exec("INSERT INTO users (id, name, status, balance, credits) VALUES (?,?,1,?,?)",
                          {id, "b" + std::to_string(id), "1000000000", "1000000000"}),
                  "user");
            qznn::testparts::Game().UserActive(static_cast<uint32_t>(id));
            check(g.Join(id), "join");
            if (room > kFixedRooms && chair == 0) {
                const lib::Result<engine::Room> made =
                    g.CreateRoom(id, engine::kRoomTypePaid, kPasswd, "r" + std::to_string(room), 3);
                if (!made) check(made.error(), "create room");
                if (made->ID != room) throw std::runtime_error("created room has an unexpected id");
                continue;
            }
            check(g.ChooseChair(id, room, chair, room > kFixedRooms ? kPasswd : ""), "seat");
        }
    }
    g_rooms = std::max(g_rooms, rooms);
}

// One bot thread plays the rooms [from, to): every player acts as soon as its phase allows.
void play(int from, int to, const std::atomic<bool>& stop) {
    engine::Game& g = qznn::testparts::Game();
    auto lastPing = std::chrono::steady_clock::now();
    struct Move {
        int32_t id;
        int kind;  // 1 ready, 2 bid, 3 multiplier, 4 open
    };
    std::vector<Move> moves;
    while (!stop.load()) {
        moves.clear();
        {
            std::lock_guard<qznn::lib::WatchedMutex> lock(g.locker);
            for (int room = from; room < to; ++room) {
                const engine::Room& r = g.RoomMap.at(room);
                for (const auto& c : r.ChairList) {
                    auto it = g.PlayerMap.find(c.PlayerID);
                    if (it == g.PlayerMap.end()) continue;
                    const engine::Player& p = it->second;
                    if (p.Status == engine::PlayerStatusWait &&
                        (r.Status == engine::RoomStatusWait || r.Status == engine::RoomStatusReady))
                        moves.push_back({p.ID, 1});
                    else if (p.Status == engine::PlayerStatusReady &&
                             r.Status == engine::RoomStatusChooseMaster)
                        moves.push_back({p.ID, 2});
                    else if (p.Status == engine::PlayerStatusChooseMaster && !p.IsMaster &&
                             r.Status == engine::RoomStatusChooseMul)
                        moves.push_back({p.ID, 3});
                    else if (p.Status == engine::PlayerStatusChooseMul && r.Status == engine::RoomStatusOpen)
                        moves.push_back({p.ID, 4});
                }
            }
        }
        for (const Move& m : moves) {
            switch (m.kind) {
                case 1:
                    (void)g.ReadyInner(m.id, true);
                    break;
                case 2:
                    (void)g.ChooseMaster(m.id, m.id % 4);
                    break;
                case 3:
                    (void)g.ChooseMul(m.id, (m.id % 2) ? 4 : 8);
                    break;
                default:
                    (void)g.OpenCard(m.id);
                    break;
            }
        }
        if (std::chrono::steady_clock::now() - lastPing > 20s) {
            for (int room = from; room < to; ++room)
                for (int chair = 0; chair < kPlayers; ++chair)
                    qznn::testparts::Game().UserActive(static_cast<uint32_t>(userOf(room, chair)));
            lastPing = std::chrono::steady_clock::now();
        }
        // Free rooms empty after each round: their players sit down again.
        for (int room = from; room < to && room <= kFixedRooms / 2; ++room) {
            for (int chair = 0; chair < kPlayers; ++chair) {
                const int32_t id = userOf(room, chair);
                bool unseated = false;
                {
                    std::lock_guard<qznn::lib::WatchedMutex> lock(g.locker);
                    auto it = g.PlayerMap.find(id);
                    unseated = it != g.PlayerMap.end() && it->second.RoomID == 0;
                }
                if (unseated) (void)g.ChooseChair(id, room, chair, "");
            }
        }
        if (moves.empty()) std::this_thread::sleep_for(1ms);
    }
}

// Arguments: the rooms playing; log level info to the rotating file (1) or warn (0). Each
// iteration waits for as many more rounds to finish as there are rooms.
void BM_Rounds(benchmark::State& state) {
    const int rooms = static_cast<int>(state.range(0));
    const bool info = state.range(1) != 0;
    qznn::lib::log::Init(
        {false, info ? "info" : "warn", info ? "/tmp/rounds-bench/game.log" : "", false, {}});
    setup(rooms);
    std::atomic<bool> stop{false};
    std::vector<std::thread> bots;
    for (int t = 0; t < kBotThreads; ++t)
        bots.emplace_back(play, 1 + t * rooms / kBotThreads, 1 + (t + 1) * rooms / kBotThreads,
                          std::cref(stop));
    const uint64_t start = qznn::testparts::Game().RoundsFinished();
    const auto lockStart = qznn::testparts::Game().locker.Stats();
    const auto wallStart = std::chrono::steady_clock::now();
    const long rssStart = statusField("VmRSS:");
    long rssFirst = -1;  // after the first iteration: pools, caches and every room's round warm
    for (auto _ : state) {
        const uint64_t target = qznn::testparts::Game().RoundsFinished() + static_cast<uint64_t>(rooms);
        while (qznn::testparts::Game().RoundsFinished() < target) std::this_thread::sleep_for(1ms);
        if (rssFirst < 0) rssFirst = statusField("VmRSS:");
    }
    const uint64_t rounds = qznn::testparts::Game().RoundsFinished() - start;
    const auto lockEnd = qznn::testparts::Game().locker.Stats();
    const auto wall = std::chrono::steady_clock::now() - wallStart;
    stop = true;
    for (auto& t : bots) t.join();
    // Rounds still under way run on the worker pool; returning before they end would let the
    // process's statics be destroyed under them.
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         qznn::testparts::Game().RoundsFinished() < qznn::testparts::Game().RoundsStarted() &&
         std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    state.counters["rounds"] = static_cast<double>(rounds);
    state.counters["rounds/s"] = benchmark::Counter(static_cast<double>(rounds), benchmark::Counter::kIsRate);
    // Share of the time the engine lock was held: near 1, the lock is what bounds the rate.
    state.counters["lock_busy"] =
        static_cast<double>((lockEnd.held - lockStart.held).count()) /
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
    state.counters["threads"] = static_cast<double>(statusField("Threads:"));
    state.counters["rss_start_MB"] = static_cast<double>(rssStart) / 1024.0;
    state.counters["rss_first_MB"] = static_cast<double>(rssFirst) / 1024.0;
    state.counters["rss_end_MB"] = static_cast<double>(statusField("VmRSS:")) / 1024.0;
}
BENCHMARK(BM_Rounds)
    ->ArgNames({"rooms", "info_log"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rounds)
    ->ArgNames({"rooms", "info_log"})
    ->Args({1000, 0})
    ->Iterations(6)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
