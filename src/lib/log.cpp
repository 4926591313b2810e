#include "lib/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace qznn::log {
namespace {

spdlog::level::level_enum toSpd(Level level) {
    switch (level) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::fatal:
        case Level::panic: return spdlog::level::critical;
    }
    return spdlog::level::info;
}

std::shared_ptr<spdlog::logger>& logger() {
    static std::shared_ptr<spdlog::logger> l = [] {
        auto lg = std::make_shared<spdlog::logger>("qznn", std::make_shared<spdlog::sinks::stdout_sink_mt>());
        lg->set_level(spdlog::level::info);
        return lg;
    }();
    return l;
}

std::atomic<bool> g_plainPrefix{true};
std::mutex g_plainMu;

}  // namespace

void Init(const Options& options) {
    auto lg = logger();
    if (options.level == "trace") lg->set_level(spdlog::level::trace);
    else if (options.level == "debug") lg->set_level(spdlog::level::debug);
    else if (options.level == "warn") lg->set_level(spdlog::level::warn);
    else if (options.level == "error") lg->set_level(spdlog::level::err);
    else lg->set_level(spdlog::level::info);
}

bool Enabled(Level level) { return logger()->should_log(toSpd(level)); }

void Write(Level level, const std::source_location& where, std::string_view message) {
    logger()->log(spdlog::source_loc{where.file_name(), static_cast<int>(where.line()), where.function_name()},
                  toSpd(level), message);
}

void WriteFatal(const std::source_location& where, std::string_view message) {
    Write(Level::fatal, where, message);
    Flush();
    std::fflush(nullptr);
    std::_Exit(1);
}

void Flush() { logger()->flush(); }

void SetPlainPrefix(bool on) { g_plainPrefix = on; }

void Plain(std::string_view line) {
    std::string out;
    if (g_plainPrefix) {
        char buf[32];
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
        out = buf;
    }
    out.append(line);
    if (out.empty() || out.back() != '\n') out += '\n';
    std::lock_guard lock(g_plainMu);
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

}  // namespace qznn::log
