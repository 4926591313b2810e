// Every statement of a round, run as the round runs it, against tables made by an earlier version
// (the open log with only its deleted_at and unique indexes, the orders with only their primary key)
// that hold 100,000 older rows, most of them of the same day, room and player: once start-up has
// given the tables their lookups, each statement reads a handful of index entries, not the table.
#include "../common/has_value.hpp"
#include "store/game_order.hpp"
#include "store/open_log.hpp"
#include "store/user.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qznn::store::testing {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kOlderRows = 100000;
constexpr int32_t kRoom = 7;
constexpr uint32_t kPlayer = 9301, kOther = 9302;
// A statement that finds its rows through an index reads a few entries; one that scans reads the
// table. Far from both.
constexpr int64_t kFewRows = 50;

class GrownTablesTest : public StoreTest {
  protected:
    static void SetUpTestSuite() {
        StoreTest::SetUpTestSuite();
        ASSERT_FALSE(db().Exec("DROP TABLE IF EXISTS `game_open_log_qp`", {}));
        ASSERT_FALSE(db().Exec("DROP TABLE IF EXISTS `game_nn`", {}));
        // The tables as an earlier version made them.
        ASSERT_FALSE(db().Exec(
            "CREATE TABLE `game_open_log_qp` (`id` bigint unsigned AUTO_INCREMENT, `created_at` datetime(3) "
            "NULL, `updated_at` datetime(3) NULL, `deleted_at` datetime(3) NULL, `issue` varchar(25), "
            "`room_id` int, `room_type` int, `game_id` int, `game_name` varchar(255), `day_str` "
            "varchar(255), "
            "`index` int, `open_number1` varchar(255), `open_number2` varchar(255), `open_number3` "
            "varchar(255), `open_number4` varchar(255), `open_number5` varchar(255), `hash` varchar(255), "
            "`open_time` datetime(3) NULL, `is_open` int, PRIMARY KEY (`id`), INDEX "
            "`idx_game_open_log_qp_deleted_at` (`deleted_at`))",
            {}));
        ASSERT_FALSE(
            db().Exec("create unique index idx_game_id_issue on game_open_log_qp (game_id, issue)", {}));
        ASSERT_FALSE(db().Exec(
            "CREATE TABLE `game_nn` (`id` bigint unsigned AUTO_INCREMENT, `created_at` datetime(3) NULL, "
            "`updated_at` datetime(3) NULL, `user_id` bigint unsigned, `room_id` bigint unsigned, "
            "`room_type` "
            "bigint, `issue` longtext, `open_number` longtext, `base_amount` longtext, `is_draw` bigint, "
            "`draw_time` datetime(3) NULL, `is_master` bigint, `master_mul` bigint DEFAULT 0, `mul` bigint "
            "DEFAULT 1, `is_win` bigint, `win_amount` longtext, `bet_ip` longtext, `game_id` bigint, "
            "`before_amount` longtext, `after_amount` longtext, PRIMARY KEY (`id`))",
            {}));
        // Half of the older deals are today's in the room, the newest of them deleted; the rest
        // are other rooms' and yesterday's. Half of the older orders are the player's, settled on
        // earlier days.
        const Time now = std::chrono::system_clock::now();
        today_ = FormatLocalTime(now).substr(0, 10);
        ASSERT_FALSE(db().Exec(
            "INSERT INTO game_open_log_qp (created_at, updated_at, deleted_at, issue, room_id, room_type, "
            "game_id, game_name, day_str, `index`, open_number1, open_number2, open_number3, open_number4, "
            "open_number5, hash, open_time, is_open) SELECT ?, ?, IF(seq % 2 = 0 AND seq > ? - 100, ?, "
            "NULL), "
            "CONCAT('old', seq), IF(seq % 2 = 0, ?, 1 + seq % 100), 1, 18, 'qznn', IF(seq % 4 = 1, ?, ?), "
            "seq, '0,1,2,3,4', '5,6,7,8,9', '10,11,12,13,14', '15,16,17,18,19', '20,21,22,23,24', "
            "REPEAT('a', 64), ?, 0 FROM seq_1_to_100000",
            {now, now, kOlderRows, now, kRoom, FormatLocalTime(now - 24h).substr(0, 10), today_, now}));
        ASSERT_FALSE(db().Exec(
            "INSERT INTO game_nn (created_at, updated_at, user_id, room_id, room_type, issue, open_number, "
            "base_amount, is_draw, draw_time, is_master, master_mul, mul, is_win, win_amount, bet_ip, "
            "game_id, before_amount, after_amount) SELECT ? - INTERVAL (1 + seq % 30) DAY, ?, IF(seq % 2 = "
            "0, ?, ?), ?, 1, CONCAT('old', seq), '0,1,2,3,4', '3', 1, ?, 0, 1, 1, 0, '-3', '', 1, '1000', "
            "'997' FROM seq_1_to_100000",
            {now, now, kPlayer, kOther, kRoom, now}));
        // Two servers starting at once on these tables: both add the missing lookups, and both
        // start.
        std::vector<lib::Error> errors(4);
        std::vector<std::thread> servers;
        for (std::size_t i = 0; i < 2; ++i)
            servers.emplace_back([&, i] {
                errors[2 * i] = GameOrder::Init(qznn::testdb::Db());
                errors[2 * i + 1] = GameOpenLogQP::Init(qznn::testdb::Db());
            });
        for (auto& t : servers) t.join();
        for (const lib::Error& err : errors) ASSERT_FALSE(err) << err.Message();
        ASSERT_FALSE(db().Exec("DELETE FROM users WHERE id IN (?, ?)", {kPlayer, kOther}));
        ASSERT_FALSE(
            db().Exec("INSERT INTO users (id, name, status, balance) VALUES (?, 'p', 1, 5000), (?, "
                      "'o', 1, 5000)",
                      {kPlayer, kOther}));
    }

    // The index and table entries `statement` reads on the connection of `tx`, from the server's
    // handler counters (reading them costs the same each time, which is taken off).
    static int64_t rowsRead(Tx& tx, const std::function<lib::Error(Executor&)>& statement) {
        const auto counters = [&] {
            std::vector<Row> rows;
            EXPECT_FALSE(tx.Query("SHOW SESSION STATUS LIKE 'Handler_read%'", {}, rows));
            int64_t sum = 0;
            for (const Row& r : rows) {
                int64_t v = 0;
                EXPECT_FALSE(r.Get("Value", v));
                sum += v;
            }
            return sum;
        };
        const int64_t a = counters(), b = counters();
        const int64_t before = counters();
        lib::Error err = statement(tx);
        EXPECT_TRUE(!err || err.IsNotFound()) << err.Message();
        return counters() - before - (b - a);
    }

    static inline std::string today_;
};

TEST_F(GrownTablesTest, EveryStatementOfARoundReadsAFewRowsWhateverTheTablesHold) {
    const Time now = std::chrono::system_clock::now();
    const std::optional<Time> start = ParseLocalTime(today_ + " 00:00:00");
    ASSERT_HAS_VALUE(start);
    const Time dayStart = *start;
    const Time dayEnd = dayStart + 24h - 1s;
    const std::string issue = "17000000000" + std::to_string(kRoom) + "99";
    GameOpenLogQP deal;
    GameOrder order;
    User user;
    std::vector<User> users;
    const std::vector<uint32_t> seated{kPlayer, kOther};
    std::vector<GameOrder> orders;
    std::vector<GameOpenLogQP> deals;
    int32_t maxIndex = 0;
    int64_t count = 0;
    struct Case {
        const char* name;
        std::function<lib::Error(Executor&)> statement;
    };
    const Case cases[] = {
        {"next index of the day and room",
         [&](Executor& ex) { return MaxOpenLogIndex(ex, today_, kRoom, maxIndex); }},
        {"deal logged",
         [&](Executor& ex) {
             deal.Issue = issue;
             deal.RoomID = kRoom;
             deal.GameID = 18;
             deal.DayStr = today_;
             deal.Index = maxIndex + 1;
             deal.OpenNumber1 = "0,1,2,3,4";
             deal.OpenTime = now;
             return InsertOpenLog(ex, deal);
         }},
        {"deal read back", [&](Executor& ex) { return GetOpenLogByIssue(ex, issue, kRoom, deal); }},
        {"account read", [&](Executor& ex) { return user.GetUserByID(ex, kPlayer); }},
        {"stake frozen",
         [&](Executor& ex) { return FreezeFunds(ex, Funds::kBalance, kPlayer, lib::Decimal(30)); }},
        {"account read in the transaction", [&](Executor& ex) { return GetUserByIDTx(ex, kPlayer, user); }},
        {"order written",
         [&](Executor& ex) {
             order.UserID = kPlayer;
             order.RoomID = kRoom;
             order.Issue = issue;
             order.BaseAmount = lib::Decimal(3);
             return InsertGameOrder(ex, order);
         }},
        {"banker bid", [&](Executor& ex) { return UpdateOrderMasterMul(ex, kPlayer, issue, 2); }},
        {"multiplier", [&](Executor& ex) { return UpdateOrderMul(ex, kPlayer, issue, 3); }},
        {"banker chosen", [&](Executor& ex) { return UpdateOrderIsMaster(ex, kPlayer, issue); }},
        {"stake settled",
         [&](Executor& ex) { return SettleFunds(ex, Funds::kBalance, kPlayer, lib::Decimal(-3)); }},
        {"order settled",
         [&](Executor& ex) {
             return SettleOrder(ex, issue, kPlayer, OrderSettlement{now, 0, lib::Decimal(-3), {}, {}});
         }},
        {"seated players' rows", [&](Executor& ex) { return GetUserByIDList(ex, seated, users); }},
        {"history counted",
         [&](Executor& ex) { return CountSettledOrders(ex, kPlayer, dayStart, dayEnd, count); }},
        {"history paged",
         [&](Executor& ex) {
             return ListSettledOrders(ex, kPlayer, dayStart, dayEnd, Page::Of(1, 10), orders);
         }},
        {"public deals counted",
         [&](Executor& ex) { return CountOpenRecords(ex, kRoom, dayStart, dayEnd, count); }},
        {"public deals paged",
         [&](Executor& ex) { return ListOpenRecords(ex, kRoom, dayStart, dayEnd, Page::Of(1, 10), deals); }},
    };
    std::optional<Tx> tx;
    ASSERT_FALSE(db().Begin(tx));
    ASSERT_HAS_VALUE(tx);
    for (const Case& c : cases) EXPECT_LE(rowsRead(*tx, c.statement), kFewRows) << c.name;
    // What they read is right: the largest undeleted index of the day and room, the round's row.
    EXPECT_EQ(maxIndex, kOlderRows - 100 - (kOlderRows - 100) % 2) << "deleted rows are skipped";
    EXPECT_EQ(deal.Index, maxIndex + 1);
    EXPECT_EQ(orders.size(), 1u);
    ASSERT_FALSE(tx->Rollback());
}

}  // namespace
}  // namespace qznn::store::testing
