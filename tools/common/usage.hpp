// What every tool does with a command line it cannot run.
#pragma once

#include <string_view>

namespace qznn::tools {

// The exit status of a run that could not be made (usage, configuration, database).
inline constexpr int kCannotRun = 2;

// Writes "TOOL: PROBLEM" and then the tool's usage text to stderr; returns kCannotRun.
int Usage(std::string_view tool, std::string_view problem, std::string_view usageText);

}  // namespace qznn::tools
