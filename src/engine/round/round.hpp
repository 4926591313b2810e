// A round's life, all of it in this folder: the round task (driver.cpp) waits out the ready
// countdown, has the round prepared (prepare.cpp: stakes frozen, hands dealt, orders written),
// drives bidding, multipliers and opening, each phase ending at its time-out on the engine's clock
// or earlier on the room's signal queue, settles (settle.cpp, payout.cpp) and returns the room to
// waiting (end.cpp, the one way a round ends, settled or called off). The player actions
// (actions.cpp) only start a round and signal its queues; nothing here calls back into them.
//
// The round task is one C++20 coroutine per playing room on the room's lane (a strand of the
// clock's executor, the room pool), not an OS thread. Each wait happens without a lock and leaves
// the lane to the room's requests; each step takes the room's lock for
// its whole run and the table lock except while it waits for the database, and holds neither across
// a co_await. A fault in the task is logged with its stack and ends the process, as does (fatal
// line, status 1) a room gone from the table after the bids (a room is removed only while nobody
// sits in it and no round is under way); a banker that cannot be chosen or recorded and a failed or short
// settlement abandon that round alone.
#pragma once

#include "engine/game.hpp"
#include "store/user.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qznn::engine {

// The reply to a ready or a room creation once a drain has begun.
inline constexpr std::string_view kDrainingText = "服务器即将重启，请稍后再来";

// Which money columns a room plays for.
inline store::Funds FundsOf(int32_t roomType) {
    return roomType == kRoomTypeFree ? store::Funds::kCredits : store::Funds::kBalance;
}

}  // namespace qznn::engine

namespace qznn::engine::round {

// Starts the room's round task with the driver's own copy of the room record (issue, base amount,
// type and the four queues), the player whose ready started it and the issue. Never blocks. Caller
// holds the room's lock and the table lock.
void Start(Game& game, Room room, int32_t initiator, std::string issue);

// The pushes of a multiplier choice and of an opened hand, made by the player or by default.
// ChooseMul goes to each seated player alone, with the chooser's five card codes only to the
// chooser; Open goes to everyone with the hand. Caller holds the table lock.
void PushChooseMul(Game& game, const std::vector<int32_t>& seated, const Player& chooser, int32_t roomID);
void PushOpen(Game& game, const std::vector<int32_t>& seated, const Player& opener, int32_t roomID);

}  // namespace qznn::engine::round
