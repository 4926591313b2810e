// Daily log files P.YYYYMMDD.log with a link P to the current one.
//
// Periods are 24 hours counted from the Unix epoch (each begins at 00:00 UTC); a file is named by
// the local date of its period's start. When a file begins (the first one included), files of the
// same set last modified more than the retention ago are deleted. The clock is injectable so tests
// can cross a period boundary without waiting. Thread-safe through spdlog's base_sink mutex.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace qznn::lib::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    static constexpr std::chrono::hours kPeriod{24};
    static constexpr std::chrono::hours kRetention{24 * 7};

    // base: the path P. clock: empty means the system clock.
    RotatingFileSink(std::string base, Clock clock);
    ~RotatingFileSink() override;

    // The file that holds lines written at time t.
    static std::string FileFor(const std::string& base, std::chrono::system_clock::time_point t);

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    void openPeriod(int64_t period);
    void relink(const std::string& file);
    void removeOld();

    std::string base_;
    Clock clock_;
    int64_t period_ = INT64_MIN;
    std::FILE* file_ = nullptr;
    std::string failedFile_;  // last file that could not be opened, reported once
};

}  // namespace qznn::lib::log
