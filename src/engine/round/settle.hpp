// Writing a round's result: inside one database transaction each settled player's frozen column
// goes back to its spendable column with the player's amount, its order row is closed, its new
// spendable amount noted for the record and one line added to the OpenFinish push. Caller holds the
// room's lock and not the table lock (the records are read under short holds of it); a returned
// error rolls the whole transaction back. The records take the amounts once it is committed.
#pragma once

#include "engine/game.hpp"
#include "engine/round/payout.hpp"
#include "store/database.hpp"
#include "store/user.hpp"

#include <vector>

namespace gameproto {
class OpenFinish;
}

namespace qznn::engine::round {

// A settled player's spendable amount after the transaction.
struct SettledAmount {
    int32_t PlayerID = 0;
    lib::Decimal Amount;
};
using Settled = std::vector<SettledAmount>;

// Writes the amounts of a committed settlement into the players' records. Caller holds the table lock.
void ApplySettled(Game& game, const Room& round, const Settled& settled);

// Settles the round of `round` (the driver's copy: issue, base amount, type). A fault inside is
// caught, logged with its stack and returned as an error.
lib::Error SettleRound(Game& game, store::Tx& tx, const Room& round, store::Time now,
                       gameproto::OpenFinish& msg, Settled& settled);

// Releases the frozen columns of `userIDs` with amount 0 (an abandoned round).
lib::Error ReleaseStakes(store::Tx& tx, store::Funds funds, const std::vector<int32_t>& userIDs);

}  // namespace qznn::engine::round
