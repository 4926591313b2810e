// Costs of the shared helpers on the request and push paths.
#include "lib/aes.hpp"
#include "lib/decimal.hpp"
#include "lib/encoding.hpp"
#include "lib/expiring_cache.hpp"
#include "lib/gzip.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace qznn::lib;

// A settlement line: stake times multipliers, a 5% cut, two places.
void BM_DecimalSettle(benchmark::State& state) {
    const Decimal base = Decimal::Must("3");
    const Decimal rate = Decimal::Must("0.95");
    const Decimal balance = Decimal::Must("10234.57");
    for (auto _ : state) {
        // Each pass works out 3 * 15 * 4 = 180, then 180 * 0.95 = 171.00 after the cut, and
        // formats 10234.57 + 171 = 10405.57.
        Decimal win = base * Decimal(15) * Decimal(4);
        Decimal net = (win * rate).Truncate(2);
        benchmark::DoNotOptimize((balance + net).StringFixed(2));
    }
}
BENCHMARK(BM_DecimalSettle);

// Both operands are parsed inside the loop, so the time covers two parses and one division.
void BM_DecimalParseDiv16(benchmark::State& state) {
    for (auto _ : state) {
        auto a = Decimal::Must("12345.67");
        benchmark::DoNotOptimize(a.Div(Decimal::Must("7"), 16));
    }
}
BENCHMARK(BM_DecimalParseDiv16);

// A push body just above the compression threshold, like a lobby snapshot.
void BM_GzipPush(benchmark::State& state) {
    // The fixed seed gives the same body on every run, which keeps timings comparable.
    std::mt19937 rng(1);
    std::string body;
    while (body.size() < std::size_t(state.range(0)))
        body += "room" + std::to_string(rng() % 100) + ":user" + std::to_string(rng() % 10000) + ";";
    // The loop above may overshoot by part of an entry; this cuts the body to the exact size asked
    // for.
    body.resize(std::size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(GZIPEn(body));
    // Throughput counts the bytes before compression.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GzipPush)->Arg(1025)->Arg(16384);

// One client frame: Base64 then AES-128-CBC.
void BM_DecodeFrame(benchmark::State& state) {
    const std::string key = "0123456789abcdef";
    const std::string json =
        R"({"type":"perform","name":"room/join","body":"{\"room_id\":12,\"pwd\":\"\"}","token":"t","once":"42"})";
    // Encrypting and encoding happen once, before the loop, so only decoding is timed.
    const std::string text = Base64Encode(*AesEncrypt(json, key));
    for (auto _ : state) benchmark::DoNotOptimize(AesDecrypt(*Base64Decode(text), key));
}
BENCHMARK(BM_DecodeFrame);

void BM_CacheGetSet(benchmark::State& state) {
    // A local, so in the four-thread run each thread fills and uses its own cache object.
    ExpiringCache<int> cache;
    for (int i = 0; i < 10000; ++i)
        cache.Set("online_user_" + std::to_string(i), i, std::chrono::seconds(180));
    int i = 0;
    for (auto _ : state) {
        // Keys cycle through the 10000 entries stored above; building the key string is part of
        // the measured time.
        std::string key = "online_user_" + std::to_string(i++ % 10000);
        benchmark::DoNotOptimize(cache.Get(key));
        cache.Set(key, i, std::chrono::seconds(180));
    }
}
BENCHMARK(BM_CacheGetSet)->Threads(1)->Threads(4);

}  // namespace
