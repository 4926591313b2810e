// Runs a tool as operators do: a shell command, its standard output and error together, and its
// exit status.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace qznn::tools::testing {

struct ToolRun {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out;
};

inline ToolRun RunCommand(const std::string& command) {
    ToolRun r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace qznn::tools::testing
