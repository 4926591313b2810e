// Settlement arithmetic on fixed hands, without sockets or a database.
#include "engine/round/payout.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace qznn::engine::round {
namespace {

using lib::Decimal;

// Card codes (suit - 1) * 13 + rank of hands whose points are known.
const std::vector<uint32_t> kSeven = {10, 23, 36, 3, 4};    // 10 10 10 | 3 4: 7 points
const std::vector<uint32_t> kEight = {18, 31, 49, 17, 30};  // 5 5 10 | 4 4: 8 points
const std::vector<uint32_t> kFive = {14, 22, 13, 15, 16};   // 1 9 K | 2 3: 5 points
const std::vector<uint32_t> kNiuNiu = {5, 44, 11, 8, 2};    // 5 5 J | 8 2: niu niu
const std::vector<uint32_t> kThree = {38, 37, 10, 27, 28};  // Q J 10 | 1 2: 3 points

Decimal D(const char* text) {
    return Decimal::Must(text);
}

PayoutSeat seat(int32_t id, bool banker, int64_t masterMul, int64_t mul, std::vector<uint32_t> cards,
                const char* stake) {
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
    std::vector<int32_t> abnormal = {};  // players whose shortfall share passed 3000
};

// Failures and ctest name a case by its name, not by a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class PayoutCases : public ::testing::TestWithParam<Case> {};

TEST_P(PayoutCases, AmountsAfterLimitsSharesAndFee) {
    const Case& c = GetParam();
    PayoutCalc got = CalcPayout(c.seats, D(c.base));
    ASSERT_FALSE(got.error) << got.error;
    std::vector<int32_t> abnormal;
    for (const PayoutInfo& info : got.abnormal) abnormal.push_back(info.PlayerID);
    EXPECT_EQ(abnormal, c.abnormal);
    ASSERT_EQ(got.infos.size(), c.want.size());
    // Whole cents, and the fee (what the losers lost and the winners did not get) is 5% of the
    // losses give or take the half cent each winner's rounding may move.
    Decimal won, lost;
    int winners = 0;
    for (const auto& [id, info] : got.infos) {
        EXPECT_EQ(info.Amount, info.Amount.Round(2)) << "player " << id << " got " << info.Amount.String();
        (info.Amount.Sign() > 0 ? won : lost) += info.Amount;
        winners += info.Amount.Sign() > 0;
    }
    const Decimal fee = -(won + lost);
    EXPECT_FALSE(fee.IsNegative()) << "fee " << fee.String();
    EXPECT_LE((fee + lost * kFeeRate).Abs(), D("0.005") * Decimal(winners)) << "fee " << fee.String();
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
        Case{"WorkedExample",
             "3",
             {seat(1, true, 2, 1, kSeven, "2160"), seat(2, false, 1, 4, kEight, "2160"),
              seat(3, false, 1, 1, kFive, "2160")},
             {{1, "-36"}, {2, "45.6"}, {3, "-12"}}},
        // The banker's stake of 20 cannot pay 36: A gets the pool of 20 + 12 less the fee.
        Case{"WorkedExampleWithShortfall",
             "3",
             {seat(1, true, 2, 1, kSeven, "20"), seat(2, false, 1, 4, kEight, "2160"),
              seat(3, false, 1, 1, kFive, "2160")},
             {{1, "-20"}, {2, "30.4"}, {3, "-12"}}},
        // Two winners share the pool of 32 by their wins (48 and 18): 22.109... and 8.290... after
        // the fee, 22.11 and 8.29 to the cent; the fee is 1.60.
        Case{"ShortfallSharesInWholeCents",
             "3",
             {seat(1, true, 2, 1, kSeven, "20"), seat(2, false, 1, 4, kEight, "2160"),
              seat(3, false, 1, 1, kNiuNiu, "2160"), seat(4, false, 1, 1, kFive, "2160")},
             {{1, "-20"}, {2, "22.11"}, {3, "8.29"}, {4, "-12"}}},
        // Three equal wins of 6 share the banker's 10: 3.1666... each after the fee, 3.17 each to the
        // cent; the fee is what is left, 0.49.
        Case{"EqualSharesRoundAlike",
             "3",
             {seat(1, true, 1, 1, kFive, "10"), seat(2, false, 1, 1, kEight, "2160"),
              seat(3, false, 1, 1, kEight, "2160"), seat(4, false, 1, 1, kEight, "2160")},
             {{1, "-10"}, {2, "3.17"}, {3, "3.17"}, {4, "3.17"}}},
        // A win of 48 limited to a stake of 12.30 keeps 11.685, 11.69 rounded half away from zero
        // (not cut to 11.68); the fee is 0.61.
        Case{"StakeLimitedWinRoundsHalfAwayFromZero",
             "3",
             {seat(1, true, 2, 1, kSeven, "2160"), seat(2, false, 1, 4, kEight, "12.30")},
             {{1, "-12.3"}, {2, "11.69"}}},
        // A stake of 50.01 limits a win of 180: the fee on 50.01 is 2.5005, 2.50 to the cent.
        Case{"WinLimitedToAStakeWithCents",
             "5",
             {seat(1, true, 3, 1, kSeven, "2160"), seat(2, false, 1, 4, kNiuNiu, "50.01")},
             {{1, "-50.01"}, {2, "47.51"}}},
        // The banker's win of 11.99 (a stake with cents) pays a fee of 0.5995, 0.60 to the cent.
        Case{"BankerWinFromAStakeWithCents",
             "3",
             {seat(1, true, 2, 1, kSeven, "2160"), seat(3, false, 1, 1, kFive, "11.99")},
             {{1, "11.39"}, {3, "-11.99"}}},
        // A share above 3000 is reported and settled as computed: the short banker (stake 1000, bid
        // 3, 5 points) loses its stake; A (x15, 8 points: 9000) gets the pool of 1000 + B's 3300.
        Case{"AbnormalShareSettledAsComputed",
             "100",
             {seat(1, true, 3, 1, kFive, "1000"), seat(2, false, 1, 15, kEight, "72000"),
              seat(3, false, 1, 11, kThree, "72000")},
             {{1, "-1000"}, {2, "4085"}, {3, "-3300"}},
             {2}},
        // In a room of base 1000 a banker who could stake only 1000 against A's win of 90000 and
        // B's loss of 33000 loses the 1000; A gets 34000 less the fee.
        Case{"BaseThousandShortfall",
             "1000",
             {seat(1, true, 3, 1, kFive, "1000"), seat(2, false, 1, 15, kEight, "720000"),
              seat(3, false, 1, 11, kThree, "720000")},
             {{1, "-1000"}, {2, "32300"}, {3, "-33000"}},
             {2}},
        // 5 x 3 x 4 x 3 = 180 against a stake of 50: the win is 50 less the fee, the loss 50.
        Case{"WinLimitedToStake",
             "5",
             {seat(1, true, 3, 1, kSeven, "2160"), seat(2, false, 1, 4, kNiuNiu, "50")},
             {{1, "-50"}, {2, "47.5"}}},
        Case{"LossLimitedToStake",
             "5",
             {seat(1, true, 3, 1, kNiuNiu, "2160"), seat(2, false, 1, 4, kSeven, "50")},
             {{1, "47.5"}, {2, "-50"}}},
        // Equal highest cards are a draw: nobody pays, no fee.
        Case{"DrawSettlesZero",
             "3",
             {seat(1, true, 3, 1, kSeven, "2160"), seat(2, false, 1, 15, kSeven, "2160")},
             {{1, "0"}, {2, "0"}}},
        Case{"MultiplierZeroWinsNothing",
             "3",
             {seat(1, true, 3, 1, kSeven, "2160"), seat(2, false, 1, 0, kEight, "2160")},
             {{1, "0"}, {2, "0"}}},
        Case{"MultiplierZeroLosesNothing",
             "3",
             {seat(1, true, 3, 1, kEight, "2160"), seat(2, false, 1, 0, kSeven, "2160")},
             {{1, "0"}, {2, "0"}}},
        // The banker's net win pays the fee: +12 (from B) -> 11.4; a net loss pays none.
        Case{"BankerFeeOnNetWinOnly",
             "3",
             {seat(1, true, 2, 1, kSeven, "2160"), seat(3, false, 1, 1, kFive, "2160")},
             {{1, "11.4"}, {3, "-12"}}},
        // A banker alone settles 0.
        Case{"BankerAloneSettlesZero", "3", {seat(7, true, 1, 1, kFive, "2160")}, {{7, "0"}}},
        // The banker is the seat marked banker, wherever it sits.
        Case{"BankerInLastChair",
             "3",
             {seat(3, false, 1, 1, kFive, "2160"), seat(2, false, 1, 4, kEight, "2160"),
              seat(1, true, 2, 1, kSeven, "2160")},
             {{1, "-36"}, {2, "45.6"}, {3, "-12"}}}),
    [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

TEST(Payout, AShareOfExactlyThreeThousandIsNotAbnormal) {
    // The banker's 1000 and B's loss of 2000 (its whole stake) go to A: 3000, not above.
    PayoutCalc got = CalcPayout({seat(1, true, 3, 1, kFive, "1000"), seat(2, false, 1, 15, kEight, "72000"),
                                 seat(3, false, 1, 11, kThree, "2000")},
                                D("100"));
    EXPECT_TRUE(got.abnormal.empty());
    EXPECT_EQ(got.infos.at(2).Amount, D("2850"));
}

TEST(Payout, NoBankerIsAnError) {
    PayoutCalc got =
        CalcPayout({seat(1, false, 1, 1, kFive, "10"), seat(2, false, 1, 1, kSeven, "10")}, D("3"));
    EXPECT_TRUE(got.error);
    EXPECT_TRUE(got.infos.empty());
}

}  // namespace
}  // namespace qznn::engine::round
