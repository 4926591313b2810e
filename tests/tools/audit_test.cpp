// The deal auditor as operators run it: build/qznn-audit against a private schema holding rounds
// logged the way the round log writes them (open-log row from the cached chain, then one order per
// seated chair with its hand), then with single rows altered in the database.
#include "audit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../store/store_fixture.hpp"
#include "deal/hash_chain.hpp"
#include "lib/hash.hpp"
#include "run_tool.hpp"
#include "store/game_order.hpp"
#include "store/open_log.hpp"

namespace qznn::store::testing {
namespace {

// The same two values go into this process's overrides and into the child's config.yaml, so the
// rounds logged here and the tool's own calculation start from the same secrets.
constexpr const char* kSeedPrefix = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
constexpr const char* kDealKey = "00112233445566778899aabbccddeeff102132435465768798a9bacbdcedfe0f";

using tools::testing::ToolRun;

// Rows are written in this process and judged by a child process, which sees them through the
// shared schema. The suite is set up once, so the two tests that log rounds empty both tables at
// their end; leftover rounds would change what a later check reads.
class Audit : public StoreTest {
  protected:
    // Hides the base fixture's function of the same name, so the base must be called explicitly,
    // and first: the schema name used further down comes from it.
    static void SetUpTestSuite() {
        StoreTest::SetUpTestSuite();
        lib::config::SetOverride("hashgen.seed_prefix", kSeedPrefix);
        lib::config::SetOverride("hashgen.deal_key", kDealKey);
        // The store calls return something that tests true on error, which is why success is
        // asserted with ASSERT_FALSE throughout.
        ASSERT_FALSE(GameOrder::Init(qznn::testdb::Db()));
        ASSERT_FALSE(GameOpenLogQP::Init(qznn::testdb::Db()));
        // The child reads the server's configuration: the file names the secrets, the WEB_*
        // environment (pointed at this process's schema) the database.
        dir_ = std::filesystem::path(QZNN_BINARY_DIR) / fmt::format("audit_test_{}", ::getpid());
        std::filesystem::create_directories(dir_);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a child can read it.
        std::ofstream(dir_ / "config.yaml")
            << "hashgen:\n  seed_prefix: " << kSeedPrefix << "\n  deal_key: " << kDealKey << "\n";
        setenv("WEB_DB_NAME", schema_.c_str(), 1);
        // Taken once and reused for the cached chain, the logged rows and the --from argument, so
        // the three agree even if the date changes while the suite runs.
        day_ = deal::LocalDate(std::chrono::system_clock::now());
        deal::cacheHash(day_);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    // One round as the round log and round start write it: the next index of the day, the deal
    // from the cached chain, the open-log row, then an order for each seated chair.
    static std::string logRound(int32_t room, std::initializer_list<int> chairs, uint32_t firstUser) {
        int32_t maxIndex = 0;
        // The index counts per room and day: three calls for room 7 give 1, 2 and 3, and a first
        // call for room 8 gives 1 again.
        EXPECT_FALSE(MaxOpenLogIndex(db(), day_, room, maxIndex));
        const int index = maxIndex + 1;
        const auto key = deal::DecodeDealKey(kDealKey).value_or(deal::DealKey{});
        const lib::Result<deal::OpenNumber> deal = deal::GetOpenNumber(day_, room, key, index);
        EXPECT_TRUE(deal) << deal.error();
        const auto now = std::chrono::system_clock::now();
        GameOpenLogQP row;
        // Rounds logged within the same second share the leading timestamp, so the padded room and
        // index keep their issues apart: room 7, index 2 ends in 0702.
        row.Issue = fmt::format("{}{:02d}{:02d}", std::chrono::system_clock::to_time_t(now), room, index);
        row.RoomID = room;
        row.RoomType = 2;
        row.GameID = 18;
        row.GameName = "抢庄牛牛";
        row.DayStr = day_;
        row.Index = index;
        // The five hands are logged whatever chairs are seated. Columns count from 1 and chairs
        // from 0, so chair 2's hand is open_number3.
        row.OpenNumber1 = deal->hands[0];
        row.OpenNumber2 = deal->hands[1];
        row.OpenNumber3 = deal->hands[2];
        row.OpenNumber4 = deal->hands[3];
        row.OpenNumber5 = deal->hands[4];
        row.Hash = deal->hash;
        row.OpenTime = now;
        EXPECT_FALSE(InsertOpenLog(db(), row));
        uint32_t user = firstUser;
        // Users are numbered by position in the list, not by chair: chairs {0, 2, 4} from 7001
        // become users 7001, 7002 and 7003. Insertion follows the list too, and the alteration
        // test relies on that when it picks orders by id.
        for (int chair : chairs) {
            GameOrder o;
            o.UserID = user++;
            o.RoomID = static_cast<uint32_t>(room);
            o.RoomType = 2;
            o.Issue = row.Issue;
            o.OpenNumber = deal->hands[static_cast<std::size_t>(chair)];
            o.BaseAmount = lib::Decimal(3);
            o.GameID = 1;
            EXPECT_FALSE(InsertGameOrder(db(), o));
        }
        return row.Issue;
    }

    // The command changes into the suite's directory first, so configFile is a bare name resolved
    // there.
    static ToolRun audit(const std::string& args, const std::string& configFile = "config.yaml") {
        return tools::testing::RunCommand(fmt::format("cd '{}' && '{}/qznn-audit' {} --config {}",
                                                      dir_.string(), QZNN_BINARY_DIR, args, configFile));
    }
    static ToolRun check(const std::string& extra = "") {
        return audit("check --from " + day_ + " " + extra);
    }

    // Gives the first column of the first row, or an empty string when no row matches or the
    // column yields no text.
    static std::string scalar(const std::string& sql, const Args& args) {
        std::vector<Row> rows;
        EXPECT_FALSE(db().Query(sql, args, rows));
        return rows.empty() ? "" : rows[0].Text(rows[0].Columns()[0]).value_or("");
    }

    static inline std::filesystem::path dir_;
    static inline std::string day_;
};

TEST_F(Audit, PassesOnLoggedRoundsAndFailsNamingTheAlteredIssue) {
    const std::string a1 = logRound(7, {0, 2, 4}, 7001);
    const std::string a2 = logRound(7, {1, 3}, 7001);
    const std::string a3 = logRound(7, {0, 1, 2, 3, 4}, 7001);
    const std::string b1 = logRound(8, {0, 1}, 7101);

    // The seated chairs add up to 3 + 2 + 5 + 2 = 12 orders over four rounds.
    ToolRun ok = check();
    ASSERT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(ok.out.find("audit passed: 4 rounds and 12 orders of 1 days"), std::string::npos) << ok.out;
    // The output must not reveal either secret, even on a passing run.
    EXPECT_EQ(ok.out.find(kSeedPrefix), std::string::npos);
    EXPECT_EQ(ok.out.find(kDealKey), std::string::npos);

    const std::string orders = QuoteIdent(GameOrder::Table());
    // A real hand dealt in another room, so the altered column stays well formed and only a
    // comparison with the deal can expose it.
    const std::string otherHand = scalar("SELECT open_number1 FROM game_open_log_qp WHERE issue = ?", {b1});
    // The lowest id of a3 is the order of chair 0; the query after it skips one row and so reads
    // the hand of chair 1.
    const std::string firstOrder = scalar("SELECT min(id) FROM " + orders + " WHERE issue = ?", {a3});
    const std::string secondHand =
        scalar("SELECT open_number FROM " + orders + " WHERE issue = ? ORDER BY id LIMIT 1 OFFSET 1", {a3});

    struct Alteration {
        const char* name;
        std::string table, column, where;
        Args key;
        std::string value;
        std::string issue, reason;
    };
    // Round a2 seats chairs 1 and 3 only, so altering chair 2's hand shows that the log is checked
    // even where no order holds the hand. The forged hash is a well-formed SHA-256 digest. In the
    // last case both orders hold a hand the deal did give, so the fault shows only when orders of
    // one round are compared with each other.
    const Alteration cases[] = {
        {"a hand of the log",
         "game_open_log_qp",
         "open_number3",
         "issue = ?",
         {a2},
         otherHand,
         a2,
         "open_number3 (chair 2) is not the hand the deal gives"},
        {"the hash of the log",
         "game_open_log_qp",
         "hash",
         "issue = ?",
         {a2},
         lib::HexEncode(lib::KeyDataSHA256(std::string_view("forged"))),
         a2,
         "hash is not the chain link of its index"},
        {"an order's hand",
         orders,
         "open_number",
         "id = ?",
         {firstOrder},
         "0,1,2,3,4",
         a3,
         "holds a hand the deal did not give"},
        {"an order holding another chair's hand",
         orders,
         "open_number",
         "id = ?",
         {firstOrder},
         secondHand,
         a3,
         "holds the same hand as order"},
    };
    for (const auto& c : cases) {
        // Table and column names cannot be bound as parameters, so they are formatted into the
        // text while the values stay bound.
        const std::string sel = fmt::format("SELECT `{}` FROM {} WHERE {}", c.column, c.table, c.where);
        const std::string upd = fmt::format("UPDATE {} SET `{}` = ? WHERE {}", c.table, c.column, c.where);
        const std::string saved = scalar(sel, c.key);
        // The new value comes first because the SET placeholder precedes those of the WHERE
        // clause.
        Args args{c.value};
        args.insert(args.end(), c.key.begin(), c.key.end());
        ASSERT_FALSE(db().Exec(upd, args)) << c.name;

        ToolRun bad = check();
        // Exit status 1 means the audit ran and found a mismatch; a refusal to run gives 2.
        EXPECT_EQ(bad.status, 1) << c.name << "\n" << bad.out;
        EXPECT_NE(bad.out.find("FAIL issue " + c.issue), std::string::npos) << c.name << "\n" << bad.out;
        EXPECT_NE(bad.out.find(c.reason), std::string::npos) << c.name << "\n" << bad.out;
        EXPECT_NE(bad.out.find("audit FAILED"), std::string::npos) << c.name;
        // The other rounds stay clean: only the altered issue is named.
        for (const std::string& other : {a1, b1})
            EXPECT_EQ(bad.out.find("FAIL issue " + other), std::string::npos);

        // Puts the saved value back so the next case starts from passing data; the last two cases
        // alter the same order. The check after the loop confirms the restoration.
        Args back{saved};
        back.insert(back.end(), c.key.begin(), c.key.end());
        ASSERT_FALSE(db().Exec(upd, back));
    }
    ASSERT_EQ(check().status, 0);

    // A hidden (soft-deleted) row is still a dealt round and still checked; a removed one leaves a gap.
    ASSERT_FALSE(db().Exec("UPDATE game_open_log_qp SET deleted_at = now() WHERE issue = ?", {a1}));
    ToolRun hidden = check();
    EXPECT_EQ(hidden.status, 0) << hidden.out;
    EXPECT_NE(hidden.out.find("audit passed: 4 rounds"), std::string::npos) << hidden.out;
    ASSERT_FALSE(db().Exec("DELETE FROM game_open_log_qp WHERE issue = ?", {a2}));
    ToolRun gap = check();
    EXPECT_EQ(gap.status, 1) << gap.out;
    // The gap is reported on the round that follows it: with index 2 of room 7 gone, a3 at index 3
    // is named and the missing range is 2 to 2.
    EXPECT_NE(gap.out.find("FAIL issue " + a3 + " (room 7, day " + day_ + ", index 3): indices 2 to 2"),
              std::string::npos)
        << gap.out;
    ASSERT_FALSE(db().Exec("DELETE FROM game_open_log_qp", {}));
    ASSERT_FALSE(db().Exec("DELETE FROM " + orders, {}));
}

TEST_F(Audit, CommitmentIsWhatEveryRoundHashesForwardTo) {
    const std::string issue = logRound(9, {0}, 7201);
    logRound(9, {0}, 7201);
    const std::string last = logRound(9, {0}, 7201);

    ToolRun c = audit("commit --date " + day_);
    ASSERT_EQ(c.status, 0) << c.out;
    // One line of output: the date, a space, 64 hex digits and a newline.
    ASSERT_EQ(c.out.size(), day_.size() + 1 + 64 + 1) << c.out;
    const std::string commitment = c.out.substr(day_.size() + 1, 64);

    // What a player does with a published round: hash it `index` times.
    for (const std::string& is : {issue, last}) {
        GameOpenLogQP row;
        ASSERT_FALSE(GetOpenLogByIssue(db(), is, 9, row));
        // Index 1 is hashed once and index 3 three times, and both must arrive at the same value.
        // Hashing a published round therefore leads to earlier links, never to later ones.
        EXPECT_EQ(audit::HashForward(row.Hash, row.Index), commitment) << is;
    }
    // The commitment depends on the date: another day's differs.
    ToolRun other = audit("commit --date 2020-01-01");
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.out.find(commitment), std::string::npos);

    ToolRun published = check("--commitment " + day_ + "=" + commitment);
    EXPECT_EQ(published.status, 0) << published.out;
    // Sixty-four hex digits form a valid argument, so the run goes ahead and fails with 1, unlike
    // the too short "abc" that is refused with 2.
    ToolRun wrong = check("--commitment " + day_ + "=" + std::string(64, 'e'));
    EXPECT_EQ(wrong.status, 1) << wrong.out;
    EXPECT_NE(wrong.out.find("FAIL day " + day_ + ": the published commitment"), std::string::npos)
        << wrong.out;
    // Each round is then measured against the published value and named.
    EXPECT_NE(wrong.out.find("FAIL issue " + issue + " (room 9, day " + day_ +
                             ", index 1): hash hashed 1 times does not give the day's commitment"),
              std::string::npos)
        << wrong.out;
    ASSERT_FALSE(db().Exec("DELETE FROM game_open_log_qp", {}));
    ASSERT_FALSE(db().Exec("DELETE FROM " + QuoteIdent(GameOrder::Table()), {}));
}

// Bad arguments and bad configuration end with status 2, which keeps them distinct from a failed
// audit. February 2024 has 29 days, so the 30th tests the calendar and not just the format.
TEST_F(Audit, RefusesToRunWithoutWhatItNeeds) {
    struct Case {
        const char* args;
        const char* says;
    } cases[] = {
        {"check", "check needs --from"},
        {"check --from 2024-02-30", "not a date"},
        {"check --from 2024-03-02 --to 2024-03-01", "--to is before --from"},
        {"verify", "unknown mode"},
        {"check --from 2024-03-01 --commitment 2024-03-01=abc", "--commitment wants"},
    };
    for (const auto& c : cases) {
        ToolRun r = audit(c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    }
    // A malformed deal key is named, never shown.
    std::ofstream(dir_ / "bad.yaml") << "hashgen:\n  seed_prefix: " << kSeedPrefix
                                     << "\n  deal_key: 0badc0de\n";
    // Mode and date are valid here, which leaves the 8-digit key, where the working one has 64, as
    // the reason for refusal.
    ToolRun r = audit("check --from " + day_, "bad.yaml");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("hashgen.deal_key"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("0badc0de"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qznn::store::testing
