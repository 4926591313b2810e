// The process entry: the start-up sequence, then serving until the listener fails.
#pragma once

#include "engine/game.hpp"
#include "lib/error.hpp"

#include <string>
#include <string_view>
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

// A whole-number setting from `least` to `most` (surrounding spaces allowed), `unset` when unset or
// empty; anything else is an Invalid error naming the key, the range and the value.
lib::Result<int> WholeSetting(std::string_view key, int least, int most, int unset);

// The most created rooms rooms.max_created may allow: a connect snapshot listing that many still
// fits its budget.
inline constexpr int kMaxCreatedRoomsSetting = 10000;
// rooms.empty_room_minutes (1 to 1440, unset 10), rooms.max_created (0 to 10000, unset 2000),
// rooms.create_burst (1 to 100, unset 5), rooms.create_per_minute (1 to 600, unset 2)
// and lobby.announce_to (below).
lib::Result<engine::LobbyLimits> LobbyLimitsSetting();

// lobby.announce_to: who hears of a room's creation, "everyone" (unset or empty) online or only the
// "unseated" (surrounding spaces allowed); anything else is an Invalid error naming the key and value.
inline constexpr std::string_view kAnnounceToEveryone = "everyone";
inline constexpr std::string_view kAnnounceToUnseated = "unseated";
lib::Result<engine::AnnounceTo> AnnounceToSetting();

}  // namespace qznn::app
