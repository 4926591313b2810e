/*
 * Reads the open-log rows of one day and the orders of given issues, each through QueryRecords
 * with bound values and a fixed sort, so that the same data comes back in the same order.
 */
#include "store/audit_queries.hpp"

#include <algorithm>

namespace qznn::store {

lib::Error ListOpenLogOfDay(Executor& ex, std::string_view day, std::vector<GameOpenLogQP>& out,
                            std::source_location where) {
    return QueryRecords(ex,
                        "SELECT * FROM `game_open_log_qp` WHERE day_str = ? ORDER BY room_id, `index`, id",
                        {day}, out, where);
}

lib::Error ListOrdersOfIssues(Executor& ex, const std::vector<std::string>& issues,
                              std::vector<GameOrder>& out, std::source_location where) {
    // Bounds the placeholders of one statement: 1200 issues go out as batches of 500, 500 and 200.
    // An empty list runs no query and returns an empty result.
    constexpr std::size_t kBatch = 500;
    out.clear();
    const std::string head = "SELECT * FROM " + QuoteIdent(GameOrder::Table()) + " WHERE issue IN (";
    for (std::size_t at = 0; at < issues.size(); at += kBatch) {
        const std::size_t n = std::min(kBatch, issues.size() - at);
        std::string sql = head;
        Args args;
        for (std::size_t i = 0; i < n; ++i) {
            sql += i ? ",?" : "?";
            args.emplace_back(issues[at + i]);
        }
        sql += ") ORDER BY issue, id";
        std::vector<GameOrder> batch;
        if (lib::Error err = QueryRecords(ex, sql, args, batch, where)) {
            // Rows of earlier batches are dropped too, so a caller does not take part of the
            // orders for all of them.
            out.clear();
            return err;
        }
        out.insert(out.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    }
    return {};
}

}  // namespace qznn::store
