#include "store/sql_log.hpp"

#include "lib/config.hpp"
#include "lib/log.hpp"
#include "lib/metrics.hpp"
#include "lib/period.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace qznn::store {
namespace {

// The sizes are compared first, so std::equal never reads past `b`. The casts matter because
// tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Backticks and dots count as part of a name, so a backward walk takes "`a`.`token`" in one piece.
bool identChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '`' || c == '.';
}

std::string_view trimRight(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The bare name of a possibly qualified, backticked column ("`a`.`token`" -> "token").
std::string_view bareName(std::string_view ident) {
    if (auto dot = ident.rfind('.'); dot != std::string_view::npos) ident.remove_prefix(dot + 1);
    while (!ident.empty() && ident.front() == '`') ident.remove_prefix(1);
    while (!ident.empty() && ident.back() == '`') ident.remove_suffix(1);
    return ident;
}

// Whether the placeholder after `before` is compared with or assigned to a "token" column:
// "token = ?", "a.token <> ?", "`token` IN (?,?", "token LIKE ?".
bool nextToToken(std::string_view before) {
    // For "WHERE token IN (?," the scan drops the comma, the earlier question mark, the
    // parenthesis and the word IN, and is left with "token". It works on the text before the
    // placeholder and never looks ahead.
    std::string_view s = trimRight(before);
    // Inside an IN list: step back over earlier "?," and the opening parenthesis.
    while (!s.empty() && (s.back() == ',' || s.back() == '?')) s = trimRight(s.substr(0, s.size() - 1));
    if (!s.empty() && s.back() == '(') s = trimRight(s.substr(0, s.size() - 1));
    static constexpr std::string_view kWordOps[] = {"like", "in"};
    bool matched = false;
    for (auto op : kWordOps) {
        // The character before the operator must not belong to a name, or a column such as "admin"
        // would be taken for one ending in IN. The strict size test ensures that this character
        // exists.
        if (s.size() > op.size() && iequals(s.substr(s.size() - op.size()), op) &&
            !identChar(s[s.size() - op.size() - 1])) {
            s = trimRight(s.substr(0, s.size() - op.size()));
            if (s.size() >= 3 && iequals(s.substr(s.size() - 3), "not") && !identChar(s[s.size() - 4]))
                s = trimRight(s.substr(0, s.size() - 3));
            matched = true;
            break;
        }
    }
    if (!matched) {
        // Takes up to three operator characters, enough for "<=>" as well as "=", "<>" and ">=".
        // With none, the placeholder is not compared with a column here, as in a VALUES list.
        std::size_t n = 0;
        while (n < s.size() && n < 3 &&
               std::string_view("=<>!").find(s[s.size() - 1 - n]) != std::string_view::npos)
            ++n;
        if (n == 0) return false;
        s = trimRight(s.substr(0, s.size() - n));
    }
    std::size_t end = s.size(), begin = end;
    while (begin > 0 && identChar(s[begin - 1])) --begin;
    // The whole bare name must match: "t.token" does, "user_token" does not.
    return iequals(bareName(s.substr(begin, end - begin)), "token");
}

// Columns of "INSERT INTO t (a,b,...) VALUES" and where its VALUES part starts; empty if none.
std::vector<std::string> insertColumns(std::string_view sql, std::size_t& valuesAt) {
    std::string_view s = sql;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    if (s.size() < 6 || !iequals(s.substr(0, 6), "insert")) return {};
    // The first pair of parentheses after INSERT is taken as the column list. It is needed because
    // the placeholders of an INSERT do not stand next to their column names.
    auto open = sql.find('(');
    auto close = open == std::string_view::npos ? open : sql.find(')', open);
    if (close == std::string_view::npos) return {};
    std::vector<std::string> cols;
    std::string_view list = sql.substr(open + 1, close - open - 1);
    while (!list.empty()) {
        auto comma = list.find(',');
        // For the last item `comma` is npos, and substr then takes the rest of the list; the break
        // below ends the loop.
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
        cols.emplace_back(bareName(trimRight(item)));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    // Set only when a list was found, and points just past its closing parenthesis.
    valuesAt = close + 1;
    return cols;
}

std::string quoteText(std::string_view text) {
    return Quote(text, '\'', "\\'");
}

std::string renderValue(const Value& v) {
    // One overload per kind of value: integers print bare, while text, decimals and times print in
    // quotes, and an empty value prints as NULL.
    struct Visitor {
        std::string operator()(std::monostate) const { return "NULL"; }
        std::string operator()(int64_t x) const { return std::to_string(x); }
        std::string operator()(uint64_t x) const { return std::to_string(x); }
        std::string operator()(const std::string& x) const { return quoteText(x); }
        std::string operator()(const lib::Decimal& x) const { return quoteText(x.String()); }
        std::string operator()(Time x) const { return quoteText(FormatLocalTime(x)); }
    };
    return std::visit(Visitor{}, v.get());
}

std::string rowsText(int64_t rows) {
    // A negative count means there is no row count to show.
    return rows < 0 ? std::string("-") : std::to_string(rows);
}

double millis(std::chrono::nanoseconds d) {
    return static_cast<double>(d.count()) / 1e6;
}

// Everything leaves at info level, errors too. LogStatement asks for that same level before it
// renders, so the two must change together.
void writeLine(const std::source_location& where, const std::string& line) {
    ::qznn::lib::log::Write(::qznn::lib::log::Level::info, where, line);
}

std::string position(const std::source_location& where) {
    return fmt::format("{}:{}", where.file_name(), where.line());
}

}  // namespace

// Walks the text once and takes arguments from left to right as it meets placeholders. The result
// is meant for reading.
std::string RenderSql(std::string_view sql, const Args& args) {
    std::size_t valuesAt = std::string_view::npos;
    std::vector<std::string> cols = insertColumns(sql, valuesAt);
    std::string out;
    out.reserve(sql.size() + args.size() * 8);
    std::size_t arg = 0, valuePos = 0;
    char quote = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        // Inside quotes a question mark is plain text and uses up no argument. A backslash carries
        // the next character along, so the quote in 'it\'s' does not end the string; within
        // backticks a backslash has no such meaning.
        if (quote) {
            out += c;
            if (c == '\\' && quote != '`' && i + 1 < sql.size())
                out += sql[++i];
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '\'' || c == '"' || c == '`') {
            quote = c;
            out += c;
            continue;
        }
        if (c != '?') {
            out += c;
            continue;
        }
        if (arg >= args.size()) {  // more placeholders than values: show them as they are
            out += c;
            continue;
        }
        const Value& v = args[arg++];
        bool mask = v.secret();
        if (!mask && !cols.empty() && i > valuesAt) mask = iequals(cols[valuePos++ % cols.size()], "token");
        // The original text is searched, not `out`, because the scan relies on earlier
        // placeholders still being question marks.
        if (!mask) mask = nextToToken(sql.substr(0, i));
        // NULL is shown even for a masked column, which tells the reader that no value was given.
        out += mask && !v.IsNull() ? std::string(kMasked) : renderValue(v);
    }
    return out;
}

std::string FormatStatementLine(const std::source_location& where, std::chrono::nanoseconds elapsed,
                                int64_t rows, std::string_view renderedSql, const lib::Error& err) {
    const std::string pos = position(where);
    // Failure is tested before slowness, so a slow statement that failed is shown with its error.
    // The "\33[" sequences are terminal colours, and "\33[0m" resets them.
    if (err)
        return fmt::format("\33[31;1m{} \33[35;1m{}\n\33[0m\33[33m[{:.3f}ms] \33[34;1m[rows:{}]\33[0m {}",
                           pos, err.Message(), millis(elapsed), rowsText(rows), renderedSql);
    if (elapsed > kSlowThreshold)
        return fmt::format("\33[32m{} \33[33m{}\n\33[0m\33[31;1m[{:.3f}ms] \33[33m[rows:{}]\33[35m {}\33[0m",
                           pos, fmt::format("SLOW SQL >= {}ms", kSlowThreshold.count()), millis(elapsed),
                           rowsText(rows), renderedSql);
    return fmt::format("\33[32m{}\n\33[0m\33[33m[{:.3f}ms] \33[34;1m[rows:{}]\33[0m {}", pos, millis(elapsed),
                       rowsText(rows), renderedSql);
}

void LogStatement(const std::source_location& where, std::chrono::nanoseconds elapsed, int64_t rows,
                  lib::metrics::SqlKind kind, std::string_view sql, const Args& args, const lib::Error& err) {
    lib::metrics::SqlStatement(kind, err && !err.IsNotFound(), elapsed);
    // Without sqllog only failures are logged, as the "errors only" level says.
    if (!err && !lib::config::GetBool("sqllog")) return;
    if (!::qznn::lib::log::Enabled(::qznn::lib::log::Level::info)) return;
    writeLine(where, FormatStatementLine(where, elapsed, rows, RenderSql(sql, args), err));
}

void LogSqlWarn(const std::source_location& where, std::string_view message) {
    if (!lib::config::GetBool("sqllog")) return;
    writeLine(where, fmt::format("\33[34;1m{}\n\33[0m\33[35m[warn] \33[0m{}", position(where), message));
}

void LogSqlError(const std::source_location& where, std::string_view message) {
    writeLine(where, fmt::format("\33[35m{}\n\33[0m\33[31m[error] \33[0m{}", position(where), message));
}

std::tm ToLocalTm(Time t, int& millis) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    auto secs = ms / 1000;
    auto frac = ms % 1000;
    // Division rounds towards zero, so times before 1970 need a step back to keep the fraction
    // positive: -1500 ms first gives -1 s and -500 ms, then -2 s and 500 ms.
    if (frac < 0) {
        frac += 1000;
        --secs;
    }
    millis = static_cast<int>(frac);
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

std::string FormatLocalTime(Time t) {
    int frac = 0;
    std::tm tm = ToLocalTm(t, frac);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    // Trailing zeros are dropped, so 120 ms becomes ".12" and a whole second gets no fraction. The
    // loop stops because a nonzero fraction has a nonzero digit.
    if (frac != 0) {
        std::snprintf(buf, sizeof buf, ".%03d", frac);
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    return out;
}

std::optional<Time> ParseLocalTime(std::string_view text) {
    int y, mo, d, h, mi, s;
    char rest[16] = {0};
    std::string str(text);
    int n = std::sscanf(str.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%15s", &y, &mo, &d, &h, &mi, &s, rest);
    if (n < 6) {
        if (std::sscanf(str.c_str(), "%4d-%2d-%2d", &y, &mo, &d) != 3 || str.size() != 10)
            return std::nullopt;
        h = mi = s = 0;
    }
    int64_t micros = 0;
    if (n == 7) {
        std::string_view f(rest);
        if (f.size() < 2 || f.front() != '.' || f.size() > 7) return std::nullopt;
        f.remove_prefix(1);
        int64_t scale = 100000;
        for (char c : f) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            micros += (c - '0') * scale;
            scale /= 10;
        }
    }
    if (y == 0 && mo == 0 && d == 0) return std::nullopt;  // the zero date holds no instant
    using namespace std::chrono;
    // A month or day out of range carries over, as the C library's conversion did (month 0 is the
    // December before).
    const int months = y * 12 + mo - 1;
    const int monthsIntoYear = ((months % 12) + 12) % 12;
    const year_month_day first{year((months - monthsIntoYear) / 12),
                               month(static_cast<unsigned>(monthsIntoYear) + 1), day(1)};
    const lib::Date date{sys_days(first) + days(d - 1)};
    return lib::LocalZone().At(date, hours(h) + minutes(mi) + seconds(s)) + microseconds(micros);
}

Time ToMillis(Time t) {
    // Cuts and does not round: 1.9996 s becomes 1.999 s.
    return std::chrono::time_point_cast<std::chrono::milliseconds>(t);
}

}  // namespace qznn::store
