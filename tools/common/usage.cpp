/*
 * Reports an unusable command line on stderr, passing each view with its length because a
 * string_view need not end in a null byte.
 */
#include "usage.hpp"

#include <cstdio>

namespace qznn::tools {

int Usage(std::string_view tool, std::string_view problem, std::string_view usageText) {
    std::fprintf(stderr, "%.*s: %.*s\n%.*s", static_cast<int>(tool.size()), tool.data(),
                 static_cast<int>(problem.size()), problem.data(), static_cast<int>(usageText.size()),
                 usageText.data());
    return kCannotRun;
}

}  // namespace qznn::tools
