// Money conservation over the users, orders and open-log tables, checked after the fact.
//
// What a correct server leaves behind, read from the rows alone:
// - a settled round's win amounts are whole cents and move each participant's spendable plus
//   frozen amount by exactly that much; each winner keeps 95 per cent of its win rounded half away
//   from zero to the cent, so the players together lose the round's fee: exactly the lone winner's
//   5 per cent, within half a cent a winner of 5 per cent of the losses when several win;
// - settlement reads the whole frozen column into before_amount and leaves it at 0, so a player's
//   settled orders chain: each one starts (before_amount) where the previous one ended
//   (after_amount), and the account holds what the last one left;
// - a round's orders are settled together or not at all, and a round that has ended (its room
//   has moved on, or its players have) has none unsettled;
// - no frozen column is left non-zero once the player's last round is settled.
// A round cut short by a killed process leaves its orders unsettled and its stakes frozen until
// the players' next settlement; with `allowAbandoned` such rounds are counted, not reported.
#pragma once

#include "lib/decimal.hpp"
#include "store/database.hpp"
#include "store/game_order.hpp"
#include "store/open_log.hpp"
#include "store/user.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qznn::conservation {

struct IdRange {
    uint32_t from = 0;
    uint32_t to = 0;
    bool Contains(uint32_t id) const { return id >= from && id <= to; }
};

struct Options {
    // Accounts to check; none: every account. Rounds are always taken whole.
    std::optional<IdRange> users;
    // What every checked account held before its first round (its provisioned amounts).
    std::optional<lib::Decimal> initialBalance;
    std::optional<lib::Decimal> initialCredits;
    // Rounds cut short by a killed process are expected (fault runs).
    bool allowAbandoned = false;
    // The server has stopped or is idle: every round has ended, so none may be unsettled.
    bool final = false;
};

// What a check needs of the rows, summed up as they are read page by page: a few numbers per
// round and per account, never the rows themselves, so that a check holds at millions of orders.
struct Snapshot {
    struct Account {
        uint32_t id = 0;
        lib::Decimal balance, credits, balanceQZNN, creditsQZNN;
    };
    struct Round {
        std::string issue;
        uint32_t roomID = 0;
        uint64_t logID = 0;  // of its open-log row (0: none)
        std::size_t orders = 0, settled = 0, bankers = 0, winners = 0;
        std::size_t lastOrders = 0;            // orders that are their player's last one
        bool checked = false;                  // one of its players is a checked account
        lib::Decimal won, lost;                // of its settled orders
        std::vector<std::string> orderFaults;  // of its settled orders, reported once all are
    };
    // One account's orders of one pair of columns, in id order.
    struct Chain {
        std::optional<lib::Decimal> firstBefore;  // before_amount of the first settled order
        std::string firstIssue;
        std::optional<lib::Decimal> lastAfter;  // after_amount of the last settled order
        std::vector<std::string> breaks;        // settlements that did not start where the last ended
        std::optional<std::size_t> lastRound;   // the round of the last order, settled or not
        bool lastSettled = true;
    };
    std::vector<Account> users;  // the checked accounts, ascending id
    std::vector<Round> rounds;   // every round read, by its first order (`checked` marks those checked)
    std::map<std::pair<uint32_t, bool>, Chain> chains;  // (account, credits)
    std::map<uint32_t, uint64_t> lastLogOfRoom;         // the rounds' rooms
};

struct Report {
    std::size_t accounts = 0;
    std::size_t settledRounds = 0;
    std::size_t settledOrders = 0;
    std::size_t openRounds = 0;       // not yet ended: in play when the rows were read
    std::size_t abandonedRounds = 0;  // ended unsettled (a killed process)
    lib::Decimal fees;                // taken by the settled rounds
    lib::Decimal spendable;           // of the checked accounts, now
    lib::Decimal frozen;
    std::vector<std::string> violations;
    bool Ok() const { return violations.empty(); }
};

// Reads the accounts in `users` (all when none) and every round they took part in, in pages of
// `kPageRows` rows by id inside one transaction that only reads, so that the pages see one state of the
// tables and no statement runs long.
inline constexpr std::size_t kPageRows = 5000;
lib::Error Load(store::Database& db, const std::optional<IdRange>& users, Snapshot& out);

Report Check(const Snapshot& rows, const Options& options);

}  // namespace qznn::conservation

namespace qznn::conservation {

// The report as printed: a summary line, then at most `maxViolations` violations and their count.
std::string Format(const Report& report, std::size_t maxViolations = 50);

// Parses "FROM-TO" (inclusive, FROM <= TO).
std::optional<IdRange> ParseRange(std::string_view text);

}  // namespace qznn::conservation
