// Frozen stakes and the round each one was frozen for: what the start-up reads to return the stakes
// of rounds that no process settles any more. Only the statements; which rounds count as
// abandoned is the engine's decision.
#pragma once

#include "lib/decimal.hpp"
#include "store/database.hpp"
#include "store/user.hpp"

#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

namespace qznn::store {

// One non-zero frozen column and the latest order of the account in the rooms that play for it
// (paid rooms for balance, free rooms for credits), if it has any.
struct FrozenStake {
    uint32_t UserID = 0;
    Funds funds = Funds::kBalance;
    lib::Decimal Amount;  // the frozen column as read
    bool HasOrder = false;
    uint64_t OrderID = 0;
    std::string Issue;
    uint32_t RoomID = 0;
    int32_t IsDraw = 0;
    Time CreatedAt{};
};

// Every non-zero balance_qznn and credits_qznn with its latest order of the same kind. Reads the
// whole users table (there is no index on the frozen columns): a start-up statement.
lib::Error ListFrozenStakes(Executor& db, std::vector<FrozenStake>& out,
                            std::source_location where = std::source_location::current());

// In one transaction, the account's row locked first: when the frozen column is still non-zero and
// the account's latest order of that kind is still `s.OrderID` and unsettled, the whole column goes
// back to the spendable one with the statement that releases a called-off round. `returned` is
// what went back (0 when the check no longer held: a round froze or settled meanwhile).
lib::Error ReturnFrozenStake(Database& db, const FrozenStake& s, lib::Decimal& returned,
                             std::source_location where = std::source_location::current());

}  // namespace qznn::store
