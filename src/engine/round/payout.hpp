// Settlement amounts of one round.
//
// CalcPayout is the whole arithmetic over plain inputs: each player's hand against the banker's,
// base amount x banker's bid x player's multiplier x the winning hand's level, limited to the
// player's stake; the banker's shortfall shared out among the winners; the 5% fee on every
// positive amount, the banker's included, each rounded half away from zero to the cent, the round's
// fee being what balances (losses minus wins). Exact decimals throughout; pure, callable
// from any thread. payout is the thin layer that reads the room, the players and the frozen columns.
#pragma once

#include "engine/game.hpp"
#include "lib/decimal.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qznn::store {
class Executor;
}

namespace qznn::engine::round {

// One opened player of the round, in chair order.
struct PayoutSeat {
    int32_t PlayerID = 0;
    bool IsMaster = false;
    int64_t MasterMul = 0;
    int64_t Mul = 0;
    std::vector<uint32_t> Cards;  // the five card codes
    lib::Decimal Stake;           // the frozen column, read in the settlement transaction
};

using PayoutMap = std::unordered_map<int32_t, PayoutInfo>;

struct PayoutCalc {
    PayoutMap infos;                   // one line per seat, fee taken
    std::vector<PayoutInfo> abnormal;  // shortfall shares above 3000, before the fee (logged, settled)
    lib::Error error;                  // none unless the seats hold no banker
};

inline const lib::Decimal kFeeRate = lib::Decimal::Must("0.05");
inline const lib::Decimal kAbnormalWin(3000);
inline constexpr uint32_t kSharePlaces = 16;

PayoutCalc CalcPayout(const std::vector<PayoutSeat>& seats, const lib::Decimal& baseAmount);

// The amounts of the room's round: the opened seated players with their frozen columns read
// through `tx`. Caller holds the room's lock and not the table lock. An abnormal share is logged
// at the highest severity ("金额异常:") and settled as computed.
lib::Result<PayoutMap> payout(Game& game, store::Executor& tx, const lib::Decimal& baseAmount,
                              int32_t roomID);

}  // namespace qznn::engine::round
