// Exact decimal amounts: an arbitrary-precision integer coefficient and a scale (digits after the
// point). Never floating point inside; ToDouble exists only for protocol fields that are doubles.
// Value type, thread-compatible.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace qznn::lib {

class Decimal {
  public:
    Decimal() = default;              // 0
    explicit Decimal(int64_t units);  // an integer amount
    static Decimal FromUnits(boost::multiprecision::cpp_int coefficient, uint32_t scale);

    // Plain decimal text: optional sign, digits, optional "." and digits ("12.5", "-3", "0", ".5").
    // Anything else (exponents, spaces, empty) is nullopt.
    static std::optional<Decimal> Parse(std::string_view text);
    // Parse for text known to be valid (constants, database columns); throws std::invalid_argument.
    static Decimal Must(std::string_view text);

    // Shortest plain text: "12.5", "-3", "0" (no trailing zeros, no exponent).
    std::string String() const;
    // Exactly `places` decimals, rounded half away from zero: 3 -> "3.00", 12.5 -> "12.50".
    std::string StringFixed(uint32_t places) const;

    Decimal Round(uint32_t places) const;     // half away from zero
    Decimal Truncate(uint32_t places) const;  // toward zero ("cut")
    // this / divisor to `places` decimals, rounded half away from zero; throws std::domain_error on 0.
    Decimal Div(const Decimal& divisor, uint32_t places) const;

    double ToDouble() const;

    int Sign() const;
    bool IsZero() const { return Sign() == 0; }
    bool IsNegative() const { return Sign() < 0; }
    Decimal Abs() const;

    Decimal operator-() const;
    friend Decimal operator+(const Decimal& a, const Decimal& b);
    friend Decimal operator-(const Decimal& a, const Decimal& b);
    friend Decimal operator*(const Decimal& a, const Decimal& b);
    Decimal& operator+=(const Decimal& b) { return *this = *this + b; }
    Decimal& operator-=(const Decimal& b) { return *this = *this - b; }

    friend bool operator==(const Decimal& a, const Decimal& b);
    friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

    const boost::multiprecision::cpp_int& Coefficient() const { return coef_; }
    uint32_t Scale() const { return scale_; }

  private:
    boost::multiprecision::cpp_int coef_ = 0;  // value = coef_ / 10^scale_
    uint32_t scale_ = 0;
};

// The amount's plain text in test failures ("12.3"), where gtest would otherwise print its bytes.
void PrintTo(const Decimal& d, std::ostream* os);

}  // namespace qznn::lib
