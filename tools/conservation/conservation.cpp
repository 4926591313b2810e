/*
 * Audits the game's money in two stages. Load folds the account, order and open-log rows into a
 * Snapshot inside one transaction, and Check then judges that Snapshot without touching the
 * database, giving a Report that Format turns into text. Rounds are referred to by their index in
 * Snapshot::rounds, which ties orders, chains and abandoned rounds together. The folding relies on
 * rows arriving in ascending id, since "last" and "previous" simply mean the row seen most
 * recently. ParseRange stands apart and reads the account range from text.
 */
#include "conservation.hpp"

#include <fmt/format.h>

#include <cassert>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace qznn::conservation {
namespace {

using lib::Decimal;
using store::GameOrder;

// Orders of this room type move the credits columns; those of every other type move the balance
// columns.
constexpr int32_t kFreeRoom = 0;

// Built from text so that the rate is exactly 0.05, which a binary floating-point literal could
// not hold.
const Decimal kFeeRate = Decimal::Must("0.05");
// The furthest that rounding to whole cents can move one winner's amount.
const Decimal kHalfCent = Decimal::Must("0.005");

std::string money(const Decimal& d) {
    return d.String();
}

// A round's orders are inserted together, but the inserts of rounds played at the same time
// interleave: none lies this many ids below another of its round.
constexpr uint64_t kRoundSpread = 1000;

// Runs `sql`, which ends in "id > ? ORDER BY id LIMIT ?", page by page from the id `after` on,
// handing each row to `each`.
lib::Error eachPage(store::Executor& ex, const std::string& sql, const store::Args& args, uint64_t after,
                    const std::function<lib::Error(const store::Row&)>& each) {
    // Keyset paging: each query starts after the last id handled, so no page has to skip over
    // earlier rows. A page shorter than kPageRows is the last one; a table of exactly 5000
    // matching rows costs one more query, which comes back empty.
    for (;;) {
        store::Args page = args;
        // The cursor and the limit go behind the caller's own arguments, matching the placeholders
        // that end the statement.
        page.emplace_back(after);
        page.emplace_back(static_cast<uint64_t>(kPageRows));
        std::vector<store::Row> rows;
        if (lib::Error err = ex.Query(sql, page, rows, std::source_location::current())) return err;
        for (const store::Row& row : rows) {
            // Moves the cursor along with the rows, so the statement must select id. The first
            // error, from here or from the callback, ends the whole walk.
            if (lib::Error err = row.Get("id", after)) return err;
            if (lib::Error err = each(row)) return err;
        }
        if (rows.size() < kPageRows) return {};
    }
}

// What one settled order shows by itself, whatever the rest of its round.
void checkOrder(const GameOrder& o, std::vector<std::string>& faults) {
    // An order with 100.00 before and 109.50 after must carry a win amount of 9.50; a loser's win
    // amount is negative by what it lost.
    const Decimal moved = o.AfterAmount - o.BeforeAmount;
    if (o.WinAmount != o.WinAmount.Round(2))
        faults.push_back(fmt::format("round {} user {}: win amount {} is not whole cents", o.Issue, o.UserID,
                                     money(o.WinAmount)));
    if (moved != o.WinAmount)
        faults.push_back(fmt::format("round {} user {}: spendable+frozen moved by {} for a win amount of {}",
                                     o.Issue, o.UserID, money(moved), money(o.WinAmount)));
    if (o.AfterAmount.IsNegative())
        faults.push_back(fmt::format("round {} user {}: negative amount {} after settlement", o.Issue,
                                     o.UserID, money(o.AfterAmount)));
    // A win amount of zero counts as not won, so is_win may be 1 only for a strictly positive
    // amount.
    if ((o.IsWin == 1) != (o.WinAmount.Sign() > 0))
        faults.push_back(fmt::format("round {} user {}: is_win {} for a win amount of {}", o.Issue, o.UserID,
                                     o.IsWin, money(o.WinAmount)));
}

// Makes three walks in a fixed order: accounts, then orders, then the open log. The last needs the
// rounds and rooms that the orders brought in. With a range, only accounts inside it get an
// Account and Chains, but orders of all players are read so that each round's totals are whole.
lib::Error loadIn(store::Executor& tx, const std::optional<IdRange>& users, Snapshot& out) {
    const std::string orders = store::QuoteIdent(GameOrder::Table());
    const auto checked = [&](uint32_t user) { return !users || users->Contains(user); };
    store::Args range;
    std::string inRange;
    // Without a range both the condition and its arguments stay empty, so the placeholders and the
    // values still match in number.
    if (users) {
        range = {users->from, users->to};
        inRange = "id BETWEEN ? AND ? AND ";
    }
    lib::Error err = eachPage(tx,
                              "SELECT id, balance, credits, balance_qznn, credits_qznn FROM users WHERE " +
                                  inRange + "id > ? ORDER BY id LIMIT ?",
                              range, 0, [&](const store::Row& row) {
                                  Snapshot::Account a;
                                  lib::Error e = store::RowReader(row)("id", a.id)("balance", a.balance)(
                                                     "credits", a.credits)("balance_qznn", a.balanceQZNN)(
                                                     "credits_qznn", a.creditsQZNN)
                                                     .err();
                                  if (!e) out.users.push_back(std::move(a));
                                  return e;
                              });
    if (err) return err;

    // The orders from a little below the accounts' first one on.
    uint64_t after = 0;
    if (users) {
        // COALESCE turns the NULL that MIN gives over no rows into 0, which the test below takes
        // as "no orders".
        store::Row first;
        err = tx.First(fmt::format("SELECT COALESCE(MIN(id), 0) AS first_id FROM {} WHERE user_id "
                                   "BETWEEN ? AND ?",
                                   orders),
                       range, first, std::source_location::current());
        if (err) return err;
        uint64_t firstID = 0;
        err = first.Get("first_id", firstID);
        if (err) return err;
        // The accounts are already in the snapshot, so Check can still hold them against the
        // initial amounts.
        if (firstID == 0) return {};  // no round at all
        // Starts low enough to catch the other players' orders of the first round. With a first id
        // of 5000 the cursor is 3999 and reading begins at 4000; the guard keeps the unsigned
        // subtraction from wrapping near zero.
        after = firstID > kRoundSpread ? firstID - kRoundSpread - 1 : 0;
    }
    // Maps an issue to its index in out.rounds. An index stays valid while that vector grows,
    // where a pointer or reference would not.
    std::unordered_map<std::string, std::size_t> roundOf;
    std::unordered_map<uint32_t, std::size_t> lastRoundOf;  // every player's last order's round
    err = eachPage(
        tx,
        fmt::format("SELECT id, user_id, room_id, room_type, issue, is_draw, is_master, is_win, win_amount, "
                    "before_amount, after_amount FROM {} WHERE id > ? ORDER BY id LIMIT ?",
                    orders),
        {}, after, [&](const store::Row& row) {
            GameOrder o;
            if (lib::Error e = store::RowReader(row)("id", o.ID)("user_id", o.UserID)("room_id", o.RoomID)(
                                   "room_type", o.RoomType)("issue", o.Issue)("is_draw", o.IsDraw)(
                                   "is_master", o.IsMaster)("is_win", o.IsWin)("win_amount", o.WinAmount)(
                                   "before_amount", o.BeforeAmount)("after_amount", o.AfterAmount)
                                   .err())
                return e;
            // The size before the insertion is the index the new round will get, so a fresh entry
            // must be followed at once by the emplace_back. The round's room is that of its first
            // order.
            auto [it, fresh] = roundOf.try_emplace(o.Issue, out.rounds.size());
            if (fresh) {
                out.rounds.emplace_back();
                out.rounds.back().issue = o.Issue;
                out.rounds.back().roomID = o.RoomID;
            }
            const std::size_t index = it->second;
            Snapshot::Round& r = out.rounds[index];
            ++r.orders;
            r.bankers += o.IsMaster == 1;
            const bool settled = o.IsDraw == 1;
            // Only settled orders enter the sums. Amounts above zero add to won and the rest to
            // lost, so lost is zero or negative.
            if (settled) {
                ++r.settled;
                // The faults are kept with the round for now, because Check reports them only when
                // all its orders are settled.
                checkOrder(o, r.orderFaults);
                (o.WinAmount.Sign() > 0 ? r.won : r.lost) += o.WinAmount;
                r.winners += o.WinAmount.Sign() > 0;
            }
            // Overwritten by each later order, so the player's newest round remains. Players
            // outside the range are tracked too, as their moving on also shows that a round has
            // ended.
            lastRoundOf[o.UserID] = index;
            // Others have now added to the round's totals, and that is all that is needed of them.
            if (!checked(o.UserID)) return lib::Error();
            r.checked = true;
            // A player sits in one round at a time, so id order is play order.
            Snapshot::Chain& c = out.chains[{o.UserID, o.RoomType == kFreeRoom}];
            c.lastRound = index;
            c.lastSettled = settled;
            // An unsettled order is remembered as the last one but adds no link; the next settled
            // order is compared with the settled one before it.
            if (!settled) return lib::Error();
            // The first settled order has no predecessor here, so its starting amount is kept for
            // Check to compare with the initial one. Afterwards, if one order ended at 109.50, the
            // next must begin at 109.50 or a break is noted.
            if (!c.firstBefore) {
                c.firstBefore = o.BeforeAmount;
                c.firstIssue = o.Issue;
            } else if (c.lastAfter && o.BeforeAmount != *c.lastAfter) {
                c.breaks.push_back(fmt::format("user {} round {}: {} was {} at settlement, {} expected",
                                               o.UserID, o.Issue,
                                               o.RoomType == kFreeRoom ? "credits" : "balance",
                                               money(o.BeforeAmount), money(*c.lastAfter)));
            }
            c.lastAfter = o.AfterAmount;
            return lib::Error();
        });
    if (err) return err;
    // Runs after all orders are read, when each player's last round is final. A round with 4
    // orders and a count of 3 has one player who went on to another round.
    for (const auto& [user, index] : lastRoundOf) ++out.rounds[index].lastOrders;

    // The rounds' open-log rows, and how far their rooms have gone since.
    for (const Snapshot::Round& r : out.rounds)
        if (r.checked) out.lastLogOfRoom[r.roomID] = 0;
    return eachPage(
        tx,
        "SELECT id, issue, room_id FROM `game_open_log_qp` WHERE deleted_at IS NULL AND id > ? "
        "ORDER BY id LIMIT ?",
        {}, 0, [&](const store::Row& row) {
            uint64_t id = 0;
            uint32_t room = 0;
            std::string issue;
            if (lib::Error e = store::RowReader(row)("id", id)("issue", issue)("room_id", room).err())
                return e;
            // Ascending ids leave the highest one here, the room's newest log row.
            if (auto it = out.lastLogOfRoom.find(room); it != out.lastLogOfRoom.end()) it->second = id;
            // The issue alone is not enough: the log row must also name the round's room, or the
            // round keeps logID 0 and is reported.
            if (auto it = roundOf.find(issue); it != roundOf.end() && out.rounds[it->second].roomID == room)
                out.rounds[it->second].logID = id;
            return lib::Error();
        });
}

}  // namespace

lib::Error Load(store::Database& db, const std::optional<IdRange>& users, Snapshot& out) {
    out = {};
    std::optional<store::Tx> tx;
    if (lib::Error err = db.Begin(tx)) return err;
    assert(tx && "Begin fills it when it succeeds");
    lib::Error err = loadIn(*tx, users, out);  // the transaction only reads: rolled back
    // After a failure the caller gets an empty snapshot, not one filled halfway.
    if (err) out = {};
    return err;
}

// Goes through the rounds first and the accounts second, because judging frozen money needs to
// know which rounds were abandoned. Violations are collected, not returned early, so one run shows
// them all.
Report Check(const Snapshot& rows, const Options& options) {
    Report r;
    auto violation = [&](std::string text) { r.violations.push_back(std::move(text)); };

    // Indexed like rows.rounds, so a chain's lastRound can be looked up directly.
    std::vector<bool> abandoned(rows.rounds.size());
    for (std::size_t i = 0; i < rows.rounds.size(); ++i) {
        const Snapshot::Round& round = rows.rounds[i];
        // Orders read only because of the lowered starting id, or of players outside the range,
        // can form rounds that may be incomplete; these are left out.
        if (!round.checked) continue;
        const std::string& issue = round.issue;
        if (round.logID == 0) violation(fmt::format("round {}: orders without an open-log row", issue));
        if (round.bankers > 1) violation(fmt::format("round {}: {} bankers", issue, round.bankers));

        if (round.settled == 0) {
            // Over when the server has stopped, its room has logged a later issue, or one of its
            // players has a later order.
            const auto room = rows.lastLogOfRoom.find(round.roomID);
            // For example, a round logged under id 40 has ended once its room's newest log id is
            // 57. The logID test matters because without a log row every logged room would seem to
            // have moved on.
            const bool ended =
                options.final ||
                (round.logID != 0 && room != rows.lastLogOfRoom.end() && room->second > round.logID) ||
                round.lastOrders < round.orders;
            if (!ended) {
                ++r.openRounds;
            } else {
                ++r.abandonedRounds;
                abandoned[i] = true;
                if (!options.allowAbandoned)
                    violation(fmt::format("round {} (room {}) has ended with its {} orders unsettled", issue,
                                          round.roomID, round.orders));
            }
            continue;
        }
        // Partly settled rounds skip the balance test, as their sums cover only some of the
        // players and would not add up.
        if (round.settled != round.orders) {
            violation(fmt::format("round {}: {} of {} orders settled", issue, round.settled, round.orders));
            continue;
        }
        ++r.settledRounds;
        r.settledOrders += round.orders;
        for (const std::string& fault : round.orderFaults) violation(fault);
        // Each winner keeps 95% of its win rounded half away from zero to the cent, and the fee is
        // what the losses leave. A lone winner won all the losses, so its amount is known exactly;
        // several winners' rounding moves the fee by at most half a cent each.
        const Decimal& won = round.won;
        const Decimal& lost = round.lost;
        if (round.winners <= 1) {
            // Nothing is lost where nobody wins.
            const Decimal fee = round.winners == 0 ? Decimal() : -lost - (-lost - -lost * kFeeRate).Round(2);
            if (won + lost != -fee)
                violation(fmt::format(
                    "round {}: wins {} and losses {} do not balance with a 5% fee of {} (off by {})", issue,
                    money(won), money(lost), money(fee), money(won + lost + fee)));
        } else if (const Decimal fee = -(won + lost);
                   fee.IsNegative() ||
                   (fee + lost * kFeeRate).Abs() > kHalfCent * Decimal(static_cast<int64_t>(round.winners))) {
            // With losses of 100.00 and three winners the fee may differ from 5.00 by 0.015, so
            // 5.01 passes and 5.02 ends here. The sign is tested separately because tiny rounds
            // could hide a negative fee within the tolerance: losses of 0.10 against wins of 0.11
            // are only 0.015 off.
            violation(
                fmt::format("round {}: wins {} and losses {} leave a fee of {}, not 5% of the losses "
                            "within half a cent for each of the {} winners",
                            issue, money(won), money(lost), money(fee), round.winners));
        }
        // The sum is negative by the fee taken, hence the subtraction. Rounds that failed the
        // balance test count as well.
        r.fees -= won + lost;
    }

    r.accounts = rows.users.size();
    for (const Snapshot::Account& user : rows.users) {
        const uint32_t id = user.id;
        r.spendable += user.balance + user.credits;
        r.frozen += user.balanceQZNN + user.creditsQZNN;
        // The flag is also the second half of the chain's key, so each pass pairs the columns with
        // their own orders.
        for (bool credits : {false, true}) {
            const Decimal& spendable = credits ? user.credits : user.balance;
            const Decimal& frozen = credits ? user.creditsQZNN : user.balanceQZNN;
            const char* what = credits ? "credits" : "balance";
            if (spendable.IsNegative() || frozen.IsNegative())
                violation(fmt::format("user {}: negative {} {} / frozen {}", id, what, money(spendable),
                                      money(frozen)));

            // Begins as the provisioned amount and gives way to the last settlement's after_amount
            // when there is one. With neither known, the sum goes unchecked.
            std::optional<Decimal> expected = credits ? options.initialCredits : options.initialBalance;
            auto it = rows.chains.find({id, credits});
            const Snapshot::Chain* chain = it == rows.chains.end() ? nullptr : &it->second;
            std::optional<std::size_t> last;
            if (chain) {
                last = chain->lastRound;
                if (chain->firstBefore && expected && *chain->firstBefore != *expected)
                    violation(fmt::format("user {} round {}: {} was {} at settlement, {} expected", id,
                                          chain->firstIssue, what, money(*chain->firstBefore),
                                          money(*expected)));
                for (const std::string& b : chain->breaks) violation(b);
                if (chain->lastAfter) expected = chain->lastAfter;
            }
            // A freeze moves money between the two columns, so their sum is what the last
            // settlement left, whatever round is under way.
            if (expected && spendable + frozen != *expected)
                violation(fmt::format("user {}: {} + frozen is {}, {} expected from {}", id, what,
                                      money(spendable + frozen), money(*expected),
                                      last ? "the last settled round" : "the initial amount"));
            // Testing last first also protects the pointer, which is null for an account without
            // orders in these columns.
            const bool lastSettled = !last || chain->lastSettled;
            const bool lastAbandoned = last && abandoned[*last];
            // Frozen money is accepted while the last round is still open, or when that round was
            // abandoned and this is allowed. With final set, an open round is no excuse either.
            if (!frozen.IsZero() && (lastSettled || (lastAbandoned && !options.allowAbandoned) ||
                                     (options.final && !options.allowAbandoned)))
                violation(
                    fmt::format("user {}: {} frozen {} left after {}", id, what, money(frozen),
                                last ? "its last round " + rows.rounds[*last].issue : "no round at all"));
        }
    }
    return r;
}

}  // namespace qznn::conservation

namespace qznn::conservation {

std::string Format(const Report& r, std::size_t maxViolations) {
    std::string out = fmt::format(
        "conservation: {} accounts, {} settled rounds ({} orders), {} open, {} abandoned; fees {}; spendable "
        "{}, "
        "frozen {}\n",
        r.accounts, r.settledRounds, r.settledOrders, r.openRounds, r.abandonedRounds,
        r.fees.Round(2).StringFixed(2), r.spendable.StringFixed(2), r.frozen.StringFixed(2));
    // The cap affects only the printing: with 60 violations and a limit of 50, the text ends the
    // list with "... and 10 more" and still gives 60 as the total.
    for (std::size_t i = 0; i < r.violations.size() && i < maxViolations; ++i)
        out += "violation: " + r.violations[i] + "\n";
    if (r.violations.size() > maxViolations)
        out += fmt::format("... and {} more\n", r.violations.size() - maxViolations);
    out += r.Ok() ? "conservation: OK\n"
                  : fmt::format("conservation: FAILED, {} violations\n", r.violations.size());
    return out;
}

std::optional<IdRange> ParseRange(std::string_view text) {
    // Splits at the first dash, so "-5" fails on its empty left side and "1-2-3" on the dash left
    // in "2-3".
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view s) -> std::optional<uint32_t> {
        uint32_t v = 0;
        // Ten digits are enough for the largest uint32_t, 4294967295; longer text is refused even
        // if it is only leading zeros.
        if (s.empty() || s.size() > 10) return std::nullopt;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            // Computed in 64 bits so that overflow can be seen before narrowing: 4294967295 is
            // accepted, 4294967296 is not.
            const uint64_t next = uint64_t{v} * 10 + static_cast<uint64_t>(c - '0');
            if (next > UINT32_MAX) return std::nullopt;
            v = static_cast<uint32_t>(next);
        }
        return v;
    };
    auto from = number(text.substr(0, dash));
    auto to = number(text.substr(dash + 1));
    if (!from || !to || *from > *to) return std::nullopt;
    return IdRange{*from, *to};
}

}  // namespace qznn::conservation
