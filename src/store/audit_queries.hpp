// Reads of the deal auditor (tools/audit): whole days of the open log and the orders of given
// issues. Unlike the server's own reads these see soft-deleted open-log rows too, since a deal
// that was played stays a deal to check whether or not someone later hid its row.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "store/game_order.hpp"
#include "store/open_log.hpp"

namespace qznn::store {

// Every open-log row of the day "YYYY-MM-DD" (deleted ones included), by room, index, id.
lib::Error ListOpenLogOfDay(Executor& ex, std::string_view day, std::vector<GameOpenLogQP>& out,
                            std::source_location where = std::source_location::current());

// Every order whose issue is one of `issues`, by issue, id. Issues go in bound batches, so any
// number may be asked for.
lib::Error ListOrdersOfIssues(Executor& ex, const std::vector<std::string>& issues,
                              std::vector<GameOrder>& out,
                              std::source_location where = std::source_location::current());

}  // namespace qznn::store
