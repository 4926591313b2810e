/*
 * Keeps the orders table: creates it with its indexes, inserts a player's row for a round, changes
 * single columns of it, and closes it at settlement. A row starts with the caller's is_draw, and
 * SettleOrder sets that to 1, which is what the count and the paged list select on. The functions
 * hold no state and build their SQL around GameOrder::Table(); values travel as bound arguments,
 * whose order must follow the question marks. Each takes an Executor, so it runs on the pool or
 * inside a caller's transaction alike.
 */
#include "store/game_order.hpp"

#include "lib/config.hpp"
#include "lib/log.hpp"

#include <fmt/format.h>

#include <limits>

namespace qznn::store {

std::string GameOrder::Table() {
    // The bare name, unquoted: a prefix "t_" gives "t_game_nn". SQL text here passes it through
    // QuoteIdent, while TableExists and EnsureIndex are given it as it is.
    return lib::config::GetString("table_prefix") + "game_nn";
}

namespace {

// The lookups the server's statements need, each a few index entries whatever the table holds:
// every update of a round finds its row by (user_id, issue), under the room's lock, and a
// player's history is counted and paged by (user_id, is_draw, created_at). Names carry the table's.
struct Lookup {
    std::string_view suffix;
    std::string_view columns;
};
// `issue` is a longtext, which MariaDB indexes only with a prefix length, hence the 40 characters.
// EnsureIndex goes by name alone, so changing the columns under an old suffix leaves existing
// tables with the old index; a changed lookup needs a new suffix.
constexpr Lookup kLookups[] = {
    {"_user_issue", "`user_id`, `issue`(40)"},
    {"_user_draw_created", "`user_id`, `is_draw`, `created_at`"},
};

}  // namespace

lib::Error GameOrder::Init(Executor& db, std::source_location where) {
    const std::string table = Table();
    bool exists = false;
    if (lib::Error err = TableExists(db, table, exists, where)) return err;
    if (exists) {  // made by an earlier version, perhaps without these
        lib::Error first;
        // A failed index does not stop the loop: the others are still tried, and the first error
        // is the one returned.
        for (const Lookup& l : kLookups) {
            lib::Error err = EnsureIndex(db, table, "idx_" + table + std::string(l.suffix), l.columns, where);
            if (err && !first) first = err;
        }
        return first;
    }
    std::string lookups;
    // Each piece begins with its own comma because the text lands directly after PRIMARY KEY
    // (`id`) in the statement below.
    for (const Lookup& l : kLookups)
        lookups +=
            fmt::format(",INDEX {} ({})", QuoteIdent("idx_" + table + std::string(l.suffix)), l.columns);
    // Column types follow the record's field types: unsigned -> bigint unsigned, integers ->
    // bigint, text and decimal text -> longtext, date-times -> datetime(3).
    std::string sql = fmt::format(
        "CREATE TABLE {} ("
        "`id` bigint unsigned AUTO_INCREMENT,"
        "`created_at` datetime(3) NULL,"
        "`updated_at` datetime(3) NULL,"
        "`user_id` bigint unsigned COMMENT '用户ID',"
        "`room_id` bigint unsigned COMMENT '房间ID',"
        "`room_type` bigint COMMENT '房间类型',"
        "`issue` longtext COMMENT '期号',"
        "`open_number` longtext COMMENT '开奖号码',"
        "`base_amount` longtext COMMENT '底注金额',"
        "`is_draw` bigint COMMENT '是否开奖, 1: 开奖, 0: 未开奖',"
        "`draw_time` datetime(3) NULL COMMENT '开奖时间',"
        "`is_master` bigint COMMENT '抢庄牛牛才有，是否为庄, 1: 庄, 0: 闲',"
        "`master_mul` bigint DEFAULT 0 COMMENT '抢庄倍数',"
        "`mul` bigint DEFAULT 1 COMMENT '下注倍数',"
        "`is_win` bigint COMMENT '1: 赢, 2: 输, 3: 退回, 0: 未计算',"
        "`win_amount` longtext COMMENT '奖金',"
        "`bet_ip` longtext COMMENT '投注IP',"
        "`game_id` bigint COMMENT '游戏ID',"
        "`before_amount` longtext COMMENT '投注前金额',"
        "`after_amount` longtext COMMENT '投注后金额',"
        "PRIMARY KEY (`id`){})",
        QuoteIdent(table), lookups);
    // Not looked at afterwards: the indexes are part of the CREATE itself, so whichever process
    // made the table, nothing is left to add.
    bool created = false;
    return CreateTable(db, sql, created, where);
}

lib::Error GameOrder::FromRow(const Row& row, GameOrder& out) {
    // Filled apart from `out`, so a cell that does not convert leaves the caller's record as it
    // was. A column missing from the result is no error and reads as zero or empty, so a misspelt
    // name here would go unnoticed. A NULL `mul` likewise reads as 0, not as the field's default
    // of 1.
    GameOrder o;
    lib::Error err = RowReader(row)("id", o.ID)("created_at", o.CreatedAt)("updated_at", o.UpdatedAt)(
                         "user_id", o.UserID)("room_id", o.RoomID)("room_type", o.RoomType)("issue", o.Issue)(
                         "open_number", o.OpenNumber)("base_amount", o.BaseAmount)("is_draw", o.IsDraw)(
                         "draw_time", o.DrawTime)("is_master", o.IsMaster)("master_mul", o.MasterMul)(
                         "mul", o.Mul)("is_win", o.IsWin)("win_amount", o.WinAmount)("bet_ip", o.BetIP)(
                         "game_id", o.GameID)("before_amount", o.BeforeAmount)("after_amount", o.AfterAmount)
                         .err();
    if (err) return err;
    out = std::move(o);
    return {};
}

lib::Error InsertGameOrder(Executor& ex, GameOrder& order, std::source_location where) {
    // Cut to milliseconds before use, so that the times put into `order` below equal what the
    // datetime(3) columns hold.
    const Time now = ToMillis(std::chrono::system_clock::now());
    std::string sql = fmt::format(
        "INSERT INTO {} (`created_at`,`updated_at`,`user_id`,`room_id`,`room_type`,`issue`,`open_number`,"
        "`base_amount`,`is_draw`,`draw_time`,`is_master`,`master_mul`,`mul`,`is_win`,`win_amount`,`bet_ip`,"
        "`game_id`,`before_amount`,`after_amount`) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        QuoteIdent(GameOrder::Table()));
    ExecResult r;
    // The values follow the column list above one for one; a new column needs its name, its
    // question mark and its value at the same position. An absent DrawTime is bound as NULL.
    lib::Error err = ex.Exec(
        lib::metrics::SqlKind::kInsert, sql,
        {now, now, order.UserID, order.RoomID, order.RoomType, order.Issue, order.OpenNumber,
         order.BaseAmount, order.IsDraw, order.DrawTime, order.IsMaster, order.MasterMul, order.Mul,
         order.IsWin, order.WinAmount, order.BetIP, order.GameID, order.BeforeAmount, order.AfterAmount},
        &r, where);
    if (err) return err;
    // Reached only after a successful insert, so on an error `order` keeps its old ID and times.
    order.ID = r.insertId;
    order.CreatedAt = order.UpdatedAt = now;
    return {};
}

namespace {

// The column goes into the SQL text, since a placeholder cannot stand for an identifier; it must
// therefore be a fixed name, as the three callers below pass. No result is asked for, so an update
// that matches no row also returns success.
lib::Error updateColumn(Executor& ex, std::string_view column, int32_t value, uint32_t userID,
                        std::string_view issue, const std::source_location& where) {
    std::string sql = fmt::format("UPDATE {} SET `{}`=?,`updated_at`=? WHERE user_id = ? and issue = ?",
                                  QuoteIdent(GameOrder::Table()), column);
    return ex.Exec(lib::metrics::SqlKind::kUpdate, sql,
                   {value, ToMillis(std::chrono::system_clock::now()), userID, issue}, nullptr, where);
}

// "user_id = ? and is_draw = 1" and "created_at >= ? and created_at <= ?"
std::string settledWhere(Args& args, uint32_t userID, Time start, Time end) {
    // Bounds are cut to the precision of the stored times. An order made at 10:00:00.1237 is
    // stored as .123; a start of that same instant also becomes .123 and finds it, where the uncut
    // bound would miss it.
    args.insert(args.end(), {userID, ToMillis(start), ToMillis(end)});
    return " WHERE (user_id = ? and is_draw = 1) AND (created_at >= ? and created_at <= ?)";
}

}  // namespace

lib::Error UpdateOrderMasterMul(Executor& ex, uint32_t userID, std::string_view issue, int32_t masterMul,
                                std::source_location where) {
    return updateColumn(ex, "master_mul", masterMul, userID, issue, where);
}

lib::Error UpdateOrderMul(Executor& ex, uint32_t userID, std::string_view issue, int32_t mul,
                          std::source_location where) {
    return updateColumn(ex, "mul", mul, userID, issue, where);
}

lib::Error UpdateOrderIsMaster(Executor& ex, uint32_t userID, std::string_view issue, int32_t isMaster,
                               std::source_location where) {
    return updateColumn(ex, "is_master", isMaster, userID, issue, where);
}

// The condition names issue before user_id, the reverse of updateColumn, and the values are bound
// in that order. A caller that must know whether a row was really closed passes `result` and looks
// at its affected count, since matching no row is not an error.
lib::Error SettleOrder(Executor& ex, std::string_view issue, uint32_t userID, const OrderSettlement& s,
                       ExecResult* result, std::source_location where) {
    std::string sql = fmt::format(
        "UPDATE {} SET "
        "`after_amount`=?,`before_amount`=?,`draw_time`=?,`is_draw`=?,`is_win`=?,`win_amount`=?,"
        "`updated_at`=? WHERE issue = ? and user_id = ?",
        QuoteIdent(GameOrder::Table()));
    return ex.Exec(lib::metrics::SqlKind::kUpdate, sql,
                   {s.AfterAmount, s.BeforeAmount, ToMillis(s.DrawTime), 1, s.IsWin, s.WinAmount,
                    ToMillis(std::chrono::system_clock::now()), issue, userID},
                   result, where);
}

// Shares settledWhere with ListSettledOrders, so the total and the pages are drawn from the same
// set of rows; change the condition there, not in one of the two.
lib::Error CountSettledOrders(Executor& ex, uint32_t userID, Time start, Time end, int64_t& count,
                              std::source_location where) {
    Args args;
    std::string sql =
        "SELECT count(*) FROM " + QuoteIdent(GameOrder::Table()) + settledWhere(args, userID, start, end);
    return ex.Count(sql, args, count, where);
}

lib::Error ListSettledOrders(Executor& ex, uint32_t userID, Time start, Time end, Page page,
                             std::vector<GameOrder>& out, std::source_location where) {
    Args args;
    // Ids are unique, so orders created in the same millisecond still have a fixed place in the
    // paging.
    std::string sql = "SELECT * FROM " + QuoteIdent(GameOrder::Table()) +
                      settledWhere(args, userID, start, end) + " ORDER BY id desc";
    // A statement of its own because C++ does not fix the order in which the operands of + are
    // evaluated, and the page's values must come after the three of settledWhere. Page::Of(3, 20)
    // gives the arguments userID, start, end, 20, 40.
    sql += PageClause(page, args);
    return QueryRecords(ex, sql, args, out, where);
}

}  // namespace qznn::store
