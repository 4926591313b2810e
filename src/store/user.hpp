// The platform's "users" table: the account record, its lookups and the statements that move
// money within a row. The table name is fixed; no configured prefix applies to it.
#pragma once

#include "lib/decimal.hpp"
#include "store/database.hpp"
#include "wire/user.hpp"

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qznn::store {

inline constexpr std::string_view kUsersTable = "users";

// One row of "users": the account record the gateway forwards, with its lookups. Columns the
// record lacks are ignored when a row is read.
struct User : wire::User {
    // Fills this record with the enabled account `id` ("status = 1 and id = ?"); NotFound when
    // there is none or it is disabled. Errors are logged before they are returned.
    lib::Error GetUserByID(Executor& db, uint32_t id,
                           std::source_location where = std::source_location::current());

    // Fills this record with the first account (lowest id) holding exactly `token` (case and
    // trailing spaces count): true when it is enabled, false when disabled, an error when absent
    // (NotFound) or failing. An empty or all-blank token is NotFound without a lookup.
    lib::Result<bool> TokenIsValid(Executor& db, std::string_view token,
                                   std::source_location where = std::source_location::current());

    // Maps one row (every column of the table) onto a record.
    static lib::Error FromRow(const Row& row, User& out);
};

// The enabled account `id` read inside `tx` ("status = 1" and "id = ?"); NotFound otherwise. A
// locking read: it waits for a change another transaction holds, reads the row as committed, and
// keeps it from changing until `tx` ends, so what the transaction then writes from it is never
// computed from a stale row. Under snapshot isolation (MariaDB 11.8's default) a write after a plain
// read of a row changed meanwhile fails with "Record has changed since last read"; a transaction
// whose reads of the rows it writes are all locking reads never opens the snapshot that refuses it.
lib::Error GetUserByIDTx(Executor& tx, uint32_t id, User& out,
                         std::source_location where = std::source_location::current());

// Every account whose id is in `ids`, enabled or not, once each and in id order, the order of the
// database's lookup by its key (possibly fewer rows than ids). The error's log line carries the id
// list.
lib::Error GetUserByIDList(Executor& db, const std::vector<uint32_t>& ids, std::vector<User>& out,
                           std::source_location where = std::source_location::current());

// The same rows with only "id", "name" and "head_img" read (every other field left empty): what a
// list of players shows of them, without the cost of the other columns.
lib::Error GetUserFacesByIDList(Executor& db, const std::vector<uint32_t>& ids, std::vector<User>& out,
                                std::source_location where = std::source_location::current());

// Which pair of money columns a room plays for.
enum class Funds {
    kBalance,  // paid rooms: balance / balance_qznn
    kCredits,  // free rooms: credits / credits_qznn
};

// Moves `stake` from the spendable column into the frozen one in one statement, only if the
// spendable column stays >= 0. When it would not, no row changes and no error is raised: check
// `result->affected` or read the row back.
lib::Error FreezeFunds(Executor& ex, Funds funds, uint32_t userID, const lib::Decimal& stake,
                       ExecResult* result = nullptr,
                       std::source_location where = std::source_location::current());

// Settles a round: spendable += the whole frozen column + `amount` (signed), frozen = 0, only if
// the frozen column covers a loss (frozen + amount >= 0). Otherwise no row changes, no error.
lib::Error SettleFunds(Executor& ex, Funds funds, uint32_t userID, const lib::Decimal& amount,
                       ExecResult* result = nullptr,
                       std::source_location where = std::source_location::current());

// Operator's adjustment: sets the spendable column of the account `userID` to `amount`, both
// given as text and converted by the database (an id that matches nothing is no error).
lib::Error SetUserAmount(Executor& ex, Funds funds, std::string_view userID, std::string_view amount,
                         ExecResult* result = nullptr,
                         std::source_location where = std::source_location::current());

}  // namespace qznn::store
