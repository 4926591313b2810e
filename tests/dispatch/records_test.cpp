// The record queries against a real schema, their replies read from a real WebSocket: periods at
// pinned instants in a server zone of UTC+8 and of UTC, paging, the filters, the item mapping and
// the failures.
#include "../common/process_engine.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "../common/log_capture.hpp"
#include "dispatch/record_handlers.hpp"
#include "online_fixture.hpp"
#include "store/game_order.hpp"
#include "store/open_log.hpp"

namespace qznn::dispatch::testing {
namespace {

using namespace std::chrono;

// "2024-03-31T15:30:00Z" or with ".500Z".
lib::Time utc(const char* text) {
    // Only ms needs a starting value: without a fraction sscanf fills six fields and ms stays 0,
    // while ".500" fills the seventh with 500. The fraction must have three digits, since ".5"
    // would be read as 5 milliseconds.
    int y, mo, d, h, mi, s, ms = 0;
    EXPECT_GE(std::sscanf(text, "%d-%d-%dT%d:%d:%d.%dZ", &y, &mo, &d, &h, &mi, &s, &ms), 6) << text;
    // Built from sys_days, so the instant is UTC whatever zone setZone has chosen.
    return lib::Time(sys_days(year(y) / mo / d).time_since_epoch() + hours(h) + minutes(mi) + seconds(s) +
                     milliseconds(ms));
}

// The server's zone for the process: the store reads and writes date-times in it.
void setZone(const char* tz) {
    // POSIX zone strings count westwards, so "CST-8" is eight hours ahead of UTC. tzset then makes
    // the C library take up the new value.
    setenv("TZ", tz, 1);
    tzset();
}

// The tests hand this request straight to the handlers, so one fixed Name serves both queries.
// Once comes back in the reply, where the tests look for "r1".
PerformReq request(uint32_t user, std::string body, std::string once = "r1") {
    PerformReq r;
    r.UserModel.ID = user;
    r.Once = std::move(once);
    r.Name = "qznn/get_record_list";
    r.Msg = std::move(body);
    return r;
}

// Rows are inserted straight into the store, and a query is then made through orders() or opens(),
// which return both the handler's own result and the reply its user received. Rows are recognised
// by the issue that addOrder and addOpen return.
class RecordQueries : public OnlineTest {
  protected:
    static void SetUpTestSuite() {
        OnlineTest::SetUpTestSuite();
        ASSERT_FALSE(store::GameOrder::Init(qznn::testdb::Db()));
        ASSERT_FALSE(store::GameOpenLogQP::Init(qznn::testdb::Db()));
    }
    void TearDown() override {
        OnlineTest::TearDown();
        // TZ belongs to the process and would outlast the test, so a zone chosen by one test is
        // put back here.
        setZone("UTC0");
    }

    // Adds one order and returns its issue. A settled order is drawn 40 seconds after createdAt;
    // with isDraw 0 the draw time is left unset.
    static std::string addOrder(uint32_t user, lib::Time createdAt, int isDraw = 1,
                                std::string_view base = "3", std::string_view win = "6") {
        store::GameOrder o;
        o.UserID = user;
        o.RoomID = 51;
        o.RoomType = 2;
        // The serial keeps growing over the whole suite, so an issue found in a reply names
        // exactly one row.
        o.Issue = fmt::format("o{}", ++serial_);
        o.OpenNumber = "0,1,2,3,4";
        o.BaseAmount = lib::Decimal::Must(base);
        o.IsDraw = isDraw;
        if (isDraw) o.DrawTime = createdAt + seconds(40);
        o.Mul = 2;
        o.MasterMul = 3;
        o.IsMaster = 1;
        o.IsWin = 1;
        o.WinAmount = lib::Decimal::Must(win);
        o.GameID = 1;
        EXPECT_FALSE(store::InsertGameOrder(db(), o));
        // The listing goes by created_at, so the column is set to the wanted instant after the
        // insert, whatever the insert stored there. The row is found by the ID that the insert put
        // in o.
        EXPECT_FALSE(db().Exec(
            "UPDATE " + store::QuoteIdent(store::GameOrder::Table()) + " SET created_at = ? WHERE id = ?",
            {createdAt, o.ID}));
        return o.Issue;
    }

    // Adds one open log row and returns its issue; openTime decides the periods it falls in.
    static std::string addOpen(int32_t room, lib::Time openTime, int isOpen = 1, bool deleted = false) {
        store::GameOpenLogQP r;
        // Serial, two-digit room and a closing 01: serial 1 in room 70 gives "17119000017001".
        r.Issue = fmt::format("{}{:02d}{:02d}", 1711900000 + ++serial_, room, 1);
        r.RoomID = room;
        r.RoomType = 2;
        r.GameID = 18;
        r.GameName = "抢庄牛牛";
        // The same day for every row, whatever openTime says. The paging test lists such rows on
        // 10 May, so the periods can't be taken from this column.
        r.DayStr = "2024-03-31";
        r.Index = 1;
        // No number occurs twice in the five hands, so a hand mapped to the wrong field of the
        // reply shows up.
        r.OpenNumber1 = "0,5,10,15,20";
        r.OpenNumber2 = "1,6,11,16,21";
        r.OpenNumber3 = "2,7,12,17,22";
        r.OpenNumber4 = "3,8,13,18,23";
        r.OpenNumber5 = "4,9,14,19,24";
        r.Hash = std::string(64, 'a');
        r.OpenTime = openTime;
        r.IsOpen = isOpen;
        if (deleted) r.DeletedAt = openTime;
        EXPECT_FALSE(store::InsertOpenLog(db(), r));
        return r.Issue;
    }

    // What one call produced: err is the handler's return value, reply the frame pushed to the
    // user, and resp the payload unpacked from it. When the reply has no data, resp keeps its
    // defaults and total() reads 0.
    struct Orders {
        lib::Error err;
        gameproto::MsgResp reply;
        gameproto::GameRecordResp resp;
    };
    // Asks for the user's orders as if the time were now. The client must be that user's own
    // connection, because the reply is pushed there and not returned. The zone is read at the
    // call, so setZone has to come before it.
    Orders orders(push::testing::Client& c, uint32_t user, const std::string& body, lib::Time now) {
        Orders o;
        o.err = GetRecordListAt(testparts::Services(), request(user, body), now, lib::LocalZone());
        // Each call takes its reply off the connection; one left unread would be taken for the
        // answer to the next call.
        o.reply = NextReply(c);
        if (o.reply.has_data()) {
            EXPECT_TRUE(o.reply.data().UnpackTo(&o.resp));
        }
        return o;
    }
    struct Opens {
        lib::Error err;
        gameproto::MsgResp reply;
        gameproto::GameOpenRecordResp resp;
    };
    // The open log's counterpart of orders(). Here the user only determines who gets the reply,
    // while the rows are chosen by the room in the body.
    Opens opens(push::testing::Client& c, uint32_t user, const std::string& body, lib::Time now) {
        Opens o;
        o.err = GetOpenRecordListAt(testparts::Services(), request(user, body), now, lib::LocalZone());
        o.reply = NextReply(c);
        if (o.reply.has_data()) {
            EXPECT_TRUE(o.reply.data().UnpackTo(&o.resp));
        }
        return o;
    }

    // Keeps the order of the reply, so comparing the result with a wanted list checks the sorting
    // as well as the selection.
    static std::vector<std::string> issues(const gameproto::GameRecordResp& r) {
        std::vector<std::string> out;
        for (const auto& i : r.recordlist()) out.push_back(i.issue());
        return out;
    }
    static std::vector<std::string> issues(const gameproto::GameOpenRecordResp& r) {
        std::vector<std::string> out;
        for (const auto& i : r.openrecordlist()) out.push_back(i.issue());
        return out;
    }

    // Counts orders and open log rows together.
    static inline int serial_ = 0;
};

// Rows stamped around a pinned "now"; which of them each day_range lists.
struct Stamp {
    const char* at;
    std::array<bool, 4> listedIn;  // day_range 1 to 4
};
// One pinned now in one server zone. The rows are inserted in the order written, which also fixes
// the order of their ids; openLog chooses the table and the query.
struct Scenario {
    const char* name;
    const char* tz;
    bool openLog;
    const char* now;
    std::vector<Stamp> rows;
};

// Ranges 1 to 4 stand for today, yesterday, this week and this month. The rows sit on both sides
// of the edges of these periods, and each scenario asks for all four.
TEST_F(RecordQueries, PeriodsAtMidnightSundayNightAndMonthEnd) {
    // With the server at UTC+8 both queries agree with the local calendar. At UTC they part. For
    // orders at 23:30 on 31 March, today is the local date 31 March but bounded as in UTC+8, from
    // 16:00Z on the 30th to 16:00Z on the 31st, while week and month are local. For the open log
    // it is already 1 April in UTC+8: today and the month begin at 16:00Z on the 31st, but the
    // week begins at 00:00Z on 1 April.
    const Scenario scenarios[] = {
        {"orders, server at UTC+8, Sunday 31 March 23:30",
         "CST-8",
         false,
         "2024-03-31T15:30:00Z",
         {{"2024-03-31T15:30:00Z", {1, 0, 1, 1}},      // Sunday 23:30 local: this week too
          {"2024-03-31T15:59:59.500Z", {1, 0, 1, 1}},  // within the last second of the day
          {"2024-03-31T16:00:00Z", {0, 0, 0, 0}},      // Monday 00:00, the next week and month
          {"2024-03-24T16:00:00Z", {0, 0, 1, 1}},      // Monday 00:00 that began the week
          {"2024-03-24T15:59:59Z", {0, 0, 0, 1}},      // the Sunday before
          {"2024-03-30T04:00:00Z", {0, 1, 1, 1}},      // yesterday
          {"2024-02-29T15:59:59Z", {0, 0, 0, 0}}}},    // last second of February
        {"orders, server at UTC, Sunday 31 March 23:30",
         "UTC0",
         false,
         "2024-03-31T23:30:00Z",
         {{"2024-03-31T23:30:00Z", {0, 0, 1, 1}},  // the local date read in UTC+8 ended at 16:00
          {"2024-03-31T10:00:00Z", {1, 0, 1, 1}},
          {"2024-03-30T10:00:00Z", {0, 1, 1, 1}},
          {"2024-03-24T23:59:59Z", {0, 0, 0, 1}},  // local Sunday before: last week
          {"2024-04-01T00:00:00Z", {0, 0, 0, 0}}}},
        {"open log, server at UTC+8, Monday 1 April 00:00:00",
         "CST-8",
         true,
         "2024-03-31T16:00:00Z",
         {{"2024-03-31T16:00:00Z", {1, 0, 1, 1}},
          {"2024-03-31T15:59:59Z", {0, 1, 0, 0}},
          {"2024-04-05T00:00:00Z", {0, 0, 1, 1}},
          {"2024-04-30T15:00:00Z", {0, 0, 0, 1}}}},
        {"open log, server at UTC, Sunday 31 March 23:30 (Monday in UTC+8)",
         "UTC0",
         true,
         "2024-03-31T23:30:00Z",
         {{"2024-03-31T23:00:00Z", {1, 0, 0, 1}},  // the week is the UTC+8 date's, in local time
          {"2024-03-31T15:59:59Z", {0, 1, 0, 0}},
          {"2024-04-01T00:00:00Z", {1, 0, 1, 1}},
          {"2024-03-31T16:00:00Z", {1, 0, 0, 1}}}},
    };
    // Both are raised before use, so the first scenario has user 9101 and room 61. A fresh pair
    // for each scenario keeps the rows of earlier ones out of its totals.
    uint32_t user = 9100;
    int32_t room = 60;
    for (const Scenario& s : scenarios) {
        // Must come before the inserts and the queries: the store writes date-times in this zone,
        // and the period bounds are worked out from it.
        setZone(s.tz);
        ++user;
        ++room;
        auto c = Online(user);
        std::vector<std::string> made;
        // made[i] is the issue of rows[i]; the wanted lists below depend on this pairing.
        for (const Stamp& st : s.rows)
            made.push_back(s.openLog ? addOpen(room, utc(st.at)) : addOrder(user, utc(st.at)));
        for (int range = 1; range <= 4; ++range) {
            std::vector<std::string> want;  // newest id first
            // Testing before decrementing lets the unsigned index run from the last row down to 0
            // without wrapping. The order is by id, not by time: in the first scenario range 4
            // wants rows 5, 4, 3, 1, 0, although row 4 is the oldest of them.
            for (std::size_t i = s.rows.size(); i-- > 0;)
                if (s.rows[i].listedIn[static_cast<std::size_t>(range - 1)]) want.push_back(made[i]);
            const std::string what = fmt::format("{}: day_range {}", s.name, range);
            if (s.openLog) {
                // Doubled braces are fmt's way of writing a literal brace. The body has no page or
                // page_size, so the whole period comes back and total equals the length of the
                // list.
                auto r = opens(*c, user, fmt::format(R"({{"room_id":{},"day_range":{}}})", room, range),
                               utc(s.now));
                EXPECT_FALSE(r.err) << what;
                EXPECT_EQ(r.resp.total(), static_cast<int32_t>(want.size())) << what;
                EXPECT_EQ(issues(r.resp), want) << what;
            } else {
                auto r = orders(*c, user, fmt::format(R"({{"day_range":{}}})", range), utc(s.now));
                EXPECT_FALSE(r.err) << what;
                EXPECT_EQ(r.resp.total(), static_cast<int32_t>(want.size())) << what;
                EXPECT_EQ(issues(r.resp), want) << what;
            }
        }
    }
}

// Pages through five settled orders, with an unsettled one and another player's beside them that
// must show up neither in the list nor in the total.
TEST_F(RecordQueries, PagingAndWhatIsNeverListed) {
    setZone("CST-8");
    // This is 14:00 in UTC+8, so rows made up to 50 minutes earlier still belong to the same day
    // and day_range 1 covers them.
    const lib::Time now = utc("2024-05-10T06:00:00Z");
    auto c = Online(9201);
    std::vector<std::string> settled;  // oldest first
    // From 50 down to 46 minutes ago, so that ids and times rise together.
    for (int i = 0; i < 5; ++i) settled.push_back(addOrder(9201, now - minutes(50 - i)));
    addOrder(9201, now - minutes(10), /*isDraw=*/0);  // not yet settled
    addOrder(9202, now - minutes(10));                // another player's
    const std::vector<std::string> newest(settled.rbegin(), settled.rend());

    struct Page {
        int page, size;
        std::vector<std::string> want;
    };
    // A page below 1 is read as the first, and a size of 0 or less turns paging off whatever the
    // page. Page 3 of size 2 skips four rows and holds only the fifth.
    const Page pages[] = {
        {0, 2, {newest[0], newest[1]}},  // page 0 is page 1
        {1, 2, {newest[0], newest[1]}},
        {2, 2, {newest[2], newest[3]}},
        {3, 2, {newest[4]}},
        {4, 2, {}},      // past the end: the total still counts every row
        {1, 0, newest},  // page_size 0: every row
        {3, -1, newest},
        {-5, 3, {newest[0], newest[1], newest[2]}},
    };
    for (const Page& p : pages) {
        auto r = orders(*c, 9201,
                        fmt::format(R"({{"page":{},"page_size":{},"day_range":1}})", p.page, p.size), now);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(r.reply.once(), "r1");
        EXPECT_EQ(r.reply.status(), gameproto::RespStatusSucc);
        // The total counts the matching rows before paging, so it is 5 on every page, the empty
        // one included.
        EXPECT_EQ(r.resp.total(), 5) << p.page << "/" << p.size;
        EXPECT_EQ(issues(r.resp), p.want) << p.page << "/" << p.size;
    }

    // The open log: only is_open 1, undeleted rows of the asked room, to any player.
    const std::string listed = addOpen(70, now - minutes(5));
    // This row and the next two each miss one condition: not open, deleted, or in another room.
    // Their times are within the day, so nothing else keeps them out.
    addOpen(70, now - minutes(4), /*isOpen=*/0);
    addOpen(70, now - minutes(3), 1, /*deleted=*/true);
    addOpen(71, now - minutes(2));
    const std::string later = addOpen(70, now - minutes(1));
    auto o = opens(*c, 9201, R"({"room_id":70,"day_range":1,"page":1,"page_size":10})", now);
    EXPECT_EQ(o.resp.total(), 2);
    EXPECT_EQ(issues(o.resp), (std::vector<std::string>{later, listed}));
    // Two rows fill page 1 exactly, so page 2 is empty while the total stays 2.
    auto past = opens(*c, 9201, R"({"room_id":70,"day_range":1,"page":2,"page_size":2})", now);
    EXPECT_EQ(past.resp.total(), 2);
    EXPECT_EQ(past.resp.openrecordlist_size(), 0);
    // Cut to 32 bits this number would be 70 and the two rows above would be listed; the total of
    // 0 shows the room is compared at full width.
    auto none = opens(*c, 9201, R"({"room_id":4294967366,"day_range":1})", now);  // 70 + 2^32: no room
    EXPECT_FALSE(none.err);
    EXPECT_EQ(none.resp.total(), 0);
}

TEST_F(RecordQueries, ItemsCarryTwoDecimalsAndUnixSeconds) {
    setZone("CST-8");
    const lib::Time now = utc("2024-05-10T06:00:00Z");
    // The 750 milliseconds show how seconds are made: the expected 1715317200 is 05:00:00 exactly,
    // so the fraction is dropped, not rounded up.
    const lib::Time made = utc("2024-05-10T05:00:00.750Z");
    auto c = Online(9301);
    // Halves round away from zero: -3.125 becomes -3.13 and 0.005 becomes 0.01, where rounding to
    // even would give -3.12 and 0.00. 12.344 lies below the half and goes down to 12.34.
    const struct {
        const char* base;
        const char* win;
        const char* baseText;
        const char* winText;
    } amounts[] = {{"12.5", "6", "12.50", "6.00"},
                   {"3", "-3.125", "3.00", "-3.13"},
                   {"0.005", "12.344", "0.01", "12.34"}};
    for (const auto& a : amounts) addOrder(9301, made, 1, a.base, a.win);
    auto r = orders(*c, 9301, R"({"DAY_RANGE":1})", now);  // keys match regardless of case
    // Asserted, because the loop reads three items by index and must not run on a shorter list.
    ASSERT_EQ(r.resp.recordlist_size(), 3);
    for (int i = 0; i < 3; ++i) {
        // The amounts were inserted in array order, so the first of them is the last item of the
        // reply.
        const auto& item = r.resp.recordlist(2 - i);  // newest first
        EXPECT_EQ(item.baseamount(), amounts[i].baseText);
        EXPECT_EQ(item.winamount(), amounts[i].winText);
        EXPECT_EQ(item.createdat(), 1715317200);
        // The draw time that addOrder sets, 40 seconds after creation.
        EXPECT_EQ(item.drawtime(), 1715317240);
        EXPECT_EQ(item.roomid(), 51);
        EXPECT_EQ(item.roomtype(), 2);
        EXPECT_EQ(item.opennumber(), "0,1,2,3,4");
        EXPECT_EQ(item.isdraw(), 1);
        EXPECT_EQ(item.ismaster(), 1);
        EXPECT_EQ(item.mastermul(), 3);
        EXPECT_EQ(item.mul(), 2);
        EXPECT_EQ(item.iswin(), 1);
    }
    const std::string issue = addOpen(72, made);
    auto o = opens(*c, 9301, R"({"room_id":72,"day_range":1})", now);
    ASSERT_EQ(o.resp.openrecordlist_size(), 1);
    const auto& item = o.resp.openrecordlist(0);
    EXPECT_EQ(item.issue(), issue);
    EXPECT_EQ(item.roomid(), 72);
    EXPECT_EQ(item.opentime(), 1715317200);
    EXPECT_EQ(item.opennumber1(), "0,5,10,15,20");
    EXPECT_EQ(item.opennumber5(), "4,9,14,19,24");
    EXPECT_EQ(item.hash(), std::string(64, 'a'));
}

// A failure must reach three places with the same text: the reply to the player, the error
// returned to the caller and a single log line. Bad bodies come first, then a failing count and a
// failing page read.
TEST_F(RecordQueries, FailuresAreRepliedAndReturnedAndLoggedOnce) {
    const lib::Time now = utc("2024-05-10T06:00:00Z");
    auto c = Online(9401);
    testlog::LogCapture lines;
    struct Bad {
        const char* body;
        const char* text;  // empty: the decoder's own text, naming the member
        const char* names;
    };
    // A missing day_range is refused just as 5 is. The long page_size is about 10^20, beyond what
    // 64 bits hold, and must be reported as an error naming the member, not wrapped or clamped.
    const Bad bad[] = {
        {R"({})", "day range 错误", ""},
        {R"({"day_range":5})", "day range 错误", ""},
        {R"({"day_range":1,"page":1.5})", "", "page"},
        {R"({"day_range":"1"})", "", "day_range"},
        {R"({"day_range":1,"page_size":99999999999999999999})", "", "page_size"},
        {"not json", "", ""},
    };
    for (const Bad& b : bad) {
        // Both queries must refuse a bad body in the same way. Their results are of different
        // types, so the error and the reply are copied out for the shared checks.
        for (bool openLog : {false, true}) {
            lib::Error err;
            gameproto::MsgResp r;
            // Without this the count below would include lines from the passes before, as several
            // cases share a text.
            lines.Clear();
            if (openLog) {
                auto o = opens(*c, 9401, b.body, now);
                err = o.err;
                r = o.reply;
            } else {
                auto o = orders(*c, 9401, b.body, now);
                err = o.err;
                r = o.reply;
            }
            EXPECT_EQ(r.status(), gameproto::RespStatusFailed) << b.body;
            EXPECT_EQ(r.once(), "r1");
            ASSERT_TRUE(err) << b.body;
            EXPECT_EQ(r.msg(), err.Message()) << b.body;
            if (*b.text) {
                EXPECT_EQ(err.Message(), b.text) << b.body;
            } else {
                EXPECT_NE(err.Message().find(b.names), std::string::npos) << err;
            }
            // Exactly one: a failure logged both where it arises and again where it is passed on
            // would count twice.
            EXPECT_EQ(lines.Count(err.Message()), 1u) << b.body << "\n" << lines.All();
        }
    }

    // Counting fails: the table is missing.
    lib::config::SetOverride("table_prefix", "missing_");
    lines.Clear();
    // The count is the first query to touch the table, so it fails with Q101 before any page is
    // read.
    auto q101 = orders(*c, 9401, R"({"day_range":1})", now);
    EXPECT_EQ(q101.err.Message(), "内部错误(Q101)");
    EXPECT_EQ(q101.reply.msg(), "内部错误(Q101)");
    // One line, with the database's own error after the reply's text.
    ASSERT_EQ(lines.Count("内部错误(Q101)"), 1u) << lines.All();
    // The player's message is only the short text with its code; the table name, made of the
    // prefix and game_nn, appears in the log alone.
    EXPECT_NE(lines.Containing("内部错误(Q101)")[0].find("missing_game_nn"), std::string::npos)
        << lines.All();

    // Reading the page fails: a row the record cannot hold.
    lib::config::SetOverride("table_prefix", "broken_");
    // The table has the columns the count filters on, so counting succeeds and the failure moves
    // on to reading the rows.
    ASSERT_FALSE(
        db().Exec("CREATE TABLE broken_game_nn (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, "
                  "created_at datetime(3), user_id bigint unsigned, is_draw bigint, base_amount longtext)",
                  {}));
    // The row matches the query in user, settled state and day. If it didn't, there would be
    // nothing to read, and the bad base_amount would never be met.
    ASSERT_FALSE(
        db().Exec("INSERT INTO broken_game_nn (created_at, user_id, is_draw, base_amount) VALUES (?,?,?,?)",
                  {now, 9401, 1, "not a number"}));
    lines.Clear();
    auto q102 = orders(*c, 9401, R"({"day_range":1})", now);
    // Q102 instead of Q101 shows that the count went through and the page read failed.
    EXPECT_EQ(q102.err.Message(), "内部错误(Q102)");
    EXPECT_EQ(q102.reply.msg(), "内部错误(Q102)");
    EXPECT_EQ(lines.Count("内部错误(Q102)"), 1u) << lines.All();
    lib::config::SetOverride("table_prefix", "");
}

}  // namespace
}  // namespace qznn::dispatch::testing
