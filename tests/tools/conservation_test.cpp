// The conservation checker against rows written the way the server writes them (orders inserted
// at round start and closed by settlement, open-log rows, users rows), in a private schema, then
// with the single change that each kind of fault leaves behind.
#include "conservation.hpp"

#include "store/game_order.hpp"
#include "store/open_log.hpp"

#include "../common/param_name.hpp"
#include "../store/store_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace qznn::store::testing {
namespace {

using conservation::Options;
using conservation::Report;
using lib::Decimal;

constexpr uint32_t kA = 7101, kB = 7102, kC = 7103;

struct Line {
    uint32_t user;
    const char* win;  // after the fee; nullptr: not settled
    bool banker = false;
};

class Conservation : public StoreTest {
  protected:
    static void SetUpTestSuite() {
        StoreTest::SetUpTestSuite();
        ASSERT_FALSE(GameOrder::Init(qznn::testdb::Db()));
        ASSERT_FALSE(GameOpenLogQP::Init(qznn::testdb::Db()));
    }

    void SetUp() override {
        StoreTest::SetUp();
        for (const char* t : {"DELETE FROM users", "DELETE FROM game_nn", "DELETE FROM game_open_log_qp"})
            ASSERT_FALSE(db().Exec(t, {}));
        for (uint32_t id : {kA, kB, kC}) addUser(id, 1, "1000", "1000");
        // A paid round: B loses 12, C wins 48 (45.6 after the fee), the banker A pays the rest.
        round(51, 1, {{kA, "-36", true}, {kB, "-12"}, {kC, "45.6"}});
        // A free round: A wins 6 (5.7 after the fee) from B.
        round(1, 0, {{kA, "5.7"}, {kB, "-6", true}});
    }

    // Logs an issue for the room and writes one order per line; settled lines move the account's
    // column and close the order as settlement does.
    static std::string round(int32_t room, int32_t type, std::vector<Line> lines) {
        std::string issue = fmt::format("17000000{:02d}{:02d}", room, ++index_);
        GameOpenLogQP log;
        log.Issue = issue;
        log.RoomID = room;
        log.RoomType = type;
        log.GameID = 18;
        log.DayStr = "2024-01-01";
        log.Index = index_;
        EXPECT_FALSE(InsertOpenLog(db(), log));
        const char* column = type == 0 ? "credits" : "balance";
        for (const Line& l : lines) {
            GameOrder o;
            o.UserID = l.user;
            o.RoomID = static_cast<uint32_t>(room);
            o.RoomType = type;
            o.Issue = issue;
            o.BaseAmount = Decimal(3);
            o.GameID = 1;
            o.IsMaster = l.banker;
            EXPECT_FALSE(InsertGameOrder(db(), o));
            if (l.win == nullptr) continue;
            const Decimal before = total(l.user, column);
            EXPECT_FALSE(db().Exec(
                fmt::format("UPDATE users SET {0} = {0} + {0}_qznn + ?, {0}_qznn = 0 WHERE id = ?", column),
                {Decimal::Must(l.win), l.user}));
            OrderSettlement s;
            s.DrawTime = std::chrono::system_clock::now();
            s.WinAmount = Decimal::Must(l.win);
            s.IsWin = s.WinAmount.Sign() > 0;
            s.BeforeAmount = before;
            s.AfterAmount = total(l.user, column);
            EXPECT_FALSE(SettleOrder(db(), issue, l.user, s));
        }
        return issue;
    }

    static Decimal total(uint32_t user, const char* column) {
        Row row;
        EXPECT_FALSE(db().First(fmt::format("SELECT {0} + {0}_qznn AS t FROM users WHERE id = ?", column),
                                {user}, row));
        Decimal d;
        EXPECT_FALSE(row.Get("t", d));
        return d;
    }

    static Report check(Options options = {}) {
        options.users = conservation::IdRange{kA, kC};
        options.initialBalance = Decimal(1000);
        options.initialCredits = Decimal(1000);
        conservation::Snapshot rows;
        EXPECT_FALSE(conservation::Load(db(), options.users, rows));
        return conservation::Check(rows, options);
    }

    static std::string all(const Report& r) {
        std::string out;
        for (const auto& v : r.violations) out += v + "\n";
        return out;
    }

    static inline int index_ = 0;
};

TEST_F(Conservation, RoundsPlayedAsTheServerPlaysThemConserveMoneyLessTheFees) {
    const Report r = check({.final = true});
    EXPECT_TRUE(r.Ok()) << all(r);
    EXPECT_EQ(r.settledRounds, 2u);
    EXPECT_EQ(r.settledOrders, 5u);
    EXPECT_EQ(r.accounts, 3u);
    EXPECT_EQ(r.fees.Round(2), Decimal::Must("2.7"));
    EXPECT_EQ(r.spendable + r.fees.Round(2), Decimal(6000));
}

// One kind of fault: the change that leaves it behind and what the report says.
struct FaultCase {
    const char* name;
    std::vector<std::string> sql;
    const char* expected;
};
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<FaultCase> faultCases() {
    return {
        {"money created in an account",
         {fmt::format("UPDATE users SET balance = balance + 1 WHERE id = {}", kC)},
         "balance + frozen is 1046.6, 1045.6 expected"},
        {"stake left frozen after settlement",
         {fmt::format("UPDATE users SET balance = balance - 5, balance_qznn = 5 WHERE id = {}", kB)},
         "balance frozen 5 left"},
        {"no fee taken from a win",
         {fmt::format("UPDATE game_nn SET win_amount = '48', after_amount = '1048' WHERE user_id = {} AND "
                      "room_id = 51",
                      kC),
          fmt::format("UPDATE users SET balance = 1048 WHERE id = {}", kC)},
         "do not balance with a 5% fee"},
        {"a cent lost in a round",
         {fmt::format(
              "UPDATE game_nn SET win_amount = '45.59', after_amount = '1045.59' WHERE user_id = {} AND "
              "room_id = 51",
              kC),
          fmt::format("UPDATE users SET balance = 1045.59 WHERE id = {}", kC)},
         "wins 45.59 and losses -48 do not balance with a 5% fee of 2.4 (off by -0.01)"},
        {"half a round settled",
         {fmt::format("UPDATE game_nn SET is_draw = 0 WHERE user_id = {} AND room_id = 51", kB)},
         "2 of 3 orders settled"},
        {"amount moved differs from the win",
         {fmt::format("UPDATE game_nn SET after_amount = '990' WHERE user_id = {} AND room_id = 51", kB),
          fmt::format("UPDATE users SET balance = 990 WHERE id = {}", kB)},
         "moved by -10 for a win amount of -12"},
        {"settlement started from a wrong amount",
         {fmt::format(
              "UPDATE game_nn SET before_amount = '1005', after_amount = '993' WHERE user_id = {} AND "
              "room_id = 51",
              kB),
          fmt::format("UPDATE users SET balance = 993 WHERE id = {}", kB)},
         "balance was 1005 at settlement, 1000 expected"},
        {"orders without their deal",
         {"DELETE FROM game_open_log_qp WHERE room_id = 1"},
         "orders without an open-log row"},
    };
}

class ConservationFault : public Conservation, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ConservationFault, EachKindOfFaultIsReported) {
    const FaultCase& c = GetParam();
    for (const std::string& s : c.sql) ASSERT_FALSE(db().Exec(s, {}));
    const Report r = check();
    ASSERT_FALSE(r.Ok());
    EXPECT_NE(all(r).find(c.expected), std::string::npos) << all(r);
}
INSTANTIATE_TEST_SUITE_P(Faults, ConservationFault, ::testing::ValuesIn(faultCases()),
                         testname::FromPrintTo());

// Wins written with more than two decimals balance the losses exactly on paper while the
// columns, which keep cents, round each of them: here the accounts end a cent and a half apart from
// what the orders say, and the round's fee is not a whole number of cents.
TEST_F(Conservation, SubCentWinsAreReportedEvenWhenTheyBalanceOnPaper) {
    const std::string issue = round(53, 1, {{kA, "-21.07", true}, {kB, "10.00825"}, {kC, "10.00825"}});
    const Report r = check();
    ASSERT_FALSE(r.Ok());
    const std::string text = all(r);
    EXPECT_NE(text.find(fmt::format("round {} user {}: win amount 10.00825 is not whole cents", issue, kB)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("moved by 10.01 for a win amount of 10.00825"), std::string::npos) << text;
}

TEST_F(Conservation, SeveralWinnersMayMoveTheFeeByHalfACentEachAndNoMore) {
    // 20.96 lost: 5% is 1.048, so two winners may leave a fee of 1.038 to 1.058.
    round(53, 1, {{kA, "-20.96", true}, {kB, "9.96"}, {kC, "9.96"}});
    Report r = check();
    EXPECT_TRUE(r.Ok()) << all(r);
    const std::string greedy = round(54, 1, {{kA, "-20.96", true}, {kB, "9.96"}, {kC, "9.97"}});
    r = check();
    EXPECT_NE(all(r).find(fmt::format("round {}: wins 19.93 and losses -20.96 leave a fee of 1.03", greedy)),
              std::string::npos)
        << all(r);
}

TEST_F(Conservation, RoundCutShortByAKillIsReleasedAtTheNextSettlement) {
    // Stakes frozen and orders written, then the process dies: nothing settles the round.
    for (uint32_t id : {kA, kB})
        ASSERT_FALSE(
            db().Exec("UPDATE users SET balance = balance - 100, balance_qznn = 100 WHERE id = ?", {id}));
    const std::string killed = round(52, 1, {{kA, nullptr}, {kB, nullptr}});

    Report r = check();
    EXPECT_TRUE(r.Ok()) << all(r);
    EXPECT_EQ(r.openRounds, 1u);
    r = check({.final = true});
    EXPECT_FALSE(r.Ok()) << "a stopped server has no round in play";

    // After the restart the room plays on and A's next settlement returns the old stake with it.
    round(52, 1, {{kA, "-3"}, {kC, "2.85", true}});
    r = check();
    EXPECT_NE(all(r).find("round " + killed + " (room 52) has ended with its 2 orders unsettled"),
              std::string::npos)
        << all(r);
    r = check({.allowAbandoned = true});
    EXPECT_TRUE(r.Ok()) << all(r);
    EXPECT_EQ(r.abandonedRounds, 1u);
    EXPECT_EQ(total(kA, "balance"), Decimal::Must("961"));
    EXPECT_EQ(total(kB, "balance"), Decimal::Must("988")) << "B's stake stays frozen until its next round";
}

// A million orders: 200,000 five-player rounds of five accounts, made in SQL as settlement would
// leave them, with one cent made up in one round in the middle. The check reads them in short
// pages within a read time-out of 2 s (one statement over the whole table would not answer within
// it), finds every round and that cent.
TEST_F(Conservation, AMillionOrdersAreCheckedInShortPagesWithinTheReadTimeOut) {
    constexpr uint32_t kFirst = 7111;
    constexpr int kRounds = 200000;
    for (const char* t : {"DELETE FROM game_nn", "DELETE FROM game_open_log_qp"})
        ASSERT_FALSE(db().Exec(t, {}));
    // Chair k wins the same every round: the banker -36, -12, 45.6 (48 less the fee), 0, 0.
    const std::string win = "CAST(ELT(k + 1, '-36', '-12', '45.6', '0', '0') AS DECIMAL(10, 2))";
    ASSERT_FALSE(db().Exec(fmt::format("INSERT INTO users (id, name, status, balance) SELECT {} + k, 'm', 1, "
                                       "10000000 + {} * {} FROM (SELECT seq AS k FROM seq_0_to_4) s",
                                       kFirst, kRounds, win),
                           {}));
    ASSERT_FALSE(db().Exec(fmt::format("INSERT INTO game_open_log_qp (issue, room_id, room_type, game_id, "
                                       "day_str, `index`, is_open) SELECT CONCAT('m', seq), 51, 1, 18, "
                                       "'2024-01-02', seq, 0 FROM seq_0_to_{}",
                                       kRounds - 1),
                           {}));
    ASSERT_FALSE(db().Exec(
        fmt::format(
            "INSERT INTO game_nn (user_id, room_id, room_type, issue, is_draw, is_master, is_win, "
            "win_amount, before_amount, after_amount) SELECT {0} + k, 51, 1, CONCAT('m', n), 1, k = 0, "
            "k = 2, {1}, 10000000 + n * {1}, 10000000 + (n + 1) * {1} FROM (SELECT seq DIV 5 AS n, "
            "seq MOD 5 AS k FROM seq_0_to_{2}) s",
            kFirst, win, kRounds * 5 - 1),
        {}));
    ASSERT_FALSE(
        db().Exec("UPDATE game_nn SET win_amount = '45.61', after_amount = CAST(before_amount AS DECIMAL(20, "
                  "2)) + 45.61 "
                  "WHERE issue = 'm123456' AND user_id = ?",
                  {kFirst + 2}));

    ConnectOptions options = EnvOptions(schema_);
    options.readTimeout = std::chrono::seconds(2);
    Database local(options);
    ASSERT_FALSE(local.Open());
    Options o;
    o.users = conservation::IdRange{kFirst, kFirst + 4};
    o.initialBalance = Decimal(10000000);
    o.final = true;
    conservation::Snapshot rows;
    const lib::Error err = conservation::Load(local, o.users, rows);
    ASSERT_FALSE(err) << err.Message();
    const Report r = conservation::Check(rows, o);
    EXPECT_EQ(r.settledRounds, static_cast<std::size_t>(kRounds));
    EXPECT_EQ(r.settledOrders, static_cast<std::size_t>(kRounds) * 5);
    const std::string text = all(r);
    EXPECT_NE(text.find("round m123456: wins 45.61 and losses -48 do not balance"), std::string::npos)
        << text;
    EXPECT_NE(text.find(fmt::format("user {} round m123457: balance was", kFirst + 2)), std::string::npos)
        << text;
    EXPECT_EQ(r.violations.size(), 2u) << text;
}

}  // namespace
}  // namespace qznn::store::testing
