// The database steps of round preparation. The player actions themselves are members of Game
// (game.hpp); PrepareRoundNoLock is in round_driver.hpp.
#pragma once

#include "engine/game.hpp"
#include "store/user.hpp"

#include <cstdint>
#include <string>

namespace qznn::engine {

inline constexpr int64_t kStakeFactor = 720;
inline const lib::Decimal kMinStake(10);

// Moves `stake` into the frozen column inside `tx` and checks it arrived ("内部错误" otherwise).
lib::Error FreezeStake(store::Executor& tx, store::Funds funds, int32_t userID, const lib::Decimal& stake);

// Deals each ready player the hand of its chair from the round's open-log row and inserts its order
// row, all inside `tx`. A hand text that is not five card numbers 0-51 fails the whole step.
// Caller holds the room's lock and not the table lock (taken briefly for the records).
lib::Error CreateOrders(Game& game, store::Executor& tx, const Room& round, const std::string& issue,
                        int32_t initiator);

}  // namespace qznn::engine
