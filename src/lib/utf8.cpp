/*
 * Utf8SequenceAt alone decides what is well-formed, and the validating, decoding and mending loops
 * step through the text by the length it returns. Its 0 ends the first two with a failure, while
 * mending substitutes that one byte and goes on.
 */
#include "lib/utf8.hpp"

namespace qznn::lib {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

}  // namespace

std::size_t Utf8SequenceAt(std::string_view text, std::size_t i) {
    if (i >= text.size()) return 0;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
    } else {
        return 0;  // a continuation byte, an overlong lead (C0, C1) or a lead past U+10FFFF
    }
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if (!continuation(static_cast<unsigned char>(text[i + k]))) return 0;
    const auto c1 = static_cast<unsigned char>(text[i + 1]);
    // These four leads narrow the range of the second byte: E0 80 80 passes the continuation test,
    // yet spells U+0000 in three bytes.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F))
        return 0;  // overlong, a surrogate, or past U+10FFFF
    return n;
}

bool ValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = Utf8SequenceAt(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<std::u32string> DecodeUtf8(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = Utf8SequenceAt(text, i);
        if (n == 0) return std::nullopt;
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead keeps 7, 5, 4 or 3 payload bits and each continuation byte adds 6: E2 82 AC
        // gives 0x2, then 0x82, then 0x20AC.
        char32_t cp = n == 1 ? lead : n == 2 ? lead & 0x1F : n == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

std::string MendUtf8(std::string_view text) {
    if (ValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = Utf8SequenceAt(text, i);
        if (n == 0) {
            out.append(kReplacement);
            // Skipping a single byte keeps a valid character that follows a broken lead: E2 41
            // becomes U+FFFD and then "A".
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace qznn::lib
