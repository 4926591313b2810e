/*
 * Converts between card numbers, cards and card codes, and scores and compares five-card hands.
 * WinLevel reduces both hands to ranks for the special-hand tests and the points, but takes each
 * highest card from the original codes, because a rank no longer carries its suit. Special hands
 * are settled first, then points, then the highest card. No state is kept between calls.
 */
#include "engine/cards.hpp"

#include "lib/log.hpp"

#include <fmt/ranges.h>

#include <array>

namespace qznn::engine {
namespace {

using Ranks = std::array<uint32_t, kHandSize>;

// Hands come from the engine's own five-card lists; any other length is a programming error that
// would otherwise read past the list.
void requireFive(std::span<const uint32_t> cards) {
    if (cards.size() != kHandSize) QLOG_FATAL("hand of {} cards, want 5", cards.size());
}

// Indexes without a check: callers run requireFive first.
Ranks ranksOf(std::span<const uint32_t> cards) {
    Ranks out{};
    for (int i = 0; i < kHandSize; ++i) out[i] = CardRank(cards[i]);
    return out;
}

// Face cards, ranks 11 to 13, count as ten.
uint32_t valueOf(uint32_t rank) {
    return rank > 10 ? 10 : rank;
}

// A ten is not a face card, so a single one rules the hand out.
bool isWuhua(const Ranks& r) {
    for (uint32_t x : r)
        if (x <= 10) return false;
    return true;
}

// Each rank must be below 5 and the sum below 10: 1 1 2 2 3 makes 9 and passes, 1 2 2 2 3 makes 10
// and fails. 1 1 1 1 2 passes here and in isSizha too.
bool isWuxiao(const Ranks& r) {
    uint32_t sum = 0;
    for (uint32_t x : r) {
        if (x >= 5) return false;
        sum += x;
    }
    return sum < 10;
}

bool isSizha(const Ranks& r) {
    for (uint32_t x : r) {
        int same = 0;
        // A card is also compared with itself, so `same` is the full count of its rank.
        for (uint32_t y : r) same += x == y;
        if (same >= 4) return true;
    }
    return false;
}

// The defaulted comparison follows member order, so rank must stay before suit: rank 13 of suit 0
// beats rank 12 of suit 3.
struct HighCard {
    uint32_t rank = 0;
    uint32_t suit = 0;
    auto operator<=>(const HighCard&) const = default;
};

HighCard highestOf(std::span<const uint32_t> codes) {
    // Starts at rank 0, below any real card.
    HighCard best;
    for (uint32_t code : codes) best = std::max(best, HighCard{CardRank(code), CardSuitIndex(code)});
    return best;
}

constexpr WinResult kLose{false, false, 0};
constexpr WinResult kDraw{false, true, 0};

// A draw needs the same rank and the same suit on both sides.
WinResult byHighCard(HighCard left, HighCard right, int level) {
    if (left > right) return {true, false, level};
    if (left < right) return kLose;
    return kDraw;
}

// Points 0 to 6 earn 1, 7 to 9 earn 2, and 10 earns 3.
int levelOfPoint(int point) {
    if (point == 10) return 3;
    if (point >= 7) return 2;
    return 1;
}

}  // namespace

// Number 51 gives suit 51 / 13 + 1 = 4 and rank 51 % 13 + 1 = 13; CardNumber reverses this.
Card CardFromNumber(int64_t number) {
    return Card{number / 13 + 1, number % 13 + 1};
}

int64_t CardNumber(const Card& card) {
    return (card.Suit - 1) * 13 + card.Num - 1;
}

uint32_t CardCode(const Card& card) {
    return static_cast<uint32_t>((card.Suit - 1) * 13 + card.Num);
}

Card CardFromCode(uint32_t code) {
    return Card{CardSuitIndex(code) + 1, CardRank(code)};
}

// The last rank of a suit leaves remainder 0: code 13 is rank 13, code 14 is rank 1 again.
uint32_t CardRank(uint32_t code) {
    uint32_t rank = code % 13;
    return rank == 0 ? 13 : rank;
}

uint32_t CardSuitIndex(uint32_t code) {
    // Subtracting one first keeps code 13 in suit 0, while code 14 starts suit 1.
    return (code - 1) / 13;
}

std::vector<uint32_t> GetNNCardListLimit(int count, const Card& card1, const Card& card2, const Card& card3,
                                         const Card& card4, const Card& card5) {
    if (count < 0 || count > kHandSize) QLOG_FATAL("数量异常");
    const Card* cards[kHandSize] = {&card1, &card2, &card3, &card4, &card5};
    std::vector<uint32_t> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(CardCode(*cards[i]));
    return out;
}

std::vector<uint32_t> GetNNCardListLimit(int count, const NNCardList& c) {
    return GetNNCardListLimit(count, c.Card1, c.Card2, c.Card3, c.Card4, c.Card5);
}

// Looks for three cards whose values sum to a multiple of ten; the other two give the point. Ranks
// 13 4 6 9 8 have values 10 4 6 9 8: the first three make 20, the rest make 17, so the point is 7.
int GetNiuniuPoint(std::span<const uint32_t> ranks) {
    requireFive(ranks);
    std::array<uint32_t, kHandSize> v{};
    uint32_t total = 0;
    for (int i = 0; i < kHandSize; ++i) {
        v[i] = valueOf(CardRank(ranks[i]));
        total += v[i];
    }
    // Groups in the order (1,2,3), (1,2,4), ... (3,4,5); every qualifying group gives the same point.
    for (int a = 0; a < kHandSize; ++a)
        for (int b = a + 1; b < kHandSize; ++b)
            for (int c = b + 1; c < kHandSize; ++c) {
                if ((v[a] + v[b] + v[c]) % 10 != 0) continue;
                uint32_t rest = (total - v[a] - v[b] - v[c]) % 10;
                // A remainder of 0 becomes 10, since 0 already means that no group qualified.
                return rest == 0 ? 10 : static_cast<int>(rest);
            }
    return 0;
}

bool IsWuhuaWuXiaoSiZha(std::span<const uint32_t> ranks) {
    requireFive(ranks);
    Ranks r = ranksOf(ranks);
    return isWuhua(r) || isWuxiao(r) || isSizha(r);
}

WinResult WinLevel(std::span<const uint32_t> left, std::span<const uint32_t> right) {
    requireFive(left);
    requireFive(right);
    const Ranks lr = ranksOf(left);
    const Ranks rr = ranksOf(right);
    const int lp = GetNiuniuPoint(lr);
    const int rp = GetNiuniuPoint(rr);
    const bool lSpecial = IsWuhuaWuXiaoSiZha(lr);
    const bool rSpecial = IsWuhuaWuXiaoSiZha(rr);
    const HighCard lh = highestOf(left);
    const HighCard rh = highestOf(right);

    QLOG_INFO("left is wx:{}, right is wx:{}", lSpecial, rSpecial);
    QLOG_INFO("[{}]:{}", fmt::join(lr, " "), lp);
    QLOG_INFO("[{}]:{}", fmt::join(rr, " "), rp);

    if (lSpecial && !rSpecial) return {true, false, 3};
    if (!lSpecial && rSpecial) return kLose;
    if (lSpecial && rSpecial) {
        // Order matters and is deliberately not symmetric (see the header).
        if (isWuhua(lr) && !isWuhua(rr)) return {true, false, 4};
        // Five-flower ranks above four of a kind, which ranks above five-small.
        if (isSizha(lr) && isWuhua(rr)) return kLose;
        if (isSizha(lr) && isWuxiao(rr)) return {true, false, 4};
        if (isWuxiao(lr) && !isWuxiao(rr)) return kLose;
        // Only two hands of the same kind get this far.
        return byHighCard(lh, rh, 4);
    }
    if (lp != rp) return lp > rp ? WinResult{true, false, levelOfPoint(lp)} : kLose;
    // Equal points, 0 included, fall to the highest card; two hands of point 8 still play for
    // level 2.
    return byHighCard(lh, rh, levelOfPoint(lp));
}

}  // namespace qznn::engine
