/*
 * Carries log messages to a rotating file, the console and an optional hook through one
 * process-wide spdlog logger. A message has its registered secrets masked, is checked against the
 * level, and then goes to the logger, whose sinks format it. Reconfiguring builds a new logger and
 * swaps an atomic shared_ptr, so a thread in the middle of a line finishes on the logger it
 * loaded. Logging works before any setup, on stderr. A panic line also throws and a fatal line
 * ends the process, while plain lines reach stderr by a path of their own.
 */
#include "lib/log.hpp"
#include "lib/log_payload.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include "lib/log_format.hpp"
#include "lib/log_rotating.hpp"

namespace qznn::lib::log {
namespace {

// Fatal and panic share spdlog's critical, so the level alone cannot tell them apart; the name of
// the logger does.
spdlog::level::level_enum toSpd(Level level) {
    switch (level) {
        case Level::trace:
            return spdlog::level::trace;
        case Level::debug:
            return spdlog::level::debug;
        case Level::info:
            return spdlog::level::info;
        case Level::warn:
            return spdlog::level::warn;
        case Level::error:
            return spdlog::level::err;
        case Level::fatal:
        case Level::panic:
            return spdlog::level::critical;
    }
    return spdlog::level::info;
}

using HookFn = std::function<void(Level, std::string_view)>;

class HookSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit HookSink(HookFn fn) : fn_(std::move(fn)) {}

  protected:
    // base_sink holds its mutex during this call, so calls through one sink come one at a time,
    // and a hook that itself logs an enabled line would try to lock the same mutex again.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        fn_(LevelOf(msg), std::string_view(buf.data(), buf.size()));
    }
    void flush_() override {}

  private:
    HookFn fn_;
};

struct State {
    std::mutex mu;  // serialises Init and SetHook; writers only load the pointers
    Options options;
    HookFn hook;
    std::atomic<std::shared_ptr<spdlog::logger>> logger;
    std::atomic<std::shared_ptr<const std::vector<std::string>>> secrets;
    std::atomic<int> level{static_cast<int>(Level::info)};
};

// Sinks carried over from an earlier logger get a new formatter here. Flushing from trace upward
// means a line is flushed as soon as it is written.
std::shared_ptr<spdlog::logger> assemble(const std::vector<spdlog::sink_ptr>& sinks, bool json) {
    auto lg = std::make_shared<spdlog::logger>("qznn", sinks.begin(), sinks.end());
    lg->set_formatter(std::make_unique<LineFormatter>(json));
    lg->set_level(spdlog::level::trace);  // the filter is State::level
    lg->flush_on(spdlog::level::trace);
    return lg;
}

State& state() {
    // Never destroyed: threads may still log while the process exits.
    static State* s = [] {
        auto* st = new State();
        st->logger.store(assemble({std::make_shared<spdlog::sinks::stderr_sink_mt>()}, false));
        return st;
    }();
    return *s;
}

// The match is exact: "WARN", "fatal" or an empty text gives info.
Level parseLevel(const std::string& text) {
    if (text == "trace") return Level::trace;
    if (text == "debug") return Level::debug;
    if (text == "warn") return Level::warn;
    if (text == "error") return Level::error;
    return Level::info;
}

// The search resumes behind the inserted mask; otherwise a secret that occurs within the mask text
// would be found again without end. No secret may be empty, since an empty one matches at every
// position.
std::string masked(std::string_view message, const std::vector<std::string>& secrets) {
    std::string out(message);
    for (const auto& s : secrets)
        for (auto at = out.find(s); at != std::string::npos; at = out.find(s, at + kMask.size()))
            out.replace(at, s.size(), kMask);
    return out;
}

std::atomic<bool> g_plainPrefix{true};
std::mutex g_plainMu;

}  // namespace

void Init(const Options& options) {
    if (!options.file.empty()) {
        std::error_code ec;
        auto dir = std::filesystem::path(options.file).parent_path();
        if (!dir.empty()) std::filesystem::create_directories(dir, ec);  // 0777 before the umask
    }
    std::vector<spdlog::sink_ptr> sinks;
    if (!options.file.empty())
        sinks.push_back(std::make_shared<RotatingFileSink>(options.file, options.clock));
    // With no file named, stdout is used even if the console is off, so the logger has somewhere
    // to write.
    if (options.console || options.file.empty())
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.options = options;
    // A hook set before Init is kept and joins the new logger.
    if (s.hook) sinks.push_back(std::make_shared<HookSink>(s.hook));
    s.logger.store(assemble(sinks, options.json));
    s.level = static_cast<int>(parseLevel(options.level));
}

void SetHook(std::function<void(Level, std::string_view)> hook) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.hook = std::move(hook);
    // The current file and console sinks stay as they are; only the hook changes.
    std::vector<spdlog::sink_ptr> sinks;
    // Leaving out the old hook sink makes a second call replace the hook instead of adding to it;
    // an empty hook just removes it.
    for (const auto& sink : s.logger.load()->sinks())
        if (!std::dynamic_pointer_cast<HookSink>(sink)) sinks.push_back(sink);
    if (s.hook) sinks.push_back(std::make_shared<HookSink>(s.hook));
    s.logger.store(assemble(sinks, s.options.json));
}

// Replaces the whole list. The order matters: masking "token-one" before "token-one-two" would
// leave "-two" readable.
void SetSecrets(std::vector<std::string> values) {
    std::erase_if(values, [](const std::string& v) { return v.size() < kMinSecretLength; });
    // Longer first, so a secret that contains another is masked whole.
    std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    state().secrets.store(std::make_shared<const std::vector<std::string>>(std::move(values)));
}

bool Enabled(Level level) {
    return static_cast<int>(level) >= state().level.load(std::memory_order_relaxed);
}

namespace {

// Writes the line. For a panic line returns its text as written (the registered secrets masked),
// for any other an empty text.
std::string writeLine(Level level, const std::source_location& where, std::string_view message) {
    auto& s = state();
    auto secrets = s.secrets.load();
    // Masking comes before the level check because a panic's text is returned even when its line
    // is filtered out. From here message may view clean, so clean must live until the return has
    // copied it.
    std::string clean;
    if (secrets && !secrets->empty()) {
        clean = masked(message, *secrets);
        message = clean;
    }
    if (Enabled(level)) {
        std::shared_ptr<spdlog::logger> logger = s.logger.load();
        // Rare enough to copy the logger for: the copy's name marks the line (LevelOf).
        if (level == Level::panic) logger = logger->clone(std::string(kPanicLogger));
        logger->log(
            spdlog::source_loc{where.file_name(), static_cast<int>(where.line()), where.function_name()},
            toSpd(level), message);
    }
    return level == Level::panic ? std::string(message) : std::string();
}

}  // namespace

// A panic throws even if the level suppressed its line, and the exception carries the masked text.
void Write(Level level, const std::source_location& where, std::string_view message) {
    std::string shown = writeLine(level, where, message);
    if (level == Level::panic) throw Panic(shown);
}

void WritePanicLine(const std::source_location& where, std::string_view message) {
    writeLine(Level::panic, where, message);
}

void WriteFatal(const std::source_location& where, std::string_view message) {
    Write(Level::fatal, where, message);
    Flush();
    // _Exit does not flush stdio buffers, so that has to happen here.
    std::fflush(nullptr);
    // _Exit: other threads keep running, and static destructors must not pull their state away.
    std::_Exit(1);
}

void Flush() {
    state().logger.load()->flush();
}

void SetPlainPrefix(bool on) {
    g_plainPrefix = on;
}

// Bypasses the logger: level, masking and hook do not apply. A newline is added only where
// missing, so "x" and "x\n" print alike, and the mutex keeps lines from concurrent callers whole.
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

}  // namespace qznn::lib::log
