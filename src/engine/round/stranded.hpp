// Stakes of rounds that no process plays any more: a killed or crashed process leaves its rounds'
// stakes frozen and their orders unsettled. Which rounds those are is decided by age alone, since
// several servers may share the database and a start-up cannot see another process's rounds:
// a round moves money only within kRoundMoneyWindow of its orders (past it the round task calls it
// off without touching the stakes), so a frozen stake whose account's latest round of that kind is
// unsettled and older than kStrandedAfter belongs to no live round. A stake frozen for a round in
// play always comes with a newer order (they are committed together), so such a round is never
// mistaken for an old one.
#pragma once

#include "store/database.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <optional>

namespace qznn::engine::round {

inline constexpr std::chrono::minutes kRoundMoneyWindow{5};
inline constexpr std::chrono::minutes kStrandedAfter{10};

struct StrandedPass {
    int returned = 0;                     // stakes given back
    int kept = 0;                         // frozen with no unsettled round to return them for
    std::optional<store::Time> youngest;  // the newest round still too young to judge, if any
};

// One pass at `now`: returns every stranded stake in a transaction of its own and logs each one.
StrandedPass ReturnStrandedStakes(store::Database& db, store::Time now);

// The start-up's pass, run now; while rounds too young to judge remain, another pass runs on
// `executor` once the youngest of them comes of age.
void ReturnStrandedStakesAtStartUp(store::Database& db, boost::asio::any_io_executor executor);

}  // namespace qznn::engine::round
