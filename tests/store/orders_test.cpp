/*
 * Runs the statements on a player's order against a real table: creation, insert, the updates
 * during a round, settlement and the settled history. The tests work under the table prefix t_, so
 * the plain SQL here names t_game_nn while the functions derive that name from the configuration.
 * A row is found by player and issue together, and most tests insert through the store, act on the
 * row and read it back whole. The last test removes the table to see the database's own error come
 * through.
 */
#include "store/game_order.hpp"
#include "store_fixture.hpp"

#include "../common/has_value.hpp"
#include "../common/wait_until.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qznn::store::testing {
namespace {

using lib::Decimal;
using namespace std::chrono_literals;

class OrdersTest : public StoreTest {
  protected:
    // The order matters: the base SetUp empties the prefix, so t_ is set after it, and Init must
    // follow because it takes the table name from the prefix. The drop gives each test an empty
    // table, since Init would keep an existing one.
    void SetUp() override {
        StoreTest::SetUp();
        lib::config::SetOverride("table_prefix", "t_");
        ASSERT_FALSE(db().Exec("DROP TABLE IF EXISTS `t_game_nn`", {}));
        ASSERT_FALSE(GameOrder::Init(qznn::testdb::Db()));
    }

    // The room, stake and card numbers are fixed; tests tell rows apart by player and issue alone.
    // Fields left out, such as MasterMul and IsDraw, are stored with their defaults.
    static GameOrder newOrder(uint32_t user, std::string issue) {
        GameOrder o;
        o.UserID = user;
        o.RoomID = 51;
        o.RoomType = 1;
        o.Issue = std::move(issue);
        o.OpenNumber = "0,12,13,51,25";
        o.BaseAmount = Decimal(3);
        o.Mul = 1;
        o.GameID = 1;
        return o;
    }

    // Reads the row by plain SQL and decodes it with FromRow, so an update is checked by a path
    // other than its own. A missing row is recorded as a failure and the test goes on with an
    // order that may be empty.
    static GameOrder read(uint32_t user, const std::string& issue) {
        Row row;
        GameOrder o;
        EXPECT_FALSE(
            db().First("SELECT * FROM `t_game_nn` WHERE user_id = ? and issue = ?", {user, issue}, row));
        EXPECT_FALSE(GameOrder::FromRow(row, o));
        return o;
    }

    // Joins type, default and comment with bars. MariaDB reports the default of a nullable column
    // as the text NULL, but a real null for a NOT NULL column without one; IFNULL turns the latter
    // into "none", which is why id differs from created_at.
    static std::string columnInfo(std::string_view column) {
        Row row;
        EXPECT_FALSE(
            db().First("SELECT COLUMN_TYPE, IFNULL(COLUMN_DEFAULT, 'none') AS d, COLUMN_COMMENT FROM "
                       "information_schema.columns WHERE table_schema = DATABASE() AND table_name = "
                       "'t_game_nn' AND column_name = ?",
                       {column}, row));
        return row.Text("COLUMN_TYPE").value_or("") + "|" + row.Text("d").value_or("") + "|" +
               row.Text("COLUMN_COMMENT").value_or("");
    }
};

TEST_F(OrdersTest, InitCreatesTypedTableAndLeavesAnExistingOneAlone) {
    struct Case {
        const char* column;
        const char* info;
    } cases[] = {
        {"id", "bigint(20) unsigned|none|"},
        {"created_at", "datetime(3)|NULL|"},
        {"user_id", "bigint(20) unsigned|NULL|用户ID"},
        {"room_type", "bigint(20)|NULL|房间类型"},
        {"base_amount", "longtext|NULL|底注金额"},
        {"draw_time", "datetime(3)|NULL|开奖时间"},
        {"is_master", "bigint(20)|NULL|抢庄牛牛才有，是否为庄, 1: 庄, 0: 闲"},
        {"master_mul", "bigint(20)|0|抢庄倍数"},
        {"mul", "bigint(20)|1|下注倍数"},
        {"is_win", "bigint(20)|NULL|1: 赢, 2: 输, 3: 退回, 0: 未计算"},
        {"after_amount", "longtext|NULL|投注后金额"},
    };
    for (const auto& c : cases) EXPECT_EQ(columnInfo(c.column), c.info) << c.column;
    std::vector<Row> keys;
    ASSERT_FALSE(
        db().Query("SELECT COLUMN_NAME FROM information_schema.statistics WHERE table_schema = DATABASE() "
                   "AND table_name = 't_game_nn' AND INDEX_NAME = 'idx_t_game_nn_user_issue' ORDER BY "
                   "SEQ_IN_INDEX",
                   {}, keys));
    // The column order counts as well: user_id has to lead for the index to serve searches by
    // player alone too.
    ASSERT_EQ(keys.size(), 2u) << "rows of a round are found by (user_id, issue)";
    EXPECT_EQ(keys[0].Text("COLUMN_NAME"), "user_id");
    EXPECT_EQ(keys[1].Text("COLUMN_NAME"), "issue");

    ASSERT_FALSE(db().Exec("DROP TABLE `t_game_nn`", {}));
    // A foreign table under the same name: Init must neither replace it nor add columns to it,
    // only report the column its lookups need.
    ASSERT_FALSE(db().Exec("CREATE TABLE `t_game_nn` (id int primary key, mine int)", {}));
    // Its lookups cannot be added to a table without their columns: said, and nothing changes.
    const lib::Error err = GameOrder::Init(qznn::testdb::Db());
    EXPECT_NE(err.Message().find("user_id"), std::string::npos) << err.Message();
    EXPECT_EQ(columnInfo("mine"), "int(11)|NULL|");
    int64_t n = 0;
    ASSERT_FALSE(
        db().Count("SELECT count(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                   "table_name = 't_game_nn'",
                   {}, n));
    // Still just id and mine, so the failed Init left no half-made change behind.
    EXPECT_EQ(n, 2);
}

TEST_F(OrdersTest, InsertThenUpdatesTouchOnlyTheirRowAndRefreshUpdatedAt) {
    GameOrder o = newOrder(900200, "17000000005101");
    ASSERT_FALSE(InsertGameOrder(db(), o));
    EXPECT_GT(o.ID, 0u);
    // Same issue, another player: an update that matched on the issue alone would change this row
    // too, which the end of the test would reveal.
    GameOrder other = newOrder(900201, "17000000005101");
    ASSERT_FALSE(InsertGameOrder(db(), other));

    GameOrder fresh = read(900200, "17000000005101");
    EXPECT_EQ(fresh.ID, o.ID);
    EXPECT_EQ(fresh.Mul, 1);
    EXPECT_EQ(fresh.MasterMul, 0);
    EXPECT_EQ(fresh.IsDraw, 0);
    EXPECT_EQ(fresh.IsWin, 0);
    EXPECT_EQ(fresh.GameID, 1);
    EXPECT_FALSE(fresh.DrawTime.has_value());
    EXPECT_EQ(fresh.BaseAmount, Decimal(3));
    EXPECT_EQ(fresh.OpenNumber, "0,12,13,51,25");
    EXPECT_EQ(fresh.CreatedAt, o.CreatedAt);
    EXPECT_EQ(fresh.UpdatedAt, fresh.CreatedAt);
    // A time zone mistake in writing or reading would shift the instant by far more than the 60
    // seconds allowed here.
    auto ago = std::chrono::system_clock::now() - fresh.CreatedAt;
    EXPECT_TRUE(ago >= 0s && ago < 60s) << "stored as local time and read back as the same instant";

    Time lastUpdate = fresh.UpdatedAt;
    struct Step {
        const char* what;
        std::function<lib::Error()> run;
        std::function<bool(const GameOrder&)> applied;
    } steps[] = {
        {"master_mul", [] { return UpdateOrderMasterMul(db(), 900200, "17000000005101", 3); },
         [](const GameOrder& g) { return g.MasterMul == 3; }},
        {"mul", [] { return UpdateOrderMul(db(), 900200, "17000000005101", 15); },
         [](const GameOrder& g) { return g.Mul == 15; }},
        {"is_master", [] { return UpdateOrderIsMaster(db(), 900200, "17000000005101"); },
         [](const GameOrder& g) { return g.IsMaster == 1; }},
    };
    // The steps build on each other: every pass compares updated_at with the stamp left by the one
    // before, so each update must refresh it by itself, while created_at stays as inserted.
    for (auto& step : steps) {
        // updated_at keeps milliseconds: let the clock pass the last stamp so the change shows.
        ASSERT_TRUE(
            testwait::WaitUntil([&] { return ToMillis(std::chrono::system_clock::now()) > lastUpdate; }));
        ASSERT_FALSE(step.run()) << step.what;
        GameOrder g = read(900200, "17000000005101");
        EXPECT_TRUE(step.applied(g)) << step.what;
        EXPECT_GT(g.UpdatedAt, lastUpdate) << step.what;
        EXPECT_EQ(g.CreatedAt, fresh.CreatedAt) << step.what;
        lastUpdate = g.UpdatedAt;
    }
    GameOrder untouched = read(900201, "17000000005101");
    EXPECT_EQ(untouched.MasterMul, 0);
    EXPECT_EQ(untouched.Mul, 1);
    EXPECT_EQ(untouched.IsMaster, 0);
    EXPECT_EQ(untouched.UpdatedAt, untouched.CreatedAt);
}

TEST_F(OrdersTest, SettlementClosesTheRowInsideTheTransaction) {
    GameOrder o = newOrder(900210, "17000000005102");
    ASSERT_FALSE(InsertGameOrder(db(), o));
    // Cut to milliseconds so the draw time read back from the column can equal it exactly.
    const Time drawn = ToMillis(std::chrono::system_clock::now());
    // The amounts fit together as 100.00 + 45.6 = 145.60. SettleOrder stores the figures it is
    // given.
    OrderSettlement s{drawn, 1, Decimal::Must("45.6"), Decimal::Must("100.00"), Decimal::Must("145.60")};

    // An error returned from the callback makes Transaction roll back and hand that error to the
    // caller. Getting "abandon" back also proves the settlement before it had succeeded, so the
    // row really was changed and then restored.
    lib::Error err = db().Transaction([&](Tx& tx) {
        if (lib::Error e = SettleOrder(tx, "17000000005102", 900210, s)) return e;
        return lib::Error::Other("abandon");
    });
    ASSERT_EQ(err.Message(), "abandon");
    EXPECT_EQ(read(900210, "17000000005102").IsDraw, 0) << "rolled back with its transaction";

    ExecResult r;
    ASSERT_FALSE(db().Transaction([&](Tx& tx) { return SettleOrder(tx, "17000000005102", 900210, s, &r); }));
    EXPECT_EQ(r.affected, 1);
    GameOrder g = read(900210, "17000000005102");
    EXPECT_EQ(g.IsDraw, 1);
    EXPECT_EQ(g.IsWin, 1);
    ASSERT_HAS_VALUE(g.DrawTime);
    EXPECT_EQ(*g.DrawTime, drawn);
    EXPECT_EQ(g.WinAmount.StringFixed(2), "45.60");
    EXPECT_EQ(g.BeforeAmount, Decimal(100));
    EXPECT_EQ(g.AfterAmount.StringFixed(2), "145.60");
    // The stake is not part of the settlement and must keep its value.
    EXPECT_EQ(read(900210, "17000000005102").BaseAmount, Decimal(3));
}

TEST_F(OrdersTest, SettledHistoryIsCountedAndPagedNewestFirst) {
    const std::optional<Time> parsed = ParseLocalTime("2030-06-02 12:00:00");  // a Sunday
    ASSERT_HAS_VALUE(parsed);
    // Noon, so that offsets of 12 hours either way land exactly on the midnights that bound the
    // day.
    const Time base = *parsed;
    // (user, issue, created, settled)
    struct Seed {
        uint32_t user;
        const char* issue;
        Time created;
        bool settled;
    } seeds[] = {
        {900220, "i1", base - 12h, true},  // 00:00:00 exactly: the period's first second
        {900220, "i2", base, true},       {900220, "i3", base + 11h + 30min, true},  // 23:30 on that Sunday
        {900220, "i4", base + 1h, false},  // not settled: never listed
        {900220, "i5", base + 12h, true},  // next day
        {900221, "i6", base, true},        // another player
    };
    for (const auto& sd : seeds) {
        GameOrder o = newOrder(sd.user, sd.issue);
        ASSERT_FALSE(InsertGameOrder(db(), o));
        // The insert stamps the current time, so created_at is moved by hand afterwards. The
        // history goes by is_draw and created_at, not by the draw time, which stays unset here.
        ASSERT_FALSE(db().Exec("UPDATE `t_game_nn` SET created_at = ?, is_draw = ? WHERE id = ?",
                               {sd.created, sd.settled ? 1 : 0, o.ID}));
    }
    // Both bounds are inclusive. i1 lies on the first second, i5 one second past the last; i4 is
    // unsettled and i6 another player's, which leaves i1, i2 and i3.
    const Time start = base - 12h, end = base + 12h - 1s;  // 00:00:00 .. 23:59:59
    int64_t count = 0;
    ASSERT_FALSE(CountSettledOrders(db(), 900220, start, end, count));
    EXPECT_EQ(count, 3);

    // Joins the issues of one page with commas, so a single comparison checks content, order and
    // length.
    auto issues = [&](int64_t page, int64_t size) {
        std::vector<GameOrder> list;
        EXPECT_FALSE(ListSettledOrders(db(), 900220, start, end, Page::Of(page, size), list));
        std::string out;
        for (auto& o : list) out += std::string(out.empty() ? "" : ",") + o.Issue;
        return out;
    };
    EXPECT_EQ(issues(1, 2), "i3,i2");
    // Page 0 gives the first page, a page past the end is empty without an error, and size 0 falls
    // back to a default that holds all three rows.
    EXPECT_EQ(issues(0, 2), "i3,i2");
    EXPECT_EQ(issues(2, 2), "i1");
    EXPECT_EQ(issues(3, 2), "");
    EXPECT_EQ(issues(1, 0), "i3,i2,i1");
    // Skipped rows are (page - 1) * size, here (-1 - 1) * -1 = 2; with no limit on the rest, only
    // the third row, i1, remains.
    EXPECT_EQ(issues(-1, -1), "i1") << "a negative size skips its product and takes the rest";
}

TEST_F(OrdersTest, MissingTableFailsEveryStatementWithTheDatabaseError) {
    ASSERT_FALSE(db().Exec("DROP TABLE `t_game_nn`", {}));
    GameOrder o = newOrder(900230, "x");
    lib::Error err = InsertGameOrder(db(), o);
    // 1146 is the server's error for a table that does not exist. Callers get it as it is, so a
    // missing table cannot be mistaken for a missing row.
    EXPECT_EQ(err.Code(), 1146u) << err.Message();
    EXPECT_EQ(UpdateOrderMul(db(), 900230, "x", 4).Code(), 1146u);
    int64_t n = 0;
    EXPECT_EQ(CountSettledOrders(db(), 900230, Time{}, Time{}, n).Code(), 1146u);
}

}  // namespace
}  // namespace qznn::store::testing
