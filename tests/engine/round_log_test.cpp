// Issues and the open log on the test MariaDB; stored hands back to cards.
#include "engine/round_log.hpp"

#include "deal/hash_chain.hpp"
#include "engine_fixture.hpp"
#include "lib/encoding.hpp"
#include "store/open_log.hpp"

#include "../common/has_value.hpp"

#include <gtest/gtest.h>

namespace qznn::engine::testing {
namespace {

using std::chrono::system_clock;

// Set as the configured seed prefix for the suite and passed straight to BuildChain in a test
// below. Both uses must share one value, or the hashes compared there differ.
const std::string kSeedPrefix = "0123456789abcdef0123456789abcdef";
const std::string kDealKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class RoundLogTest : public EngineTest {
  protected:
    static void SetUpTestSuite() {
        EngineTest::SetUpTestSuite();
        lib::config::SetOverride("hashgen.seed_prefix", kSeedPrefix);
        ASSERT_FALSE(store::GameOpenLogQP::Init(qznn::testdb::Db()));
    }
    void SetUp() override {
        EngineTest::SetUp();
        qznn::testdb::Db().Exec("DELETE FROM game_open_log_qp", {});
    }
    // A fixed local instant on `date` ("YYYY-MM-DD"), with the date's chain cached.
    static system_clock::time_point at(const std::string& date, int hour) {
        std::tm tm{};
        strptime((date + " " + std::to_string(hour) + ":00:00").c_str(), "%Y-%m-%d %H:%M:%S", &tm);
        tm.tm_isdst = -1;
        deal::cacheHash(date);
        return system_clock::from_time_t(std::mktime(&tm));
    }
    static int64_t unix(system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    }
};

TEST_F(RoundLogTest, IssuesCountPerRoomAndDayAndLogTheChainsHands) {
    const auto t = at("2026-03-04", 10);
    const lib::Result<std::string> first = CollectOpenNum(qznn::testdb::Db(), 7, kRoomTypePaid, kDealKey, t);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, std::to_string(unix(t)) + "0701");
    const lib::Result<std::string> second =
        CollectOpenNum(qznn::testdb::Db(), 7, kRoomTypePaid, kDealKey, t + std::chrono::seconds(1));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, std::to_string(unix(t) + 1) + "0702");
    // Another room starts at 1 on the same day; the same room starts again at 1 the next day.
    const lib::Result<std::string> other = CollectOpenNum(qznn::testdb::Db(), 8, kRoomTypeFree, kDealKey, t);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(*other, std::to_string(unix(t)) + "0801");
    const auto nextDay = at("2026-03-05", 9);
    const lib::Result<std::string> fresh =
        CollectOpenNum(qznn::testdb::Db(), 7, kRoomTypePaid, kDealKey, nextDay);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(*fresh, std::to_string(unix(nextDay)) + "0701");

    // The row holds what the chain gives for that day, room and index.
    store::GameOpenLogQP row;
    ASSERT_FALSE(store::GetOpenLogByIssue(qznn::testdb::Db(), *second, 7, row));
    auto key = deal::DecodeDealKey(kDealKey);
    ASSERT_HAS_VALUE(key);
    lib::Result<deal::OpenNumber> want = deal::GetOpenNumber("2026-03-04", 7, *key, 2);
    ASSERT_TRUE(want) << want.error();
    EXPECT_EQ(row.RoomID, 7);
    EXPECT_EQ(row.RoomType, kRoomTypePaid);
    EXPECT_EQ(row.GameID, 18);
    EXPECT_EQ(row.GameName, "抢庄牛牛");
    EXPECT_EQ(row.DayStr, "2026-03-04");
    EXPECT_EQ(row.Index, 2);
    EXPECT_EQ(row.IsOpen, 0);
    EXPECT_EQ(row.Hash, want->hash);
    EXPECT_EQ((std::vector<std::string>{row.OpenNumber1, row.OpenNumber2, row.OpenNumber3, row.OpenNumber4,
                                        row.OpenNumber5}),
              want->hands);
    ASSERT_HAS_VALUE(row.OpenTime);
    EXPECT_EQ(unix(*row.OpenTime), unix(t) + 1);
}

// A day whose chain nobody has built yet (the refresher has not run): its first round builds it
// instead of being refused with "not exists:on_<date>".
TEST_F(RoundLogTest, FirstRoundOfADayWithoutItsChainBuildsIt) {
    const auto t = system_clock::from_time_t(86400 * 400 + 43200);
    const std::string day = deal::LocalDate(t);
    ASSERT_FALSE(deal::ChainCache().Get(deal::ChainKey(day)).has_value());
    const lib::Result<std::string> issue = CollectOpenNum(qznn::testdb::Db(), 9, kRoomTypePaid, kDealKey, t);
    ASSERT_TRUE(issue) << issue.error();
    store::GameOpenLogQP row;
    ASSERT_FALSE(store::GetOpenLogByIssue(qznn::testdb::Db(), *issue, 9, row));
    EXPECT_EQ(row.DayStr, day);
    const auto chain = deal::BuildChain(kSeedPrefix, day);
    EXPECT_EQ(row.Hash, lib::HexEncode((*chain)[static_cast<std::size_t>(deal::kMaxIndex - row.Index)]));
}

TEST_F(RoundLogTest, PublishedRowsStillCountAndRefusalsWriteNothing) {
    const auto t = at("2026-03-04", 11);
    const lib::Result<std::string> first = CollectOpenNum(qznn::testdb::Db(), 9, kRoomTypePaid, kDealKey, t);
    ASSERT_TRUE(first) << first.error();
    ASSERT_FALSE(
        qznn::testdb::Db().Exec("UPDATE game_open_log_qp SET is_open = 1 WHERE issue = ?", {*first}));
    const lib::Result<std::string> second =
        CollectOpenNum(qznn::testdb::Db(), 9, kRoomTypePaid, kDealKey, t + std::chrono::seconds(5));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->substr(second->size() - 4), "0902");

    // The same second, room and index again: the unique issue refuses it, and it is drawn again
    // in the next second.
    qznn::testdb::Db().Exec("DELETE FROM game_open_log_qp WHERE issue = ?", {*second});
    qznn::testdb::Db().Exec("UPDATE game_open_log_qp SET `index` = 0 WHERE issue = ?", {*first});
    const lib::Result<std::string> dup = CollectOpenNum(qznn::testdb::Db(), 9, kRoomTypePaid, kDealKey, t);
    ASSERT_TRUE(dup) << dup.error();
    EXPECT_EQ(*dup, std::to_string(unix(t) + 1) + "0901");

    // A malformed key: refused before anything is written.
    int64_t before = 0;
    qznn::testdb::Db().Count("SELECT count(*) FROM game_open_log_qp", {}, before);
    const lib::Result<std::string> badKey = CollectOpenNum(qznn::testdb::Db(), 9, kRoomTypePaid, "zz", t);
    EXPECT_FALSE(badKey);
    int64_t after = 0;
    qznn::testdb::Db().Count("SELECT count(*) FROM game_open_log_qp", {}, after);
    EXPECT_EQ(after, before);
}

// Room 11's round 123 and room 111's round 23 of the same second have one issue: the second to be
// drawn is drawn again a second later, keeping its index, and its row is the one read back.
TEST_F(RoundLogTest, AnIssueAnotherRoomHoldsIsDrawnAgainInTheNextSecond) {
    const auto t = at("2026-03-04", 12);
    store::GameOpenLogQP earlier;
    earlier.Issue = "earlier";
    earlier.RoomID = 11;
    earlier.GameID = kOpenLogGameID;
    earlier.DayStr = "2026-03-04";
    earlier.Index = 122;
    ASSERT_FALSE(store::InsertOpenLog(qznn::testdb::Db(), earlier));
    const lib::Result<std::string> other =
        CollectOpenNum(qznn::testdb::Db(), 111, kRoomTypePaid, kDealKey, t);
    ASSERT_TRUE(other) << other.error();
    ASSERT_FALSE(
        qznn::testdb::Db().Exec("UPDATE game_open_log_qp SET `index` = 23 WHERE issue = ?", {*other}));
    ASSERT_FALSE(qznn::testdb::Db().Exec("UPDATE game_open_log_qp SET issue = ? WHERE issue = ?",
                                         {FormatIssue(unix(t), 111, 23), *other}));

    const lib::Result<std::string> issue = CollectOpenNum(qznn::testdb::Db(), 11, kRoomTypePaid, kDealKey, t);
    ASSERT_TRUE(issue) << issue.error();
    EXPECT_EQ(*issue, FormatIssue(unix(t) + 1, 11, 123));
    store::GameOpenLogQP row;
    ASSERT_FALSE(store::GetOpenLogByIssue(qznn::testdb::Db(), *issue, 11, row));
    EXPECT_EQ(row.Index, 123);
    ASSERT_HAS_VALUE(row.OpenTime);
    EXPECT_EQ(unix(*row.OpenTime), unix(t) + 1);
}

TEST(IssueFormat, IndexAndRoomTakeAtLeastTwoDigits) {
    // Two digits are a minimum width, not a limit: room 123 stays whole and index 4 becomes 04. In
    // the last case room 5 becomes 05 and index 100 keeps its three digits.
    EXPECT_EQ(FormatIssue(1700000000, 123, 4), "170000000012304");
    EXPECT_EQ(FormatIssue(1700000000, 7, 3), "17000000000703");
    EXPECT_EQ(FormatIssue(1700000000, 5, 100), "170000000005100");
}

TEST(OpenNumList, StoredNumbersBecomeCardsInOrder) {
    // A number n from 0 to 51 gives suit n / 13 + 1 and card n % 13 + 1. So 25 is suit 2, card 13,
    // and 51 is suit 4, card 13.
    EXPECT_EQ(getOpenNumList("0,12,13,51,25"),
              (std::vector<Card>{{1, 1}, {1, 13}, {2, 1}, {4, 13}, {2, 13}}));
    // Unparsable pieces count as -1 (suit 1, number 0); an empty text is one such piece.
    EXPECT_EQ(getOpenNumList(""), (std::vector<Card>{{1, 0}}));
    // A bad piece keeps its place in the list, so the cards after it don't shift; a leading plus
    // sign is accepted, and +4 reads as 4.
    EXPECT_EQ(getOpenNumList("3,x,+4"), (std::vector<Card>{{1, 4}, {1, 0}, {1, 5}}));
}

TEST(OpenNumList, OnlyFiveRealCardsMakeAHand) {
    auto hand = HandFromText("0,12,13,51,25");
    ASSERT_HAS_VALUE(hand);
    EXPECT_EQ(hand->Card4, (Card{4, 13}));
    for (const char* bad :
         {"", "1,2,3,4", "1,2,3,4,5,6", "1,2,3,4,52", "1,2,3,4,-1", "1,2,a,4,5", "1,2,3,4,"})
        EXPECT_FALSE(HandFromText(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qznn::engine::testing
