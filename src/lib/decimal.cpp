/*
 * Exact decimal arithmetic on an arbitrary-size integer coefficient and a count of fraction
 * digits, so a value is coefficient / 10^scale. Addition, subtraction and comparison first bring
 * both operands to the larger scale, while multiplication adds the scales; none of these rounds.
 * Digits are given up in Round, Truncate and Div, and text output goes through StringFixed, which
 * rounds first. Trailing zeros stay in the stored value, so one number can have several
 * representations, and String drops them only when printing.
 */
#include "lib/decimal.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace qznn::lib {
namespace {

using boost::multiprecision::cpp_int;

// Powers up to 10^63 come from a table built once. A larger one lives in a per-thread variable, so
// its reference holds only until the same thread next asks for a power above 63: use it at once
// and don't keep two.
const cpp_int& Pow10(uint32_t n) {
    static const auto kTable = [] {
        std::array<cpp_int, 64> t;
        t[0] = 1;
        for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
        return t;
    }();
    if (n < kTable.size()) return kTable[n];
    thread_local cpp_int big;
    big = boost::multiprecision::pow(cpp_int(10), n);
    return big;
}

int SignOf(const cpp_int& v) {
    return v.sign();
}

// num / den rounded half away from zero; den != 0.
cpp_int DivRoundHalfAway(const cpp_int& num, const cpp_int& den) {
    cpp_int q, r;
    boost::multiprecision::divide_qr(num, den, q, r);  // truncates toward zero
    // The sign comes from the operands because q may have truncated to 0: -5 / 10 gives q = 0 and
    // r = -5, and the tie must still become -1.
    if (r != 0 && 2 * abs(r) >= abs(den)) q += SignOf(num) * SignOf(den);
    return q;
}

// The coefficient of `d` brought to `scale` (>= d's scale).
cpp_int Rescaled(const Decimal& d, uint32_t scale) {
    // The subtraction is unsigned, so a scale below d's would wrap to a huge exponent.
    return d.Coefficient() * Pow10(scale - d.Scale());
}

uint32_t AddScales(uint32_t a, uint32_t b) {
    // Summed in 64 bits so that an overflow is seen rather than wrapping to a small, wrong scale.
    uint64_t s = uint64_t(a) + b;
    if (s > std::numeric_limits<uint32_t>::max()) throw std::overflow_error("decimal scale overflow");
    return uint32_t(s);
}

}  // namespace

Decimal::Decimal(int64_t units) : coef_(units) {}

Decimal Decimal::FromUnits(cpp_int coefficient, uint32_t scale) {
    Decimal d;
    d.coef_ = std::move(coefficient);
    d.scale_ = scale;
    return d;
}

// Takes an optional sign, digits and at most one point; exponents and spaces are refused. ".5" and
// "5." are accepted, "." and "" are not. The scale counts every fraction digit, so "1.50" becomes
// 150 at scale 2.
std::optional<Decimal> Decimal::Parse(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    std::string digits;
    digits.reserve(text.size());
    uint32_t scale = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            digits += c;
            if (point) ++scale;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    if (digits.empty()) return std::nullopt;
    // cpp_int reads a leading 0 as octal and "0x" as hex: hand it plain decimal digits only.
    auto first = digits.find_first_not_of('0');
    Decimal d;
    d.coef_ = first == std::string::npos ? cpp_int(0) : cpp_int(digits.substr(first));
    if (negative) d.coef_ = -d.coef_;
    d.scale_ = scale;
    return d;
}

Decimal Decimal::Must(std::string_view text) {
    auto d = Parse(text);
    if (!d) throw std::invalid_argument("not a decimal: \"" + std::string(text) + "\"");
    return *std::move(d);
}

std::string Decimal::String() const {
    // Drop trailing zeros of the fraction, then print at the remaining scale.
    cpp_int c = coef_;
    uint32_t s = scale_;
    // The s > 0 test keeps the zeros of whole numbers (100 stays 100) and ends the loop for a zero
    // coefficient.
    while (s > 0 && c % 10 == 0) {
        c /= 10;
        --s;
    }
    return FromUnits(std::move(c), s).StringFixed(s);
}

std::string Decimal::StringFixed(uint32_t places) const {
    Decimal r = Round(places);
    cpp_int c = Rescaled(r, places);
    // Read after rounding, so -0.004 at two places prints "0.00" without a minus.
    bool negative = c < 0;
    std::string digits = cpp_int(abs(c)).str();
    // Leaves at least one digit before the point: 0.05 at two places has digits "5", padded to
    // "005" and printed as "0.05".
    if (digits.size() <= places) digits.insert(0, places + 1 - digits.size(), '0');
    std::string out = negative ? "-" : "";
    out += digits.substr(0, digits.size() - places);
    if (places > 0) {
        out += '.';
        out += digits.substr(digits.size() - places);
    }
    return out;
}

// A value with fewer fraction digits is returned as it is; its scale is not raised to `places`.
Decimal Decimal::Round(uint32_t places) const {
    if (scale_ <= places) return *this;
    return FromUnits(DivRoundHalfAway(coef_, Pow10(scale_ - places)), places);
}

Decimal Decimal::Truncate(uint32_t places) const {
    if (scale_ <= places) return *this;
    // Integer division drops the remainder toward zero: -1.29 at one place gives -1.2.
    return FromUnits(coef_ / Pow10(scale_ - places), places);
}

Decimal Decimal::Div(const Decimal& divisor, uint32_t places) const {
    if (divisor.IsZero()) throw std::domain_error("decimal division by zero");
    // (a / 10^sa) / (b / 10^sb) * 10^places = a * 10^(sb + places) / (b * 10^sa)
    cpp_int num = coef_ * Pow10(AddScales(divisor.scale_, places));
    // Both sides are whole numbers, so the quotient is rounded just once. For 1.5 / 0.25 at one
    // place: 15 * 10^3 over 25 * 10^1 is 60, which is 6.0.
    cpp_int den = divisor.coef_ * Pow10(scale_);
    return FromUnits(DivRoundHalfAway(num, den), places);
}

double Decimal::ToDouble() const {
    // Through text so the result is the double nearest the exact value.
    std::string text = String();
    double v = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
        return IsNegative() ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity();
    }
    return v;
}

int Decimal::Sign() const {
    return SignOf(coef_);
}

Decimal Decimal::Abs() const {
    return FromUnits(abs(coef_), scale_);
}

Decimal Decimal::operator-() const {
    return FromUnits(-coef_, scale_);
}

Decimal operator+(const Decimal& a, const Decimal& b) {
    uint32_t s = std::max(a.scale_, b.scale_);
    return Decimal::FromUnits(Rescaled(a, s) + Rescaled(b, s), s);
}

Decimal operator-(const Decimal& a, const Decimal& b) {
    uint32_t s = std::max(a.scale_, b.scale_);
    return Decimal::FromUnits(Rescaled(a, s) - Rescaled(b, s), s);
}

Decimal operator*(const Decimal& a, const Decimal& b) {
    return Decimal::FromUnits(a.coef_ * b.coef_, AddScales(a.scale_, b.scale_));
}

bool operator==(const Decimal& a, const Decimal& b) {
    return (a <=> b) == 0;
}

// Compares values, not representations: 1.5 is rescaled to 150 and equals 1.50.
std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    if (a.scale_ == b.scale_) return a.coef_.compare(b.coef_) <=> 0;
    uint32_t s = std::max(a.scale_, b.scale_);
    return Rescaled(a, s).compare(Rescaled(b, s)) <=> 0;
}

void PrintTo(const Decimal& d, std::ostream* os) {
    *os << d.String();
}

}  // namespace qznn::lib
