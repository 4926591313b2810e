// Byte helpers shared by the codec tests.
#pragma once

#include <random>
#include <string>
#include <string_view>

namespace qznn::lib::testing {

inline std::string FromHex(std::string_view hex) {
    std::string out;
    // Digits sort before letters in ASCII, and the bit 0x20 turns "A" into "a". Nothing is
    // validated, so pass hex digits only.
    auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    // An odd last digit is dropped, and empty input gives an empty string.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(val(hex[i]) << 4 | val(hex[i + 1]));
    return out;
}

inline std::string ToHex(std::string_view bytes) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    // Unsigned, so that fb >> 4 is index 15 and not negative.
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Incompressible bytes, the same on every run.
inline std::string RandomBytes(std::size_t n, unsigned seed = 7) {
    // The standard fixes this generator's output for a given seed.
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xff);
    return out;
}

}  // namespace qznn::lib::testing
