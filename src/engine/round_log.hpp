// The round log: each round's issue and its five hands, written to the open log before any card is
// handed out, and stored hands turned back into cards.
#pragma once

#include "engine/cards.hpp"
#include "engine/game.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qznn::engine {

inline constexpr int32_t kOpenLogGameID = 18;
inline constexpr std::string_view kOpenLogGameName = "抢庄牛牛";

// "%d%02d%02d" of Unix seconds, room id and the round's index of the day.
std::string FormatIssue(int64_t unixSeconds, int32_t roomID, int64_t index);

// How many times an issue the open log refuses as a repeat is drawn, a second apart, before the
// ready fails.
inline constexpr int kIssueDraws = 3;

// Makes the issue of a room's next round: the day's index from the open log, the hands from the
// day's chain (built here if the cache lacks it), one open-log row. Returns the issue, or the error
// (logged). `dealKey` is the 64-hex-character key; it is never logged. Runs under the room lock of its
// caller, on the worker pool. `now` is read once by the caller's default (tests give a fixed instant).
lib::Result<std::string> CollectOpenNum(
    store::Executor& db, int32_t roomID, int32_t roomType, const std::string& dealKey,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The cards of a hand text in the order written: each piece split at "," parsed as a signed decimal
// (a piece that does not parse counts as -1), card = suit n/13+1, number n%13+1.
std::vector<Card> getOpenNumList(std::string_view hand);

// A stored hand as dealt: exactly five numbers 0-51. nullopt for any other text, so a round is
// never dealt short or with cards that do not exist.
std::optional<NNCardList> HandFromText(std::string_view hand);

}  // namespace qznn::engine
