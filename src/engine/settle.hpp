// Writing a round's result: inside one database transaction each settled player's frozen column
// goes back to its spendable column with the player's amount, its order row is closed, its
// in-memory amount refreshed and one line added to the OpenFinish push. Caller holds the engine
// lock; a returned error rolls the whole transaction back.
#pragma once

#include "engine/game.hpp"
#include "engine/payout.hpp"
#include "store/database.hpp"
#include "store/user.hpp"

#include <vector>

namespace gameproto {
class OpenFinish;
}

namespace qznn::engine {

// Settles the round of `round` (the driver's copy: issue, base amount, type). A fault inside is
// caught, logged with its stack and returned as an error.
Error SettleRound(Game& game, store::Tx& tx, const Room& round, store::Time now, gameproto::OpenFinish& msg);

// Releases the frozen columns of `userIDs` with amount 0 (an abandoned round).
Error ReleaseStakes(store::Tx& tx, store::Funds funds, const std::vector<int32_t>& userIDs);

}  // namespace qznn::engine
