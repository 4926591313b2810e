/*
 * Pins down what Decimal does with text, rounding, division, exact arithmetic and conversion to
 * double. Tables feed strings through D or Decimal::Parse and compare the result's String() form,
 * which drops trailing zeros, so a failure shows an amount rather than a scale. Round, StringFixed
 * and Div move halves away from zero, while Truncate drops digits toward zero. Equality and order
 * go by value, so operands of different scale can be equal.
 */
#include "lib/decimal.hpp"

#include "../common/has_value.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace qznn::lib {
namespace {

// For literals known to be well formed: Must throws on text such as 1e5, so a typo in a table
// raises an exception instead of comparing some other amount.
Decimal D(std::string_view s) {
    return Decimal::Must(s);
}

TEST(Decimal, ParseAndPrintPlainText) {
    struct Case {
        const char* in;
        const char* shortest;
    };
    // Digits may be missing on one side of the point, and leading zeros, a plus sign and the sign
    // of zero are lost in printing. The last value has 30 integer digits, far more than a 64-bit
    // integer holds.
    const Case cases[] = {
        {"12.5", "12.5"},
        {"12.50", "12.5"},
        {"-3", "-3"},
        {"0", "0"},
        {"-0", "0"},
        {"0.000", "0"},
        {".5", "0.5"},
        {"-.5", "-0.5"},
        {"5.", "5"},
        {"+7.25", "7.25"},
        {"100", "100"},
        {"007.10", "7.1"},
        {"09.5", "9.5"},
        {"-0.001", "-0.001"},
        {"123456789012345678901234567890.5", "123456789012345678901234567890.5"},
    };
    for (const auto& c : cases) {
        auto d = Decimal::Parse(c.in);
        ASSERT_HAS_VALUE(d) << c.in;
        EXPECT_EQ(d->String(), c.shortest) << c.in;
    }
    // The whole text must be one number: nothing is trimmed and no valid prefix is taken, so "1 "
    // does not give 1, nor "1.2.3" give 1.2. A sign or point needs at least one digit with it.
    for (const char* bad :
         {"", "-", "+", ".", "-.", "1e5", " 1", "1 ", "1.2.3", "abc", "0x10", "1,5", "--1", "∞"}) {
        EXPECT_FALSE(Decimal::Parse(bad)) << '"' << bad << '"';
    }
    EXPECT_THROW(Decimal::Must("1e5"), std::invalid_argument);
    EXPECT_EQ(Decimal(-42).String(), "-42");
    // The second argument is the scale: 1250 units at 2 places are 1250 / 100 = 12.50, printed as
    // 12.5.
    EXPECT_EQ(Decimal::FromUnits(1250, 2).String(), "12.5");
}

TEST(Decimal, RoundHalfAwayFromZeroAndTruncateTowardZero) {
    struct Case {
        const char* in;
        uint32_t places;
        const char* rounded;
        const char* cut;
    };
    // The doubles nearest 1.005 and 2.675 lie just below them, so rounding by way of double would
    // give 1 and 2.67. In decimal, 1.005 is exactly 100.5 hundredths and goes to 101. A result of
    // zero prints without a sign, as when -0.005 is cut.
    const Case cases[] = {
        {"1.005", 2, "1.01", "1"},
        {"-1.005", 2, "-1.01", "-1"},
        {"1.004", 2, "1", "1"},
        {"-1.004", 2, "-1", "-1"},
        {"2.675", 2, "2.68", "2.67"},
        {"-2.675", 2, "-2.68", "-2.67"},
        {"0.125", 2, "0.13", "0.12"},
        {"1.009", 2, "1.01", "1"},
        {"-1.009", 2, "-1.01", "-1"},
        {"12.345", 2, "12.35", "12.34"},
        {"-0.001", 2, "0", "0"},
        {"-0.005", 2, "-0.01", "0"},
        {"2.5", 0, "3", "2"},
        {"-2.5", 0, "-3", "-2"},
        {"-1.49", 0, "-1", "-1"},
        {"0.5", 0, "1", "0"},
        {"3", 2, "3", "3"},
        {"12.5", 2, "12.5", "12.5"},
        {"99.995", 2, "100", "99.99"},
        {"-99.995", 2, "-100", "-99.99"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(D(c.in).Round(c.places).String(), c.rounded) << c.in << " round " << c.places;
        EXPECT_EQ(D(c.in).Truncate(c.places).String(), c.cut) << c.in << " cut " << c.places;
        // Only an upper bound: 3 rounded to 2 places may keep scale 0 or take up to 2, and either
        // passes.
        EXPECT_LE(D(c.in).Round(c.places).Scale(), std::max(c.places, D(c.in).Scale()));
    }
}

TEST(Decimal, StringFixedHasExactlyTheGivenPlaces) {
    struct Case {
        const char* in;
        uint32_t places;
        const char* out;
    };
    // Rounds first, then pads: 1234.5678 becomes 1234.57 and 1.1 at 4 places becomes 1.1000. A
    // value that rounds to zero loses its sign, and 0 places print no point.
    const Case cases[] = {
        {"3", 2, "3.00"},     {"12.5", 2, "12.50"},  {"0", 2, "0.00"},       {"-0.5", 2, "-0.50"},
        {"0.005", 2, "0.01"}, {"-0.004", 2, "0.00"}, {"-0.005", 2, "-0.01"}, {"1234.5678", 2, "1234.57"},
        {"7.5", 0, "8"},      {"1.1", 4, "1.1000"},  {"-12", 1, "-12.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(D(c.in).StringFixed(c.places), c.out) << c.in;
}

TEST(Decimal, DivideToPlacesRoundingHalfAway) {
    struct Case {
        const char* a;
        const char* b;
        uint32_t places;
        const char* out;
    };
    // The digit after the last place decides: 1 / -8 is -0.125, so 2 places give -0.13, while
    // 0.001 / 3000 is about a third of a millionth and vanishes at 6 places.
    const Case cases[] = {
        {"1", "3", 16, "0.3333333333333333"},
        {"2", "3", 16, "0.6666666666666667"},
        {"-2", "3", 16, "-0.6666666666666667"},
        {"2", "-3", 16, "-0.6666666666666667"},
        {"-2", "-3", 16, "0.6666666666666667"},
        {"10", "4", 0, "3"},
        {"-10", "4", 0, "-3"},
        {"1", "-8", 2, "-0.13"},
        {"7.5", "0.25", 2, "30"},
        {"0.001", "1000", 6, "0.000001"},
        {"0.001", "3000", 6, "0"},
        {"22", "7", 16, "3.1428571428571429"},
    };
    for (const auto& c : cases) {
        Decimal q = D(c.a).Div(D(c.b), c.places);
        EXPECT_EQ(q.String(), c.out) << c.a << " / " << c.b;
        // The quotient keeps the requested scale even when its digits are zeros: 7.5 / 0.25 prints
        // as 30 but has scale 2.
        EXPECT_EQ(q.Scale(), c.places);
    }
    EXPECT_THROW(D("1").Div(D("0.00"), 2), std::domain_error);
}

TEST(Decimal, ExactArithmeticAndComparison) {
    EXPECT_EQ((D("0.1") + D("0.2")).String(), "0.3");
    EXPECT_EQ(D("0.1") + D("0.2"), D("0.3"));
    EXPECT_EQ((D("1.5") - D("2.25")).String(), "-0.75");
    EXPECT_EQ((D("1.5") * D("-0.2")).String(), "-0.3");
    EXPECT_EQ((D("-3") * D("-3")).String(), "9");
    // The cents carry into the integer part: .12 + .88 makes 1.00. Counted in hundredths the
    // amount has 22 digits, past the range of 64 bits.
    EXPECT_EQ((D("12345678901234567890.12") + D("0.88")).String(), "12345678901234567891");
    EXPECT_EQ((-D("4.5")).String(), "-4.5");
    EXPECT_EQ(D("-4.5").Abs().String(), "4.5");

    // A default-constructed Decimal is zero and can start a sum: 0 + 10.01 - 0.02 = 9.99.
    Decimal acc;
    acc += D("10.01");
    acc -= D("0.02");
    EXPECT_EQ(acc.String(), "9.99");

    EXPECT_EQ(D("1.50"), D("1.5"));
    EXPECT_NE(D("1.51"), D("1.5"));
    EXPECT_LT(D("-1"), D("0.5"));
    EXPECT_GT(D("2.10"), D("2.09"));
    EXPECT_LT(D("-2.10"), D("-2.09"));
    EXPECT_EQ(D("0.00").Sign(), 0);
    EXPECT_TRUE(D("-0.01").IsNegative());
    EXPECT_TRUE(D("0.000").IsZero());
}

TEST(Decimal, ToDoubleIsNearestDouble) {
    // Exact comparison, not a near one: the conversion must land on the very double the compiler
    // picks for the literal.
    EXPECT_EQ(D("0.1").ToDouble(), 0.1);
    EXPECT_EQ(D("12.50").ToDouble(), 12.5);
    EXPECT_EQ(D("-3.33").ToDouble(), -3.33);
    EXPECT_EQ(D("0").ToDouble(), 0.0);
    EXPECT_EQ(D("123456789.12").ToDouble(), 123456789.12);
    // 10 to the power 400 is past the largest double, about 1.8e308, and the overflow gives
    // infinity instead of throwing.
    EXPECT_EQ(D("1" + std::string(400, '0')).ToDouble(), std::numeric_limits<double>::infinity());
}

// A failed comparison shows the amounts, inside containers and optionals too, not their bytes.
TEST(Decimal, TestFailuresPrintTheAmount) {
    EXPECT_EQ(::testing::PrintToString(D("-12.30")), "-12.3");
    EXPECT_EQ(::testing::PrintToString(std::vector<Decimal>{D("1"), D("0.05")}), "{ 1, 0.05 }");
    EXPECT_EQ(::testing::PrintToString(std::optional<Decimal>(D("7.25"))), "(7.25)");
}

}  // namespace
}  // namespace qznn::lib
