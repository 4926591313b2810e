#include "store/user.hpp"

#include "lib/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qznn::store {
namespace {

void logError(const std::source_location& where, std::string_view text) {
    ::qznn::lib::log::Write(::qznn::lib::log::Level::error, where, text);
}

const char* spendable(Funds f) {
    return f == Funds::kBalance ? "balance" : "credits";
}

}  // namespace

lib::Error User::FromRow(const Row& row, User& out) {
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

// The rows of `ids` with the columns `select` names, each mapped by `map`.
template <class Map>
lib::Error byIDList(Executor& db, std::string_view select, std::string_view what,
                    const std::vector<uint32_t>& ids, std::vector<User>& out, Map&& map,
                    const std::source_location& where) {
    out.clear();
    if (ids.empty()) return {};  // "id in ()" matches nothing
    std::string sql = fmt::format("SELECT {} FROM `users` WHERE id in (", select);
    Args args;
    args.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        sql += i ? ",?" : "?";
        args.emplace_back(ids[i]);
    }
    sql += ")";
    std::vector<Row> rows;
    lib::Error err = db.Query(sql, args, rows, where);
    if (!err) {
        out.reserve(rows.size());
        for (const Row& row : rows) {
            User u;
            err = map(row, u);
            if (err) break;
            out.push_back(std::move(u));
        }
    }
    if (err) {
        out.clear();
        logError(where, fmt::format("{} error: {}, ids: {}", what, err.Message(), ids));
    }
    return err;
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
