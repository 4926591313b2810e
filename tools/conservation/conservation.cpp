#include "conservation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

namespace qznn::conservation {
namespace {

using lib::Decimal;
using store::GameOrder;

constexpr int32_t kFreeRoom = 0;

const Decimal kFeeRate = Decimal::Must("0.05");
const Decimal kHalfCent = Decimal::Must("0.005");

std::string money(const Decimal& d) {
    return d.String();
}

struct Round {
    std::vector<const GameOrder*> orders;
    std::size_t settled = 0;
    uint32_t roomID = 0;
    uint64_t firstOrderID = 0;
};

// Per account and pair of columns: its orders in id order (a player sits in one round at a time,
// so id order is play order).
struct Key {
    uint32_t user;
    bool credits;
    auto operator<=>(const Key&) const = default;
};

}  // namespace

namespace {
lib::Error loadOpenLog(store::Executor& db, const std::string& orders, const std::string& openLog,
                       const std::string& userWhere, const store::Args& range, Snapshot& out);
}  // namespace

lib::Error Load(store::Executor& db, const std::optional<IdRange>& users, Snapshot& out) {
    out = {};
    const std::string orders = store::QuoteIdent(GameOrder::Table());
    const std::string openLog = store::QuoteIdent(store::kOpenLogTable);
    store::Args range;
    std::string userWhere = "1 = 1";
    if (users) {
        userWhere = "user_id BETWEEN ? AND ?";
        range = {users->from, users->to};
    }
    if (lib::Error err =
            store::QueryRecords(db,
                                users ? "SELECT * FROM users WHERE id BETWEEN ? AND ? ORDER BY id"
                                      : "SELECT * FROM users ORDER BY id",
                                range, out.users, std::source_location::current()))
        return err;
    // The orders of every round these accounts played, joined here rather than by the server: the
    // table has no index on the issue alone, and a semi-join of it with itself probes it once per
    // row (minutes for a few hundred thousand orders). A round's orders are inserted together, in
    // chair order, so none lies more than four ids below the accounts' first order.
    store::Row first;
    if (lib::Error err = db.First(
            fmt::format("SELECT COALESCE(MIN(id), 0) AS first_id FROM {} WHERE {}", orders, userWhere), range,
            first, std::source_location::current()))
        return err;
    uint64_t firstID = 0;
    if (lib::Error err = first.Get("first_id", firstID)) return err;
    if (firstID == 0 && users) return loadOpenLog(db, orders, openLog, userWhere, range, out);
    std::vector<GameOrder> candidates;
    if (lib::Error err =
            store::QueryRecords(db, fmt::format("SELECT * FROM {} WHERE id >= ? ORDER BY id", orders),
                                {firstID > 4 ? firstID - 4 : 0}, candidates, std::source_location::current()))
        return err;
    std::set<std::string> issues;
    for (const GameOrder& o : candidates)
        if (!users || users->Contains(o.UserID)) issues.insert(o.Issue);
    for (GameOrder& o : candidates)
        if (issues.count(o.Issue)) out.orders.push_back(std::move(o));
    return loadOpenLog(db, orders, openLog, userWhere, range, out);
}

namespace {
lib::Error loadOpenLog(store::Executor& db, const std::string& orders, const std::string& openLog,
                       const std::string& userWhere, const store::Args& range, Snapshot& out) {
    // From the first logged issue of these rounds on, for the rooms they were played in: enough
    // to see whether a room has moved on past a round.
    return store::QueryRecords(
        db,
        fmt::format(
            "SELECT * FROM {0} WHERE deleted_at IS NULL AND id >= (SELECT COALESCE(MIN(id), 0) FROM {0} "
            "WHERE deleted_at IS NULL AND issue IN (SELECT issue FROM {1} WHERE {2})) AND room_id IN "
            "(SELECT room_id FROM {1} WHERE {2}) ORDER BY id",
            openLog, orders, userWhere),
        [&] {
            store::Args twice = range;
            twice.insert(twice.end(), range.begin(), range.end());
            return twice;
        }(),
        out.openLog, std::source_location::current());
}
}  // namespace

Report Check(const Snapshot& rows, const Options& options) {
    Report r;
    auto violation = [&](std::string text) { r.violations.push_back(std::move(text)); };
    auto checked = [&](uint32_t user) { return !options.users || options.users->Contains(user); };

    std::map<std::string, Round> rounds;
    std::map<Key, std::vector<const GameOrder*>> played;
    std::map<uint32_t, uint64_t> lastOrderOf;  // any kind of room
    for (const GameOrder& o : rows.orders) {
        Round& round = rounds[o.Issue];
        if (round.orders.empty()) {
            round.roomID = o.RoomID;
            round.firstOrderID = o.ID;
        }
        round.orders.push_back(&o);
        round.settled += o.IsDraw == 1;
        played[{o.UserID, o.RoomType == kFreeRoom}].push_back(&o);
        lastOrderOf[o.UserID] = std::max(lastOrderOf[o.UserID], o.ID);
    }
    std::map<std::string, uint64_t> logIDOf;
    std::map<uint32_t, uint64_t> lastLogOfRoom;
    for (const store::GameOpenLogQP& l : rows.openLog) {
        logIDOf[l.Issue] = l.ID;
        lastLogOfRoom[static_cast<uint32_t>(l.RoomID)] =
            std::max(lastLogOfRoom[static_cast<uint32_t>(l.RoomID)], l.ID);
    }

    // Whether a round is over: its room has logged a later issue, or one of its players has a
    // later order; when the server has stopped, every round is.
    auto ended = [&](const std::string& issue, const Round& round) {
        if (options.final) return true;
        auto log = logIDOf.find(issue);
        if (log != logIDOf.end() && lastLogOfRoom[round.roomID] > log->second) return true;
        return std::any_of(round.orders.begin(), round.orders.end(),
                           [&](const GameOrder* o) { return lastOrderOf[o->UserID] > o->ID; });
    };

    std::set<std::string> abandoned;
    for (const auto& [issue, round] : rounds) {
        if (!logIDOf.contains(issue))
            violation(fmt::format("round {}: orders without an open-log row", issue));
        std::size_t bankers = 0;
        for (const GameOrder* o : round.orders) bankers += o->IsMaster == 1;
        if (bankers > 1) violation(fmt::format("round {}: {} bankers", issue, bankers));

        if (round.settled == 0) {
            if (!ended(issue, round)) {
                ++r.openRounds;
            } else {
                ++r.abandonedRounds;
                abandoned.insert(issue);
                if (!options.allowAbandoned)
                    violation(fmt::format("round {} (room {}) has ended with its {} orders unsettled", issue,
                                          round.roomID, round.orders.size()));
            }
            continue;
        }
        if (round.settled != round.orders.size()) {
            violation(
                fmt::format("round {}: {} of {} orders settled", issue, round.settled, round.orders.size()));
            continue;
        }
        ++r.settledRounds;
        r.settledOrders += round.orders.size();
        Decimal lost, won;  // after the fee
        int winners = 0;
        for (const GameOrder* o : round.orders) {
            const Decimal moved = o->AfterAmount - o->BeforeAmount;
            if (o->WinAmount != o->WinAmount.Round(2))
                violation(fmt::format("round {} user {}: win amount {} is not whole cents", issue, o->UserID,
                                      money(o->WinAmount)));
            if (moved != o->WinAmount)
                violation(fmt::format("round {} user {}: spendable+frozen moved by {} for a win amount of {}",
                                      issue, o->UserID, money(moved), money(o->WinAmount)));
            if (o->AfterAmount.IsNegative())
                violation(fmt::format("round {} user {}: negative amount {} after settlement", issue,
                                      o->UserID, money(o->AfterAmount)));
            if ((o->IsWin == 1) != (o->WinAmount.Sign() > 0))
                violation(fmt::format("round {} user {}: is_win {} for a win amount of {}", issue, o->UserID,
                                      o->IsWin, money(o->WinAmount)));
            (o->WinAmount.Sign() > 0 ? won : lost) += o->WinAmount;
            winners += o->WinAmount.Sign() > 0;
        }
        // Each winner keeps 95% of its win rounded half away from zero to the cent, and the fee is
        // what the losses leave. A lone winner won all the losses, so its amount is known exactly;
        // several winners' rounding moves the fee by at most half a cent each.
        if (winners <= 1) {
            // Nothing is lost where nobody wins.
            const Decimal fee = winners == 0 ? Decimal() : -lost - (-lost - -lost * kFeeRate).Round(2);
            if (won + lost != -fee)
                violation(fmt::format(
                    "round {}: wins {} and losses {} do not balance with a 5% fee of {} (off by {})", issue,
                    money(won), money(lost), money(fee), money(won + lost + fee)));
        } else if (const Decimal fee = -(won + lost);
                   fee.IsNegative() || (fee + lost * kFeeRate).Abs() > kHalfCent * Decimal(winners)) {
            violation(
                fmt::format("round {}: wins {} and losses {} leave a fee of {}, not 5% of the losses "
                            "within half a cent for each of the {} winners",
                            issue, money(won), money(lost), money(fee), winners));
        }
        r.fees -= won + lost;
    }

    std::map<uint32_t, const store::User*> accounts;
    for (const store::User& u : rows.users)
        if (checked(u.ID)) accounts[u.ID] = &u;
    r.accounts = accounts.size();

    for (const auto& [id, user] : accounts) {
        r.spendable += user->Balance + user->Credits;
        r.frozen += user->BalanceQZNN + user->CreditsQZNN;
        for (bool credits : {false, true}) {
            const Decimal spendable = credits ? user->Credits : user->Balance;
            const Decimal frozen = credits ? user->CreditsQZNN : user->BalanceQZNN;
            const char* what = credits ? "credits" : "balance";
            if (spendable.IsNegative() || frozen.IsNegative())
                violation(fmt::format("user {}: negative {} {} / frozen {}", id, what, money(spendable),
                                      money(frozen)));

            const std::optional<Decimal>& initial = credits ? options.initialCredits : options.initialBalance;
            std::optional<Decimal> expected = initial;  // what the next settlement must start from
            const GameOrder* last = nullptr;
            auto it = played.find({id, credits});
            if (it != played.end()) {
                for (const GameOrder* o : it->second) {
                    last = o;
                    if (o->IsDraw != 1) continue;
                    if (expected && o->BeforeAmount != *expected)
                        violation(fmt::format("user {} round {}: {} was {} at settlement, {} expected", id,
                                              o->Issue, what, money(o->BeforeAmount), money(*expected)));
                    expected = o->AfterAmount;
                }
            }
            // A freeze moves money between the two columns, so their sum is what the last
            // settlement left, whatever round is under way.
            if (expected && spendable + frozen != *expected)
                violation(fmt::format("user {}: {} + frozen is {}, {} expected from {}", id, what,
                                      money(spendable + frozen), money(*expected),
                                      last ? "the last settled round" : "the initial amount"));
            const bool lastSettled = last == nullptr || last->IsDraw == 1;
            const bool lastAbandoned = last != nullptr && abandoned.contains(last->Issue);
            if (!frozen.IsZero() && (lastSettled || (lastAbandoned && !options.allowAbandoned) ||
                                     (options.final && !options.allowAbandoned)))
                violation(fmt::format("user {}: {} frozen {} left after {}", id, what, money(frozen),
                                      last ? "its last round " + last->Issue : "no round at all"));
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
    for (std::size_t i = 0; i < r.violations.size() && i < maxViolations; ++i)
        out += "violation: " + r.violations[i] + "\n";
    if (r.violations.size() > maxViolations)
        out += fmt::format("... and {} more\n", r.violations.size() - maxViolations);
    out += r.Ok() ? "conservation: OK\n"
                  : fmt::format("conservation: FAILED, {} violations\n", r.violations.size());
    return out;
}

std::optional<IdRange> ParseRange(std::string_view text) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view s) -> std::optional<uint32_t> {
        uint32_t v = 0;
        if (s.empty() || s.size() > 10) return std::nullopt;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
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
