// The connect snapshot of a full lobby, built and framed as a connect does: one-shot level-9 gzip
// of the whole body (as every connect paid before the lists were kept in pieces) against the
// framing that reuses the kept pieces of the lists, with seats changing hands between connects.
//
// Run pinned to one core (see docs/PERFORMANCE.md "Capacity").
#include "push/frame.hpp"
#include "push/list_pieces.hpp"

#include "game.pb.h"
#include "lib/gzip.hpp"

#include "lobby.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace qznn::push {
namespace {

using testing::Lobby;

// The frame as every connect built it before: the whole body in one gzip stream.
std::size_t oneShotFrame(const std::string& data) {
    std::string body(1, static_cast<char>(gameproto::NotifyTypeConnect));
    body += data;
    lib::Result<std::string> gz = lib::GZIPEn(body);
    std::string frame(1, static_cast<char>(gameproto::DataTypeGZip));
    frame += *gz;
    return frame.size();
}

// Args: rooms, seated players, 0 one-shot or 1 kept pieces, seats changing hands per connect.
void BM_ConnectSnapshot(benchmark::State& state) {
    const auto rooms = static_cast<std::size_t>(state.range(0));
    const auto seated = static_cast<std::size_t>(state.range(1));
    const bool kept = state.range(2) != 0;
    const auto changes = static_cast<std::size_t>(state.range(3));
    // Players no run before has seated: a repetition must not find the pieces of the one before.
    static std::uint32_t runs = 0;
    ++runs;
    Lobby lobby = Lobby::Make(rooms, seated, runs * 1000000);
    std::mt19937 rng(runs);
    std::size_t frameBytes = 0;
    std::size_t bodyBytes = 0;
    if (kept)
        benchmark::DoNotOptimize(
            BuildFrame(gameproto::NotifyTypeConnect, lobby.Snapshot(1).SerializeAsString()));
    const ListPieceCache::Stats before = ListPieceCache::Shared().Counts();
    for (auto _ : state) {
        for (std::size_t i = 0; i < changes; ++i) lobby.Replace(rng() % (seated / 5), rng() % 5);
        const std::uint32_t user =
            lobby.nextUser - 1;  // the newest player connects, seated in the first room
        const std::string data = lobby.Snapshot(user, 0).SerializeAsString();
        bodyBytes = data.size() + 1;
        if (kept) {
            lib::Result<Connection::Frame> frame = BuildFrame(gameproto::NotifyTypeConnect, data);
            frameBytes = (*frame)->size();
        } else {
            frameBytes = oneShotFrame(data);
        }
        benchmark::DoNotOptimize(frameBytes);
    }
    const ListPieceCache::Stats after = ListPieceCache::Shared().Counts();
    // The one-shot frame of the last body, for the size the pieces cost.
    state.counters["one_shot_frame_bytes"] =
        static_cast<double>(oneShotFrame(lobby.Snapshot(lobby.nextUser - 1, 0).SerializeAsString()));
    state.counters["body_bytes"] = static_cast<double>(bodyBytes);
    state.counters["frame_bytes"] = static_cast<double>(frameBytes);
    state.counters["pieces_compressed_per_connect"] =
        static_cast<double>(after.misses - before.misses) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ConnectSnapshot)
    ->ArgNames({"rooms", "seated", "kept", "changes"})
    ->Args({1400, 7000, 0, 1})
    ->Args({1400, 7000, 1, 1})
    ->Args({1400, 7000, 1, 20})
    ->Args({2000, 10000, 0, 1})
    ->Args({2000, 10000, 1, 1})
    ->Args({2000, 10000, 1, 20})
    ->Unit(benchmark::kMicrosecond);

// Building and serialising the snapshot alone, without framing: what every connect still pays.
void BM_ConnectSnapshotBuildOnly(benchmark::State& state) {
    Lobby lobby =
        Lobby::Make(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(lobby.Snapshot(1, 0).SerializeAsString());
}
BENCHMARK(BM_ConnectSnapshotBuildOnly)
    ->ArgNames({"rooms", "seated"})
    ->Args({1400, 7000})
    ->Args({2000, 10000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qznn::push
