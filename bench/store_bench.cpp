// The database work of one five-player round, through the data layer and through a plain
// Connector/C loop issuing the same prepared statements and transactions (the floor).
//
// Needs the WEB_DB_* settings of a MariaDB this program may reconfigure: it toggles
// innodb_flush_log_at_trx_commit / sync_binlog globally (restored at exit) and works in a schema
// of its own. Run: . DIR/env && build/store_bench
#include "../tests/common/schema_fixture.hpp"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "store/database.hpp"
#include "store/game_order.hpp"
#include "store/open_log.hpp"
#include "store/user.hpp"

#include <benchmark/benchmark.h>
#include <mysql.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qznn::lib::Decimal;
namespace store = qznn::store;
namespace lib = qznn::lib;

constexpr uint32_t kFirstUser = 905000;
constexpr int kPlayers = 5;
constexpr int kMaxRooms = 8;  // rooms played side by side in BM_RoundsSideBySide, one a thread
const std::string kSchema = "qznn_bench_store";

void check(const lib::Error& err, const char* what) {
    if (err) throw std::runtime_error(std::string(what) + ": " + err.Message());
}

std::string g_flushOriginal, g_syncOriginal;

void restoreDurability() {
    if (g_flushOriginal.empty()) return;
    qznn::testdb::Db().Exec("SET GLOBAL innodb_flush_log_at_trx_commit = " + g_flushOriginal, {});
    qznn::testdb::Db().Exec("SET GLOBAL sync_binlog = " + g_syncOriginal, {});
}

void setDurable(bool durable) {
    check(qznn::testdb::Db().Exec(durable ? "SET GLOBAL innodb_flush_log_at_trx_commit = 1"
                                          : "SET GLOBAL innodb_flush_log_at_trx_commit = 2",
                                  {}),
          "flush setting");
    check(qznn::testdb::Db().Exec(durable ? "SET GLOBAL sync_binlog = 1" : "SET GLOBAL sync_binlog = 0", {}),
          "binlog setting");
}

// Every thread of a threaded run calls it; the first does the work, the others wait for it.
void setup() {
    static std::mutex mu;
    std::lock_guard lock(mu);
    static bool done = false;
    if (done) return;
    done = true;
    lib::config::SetOverride("sqllog", "false");
    lib::config::SetOverride("table_prefix", "bench_");
    if (std::string err = qznn::testdb::CreateSchema(kSchema, true); !err.empty())
        throw std::runtime_error(err);
    auto& db = qznn::testdb::Db();
    check(store::GameOrder::Init(qznn::testdb::Db()), "orders table");
    check(store::GameOpenLogQP::Init(qznn::testdb::Db()), "open log table");
    for (uint32_t i = 0; i < kPlayers * kMaxRooms; ++i)
        check(db.Exec("INSERT INTO users (id, name, status, balance, credits) VALUES (?,?,1,?,0)",
                      {kFirstUser + i, "bench", "1000000000"}),
              "user");
    store::Row row;
    check(db.First("SELECT @@GLOBAL.innodb_flush_log_at_trx_commit AS f, @@GLOBAL.sync_binlog AS s", {}, row),
          "read settings");
    g_flushOriginal = row.Text("f").value_or("1");
    g_syncOriginal = row.Text("s").value_or("0");
    std::atexit(restoreDurability);
}

// Empty tables for every run, so that each measures the same table sizes; `orderRows` old orders
// of other players first, and `dealRows` older deals of the same day and room (the rounds the
// room played earlier that day).
void resetTables(int64_t orderRows, int64_t dealRows = 0) {
    auto& db = qznn::testdb::Db();
    const std::string orders = store::QuoteIdent(store::GameOrder::Table());
    check(db.Exec("TRUNCATE TABLE " + orders, {}), "truncate orders");
    check(db.Exec("TRUNCATE TABLE `game_open_log_qp`", {}), "truncate open log");
    if (dealRows > 0)
        check(db.Exec("INSERT INTO game_open_log_qp (issue, room_id, room_type, game_id, day_str, `index`, "
                      "open_number1, hash, is_open) SELECT CONCAT('old', seq), 51, 1, 18, '2030-01-01', seq, "
                      "'0,1,2,3,4', REPEAT('a', 64), 0 FROM seq_1_to_" +
                          std::to_string(dealRows),
                      {}),
              "older deals");
    if (orderRows <= 0) return;
    check(
        db.Exec("INSERT INTO " + orders + " (user_id, room_id, issue, is_draw) VALUES (1, 1, 'old', 1)", {}),
        "seed");
    for (int64_t n = 1; n < orderRows; n *= 2)
        check(db.Exec("INSERT INTO " + orders +
                          " (user_id, room_id, issue, is_draw) SELECT user_id, room_id, "
                          "CONCAT(issue, id), is_draw FROM " +
                          orders,
                      {}),
              "grow");
}

// Results of one round: the banker wins from three players and loses to one.
const Decimal kStake = Decimal(2160);
const Decimal kAmounts[kPlayers] = {Decimal::Must("5.7"), Decimal::Must("-3"), Decimal::Must("-3"),
                                    Decimal::Must("-3"), Decimal::Must("2.85")};

std::atomic<int64_t> g_issueSeq{0};
std::string nextIssue(const char* tag) {
    return std::string(tag) + std::to_string(++g_issueSeq);
}

// ------------------------------------------------------------------------------------------
// Through the data layer.

void roundStore(const std::string& issue) {
    auto& db = qznn::testdb::Db();
    // Round log: next index of the day, then the open-log row.
    int32_t maxIndex = 0;
    check(store::MaxOpenLogIndex(db, "2030-01-01", 51, maxIndex), "max index");
    store::GameOpenLogQP log;
    log.Issue = issue;
    log.RoomID = 51;
    log.RoomType = 1;
    log.GameID = 18;
    log.GameName = "抢庄牛牛";
    log.DayStr = "2030-01-01";
    log.Index = maxIndex + 1;
    log.OpenNumber1 = log.OpenNumber2 = log.OpenNumber3 = log.OpenNumber4 = log.OpenNumber5 = "0,1,2,3,4";
    log.Hash = std::string(64, 'a');
    log.OpenTime = std::chrono::system_clock::now();
    check(store::InsertOpenLog(db, log), "open log");
    // Five freezes, each after a read of the account and in a transaction of its own with its
    // read-back.
    for (uint32_t i = 0; i < kPlayers; ++i) {
        store::User account;
        check(account.GetUserByID(qznn::testdb::Db(), kFirstUser + i), "account");
        check(db.Transaction([&](store::Tx& tx) {
            if (auto err = store::FreezeFunds(tx, store::Funds::kBalance, kFirstUser + i, kStake)) return err;
            store::User u;
            return store::GetUserByIDTx(tx, kFirstUser + i, u);
        }),
              "freeze");
    }
    // One order transaction: read the deal back, one row per player.
    check(db.Transaction([&](store::Tx& tx) {
        store::GameOpenLogQP deal;
        if (auto err = store::GetOpenLogByIssue(tx, issue, 51, deal)) return err;
        for (uint32_t i = 0; i < kPlayers; ++i) {
            store::GameOrder o;
            o.UserID = kFirstUser + i;
            o.RoomID = 51;
            o.RoomType = 1;
            o.Issue = issue;
            o.OpenNumber = deal.OpenNumber1;
            o.BaseAmount = Decimal(3);
            o.GameID = 1;
            if (auto err = store::InsertGameOrder(tx, o)) return err;
        }
        return lib::Error();
    }),
          "orders");
    // Bids, the banker, multipliers.
    for (uint32_t i = 0; i < kPlayers; ++i)
        check(store::UpdateOrderMasterMul(db, kFirstUser + i, issue, 2), "bid");
    check(store::UpdateOrderIsMaster(db, kFirstUser, issue), "banker");
    for (uint32_t i = 1; i < kPlayers; ++i) check(store::UpdateOrderMul(db, kFirstUser + i, issue, 4), "mul");
    // One settlement transaction.
    const auto now = std::chrono::system_clock::now();
    check(db.Transaction([&](store::Tx& tx) {
        for (uint32_t i = 0; i < kPlayers; ++i) {
            store::User before, after, third;
            if (auto err = store::GetUserByIDTx(tx, kFirstUser + i, before)) return err;
            if (auto err = store::SettleFunds(tx, store::Funds::kBalance, kFirstUser + i, kAmounts[i]))
                return err;
            if (auto err = store::GetUserByIDTx(tx, kFirstUser + i, after)) return err;
            store::OrderSettlement s{now, kAmounts[i].Sign() > 0 ? 1 : 0, kAmounts[i],
                                     before.Balance + before.BalanceQZNN, after.Balance};
            if (auto err = store::SettleOrder(tx, issue, kFirstUser + i, s)) return err;
            if (auto err = store::GetUserByIDTx(tx, kFirstUser + i, third)) return err;
        }
        return lib::Error();
    }),
          "settle");
    // The seated players' rows, read once after settlement.
    std::vector<store::User> rows;
    check(store::GetUserByIDList(qznn::testdb::Db(),
                                 {kFirstUser, kFirstUser + 1, kFirstUser + 2, kFirstUser + 3, kFirstUser + 4},
                                 rows),
          "players");
}

// ------------------------------------------------------------------------------------------
// The floor: one MYSQL handle, statements prepared once, text binds, no log, no pool.

class Plain {
  public:
    Plain() {
        m_ = mysql_init(nullptr);
        std::string addr = lib::config::GetString("db.addr");
        auto colon = addr.rfind(':');
        unsigned protocol = MYSQL_PROTOCOL_TCP;
        mysql_options(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        mysql_options(m_, MYSQL_OPT_PROTOCOL, &protocol);
        if (!mysql_real_connect(m_, addr.substr(0, colon).c_str(),
                                lib::config::GetString("db.username").c_str(),
                                lib::config::GetString("db.password").c_str(), kSchema.c_str(),
                                static_cast<unsigned>(std::stoi(addr.substr(colon + 1))), nullptr, 0))
            throw std::runtime_error(mysql_error(m_));
    }
    ~Plain() {
        for (auto& [sql, s] : stmts_) mysql_stmt_close(s);
        mysql_close(m_);
    }

    void Simple(const char* sql) {
        if (mysql_query(m_, sql)) throw std::runtime_error(mysql_error(m_));
    }

    // Every parameter as text; returns the rows read (result cells are discarded).
    int Run(const std::string& sql, const std::vector<std::string>& params) {
        MYSQL_STMT*& s = stmts_[sql];
        if (!s) {
            s = mysql_stmt_init(m_);
            if (mysql_stmt_prepare(s, sql.data(), sql.size())) throw std::runtime_error(mysql_stmt_error(s));
        }
        std::vector<MYSQL_BIND> b(params.size());
        std::vector<unsigned long> len(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) {
            len[i] = params[i].size();
            b[i].buffer_type = MYSQL_TYPE_STRING;
            b[i].buffer = const_cast<char*>(params[i].data());
            b[i].buffer_length = len[i];
            b[i].length = &len[i];
        }
        if (!params.empty() && mysql_stmt_bind_param(s, b.data()))
            throw std::runtime_error(mysql_stmt_error(s));
        if (mysql_stmt_execute(s)) throw std::runtime_error(mysql_stmt_error(s));
        int rows = 0;
        if (unsigned n = mysql_stmt_field_count(s)) {
            if (mysql_stmt_store_result(s)) throw std::runtime_error(mysql_stmt_error(s));
            std::vector<MYSQL_BIND> out(n);
            std::vector<std::array<char, 256>> bufs(n);
            std::vector<unsigned long> lens(n);
            for (unsigned i = 0; i < n; ++i) {
                out[i].buffer_type = MYSQL_TYPE_STRING;
                out[i].buffer = bufs[i].data();
                out[i].buffer_length = 256;
                out[i].length = &lens[i];
            }
            mysql_stmt_bind_result(s, out.data());
            while (mysql_stmt_fetch(s) != MYSQL_NO_DATA) ++rows;
            mysql_stmt_free_result(s);
        }
        return rows;
    }

  private:
    MYSQL* m_;
    std::map<std::string, MYSQL_STMT*> stmts_;
};

std::string nowText() {
    return store::FormatLocalTime(std::chrono::system_clock::now());
}

// One room's round: its room id and its five players from `first` on.
struct Table {
    std::string room = "51";
    uint32_t first = kFirstUser;
};

void roundPlain(Plain& p, const std::string& issue, const Table& t = {}) {
    const std::string orders = store::QuoteIdent(store::GameOrder::Table());
    p.Run(
        "SELECT max(`index`) max_index FROM `game_open_log_qp` WHERE (day_str = ? and room_id = ?) AND "
        "`game_open_log_qp`.`deleted_at` IS NULL LIMIT 1",
        {"2030-01-01", t.room});
    std::string now = nowText();
    p.Run(
        "INSERT INTO `game_open_log_qp` "
        "(`created_at`,`updated_at`,`deleted_at`,`issue`,`room_id`,`room_type`,"
        "`game_id`,`game_name`,`day_str`,`index`,`open_number1`,`open_number2`,`open_number3`,`open_number4`,"
        "`open_number5`,`hash`,`open_time`,`is_open`) VALUES (?,?,NULL,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        {now, now, issue, t.room, "1", "18", "抢庄牛牛", "2030-01-01", "1", "0,1,2,3,4", "0,1,2,3,4",
         "0,1,2,3,4", "0,1,2,3,4", "0,1,2,3,4", std::string(64, 'a'), now, "0"});
    const std::string user =
        "SELECT * FROM `users` WHERE status = 1 AND id = ? ORDER BY `users`.`id` LIMIT 1";
    for (uint32_t i = 0; i < kPlayers; ++i) {
        const std::string id = std::to_string(t.first + i), stake = kStake.String();
        p.Run(user, {id});
        p.Simple("START TRANSACTION");
        p.Run(
            "update users as a, users as b set a.balance_qznn = b.balance_qznn + ?, a.balance = b.balance - "
            "? "
            "where a.id = ? and b.id = ? and b.balance - ? >= 0",
            {stake, stake, id, id, stake});
        p.Run(user, {id});
        p.Simple("COMMIT");
    }
    p.Simple("START TRANSACTION");
    p.Run(
        "SELECT * FROM `game_open_log_qp` WHERE issue = ? AND `game_open_log_qp`.`deleted_at` IS NULL ORDER "
        "BY "
        "`game_open_log_qp`.`id` LIMIT 1",
        {issue});
    now = nowText();
    for (uint32_t i = 0; i < kPlayers; ++i)
        p.Run(
            "INSERT INTO " + orders +
                " (`created_at`,`updated_at`,`user_id`,`room_id`,`room_type`,`issue`,`open_number`,"
                "`base_amount`,`is_draw`,`draw_time`,`is_master`,`master_mul`,`mul`,`is_win`,`win_amount`,`"
                "bet_ip`,"
                "`game_id`,`before_amount`,`after_amount`) VALUES (?,?,?,?,?,?,?,?,?,NULL,?,?,?,?,?,?,?,?,?)",
            {now, now, std::to_string(t.first + i), t.room, "1", issue, "0,1,2,3,4", "3", "0", "0", "0", "1",
             "0", "0", "", "1", "0", "0"});
    p.Simple("COMMIT");
    auto update = [&](const char* column, uint32_t uid, const char* value) {
        p.Run("UPDATE " + orders + " SET `" + column + "`=?,`updated_at`=? WHERE user_id = ? and issue = ?",
              {value, nowText(), std::to_string(uid), issue});
    };
    for (uint32_t i = 0; i < kPlayers; ++i) update("master_mul", t.first + i, "2");
    update("is_master", t.first, "1");
    for (uint32_t i = 1; i < kPlayers; ++i) update("mul", t.first + i, "4");
    p.Simple("START TRANSACTION");
    now = nowText();
    for (uint32_t i = 0; i < kPlayers; ++i) {
        const std::string id = std::to_string(t.first + i), amount = kAmounts[i].String();
        p.Run(user, {id});
        p.Run(
            "update users as a, users as b set a.balance_qznn = 0, a.balance = b.balance + b.balance_qznn + "
            "? "
            "where a.id = ? and b.id = ? and b.balance_qznn + ? >= 0",
            {amount, id, id, amount});
        p.Run(user, {id});
        p.Run(
            "UPDATE " + orders +
                " SET `after_amount`=?,`before_amount`=?,`draw_time`=?,`is_draw`=?,`is_win`=?,`win_amount`=?,"
                "`updated_at`=? WHERE issue = ? and user_id = ?",
            {"1000000000", "1000000000", now, "1", kAmounts[i].Sign() > 0 ? "1" : "0", amount, now, issue,
             id});
        p.Run(user, {id});
    }
    p.Simple("COMMIT");
    p.Run("SELECT * FROM `users` WHERE id in (?,?,?,?,?)",
          {std::to_string(t.first), std::to_string(t.first + 1), std::to_string(t.first + 2),
           std::to_string(t.first + 3), std::to_string(t.first + 4)});
}

// ------------------------------------------------------------------------------------------

void BM_RoundStore(benchmark::State& state) {
    setup();
    setDurable(state.range(0) != 0);
    lib::config::SetOverride("sqllog", state.range(1) ? "true" : "false");
    if (state.range(1))
        qznn::lib::log::Init({.file = "/tmp/qznn_store_bench_sql"});  // as in production: to a file
    resetTables(state.range(2), state.range(3));
    for (auto _ : state) roundStore(nextIssue("s"));
    lib::config::SetOverride("sqllog", "false");
    state.SetItemsProcessed(state.iterations());  // items = rounds
}

void BM_RoundPlainConnectorC(benchmark::State& state) {
    setup();
    setDurable(state.range(0) != 0);
    resetTables(state.range(1));
    Plain p;
    for (auto _ : state) roundPlain(p, nextIssue("p"));
    state.SetItemsProcessed(state.iterations());
}

// The floor of many rooms: each thread plays one room's rounds (its own room id and five players)
// on its own connection, all threads at once, so the rooms overlap their statements as the
// server's rooms do. Items per second over all threads = rounds/s.
void BM_RoundsSideBySide(benchmark::State& state) {
    setup();  // the schema exists before any thread connects
    if (state.thread_index() == 0) {
        setDurable(state.range(0) != 0);
        resetTables(0);
    }
    const auto room = static_cast<uint32_t>(state.thread_index());
    const Table t{std::to_string(51 + room), kFirstUser + kPlayers * room};
    const std::string tag = "r" + std::to_string(room) + "-";
    Plain p;  // other threads only connect before the loop; thread 0 resets before it
    for (auto _ : state) roundPlain(p, nextIssue(tag.c_str()), t);
    state.SetItemsProcessed(state.iterations());
}

// Arguments: durable commits (1) or not (0); for the data layer the SQL log off/on; the number of
// older order rows in the table when the run starts, and of older deals of the room's day.
BENCHMARK(BM_RoundPlainConnectorC)
    ->ArgNames({"durable", "old_orders"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 100000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundsSideBySide)
    ->ArgNames({"durable"})
    ->Arg(0)
    ->Arg(1)
    ->Threads(kMaxRooms)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundStore)
    ->ArgNames({"durable", "sqllog", "old_orders", "old_deals"})
    ->Args({0, 0, 0, 0})
    ->Args({0, 1, 0, 0})
    ->Args({1, 0, 0, 0})
    ->Args({1, 1, 0, 0})
    ->Args({0, 0, 100000, 0})
    ->Args({0, 0, 0, 100000})
    ->Args({0, 0, 100000, 100000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
