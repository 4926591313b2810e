// The SQL log: one line per statement through the main logger at info level, in the coloured
// line forms operators already grep for. With "sqllog" true every statement is logged; otherwise
// only failed ones. Values next to a "token" column (and Value::Secret) are masked.
#pragma once

#include "store/database.hpp"

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

namespace qznn::store {

inline constexpr std::chrono::milliseconds kSlowThreshold{200};
inline constexpr std::string_view kMasked = "'******'";

// The statement with its values filled in: text, decimals and times quoted, NULL as NULL.
std::string RenderSql(std::string_view sql, const Args& args);

// The logged line of one statement. rows < 0 prints "-" (not known).
std::string FormatStatementLine(const std::source_location& where, std::chrono::nanoseconds elapsed,
                                int64_t rows, std::string_view renderedSql, const lib::Error& err);

// Logs one statement as above, when the sqllog setting asks for it.
// Counts it in the metrics as `kind`.
void LogStatement(const std::source_location& where, std::chrono::nanoseconds elapsed, int64_t rows,
                  lib::metrics::SqlKind kind, std::string_view sql, const Args& args, const lib::Error& err);

// The data layer's own notes in the warn / error forms.
void LogSqlWarn(const std::source_location& where, std::string_view message);
void LogSqlError(const std::source_location& where, std::string_view message);

}  // namespace qznn::store
