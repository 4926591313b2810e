/*
 * Turns one spdlog record into one finished line, either key=value text or a JSON object. format
 * first gathers the values (time, level, message, shortened function name, path with line number),
 * then one of two layout branches writes them straight into spdlog's buffer. Both layouts escape
 * through appendQuoted, so a newline inside a message cannot split a line. The layout flag is the
 * only state; the level comes from spdlog's own level and, for critical records, the logger's
 * name.
 */
#include "lib/log_format.hpp"

#include <fmt/format.h>

#include <ctime>

namespace qznn::lib::log {
namespace {

std::string_view levelName(Level level) {
    switch (level) {
        case Level::trace:
            return "trace";
        case Level::debug:
            return "debug";
        case Level::info:
            return "info";
        case Level::warn:
            return "warn";
        case Level::error:
            return "error";
        case Level::fatal:
            return "fatal";
        case Level::panic:
            return "panic";
    }
    return "info";
}

void append(spdlog::memory_buf_t& dest, std::string_view s) {
    dest.append(s.data(), s.data() + s.size());
}

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
std::size_t utf8Len(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // A sequence cut off by the end of the text counts as invalid. From here on n is at least 2,
    // so reading s[i + 1] below stays in range.
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    // The shape alone is not enough: 0xED 0xA0 0x80 has a proper lead and continuation bytes but
    // would encode the surrogate U+D800.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F))
        return 0;  // overlong, surrogate or beyond U+10FFFF
    return n;
}

// Quoted text with ", \ and control bytes escaped; printable UTF-8 stays as it is. JSON and the
// text layout share this, except for how a control byte is written.
void appendQuoted(spdlog::memory_buf_t& dest, std::string_view s, bool json) {
    dest.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = utf8Len(s, i);
            if (n == 0) {
                append(dest, json ? "\\ufffd" : fmt::format("\\x{:02x}", c));
                ++i;
            } else {
                append(dest, s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                append(dest, "\\\"");
                break;
            case '\\':
                append(dest, "\\\\");
                break;
            case '\n':
                append(dest, "\\n");
                break;
            case '\r':
                append(dest, "\\r");
                break;
            case '\t':
                append(dest, "\\t");
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    append(dest, json ? fmt::format("\\u{:04x}", c) : fmt::format("\\x{:02x}", c));
                else
                    dest.push_back(static_cast<char>(c));
        }
        ++i;
    }
    dest.push_back('"');
}

// An empty value is quoted so that it shows as key="" and not as a bare key. A space, '=' or ':'
// also forces quotes, so a time or a path with its line number is quoted in the text layout.
bool needsQuoting(std::string_view s) {
    if (s.empty()) return true;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
        if (!plain) return true;
    }
    return false;
}

std::string timeText(spdlog::log_clock::time_point tp) {
    std::time_t t = spdlog::log_clock::to_time_t(tp);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    if (off == 0) return std::string(buf, n) + "Z";
    // The sign is taken before the offset is made positive, so the division and remainder work on
    // positive numbers: -12600 seconds gives '-', 3 hours and 30 minutes, hence -03:30.
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    return fmt::format("{}{}{:02}:{:02}", std::string_view(buf, n), sign, off / 3600, off % 3600 / 60);
}

}  // namespace

// For "std::map<int, int> a::b(int)" the space inside the brackets is skipped and the result is
// "a::b". Without a parenthesis the whole text is searched. The result points into sig and lives
// no longer than it.
std::string_view ShortFunctionName(std::string_view sig) {
    std::size_t paren = sig.find('(');
    std::string_view head = sig.substr(0, paren);
    // The return type ends at the last space outside template brackets.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '<')
            ++depth;
        else if (head[i] == '>')
            --depth;
        else if (head[i] == ' ' && depth == 0)
            start = i + 1;
    }
    return head.substr(start);
}

Level LevelOf(const spdlog::details::log_msg& msg) {
    switch (msg.level) {
        case spdlog::level::trace:
            return Level::trace;
        case spdlog::level::debug:
            return Level::debug;
        case spdlog::level::warn:
            return Level::warn;
        case spdlog::level::err:
            return Level::error;
        case spdlog::level::critical:
            return std::string_view(msg.logger_name.data(), msg.logger_name.size()) == kPanicLogger
                       ? Level::panic
                       : Level::fatal;
        // Info itself lands here, together with any spdlog level not listed above.
        default:
            return Level::info;
    }
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    std::string_view text(msg.payload.data(), msg.payload.size());
    std::string time = timeText(msg.time);
    std::string_view level = levelName(LevelOf(msg));
    // A record without a source location has null names; func and file are then written empty, so
    // every line keeps the same five keys.
    std::string_view func = msg.source.funcname ? ShortFunctionName(msg.source.funcname) : std::string_view();
    std::string file = msg.source.filename ? fmt::format("{}:{}", msg.source.filename, msg.source.line) : "";
    if (json_) {
        // Keys in sorted order so that lines compare and grep alike.
        append(dest, "{\"file\":");
        appendQuoted(dest, file, true);
        append(dest, ",\"func\":");
        appendQuoted(dest, func, true);
        append(dest, ",\"level\":");
        appendQuoted(dest, level, true);
        append(dest, ",\"msg\":");
        appendQuoted(dest, text, true);
        append(dest, ",\"time\":");
        appendQuoted(dest, time, true);
        append(dest, "}\n");
        return;
    }
    auto field = [&](std::string_view key, std::string_view value, bool first = false) {
        if (!first) dest.push_back(' ');
        append(dest, key);
        dest.push_back('=');
        if (needsQuoting(value))
            appendQuoted(dest, value, false);
        else
            append(dest, value);
    };
    field("time", time, true);
    field("level", level);
    field("msg", text);
    field("func", func);
    field("file", file);
    dest.push_back('\n');
}

}  // namespace qznn::lib::log
