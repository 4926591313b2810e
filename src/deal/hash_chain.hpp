// The daily hash chain and the process-wide cache of chains.
//
// A date's chain is 100000 SHA-256 links: seed = SHA-256(seed prefix text || "YYYY-MM-DD"),
// link[0] = SHA-256(seed), link[i] = SHA-256(link[i-1]). A room's round with index n takes
// position 99999 - n, so each round's link hashes once to the link of the room's previous round.
// Chains are immutable once built and shared without locks. The cache holds each chain 48 h and is
// swept every 96 h; the refresher (refresher.hpp) writes it, and so does a day's first round when
// the refresher has not built that day's chain yet.
//
// hashgen.seed_prefix (32 hex characters, used as text) and hashgen.deal_key (64 hex characters,
// decoded to 32 bytes) are secrets: nothing here logs or returns them.
#pragma once

#include "deal/room_deal.hpp"
#include "lib/error.hpp"
#include "lib/expiring_cache.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qznn::deal {

inline constexpr std::size_t kChainLength = 100000;
inline constexpr int kMaxIndex = 99999;
inline constexpr auto kChainTtl = std::chrono::hours(48);
inline constexpr auto kChainSweep = std::chrono::hours(96);

class Chain {
  public:
    Chain();  // storage for kChainLength links, not yet computed
    const HashItem& operator[](std::size_t position) const { return links_[position]; }
    HashItem* data() { return links_.get(); }
    static constexpr std::size_t size() { return kChainLength; }

  private:
    std::unique_ptr<HashItem[]> links_;
};

using ChainPtr = std::shared_ptr<const Chain>;

// The chain of a date for an explicit seed prefix (the deal auditor reuses this).
ChainPtr BuildChain(std::string_view seedPrefix, std::string_view date);
// The chain of a date with the configured hashgen.seed_prefix.
ChainPtr genOpenNumberHashItem(const std::string& date);

// "on_" + date.
std::string ChainKey(std::string_view date);
// The server-local calendar date of a time, "YYYY-MM-DD".
std::string LocalDate(std::chrono::system_clock::time_point at);

// The process-wide chain cache, made on first use; the refresher sweeps it every kChainSweep.
lib::ExpiringCache<ChainPtr>& ChainCache();

// Builds and stores the date's chain unless the cache already holds it.
void cacheHash(const std::string& date);

struct OpenNumber {
    std::vector<std::string> hands;  // five hand texts
    std::string hash;                // the link used, 64 lower-case hex characters
};

// The five hands of the round with `index` (0 to 99999) of the day in a room, from the cached chain
// of `date`. Errors: NotFound "not exists:on_<date>" when the chain is not cached; Invalid for an
// index outside the chain or a deal key that is not 32 bytes.
lib::Result<OpenNumber> GetOpenNumber(const std::string& date, int32_t roomID,
                                      std::span<const uint8_t> dealKey, int index);
// The same from a given chain (the auditor's path; GetOpenNumber after its lookup).
lib::Result<OpenNumber> OpenNumberFromChain(const Chain& chain, int32_t roomID,
                                            std::span<const uint8_t> dealKey, int index);

// The 32 bytes of a deal key text of 64 hex characters; nullopt for any other text.
std::optional<DealKey> DecodeDealKey(std::string_view hex);

// Checks the forms of hashgen.seed_prefix and hashgen.deal_key; the error names the key, never
// the value. None when both are well formed.
lib::Error ValidateConfig();
// Start-up's check: a fatal line with ValidateConfig's error ends the process.
void RequireValidConfig();

}  // namespace qznn::deal
