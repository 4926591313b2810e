// How a round ends, settled or called off: the one return of a room and its players to waiting.
#pragma once

#include "engine/game.hpp"
#include "store/user.hpp"

#include <string_view>
#include <vector>

namespace gameproto {
class OpenFinish;
}

namespace qznn::engine::round {

// What the database said at the end of a round.
struct Ending {
    // The rows of the seated players read after the money moved; the records keep their amounts
    // when the read failed (empty).
    std::vector<store::User> rows;
    // Settled: the rows also refresh names and pictures, and a player who may not go on (every
    // player of a free room, a paid player under the minimum) leaves the room after the OpenFinish.
    bool settled = false;
};

// The room back to waiting after a round: every player seated in `seated` back to waiting (no
// banker), the records refreshed from `ending.rows`, fresh queues (which ends any signal still
// waiting), status Wait from now, `finish` to the players seated now, then the leaves of a settled
// round and the forced leave of whoever is no longer online. Caller holds the room's lock and the
// table lock. No database work.
void ReturnToWaitingNoLock(Game& game, const Room& round, const std::vector<int32_t>& seated,
                           const Ending& ending, const gameproto::OpenFinish& finish);

// A round that cannot be played or settled is called off: the stakes that this round froze
// (`frozen`) go back through the settlement statement with amount 0 in one transaction, the rows are
// read again and the room returns to waiting with an OpenFinish without lines; true then. When the
// release fails (the database down or past the step's budget) nothing changes and it returns false:
// the players stay in the round, and the caller calls again (`again`: without logging the call-off
// a second time) once the database may answer. `reason` is logged at error level; `kind` is the
// abandoned-rounds counter's label (lib/metrics.hpp). Caller holds the room's lock and the table
// lock (let go for the database work, before any record changes).
bool AbandonNoLock(Game& game, const Room& round, const std::vector<int32_t>& frozen, std::string_view reason,
                   std::string_view kind = "unfunded", bool again = false);

// Every seated player in a round status froze a stake for this round (a player who sits down
// during a round waits): the stakes an abandon gives back once the round is prepared.
std::vector<int32_t> StakesOfSeated(Game& game, const std::vector<int32_t>& seated);

}  // namespace qznn::engine::round
