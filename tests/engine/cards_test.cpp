/*
 * Pins the card rules of the engine with tables of hands and expected results. The tests climb
 * from the number, Card and code forms of one card, through points and special hands, to WinLevel,
 * which compares two hands. The hands shared by the WinLevel tests are built with C() as
 * compile-time constants. The last test also hooks the logger to check what a comparison writes.
 */
#include "engine/cards.hpp"

#include "lib/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

namespace qznn::engine {
namespace {

using Codes = std::array<uint32_t, 5>;

// Card code from a suit index 0-3 and a rank 1-13.
constexpr uint32_t C(uint32_t suitIndex, uint32_t rank) {
    // The suit index starts at 0 while Card's Suit starts at 1: C(1, 7) = 20 is Card{2, 7}.
    return suitIndex * 13 + rank;
}

TEST(CardForms, NumberCardAndCodeAgree) {
    struct Row {
        int64_t number;
        Card card;
        uint32_t code;
        uint32_t rank;
        uint32_t suitIndex;
    };
    // Concentrates on suit edges: number 12 is the last card of suit 1 (code 13) and number 13 the
    // first of suit 2 (code 14). In between, number 30 = 2*13 + 4 gives Card{3, 5} and code 31.
    const Row rows[] = {
        {0, {1, 1}, 1, 1, 0},     {51, {4, 13}, 52, 13, 3}, {12, {1, 13}, 13, 13, 0}, {13, {2, 1}, 14, 1, 1},
        {25, {2, 13}, 26, 13, 1}, {26, {3, 1}, 27, 1, 2},   {38, {3, 13}, 39, 13, 2}, {2, {1, 3}, 3, 3, 0},
        {19, {2, 7}, 20, 7, 1},   {30, {3, 5}, 31, 5, 2},   {47, {4, 9}, 48, 9, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.number);
        EXPECT_EQ(CardFromNumber(r.number), r.card);
        EXPECT_EQ(CardNumber(r.card), r.number);
        EXPECT_EQ(CardCode(r.card), r.code);
        EXPECT_EQ(CardFromCode(r.code), r.card);
        // Codes 13, 26, 39 and 52 are multiples of 13, so a bare modulo would give rank 0 here,
        // and a bare division by 13 would put the card in the next suit.
        EXPECT_EQ(CardRank(r.code), r.rank);
        EXPECT_EQ(CardSuitIndex(r.code), r.suitIndex);
    }
}

TEST(CardForms, EveryCardRoundTripsAndCodeIsNumberPlusOne) {
    for (int64_t d = 0; d < 52; ++d) {
        const Card c = CardFromNumber(d);
        // ASSERT leaves the test at the first card out of range, before the conversions below are
        // fed a bad Card.
        ASSERT_GE(c.Suit, 1);
        ASSERT_LE(c.Suit, 4);
        ASSERT_GE(c.Num, 1);
        ASSERT_LE(c.Num, 13);
        EXPECT_EQ(CardCode(c), static_cast<uint32_t>(d + 1));
        EXPECT_EQ(CardFromCode(CardCode(c)), c);
        EXPECT_EQ(CardRank(CardCode(c)), static_cast<uint32_t>(c.Num));
    }
}

TEST(GetNNCardListLimit, ReturnsCodesOfTheFirstCards) {
    const NNCardList hand{{1, 3}, {2, 7}, {3, 13}, {3, 5}, {4, 9}};
    // The codes keep the order of the hand, unsorted: Card{2, 7} is 13 + 7 = 20 and Card{4, 9} is
    // 39 + 9 = 48.
    EXPECT_THAT(GetNNCardListLimit(5, hand), testing::ElementsAre(3, 20, 39, 31, 48));
    EXPECT_THAT(GetNNCardListLimit(3, hand), testing::ElementsAre(3, 20, 39));
    EXPECT_THAT(GetNNCardListLimit(1, hand.Card1, hand.Card2, hand.Card3, hand.Card4, hand.Card5),
                testing::ElementsAre(3));
    EXPECT_TRUE(GetNNCardListLimit(0, hand).empty());
}

TEST(GetNNCardListLimitDeathTest, CountOutsideZeroToFiveIsFatal) {
    // The threadsafe style runs the test binary afresh for the child instead of carrying on from a
    // bare fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const NNCardList hand{{1, 3}, {2, 7}, {3, 13}, {3, 5}, {4, 9}};
    // The nearest counts on either side of the accepted 0 to 5.
    for (int count : {-1, 6}) {
        // The logger may write to standard output; the death test reads standard error.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                GetNNCardListLimit(count, hand);
            },
            testing::ExitedWithCode(1), "数量异常");
    }
}

// Three cards must add to a multiple of 10; the other two then give the point, their sum modulo 10
// with 0 read as 10. For {1, 2, 7, 3, 3}, 1+2+7 = 10 leaves 3+3 = 6. A result of 0 means that no
// such three exist, as in {1, 1, 2, 2, 3}, whose whole sum is only 9.
TEST(GetNiuniuPoint, Points) {
    struct Row {
        Codes ranks;
        int point;
    };
    const Row rows[] = {
        {{3, 7, 13, 5, 9}, 4},     // worked example: (3,7,13) makes 20, 5+9 = 14
        {{3, 20, 39, 31, 48}, 4},  // the same hand as card codes
        {{5, 5, 11, 8, 2}, 10},    // niu niu: 5+5+10, then 8+2
        {{10, 10, 10, 3, 5}, 8},  {{1, 2, 7, 3, 3}, 6},
        {{1, 2, 3, 4, 6}, 6},                                  // only the fifth group (1,3,6) qualifies
        {{11, 12, 13, 1, 9}, 10},                              // face cards count 10
        {{1, 2, 2, 2, 3}, 0},                                  // no group adds to a multiple of 10
        {{1, 1, 2, 2, 3}, 0},     {{13, 26, 39, 52, 12}, 10},  // codes 13, 26, 39 and 52 all read as rank 13
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.ranks));
        EXPECT_EQ(GetNiuniuPoint(r.ranks), r.point);
    }
}

// A hand is special when it has five face cards, five small cards adding to less than 10, or four
// of one rank. One match is enough, and the function does not tell which kind matched.
TEST(IsWuhuaWuXiaoSiZha, SpecialHands) {
    struct Row {
        Codes ranks;
        bool special;
    };
    const Row rows[] = {
        {{11, 12, 13, 11, 12}, true},                              // five-flower
        {{10, 11, 12, 13, 13}, false},                             // a 10 is not a face card
        {{1, 1, 2, 2, 3}, true},                                   // five-small, sum 9
        {{1, 2, 2, 2, 3}, false},                                  // sum exactly 10 does not qualify
        {{1, 1, 1, 2, 5}, false},                                  // a 5 is not small
        {{7, 7, 7, 7, 2}, true},                                   // four of a kind
        {{7, 7, 7, 7, 7}, true},                                   // five of a kind counts too
        {{13, 13, 13, 13, 12}, true},                              // four of a kind and five-flower at once
        {{1, 1, 1, 1, 5}, true},                                   // four of a kind, not small
        {{7, 7, 7, 2, 2}, false},      {{5, 5, 11, 8, 2}, false},  // niu niu is not special
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.ranks));
        EXPECT_EQ(IsWuhuaWuXiaoSiZha(r.ranks), r.special);
    }
}

// Hands used below, as card codes (no two hands of one row share a card).
constexpr Codes kExample{3, 20, 39, 31, 48};  // point 4, high K of suit 2
// Point 4 like kExample: 10+4+6 = 20, then 10+4 = 14. Both have a king as high card, so only the
// suit is left to decide.
constexpr Codes kPoint4HighKSuit3{C(3, 13), C(0, 4), C(1, 6), C(0, 10), C(1, 4)};
constexpr Codes kNiuNiu{C(0, 5), C(1, 5), C(2, 11), C(0, 8), C(0, 2)};  // ranks 5,5,11,8,2
// The three tens make 30, and 3+5 gives the point.
constexpr Codes kPoint8{C(1, 10), C(2, 10), C(3, 10), C(1, 3), C(1, 5)};
constexpr Codes kPoint6{C(2, 1), C(2, 2), C(2, 7), C(2, 3), C(3, 3)};
// The king is of suit 2 and the queen of the next hand of suit 3, so the pair shows that rank is
// compared before suit.
constexpr Codes kNoNiuHighK{C(0, 1), C(1, 2), C(1, 1), C(0, 3), C(2, 13)};  // ranks 1,2,1,3,13
constexpr Codes kNoNiuHighQ{C(3, 1), C(3, 2), C(2, 2), C(3, 4), C(3, 12)};  // ranks 1,2,2,4,12
constexpr Codes kWuhua{C(0, 11), C(1, 11), C(0, 12), C(1, 12), C(1, 13)};
// Beats kWuhua despite its name: its king is code 52 against code 26.
constexpr Codes kWuhuaLow{C(2, 11), C(3, 11), C(2, 12), C(3, 12), C(3, 13)};  // same ranks, higher suits
constexpr Codes kWuxiao{C(0, 1), C(1, 1), C(0, 2), C(1, 2), C(0, 3)};         // sum 9
constexpr Codes kWuxiaoHigh{C(2, 1), C(3, 1), C(2, 2), C(3, 2), C(2, 3)};     // same ranks, higher suits
constexpr Codes kSizha{C(0, 7), C(1, 7), C(2, 7), C(3, 7), C(2, 9)};
// Its four sixes are lower than the sevens of kSizha, yet it wins: the comparison goes by the
// highest single card, here two nines, and suit 3 beats suit 2. The rank of the four does not
// count.
constexpr Codes kSizhaLow{C(0, 6), C(1, 6), C(2, 6), C(3, 6), C(3, 9)};  // high 9 of suit 3
constexpr Codes kFourKWithQ{C(0, 13), C(1, 13), C(2, 13), C(3, 13), C(0, 12)};
constexpr Codes kWuhuaQQJJJ{C(1, 12), C(2, 12), C(0, 11), C(1, 11), C(2, 11)};
// Face cards throughout, so it is both a four of a kind and a five-flower. Its high card is a
// queen, which loses to the kings of kWuhuaKKJJJ.
constexpr Codes kFourQWithJ{C(0, 12), C(1, 12), C(2, 12), C(3, 12), C(0, 11)};
constexpr Codes kWuhuaKKJJJ{C(0, 13), C(1, 13), C(1, 11), C(2, 11), C(3, 11)};

// The level is 0 unless the left hand wins, so the loser's side does not show how much was lost.
constexpr WinResult kLose{false, false, 0};
constexpr WinResult kDraw{false, true, 0};
constexpr WinResult Win(int level) {
    return {true, false, level};
}

// Results are seen from the first argument, so both orders are checked. The winning level is 1 for
// no niu, point 4 or point 6, 2 for point 8, 3 for niu niu or for a special hand against an
// ordinary one, and 4 between two special hands. The draw rows play a hand against itself.
TEST(WinLevel, ComparesBothWays) {
    struct Row {
        const char* name;
        Codes left;
        Codes right;
        WinResult leftVsRight;
        WinResult rightVsLeft;
    };
    const Row rows[] = {
        {"equal points, equal rank, higher suit wins", kExample, kPoint4HighKSuit3, kLose, Win(1)},
        {"niu niu pays 3", kNiuNiu, kExample, Win(3), kLose},
        {"point 8 pays 2", kPoint8, kExample, Win(2), kLose},
        {"point 6 pays 1", kPoint6, kExample, Win(1), kLose},
        {"no niu wins by highest rank and pays 1", kNoNiuHighK, kNoNiuHighQ, Win(1), kLose},
        {"five-flower against niu niu pays 3", kWuhua, kNiuNiu, Win(3), kLose},
        {"five-small against an ordinary hand pays 3", kWuxiao, kPoint8, Win(3), kLose},
        {"five-flower beats four of a kind with 4", kWuhua, kSizha, Win(4), kLose},
        {"four of a kind beats five-small with 4", kSizha, kWuxiaoHigh, Win(4), kLose},
        {"five-flower beats five-small with 4", kWuhuaLow, kWuxiao, Win(4), kLose},
        {"two five-flower hands by highest card", kWuhuaLow, kWuhua, Win(4), kLose},
        {"two five-small hands by highest card", kWuxiaoHigh, kWuxiao, Win(4), kLose},
        {"two four of a kind hands by highest card", kSizhaLow, kSizha, Win(4), kLose},
        {"four-K five-flower against five-flower: neither call wins", kFourKWithQ, kWuhuaQQJJJ, kLose, kLose},
        {"five-flower with higher K against four-Q five-flower", kWuhuaKKJJJ, kFourQWithJ, Win(4), kLose},
        {"identical ordinary hands draw", kExample, kExample, kDraw, kDraw},
        {"identical special hands draw", kWuhua, kWuhua, kDraw, kDraw},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(WinLevel(r.left, r.right), r.leftVsRight);
        EXPECT_EQ(WinLevel(r.right, r.left), r.rightVsLeft);
    }
}

TEST(WinLevel, WritesThreeInfoLines) {
    std::mutex mu;
    std::vector<std::string> lines;
    // The hook holds references to mu and lines, so it must not outlive this test body. Lines of
    // other levels are skipped to keep the count below exact.
    lib::log::SetHook([&](lib::log::Level level, std::string_view line) {
        if (level != lib::log::Level::info) return;
        std::lock_guard lock(mu);
        lines.emplace_back(line);
    });
    WinLevel(kExample, kWuhua);
    // Removed before the assertions, because a failing ASSERT returns at once and would leave the
    // hook pointing at dead locals.
    lib::log::SetHook({});
    // Must be an ASSERT: the checks below index lines[0] to lines[2].
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], testing::HasSubstr("left is wx:false, right is wx:true"));
    // Logged as ranks in hand order, followed by the point: codes 3, 20, 39, 31, 48 read as 3, 7,
    // 13, 5, 9.
    EXPECT_THAT(lines[1], testing::HasSubstr("[3 7 13 5 9]:4"));
    // A special hand still gets its ordinary point in the log: five face cards count 10 apiece, so
    // 30 and then 20, which reads as 10.
    EXPECT_THAT(lines[2], testing::HasSubstr("[11 11 12 12 13]:10"));
}

}  // namespace
}  // namespace qznn::engine
