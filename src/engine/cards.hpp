// Cards and the evaluation of five-card hands.
//
// One card has three forms: the card number 0-51 of a stored hand ("open number"), the in-memory
// Card (Suit 1-4, Num 1-13) and the card code 1-52 sent in every protocol CardList; the code is the
// number plus one. Evaluation reads ranks and suits from card codes. Pure functions: no engine state,
// no lock, callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qznn::engine {

struct Card {
    int64_t Suit = 0;  // 1-4, only the order matters (4 highest)
    int64_t Num = 0;   // 1-13; 1 is the lowest card, 11-13 the face cards

    friend bool operator==(const Card&, const Card&) = default;
};

// A hand in deal order.
struct NNCardList {
    Card Card1;
    Card Card2;
    Card Card3;
    Card Card4;
    Card Card5;

    friend bool operator==(const NNCardList&, const NNCardList&) = default;
};

inline constexpr int kHandSize = 5;

// Conversions between the three forms; each expects a value in its range.
Card CardFromNumber(int64_t number);   // 0-51
int64_t CardNumber(const Card& card);  // 0-51
uint32_t CardCode(const Card& card);   // 1-52
Card CardFromCode(uint32_t code);      // 1-52

// From a card code (or a rank, which reads as itself): the rank 1-13 and the suit index 0-3.
uint32_t CardRank(uint32_t code);
uint32_t CardSuitIndex(uint32_t code);

// The card codes of the first `count` cards, in order. A count outside 0-5 is a programming error
// and ends the process ("数量异常").
std::vector<uint32_t> GetNNCardListLimit(int count, const Card& card1, const Card& card2, const Card& card3,
                                         const Card& card4, const Card& card5);
std::vector<uint32_t> GetNNCardListLimit(int count, const NNCardList& cards);

// The point 0-10 of five ranks or card codes (10 is niu niu, 0 no niu).
int GetNiuniuPoint(std::span<const uint32_t> ranks);

// Whether five ranks (or card codes) form a special hand: five-flower, five-small or four of a kind.
bool IsWuhuaWuXiaoSiZha(std::span<const uint32_t> ranks);

struct WinResult {
    bool win = false;   // the left hand beats the right one
    bool draw = false;  // neither beats the other
    int level = 0;      // multiplier the left hand earns by winning, 0 when it does not win

    friend bool operator==(const WinResult&, const WinResult&) = default;
};

// Compares two hands of five card codes and writes three info lines. Not symmetric: both a call and
// its swapped call can report that the left hand does not win (four-of-a-kind five-flower against
// another five-flower); the caller swaps the hands to learn the right hand's level.
WinResult WinLevel(std::span<const uint32_t> left, std::span<const uint32_t> right);

}  // namespace qznn::engine
