/*
 * Writes each log message to the file of the current 24-hour period. Before writing, sink_it_
 * compares the clock's period number with the one last opened; a difference sends it through
 * openPeriod, which switches the file, repoints the link and then deletes expired files. A new
 * sink therefore touches no file until its first message. The open file, its period number and the
 * last failed name change together in openPeriod, so they need the mutex that spdlog holds around
 * sink_it_.
 */
#include "lib/log_rotating.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "lib/log.hpp"

namespace qznn::lib::log {
namespace fs = std::filesystem;
namespace {

constexpr int64_t kPeriodSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(RotatingFileSink::kPeriod).count();

// Rounds toward minus infinity where C++ division rounds toward zero, so the second before the
// epoch gets a period of its own: floorDiv(-1, 86400) is 0 - 1 = -1, while floorDiv(86399, 86400)
// is 0.
int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

int64_t periodOf(std::chrono::system_clock::time_point t) {
    return floorDiv(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(),
                    kPeriodSeconds);
}

std::string fileOfPeriod(const std::string& base, int64_t period) {
    std::time_t start = static_cast<std::time_t>(period * kPeriodSeconds);
    std::tm tm{};
    localtime_r(&start, &tm);
    return fmt::format("{}.{:04}{:02}{:02}.log", base, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Whether name is base-name "." eight digits ".log": only those files are ever deleted.
bool inSet(const std::string& name, const std::string& baseName) {
    // 13 is the dot, eight digits and the four characters of ".log". Checking the length first
    // keeps the indexes below inside the string.
    if (name.size() != baseName.size() + 13 || name.compare(0, baseName.size(), baseName) != 0) return false;
    if (name[baseName.size()] != '.' || name.compare(name.size() - 4, 4, ".log") != 0) return false;
    for (std::size_t i = baseName.size() + 1; i < baseName.size() + 9; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::string base, Clock clock)
    : base_(std::move(base)), clock_(std::move(clock)) {
    // Calling an empty std::function throws, and sink_it_ and removeOld call the clock without a
    // check.
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

RotatingFileSink::~RotatingFileSink() {
    if (file_ != nullptr) std::fclose(file_);
}

std::string RotatingFileSink::FileFor(const std::string& base, std::chrono::system_clock::time_point t) {
    return fileOfPeriod(base, periodOf(t));
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    int64_t period = periodOf(clock_());
    if (period != period_) openPeriod(period);
    if (file_ == nullptr) return;
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::fwrite(buf.data(), 1, buf.size(), file_);
    // Whole lines reach the file at once, so a crash loses nothing already logged.
    std::fflush(file_);
}

void RotatingFileSink::flush_() {
    if (file_ != nullptr) std::fflush(file_);
}

void RotatingFileSink::openPeriod(int64_t period) {
    // Set before the open is tried: after a failure, later lines of this period are dropped
    // without another attempt, and the next period tries again.
    period_ = period;
    if (file_ != nullptr) std::fclose(file_);
    std::string name = fileOfPeriod(base_, period);
    // Append mode lets a process restarted within a period continue the same file.
    file_ = std::fopen(name.c_str(), "a");
    if (file_ == nullptr) {
        // The logger cannot report its own failure through itself; the plain line goes to standard
        // error (the crash file), once per file name.
        if (failedFile_ != name)
            Plain(fmt::format("log file {} cannot be opened: {}", name,
                              std::generic_category().message(errno)));
        failedFile_ = name;
        return;
    }
    failedFile_.clear();
    relink(name);
    removeOld();
}

void RotatingFileSink::relink(const std::string& file) {
    std::error_code ec;
    fs::path link(base_);
    // Looks at the link itself, so a link whose target is gone still counts as a link and is
    // replaced.
    auto st = fs::symlink_status(link, ec);
    if (!ec && fs::exists(st) && !fs::is_symlink(st)) {
        Plain(fmt::format("log link {} is not a symbolic link, left as it is", base_));
        return;
    }
    // Relative target: the link and its files share a directory, so the pair can be moved.
    fs::path tmp = link;
    tmp += fmt::format(".link{}", ::getpid());
    fs::remove(tmp, ec);
    fs::create_symlink(fs::path(file).filename(), tmp, ec);
    // Renaming over the old link swaps it in one step, so a reader finds either the old target or
    // the new one.
    if (!ec) fs::rename(tmp, link, ec);
    if (ec) {
        fs::remove(tmp, ec);
        Plain(fmt::format("log link {} cannot be set: {}", base_, ec.message()));
    }
}

void RotatingFileSink::removeOld() {
    fs::path base(base_);
    fs::path dir = base.has_parent_path() ? base.parent_path() : fs::path(".");
    std::string baseName = base.filename().string();
    auto cutoff = clock_() - kRetention;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        // is_regular_file follows links, so is_symlink is asked too.
        if (!inSet(name, baseName) || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
        auto mtime = entry.last_write_time(ec);
        if (ec) continue;
        auto modified = std::chrono::file_clock::to_sys(mtime);
        if (modified < cutoff) fs::remove(entry.path(), ec);
    }
}

}  // namespace qznn::lib::log
