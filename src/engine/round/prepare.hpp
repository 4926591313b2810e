// Round preparation, run by the round task after the countdown: reads the deal back, freezes each
// participant's stake together with its order row, deals the hands, records who sat together, then
// moves the room to bidding.
#pragma once

#include "engine/game.hpp"
#include "store/user.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qznn::engine::round {

inline constexpr int64_t kStakeFactor = 720;
inline const lib::Decimal kMinStake(10);

// Moves `stake` into the frozen column inside `tx` and checks it arrived ("内部错误" otherwise).
lib::Error FreezeStake(store::Executor& tx, store::Funds funds, int32_t userID, const lib::Decimal& stake);

// Freezes `stake` for the player and inserts its order row with `hand`, inside `tx`: a frozen stake
// of a round in play never lacks its order.
lib::Error FundAndOrder(store::Executor& tx, store::Funds funds, const Room& round, const std::string& issue,
                        int32_t userID, const lib::Decimal& stake, const std::string& hand);

// What a preparation came to. Not ok: the round must be called off, giving back `frozen` (the
// stakes it froze), unless its room is gone.
struct Prepared {
    bool ok = false;
    bool roomGone = false;
    std::vector<int32_t> frozen;
    std::string reason;
    std::string_view kind = "unfunded";  // the abandoned-rounds counter's label
};

// Prepares the round; once ok, the room takes bids. Its database work has one budget
// (kStepDatabaseBudget). Caller holds the room's lock and the table lock (let go for each database
// step), and keeps them for the start message, or for the call-off.
Prepared PrepareNoLock(Game& game, int32_t initiator, const Room& round, const std::string& issue);

}  // namespace qznn::engine::round
