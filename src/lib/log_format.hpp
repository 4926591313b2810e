// Line layout of the process logger: text (key=value pairs) or JSON objects, one per line.
//
// Every line carries time (local, RFC 3339), level, msg, func and file ("path:line"). JSON lines
// escape only what JSON requires (no HTML escaping of <, > and &); invalid UTF-8 becomes U+FFFD.
#pragma once

#include "lib/log.hpp"

#include <spdlog/formatter.h>

#include <string>
#include <string_view>

namespace qznn::lib::log {

class LineFormatter final : public spdlog::formatter {
  public:
    explicit LineFormatter(bool json) : json_(json) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>(json_);
    }

  private:
    bool json_;
};

// The qualified name of a function from its full signature ("void a::b(int)" -> "a::b").
std::string_view ShortFunctionName(std::string_view signature);

// Panic and fatal lines share spdlog's critical level: a panic line is written through a copy of
// the logger under this name, so the line itself says which it is, on whatever thread it is
// formatted.
inline constexpr std::string_view kPanicLogger = "panic";

// The level a line was written at.
Level LevelOf(const spdlog::details::log_msg& msg);

}  // namespace qznn::lib::log
