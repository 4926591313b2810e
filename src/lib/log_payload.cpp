#include "lib/log_payload.hpp"

#include "lib/json_bind.hpp"

#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <cctype>
#include <cmath>

namespace qznn::lib::log {
namespace {

// JSON inside JSON strings is looked into this deep; deeper text is logged as it is, masked
// loosely.
constexpr int kMaxNesting = 4;
// Longer texts are not parsed as JSON.
constexpr std::size_t kParseLimit = 64 * kPayloadLimit;

// ASCII letters compared regardless of case. (Beast's iequals reads a byte past its arguments when
// the last characters differ only in case, past the end of the text here.)
bool sameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool secretKey(std::string_view key) {
    return sameNoCase(key, "token") || sameNoCase(key, "passwd");
}

std::string maskLoose(std::string_view text);

// Masks doc; returns whether a secret was found.
bool maskIn(boost::json::value& v, int nesting) {
    bool found = false;
    if (v.is_object()) {
        for (auto& member : v.get_object()) {
            if (!secretKey(member.key())) {
                found = maskIn(member.value(), nesting) || found;
                continue;
            }
            found = true;
            const boost::json::value& value = member.value();
            if (!(value.is_string() && value.get_string().empty()) && !value.is_null())
                member.value() = kMask;
        }
    } else if (v.is_array()) {
        for (auto& item : v.get_array()) found = maskIn(item, nesting) || found;
    } else if (v.is_string()) {
        // A body carried as text: JSON again, or something a reader could still find a secret in.
        std::string_view text(v.get_string());
        const auto first = text.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) return false;
        if (nesting < kMaxNesting) {
            if (lib::Result<boost::json::value> inner = lib::ParseJson(text)) {
                if (!maskIn(*inner, nesting + 1)) return false;
                v = boost::json::serialize(*inner);
                return true;
            }
        }
        std::string loose = maskLoose(text);
        if (loose == text) return false;
        v = loose;
        return true;
    } else if (v.is_double() && !std::isfinite(v.get_double())) {
        // The serializer would write the non-JSON word Infinity.
        v = nullptr;
    }
    return found;
}

bool keyByte(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The value after each token or passwd key in text that is not JSON (cut, or not JSON at all):
// key, then quotes, backslashes and blanks, then ':' or '=', then the value, quoted or bare. A
// quoted value ends at its closing quote (escaped like its opening one); one that never ends is
// masked to the end of the text.
std::string maskLoose(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::size_t keyLen = 0;
        for (std::string_view key : {std::string_view("token"), std::string_view("passwd")}) {
            if (i + key.size() <= text.size() && sameNoCase(text.substr(i, key.size()), key))
                keyLen = key.size();
        }
        if (keyLen == 0 || (i > 0 && keyByte(text[i - 1]))) continue;
        std::size_t j = i + keyLen;
        while (j < text.size() &&
               (text[j] == '"' || text[j] == '\\' || text[j] == '\'' || text[j] == ' ' || text[j] == '\t'))
            ++j;
        if (j >= text.size() || (text[j] != ':' && text[j] != '=')) continue;
        ++j;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        std::size_t start = j, end = text.size();
        std::string_view closing;
        if (text.substr(j, 2) == "\\\"") {
            closing = "\\\"";
        } else if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
            closing = text.substr(j, 1);
        }
        if (!closing.empty()) {
            start = j + closing.size();
            for (std::size_t k = start; k < text.size(); ++k) {
                if (closing.size() == 1 && text[k] == '\\') {
                    ++k;  // an escaped character of the value
                    continue;
                }
                if (text.substr(k, closing.size()) == closing) {
                    end = k;
                    break;
                }
            }
        } else {
            end = start;
            while (end < text.size() &&
                   std::string_view(",;&}] \t\r\n\"\\").find(text[end]) == std::string_view::npos)
                ++end;
        }
        if (end == start) continue;
        out.append(text.substr(copied, start - copied));
        out.append(kMask);
        copied = end;
        i = end == 0 ? 0 : end - 1;
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

std::string cutNote(std::size_t size) {
    return fmt::format("...(cut, {} bytes)", size);
}

// The longest prefix of text of at most limit bytes that does not split a UTF-8 character.
std::string_view prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

}  // namespace

void MaskSecrets(boost::json::value& doc) {
    maskIn(doc, 0);
}

std::string Payload(std::string_view text) {
    std::string out;
    bool cut = false;
    // A text far past the cut is not parsed whole: what is shown of it is masked loosely.
    lib::Result<boost::json::value> doc = lib::Error::Other("not parsed");
    if (text.size() <= kParseLimit) doc = lib::ParseJson(text);
    if (doc) {
        maskIn(*doc, 0);
        out = boost::json::serialize(*doc);
    } else {
        // Cut first, with a little to spare, so a flood costs no more than the part shown; a secret
        // the cut splits is masked to the cut.
        std::string_view head = prefix(text, kPayloadLimit + 64);
        cut = head.size() < text.size();
        out = maskLoose(head);
    }
    if (out.size() > kPayloadLimit) {
        out.resize(prefix(out, kPayloadLimit).size());
        cut = true;
    }
    if (cut) out += cutNote(text.size());
    return out;
}

std::string PayloadHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::string_view shown = bytes.substr(0, kPayloadLimit / 2);
    std::string out;
    out.reserve(shown.size() * 2 + 32);
    for (unsigned char c : shown) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0f]);
    }
    if (shown.size() < bytes.size()) out += cutNote(bytes.size());
    return out;
}

}  // namespace qznn::lib::log
