/*
 * Runs the open-log statements against a real MariaDB table: its creation, the insert, the largest
 * index of a day and room, the read by issue and the public list. Each test starts on a newly
 * created table, fills it with rows from one template and reads them back through the function
 * under test. The insert writes the new ID into the row passed to it, and later steps use that ID
 * to mark the row deleted or to open it. Those two states are set by plain SQL, so the reading
 * statements are tested apart from any code that would set them.
 */
#include "store/open_log.hpp"
#include "store_fixture.hpp"

#include "../common/has_value.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace qznn::store::testing {
namespace {

using namespace std::chrono_literals;

class OpenLogTest : public StoreTest {
  protected:
    // The drop has to come before Init: Init keeps a table it finds, so an index removed by one
    // test would still be missing in the next.
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_FALSE(db().Exec("DROP TABLE IF EXISTS `game_open_log_qp`", {}));
        ASSERT_FALSE(GameOpenLogQP::Init(qznn::testdb::Db()));
    }

    // IsOpen and DeletedAt keep their defaults, so a row starts closed and undeleted. Issue, room,
    // day and index are parameters because the statements filter or sort on them.
    static GameOpenLogQP logRow(std::string issue, int32_t room, std::string day, int32_t index) {
        GameOpenLogQP r;
        r.Issue = std::move(issue);
        r.RoomID = room;
        r.RoomType = 1;
        r.GameID = 18;
        r.GameName = "抢庄牛牛";
        r.DayStr = std::move(day);
        r.Index = index;
        r.OpenNumber1 = "0,1,2,3,4";
        r.OpenNumber2 = "5,6,7,8,9";
        r.OpenNumber3 = "10,11,12,13,14";
        r.OpenNumber4 = "15,16,17,18,19";
        r.OpenNumber5 = "20,21,22,23,24";
        r.Hash = std::string(64, 'a');
        // Cut to milliseconds, the precision the column stores; otherwise comparing the row read
        // back with the one inserted would fail on the lost digits.
        r.OpenTime = ToMillis(std::chrono::system_clock::now());
        return r;
    }

    // A soft delete: the row stays in the table and keeps its index entries, so a statement hides
    // it only by testing deleted_at.
    static void markDeleted(uint64_t id) {
        ASSERT_FALSE(db().Exec("UPDATE game_open_log_qp SET deleted_at = ? WHERE id = ?",
                               {std::chrono::system_clock::now(), id}));
    }

    // Gives each index as name/NON_UNIQUE, so "/0" is a unique index and "/1" a plain one. The
    // statistics view holds one row per indexed column; DISTINCT folds the two of
    // idx_game_id_issue into one entry.
    static std::vector<std::string> indexes() {
        std::vector<Row> rows;
        EXPECT_FALSE(
            db().Query("SELECT DISTINCT INDEX_NAME, NON_UNIQUE FROM information_schema.statistics WHERE "
                       "table_schema = DATABASE() AND table_name = 'game_open_log_qp'",
                       {}, rows));
        std::vector<std::string> out;
        for (auto& r : rows)
            out.push_back(r.Text("INDEX_NAME").value_or("") + "/" + r.Text("NON_UNIQUE").value_or(""));
        // Sorting by bytes puts the upper-case PRIMARY before the idx_ names, the order in which
        // the expected lists are written.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(OpenLogTest, InitMakesUniqueIssueIndexOnlyWithTheTable) {
    const std::vector<std::string> lookups = {
        "idx_game_open_log_qp_day_room_index/1", "idx_game_open_log_qp_deleted_at/1",
        "idx_game_open_log_qp_issue/1", "idx_game_open_log_qp_room_open/1"};
    std::vector<std::string> all = {"PRIMARY/0", "idx_game_id_issue/0"};
    all.insert(all.end(), lookups.begin(), lookups.end());
    EXPECT_EQ(indexes(), all);
    GameOpenLogQP a = logRow("17000000000701", 7, "2030-06-02", 1);
    ASSERT_FALSE(InsertOpenLog(db(), a));
    GameOpenLogQP again = logRow("17000000000701", 7, "2030-06-02", 2);
    // Only the index differs from the first row, so game id and issue collide: 1062 is the
    // server's duplicate-key error, passed on unchanged.
    lib::Error err = InsertOpenLog(db(), again);
    EXPECT_EQ(err.Code(), 1062u) << err.Message();
    GameOpenLogQP otherGame = again;
    otherGame.GameID = 19;
    EXPECT_FALSE(InsertOpenLog(db(), otherGame)) << "the issue is unique per game id";

    // An existing table is left as it is, even without its unique index.
    ASSERT_FALSE(db().Exec("DROP INDEX idx_game_id_issue ON game_open_log_qp", {}));
    ASSERT_FALSE(GameOpenLogQP::Init(qznn::testdb::Db()));
    // Position 1 is idx_game_id_issue, right after PRIMARY. The other lookups must still be there,
    // and Init must not have put the unique one back.
    all.erase(all.begin() + 1);
    EXPECT_EQ(indexes(), all);
}

// Servers starting together on a fresh database all find the table missing; those whose creation
// then finds it made must carry on (a fatal end here once stopped a server at start-up).
TEST_F(OpenLogTest, InitsRacingOnAFreshDatabaseAllSucceedAndTheTableGetsItsUniqueIndex) {
    // The overlap depends on thread timing, so several rounds raise the chance that the creations
    // really collide.
    for (int attempt = 0; attempt < 5; ++attempt) {
        ASSERT_FALSE(db().Exec("DROP TABLE IF EXISTS `game_open_log_qp`", {}));
        // A start gate: each thread counts down and spins until zero, so the Init calls begin
        // almost together. The count must equal the number of threads; a larger one would leave
        // them spinning forever.
        std::atomic<int> waiting{6};
        std::vector<lib::Error> errors(6);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < errors.size(); ++i)
            threads.emplace_back([&, i] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                // Each thread writes only its own slot, and the slots are read after the joins, so
                // no lock is needed. The index is captured by value because the loop variable
                // moves on.
                errors[i] = GameOpenLogQP::Init(qznn::testdb::Db());
            });
        for (auto& t : threads) t.join();
        for (const auto& err : errors) EXPECT_FALSE(err) << err.Message();
        EXPECT_THAT(indexes(), ::testing::Contains("idx_game_id_issue/0"));
    }
}

TEST_F(OpenLogTest, LargestIndexOfDayAndRoomSkipsDeletedRows) {
    // Starts at -1 so that the 0 expected for an empty day proves the function wrote its result.
    int32_t max = -1;
    ASSERT_FALSE(MaxOpenLogIndex(db(), "2030-06-02", 3, max));
    EXPECT_EQ(max, 0) << "no rows";
    // The rows of room 4 (7) and of the day before (9) carry larger indexes than the 2 expected
    // for room 3, so a missing room or day condition would show.
    for (auto [issue, room, day, index] :
         std::initializer_list<std::tuple<const char*, int32_t, const char*, int32_t>>{
             {"a1", 3, "2030-06-02", 1},
             {"a2", 3, "2030-06-02", 2},
             {"b1", 4, "2030-06-02", 7},
             {"c1", 3, "2030-06-01", 9}}) {
        GameOpenLogQP r = logRow(issue, room, day, index);
        ASSERT_FALSE(InsertOpenLog(db(), r));
    }
    // Index 3 would be the answer if deleted rows counted; with the row marked, the maximum stays
    // 2. Opening a2 afterwards must not hide it either.
    GameOpenLogQP deleted = logRow("a3", 3, "2030-06-02", 3);
    ASSERT_FALSE(InsertOpenLog(db(), deleted));
    markDeleted(deleted.ID);
    ASSERT_FALSE(db().Exec("UPDATE game_open_log_qp SET is_open = 1 WHERE issue = 'a2'", {}));
    ASSERT_FALSE(MaxOpenLogIndex(db(), "2030-06-02", 3, max));
    EXPECT_EQ(max, 2);
    ASSERT_FALSE(MaxOpenLogIndex(db(), "2030-06-02", 4, max));
    EXPECT_EQ(max, 7);
}

TEST_F(OpenLogTest, ReadBackByIssue) {
    GameOpenLogQP r = logRow("17000000000702", 7, "2030-06-02", 2);
    ASSERT_FALSE(InsertOpenLog(db(), r));
    GameOpenLogQP got;
    ASSERT_FALSE(GetOpenLogByIssue(db(), "17000000000702", 7, got));
    EXPECT_EQ(got.ID, r.ID);
    EXPECT_EQ(got.GameName, "抢庄牛牛");
    EXPECT_EQ(got.GameID, 18);
    EXPECT_EQ(got.DayStr, "2030-06-02");
    EXPECT_EQ(got.Index, 2);
    EXPECT_EQ(got.OpenNumber4, "15,16,17,18,19");
    EXPECT_EQ(got.Hash, r.Hash);
    EXPECT_EQ(got.OpenTime, r.OpenTime);
    EXPECT_EQ(got.IsOpen, 0);
    EXPECT_FALSE(got.DeletedAt.has_value());
    EXPECT_EQ(got.CreatedAt, r.CreatedAt);

    EXPECT_TRUE(GetOpenLogByIssue(db(), "17000000000799", 7, got).IsNotFound());
    markDeleted(r.ID);
    EXPECT_TRUE(GetOpenLogByIssue(db(), "17000000000702", 7, got).IsNotFound()) << "a deleted row is gone";
}

// One issue can name rounds of two rooms (room 11 index 123, room 111 index 23); on a table
// without the unique index, or under two game ids, both rows exist and each room reads its own.
TEST_F(OpenLogTest, ReadBackByIssueTakesTheRoomsOwnRow) {
    // The other game id lets both rows pass the unique index. Room 111 goes in first, so a read by
    // issue alone could return its row to room 11.
    GameOpenLogQP first = logRow("17000000001112", 111, "2030-06-02", 23);
    first.GameID = 19;
    ASSERT_FALSE(InsertOpenLog(db(), first));
    GameOpenLogQP mine = logRow("17000000001112", 11, "2030-06-02", 123);
    ASSERT_FALSE(InsertOpenLog(db(), mine));
    GameOpenLogQP got;
    ASSERT_FALSE(GetOpenLogByIssue(db(), "17000000001112", 11, got));
    EXPECT_EQ(got.ID, mine.ID);
    ASSERT_FALSE(GetOpenLogByIssue(db(), "17000000001112", 111, got));
    EXPECT_EQ(got.ID, first.ID);
    EXPECT_TRUE(GetOpenLogByIssue(db(), "17000000001112", 12, got).IsNotFound());
}

// Each q row breaks exactly one condition: open, undeleted, room or period. All rows share one day
// string, so only open_time can put q4 outside the period.
TEST_F(OpenLogTest, PublicListShowsOpenUndeletedRowsOfTheRoomAndPeriod) {
    const std::optional<Time> parsed = ParseLocalTime("2030-06-02 00:00:00");
    ASSERT_HAS_VALUE(parsed);
    const Time base = *parsed;
    struct Seed {
        const char* issue;
        int32_t room;
        Time open;
        int isOpen;
        bool deleted;
    } seeds[] = {
        {"p1", 9, base, 1, false},
        {"p2", 9, base + 5h, 1, false},
        {"p3", 9, base + 23h + 59min + 59s, 1, false},
        {"q1", 9, base + 6h, 0, false},   // not opened by an operator
        {"q2", 9, base + 7h, 1, true},    // deleted
        {"q3", 10, base + 8h, 1, false},  // another room
        {"q4", 9, base + 24h, 1, false},  // next day
    };
    for (const auto& s : seeds) {
        GameOpenLogQP r = logRow(s.issue, s.room, "2030-06-02", 1);
        r.OpenTime = s.open;
        ASSERT_FALSE(InsertOpenLog(db(), r));
        ASSERT_FALSE(db().Exec("UPDATE game_open_log_qp SET is_open = ? WHERE id = ?", {s.isOpen, r.ID}));
        if (s.deleted) markDeleted(r.ID);
    }
    // Both ends are inclusive: p1 at 00:00:00 and p3 at 23:59:59 are counted, while q4 at the next
    // midnight is one second too late.
    const Time end = base + 24h - 1s;
    int64_t count = 0;
    ASSERT_FALSE(CountOpenRecords(db(), 9, base, end, count));
    EXPECT_EQ(count, 3);
    std::vector<GameOpenLogQP> list;
    // Pages run from the latest open time back: with size 2 the first holds p3 and p2, the second
    // the remaining p1.
    ASSERT_FALSE(ListOpenRecords(db(), 9, base, end, Page::Of(1, 2), list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Issue, "p3");
    EXPECT_EQ(list[1].Issue, "p2");
    ASSERT_FALSE(ListOpenRecords(db(), 9, base, end, Page::Of(2, 2), list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Issue, "p1");
}

}  // namespace
}  // namespace qznn::store::testing
