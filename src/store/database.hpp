// The process-wide database handle: a pool of MariaDB connections, each with its own cache of
// server-side prepared statements, typed parameters and results, transactions and the SQL log.
//
// Every call blocks on the network: call only from the worker pool, never from an I/O thread.
// Database is safe for use from many threads at once; a Tx belongs to one thread at a time.
#pragma once

#include "lib/decimal.hpp"
#include "lib/error.hpp"
#include "lib/metrics.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace qznn::store {

// Date-times travel as wall-clock instants; the database stores them as the server's local time.
using Time = std::chrono::system_clock::time_point;

// Server-local date-time text "YYYY-MM-DD HH:MM:SS.mmm" (milliseconds kept, trailing zeros cut
// with the point when none remain), and its inverse (also accepts up to 6 fraction digits).
std::string FormatLocalTime(Time t);
std::optional<Time> ParseLocalTime(std::string_view text);
// The server-local calendar fields of `t`, and its milliseconds within the second.
std::tm ToLocalTm(Time t, int& millis);
// Truncates to whole milliseconds: the precision of every date-time column here.
Time ToMillis(Time t);

// A bound parameter. Decimals travel as exact decimal text, never as a double.
class Value {
  public:
    using Variant = std::variant<std::monostate, int64_t, uint64_t, std::string, lib::Decimal, Time>;

    Value() = default;  // NULL
    Value(std::nullptr_t) {}
    Value(int v) : v_(int64_t{v}) {}
    Value(long v) : v_(int64_t{v}) {}
    Value(long long v) : v_(int64_t{v}) {}
    Value(unsigned v) : v_(uint64_t{v}) {}
    Value(unsigned long v) : v_(uint64_t{v}) {}
    Value(unsigned long long v) : v_(uint64_t{v}) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(lib::Decimal v) : v_(std::move(v)) {}
    Value(Time v) : v_(v) {}
    Value(std::optional<Time> v) {
        if (v) v_ = *v;
    }

    // A value the SQL log never shows (besides those next to a "token" column, found by itself).
    static Value Secret(std::string v) {
        Value out(std::move(v));
        out.secret_ = true;
        return out;
    }

    const Variant& get() const { return v_; }
    bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
    bool secret() const { return secret_; }

  private:
    Variant v_;
    bool secret_ = false;
};

using Args = std::vector<Value>;

// One result row: cells as the server's text (NULL is absent), looked up by column name.
class Row {
  public:
    Row() = default;
    Row(std::shared_ptr<const std::vector<std::string>> columns,
        std::vector<std::optional<std::string>> cells)
        : columns_(std::move(columns)), cells_(std::move(cells)) {}

    bool Has(std::string_view column) const { return index(column) >= 0; }
    // The cell's text; nullopt for NULL or a column the result lacks.
    const std::optional<std::string>& Text(std::string_view column) const;
    const std::vector<std::string>& Columns() const;

    // Typed reads. NULL (or a missing column) reads as zero/empty; text that does not convert is
    // an error naming the column.
    lib::Error Get(std::string_view column, int64_t& out) const;
    lib::Error Get(std::string_view column, int32_t& out) const;
    lib::Error Get(std::string_view column, uint64_t& out) const;
    lib::Error Get(std::string_view column, uint32_t& out) const;
    lib::Error Get(std::string_view column, std::string& out) const;
    lib::Error Get(std::string_view column, lib::Decimal& out) const;
    lib::Error Get(std::string_view column, Time& out) const;
    lib::Error Get(std::string_view column, std::optional<Time>& out) const;  // NULL reads as absent

  private:
    int index(std::string_view column) const;
    std::shared_ptr<const std::vector<std::string>> columns_;
    std::vector<std::optional<std::string>> cells_;
};

// Maps a row onto a record field by field, keeping the first error:
//   RowReader(row)("id", o.ID)("name", o.Name).err()
class RowReader {
  public:
    explicit RowReader(const Row& row) : row_(row) {}
    template <typename T>
    RowReader& operator()(std::string_view column, T& field) {
        if (!err_) err_ = row_.Get(column, field);
        return *this;
    }
    const lib::Error& err() const { return err_; }

  private:
    const Row& row_;
    lib::Error err_;
};

// Maps every row with T::FromRow; on an error `out` is left empty.
template <typename T>
lib::Error FromRows(const std::vector<Row>& rows, std::vector<T>& out) {
    out.clear();
    out.reserve(rows.size());
    for (const Row& row : rows) {
        T item;
        if (lib::Error err = T::FromRow(row, item)) {
            out.clear();
            return err;
        }
        out.push_back(std::move(item));
    }
    return {};
}

class Executor;
// Runs a query and maps every row with T::FromRow.
template <typename T>
lib::Error QueryRecords(Executor& ex, std::string_view sql, const Args& args, std::vector<T>& out,
                        std::source_location where);

// What a statement without a result set did.
struct ExecResult {
    int64_t affected = 0;   // changed rows
    uint64_t insertId = 0;  // id made by an insert with an auto-increment column, else 0
};

// Runs statements: the pool (each statement on any free connection) or one transaction. Every
// statement is logged in the SQL log with the caller's source position.
class Executor {
  public:
    virtual ~Executor() = default;

    // A statement without a result set; `result` (if given) gets what it did. `kind` is what the
    // metrics count it as; without it, other (the tables' DDL, a test's own statements).
    lib::Error Exec(lib::metrics::SqlKind kind, std::string_view sql, const Args& args,
                    ExecResult* result = nullptr,
                    std::source_location where = std::source_location::current());
    lib::Error Exec(std::string_view sql, const Args& args, ExecResult* result = nullptr,
                    std::source_location where = std::source_location::current()) {
        return Exec(lib::metrics::SqlKind::kOther, sql, args, result, where);
    }
    // The three below read rows and count as select.
    // A statement with a result set; every row is read.
    lib::Error Query(std::string_view sql, const Args& args, std::vector<Row>& rows,
                     std::source_location where = std::source_location::current());
    // The first row of a result set; lib::Error::NotFound() (logged as a failed statement) when empty.
    lib::Error First(std::string_view sql, const Args& args, Row& row,
                     std::source_location where = std::source_location::current());
    // A statement whose first column of its first row is a count.
    lib::Error Count(std::string_view sql, const Args& args, int64_t& count,
                     std::source_location where = std::source_location::current());

  protected:
    // Runs one statement without logging: rows == nullptr for one without a result set.
    virtual lib::Error run(std::string_view sql, const Args& args, ExecResult* result,
                           std::vector<Row>* rows) = 0;
};

class Connection;
class CutOffs;
class Database;

// When the statements of one step must have ended: a statement still running then is cut off (its
// connection dropped, so the server rolls back the transaction it was in) and none starts after it
// ("database time budget spent: ..."). For work held under a lock others wait for.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// A transaction on one connection. Rolls back when destroyed unless committed.
class Tx final : public Executor {
  public:
    Tx(Tx&&) noexcept;
    Tx& operator=(Tx&&) = delete;
    ~Tx() override;

    lib::Error Commit();
    lib::Error Rollback();
    bool Done() const { return done_; }

  protected:
    lib::Error run(std::string_view sql, const Args& args, ExecResult* result,
                   std::vector<Row>* rows) override;

  private:
    friend class Database;
    Tx(Database* db, std::unique_ptr<Connection> conn);
    Database* db_;
    std::unique_ptr<Connection> conn_;
    bool done_ = false;
};

struct ConnectOptions {
    std::string username;
    std::string password;
    std::string addr;  // host:port ("[v6]:port" for IPv6); port 3306 when omitted
    std::string name;  // schema
    // Network time-outs of every connection, whole seconds. A server that stops answering
    // without closing its socket (a vanished host) fails the statement within readTimeout (or
    // writeTimeout) and the pool replaces the connection. Short enough that a statement under
    // the engine lock, with a reconnect after it, ends long before the lock's 30 s watchdog.
    std::chrono::seconds connectTimeout{5};
    std::chrono::seconds readTimeout{8};
    std::chrono::seconds writeTimeout{8};
};

class Database final : public Executor {
  public:
    static constexpr std::size_t kMaxIdle = 100;  // idle connections kept; open ones are not capped

    explicit Database(ConnectOptions options);
    ~Database() override;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens and pings one connection, which then waits in the pool. Returns the error text.
    lib::Error Open();

    // A transaction on a connection of its own: check the error before using `tx`.
    lib::Error Begin(std::optional<Tx>& tx, Deadline deadline = kNoDeadline);
    // Runs `body` in one transaction: commits when it returns no error, rolls back otherwise
    // (and when it throws, rethrowing). Returns the body's or the commit's error. Every statement of
    // it, the commit included, ends by `deadline`.
    lib::Error Transaction(const std::function<lib::Error(Tx&)>& body, Deadline deadline = kNoDeadline);

    std::size_t IdleConnections() const;
    const std::string& Name() const { return options_.name; }

  protected:
    lib::Error run(std::string_view sql, const Args& args, ExecResult* result,
                   std::vector<Row>* rows) override;

  private:
    friend class Tx;
    friend class Bounded;
    lib::Error runUntil(Deadline deadline, std::string_view sql, const Args& args, ExecResult* result,
                        std::vector<Row>* rows);
    std::unique_ptr<Connection> acquire(lib::Error& err);
    void release(std::unique_ptr<Connection> conn);
    // A statement given up at a client time-out keeps running on the server (a long read, or a
    // write waiting for a lock it then holds): its connection is killed, from a thread of the
    // handle's own so that the caller does not wait for it.
    void reap(Connection& conn);
    void killLoop();

    ConnectOptions options_;
    // The one thread that cuts off statements past their deadline; outlives every connection.
    std::unique_ptr<CutOffs> cutOffs_;
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Connection>> idle_;

    std::mutex killMu_;
    std::condition_variable killCv_;
    std::vector<unsigned long> kills_;
    bool stopping_ = false;
    std::thread killer_;
};

// The database with a deadline on every statement run through it, its transactions included.
class Bounded final : public Executor {
  public:
    Bounded(Database& db, Deadline deadline) : db_(db), deadline_(deadline) {}
    lib::Error Transaction(const std::function<lib::Error(Tx&)>& body) {
        return db_.Transaction(body, deadline_);
    }
    Deadline deadline() const { return deadline_; }

  protected:
    lib::Error run(std::string_view sql, const Args& args, ExecResult* result,
                   std::vector<Row>* rows) override {
        return db_.runUntil(deadline_, sql, args, result, rows);
    }

  private:
    Database& db_;
    Deadline deadline_;
};

// db.username, db.password, db.addr and db.name.
ConnectOptions ConfiguredOptions();
// Opens `db` and logs "数据库链接成功..."; fatal "数据库连接失败..." when it cannot connect.
void OpenOrFatal(Database& db);
// A handle on the configured database, opened as OpenOrFatal does (tools and tests; the server
// makes its own as one of its components).
std::unique_ptr<Database> InitDB();

template <typename T>
lib::Error QueryRecords(Executor& ex, std::string_view sql, const Args& args, std::vector<T>& out,
                        std::source_location where) {
    std::vector<Row> rows;
    if (lib::Error err = ex.Query(sql, args, rows, where)) {
        out.clear();
        return err;
    }
    return FromRows(rows, out);
}

// Rows to skip and take for a page: skip = pageSize * (page - 1) (saturating); a skip <= 0
// skips nothing, a pageSize <= 0 takes every remaining row.
struct Page {
    int64_t offset = 0;  // <= 0: none
    int64_t limit = 0;   // <= 0: all
    static Page Of(int64_t page, int64_t pageSize);
};

// " LIMIT ? OFFSET ?" (or the part of it the page needs), its values appended to `args`.
std::string PageClause(Page page, Args& args);

// Whether `table` exists in the connected schema.
lib::Error TableExists(Executor& db, std::string_view table, bool& exists,
                       std::source_location where = std::source_location::current());

// Runs a CREATE TABLE. Another process starting at the same time (several servers, or tests, on
// one fresh database) may create the table between TableExists and this: that is success with
// `created` false, the other process finishing what goes with the table.
lib::Error CreateTable(Executor& db, std::string_view sql, bool& created,
                       std::source_location where = std::source_location::current());

// Adds the index `name` on `columns` (the SQL between the parentheses) to `table` unless the table
// has an index of that name already: a table made by an earlier version gets the lookups the
// statements of today need. Servers starting together may both find it missing; the second's
// statement then waits for the first's and finds the index made, which is success.
lib::Error EnsureIndex(Executor& db, std::string_view table, std::string_view name, std::string_view columns,
                       std::source_location where = std::source_location::current());

// `text` between two `quote` characters, each quote inside written as `escaped`.
std::string Quote(std::string_view text, char quote, std::string_view escaped);
// Backtick-quotes an identifier (a table name from configuration).
inline std::string QuoteIdent(std::string_view name) {
    return Quote(name, '`', "``");
}

}  // namespace qznn::store
