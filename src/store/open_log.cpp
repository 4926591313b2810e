/*
 * Keeps the table `game_open_log_qp`, which records a round's issue, room, day index, open numbers
 * and hash. Init makes the table and its indexes; after that a caller can ask for the highest
 * index of a day and room, insert a row, and read it back by issue. The count and the paged list
 * serve the rows marked is_open = 1 for one room and period, through a condition they share.
 * Deletion is a mark in deleted_at, and every read here leaves marked rows out.
 */
#include "store/open_log.hpp"

#include "lib/log.hpp"

#include <fmt/format.h>

namespace qznn::store {
namespace {

// The column carries the table's full name, so the fragment fits only statements that select from
// the table without an alias.
constexpr std::string_view kUndeleted = "`game_open_log_qp`.`deleted_at` IS NULL";

// "is_open = 1" and "open_time >= ? and open_time <= ? and room_id = ?", undeleted rows only.
std::string publicWhere(Args& args, int32_t roomID, Time start, Time end) {
    // The values go in as start, end, room, the order of the question marks and not that of the
    // parameters. Both bounds are inclusive and cut to milliseconds, as InsertOpenLog does with
    // open_time, so a row opened exactly at `end` is found.
    args.insert(args.end(), {ToMillis(start), ToMillis(end), roomID});
    return fmt::format(" WHERE is_open = 1 AND (open_time >= ? and open_time <= ? and room_id = ?) AND {}",
                       kUndeleted);
}

// The lookups the server's statements need, each a few index entries whatever the table holds:
// the next index of a day and room (the maximum is read off the index's end, deleted rows
// skipped within it), the read-back by issue, both at every round start, and the public list of
// a room and period.
struct Lookup {
    std::string_view name;
    std::string_view columns;
};
// Column order matters. In the first lookup day, room and deleted_at are each held to one value,
// which leaves the entries sorted by `index`; in the last, the range on open_time comes after the
// two columns compared for equality. As EnsureIndex compares only names, changed columns need a
// new name to reach existing tables.
constexpr Lookup kLookups[] = {
    {"idx_game_open_log_qp_day_room_index", "`day_str`, `room_id`, `deleted_at`, `index`"},
    {"idx_game_open_log_qp_issue", "`issue`"},
    {"idx_game_open_log_qp_room_open", "`room_id`, `is_open`, `open_time`"},
};

}  // namespace

lib::Error GameOpenLogQP::Init(Executor& db, std::source_location where) {
    bool exists = false;
    if (lib::Error err = TableExists(db, kOpenLogTable, exists, where))
        QLOG_FATAL("{}", err.Message());  // cannot tell whether the table is there: do not run without it
    if (exists) {
        // A table made by an earlier version gets the lookups; the unique index is only ever made
        // together with the table (rows already there may repeat an issue).
        lib::Error first;
        // Tries all lookups even when one fails, and reports the first failure.
        for (const Lookup& l : kLookups)
            if (lib::Error err = EnsureIndex(db, kOpenLogTable, l.name, l.columns, where); err && !first)
                first = err;
        return first;
    }
    std::string lookups;
    // The leading comma joins each piece to the INDEX line that ends the CREATE statement's fixed
    // part.
    for (const Lookup& l : kLookups) lookups += fmt::format(",INDEX `{}` ({})", l.name, l.columns);
    bool created = false;
    lib::Error err = CreateTable(db,
                                 "CREATE TABLE `game_open_log_qp` ("
                                 "`id` bigint unsigned AUTO_INCREMENT,"
                                 "`created_at` datetime(3) NULL,"
                                 "`updated_at` datetime(3) NULL,"
                                 "`deleted_at` datetime(3) NULL,"
                                 "`issue` varchar(25) COMMENT '期号',"
                                 "`room_id` int COMMENT '房间ID',"
                                 "`room_type` int COMMENT '房间类型',"
                                 "`game_id` int COMMENT '游戏ID',"
                                 "`game_name` varchar(255) COMMENT '游戏名称',"
                                 "`day_str` varchar(255) COMMENT '日期',"
                                 "`index` int COMMENT '开奖索引',"
                                 "`open_number1` varchar(255) COMMENT '开奖号码1',"
                                 "`open_number2` varchar(255) COMMENT '开奖号码2',"
                                 "`open_number3` varchar(255) COMMENT '开奖号码3',"
                                 "`open_number4` varchar(255) COMMENT '开奖号码4',"
                                 "`open_number5` varchar(255) COMMENT '开奖号码5',"
                                 "`hash` varchar(255) COMMENT '开奖hash',"
                                 "`open_time` datetime(3) NULL,"
                                 "`is_open` int COMMENT '是否开放搜索',"
                                 "PRIMARY KEY (`id`),"
                                 "INDEX `idx_game_open_log_qp_deleted_at` (`deleted_at`)" +
                                     lookups + ")",
                                 created, where);
    if (err) QLOG_FATAL("{}", err.Message());
    // When two servers start on an empty database, both may find the table missing. The one whose
    // CREATE comes second gets `created` false and stops here, since making an index of the same
    // name twice would be an error.
    if (!created) return {};  // its maker adds the unique index
    // From here on a second row with the same game_id and issue is refused, and InsertOpenLog
    // returns that error. The index does not include deleted_at, so a row marked deleted still
    // occupies its pair.
    return db.Exec("create unique index idx_game_id_issue on game_open_log_qp (game_id, issue)", {}, nullptr,
                   where);
}

lib::Error GameOpenLogQP::FromRow(const Row& row, GameOpenLogQP& out) {
    // Read into a local first, so `out` changes only when every cell converted. Cells are found by
    // column name, which lets the queries use SELECT * whatever the order of the table's columns.
    GameOpenLogQP o;
    lib::Error err =
        RowReader(row)("id", o.ID)("created_at", o.CreatedAt)("updated_at", o.UpdatedAt)(
            "deleted_at", o.DeletedAt)("issue", o.Issue)("room_id", o.RoomID)("room_type", o.RoomType)(
            "game_id", o.GameID)("game_name", o.GameName)("day_str", o.DayStr)("index", o.Index)(
            "open_number1", o.OpenNumber1)("open_number2", o.OpenNumber2)("open_number3", o.OpenNumber3)(
            "open_number4", o.OpenNumber4)("open_number5", o.OpenNumber5)("hash", o.Hash)(
            "open_time", o.OpenTime)("is_open", o.IsOpen)
            .err();
    if (err) return err;
    out = std::move(o);
    return {};
}

lib::Error MaxOpenLogIndex(Executor& ex, std::string_view day, int32_t roomID, int32_t& maxIndex,
                           std::source_location where) {
    // Also the value left behind when the query fails, so 0 means "no rows yet" only if no error
    // came back.
    maxIndex = 0;
    Row row;
    // An aggregate without GROUP BY yields one row even when nothing matches, so an empty day does
    // not end in NotFound but in a NULL maximum. With indexes 1, 2 and 3 of which 3 is marked
    // deleted, the answer is 2.
    lib::Error err =
        ex.First(fmt::format("SELECT max(`index`) max_index FROM `game_open_log_qp` WHERE (day_str = ? and "
                             "room_id = ?) AND {} LIMIT 1",
                             kUndeleted),
                 {day, roomID}, row, where);
    if (err) return err;
    return row.Get("max_index", maxIndex);  // NULL (no rows) reads as 0
}

lib::Error InsertOpenLog(Executor& ex, GameOpenLogQP& row, std::source_location where) {
    // One instant for both columns, already at the precision they store, so the copy set in `row`
    // after the insert matches the table.
    const Time now = ToMillis(std::chrono::system_clock::now());
    ExecResult r;
    // An open time is cut to milliseconds only in the bound value; row.OpenTime itself keeps its
    // finer digits. The explicit optional is needed because a plain Time and nullopt have no
    // common type for the conditional. Values must stay in the order of the column list.
    lib::Error err = ex.Exec(
        lib::metrics::SqlKind::kInsert,
        "INSERT INTO `game_open_log_qp` "
        "(`created_at`,`updated_at`,`deleted_at`,`issue`,`room_id`,`room_type`,"
        "`game_id`,`game_name`,`day_str`,`index`,`open_number1`,`open_number2`,`open_number3`,`open_number4`,"
        "`open_number5`,`hash`,`open_time`,`is_open`) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        {now, now, row.DeletedAt, row.Issue, row.RoomID, row.RoomType, row.GameID, row.GameName, row.DayStr,
         row.Index, row.OpenNumber1, row.OpenNumber2, row.OpenNumber3, row.OpenNumber4, row.OpenNumber5,
         row.Hash, row.OpenTime ? std::optional<Time>(ToMillis(*row.OpenTime)) : std::nullopt, row.IsOpen},
        &r, where);
    if (err) return err;
    // ID and times are filled only once the insert has succeeded.
    row.ID = r.insertId;
    row.CreatedAt = row.UpdatedAt = now;
    return {};
}

lib::Error GetOpenLogByIssue(Executor& ex, std::string_view issue, int32_t roomID, GameOpenLogQP& out,
                             std::source_location where) {
    Row row;
    // The unique index covers game_id with issue, so one issue may occur under several games; the
    // room narrows the search, and the lowest id wins if rows still repeat. No match comes back as
    // NotFound from First, with `out` untouched.
    lib::Error err =
        ex.First(fmt::format("SELECT * FROM `game_open_log_qp` WHERE issue = ? AND room_id = ? AND "
                             "{} ORDER BY `game_open_log_qp`.`id` LIMIT 1",
                             kUndeleted),
                 {issue, roomID}, row, where);
    if (err) return err;
    return GameOpenLogQP::FromRow(row, out);
}

// Counts over the same condition as ListOpenRecords, so a caller can work out the number of pages
// from it.
lib::Error CountOpenRecords(Executor& ex, int32_t roomID, Time start, Time end, int64_t& count,
                            std::source_location where) {
    Args args;
    std::string sql = "SELECT count(*) FROM `game_open_log_qp`" + publicWhere(args, roomID, start, end);
    return ex.Count(sql, args, count, where);
}

lib::Error ListOpenRecords(Executor& ex, int32_t roomID, Time start, Time end, Page page,
                           std::vector<GameOpenLogQP>& out, std::source_location where) {
    Args args;
    std::string sql =
        "SELECT * FROM `game_open_log_qp`" + publicWhere(args, roomID, start, end) + " ORDER BY id desc";
    // Appends its values behind the three from publicWhere, so it must run after the statement
    // above. Page::Of(2, 10) makes the arguments start, end, roomID, 10, 10; a page without a
    // limit or offset adds fewer.
    sql += PageClause(page, args);
    // On a failed query or a cell that does not convert, `out` comes back empty, never with part
    // of a page.
    return QueryRecords(ex, sql, args, out, where);
}

}  // namespace qznn::store
