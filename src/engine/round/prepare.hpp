// Round preparation, run by the round task after the countdown: freezes the stakes, records who sat
// together, deals the hands and writes the order rows, then moves the room to bidding.
#pragma once

#include "engine/game.hpp"
#include "store/user.hpp"

#include <cstdint>
#include <string>

namespace qznn::engine::round {

inline constexpr int64_t kStakeFactor = 720;
inline const lib::Decimal kMinStake(10);

// Moves `stake` into the frozen column inside `tx` and checks it arrived ("内部错误" otherwise).
lib::Error FreezeStake(store::Executor& tx, store::Funds funds, int32_t userID, const lib::Decimal& stake);

// Deals each ready player the hand of its chair from the round's open-log row and inserts its order
// row, all inside `tx`. A hand text that is not five card numbers 0-51 fails the whole step.
// Caller holds the room's lock and not the table lock (taken briefly for the records).
lib::Error CreateOrders(Game& game, store::Executor& tx, const Room& round, const std::string& issue,
                        int32_t initiator);

// Returns whether the round goes on; a round that could not be fully funded and dealt, or that was
// left without participants, has been abandoned when it returns false. Caller holds the room's lock
// and the table lock (let go for each database step), and keeps them for the start message: the
// room takes bids from here on.
bool PrepareNoLock(Game& game, int32_t initiator, const Room& round, const std::string& issue);

}  // namespace qznn::engine::round
