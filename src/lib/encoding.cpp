/*
 * Turns bytes into padded Base64 text and back. Both directions work from one alphabet string: the
 * encoder indexes it directly, and the decoder uses a 256-entry reverse table built from it at
 * compile time, so the two cannot drift apart. Decoding is a single pass that gathers 6-bit values
 * into a 24-bit group and returns at the first error, so no partial output reaches the caller.
 */
#include "lib/encoding.hpp"

#include <array>

namespace qznn::lib {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The markers are negative so that one signed lookup separates them from the data values 0 to 63.
constexpr int8_t kPad = -2;
constexpr int8_t kSkip = -3;
constexpr int8_t kBad = -1;

constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = kBad;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    t['='] = kPad;
    t['\r'] = kSkip;
    t['\n'] = kSkip;
    return t;
}
constexpr auto kDecode = makeDecodeTable();

Error fail(std::string_view text, std::size_t offset) {
    return Error::Invalid("illegal base64 data at input byte " + std::to_string(offset) + ": " +
                          std::string(text));
}

}  // namespace

std::string Base64Encode(std::string_view data) {
    std::string out;
    // Rounds up to whole groups: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest > 0) {
        // A short tail is left-aligned in the 24 bits, with zeros below it. For the single byte
        // 0x41, v is 0x410000, both sextets are 16, and the output is "QQ==".
        uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::string> Base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t group = 0;  // bits of the current 4-character group
    int count = 0;       // characters in the current group
    int pads = 0;        // "=" seen in the current group
    bool ended = false;  // a padded group closed the data
    for (std::size_t i = 0; i < text.size(); ++i) {
        int8_t v = kDecode[static_cast<unsigned char>(text[i])];
        if (v == kSkip) continue;
        if (v == kBad) return fail("character outside the alphabet", i);
        if (ended) return fail("data after padding", i);
        if (v == kPad) {
            // Padding fills only the third and fourth places; a data character after it fails below.
            if (count < 2) return fail("misplaced padding", i);
            ++pads;
            ++count;
            // A pad shifts in six zero bits, so the byte positions below hold for padded groups
            // too: "QQ==" gives 0x410000, and with two pads only 0x41 is written.
            group <<= 6;
        } else {
            if (pads > 0) return fail("data after padding", i);
            group = group << 6 | static_cast<uint32_t>(v);
            ++count;
        }
        if (count == 4) {
            out += static_cast<char>(group >> 16 & 0xff);
            if (pads < 2) out += static_cast<char>(group >> 8 & 0xff);
            if (pads < 1) out += static_cast<char>(group & 0xff);
            ended = pads > 0;
            group = 0;
            count = 0;
            pads = 0;
        }
    }
    if (count != 0) return fail("incomplete group", text.size());
    return out;
}

}  // namespace qznn::lib
