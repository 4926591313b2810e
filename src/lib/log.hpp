// The process-wide structured logger.
//
// Every subsystem logs through the QLOG_* macros, which carry the caller (function, file, line).
// A fatal line ends the process with exit status 1 once it is written; a panic line throws
// lib::log::Panic after it is written. Thread-safe; each line is written whole.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qznn::lib::log {

enum class Level : int { trace = 0, debug, info, warn, error, fatal, panic };

struct Options {
    bool json = false;     // JSON lines instead of text
    std::string level;     // exactly "trace", "debug", "info", "warn" or "error"; anything else: info
    std::string file;      // base path P of the daily files P.YYYYMMDD.log and the link P; empty: none
    bool console = false;  // copy every line to standard output
    // Decides the daily file a line goes to (tests move it); empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> clock;
};

// Replaces the sinks, layout and level. Creates the directory of options.file when missing.
// Without a file, lines go to standard output so that none is lost. Before the first call lines
// go to standard error as text at info.
void Init(const Options& options);

// Texts that never appear in a line: each occurrence is replaced by a mask. Values shorter than
// kMinSecretLength are ignored, since masking them would garble ordinary text.
inline constexpr std::size_t kMinSecretLength = 6;
void SetSecrets(std::vector<std::string> values);

// Receives every line as written (tests); empty function: none.
void SetHook(std::function<void(Level, std::string_view line)> hook);

bool Enabled(Level level);

struct Panic : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes one line. Level fatal exits with status 1 after the line is flushed; panic throws Panic.
void Write(Level level, const std::source_location& where, std::string_view message);

[[noreturn]] void WriteFatal(const std::source_location& where, std::string_view message);

// Writes one line at panic level without throwing: for a condition the caller handles itself and
// that the operators must still see at the highest severity.
void WritePanicLine(const std::source_location& where, std::string_view message);

// Flushes every sink (tests and fatal paths).
void Flush();

// The plain line logger on standard error (crash-file line and WebSocket upgrade failures).
// With prefix on, lines carry "YYYY/MM/DD HH:MM:SS "; start-up turns it off.
void SetPlainPrefix(bool on);
void Plain(std::string_view line);

}  // namespace qznn::lib::log

#define QLOG_AT(lvl, ...)                                                                            \
    do {                                                                                             \
        if (::qznn::lib::log::Enabled(lvl))                                                          \
            ::qznn::lib::log::Write(lvl, std::source_location::current(), fmt::format(__VA_ARGS__)); \
    } while (0)

#define QLOG_TRACE(...) QLOG_AT(::qznn::lib::log::Level::trace, __VA_ARGS__)
#define QLOG_DEBUG(...) QLOG_AT(::qznn::lib::log::Level::debug, __VA_ARGS__)
#define QLOG_INFO(...) QLOG_AT(::qznn::lib::log::Level::info, __VA_ARGS__)
#define QLOG_WARN(...) QLOG_AT(::qznn::lib::log::Level::warn, __VA_ARGS__)
#define QLOG_ERROR(...) QLOG_AT(::qznn::lib::log::Level::error, __VA_ARGS__)
#define QLOG_PANIC(...)                                                                      \
    ::qznn::lib::log::Write(::qznn::lib::log::Level::panic, std::source_location::current(), \
                            fmt::format(__VA_ARGS__))
#define QLOG_PANIC_LINE(...) \
    ::qznn::lib::log::WritePanicLine(std::source_location::current(), fmt::format(__VA_ARGS__))
#define QLOG_FATAL(...) \
    ::qznn::lib::log::WriteFatal(std::source_location::current(), fmt::format(__VA_ARGS__))
