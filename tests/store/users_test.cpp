/*
 * Checks the statements on player accounts against a real users table: lookups by id, id list and
 * token, and the moves of money between spendable and frozen columns. Freezing and settling share
 * one table-driven runner that sets the columns, runs the statement in a transaction and compares
 * both pairs of columns. The users table is not emptied between tests, so each test takes account
 * ids of its own, and a new case must not reuse one. A refused money move is no error; it shows
 * only in a changed-row count of 0.
 */
#include "store/game_order.hpp"
#include "store/user.hpp"
#include "store_fixture.hpp"

#include "../common/has_value.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace qznn::store::testing {
namespace {

using lib::Decimal;

// One money move with the state before and after it. Amounts are decimal text, so no binary
// rounding gets in on the way to the database; affected is 1 for a move made and 0 for one
// refused.
struct FundsCase {
    const char* name;
    Funds funds;
    const char* spendable;  // before
    const char* frozen;     // before
    const char* amount;
    int64_t affected;
    const char* spendableAfter;
    const char* frozenAfter;
};

class UsersTest : public StoreTest {
  protected:
    using MoneyStatement = lib::Error (*)(Executor&, Funds, uint32_t, const Decimal&, ExecResult*,
                                          std::source_location);

    // Each case on an account of its own (ids from firstId): set the columns, run the statement
    // in a transaction, compare both pairs of columns and the changed-row count.
    static void runFundsCases(const std::vector<FundsCase>& cases, uint32_t firstId,
                              MoneyStatement statement) {
        uint32_t id = firstId;
        for (const auto& c : cases) {
            // Chooses the pair under test: balance with balance_qznn, or credits with
            // credits_qznn. The spendable column of the other pair starts at 1, so a statement
            // touching the wrong pair is noticed.
            const bool paid = c.funds == Funds::kBalance;
            addUser(id, 1, paid ? c.spendable : "1", paid ? "1" : c.spendable);
            // addUser does not set the frozen columns, so the starting amount needs an update of
            // its own.
            ASSERT_FALSE(db().Exec(paid ? "UPDATE users SET balance_qznn = ? WHERE id = ?"
                                        : "UPDATE users SET credits_qznn = ? WHERE id = ?",
                                   {c.frozen, id}));
            ExecResult r;
            // A function pointer carries no default arguments, so the result and the source
            // location have to be passed explicitly.
            lib::Error err = db().Transaction([&](Tx& tx) {
                return statement(tx, c.funds, id, Decimal::Must(c.amount), &r,
                                 std::source_location::current());
            });
            ASSERT_FALSE(err) << c.name << ": " << err.Message();
            User u = row(id);
            // The transaction succeeds for a refused move as well, so the count is what tells the
            // two apart; a caller that ignored it would take a refusal for a payment.
            EXPECT_EQ(r.affected, c.affected) << c.name;
            EXPECT_EQ((paid ? u.Balance : u.Credits).StringFixed(2), c.spendableAfter) << c.name;
            EXPECT_EQ((paid ? u.BalanceQZNN : u.CreditsQZNN).StringFixed(2), c.frozenAfter) << c.name;
            // the other pair of columns never moves
            EXPECT_EQ((paid ? u.Credits : u.Balance).StringFixed(2), "1.00") << c.name;
            EXPECT_TRUE((paid ? u.CreditsQZNN : u.BalanceQZNN).IsZero()) << c.name;
            // A fresh account per case keeps one case's money out of the next.
            ++id;
        }
    }

    // Goes through the list lookup, which does not filter on status. An empty result is recorded
    // as a failure and yields a blank user, since front() on an empty vector is undefined.
    static User row(uint32_t id) {  // the row whatever its status
        std::vector<User> users;
        EXPECT_FALSE(GetUserByIDList(qznn::testdb::Db(), {id}, users));
        EXPECT_EQ(users.size(), 1u);
        return users.empty() ? User{} : users.front();
    }
};

TEST_F(UsersTest, LookupsHonourStatusAndTellNotFoundApart) {
    addUser(900100, 1, "12.50", "7", "tk-900100");
    addUser(900101, 0, "3", "0", "tk-900101");
    ASSERT_FALSE(
        db().Exec("UPDATE users SET pid = 5, nickname = 'nick', head_img = 'h.png', balance_qznn = 1.25 "
                  "WHERE id = 900100",
                  {}));

    User u;
    ASSERT_FALSE(u.GetUserByID(qznn::testdb::Db(), 900100));
    EXPECT_EQ(u.ID, 900100u);
    EXPECT_EQ(u.Pid, 5u);
    EXPECT_EQ(u.Name, "u900100");
    EXPECT_EQ(u.Nickname, "nick");
    EXPECT_EQ(u.HeadImg, "h.png");
    EXPECT_EQ(u.Balance, Decimal::Must("12.5"));
    EXPECT_EQ(u.Credits, Decimal(7));
    EXPECT_EQ(u.BalanceQZNN, Decimal::Must("1.25"));
    EXPECT_EQ(u.Status, 1);

    // A disabled account and an absent one look the same to both single lookups: not found,
    // whether on a plain connection or inside a transaction.
    for (uint32_t invisible : {900101u, 900199u}) {  // disabled, absent
        User v;
        lib::Error err = v.GetUserByID(qznn::testdb::Db(), invisible);
        EXPECT_TRUE(err.IsNotFound()) << invisible << ": " << err.Message();
        std::optional<Tx> tx;
        ASSERT_FALSE(db().Begin(tx));
        ASSERT_HAS_VALUE(tx);
        EXPECT_TRUE(GetUserByIDTx(*tx, invisible, v).IsNotFound()) << invisible;
    }
    std::optional<Tx> tx;
    ASSERT_FALSE(db().Begin(tx));
    ASSERT_HAS_VALUE(tx);
    ASSERT_FALSE(GetUserByIDTx(*tx, 900100, u));
    EXPECT_EQ(u.Balance, Decimal::Must("12.50"));

    std::vector<User> users;
    // The absent id stands between the two present ones, so it must be skipped without ending the
    // read.
    ASSERT_FALSE(GetUserByIDList(qznn::testdb::Db(), {900101, 900199, 900100}, users));
    std::vector<uint32_t> ids;
    for (auto& x : users) ids.push_back(x.ID);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint32_t>{900100, 900101})) << "disabled included, absent skipped";
    // The vector still holds two users from the call before; an empty id list must clear it, not
    // leave old rows.
    ASSERT_FALSE(GetUserByIDList(qznn::testdb::Db(), {}, users));
    EXPECT_TRUE(users.empty());

    // The faces of the same rows: the same accounts, their name and picture, nothing else.
    std::vector<User> faces;
    ASSERT_FALSE(GetUserFacesByIDList(db(), {900101, 900199, 900100}, faces));
    std::map<uint32_t, std::pair<std::string, std::string>> shown;
    for (const auto& f : faces) {
        shown[f.ID] = {f.Name, f.HeadImg};
        // Account 900100 has 12.50 and a token in the table, so a default balance and an empty
        // token show that the faces query leaves them out.
        EXPECT_EQ(f.Balance, Decimal()) << f.ID;
        EXPECT_TRUE(f.Token.empty()) << f.ID;
    }
    EXPECT_EQ(shown, (std::map<uint32_t, std::pair<std::string, std::string>>{{900100, {"u900100", "h.png"}},
                                                                              {900101, {"u900101", ""}}}));
}

// Long lists are read in pieces of a few fixed lengths: whatever the list's length, order,
// repeats and absent ids, each present account comes back once, in id order.
TEST_F(UsersTest, IdListsOfAnyLengthReturnEachRowOnceInIdOrder) {
    constexpr uint32_t kFirst = 901000, kAccounts = 700;
    // MariaDB's sequence table seq_0_to_699 supplies the numbers, creating 700 accounts in one
    // statement. Status alternates with seq % 2, so half of them are disabled and must come back
    // all the same.
    ASSERT_FALSE(
        db().Exec("INSERT INTO users (id, name, status, balance, credits) SELECT ? + seq, "
                  "CONCAT('u', ? + seq), seq % 2, 0, 0 FROM seq_0_to_699",
                  {kFirst, kFirst}));
    struct Case {
        const char* name;
        uint32_t present;  // accounts kFirst .. kFirst + present - 1
        uint32_t absent;   // ids without an account mixed in
        bool repeats;      // every third id given twice
    };
    // The lengths 255, 256 and 257 sit around one piece. With 600 present ids, 200 of them
    // doubled, and 90 absent, the list has 890 entries and must still give 600 rows.
    const Case cases[] = {
        {"one", 1, 0, false},
        {"one below a piece", 255, 0, false},
        {"one piece", 256, 0, false},
        {"one past a piece", 257, 0, false},
        {"absent ids only", 0, 40, false},
        {"several pieces, repeats and absent ids", 600, 90, true},
        {"every account, repeated", kAccounts, 0, true},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> ids;
        for (uint32_t i = 0; i < c.present; ++i) {
            ids.push_back(kFirst + i);
            if (c.repeats && i % 3 == 0) ids.push_back(kFirst + i);
        }
        // These start at 901800, beyond the last account 901699, so none of them can match.
        for (uint32_t i = 0; i < c.absent; ++i) ids.push_back(kFirst + kAccounts + 100 + i);
        // The ids go in descending, so the ascending order expected below cannot simply be the
        // order of the input.
        std::reverse(ids.begin(), ids.end());
        std::vector<uint32_t> want(c.present);
        for (uint32_t i = 0; i < c.present; ++i) want[i] = kFirst + i;

        std::vector<User> users, faces;
        ASSERT_FALSE(GetUserByIDList(db(), ids, users)) << c.name;
        ASSERT_FALSE(GetUserFacesByIDList(db(), ids, faces)) << c.name;
        std::vector<uint32_t> got, gotFaces;
        for (const User& u : users) got.push_back(u.ID);
        for (const User& u : faces) {
            gotFaces.push_back(u.ID);
            EXPECT_EQ(u.Name, "u" + std::to_string(u.ID)) << c.name;
        }
        EXPECT_EQ(got, want) << c.name;
        EXPECT_EQ(gotFaces, want) << c.name;
    }
}

TEST_F(UsersTest, TokenValidity) {
    // Two accounts share this token; the lower id wins, so the answer is the active 900110 and not
    // the disabled 900111.
    addUser(900110, 1, "0", "0", "tk-shared");
    addUser(900111, 0, "0", "0", "tk-shared");  // a later duplicate never wins
    addUser(900112, 0, "0", "0", "tk-disabled");
    // The column's collation ignores case and trailing spaces; a token must still match exactly.
    addUser(900113, 1, "0", "0", "tk-Mixed");
    addUser(900114, 1, "0", "0", "TK-MIXED");
    addUser(900115, 1, "0", "0", "tk-pad ");
    // An empty token from a caller would match this row in the column, and so would blanks, as the
    // collation ignores trailing spaces. The lookup has to answer not found for both.
    addUser(900116, 1, "0", "0", "");  // provisioned without a token
    struct Case {
        std::string token;
        bool valid;
        bool notFound;
        uint32_t id;
    } cases[] = {
        {"tk-shared", true, false, 900110},
        {"tk-disabled", false, false, 900112},
        {"tk-unknown", false, true, 0},
        {"TK-SHARED", false, true, 0},
        {"tk-shared ", false, true, 0},
        {"TK-MIXED", true, false, 900114},  // the later account, not the first in the collation's eyes
        {"tk-Mixed", true, false, 900113},
        {"tk-pad", false, true, 0},
        {"tk-pad ", true, false, 900115},
        {"", false, true, 0},
        {"   ", false, true, 0},
        {" \t", false, true, 0},
    };
    for (const auto& c : cases) {
        User u;
        // There are three outcomes: true for an active account, false without an error for a
        // disabled one, and a not-found error with no value. The disabled case still fills in the
        // user, so its id is 900112, while not found leaves it 0.
        const lib::Result<bool> valid = u.TokenIsValid(qznn::testdb::Db(), c.token);
        // The value may be read only when there is one, hence the test before the dereference.
        EXPECT_EQ(valid && *valid, c.valid) << '"' << c.token << '"';
        EXPECT_EQ(valid.error().IsNotFound(), c.notFound) << '"' << c.token << '"';
        EXPECT_EQ(!valid, c.notFound) << '"' << c.token << '"';
        EXPECT_EQ(u.ID, c.id) << '"' << c.token << '"';
    }
}

// A freeze takes the amount from spendable and adds it to frozen: 100 and 0 become 70 and 30.
// Freezing all 30 of 30 is allowed, but 29.99 is a cent short and both columns stay as they were.
TEST_F(UsersTest, FreezeMovesStakeOnlyWhenSpendableStaysNonNegative) {
    const std::vector<FundsCase> cases = {
        {"part", Funds::kBalance, "100", "0", "30", 1, "70.00", "30.00"},
        {"all", Funds::kBalance, "30", "5", "30", 1, "0.00", "35.00"},
        {"too much", Funds::kBalance, "29.99", "0", "30", 0, "29.99", "0.00"},
        {"free part", Funds::kCredits, "50", "0", "10.5", 1, "39.50", "10.50"},
        {"free too much", Funds::kCredits, "9.99", "1", "10", 0, "9.99", "1.00"},
        // exact cents at the edge of decimal(16,2): a double could not keep them
        {"16 digits", Funds::kBalance, "99999999999999.99", "0", "0.01", 1, "99999999999999.98", "0.01"},
    };
    runFundsCases(cases, 900120, FreezeFunds);
}

// Settling pays back spendable + frozen + amount and empties frozen: 70 + 30 + 45.6 = 145.60. A
// loss of 30.01 is refused, although the spendable 70 could cover it, because only the frozen 30
// may be lost. The long fraction gives 0 + 10 + 1.0133... and is stored as 11.01.
TEST_F(UsersTest, SettlementReturnsWholeFrozenColumnUnlessLossExceedsIt) {
    const std::vector<FundsCase> cases = {
        {"win", Funds::kBalance, "70", "30", "45.6", 1, "145.60", "0.00"},
        {"loss covered", Funds::kBalance, "70", "30", "-30", 1, "70.00", "0.00"},
        {"loss beyond frozen", Funds::kBalance, "70", "30", "-30.01", 0, "70.00", "30.00"},
        {"draw with leftover", Funds::kBalance, "10", "55", "0", 1, "65.00", "0.00"},
        {"free win", Funds::kCredits, "0", "20", "19", 1, "39.00", "0.00"},
        // a share of a pool carries more decimals than the column: the column rounds once
        {"long fraction", Funds::kBalance, "0", "10", "1.0133333333333333", 1, "11.01", "0.00"},
    };
    runFundsCases(cases, 900140, SettleFunds);
}

TEST_F(UsersTest, SetAmountReplacesOneColumn) {
    addUser(900160, 1, "5", "6");
    // Id and amount are passed as text, and the amount replaces the old value instead of being
    // added to it.
    ASSERT_FALSE(SetUserAmount(db(), Funds::kCredits, "900160", "100"));
    User u = row(900160);
    EXPECT_EQ(u.Credits.StringFixed(2), "100.00");
    EXPECT_EQ(u.Balance.StringFixed(2), "5.00");
    ASSERT_FALSE(SetUserAmount(db(), Funds::kBalance, "900160", "0.5"));
    EXPECT_EQ(row(900160).Balance.StringFixed(2), "0.50");

    ExecResult r;
    ASSERT_FALSE(SetUserAmount(db(), Funds::kBalance, "900169", "1", &r)) << "an unknown id is no error";
    EXPECT_EQ(r.affected, 0);
    EXPECT_TRUE(SetUserAmount(db(), Funds::kBalance, "900160", "lots"))
        << "the database refuses what it cannot convert";
    // The refused conversion must leave the earlier 0.50 in place, not turn the text into zero.
    EXPECT_EQ(row(900160).Balance.StringFixed(2), "0.50");
}

TEST_F(UsersTest, TablePrefixNeverRenamesUsers) {
    addUser(900170, 1, "1");
    // With the prefix set, a lookup that applied it to users would ask for a table the schema
    // lacks and fail.
    lib::config::SetOverride("table_prefix", "t_");
    EXPECT_EQ(GameOrder::Table(), "t_game_nn");
    User u;
    EXPECT_FALSE(u.GetUserByID(qznn::testdb::Db(), 900170));
    lib::config::SetOverride("table_prefix", "");
    // The name follows the configuration at once, so Table() must not keep the first answer it
    // gave.
    EXPECT_EQ(GameOrder::Table(), "game_nn");
}

}  // namespace
}  // namespace qznn::store::testing
