#include "http/middleware.hpp"

#include "http/detail.hpp"
#include "http/response.hpp"
#include "lib/gzip.hpp"
#include "lib/log.hpp"

#include <fmt/format.h>
#include <zlib.h>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/stacktrace.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <sstream>

namespace qznn::http {

// Rethrows the failure to learn its type, so it must hold an exception: std::rethrow_exception has
// no defined result for a null pointer. RespError needs its own branch because it does not derive
// from std::exception.
std::string DescribeFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const RespError& e) {
        return "RespError: " + e.msg;
    } catch (...) {
        return "unknown failure";
    }
}

namespace {

std::string stackText() {
    std::ostringstream os;
    os << boost::stacktrace::stacktrace();
    return os.str();
}

std::string localTime(std::chrono::system_clock::time_point tp) {
    std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm tm{};
    // The _r form fills the caller's own tm, so requests logged on several threads do not share a
    // static buffer.
    localtime_r(&t, &tm);
    return fmt::format("{:04}/{:02}/{:02} - {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Picks the unit before rounding: 999 gives "999ns" and 1500 gives "1.500µs", but 999999999 is
// still below 1e9 and prints as "1000.000ms".
std::string latencyText(std::chrono::nanoseconds d) {
    double ns = static_cast<double>(d.count());
    if (ns < 1e3) return fmt::format("{}ns", d.count());
    if (ns < 1e6) return fmt::format("{:.3f}µs", ns / 1e3);
    if (ns < 1e9) return fmt::format("{:.3f}ms", ns / 1e6);
    return fmt::format("{:.3f}s", ns / 1e9);
}

// An empty needle matches every text, even an empty one. The casts to unsigned char matter because
// std::tolower is undefined for negative values other than EOF, which a byte above 127 could
// become.
bool containsNoCase(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        bool eq = true;
        for (std::size_t j = 0; j < needle.size() && eq; ++j)
            eq = std::tolower(static_cast<unsigned char>(hay[i + j])) ==
                 std::tolower(static_cast<unsigned char>(needle[j]));
        if (eq) return true;
    }
    return false;
}

// Header values that carry credentials never reach the report in the clear.
bool secretHeader(std::string_view name) {
    // Substring matching also covers longer names such as "Proxy-Authorization", "Set-Cookie" and
    // "X-Token".
    return containsNoCase(name, "authorization") || containsNoCase(name, "cookie") ||
           containsNoCase(name, "token") || containsNoCase(name, "secret");
}

void setOrigin(Context& ctx) {
    // An empty or missing Origin sends no Allow-Origin header at all.
    std::string_view origin = ctx.Header("Origin");
    if (!origin.empty()) ctx.SetHeader("Access-Control-Allow-Origin", origin);
}

}  // namespace

// Copies the query part by part and replaces only the secret values: "/a?x=1&debug_auth=k&y"
// becomes "/a?x=1&debug_auth=***&y". Names keep their raw spelling in the output, and empty parts
// and a trailing '&' are preserved.
std::string MaskedTarget(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::string(target);
    std::string out(target.substr(0, q + 1));
    std::string_view query = target.substr(q + 1);
    bool first = true;
    while (true) {
        auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        if (!first) out.push_back('&');
        first = false;
        auto eq = part.find('=');
        std::string_view rawName = part.substr(0, eq);
        // The comparison uses the name as ParseQuery reads it, not its raw spelling. An empty
        // result counts as not secret.
        auto decoded = ParseQuery(rawName);
        bool secret = !decoded.empty() && decoded.front().first == "debug_auth";
        if (secret && eq != std::string_view::npos) {
            out.append(rawName).append("=***");
        } else {
            out.append(part);
        }
        // Must come before the next substr: npos + 1 wraps to 0, which would yield the same query
        // again and never end the loop.
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return out;
}

// The names come from fixed English tables, so the process locale cannot alter the date. tm_wday
// counts from Sunday and tm_mon from January, both starting at 0, and index the tables directly.
std::string HttpDate(std::time_t t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool Logger(Context& ctx, const Next& next) {
    auto wall = std::chrono::system_clock::now();
    // Latency is taken from the steady clock, since the wall clock can be set forward or back
    // during a request.
    auto start = std::chrono::steady_clock::now();
    // The line is written however the rest of the chain ends.
    struct Line {
        Context& ctx;
        std::chrono::system_clock::time_point wall;
        std::chrono::steady_clock::time_point start;
        ~Line() {
            auto latency = std::chrono::steady_clock::now() - start;
            // A pending upgrade has no reply in the Context yet, so it is logged as 101; once a
            // reply was written, that reply's status counts instead.
            unsigned status = ctx.Upgrade() && !ctx.Written() ? 101u : ctx.Resp().result_int();
            std::string line =
                fmt::format("[HTTP] {} | {:3} | {:>12} | {:>15} | {:<7} \"{}\"\n", localTime(wall), status,
                            latencyText(latency), ctx.ClientAddr(), ctx.Method(), MaskedTarget(ctx.Target()));
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
    } line{ctx, wall, start};
    // Called here rather than left to the router, so that line is still alive while the inner
    // chain runs and its destructor measures all of it.
    next();
    return true;
}

bool Recovery(Context& ctx, const Next& next) {
    try {
        next();
    } catch (...) {
        std::string report =
            fmt::format("[Recovery] {} panic recovered:\n{}\n", localTime(std::chrono::system_clock::now()),
                        DescribeFailure(std::current_exception()));
        if (DebugMode()) {
            report += fmt::format("{} {} HTTP/{}.{}\n", ctx.Method(), MaskedTarget(ctx.Target()),
                                  ctx.Req().version() / 10, ctx.Req().version() % 10);
            for (const auto& f : ctx.Req()) {
                // fmt formats std::string_view, not Beast's own string view (Boost 1.83 with fmt 10).
                std::string_view name = f.name_string();
                report +=
                    fmt::format("{}: {}\n", name, secretHeader(name) ? "*" : std::string_view(f.value()));
            }
        }
        report += stackText();
        std::fwrite(report.data(), 1, report.size(), stderr);
        std::fflush(stderr);
        if (!ctx.Written()) ctx.Empty(500);
    }
    return true;
}

bool Gzip(Context& ctx, const Next& next) {
    bool wanted = containsNoCase(ctx.Header("Accept-Encoding"), "gzip") &&
                  !boost::beast::websocket::is_upgrade(ctx.Req());
    next();
    auto& resp = ctx.Resp();
    // A body that already has a Content-Encoding is left alone, as a second compression would no
    // longer match its header.
    if (!wanted || ctx.Upgrade() || resp.body().empty() ||
        resp.find(bhttp::field::content_encoding) != resp.end())
        return true;
    auto zipped = lib::Gzip(resp.body(), Z_DEFAULT_COMPRESSION);
    if (!zipped) return true;  // sent as it is rather than not at all
    // The server calls prepare_payload after the chain, so the Content-Length sent is that of the
    // compressed body.
    resp.body() = std::move(*zipped);
    resp.set(bhttp::field::content_encoding, "gzip");
    resp.set(bhttp::field::vary, "Accept-Encoding");
    return true;
}

bool GlobalError(Context&, const Next& next) {
    try {
        next();
    } catch (const RespError&) {
        // The reply is already written; the handler just stopped there.
    } catch (...) {
        std::string stack = stackText();
        std::fwrite(stack.data(), 1, stack.size(), stderr);
        std::fflush(stderr);
        QLOG_ERROR("{}", DescribeFailure(std::current_exception()));
        // Raises the same exception object again. It skips the rest of Gzip, so no compression is
        // tried on a failed request.
        throw;
    }
    return true;
}

// Leaves next unused and returns true, so the headers are set before the later middleware and the
// route run.
bool NoCache(Context& ctx, const Next&) {
    ctx.SetHeader("Cache-Control", "no-cache, no-store, max-age=0, must-revalidate, value");
    ctx.SetHeader("Expires", "Thu, 01 Jan 1970 00:00:00 GMT");
    ctx.SetHeader("Last-Modified", HttpDate(std::time(nullptr)));
    return true;
}

// Returning false without calling next keeps Secure and the route from running, which is why the
// CORS headers are set here too. The outer middleware still see the reply on the way back.
bool Options(Context& ctx, const Next&) {
    if (ctx.Method() != "OPTIONS") return true;
    setOrigin(ctx);
    ctx.SetHeader("Access-Control-Allow-Credentials", "true");
    ctx.SetHeader("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
    ctx.SetHeader("Access-Control-Allow-Headers", "authorization, origin, content-type, accept, x-token");
    ctx.SetHeader("Allow", "HEAD,GET,POST,PUT,PATCH,DELETE,OPTIONS");
    ctx.SetHeader("Content-Type", "application/json");
    ctx.Empty(200);
    return false;
}

// Works before the route because a handler may end by throwing RespError, and code placed after a
// plain next() call would then be skipped.
bool Secure(Context& ctx, const Next&) {
    setOrigin(ctx);
    ctx.SetHeader("Access-Control-Allow-Credentials", "true");
    ctx.SetHeader("X-Frame-Options", "DENY");
    ctx.SetHeader("X-Content-Type-Options", "nosniff");
    ctx.SetHeader("X-XSS-Protection", "1; mode=block");
    return true;
}

// The order matters. Logger is outermost so that it sees the 500 set by Recovery; Recovery must
// enclose GlobalError to catch what that raises again; Gzip encloses GlobalError so that replies
// ended by RespError return to it normally and are still compressed.
std::vector<Middleware> StandardChain() {
    return {Logger, Recovery, Gzip, GlobalError, NoCache, Options, Secure};
}

}  // namespace qznn::http
