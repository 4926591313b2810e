// Collects the lines the logger writes while it lives. It owns the logger's one hook, so keep one
// alive at a time.
#pragma once

#include "lib/log.hpp"

#include "wait_until.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qznn::testlog {

class LogCapture {
  public:
    LogCapture() {
        lib::log::SetHook([this](lib::log::Level level, std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(level, std::string(line));
        });
    }
    ~LogCapture() { lib::log::SetHook({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void Clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }
    // Every line so far, and the lines containing `text`.
    std::size_t Count() const {
        std::lock_guard lock(mu_);
        return lines_.size();
    }
    std::size_t Count(std::string_view text) const { return Containing(text).size(); }
    bool Has(std::string_view text) const { return Count(text) > 0; }
    bool Has(lib::log::Level level, std::string_view text) const {
        std::lock_guard lock(mu_);
        for (const auto& [l, line] : lines_)
            if (l == level && line.find(text) != std::string::npos) return true;
        return false;
    }
    // The lines containing `text`, and those written at `level`, oldest first.
    std::vector<std::string> Containing(std::string_view text) const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& [l, line] : lines_)
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }
    std::vector<std::string> Lines(lib::log::Level level) const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& [l, line] : lines_)
            if (l == level) out.push_back(line);
        return out;
    }
    std::string All() const {
        std::lock_guard lock(mu_);
        std::string out;
        for (const auto& [l, line] : lines_) out += line + "\n";
        return out;
    }
    // Waits until `count` lines with `text` have been written (lines of server threads come a
    // little later than the traffic that causes them).
    bool WaitFor(std::string_view text, std::size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return testwait::WaitUntil([&] { return Count(text) >= count; }, timeout);
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<lib::log::Level, std::string>> lines_;
};

}  // namespace qznn::testlog
