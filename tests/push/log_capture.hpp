// Collects the lines the logger writes while it lives.
#pragma once

#include "lib/log.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qznn::push::testing {

// Lines may arrive from other threads than the test's, so every access to the list takes the
// mutex.
class LogCapture {
public:
    LogCapture() {
        log::SetHook([this](log::Level level, std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(level, std::string(line));
        });
    }
    // The hook holds a pointer to this object, so it is replaced by an empty one before the
    // members are destroyed.
    ~LogCapture() { log::SetHook({}); }

    // Looks for `text` anywhere in a line, but the level must match exactly: an error line does
    // not satisfy a search for warn.
    bool Has(log::Level level, std::string_view text) const {
        std::lock_guard lock(mu_);
        for (const auto& [l, line] : lines_)
            if (l == level && line.find(text) != std::string::npos) return true;
        return false;
    }
    // The lines written at `level`, oldest first.
    std::vector<std::string> Lines(log::Level level) const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& [l, line] : lines_)
            if (l == level) out.push_back(line);
        return out;
    }
    std::size_t Count() const {
        std::lock_guard lock(mu_);
        return lines_.size();
    }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<log::Level, std::string>> lines_;
};

}  // namespace qznn::push::testing
