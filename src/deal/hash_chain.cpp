/*
 * Hashes a seed prefix and a date into a long chain of links, keeps finished chains in one
 * process-wide cache, and deals a round's hands from a single link. cacheHash fills the cache,
 * while GetOpenNumber only reads it, so a date has to be cached before its rounds can be dealt.
 * Both sides form the key with ChainKey and must pass the same date text to meet at one entry.
 */
#include "deal/hash_chain.hpp"

#include "lib/config.hpp"
#include "lib/log.hpp"
#include "lib/runtime.hpp"

#include <fmt/format.h>

#include <ctime>

namespace qznn::deal {

// Uninitialised storage: every link is written by the build, and zeroing 3.2 MB first would cost a
// noticeable share of the build.
Chain::Chain() : links_(std::make_unique_for_overwrite<HashItem[]>(kChainLength)) {}

ChainPtr BuildChain(std::string_view seedPrefix, std::string_view date) {
    auto chain = std::make_shared<Chain>();
    std::string seedText;
    seedText.reserve(seedPrefix.size() + date.size());
    seedText.append(seedPrefix).append(date);
    const HashItem seed = lib::KeyDataSHA256(seedText);
    HashItem* links = chain->data();
    lib::Sha256Into(seed.data(), seed.size(), links[0].data());
    // Each link hashes the raw 32 bytes of the one before it, so the links must be computed in
    // ascending order.
    for (std::size_t i = 1; i < kChainLength; ++i) lib::Sha256Into(links[i - 1].data(), 32, links[i].data());
    return chain;
}

ChainPtr genOpenNumberHashItem(const std::string& date) {
    return BuildChain(lib::config::GetString("hashgen.seed_prefix"), date);
}

std::string ChainKey(std::string_view date) {
    return fmt::format("on_{}", date);
}

std::string LocalDate(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    // Fills the caller's own tm, so concurrent calls share no result buffer. A tm_year of 124 with
    // tm_mon 0 prints as 2024-01.
    localtime_r(&t, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

lib::ExpiringCache<ChainPtr>& ChainCache() {
    // A function-local static: made once per process, thread-safe by the language's guard. Immutable
    // chains of a date, shared by every engine of the process; the refresher sweeps it.
    static lib::ExpiringCache<ChainPtr> cache;
    return cache;
}

void cacheHash(const std::string& date) {
    const std::string key = ChainKey(date);
    auto& cache = ChainCache();
    // A hit returns without another Set, so repeated refresher passes neither rebuild the chain
    // nor store it again with a new lifetime.
    if (cache.Get(key)) return;
    ChainPtr chain = genOpenNumberHashItem(date);
    QLOG_INFO("cache hash:{}-{}", date, chain->size());
    cache.Set(key, std::move(chain), kChainTtl);
}

lib::Result<OpenNumber> OpenNumberFromChain(const Chain& chain, int32_t roomID,
                                            std::span<const uint8_t> dealKey, int index) {
    if (index < 0 || index > kMaxIndex)
        return lib::Error::Invalid(fmt::format("index {} outside the chain (0 to {})", index, kMaxIndex));
    // Must come before the copy below, which writes as many bytes as dealKey holds into a fixed
    // 32-byte array.
    if (dealKey.size() != DealKey{}.size())
        return lib::Error::Invalid(fmt::format("deal key of {} bytes, want 32", dealKey.size()));
    OpenNumber out;
    DealKey key;
    std::copy(dealKey.begin(), dealKey.end(), key.begin());
    // Index 0 reads position 99999 and index 99999 reads position 0; the range check above keeps
    // the subtraction inside the chain.
    const HashItem& link = chain[static_cast<std::size_t>(kMaxIndex - index)];
    RoomDeal deal = GetRoomOpenNumber(roomID, link, key);
    out.hands.assign(std::make_move_iterator(deal.hands.begin()), std::make_move_iterator(deal.hands.end()));
    out.hash = lib::HexEncode(link);
    return out;
}

lib::Result<OpenNumber> GetOpenNumber(const std::string& date, int32_t roomID,
                                      std::span<const uint8_t> dealKey, int index) {
    const std::string key = ChainKey(date);
    // The returned pointer shares ownership, so the chain outlives the deal even if the cache
    // drops its entry meanwhile.
    std::optional<ChainPtr> chain = ChainCache().Get(key);
    if (!chain) return lib::Error::NotFound("not exists:" + key);
    return OpenNumberFromChain(**chain, roomID, dealKey, index);
}

std::optional<DealKey> DecodeDealKey(std::string_view hex) {
    // Exactly 64 hex digits decode to 32 bytes, which is what lets the copy below fit the key.
    if (!lib::IsHexOfLength(hex, 64)) return std::nullopt;
    auto bytes = lib::HexDecode(hex);
    if (!bytes) return std::nullopt;
    DealKey key{};  // filled below; zeroed so the compiler need not prove the 32 bytes arrive
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

lib::Error ValidateConfig() {
    if (!lib::IsHexOfLength(lib::config::GetString("hashgen.seed_prefix"), 32))
        return lib::Error::Invalid("hashgen.seed_prefix must be 32 hexadecimal characters");
    if (!lib::IsHexOfLength(lib::config::GetString("hashgen.deal_key"), 64))
        return lib::Error::Invalid("hashgen.deal_key must be 64 hexadecimal characters");
    return {};
}

void RequireValidConfig() {
    if (lib::Error error = ValidateConfig()) QLOG_FATAL("{}", error.Message());
}

}  // namespace qznn::deal
