/*
 * Runs SQL on MariaDB through a pool of connections and hands the results back as text cells that
 * Row converts on request. A statement goes from Executor, which times and logs it, to Database or
 * Tx, then to a Connection that prepares, binds, executes and fetches. Database takes an idle
 * connection or opens one and may retry a statement that surely was not sent; Tx keeps one
 * connection until commit or rollback and does not retry. Two helper threads, each started on
 * first need, cut statements off at their deadline and kill those given up at a time-out.
 */
#include "store/database.hpp"

#include "lib/config.hpp"
#include "lib/log.hpp"
#include "lib/runtime.hpp"
#include "store/sql_log.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <poll.h>

namespace qznn::store {

// ---------------------------------------------------------------------------------------------
// Row

namespace {

// Static because Row::Text and Row::Columns return references: a missing column or an empty Row
// needs an object that outlives the call.
const std::optional<std::string> kNullCell;
const std::vector<std::string> kNoColumns;

// NULL gives 0, and so does a column the result does not have, since Text returns the same null
// cell for both. The whole text must be a number that fits T: "12a", an empty text, or
// "4294967296" read into a uint32_t is an error. `out` is then left as it was, because the value
// is parsed into `v` first.
template <typename T>
lib::Error parseInt(std::string_view column, const std::optional<std::string>& cell, T& out) {
    if (!cell) {
        out = 0;
        return {};
    }
    const std::string& s = *cell;
    T v{};
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size())
        return lib::Error::Other(fmt::format("column {}: {:?} is not an integer of this range", column, s));
    out = v;
    return {};
}

}  // namespace

// Linear search by exact, case-sensitive name. When two columns share a name the first one wins,
// so a join has to alias its columns to reach the second.
int Row::index(std::string_view column) const {
    if (!columns_) return -1;
    for (std::size_t i = 0; i < columns_->size(); ++i)
        if ((*columns_)[i] == column) return static_cast<int>(i);
    return -1;
}

// The reference points into this row, or to the shared null cell when the column is unknown. It
// must not be kept longer than the row.
const std::optional<std::string>& Row::Text(std::string_view column) const {
    int i = index(column);
    return i < 0 ? kNullCell : cells_[static_cast<std::size_t>(i)];
}

const std::vector<std::string>& Row::Columns() const {
    return columns_ ? *columns_ : kNoColumns;
}

lib::Error Row::Get(std::string_view column, int64_t& out) const {
    return parseInt(column, Text(column), out);
}
lib::Error Row::Get(std::string_view column, int32_t& out) const {
    return parseInt(column, Text(column), out);
}
lib::Error Row::Get(std::string_view column, uint64_t& out) const {
    return parseInt(column, Text(column), out);
}
lib::Error Row::Get(std::string_view column, uint32_t& out) const {
    return parseInt(column, Text(column), out);
}

// NULL and a missing column both read as an empty string. A caller that must tell NULL from empty
// text has to use Text instead.
lib::Error Row::Get(std::string_view column, std::string& out) const {
    const auto& cell = Text(column);
    out = cell ? *cell : std::string();
    return {};
}

lib::Error Row::Get(std::string_view column, lib::Decimal& out) const {
    const auto& cell = Text(column);
    if (!cell || cell->empty()) {  // an empty text column holds no amount yet
        out = lib::Decimal();
        return {};
    }
    auto d = lib::Decimal::Parse(*cell);
    if (!d) return lib::Error::Other(fmt::format("column {}: {:?} is not a decimal", column, *cell));
    out = *d;
    return {};
}

lib::Error Row::Get(std::string_view column, std::optional<Time>& out) const {
    const auto& cell = Text(column);
    // Cleared before anything can fail, so after NULL, a zero date or a parse error the caller
    // never sees an older value.
    out.reset();
    if (!cell) return {};
    auto t = ParseLocalTime(*cell);
    if (!t) {
        // The zero date is how MariaDB shows an unset non-NULL date-time: absent too.
        if (cell->starts_with("0000-00-00")) return {};
        return lib::Error::Other(fmt::format("column {}: {:?} is not a date-time", column, *cell));
    }
    out = *t;
    return {};
}

// Goes through the optional overload and turns an absent time into Time{}. On a parse error `out`
// keeps its old value, unlike in that overload.
lib::Error Row::Get(std::string_view column, Time& out) const {
    std::optional<Time> t;
    if (auto err = Get(column, t)) return err;
    out = t.value_or(Time{});
    return {};
}

// ---------------------------------------------------------------------------------------------
// Connection: one MYSQL handle and its prepared statements, keyed by SQL text.

namespace {

constexpr std::size_t kMaxStatements = 256;  // per connection; the SQL texts are a fixed set

// The codes after which the handle is of no more use. Run and Simple pass such errors to lost(),
// which marks the connection for replacement; other errors, such as a duplicate key, leave it
// usable.
bool lostConnection(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED;
}

lib::Error mysqlError(MYSQL* m) {
    return lib::Error::Database(
        mysql_errno(m), fmt::format("Error {} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
}

lib::Error stmtError(MYSQL_STMT* s) {
    return lib::Error::Database(
        mysql_stmt_errno(s),
        fmt::format("Error {} ({}): {}", mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s)));
}

struct HostPort {
    std::string host;
    unsigned port = 3306;
};

HostPort splitAddr(const std::string& addr) {
    HostPort hp;
    std::string portText;
    if (!addr.empty() && addr.front() == '[') {
        auto close = addr.find(']');
        hp.host = addr.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':')
            portText = addr.substr(close + 2);
    } else if (auto colon = addr.rfind(':'); colon != std::string::npos) {
        hp.host = addr.substr(0, colon);
        portText = addr.substr(colon + 1);
    } else {
        hp.host = addr;
    }
    if (!portText.empty()) {
        unsigned p = 0;
        auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
        if (ec == std::errc() && ptr == portText.data() + portText.size())
            hp.port = p;
        else
            hp.port = 0;  // refused by the connect below with a clear error
    }
    if (hp.host.empty()) hp.host = "127.0.0.1";
    return hp;
}

// Process-wide, since several Database objects may be made while the client library must be
// initialised once.
std::once_flag g_libraryInit;

// A time-out as the client library takes it; never 0, which would mean none.
unsigned seconds(std::chrono::seconds s) {
    return static_cast<unsigned>(std::clamp<std::chrono::seconds::rep>(s.count(), 1, 3600));
}

}  // namespace

namespace {

// Carries the same code as a statement cut off while running, so the two differ in their text
// only. The code does not lead to a retry: that is decided by `unsent`, which stays false here.
lib::Error budgetSpent() {
    return lib::Error::Database(CR_SERVER_LOST, "database time budget spent: statement not run");
}

// The statements running under a deadline. One thread, made on first use, waits for the earliest
// deadline and cuts the statement off at it: mariadb_cancel shuts the connection's socket down, so
// the blocked call returns at once and the server, seeing the connection go, rolls back what it
// had begun. A connection is never closed while registered, and the cancel runs under the same
// lock as the removal, so it never touches a closed one.
}  // namespace

class CutOffs {
  public:
    CutOffs() = default;
    // Ends the thread; no statement is registered by then (the handle's connections are gone).
    ~CutOffs() {
        {
            // Set under the mutex, so the loop cannot test stopping_ just before the change and
            // then sleep through the notification.
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    CutOffs(const CutOffs&) = delete;
    CutOffs& operator=(const CutOffs&) = delete;

    // Ids start at 1, which leaves 0 free for CutOff to mean "not registered". `mysql` and `fired`
    // are kept as plain pointers, so both must stay valid until Remove returns or the entry has
    // fired.
    uint64_t Add(MYSQL* mysql, Deadline at, std::atomic<bool>* fired) {
        std::lock_guard lock(mu_);
        const uint64_t id = ++next_;
        live_.emplace(id, Entry{mysql, at, fired});
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
        // The new deadline may be earlier than the one the thread is waiting for, so it has to
        // wake and work out the earliest again.
        cv_.notify_one();
        return id;
    }
    // Waits while the loop holds the lock, so once it returns the handle and the flag are no
    // longer touched. An id that already fired is gone from the map and erasing it does nothing.
    // The thread is not woken: at the old deadline it finds nothing due and waits again.
    void Remove(uint64_t id) {
        std::lock_guard lock(mu_);
        live_.erase(id);
    }

  private:
    struct Entry {
        MYSQL* mysql;
        Deadline at;
        std::atomic<bool>* fired;
    };
    void loop() {
        std::unique_lock lock(mu_);
        while (!stopping_) {
            if (live_.empty()) {
                cv_.wait(lock);
                continue;
            }
            // Searched afresh on each pass, since entries come and go while the wait has the lock
            // released. A linear scan is enough, as there is one entry per statement now running
            // under a deadline.
            Deadline earliest = Deadline::max();
            for (const auto& [id, e] : live_) earliest = std::min(earliest, e.at);
            if (std::chrono::steady_clock::now() < earliest) {
                cv_.wait_until(lock, earliest);
                continue;
            }
            for (auto it = live_.begin(); it != live_.end();) {
                if (it->second.at > std::chrono::steady_clock::now()) {
                    ++it;
                    continue;
                }
                // Raised before the cancel, so by the time the blocked call returns with its
                // error, Fired() already tells the statement's thread why.
                it->second.fired->store(true);
                mariadb_cancel(it->second.mysql);
                // Removed at once, so the same statement is not cancelled a second time on the
                // next pass.
                it = live_.erase(it);
            }
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<uint64_t, Entry> live_;
    uint64_t next_ = 0;
    bool stopping_ = false;
    std::thread thread_;  // made with the first deadline
};

namespace {

// A statement's registration with CutOffs for as long as it runs; none without a deadline.
class CutOff {
  public:
    // Must be made just before the blocking call and live until its error has been judged. Without
    // a deadline it takes no lock and starts no thread.
    CutOff(CutOffs& cutOffs, MYSQL* mysql, Deadline at) : cutOffs_(cutOffs) {
        if (at != kNoDeadline) id_ = cutOffs_.Add(mysql, at, &fired_);
    }
    // Blocks until a cancel under way has finished, which is what allows fired_ to be destroyed
    // and the handle to be closed afterwards.
    ~CutOff() {
        if (id_ != 0) cutOffs_.Remove(id_);
    }
    CutOff(const CutOff&) = delete;
    CutOff& operator=(const CutOff&) = delete;
    bool Fired() const { return fired_.load(); }

  private:
    CutOffs& cutOffs_;
    uint64_t id_ = 0;
    std::atomic<bool> fired_{false};
};

// How long the server lets a statement wait for a lock: a few seconds under the read time-out.
unsigned lockWaitSeconds(std::chrono::seconds readTimeout) {
    // A read time-out of 30 s gives 27 s; one of 3 s or less gives 1 s, since the difference would
    // be zero or negative.
    return static_cast<unsigned>(std::max<std::chrono::seconds::rep>(1, readTimeout.count() - 3));
}

}  // namespace

// Used by one thread at a time: it belongs either to the idle list or to the one statement or
// transaction that took it, and has no lock of its own. Once broken it refuses statements until
// Connect succeeds. Prepared statements live as long as the handle, so a reconnect starts with an
// empty cache.
class Connection {
  public:
    Connection(const ConnectOptions& options, CutOffs& cutOffs) : options_(options), cutOffs_(cutOffs) {}
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    lib::Error Connect() {
        // Makes Connect usable as a reconnect: the old handle goes together with its statements,
        // which would mean nothing on the new one.
        close();
        mysql_ = mysql_init(nullptr);
        if (!mysql_) return lib::Error::Other("mysql_init: out of memory");
        const unsigned connectTimeout = seconds(options_.connectTimeout);
        const unsigned readTimeout = seconds(options_.readTimeout);
        const unsigned writeTimeout = seconds(options_.writeTimeout);
        unsigned protocol = MYSQL_PROTOCOL_TCP;
        my_bool reconnect = 0;  // a lost connection is replaced by the pool, never silently mid-transaction
        mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        mysql_options(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
        mysql_options(mysql_, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
        mysql_options(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
        mysql_options(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
        mysql_options(mysql_, MYSQL_OPT_RECONNECT, &reconnect);
        // A statement waiting for a lock (a row's, or a table's metadata lock behind a TRUNCATE or
        // an ALTER) gives up on the server before the client's read time-out: otherwise the server
        // would go on waiting after the client dropped the connection and run the statement later.
        const std::string lockWait =
            fmt::format("SET SESSION lock_wait_timeout = {0}, innodb_lock_wait_timeout = {0}",
                        lockWaitSeconds(options_.readTimeout));
        mysql_options(mysql_, MYSQL_INIT_COMMAND, lockWait.c_str());
        HostPort hp = splitAddr(options_.addr);
        // Port 0 is how splitAddr marks port text it could not read; this check turns it into an
        // error before any network call.
        if (hp.port == 0 || hp.port > 65535) {
            close();
            return lib::Error::Other(fmt::format("invalid port in address {:?}", options_.addr));
        }
        if (!mysql_real_connect(mysql_, hp.host.c_str(), options_.username.c_str(), options_.password.c_str(),
                                options_.name.c_str(), hp.port, nullptr, 0)) {
            // Read before close(), which frees the handle that holds the error text.
            lib::Error err = mysqlError(mysql_);
            close();
            return err;
        }
        broken_ = false;
        // Kept on this side because it is needed when the connection is already lost: lost()
        // passes it on for the kill.
        threadId_ = mysql_thread_id(mysql_);
        lastUsed_ = std::chrono::steady_clock::now();
        return {};
    }

    // The server's id of a connection whose statement was given up at a time-out, once: that
    // statement may still be running there, holding its locks, until it is killed.
    unsigned long TakeTimedOut() { return std::exchange(timedOut_, 0); }

    // Before reuse: an idle connection has nothing to read, so a readable or hung-up socket
    // means the server closed it (restart, time-out, kill). Replacing it now, before any
    // statement is sent, keeps that loss from ever failing a statement.
    lib::Error Refresh() {
        // A handle that was never opened or is marked broken goes straight to a full connect;
        // there is no socket worth asking.
        if (!mysql_ || broken_) return Connect();
        pollfd p{static_cast<int>(mysql_get_socket(mysql_)), POLLIN, 0};
        // A zero time-out makes this a look, not a wait. Only the result 0, nothing to report,
        // keeps the connection; readable data, a hang-up or a failed poll all lead to a reconnect.
        if (::poll(&p, 1, 0) == 0) return {};
        LogSqlWarn(std::source_location::current(), "idle connection closed by the server; reconnecting");
        return Connect();
    }

    bool Broken() const { return broken_ || !mysql_; }

    // The time by which its statements must end (kNoDeadline: the time-outs alone).
    void SetDeadline(Deadline at) { deadline_ = at; }

    // A text-protocol command without parameters or rows (transaction control). Past the deadline
    // it is not sent and the connection is dropped, so a transaction left open on it is rolled back
    // by the server rather than reused.
    lib::Error Simple(const char* sql) {
        if (!mysql_ || broken_) return closedError();
        if (lib::Error err = beforeDeadline()) {
            broken_ = true;
            return err;
        }
        lastUsed_ = std::chrono::steady_clock::now();
        CutOff cut(cutOffs_, mysql_, deadline_);
        if (mysql_real_query(mysql_, sql, static_cast<unsigned long>(std::strlen(sql))) != 0) {
            lib::Error err = mysqlError(mysql_);
            // Tested before lostConnection: the cancel shows up as a lost connection too, and
            // lost() might then take it for a server time-out and ask for a kill.
            if (cut.Fired()) return cutOff();
            if (lostConnection(err.Code())) return lost(std::move(err));
            return err;
        }
        return {};
    }

    // Runs one prepared statement. `unsent` is set when the statement surely never reached the
    // server (the connection was already gone), so that a retry cannot apply it twice.
    lib::Error Run(std::string_view sql, const Args& args, ExecResult* result, std::vector<Row>* rows,
                   bool& unsent) {
        unsent = false;
        if (!mysql_ || broken_) {  // lost earlier in a transaction: fail now rather than wait again
            // Nothing was sent, so a fresh connection may run the statement. Database::runUntil
            // does that, while Tx ignores the flag because its earlier statements died with the
            // old connection.
            unsent = true;
            return closedError();
        }
        // Leaves the connection usable and `unsent` false, so there is no retry. In a transaction
        // the ROLLBACK that follows meets the same deadline in Simple, which drops the connection.
        if (lib::Error err = beforeDeadline()) return err;
        // Starts the clock that lost() and cutOff() read to tell how long the statement has been
        // waiting.
        lastUsed_ = std::chrono::steady_clock::now();
        CutOff cut(cutOffs_, mysql_, deadline_);
        lib::Error err = runStatement(sql, args, result, rows, unsent);
        if (err && cut.Fired()) {
            unsent = false;  // it may have run: never again
            return cutOff();
        }
        return err;
    }

  private:
    // Prepare, bind, execute, then either fetch the rows or read the counts. The first failing
    // step ends it, and only a lost connection marks the handle broken; after an ordinary SQL
    // error the same connection can run the next statement.
    lib::Error runStatement(std::string_view sql, const Args& args, ExecResult* result,
                            std::vector<Row>* rows, bool& unsent) {
        MYSQL_STMT* stmt = nullptr;
        if (lib::Error err = prepare(sql, stmt, unsent)) return err;
        if (lib::Error err = bindParams(stmt, args)) return err;
        if (mysql_stmt_execute(stmt) != 0) {
            lib::Error err = stmtError(stmt);
            if (lostConnection(err.Code())) {
                // "Server has gone away" means the command could not be sent, so it may be
                // repeated. After any other loss the server may have run it before the answer was
                // lost, and a second run could apply an INSERT twice.
                unsent = err.Code() == CR_SERVER_GONE_ERROR;
                return lost(std::move(err));
            }
            return err;
        }
        lib::Error err = rows ? fetchRows(stmt, *rows) : lib::Error();
        // The counts are read only on success, so after an error `result` keeps what the caller
        // had in it.
        if (result && !err) {
            result->affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
            result->insertId = mysql_stmt_insert_id(stmt);
        }
        if (!rows && mysql_stmt_field_count(stmt) > 0) {  // rows nobody asked for: drop them
            // A result left unread would make the next command on this handle fail as out of sync.
            mysql_stmt_store_result(stmt);
            mysql_stmt_free_result(stmt);
        }
        return err;
    }

    static lib::Error closedError() { return lib::Error::Other("connection is closed"); }

    lib::Error beforeDeadline() const {
        if (deadline_ == kNoDeadline || std::chrono::steady_clock::now() < deadline_) return {};
        return budgetSpent();
    }

    // A statement cut off at its deadline: the connection is gone with it.
    lib::Error cutOff() {
        broken_ = true;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - lastUsed_)
                            .count();
        return lib::Error::Database(
            CR_SERVER_LOST,
            fmt::format("database time budget spent: statement cut off after {} ms, connection dropped", ms));
    }

    // Marks the connection for replacement. A loss that took as long as a time-out is most likely
    // a server that stopped answering: the message says so.
    lib::Error lost(lib::Error err) {
        broken_ = true;
        const auto waited = std::chrono::steady_clock::now() - lastUsed_;
        // The shorter of the two, because the error does not tell which one ran out. With 30 s for
        // reads and 10 s for writes, a loss after 9.9 s or more counts as a time-out, and one
        // after 2 s is returned unchanged. The 100 ms allow for a timer that ends slightly early.
        const auto limit = std::min(options_.readTimeout, options_.writeTimeout);
        if (waited < limit - std::chrono::milliseconds(100)) return err;
        // Left for Database::reap, which collects it through TakeTimedOut and has the server's
        // side killed.
        timedOut_ = threadId_;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
        // Only the text changes; the code is kept, so callers that compare codes see the same
        // loss.
        return lib::Error::Database(err.Code(),
                                    fmt::format("database read/write time-out: no answer for {} ms, "
                                                "connection dropped: {}",
                                                ms, err.Message()));
    }

    // Statements go before the handle they were made on. Everything is cleared, so a second call,
    // or one before the first Connect, does nothing.
    void close() {
        for (auto& [sql, stmt] : stmts_) mysql_stmt_close(stmt);
        stmts_.clear();
        if (mysql_) mysql_close(mysql_);
        mysql_ = nullptr;
    }

    // Finds or makes the statement for this exact SQL text. Texts that differ only in their number
    // of placeholders are separate entries. A statement enters the cache only after the server
    // accepted it, so a failed prepare is closed here and tried anew next time.
    lib::Error prepare(std::string_view sql, MYSQL_STMT*& out, bool& unsent) {
        std::string key(sql);
        if (auto it = stmts_.find(key); it != stmts_.end()) {
            out = it->second;
            return {};
        }
        // At the limit the whole cache is dropped, not just one entry. That is simple and costs no
        // more than preparing each text again on its next use.
        if (stmts_.size() >= kMaxStatements) {
            for (auto& [text, stmt] : stmts_) mysql_stmt_close(stmt);
            stmts_.clear();
        }
        MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
        if (!stmt) return mysqlError(mysql_);
        if (mysql_stmt_prepare(stmt, key.data(), static_cast<unsigned long>(key.size())) != 0) {
            lib::Error err = stmtError(stmt);
            mysql_stmt_close(stmt);
            if (lostConnection(err.Code())) {
                unsent = true;  // a prepare runs nothing
                return lost(std::move(err));
            }
            return err;
        }
        // The longest length per column is not needed: fetchRows takes the true length of each
        // cell and reads long ones again.
        my_bool updateMax = 0;
        mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
        stmts_.emplace(std::move(key), stmt);
        out = stmt;
        return {};
    }

    // Fills one MYSQL_BIND per value from the variant's type. The binds point into the member
    // vectors, which therefore must stay unchanged from here until the statement has been
    // executed, after this method has returned.
    lib::Error bindParams(MYSQL_STMT* stmt, const Args& args) {
        unsigned long count = mysql_stmt_param_count(stmt);
        if (count != args.size())
            return lib::Error::Other(fmt::format("statement takes {} values, {} given", count, args.size()));
        if (count == 0) return {};
        // All vectors get their full size before any address is taken. Growing them inside the
        // loop would move the elements and leave earlier binds pointing at freed memory.
        binds_.assign(count, MYSQL_BIND{});
        texts_.assign(count, std::string());
        times_.assign(count, MYSQL_TIME{});
        ints_.assign(count, 0);
        lengths_.assign(count, 0);
        for (std::size_t i = 0; i < count; ++i) {
            MYSQL_BIND& b = binds_[i];
            const auto& v = args[i].get();
            if (std::holds_alternative<std::monostate>(v)) {
                b.buffer_type = MYSQL_TYPE_NULL;
            } else if (auto* si = std::get_if<int64_t>(&v)) {
                // The cast keeps the bits, and with is_unsigned left at 0 the server reads them as
                // signed: -1 is stored as all ones and arrives as -1. Unsigned values share the
                // array and set the flag instead.
                ints_[i] = static_cast<uint64_t>(*si);
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &ints_[i];
            } else if (auto* ui = std::get_if<uint64_t>(&v)) {
                ints_[i] = *ui;
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &ints_[i];
                b.is_unsigned = 1;
            } else if (auto* s = std::get_if<std::string>(&v)) {
                texts_[i] = *s;
                b.buffer_type = MYSQL_TYPE_STRING;
            } else if (auto* d = std::get_if<lib::Decimal>(&v)) {
                // Exact decimal text typed as DECIMAL, so the server computes in decimals, not doubles.
                texts_[i] = d->String();
                b.buffer_type = MYSQL_TYPE_NEWDECIMAL;
            } else if (auto* t = std::get_if<Time>(&v)) {
                toMysqlTime(*t, times_[i]);
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &times_[i];
                b.buffer_length = sizeof(MYSQL_TIME);
            }
            if (b.buffer_type == MYSQL_TYPE_STRING || b.buffer_type == MYSQL_TYPE_NEWDECIMAL) {
                // Done after the text is in place, since assigning to the string may move its
                // buffer. The explicit length lets the text contain zero bytes.
                b.buffer = texts_[i].data();
                b.buffer_length = static_cast<unsigned long>(texts_[i].size());
                lengths_[i] = b.buffer_length;
                b.length = &lengths_[i];
            }
        }
        if (mysql_stmt_bind_param(stmt, binds_.data()) != 0) return stmtError(stmt);
        return {};
    }

    // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. second_part is
    // in microseconds, hence the factor 1000: a `frac` of 250 becomes 250000, a quarter of a
    // second.
    static void toMysqlTime(Time t, MYSQL_TIME& out) {
        int frac = 0;
        std::tm tm = ToLocalTm(t, frac);
        out = MYSQL_TIME{};
        out.year = static_cast<unsigned>(tm.tm_year + 1900);
        out.month = static_cast<unsigned>(tm.tm_mon + 1);
        out.day = static_cast<unsigned>(tm.tm_mday);
        out.hour = static_cast<unsigned>(tm.tm_hour);
        out.minute = static_cast<unsigned>(tm.tm_min);
        out.second = static_cast<unsigned>(tm.tm_sec);
        out.second_part = static_cast<unsigned long>(frac) * 1000;
        out.time_type = MYSQL_TIMESTAMP_DATETIME;
    }

    // Reads the whole result into `rows`, each cell as text or, for NULL, as an empty optional.
    // The rows share one list of column names. After an error `rows` may hold part of the result,
    // so callers must go by the returned error.
    lib::Error fetchRows(MYSQL_STMT* stmt, std::vector<Row>& rows) {
        rows.clear();
        MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
        // No metadata means that the statement yields no result set, as with an INSERT; `rows` is
        // then empty and that is not an error.
        if (!meta) return {};
        unsigned n = mysql_num_fields(meta);
        MYSQL_FIELD* fields = mysql_fetch_fields(meta);
        auto columns = std::make_shared<std::vector<std::string>>();
        columns->reserve(n);
        // Copied, because the names belong to `meta`, which is freed next.
        for (unsigned i = 0; i < n; ++i) columns->emplace_back(fields[i].name, fields[i].name_length);
        mysql_free_result(meta);

        // Brings the complete result over to the client, so nothing is left on the wire and memory
        // use grows with the number of rows.
        if (mysql_stmt_store_result(stmt) != 0) return stmtError(stmt);
        std::vector<MYSQL_BIND> out(n);
        // 64 bytes hold numbers, dates and short texts without a second read. The buffers are
        // bound by address below and keep their size for the entire loop.
        std::vector<std::string> bufs(n, std::string(64, '\0'));
        std::vector<unsigned long> lengths(n);
        std::vector<my_bool> nulls(n);
        for (unsigned i = 0; i < n; ++i) {
            out[i].buffer_type = MYSQL_TYPE_STRING;  // every cell as the server's text
            out[i].buffer = bufs[i].data();
            out[i].buffer_length = static_cast<unsigned long>(bufs[i].size());
            out[i].length = &lengths[i];
            out[i].is_null = &nulls[i];
        }
        lib::Error err;
        if (mysql_stmt_bind_result(stmt, out.data()) != 0) err = stmtError(stmt);
        while (!err) {
            // Besides success, no data and error, a fetch can report truncation. That is not
            // treated as a failure: it falls through, and the length check below finds the cells
            // concerned.
            int rc = mysql_stmt_fetch(stmt);
            if (rc == MYSQL_NO_DATA) break;
            if (rc == 1) {
                err = stmtError(stmt);
                break;
            }
            std::vector<std::optional<std::string>> cells(n);
            for (unsigned i = 0; i < n && !err; ++i) {
                if (nulls[i]) continue;
                // lengths[i] is the cell's full size even when the buffer was too small. A cell of
                // 20 bytes is taken from the buffer; one of 200 exceeds 64 and is read again into
                // a string of exactly 200.
                if (lengths[i] <= out[i].buffer_length) {
                    cells[i].emplace(bufs[i].data(), lengths[i]);
                    continue;
                }
                std::string big(lengths[i], '\0');  // longer than the buffer: read the column again whole
                MYSQL_BIND one{};
                unsigned long len = 0;
                one.buffer_type = MYSQL_TYPE_STRING;
                one.buffer = big.data();
                one.buffer_length = static_cast<unsigned long>(big.size());
                one.length = &len;
                if (mysql_stmt_fetch_column(stmt, &one, i, 0) != 0)
                    err = stmtError(stmt);
                else
                    cells[i] = std::move(big);
            }
            rows.emplace_back(columns, std::move(cells));
        }
        mysql_stmt_free_result(stmt);
        return err;
    }

    // A reference, so the options must outlive the connection. killLoop keeps its changed copy in
    // a local of its own for this reason.
    const ConnectOptions& options_;
    CutOffs& cutOffs_;
    MYSQL* mysql_ = nullptr;
    // Set by lost(), by cutOff() and by a Simple past its deadline; only a successful Connect
    // clears it.
    bool broken_ = false;
    unsigned long threadId_ = 0;
    // 0 when there is nothing to kill. It is not reset by Connect, only by TakeTimedOut.
    unsigned long timedOut_ = 0;
    Deadline deadline_ = kNoDeadline;
    std::chrono::steady_clock::time_point lastUsed_{};
    std::unordered_map<std::string, MYSQL_STMT*> stmts_;
    std::vector<MYSQL_BIND> binds_;
    std::vector<std::string> texts_;
    std::vector<MYSQL_TIME> times_;
    std::vector<uint64_t> ints_;
    std::vector<unsigned long> lengths_;
};

// ---------------------------------------------------------------------------------------------
// Executor: timing and the SQL log around run().

namespace {

// The row count for the log: -1 means that it is not known, while "not found" is a proper answer
// of 0 rows.
int64_t logRows(const lib::Error& err, const ExecResult* result, const std::vector<Row>* rows) {
    if (err) return err.IsNotFound() ? 0 : -1;
    if (rows) return static_cast<int64_t>(rows->size());
    return result ? result->affected : -1;
}

}  // namespace

lib::Error Executor::Exec(lib::metrics::SqlKind kind, std::string_view sql, const Args& args,
                          ExecResult* result, std::source_location where) {
    // Takes the counts when the caller wants none, so the log can still show the affected rows.
    ExecResult local;
    ExecResult* r = result ? result : &local;
    auto start = std::chrono::steady_clock::now();
    lib::Error err = run(sql, args, r, nullptr);
    LogStatement(where, std::chrono::steady_clock::now() - start, logRows(err, r, nullptr), kind, sql, args,
                 err);
    return err;
}

lib::Error Executor::Query(std::string_view sql, const Args& args, std::vector<Row>& rows,
                           std::source_location where) {
    auto start = std::chrono::steady_clock::now();
    lib::Error err = run(sql, args, nullptr, &rows);
    LogStatement(where, std::chrono::steady_clock::now() - start, logRows(err, nullptr, &rows),
                 lib::metrics::SqlKind::kSelect, sql, args, err);
    return err;
}

// Takes the first row of whatever the statement returns and turns an empty result into NotFound.
// It adds no LIMIT itself, so the SQL should carry one, or the whole result is fetched. `row` is
// changed only on success.
lib::Error Executor::First(std::string_view sql, const Args& args, Row& row, std::source_location where) {
    std::vector<Row> rows;
    auto start = std::chrono::steady_clock::now();
    lib::Error err = run(sql, args, nullptr, &rows);
    if (!err && rows.empty()) err = lib::Error::NotFound();
    // Moves the row's content but leaves the vector's size alone, so the log line below still
    // counts it.
    if (!err) row = std::move(rows.front());
    LogStatement(where, std::chrono::steady_clock::now() - start, logRows(err, nullptr, &rows),
                 lib::metrics::SqlKind::kSelect, sql, args, err);
    return err;
}

// Reads the first column of the first row, whatever its name, so the SQL needs no alias. `count`
// is 0 after an error, and NULL counts as 0 too.
lib::Error Executor::Count(std::string_view sql, const Args& args, int64_t& count,
                           std::source_location where) {
    std::vector<Row> rows;
    count = 0;
    if (lib::Error err = Query(sql, args, rows, where)) return err;
    if (rows.empty() || rows.front().Columns().empty()) return lib::Error::Other("count returned no value");
    return rows.front().Get(rows.front().Columns().front(), count);
}

// ---------------------------------------------------------------------------------------------
// Tx

namespace {
// A transaction's start or end, counted as its own kind; the SQL log shows only its failures.
lib::Error control(Connection& conn, const char* sql) {
    const auto start = std::chrono::steady_clock::now();
    lib::Error err = conn.Simple(sql);
    lib::metrics::SqlStatement(lib::metrics::SqlKind::kTransaction, static_cast<bool>(err),
                               std::chrono::steady_clock::now() - start);
    return err;
}
}  // namespace

// Takes over a connection on which START TRANSACTION has already succeeded. The Database is held
// as a plain pointer and must outlive the transaction.
Tx::Tx(Database* db, std::unique_ptr<Connection> conn) : db_(db), conn_(std::move(conn)) {}

Tx::Tx(Tx&& other) noexcept : db_(other.db_), conn_(std::move(other.conn_)), done_(other.done_) {
    // The source no longer has a connection; marking it done keeps its destructor from rolling
    // back through a null pointer.
    other.done_ = true;
}

Tx::~Tx() {
    if (!done_) Rollback();
}

lib::Error Tx::Commit() {
    if (done_) return lib::Error::Other("transaction has already been committed or rolled back");
    // Set before the command goes out, so a failed COMMIT is final: neither the destructor nor a
    // later call sends anything more on this transaction.
    done_ = true;
    lib::Error err = control(*conn_, "COMMIT");
    if (err) LogSqlError(std::source_location::current(), fmt::format("commit: {}", err.Message()));
    // Has to come before release, which takes the connection away and destroys a broken one along
    // with its time-out mark.
    db_->reap(*conn_);
    db_->release(std::move(conn_));
    return err;
}

lib::Error Tx::Rollback() {
    if (done_) return lib::Error::Other("transaction has already been committed or rolled back");
    done_ = true;
    lib::Error err = control(*conn_, "ROLLBACK");
    db_->reap(*conn_);
    db_->release(std::move(conn_));
    return err;
}

lib::Error Tx::run(std::string_view sql, const Args& args, ExecResult* result, std::vector<Row>* rows) {
    if (done_) return lib::Error::Other("transaction has already been committed or rolled back");
    bool unsent = false;
    lib::Error err = conn_->Run(sql, args, result, rows, unsent);  // never retried: the transaction is gone
    // Done right after the statement, not at the end of the transaction, so that one given up at a
    // time-out does not go on holding its locks on the server while the caller is still working.
    db_->reap(*conn_);
    return err;
}

// ---------------------------------------------------------------------------------------------
// Database

Database::Database(ConnectOptions options)
    : options_(std::move(options)), cutOffs_(std::make_unique<CutOffs>()) {
    std::call_once(g_libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Joins the killer before the members it uses, cutOffs_ and options_ among them, are destroyed.
// This can take a while, since ids not yet tried still get their attempt.
Database::~Database() {
    {
        std::lock_guard lock(killMu_);
        stopping_ = true;
    }
    killCv_.notify_all();
    if (killer_.joinable()) killer_.join();
}

// Called after a statement has run, and nearly free when there was no time-out. Otherwise it only
// queues the id for the killer thread, so the caller does not wait for a second connection to the
// server.
void Database::reap(Connection& conn) {
    const unsigned long id = conn.TakeTimedOut();
    if (id == 0) return;
    LogSqlWarn(std::source_location::current(),
               fmt::format("killing connection {}, whose statement was given up at its time-out", id));
    std::lock_guard lock(killMu_);
    kills_.push_back(id);
    if (!killer_.joinable()) killer_ = std::thread([this] { killLoop(); });
    killCv_.notify_all();
}

// Kills what reap was given, on a connection of its own. A server that does not answer now may
// later: each kill is tried again for a while. When the handle goes away, what is left gets one
// try each.
void Database::killLoop() {
    constexpr auto kKeepTrying = std::chrono::seconds(30);
    struct Pending {
        unsigned long id;
        std::chrono::steady_clock::time_point since;
        bool tried = false;
    };
    std::deque<Pending> pending;
    ConnectOptions options = options_;
    // The cap keeps one attempt at an unreachable server short, which also bounds how long the
    // destructor waits for it.
    options.connectTimeout = std::min(options.connectTimeout, std::chrono::seconds(2));
    for (;;) {
        {
            std::unique_lock lock(killMu_);
            killCv_.wait_for(lock, std::chrono::seconds(1),
                             [&] { return stopping_ || !kills_.empty() || !pending.empty(); });
            // Moved to the thread's own list under the lock, so the network calls below run
            // without it and reap is not held up.
            for (unsigned long id : kills_) pending.push_back({id, std::chrono::steady_clock::now()});
            kills_.clear();
            if (stopping_) {
                std::erase_if(pending, [](const Pending& p) { return p.tried; });
                if (pending.empty()) return;
            }
        }
        if (pending.empty()) continue;
        Connection conn(options, *cutOffs_);
        lib::Error err = conn.Connect();
        while (!pending.empty()) {
            Pending& p = pending.front();
            if (!err) {
                bool unsent = false;
                err = conn.Run("KILL CONNECTION ?", {static_cast<uint64_t>(p.id)}, nullptr, nullptr, unsent);
                // Both outcomes mean the statement no longer runs, so the entry is finished. The
                // error is cleared because `err` also tells the next turn whether this connection
                // can be used.
                if (!err || err.Code() == ER_NO_SUCH_THREAD) {  // killed, or it had ended by itself
                    err = {};
                    pending.pop_front();
                    continue;
                }
            }
            p.tried = true;
            // Counted from when this thread picked the id up. After 30 s it is logged and given
            // up, so ids do not pile up while a server stays away.
            if (std::chrono::steady_clock::now() - p.since >= kKeepTrying) {
                LogSqlError(std::source_location::current(),
                            fmt::format("connection {} could not be killed: {}", p.id, err.Message()));
                pending.pop_front();
                continue;
            }
            break;  // the next round, a second on
        }
    }
}

// Checks that the server can be reached with these options and leaves the connection in the idle
// list for the first statement.
lib::Error Database::Open() {
    lib::Error err;
    auto conn = acquire(err);
    if (err) return err;
    release(std::move(conn));
    return {};
}

// Returns a connection ready for use, or null with `err` set. There is no limit on how many are
// out at once: with the idle list empty, each caller opens its own. It blocks on the network,
// hence the assertion about the I/O threads.
std::unique_ptr<Connection> Database::acquire(lib::Error& err) {
    QZNN_ASSERT_NOT_ON_IO();
    std::unique_ptr<Connection> conn;
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            // The most recently returned one is taken first. The lock covers only this step;
            // Refresh, which may reconnect, runs outside it so that other callers are not blocked.
            conn = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (conn) {
        err = conn->Refresh();
        if (err) return nullptr;
        return conn;
    }
    conn = std::make_unique<Connection>(options_, *cutOffs_);
    err = conn->Connect();
    if (err) return nullptr;
    return conn;
}

// Accepts null. A broken connection, or one beyond kMaxIdle, is not stored and is closed as the
// pointer goes out of scope.
void Database::release(std::unique_ptr<Connection> conn) {
    if (!conn || conn->Broken()) return;
    // Without this the next user would inherit the deadline and have its statement refused or cut
    // off.
    conn->SetDeadline(kNoDeadline);
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

std::size_t Database::IdleConnections() const {
    std::lock_guard lock(mu_);
    return idle_.size();
}

lib::Error Database::run(std::string_view sql, const Args& args, ExecResult* result, std::vector<Row>* rows) {
    return runUntil(kNoDeadline, sql, args, result, rows);
}

lib::Error Database::runUntil(Deadline deadline, std::string_view sql, const Args& args, ExecResult* result,
                              std::vector<Row>* rows) {
    // Checked before acquire, which might spend time on a connect for a statement that can no
    // longer run.
    if (std::chrono::steady_clock::now() >= deadline) return budgetSpent();
    lib::Error err;
    auto conn = acquire(err);
    if (err) return err;
    conn->SetDeadline(deadline);
    bool unsent = false;
    err = conn->Run(sql, args, result, rows, unsent);
    reap(*conn);
    if (err && unsent) {  // the server dropped the connection before it saw the statement: once more
        LogSqlWarn(std::source_location::current(), fmt::format("reconnecting after: {}", err.Message()));
        // Reconnects the same object, which keeps the deadline set above, so the second run is
        // still bound by it. There is just one retry; if the connect fails, its error replaces the
        // first one.
        if (lib::Error cerr = conn->Connect()) {
            return cerr;
        }
        err = conn->Run(sql, args, result, rows, unsent);
    }
    release(std::move(conn));
    return err;
}

lib::Error Database::Begin(std::optional<Tx>& tx, Deadline deadline) {
    // A transaction still open in `tx` is rolled back here by its destructor, before the new one
    // starts.
    tx.reset();
    if (std::chrono::steady_clock::now() >= deadline) return budgetSpent();
    lib::Error err;
    auto conn = acquire(err);
    if (err) return err;
    conn->SetDeadline(deadline);
    err = control(*conn, "START TRANSACTION");
    // Nothing has run on it yet: a fresh connection is safe, within the deadline.
    if (err && conn->Broken() && std::chrono::steady_clock::now() < deadline) {
        err = conn->Connect();
        if (err) return err;
        conn->SetDeadline(deadline);
        err = control(*conn, "START TRANSACTION");
    }
    if (err) {
        LogSqlError(std::source_location::current(), fmt::format("begin: {}", err.Message()));
        // The connection returns to the idle list if START TRANSACTION failed for a reason other
        // than a loss; a broken one is dropped.
        release(std::move(conn));
        return err;
    }
    // The temporary is moved into the optional and left marked as done, so its destructor does not
    // roll back the new transaction.
    tx.emplace(Tx(this, std::move(conn)));
    return {};
}

// Commits when `body` succeeds and rolls back when it returns an error, which is then passed on
// whatever the rollback says. `body` may also end the transaction itself; Done() keeps it from
// being ended twice. A failed commit is returned like an error from `body`.
lib::Error Database::Transaction(const std::function<lib::Error(Tx&)>& body, Deadline deadline) {
    std::optional<Tx> tx;
    if (lib::Error err = Begin(tx, deadline)) return err;
    assert(tx && "Begin fills it when it succeeds");
    lib::Error err = body(*tx);  // a throw unwinds through ~Tx, which rolls back
    if (err) {
        if (!tx->Done()) tx->Rollback();
        return err;
    }
    if (tx->Done()) return {};
    return tx->Commit();
}

ConnectOptions ConfiguredOptions() {
    // Filled by position, so the order must match the struct's fields; fields not named here keep
    // their defaults.
    return ConnectOptions{lib::config::GetString("db.username"), lib::config::GetString("db.password"),
                          lib::config::GetString("db.addr"), lib::config::GetString("db.name")};
}

void OpenOrFatal(Database& db) {
    if (lib::Error err = db.Open())
        QLOG_FATAL("数据库连接失败. 数据库名字: {}. 错误信息: {}", db.Name(), err.Message());
    QLOG_INFO("数据库链接成功, 数据库名字: {}", db.Name());
}

std::unique_ptr<Database> InitDB() {
    auto db = std::make_unique<Database>(ConfiguredOptions());
    OpenOrFatal(*db);
    return db;
}

// Pages count from 1: page 3 of size 20 skips 40 rows, and page 0 would give -20, which becomes 0.
// The product is taken in 128 bits since a huge page number would overflow 64, and is then capped.
// A size of 0 or less gives limit 0, which PageClause reads as no limit.
Page Page::Of(int64_t page, int64_t pageSize) {
    __int128 skip = static_cast<__int128>(pageSize) * (static_cast<__int128>(page) - 1);
    if (skip > std::numeric_limits<int64_t>::max()) skip = std::numeric_limits<int64_t>::max();
    return Page{skip > 0 ? static_cast<int64_t>(skip) : 0, pageSize > 0 ? pageSize : 0};
}

// Appends its values to `args` in the order of the placeholders it returns, so call it after the
// other values are in and put the clause at the end of the SQL. Offset 40 with limit 20 gives "
// LIMIT ? OFFSET ?" and the values 20, 40; with both 0 nothing is added.
std::string PageClause(Page page, Args& args) {
    if (page.limit > 0) {
        args.emplace_back(static_cast<uint64_t>(page.limit));
        if (page.offset <= 0) return " LIMIT ?";
        args.emplace_back(static_cast<uint64_t>(page.offset));
        return " LIMIT ? OFFSET ?";
    }
    if (page.offset <= 0) return "";
    args.emplace_back(static_cast<uint64_t>(page.offset));
    return " LIMIT 18446744073709551615 OFFSET ?";  // OFFSET needs a LIMIT: the largest one
}

// Looks only in the connection's current schema and does not count views. After an error `exists`
// is false, so check the error first.
lib::Error TableExists(Executor& db, std::string_view table, bool& exists, std::source_location where) {
    int64_t n = 0;
    lib::Error err = db.Count(
        "SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ? "
        "AND "
        "table_type = 'BASE TABLE'",
        {table}, n, where);
    exists = n > 0;
    return err;
}

// A table that is already there is success with `created` false, which lets the caller tell its
// own new table from one made by another process.
lib::Error CreateTable(Executor& db, std::string_view sql, bool& created, std::source_location where) {
    lib::Error err = db.Exec(sql, {}, nullptr, where);
    created = !err;
    if (err && err.Code() == ER_TABLE_EXISTS_ERROR) {
        QLOG_INFO("table made by another process meanwhile: {}", err.Message());
        return {};
    }
    return err;
}

// Goes by the index name alone: an index of that name over other columns counts as present.
// `table` and `name` are quoted here, while `columns` goes in as written, so a list such as "a, b"
// works and any quoting in it is up to the caller. CREATE INDEX commits implicitly, so do not pass
// a transaction with open work.
lib::Error EnsureIndex(Executor& db, std::string_view table, std::string_view name, std::string_view columns,
                       std::source_location where) {
    int64_t n = 0;
    if (lib::Error err =
            db.Count("SELECT count(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
                     "table_name = ? AND index_name = ?",
                     {table, name}, n, where))
        return err;
    if (n > 0) return {};
    // Built in place while the table stays readable and writable; a large table takes a while.
    QLOG_INFO("adding index {} to the existing table {}", name, table);
    const auto start = std::chrono::steady_clock::now();
    lib::Error err = db.Exec(
        fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} ({})", QuoteIdent(name), QuoteIdent(table), columns),
        {}, nullptr, where);
    if (err && err.Code() == ER_DUP_KEYNAME) err = {};  // made by another process meanwhile
    if (err) {
        QLOG_ERROR("cannot add index {} to the table {}, whose lookups then read the whole table: {}", name,
                   table, err.Message());
        return err;
    }
    QLOG_INFO("index {} of {} ready after {} ms", name, table,
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count());
    return {};
}

// Wraps the text in `quote` and puts `escaped` wherever that character occurs inside; all else is
// copied unchanged. With a single quote and its doubled form, it's becomes 'it''s'. Empty text
// gives just the two quotes.
std::string Quote(std::string_view text, char quote, std::string_view escaped) {
    std::string out(1, quote);
    for (char c : text) {
        if (c == quote)
            out += escaped;
        else
            out += c;
    }
    out += quote;
    return out;
}

}  // namespace qznn::store
