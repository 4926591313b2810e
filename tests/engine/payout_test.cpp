// Settlement arithmetic on fixed hands, without sockets or a database.
#include "engine/payout.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace qznn::engine {
namespace {

using lib::Decimal;

// Card codes (suit - 1) * 13 + rank of hands whose points are known.
const std::vector<uint32_t> kSeven = {10, 23, 36, 3, 4};     // 10 10 10 | 3 4: 7 points
const std::vector<uint32_t> kEight = {18, 31, 49, 17, 30};   // 5 5 10 | 4 4: 8 points
const std::vector<uint32_t> kFive = {14, 22, 13, 15, 16};    // 1 9 K | 2 3: 5 points
const std::vector<uint32_t> kNiuNiu = {5, 44, 11, 8, 2};     // 5 5 J | 8 2: niu niu
const std::vector<uint32_t> kThree = {38, 37, 10, 27, 28};   // Q J 10 | 1 2: 3 points

Decimal D(const char* text) { return Decimal::Must(text); }

PayoutSeat seat(int32_t id, bool banker, int64_t masterMul, int64_t mul, std::vector<uint32_t> cards, const char* stake) {
    return PayoutSeat{id, banker, masterMul, mul, std::move(cards), D(stake)};
}

struct Expect {
    int32_t id;
    const char* amount;
};

struct Case {
    std::string name;
    const char* base;
    std::vector<PayoutSeat> seats;
    std::vector<Expect> want;
};

// Failures and ctest name a case by its name, not by a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PayoutCases : public ::testing::TestWithParam<Case> {};

TEST_P(PayoutCases, AmountsAfterLimitsSharesAndFee) {
    const Case& c = GetParam();
    PayoutCalc got = CalcPayout(c.seats, D(c.base));
    ASSERT_TRUE(got.error.empty()) << got.error;
    EXPECT_TRUE(got.abnormal.empty());
    ASSERT_EQ(got.infos.size(), c.want.size());
    for (const Expect& w : c.want) {
        ASSERT_TRUE(got.infos.count(w.id)) << "no line for " << w.id;
        const PayoutInfo& info = got.infos.at(w.id);
        EXPECT_EQ(info.Amount, D(w.amount)) << "player " << w.id << " got " << info.Amount.String();
        EXPECT_EQ(info.PlayerID, w.id);
        bool banker = false;
        for (const auto& s : c.seats)
            if (s.PlayerID == w.id) banker = s.IsMaster;
        EXPECT_EQ(info.IsMaster, banker);
    }
}

INSTANTIATE_TEST_SUITE_P(
    FixedHands, PayoutCases,
    ::testing::Values(
        // Banker bid 2 with 7 points; A (x4, 8 points) wins 48, B (x1, 5 points) loses 12.
        Case{"WorkedExample", "3",
             {seat(1, true, 2, 1, kSeven, "2160"), seat(2, false, 1, 4, kEight, "2160"),
              seat(3, false, 1, 1, kFive, "2160")},
             {{1, "-36"}, {2, "45.6"}, {3, "-12"}}},
        // The banker's stake of 20 cannot pay 36: A gets the pool of 20 + 12 less the fee.
        Case{"WorkedExampleWithShortfall", "3",
             {seat(1, true, 2, 1, kSeven, "20"), seat(2, false, 1, 4, kEight, "2160"),
              seat(3, false, 1, 1, kFive, "2160")},
             {{1, "-20"}, {2, "30.4"}, {3, "-12"}}},
        // Two winners share the pool by their wins, each share cut to 16 places half away from zero.
        Case{"ShortfallSharesRoundedTo16Places", "3",
             {seat(1, true, 2, 1, kSeven, "20"), seat(2, false, 1, 4, kEight, "2160"),
              seat(3, false, 1, 1, kNiuNiu, "2160"), seat(4, false, 1, 1, kFive, "2160")},
             {{1, "-20"}, {2, "22.10909090909090992"}, {3, "8.29090909090909008"}, {4, "-12"}}},
        // 5 x 3 x 4 x 3 = 180 against a stake of 50: the win is 50 less the fee, the loss 50.
        Case{"WinLimitedToStake", "5",
             {seat(1, true, 3, 1, kSeven, "2160"), seat(2, false, 1, 4, kNiuNiu, "50")},
             {{1, "-50"}, {2, "47.5"}}},
        Case{"LossLimitedToStake", "5",
             {seat(1, true, 3, 1, kNiuNiu, "2160"), seat(2, false, 1, 4, kSeven, "50")},
             {{1, "47.5"}, {2, "-50"}}},
        // Equal highest cards are a draw: nobody pays, no fee.
        Case{"DrawSettlesZero", "3",
             {seat(1, true, 3, 1, kSeven, "2160"), seat(2, false, 1, 15, kSeven, "2160")},
             {{1, "0"}, {2, "0"}}},
        Case{"MultiplierZeroWinsNothing", "3",
             {seat(1, true, 3, 1, kSeven, "2160"), seat(2, false, 1, 0, kEight, "2160")},
             {{1, "0"}, {2, "0"}}},
        Case{"MultiplierZeroLosesNothing", "3",
             {seat(1, true, 3, 1, kEight, "2160"), seat(2, false, 1, 0, kSeven, "2160")},
             {{1, "0"}, {2, "0"}}},
        // The banker's net win pays the fee: +12 (from B) -> 11.4; a net loss pays none.
        Case{"BankerFeeOnNetWinOnly", "3",
             {seat(1, true, 2, 1, kSeven, "2160"), seat(3, false, 1, 1, kFive, "2160")},
             {{1, "11.4"}, {3, "-12"}}},
        // A banker alone settles 0.
        Case{"BankerAloneSettlesZero", "3", {seat(7, true, 1, 1, kFive, "2160")}, {{7, "0"}}},
        // The banker is the seat marked banker, wherever it sits.
        Case{"BankerInLastChair", "3",
             {seat(3, false, 1, 1, kFive, "2160"), seat(2, false, 1, 4, kEight, "2160"),
              seat(1, true, 2, 1, kSeven, "2160")},
             {{1, "-36"}, {2, "45.6"}, {3, "-12"}}}),
    [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

TEST(Payout, ShareAboveThreeThousandIsReportedNotSettled) {
    // Banker (stake 1000, bid 3, 5 points) against A (x15, 8 points: 100*3*15*2 = 9000) and
    // B (x11, 3 points: loses 3300): the pool of 4300 would go to A alone.
    std::vector<PayoutSeat> seats = {seat(1, true, 3, 1, kFive, "1000"), seat(2, false, 1, 15, kEight, "72000"),
                                     seat(3, false, 1, 11, kThree, "72000")};
    PayoutCalc got = CalcPayout(seats, D("100"));
    ASSERT_EQ(got.abnormal.size(), 1u);
    EXPECT_EQ(got.abnormal[0].PlayerID, 2);
    EXPECT_EQ(got.abnormal[0].Amount, D("4300"));

    // With 3000 exactly the share is not abnormal (B's loss of 2000 plus the stake of 1000).
    seats[2] = seat(3, false, 1, 11, kThree, "2000");
    got = CalcPayout(seats, D("100"));
    EXPECT_TRUE(got.abnormal.empty());
    EXPECT_EQ(got.infos.at(2).Amount, D("2850"));
}

TEST(Payout, NoBankerIsAnError) {
    PayoutCalc got = CalcPayout({seat(1, false, 1, 1, kFive, "10"), seat(2, false, 1, 1, kSeven, "10")}, D("3"));
    EXPECT_FALSE(got.error.empty());
    EXPECT_TRUE(got.infos.empty());
}

}  // namespace
}  // namespace qznn::engine
