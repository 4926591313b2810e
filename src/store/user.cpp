#include "store/user.hpp"

#include "lib/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace qznn::store {
namespace {

void logError(const std::source_location& where, std::string_view text) {
    ::qznn::lib::log::Write(::qznn::lib::log::Level::error, where, text);
}

// Column names cannot be bound to a `?`, so SetUserAmount formats this literal into its text.
// Anything but kBalance gives credits.
const char* spendable(Funds f) {
    return f == Funds::kBalance ? "balance" : "credits";
}

}  // namespace

lib::Error User::FromRow(const Row& row, User& out) {
    // Mapped into a local first, so a failed mapping leaves `out` as it was.
    User u;
    lib::Error err =
        RowReader(row)("id", u.ID)("pid", u.Pid)("name", u.Name)("nickname", u.Nickname)("mobile", u.Mobile)(
            "account_type", u.AccountType)("status", u.Status)("balance", u.Balance)("credits", u.Credits)(
            "balance_qznn", u.BalanceQZNN)("credits_qznn", u.CreditsQZNN)("head_img", u.HeadImg)(
            "token", u.Token)("city", u.City)("parent_tree", u.ParentTree)("parent_tree_str", u.ParentTreeStr)
            .err();
    if (err) return err;
    out = std::move(u);
    return {};
}

lib::Error User::GetUserByID(Executor& db, uint32_t id, std::source_location where) {
    Row row;
    lib::Error err = db.First(
        "SELECT * FROM `users` WHERE status = 1 and id = ? ORDER BY `users`.`id` LIMIT 1", {id}, row, where);
    if (!err) err = FromRow(row, *this);
    if (err) logError(where, fmt::format("GetUserByID {}: {}", id, err.Message()));
    return err;
}

lib::Result<bool> User::TokenIsValid(Executor& db, std::string_view token, std::source_location where) {
    // A blank token would match every account provisioned without one.
    if (token.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) {
        logError(where, "TokenIsValid: blank token refused");
        return {lib::kResultError, lib::Error::NotFound()};
    }
    // The column's collation ignores case and trailing spaces: the index finds the candidates, the
    // binary comparison keeps only the token as presented, byte for byte.
    Row row;
    lib::Error err =
        db.First("SELECT * FROM `users` WHERE token = ? AND BINARY token = ? ORDER BY `users`.`id` LIMIT 1",
                 {token, token}, row, where);
    if (!err) err = FromRow(row, *this);
    if (err) {
        logError(where, fmt::format("TokenIsValid: {}", err.Message()));  // never the token itself
        return {lib::kResultError, err};
    }
    return Status == 1;
}

lib::Error GetUserByIDTx(Executor& tx, uint32_t id, User& out, std::source_location where) {
    Row row;
    lib::Error err =
        tx.First("SELECT * FROM `users` WHERE status = 1 AND id = ? ORDER BY `users`.`id` LIMIT 1 FOR UPDATE",
                 {id}, row, where);
    if (!err) err = User::FromRow(row, out);
    if (err) logError(where, fmt::format("GetUserByIDTx {}: {}", id, err.Message()));
    return err;
}

namespace {

// Each connection of the pool keeps every statement it prepared, with buffers for all its
// parameters and its last result: one statement per list length (a snapshot's list is every seated
// player, so its length changes with each join) kept hundreds of statements of up to thousands of
// parameters on every connection, over 100 MB after a crowd had come and gone. So a list is read
// in pieces of at most kIdPiece ids in id order, each padded up to a power of two by repeating
// its last id (an id repeated in the list still matches its row once): a handful of statement
// texts in all, each small.
constexpr std::size_t kIdPiece = 256;

std::size_t paddedLength(std::size_t n) {
    std::size_t len = 1;
    while (len < n) len *= 2;
    return len;
}

// The rows of `ids` with the columns `select` names, each mapped by `map`, in id order (the order
// in which a lookup of the whole list by the primary key comes back).
template <class Map>
lib::Error byIDList(Executor& db, std::string_view select, std::string_view what,
                    const std::vector<uint32_t>& ids, std::vector<User>& out, Map&& map,
                    const std::source_location& where) {
    out.clear();
    if (ids.empty()) return {};  // "id in ()" matches nothing
    std::vector<uint32_t> sorted(ids);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    lib::Error err;
    std::vector<Row> rows;
    for (std::size_t at = 0; at < sorted.size() && !err; at += kIdPiece) {
        const std::size_t n = std::min(kIdPiece, sorted.size() - at);
        const std::size_t len = paddedLength(n);
        std::string sql = fmt::format("SELECT {} FROM `users` WHERE id in (", select);
        Args args;
        args.reserve(len);
        for (std::size_t i = 0; i < len; ++i) {
            sql += i ? ",?" : "?";
            args.emplace_back(sorted[at + std::min(i, n - 1)]);
        }
        sql += ")";
        err = db.Query(sql, args, rows, where);
        for (std::size_t r = 0; r < rows.size() && !err; ++r) {
            User u;
            err = map(rows[r], u);
            if (!err) out.push_back(std::move(u));
        }
    }
    if (err) {
        out.clear();
        logError(where, fmt::format("{} error: {}, ids: {}", what, err.Message(), ids));
        return err;
    }
    std::sort(out.begin(), out.end(), [](const User& a, const User& b) { return a.ID < b.ID; });
    return {};
}

}  // namespace

lib::Error GetUserByIDList(Executor& db, const std::vector<uint32_t>& ids, std::vector<User>& out,
                           std::source_location where) {
    return byIDList(db, "*", "GetUserByIDList", ids, out, &User::FromRow, where);
}

lib::Error GetUserFacesByIDList(Executor& db, const std::vector<uint32_t>& ids, std::vector<User>& out,
                                std::source_location where) {
    return byIDList(
        db, "id, name, head_img", "GetUserFacesByIDList", ids, out,
        [](const Row& row, User& u) {
            // FromRow would ask for columns that this SELECT leaves out.
            return RowReader(row)("id", u.ID)("name", u.Name)("head_img", u.HeadImg).err();
        },
        where);
}

lib::Error FreezeFunds(Executor& ex, Funds funds, uint32_t userID, const lib::Decimal& stake,
                       ExecResult* result, std::source_location where) {
    const char* sql = funds == Funds::kBalance ? "update users as a, users as b set a.balance_qznn = "
                                                 "b.balance_qznn + ?, a.balance = b.balance - ? "
                                                 "where a.id = ? and b.id = ? and b.balance - ? >= 0"
                                               : "update users as a, users as b set a.credits_qznn = "
                                                 "b.credits_qznn + ?, a.credits = b.credits - ? "
                                                 "where a.id = ? and b.id = ? and b.credits - ? >= 0";
    return ex.Exec(lib::metrics::SqlKind::kUpdate, sql, {stake, stake, userID, userID, stake}, result, where);
}

lib::Error SettleFunds(Executor& ex, Funds funds, uint32_t userID, const lib::Decimal& amount,
                       ExecResult* result, std::source_location where) {
    const char* sql = funds == Funds::kBalance ? "update users as a, users as b set a.balance_qznn = 0, "
                                                 "a.balance = b.balance + b.balance_qznn + ? "
                                                 "where a.id = ? and b.id = ? and b.balance_qznn + ? >= 0"
                                               : "update users as a, users as b set a.credits_qznn = 0, "
                                                 "a.credits = b.credits + b.credits_qznn + ? "
                                                 "where a.id = ? and b.id = ? and b.credits_qznn + ? >= 0";
    return ex.Exec(lib::metrics::SqlKind::kUpdate, sql, {amount, userID, userID, amount}, result, where);
}

lib::Error SetUserAmount(Executor& ex, Funds funds, std::string_view userID, std::string_view amount,
                         ExecResult* result, std::source_location where) {
    // The column comes from a fixed pair, never from the request.
    std::string sql = fmt::format("UPDATE `users` SET `{}`=? WHERE id = ?", spendable(funds));
    return ex.Exec(lib::metrics::SqlKind::kUpdate, sql, {amount, userID}, result, where);
}

}  // namespace qznn::store
