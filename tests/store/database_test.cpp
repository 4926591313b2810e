/*
 * Checks the store's database layer, partly by calling its pure helpers and partly by running
 * statements on a live MySQL server, with a short Redis connection check at the end. The plain
 * tests feed fixed input to the SQL renderer, the log line formatter, the time parser and the
 * paging rule. The fixture tests go through the shared pool or a transaction and then look at what
 * came back, what was logged, what was counted or which connection served. Tests that kill, stall
 * or time out a connection build a second pool of their own, so the shared one keeps working and
 * can watch the server from outside. An error object tests true on failure, so ASSERT_FALSE around
 * a call means it succeeded.
 */
#include "store/database.hpp"
#include "../common/has_value.hpp"
#include "../common/tcp_relay.hpp"
#include "../common/zone_scope.hpp"
#include "lib/metrics.hpp"
#include "store/redis.hpp"
#include "store/sql_log.hpp"
#include "store/user.hpp"
#include "store_fixture.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <regex>
#include <thread>

namespace qznn::store::testing {
namespace {

using ::testing::HasSubstr;

// Adds nothing to the fixture it derives from; the separate name makes these tests a suite of
// their own.
class DatabaseTest : public StoreTest {};

// The name or operator text in front of a placeholder decides whether its value is masked, so the
// cases vary that text: quoted, qualified by an alias, in an IN list, after <> and LIKE, and by
// position in an INSERT column list. Value::Secret masks where no column name could tell. Integers
// are rendered bare, while decimals are quoted and lose trailing zeros, 12.50 becoming '12.5'. A
// question mark inside a quoted literal takes no argument, so the two values of that case fall on
// the two marks after it.
TEST(RenderSqlTest, FillsValuesAndMasksTokenColumns) {
    const auto parsed = ParseLocalTime("2024-03-05 06:07:08.120");
    ASSERT_HAS_VALUE(parsed);
    const auto t = *parsed;
    struct Case {
        std::string sql;
        Args args;
        std::string want;
    } cases[] = {
        {"SELECT * FROM users WHERE status = 1 and id = ?",
         {7u},
         "SELECT * FROM users WHERE status = 1 and id = 7"},
        {"SELECT * FROM users WHERE token = ? LIMIT 1",
         {"abc123"},
         "SELECT * FROM users WHERE token = '******' LIMIT 1"},
        {"UPDATE users SET `token`=? WHERE id = ?",
         {"secret", -4},
         "UPDATE users SET `token`='******' WHERE id = -4"},
        {"SELECT 1 FROM users AS a WHERE a.token IN (?,?) AND name = ?",
         {"s1", "s2", "x"},
         "SELECT 1 FROM users AS a WHERE a.token IN ('******','******') AND name = 'x'"},
        {"SELECT 1 WHERE token <> ? OR token LIKE ?",
         {"s1", "s2"},
         "SELECT 1 WHERE token <> '******' OR token LIKE '******'"},
        {"INSERT INTO users (`name`,`token`,`balance`) VALUES (?,?,?)",
         {"n", "tk", lib::Decimal::Must("12.50")},
         "INSERT INTO users (`name`,`token`,`balance`) VALUES ('n','******','12.5')"},
        // a column merely ending in "token" is not masked; quotes in text are escaped
        {"SELECT 1 WHERE mytoken = ? AND name = ?",
         {"vis", "o'k"},
         "SELECT 1 WHERE mytoken = 'vis' AND name = 'o\\'k'"},
        {"SELECT '?' , ? , ?", {Value(), t}, "SELECT '?' , NULL , '2024-03-05 06:07:08.12'"},
        {"SELECT ?", {Value::Secret("pw")}, "SELECT '******'"},
    };
    for (const auto& c : cases) EXPECT_EQ(RenderSql(c.sql, c.args), c.want) << c.sql;
}

// The error decides first and the duration second: 5 microseconds with an error gives the failed
// form, 250000 without one gives the slow form, and 1234 gives the plain form. Times are printed
// in milliseconds with three decimals, so 1234 microseconds reads 1.234ms.
TEST(StatementLineTest, FormsForOkSlowAndFailed) {
    // The expected position is built from the same object that is passed to the formatter, so the
    // test holds wherever these lines move in the file.
    auto where = std::source_location::current();
    const std::string pos = std::string(where.file_name()) + ":" + std::to_string(where.line());
    using std::chrono::microseconds;
    EXPECT_EQ(FormatStatementLine(where, microseconds(1234), 1, "SELECT 1", {}),
              "\33[32m" + pos + "\n\33[0m\33[33m[1.234ms] \33[34;1m[rows:1]\33[0m SELECT 1");
    // A row count of -1 stands for no count and is printed as a dash, unlike 0, which the failed
    // form below prints as a number.
    EXPECT_EQ(
        FormatStatementLine(where, microseconds(250000), -1, "SELECT 2", {}),
        "\33[32m" + pos +
            " \33[33mSLOW SQL >= 200ms\n\33[0m\33[31;1m[250.000ms] \33[33m[rows:-]\33[35m SELECT 2\33[0m");
    EXPECT_EQ(FormatStatementLine(where, microseconds(5), 0, "SELECT 3", lib::Error::NotFound()),
              "\33[31;1m" + pos +
                  " \33[35;1mrecord not found\n\33[0m\33[33m[0.005ms] \33[34;1m[rows:0]\33[0m SELECT 3");
}

TEST(LocalTimeTest, RoundTripsMillisecondsAndRejectsGarbage) {
    // The clock can be finer than a millisecond, so the value is cut first; digits that the text
    // does not carry would otherwise break the round trip.
    auto now = ToMillis(std::chrono::system_clock::now());
    EXPECT_EQ(ParseLocalTime(FormatLocalTime(now)), now);
    const auto fine = ParseLocalTime("2024-01-02 03:04:05.123456"),
               whole = ParseLocalTime("2024-01-02 03:04:05");
    ASSERT_HAS_VALUE(fine);
    ASSERT_HAS_VALUE(whole);
    // Up to six fraction digits are kept: .123456 is 123456 microseconds past the whole second.
    // The list below rejects a seventh digit, and also a point with no digit after it.
    EXPECT_EQ(*fine - *whole, std::chrono::microseconds(123456));
    for (auto bad :
         {"", "yesterday", "2024-01-02 03:04:05.", "2024-01-02 03:04:05.1234567", "0000-00-00 00:00:00"})
        EXPECT_FALSE(ParseLocalTime(bad).has_value()) << bad;

    // Read in the zone the process set up, whatever TZ says since; a month or day out of range
    // carries over.
    testzone::ZoneScope zone("CST-8");
    // TZ now says UTC while the process zone was set to CST-8, which in POSIX notation is eight
    // hours ahead of UTC. Noon in that zone is 04:00 UTC, hence hours(4) below; a parser that read
    // TZ again would give 12:00.
    setenv("TZ", "UTC0", 1);
    using namespace std::chrono;
    EXPECT_EQ(ParseLocalTime("2024-05-10 12:00:00"), Time(sys_days(year(2024) / 5 / 10) + hours(4)));
    // Month 0 of 2024 is the month before January, so December 2023.
    EXPECT_EQ(ParseLocalTime("2024-00-10 12:00:00"), ParseLocalTime("2023-12-10 12:00:00"));
    // 2023 is no leap year, so its 29 February runs on into 1 March. The text also shows that a
    // date without a time of day is accepted.
    EXPECT_EQ(ParseLocalTime("2023-02-29"), ParseLocalTime("2023-03-01"));
}

// The offset is (page - 1) * size, held between 0 and INT64_MAX: page 3 of size 10 skips 20, and
// page 0 would give -10 and so skips 0. With page and size both -1 the product is (-2) * (-1) = 2,
// while the negative size becomes a limit of 0. The two extreme rows would overflow a plain
// multiplication; they must stop at the nearer bound instead of wrapping.
TEST(PageTest, SkipAndTake) {
    struct Case {
        int64_t page, size, offset, limit;
    } cases[] = {
        {0, 10, 0, 10},       {1, 10, 0, 10}, {3, 10, 20, 10},
        {2, 0, 0, 0},         {-1, -1, 2, 0}, {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX},
        {INT64_MIN, 5, 0, 5},
    };
    for (const auto& c : cases) {
        Page p = Page::Of(c.page, c.size);
        EXPECT_EQ(p.offset, c.offset) << c.page << "," << c.size;
        EXPECT_EQ(p.limit, c.limit) << c.page << "," << c.size;
    }
}

TEST_F(DatabaseTest, StatementLogCarriesCallerValuesRowsAndMaskedToken) {
    addUser(900001, 1, "5", "0", "tok-900001-secret");
    // The capture starts after the user is added, so the statements checked below come from the
    // lookups and not from the setup.
    LogCapture cap;
    User u;
    // Must stay exactly one line above the call it stands for: the log is expected to name the
    // caller's position, and the check below computes it as this line plus one. Anything put
    // between the two breaks the test.
    auto here = std::source_location::current();
    const lib::Result<bool> ok = u.TokenIsValid(qznn::testdb::Db(), "tok-900001-secret");
    ASSERT_TRUE(ok && *ok) << ok.error();
    auto lines = cap.Containing("FROM `users` WHERE token");
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_THAT(line, HasSubstr(std::string(here.file_name()) + ":" + std::to_string(here.line() + 1)));
    EXPECT_THAT(line, HasSubstr("[rows:1]"));
    // The query compares the token twice, the second time with BINARY for an exact byte
    // comparison, and both values have to be masked.
    EXPECT_THAT(line, HasSubstr("WHERE token = '******' AND BINARY token = '******' ORDER BY"));
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(\[\d+\.\d{3}ms\])"))) << line;
    for (const auto& any : cap.Containing(""))
        EXPECT_THAT(any, ::testing::Not(HasSubstr("tok-900001-secret")));

    // A lookup by id shows its value; a first row that finds none logs the failed form.
    u.GetUserByID(qznn::testdb::Db(), 900001);
    EXPECT_EQ(cap.Containing("WHERE status = 1 and id = 900001 ORDER BY").size(), 1u);
    EXPECT_TRUE(u.GetUserByID(qznn::testdb::Db(), 900999).IsNotFound());
    auto failed = cap.Containing("id = 900999");
    ASSERT_FALSE(failed.empty());
    // The logger shows the escape byte and the line break escaped.
    EXPECT_THAT(failed[0], HasSubstr("\\x1b[31;1m" + std::string(here.file_name())));
    EXPECT_THAT(failed[0], HasSubstr("\\x1b[35;1mrecord not found\\n"));
    EXPECT_THAT(failed[0], HasSubstr("[rows:0]"));
}

TEST_F(DatabaseTest, SlowAndFailedStatementsAndSqllogOff) {
    LogCapture cap;
    std::vector<Row> rows;
    // Sleeps 0.25 s to pass the 200 ms limit of the slow form. The decimal argument is logged in
    // quotes, which is why the search text below has them too.
    ASSERT_FALSE(db().Query("SELECT SLEEP(?) AS s", {lib::Decimal::Must("0.25")}, rows));
    auto slow = cap.Containing("SELECT SLEEP('0.25')");
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_THAT(slow[0], HasSubstr("SLOW SQL >= 200ms"));

    lib::Error err = db().Exec("SELEC broken ?", {1});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), lib::Error::Kind::kDatabase);
    // 1064 is MySQL's number for a syntax error; the server's own code must come through the error
    // object.
    EXPECT_EQ(err.Code(), 1064u);
    EXPECT_FALSE(err.IsNotFound());
    auto failed = cap.Containing("SELEC broken");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0], HasSubstr(err.Message()));
    EXPECT_THAT(failed[0], HasSubstr("[rows:-]"));

    // With the switch off a statement that succeeds leaves no line, but one that fails is still
    // logged. Each statement carries a number of its own so that the two can be told apart in the
    // capture, which also holds the lines from before.
    lib::config::SetOverride("sqllog", "false");
    ASSERT_FALSE(db().Exec("DO ?", {424242}));
    EXPECT_TRUE(db().Exec("DO no_such_function_here(?)", {434343}));
    lib::config::SetOverride("sqllog", "true");
    EXPECT_TRUE(cap.Containing("424242").empty());
    EXPECT_EQ(cap.Containing("434343").size(), 1u);
}

TEST_F(DatabaseTest, TypedValuesRoundTripExactly) {
    // Runs on a pool connection, and the transaction below sees the table only if Begin is handed
    // that same connection. Another user of the pool in between could take it away.
    ASSERT_FALSE(
        db().Exec("CREATE TEMPORARY TABLE IF NOT EXISTS tv (d decimal(16,2), t datetime(3), s longtext, "
                  "i bigint, u bigint unsigned, n datetime(3) NULL)",
                  {}));
    // 16 significant digits: a trip through a double would come back as ...99.98 or ...00.00.
    const auto big = lib::Decimal::Must("99999999999999.99");
    // The column is datetime(3), so the time is cut to milliseconds beforehand to compare equal
    // after the trip.
    const auto when = ToMillis(std::chrono::system_clock::now());
    const std::string text(5000, 'x');  // longer than the first fetch buffer
    std::optional<Tx> tx;               // temporary tables live on one connection
    ASSERT_FALSE(db().Begin(tx));
    ASSERT_HAS_VALUE(tx);
    // The integers are picked to need their full types: -9000000000 does not fit 32 bits, and
    // 18000000000000000000 is above the largest signed 64-bit value, about 9.22e18.
    ASSERT_FALSE(tx->Exec("INSERT INTO tv VALUES (?,?,?,?,?,?)",
                          {big, when, text, int64_t{-9000000000}, uint64_t{18000000000000000000u}, Value()}));
    Row row;
    ASSERT_FALSE(tx->First("SELECT * FROM tv", {}, row));
    lib::Decimal d;
    Time t;
    // Starts with a value, so that finding it empty later proves that reading NULL cleared it.
    std::optional<Time> n = when;
    std::string s;
    int64_t i = 0;
    uint64_t u = 0;
    ASSERT_FALSE(row.Get("d", d));
    ASSERT_FALSE(row.Get("t", t));
    ASSERT_FALSE(row.Get("s", s));
    ASSERT_FALSE(row.Get("i", i));
    ASSERT_FALSE(row.Get("u", u));
    ASSERT_FALSE(row.Get("n", n));
    EXPECT_EQ(d.StringFixed(2), "99999999999999.99");
    EXPECT_EQ(t, when);
    EXPECT_EQ(s, text);
    EXPECT_EQ(i, -9000000000);
    EXPECT_EQ(u, 18000000000000000000u);
    EXPECT_FALSE(n.has_value());
    int32_t narrow = 0;
    EXPECT_TRUE(row.Get("i", narrow)) << "out of range must be an error, not a wrapped value";
    // Decimal parameters are computed as decimals by the server.
    ASSERT_FALSE(tx->First("SELECT ? - ? AS r", {big, lib::Decimal::Must("0.01")}, row));
    ASSERT_FALSE(row.Get("r", d));
    EXPECT_EQ(d.StringFixed(2), "99999999999999.98");
}

TEST_F(DatabaseTest, TransactionsCommitRollBackAndGuard) {
    addUser(900010, 1, "10");
    // Reads the row afresh on each call and outside the transactions under test, so it shows what
    // they left behind.
    auto balance = [&] {
        User u;
        EXPECT_FALSE(u.GetUserByID(qznn::testdb::Db(), 900010));
        return u.Balance.String();
    };
    {
        // The inner block destroys the transaction before the balance is read; without it the
        // rollback would come too late for the check.
        std::optional<Tx> tx;
        ASSERT_FALSE(db().Begin(tx));
        ASSERT_HAS_VALUE(tx);
        ASSERT_FALSE(tx->Exec("UPDATE users SET balance = ? WHERE id = ?", {"11", 900010}));
    }  // not committed: the guard rolls back
    EXPECT_EQ(balance(), "10");
    // A body that returns an error has its update undone, and the caller gets that same error
    // back.
    lib::Error err = db().Transaction([](Tx& tx) {
        if (lib::Error e = tx.Exec("UPDATE users SET balance = ? WHERE id = ?", {"12", 900010})) return e;
        return lib::Error::Other("changed my mind");
    });
    EXPECT_EQ(err.Message(), "changed my mind");
    EXPECT_EQ(balance(), "10");
    // An exception must undo the update as well and still reach the caller. The result of Exec is
    // dropped here because the throw follows whatever it was; the unchanged balance is the check.
    EXPECT_THROW(db().Transaction([](Tx& tx) -> lib::Error {
        tx.Exec("UPDATE users SET balance = ? WHERE id = ?", {"13", 900010});
        throw std::runtime_error("fault");
    }),
                 std::runtime_error);
    EXPECT_EQ(balance(), "10");
    const auto setTo14 = [](Tx& tx) {
        return tx.Exec("UPDATE users SET balance = ? WHERE id = ?", {"14", 900010});
    };
    // The update's empty error is the body's result, which is what makes the transaction commit.
    ASSERT_FALSE(db().Transaction(setTo14));
    EXPECT_EQ(balance(), "14");
    std::optional<Tx> tx;
    ASSERT_FALSE(db().Begin(tx));
    ASSERT_HAS_VALUE(tx);
    ASSERT_FALSE(tx->Commit());
    EXPECT_TRUE(tx->Commit()) << "a second commit is an error";
    EXPECT_TRUE(tx->Exec("DO 1", {})) << "a finished transaction runs nothing";
}

// qznn_sql_statements_total of each kind, as the metrics text shows it now (0 before the first).
std::map<std::string, double> sqlCounts() {
    const std::string text = lib::metrics::Text();
    std::map<std::string, double> counts;
    for (const char* kind : {"select", "insert", "update", "delete", "transaction", "other"}) {
        // The leading line break ties the match to the start of a sample line, and the closing
        // brace and space put the number directly behind the key. Doubled braces are fmt's way to
        // write a single one.
        const std::string key = fmt::format("\nqznn_sql_statements_total{{kind=\"{}\"}} ", kind);
        const auto at = text.find(key);
        // The number starts right after the key, and stod stops at the first character that cannot
        // belong to it, so the rest of the metrics text may follow.
        counts[kind] = at == std::string::npos ? 0 : std::stod(text.substr(at + key.size()));
    }
    return counts;
}

// Each statement is counted as the kind its caller in the store names, whether it runs on the pool
// or inside a transaction, and a transaction's start and end count as "transaction".
TEST_F(DatabaseTest, StatementsAreCountedByTheKindTheStoreNames) {
    // Done before the first counts are taken, so the setup does not show up in the differences.
    addUser(900030, 1, "10");
    struct Case {
        const char* what;
        std::function<lib::Error()> run;
        std::map<std::string, double> added;
    } cases[] = {
        {"a freeze inside a committed transaction",
         [] {
             // Expected are one update for the freeze and two transaction statements, the start
             // and the commit.
             return db().Transaction([](Tx& tx) {
                 return FreezeFunds(tx, Funds::kBalance, 900030, lib::Decimal::Must("1"), nullptr);
             });
         },
         {{"update", 1}, {"transaction", 2}}},
        {"a read inside a transaction its body rolls back",
         [] {
             lib::Error err = db().Transaction([](Tx& tx) {
                 User u;
                 if (lib::Error e = u.GetUserByID(tx, 900030)) return e;
                 return lib::Error::Other("changed my mind");
             });
             // The body fails on purpose to force the rollback. That one expected error is turned
             // into success for the check in the loop, while another error is passed on and fails
             // the test.
             return err.Message() == "changed my mind" ? lib::Error{} : err;
         },
         {{"select", 1}, {"transaction", 2}}},
        {"an amount set on the pool",
         [] { return SetUserAmount(db(), Funds::kBalance, "900030", "12", nullptr); },
         {{"update", 1}}},
        {"a table's DDL",
         [] { return db().Exec("CREATE TABLE IF NOT EXISTS counted_ddl (a int)", {}); },
         {{"other", 1}}},
    };
    for (const auto& c : cases) {
        // The counters run on across tests, so only the difference around one case means anything,
        // and nothing else may run counted statements meanwhile.
        const auto before = sqlCounts();
        ASSERT_FALSE(c.run()) << c.what;
        const auto after = sqlCounts();
        for (const auto& [kind, count] : before) {
            // A kind the case does not list must not have moved at all, so a statement counted
            // under a wrong kind fails twice: once where it is missing and once where it turned
            // up.
            const auto want = c.added.contains(kind) ? c.added.at(kind) : 0;
            EXPECT_EQ(after.at(kind) - count, want) << c.what << ", kind " << kind;
        }
    }
}

TEST_F(DatabaseTest, PoolKeepsAtMostHundredIdleConnections) {
    // Twenty more than the pool may keep, so that giving them back has to close some. The server
    // must allow this many connections at once.
    std::vector<std::optional<Tx>> open(Database::kMaxIdle + 20);
    for (auto& tx : open) ASSERT_FALSE(db().Begin(tx));  // every one holds a connection of its own
    // Destroying the open transactions rolls them back and returns their connections together,
    // which fills the idle list up to its limit.
    open.clear();
    EXPECT_EQ(db().IdleConnections(), Database::kMaxIdle);
}

TEST_F(DatabaseTest, ManyThreadsShareThePool) {
    addUser(900020, 1, "0");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            // Eight threads add 0.01 twenty-five times each, 200 * 0.01 = 2.00 in total. The
            // server does the addition within a single UPDATE, so a lower sum would mean a lost
            // statement rather than two threads overwriting each other.
            for (int i = 0; i < 25; ++i)
                EXPECT_FALSE(db().Exec("UPDATE users SET balance = balance + ? WHERE id = ?",
                                       {lib::Decimal::Must("0.01"), 900020}));
        });
    for (auto& th : threads) th.join();
    User u;
    ASSERT_FALSE(u.GetUserByID(qznn::testdb::Db(), 900020));
    EXPECT_EQ(u.Balance.StringFixed(2), "2.00");
}

TEST_F(DatabaseTest, LostConnectionIsReplaced) {
    // A pool of its own, so that the connection killed below is one this test knows, while db()
    // stays usable to send the KILL and to watch the process list.
    Database local(EnvOptions(schema_));
    ASSERT_FALSE(local.Open());
    Row row;
    ASSERT_FALSE(local.First("SELECT CONNECTION_ID() AS id", {}, row));
    uint64_t id = 0;
    ASSERT_FALSE(row.Get("id", id));
    ASSERT_FALSE(db().Exec("KILL CONNECTION ?", {id}));
    for (int64_t alive = 1; alive;)  // until the server has closed its end
        ASSERT_FALSE(
            db().Count("SELECT count(*) FROM information_schema.processlist WHERE id = ?", {id}, alive));
    // The dead idle connection is noticed before use: the statement runs on a new one.
    ASSERT_FALSE(local.First("SELECT CONNECTION_ID() AS id", {}, row));
    uint64_t id2 = 0;
    ASSERT_FALSE(row.Get("id", id2));
    // The server gives each connection its own id, so a different one proves that the statement
    // ran on a new connection.
    EXPECT_NE(id2, id);
}

// A database host that vanishes without closing its sockets: the statement waiting on it fails
// within the read time-out, and the pool's next statement runs on a new connection.
TEST_F(DatabaseTest, SilentServerFailsTheStatementWithinTheTimeOutAndIsReplaced) {
    const std::string addr = lib::config::GetString("db.addr");
    // Splits at the last colon, leaving the host before it and the port after it.
    const auto colon = addr.rfind(':');
    auto relay = std::make_unique<testnet::TcpRelay>(
        addr.substr(0, colon), static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ConnectOptions options = EnvOptions(schema_);
    options.addr = relay->Addr();
    // Short enough to keep the test quick; the bounds on the measured times below are built around
    // this one second.
    options.readTimeout = std::chrono::seconds(1);
    options.writeTimeout = std::chrono::seconds(1);
    Database local(options);
    ASSERT_FALSE(local.Open());
    const char* const kConnectionId = "SELECT CONNECTION_ID() AS id";
    // Returns the id of the connection that served the call. With a second argument the error goes
    // to the caller, for calls that are meant to fail; without one an error fails the test.
    const auto connectionId = [&](Executor& ex, lib::Error* failed = nullptr) {
        Row row;
        uint64_t id = 0;
        lib::Error err = ex.First(kConnectionId, {}, row);
        if (!err) err = row.Get("id", id);
        if (failed)
            *failed = err;
        else
            EXPECT_FALSE(err) << err.Message();
        return id;
    };
    const uint64_t first = connectionId(local);

    // The statement is prepared on that connection already: only its execution waits.
    relay->Blackhole();
    LogCapture cap;
    auto start = std::chrono::steady_clock::now();
    lib::Error err;
    // Runs on a thread of its own so that a statement that never returns can be noticed. The
    // thread writes err, which may be read only once the future is ready.
    auto waited = std::async(std::launch::async, [&] { connectionId(local, &err); });
    if (waited.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Needed before leaving: the destructor of a future from std::async waits for its thread,
        // so returning with the statement still blocked would hang the test.
        relay.reset();  // closing the sockets ends the wait
        FAIL() << "the statement waits on a silent server without end";
    }
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), lib::Error::Kind::kDatabase);
    EXPECT_THAT(err.Message(), HasSubstr("database read/write time-out")) << err.Message();
    // The lower bound, a little under the one second set above, shows that the statement really
    // waited for the time-out and did not fail at once for another reason.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_EQ(cap.Containing(kConnectionId).size(), 1u) << "the failed statement is logged";
    EXPECT_EQ(local.IdleConnections(), 0u) << "the dead connection is not kept";

    // Goes through the same relay, so this relies on Blackhole silencing the connections open at
    // the time while later ones pass.
    const uint64_t second = connectionId(local);
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);

    // Inside a transaction the first statement waits out the time-out; what follows on the dead
    // connection, the rollback included, fails at once instead of waiting again.
    std::optional<Tx> tx;
    // Begins before the relay goes silent, so that the transaction already holds a working
    // connection when it is cut off.
    ASSERT_FALSE(local.Begin(tx));
    ASSERT_HAS_VALUE(tx);
    relay->Blackhole();
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(tx->Exec("DO 2", {}));
    EXPECT_TRUE(tx->Exec("DO 3", {}));
    EXPECT_TRUE(tx->Rollback());
    took = std::chrono::steady_clock::now() - start;
    // Three calls that each waited out the time-out would take at least 3 s, which this limit
    // rules out.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_NE(connectionId(local), second);
}

// A statement the client gives up at its read time-out is killed on the server, rather than left
// running there (holding a connection, and whatever locks it took) until it ends by itself.
TEST_F(DatabaseTest, StatementGivenUpAtItsTimeOutIsKilledOnTheServer) {
    ConnectOptions options = EnvOptions(schema_);
    options.readTimeout = std::chrono::seconds(1);
    Database local(options);
    ASSERT_FALSE(local.Open());
    Row row;
    ASSERT_FALSE(local.First("SELECT CONNECTION_ID() AS id", {}, row));
    // This pool has opened one connection and has it back idle, so the long statement below is
    // expected to run under this id.
    uint64_t id = 0;
    ASSERT_FALSE(row.Get("id", id));
    // A statement that computes for a long time and notices no closed client socket (a lock wait
    // would not do: each session gives those up on the server before the client's time-out).
    lib::Error err = local.Exec("DO BENCHMARK(4000000000, SHA2('x', 256))", {});
    EXPECT_THAT(err.Message(), HasSubstr("database read/write time-out")) << err.Message();
    int64_t alive = 1;
    // The server may need a moment to end the killed statement, so its process list is polled
    // through the other pool every 50 ms, for at most 5 s. The loop ends early once the id is
    // gone, and the check after it tells the two outcomes apart.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         alive && std::chrono::steady_clock::now() < deadline;) {
        ASSERT_FALSE(
            db().Count("SELECT count(*) FROM information_schema.processlist WHERE id = ?", {id}, alive));
        if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(alive, 0) << "the given-up statement still runs on the server";
}

TEST_F(DatabaseTest, OpenReportsBadCredentialsAndUnknownSchema) {
    auto bad = EnvOptions(schema_);
    // Appending to the configured password makes it wrong whatever it is.
    bad.password += "-wrong";
    lib::Error err = Database(bad).Open();
    // 1045 is MySQL's access denied, and 1049 below its unknown database. Separate codes show that
    // the second attempt got past the login.
    EXPECT_EQ(err.Code(), 1045u) << err.Message();
    err = Database(EnvOptions(schema_ + "_missing")).Open();
    EXPECT_EQ(err.Code(), 1049u) << err.Message();
}

TEST_F(DatabaseTest, InitDbSuccessLineAndFatalOnUnreachable) {
    LogCapture cap;
    InitDB();
    EXPECT_EQ(cap.Containing("数据库链接成功, 数据库名字: " + schema_).size(), 1u);
    // The block runs in a child process, so neither its exit nor the changed address touches this
    // one. The last argument is a regular expression matched against the child's stderr, and its
    // ending demands some error text after the label.
    EXPECT_EXIT(
        {
            lib::config::SetOverride("db.addr", "127.0.0.1:1");
            InitDB();
        },
        ::testing::ExitedWithCode(1), "数据库连接失败. 数据库名字: " + schema_ + ". 错误信息: .+");
}

TEST_F(DatabaseTest, RedisPingOkAndFailing) {
    lib::Error err = InitClient();
    EXPECT_FALSE(err) << err.Message();
    // Changes the configured password so that it no longer fits, which the next InitClient must
    // report.
    lib::config::SetOverride("rdb.password", lib::config::GetString("rdb.password") + "-wrong");
    EXPECT_TRUE(InitClient());
    // Restores the right password by dropping the overrides as a whole, so the log switch and the
    // schema name have to be set again.
    lib::config::ClearOverrides();
    lib::config::SetOverride("sqllog", "true");
    lib::config::SetOverride("db.name", schema_);
    lib::config::SetOverride("rdb.db", "99999");
    EXPECT_TRUE(InitClient()) << "SELECT of a database that does not exist";
    // Back to a valid database number, so that the next failure can come from the address alone.
    lib::config::SetOverride("rdb.db", "0");
    lib::config::SetOverride("rdb.addr", "127.0.0.1:1");
    err = InitClient();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("127.0.0.1:1"));
    // InitClient returns just an error and keeps its client elsewhere, so the test has to close it
    // explicitly.
    CloseClient();
}

}  // namespace
}  // namespace qznn::store::testing
