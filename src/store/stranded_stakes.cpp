#include "store/stranded_stakes.hpp"

#include "store/game_order.hpp"

#include <fmt/format.h>

namespace qznn::store {
namespace {

// The latest order of `userID` in the rooms that play for `funds`, by id (the newest round).
std::string latestOrderSql(Funds funds, bool locking) {
    return fmt::format(
        "SELECT id, issue, room_id, is_draw, created_at FROM {} WHERE user_id = ? AND room_type {} "
        "ORDER BY id DESC LIMIT 1{}",
        QuoteIdent(GameOrder::Table()), funds == Funds::kCredits ? "= 0" : "<> 0",
        locking ? " LOCK IN SHARE MODE" : "");
}

lib::Error readLatest(Executor& ex, FrozenStake& s, bool locking, const std::source_location& where) {
    std::vector<Row> rows;
    if (lib::Error err = ex.Query(latestOrderSql(s.funds, locking), {s.UserID}, rows, where)) return err;
    s.HasOrder = !rows.empty();
    if (!s.HasOrder) return {};
    return RowReader(rows.front())("id", s.OrderID)("issue", s.Issue)("room_id", s.RoomID)(
               "is_draw", s.IsDraw)("created_at", s.CreatedAt)
        .err();
}

}  // namespace

lib::Error ListFrozenStakes(Executor& db, std::vector<FrozenStake>& out, std::source_location where) {
    out.clear();
    std::vector<Row> rows;
    if (lib::Error err = db.Query(
            "SELECT id, balance_qznn, credits_qznn FROM `users` WHERE balance_qznn <> 0 OR credits_qznn <> 0",
            {}, rows, where))
        return err;
    for (const Row& row : rows) {
        uint32_t id = 0;
        lib::Decimal balance, credits;
        if (lib::Error err = RowReader(row)("id", id)("balance_qznn", balance)("credits_qznn", credits).err())
            return err;
        for (const auto& [funds, amount] :
             {std::pair{Funds::kBalance, balance}, std::pair{Funds::kCredits, credits}}) {
            if (amount.IsZero()) continue;
            FrozenStake s;
            s.UserID = id;
            s.funds = funds;
            s.Amount = amount;
            if (lib::Error err = readLatest(db, s, false, where)) return err;
            out.push_back(std::move(s));
        }
    }
    return {};
}

lib::Error ReturnFrozenStake(Database& db, const FrozenStake& s, lib::Decimal& returned,
                             std::source_location where) {
    returned = lib::Decimal();
    return db.Transaction([&](Tx& tx) -> lib::Error {
        // The row lock first: a freeze of a new round (which writes its order in the same
        // transaction) waits for this one or has committed, and the locking read below then sees
        // its order.
        std::vector<Row> rows;
        if (lib::Error err =
                tx.Query("SELECT balance_qznn, credits_qznn FROM `users` WHERE id = ? FOR UPDATE", {s.UserID},
                         rows, where))
            return err;
        if (rows.empty()) return {};
        lib::Decimal frozen;
        if (lib::Error err =
                rows.front().Get(s.funds == Funds::kBalance ? "balance_qznn" : "credits_qznn", frozen))
            return err;
        FrozenStake now = s;
        if (lib::Error err = readLatest(tx, now, true, where)) return err;
        if (frozen.IsZero() || !now.HasOrder || now.OrderID != s.OrderID || now.IsDraw != 0) return {};
        ExecResult moved;
        if (lib::Error err = SettleFunds(tx, s.funds, s.UserID, lib::Decimal(), &moved, where)) return err;
        if (moved.affected == 1) returned = frozen;
        return {};
    });
}

}  // namespace qznn::store
