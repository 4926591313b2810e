// One day's chain beside the floor it is held to: a bare loop of 100001 SHA-256 over 32 bytes
// through OpenSSL directly (the low-level functions, and a reused EVP context with a fetched
// digest, whichever is faster on the machine). Then one round's deal and one hand comparison with
// its three info lines going to a log file.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "deal/hash_chain.hpp"
#include "engine/cards.hpp"
#include "lib/log.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <filesystem>

namespace {

constexpr int kChainHashes = 100001;  // the seed's hash of the link text is the 100001st
constexpr const char* kSeedPrefix = "0123456789abcdef0123456789abcdef";

void bareLowLevelLoop(std::array<unsigned char, 32>& buf) {
    for (int i = 0; i < kChainHashes; ++i) {
        SHA256_CTX ctx;
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, buf.data(), buf.size());
        SHA256_Final(buf.data(), &ctx);
    }
    benchmark::DoNotOptimize(buf);
}

void BM_BareSha256LowLevel(benchmark::State& state) {
    std::array<unsigned char, 32> buf{};
    for (auto _ : state) bareLowLevelLoop(buf);
}
BENCHMARK(BM_BareSha256LowLevel)->Unit(benchmark::kMillisecond);

void BM_BareSha256ReusedEvp(benchmark::State& state) {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::array<unsigned char, 32> buf{};
    for (auto _ : state) {
        for (int i = 0; i < kChainHashes; ++i) {
            unsigned int len = 0;
            EVP_DigestInit_ex2(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, buf.data(), buf.size());
            EVP_DigestFinal_ex(ctx, buf.data(), &len);
        }
        benchmark::DoNotOptimize(buf);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}
BENCHMARK(BM_BareSha256ReusedEvp)->Unit(benchmark::kMillisecond);

void BM_BuildChain(benchmark::State& state) {
    for (auto _ : state) {
        qznn::deal::ChainPtr chain = qznn::deal::BuildChain(kSeedPrefix, "2023-05-07");
        benchmark::DoNotOptimize(chain.get());
    }
}
BENCHMARK(BM_BuildChain)->Unit(benchmark::kMillisecond);

// The chain and the bare low-level loop alternated within each iteration, so that load from other
// processes falls on both alike; "ratio" is chain time over loop time (the target is at most 1.1).
void BM_ChainOverBareLoop(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    std::array<unsigned char, 32> buf{};
    Clock::duration chainTotal{}, loopTotal{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        qznn::deal::ChainPtr chain = qznn::deal::BuildChain(kSeedPrefix, "2023-05-07");
        const auto t1 = Clock::now();
        bareLowLevelLoop(buf);
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(chain.get());
        chainTotal += t1 - t0;
        loopTotal += t2 - t1;
    }
    state.counters["ratio"] =
        std::chrono::duration<double>(chainTotal) / std::chrono::duration<double>(loopTotal);
    state.counters["chain_ms"] = std::chrono::duration<double, std::milli>(chainTotal).count() /
                                 static_cast<double>(state.iterations());
    state.counters["loop_ms"] = std::chrono::duration<double, std::milli>(loopTotal).count() /
                                static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChainOverBareLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// What a round asks of the chain: the link, the room hash, the digest, the 25 numbers and the texts.
void BM_RoundDeal(benchmark::State& state) {
    const qznn::deal::ChainPtr chain = qznn::deal::BuildChain(kSeedPrefix, "2023-05-07");
    const qznn::deal::DealKey key{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                  0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65,
                                  0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
    int index = 1;
    for (auto _ : state) {
        qznn::lib::Result<qznn::deal::OpenNumber> n = qznn::deal::OpenNumberFromChain(*chain, 7, key, index);
        benchmark::DoNotOptimize(n->hands.data());
        index = index % 1000 + 1;
    }
}
BENCHMARK(BM_RoundDeal);

void BM_WinLevelLoggedToFile(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "qznn-deal-bench-log";
    std::filesystem::remove_all(dir);
    qznn::lib::log::Init({.level = "info", .file = (dir / "bench").string()});
    const std::array<uint32_t, 5> left{3, 20, 39, 31, 48};
    const std::array<uint32_t, 5> right{52, 4, 19, 10, 17};
    for (auto _ : state) benchmark::DoNotOptimize(qznn::engine::WinLevel(left, right));
    qznn::lib::log::Flush();
    qznn::lib::log::Init({.level = "info"});
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WinLevelLoggedToFile);

// The comparison alone: at warn level the info lines are skipped before they are formatted.
void BM_WinLevelNotLogged(benchmark::State& state) {
    qznn::lib::log::Init({.level = "warn"});
    const std::array<uint32_t, 5> left{3, 20, 39, 31, 48};
    const std::array<uint32_t, 5> right{52, 4, 19, 10, 17};
    for (auto _ : state) benchmark::DoNotOptimize(qznn::engine::WinLevel(left, right));
    qznn::lib::log::Init({.level = "info"});
}
BENCHMARK(BM_WinLevelNotLogged);

}  // namespace
