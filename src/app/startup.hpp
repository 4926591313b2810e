// The process entry: the start-up sequence, then serving until the listener fails.
#pragma once

#include "lib/error.hpp"

#include <string>
#include <vector>

namespace qznn::app {

// Runs start-up and serves; returns the exit status when start-up ends early without a fatal line
// (usage: 0 or 2; a failure caught by the top-level guard: 0). Fatal steps end the process with 1.
int Run(int argc, char** argv);

// The command line defines no options; it is still parsed so a mistyped option is noticed.
struct CommandLine {
    enum class Action { kRun, kHelp, kBad } action = Action::kRun;
    std::string error;  // for kBad: what was wrong
};
// Parsing stops at the first argument that is not an option, or after "--". "-h", "-help",
// "--h" and "--help" ask for the usage; any other option is refused.
CommandLine ParseCommandLine(const std::vector<std::string>& args);
std::string Usage(const std::string& program);

// rooms.thread_nice: how far below the other threads' CPU priority the room threads run, a whole
// number from 0 (unset or empty) to 19; anything else is an Invalid error naming the key and value.
lib::Result<int> RoomThreadNice();

}  // namespace qznn::app
