// The process-wide structured logger.
//
// Every subsystem logs through the QLOG_* macros, which carry the caller (function, file, line).
// A fatal line ends the process with exit status 1 once it is written. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <source_location>
#include <string>
#include <string_view>

namespace qznn::log {

enum class Level : int { trace = 0, debug, info, warn, error, fatal, panic };

struct Options {
    bool json = false;            // JSON lines instead of text
    std::string level;            // "trace", "debug", "info", "warn", "error"; anything else: info
    std::string file;             // base path P of the rotating files P.YYYYMMDD.log; empty: none
    bool console = false;         // copy every line to standard output
};

// Replaces the sinks and the level. Before the first call lines go to standard output at info.
void Init(const Options& options);

bool Enabled(Level level);

// Writes one line. Level fatal exits with status 1 after the line is flushed; panic throws.
void Write(Level level, const std::source_location& where, std::string_view message);

[[noreturn]] void WriteFatal(const std::source_location& where, std::string_view message);

// Flushes every sink (tests and fatal paths).
void Flush();

// The plain line logger on standard error (crash-file line and WebSocket upgrade failures).
// With prefix on, lines carry "YYYY/MM/DD HH:MM:SS "; start-up turns it off.
void SetPlainPrefix(bool on);
void Plain(std::string_view line);

}  // namespace qznn::log

#define QLOG_AT(lvl, ...)                                                                   \
    do {                                                                                    \
        if (::qznn::log::Enabled(lvl))                                                      \
            ::qznn::log::Write(lvl, std::source_location::current(), fmt::format(__VA_ARGS__)); \
    } while (0)

#define QLOG_TRACE(...) QLOG_AT(::qznn::log::Level::trace, __VA_ARGS__)
#define QLOG_DEBUG(...) QLOG_AT(::qznn::log::Level::debug, __VA_ARGS__)
#define QLOG_INFO(...) QLOG_AT(::qznn::log::Level::info, __VA_ARGS__)
#define QLOG_WARN(...) QLOG_AT(::qznn::log::Level::warn, __VA_ARGS__)
#define QLOG_ERROR(...) QLOG_AT(::qznn::log::Level::error, __VA_ARGS__)
#define QLOG_PANIC(...) QLOG_AT(::qznn::log::Level::panic, __VA_ARGS__)
#define QLOG_FATAL(...) ::qznn::log::WriteFatal(std::source_location::current(), fmt::format(__VA_ARGS__))
