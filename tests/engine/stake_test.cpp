// Freezing a round's stake on the test MariaDB: the stake moves only when the spendable column
// covers it, and a stake left frozen by an unfinished round never passes for a new one.
#include "engine/round/prepare.hpp"

#include "engine_fixture.hpp"
#include "store/user.hpp"

#include <gtest/gtest.h>

namespace qznn::engine::testing {
namespace {

using lib::Decimal;

class StakeTest : public EngineTest {};

struct FreezeCase {
    const char* name;
    store::Funds funds;
    const char* spendable;  // balance (paid) or credits (free) before
    const char* frozen;     // balance_qznn or credits_qznn before, left by an earlier round
    const char* stake;
    bool ok;
};

TEST_F(StakeTest, FreezeMovesTheStakeOnlyWhenTheSpendableColumnCoversIt) {
    const FreezeCase cases[] = {
        {"paid, covered", store::Funds::kBalance, "100", "0", "50", true},
        {"paid, covered exactly", store::Funds::kBalance, "50", "0", "50", true},
        {"paid, short", store::Funds::kBalance, "30", "0", "50", false},
        // 100 left frozen by a round the process did not finish is not this round's stake.
        {"paid, short with an earlier stake frozen", store::Funds::kBalance, "30", "100", "50", false},
        {"paid, covered with an earlier stake frozen", store::Funds::kBalance, "60", "100", "50", true},
        {"free, covered", store::Funds::kCredits, "2160", "0", "2160", true},
        {"free, short with an earlier stake frozen", store::Funds::kCredits, "20", "2160", "2160", false},
    };
    int32_t id = 910100;
    for (const FreezeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool paid = c.funds == store::Funds::kBalance;
        // The other pair of columns holds money of its own that must not move.
        AddUser(++id, paid ? c.spendable : "7", paid ? "7" : c.spendable);
        ASSERT_FALSE(
            qznn::testdb::Db().Exec("UPDATE users SET balance_qznn = ?, credits_qznn = ? WHERE id = ?",
                                    {paid ? c.frozen : "3", paid ? "3" : c.frozen, id}));
        lib::Error err = qznn::testdb::Db().Transaction(
            [&](store::Tx& tx) { return round::FreezeStake(tx, c.funds, id, Decimal::Must(c.stake)); });
        EXPECT_EQ(ErrText(err), c.ok ? "" : "内部错误");

        store::User row;
        ASSERT_FALSE(store::GetUserByIDTx(qznn::testdb::Db(), static_cast<uint32_t>(id), row));
        const Decimal spendable = paid ? row.Balance : row.Credits;
        const Decimal frozen = paid ? row.BalanceQZNN : row.CreditsQZNN;
        const Decimal moved = c.ok ? Decimal::Must(c.stake) : Decimal();
        EXPECT_EQ(spendable, Decimal::Must(c.spendable) - moved);
        EXPECT_EQ(frozen, Decimal::Must(c.frozen) + moved);
        EXPECT_EQ(paid ? row.Credits : row.Balance, Decimal(7));
        EXPECT_EQ(paid ? row.CreditsQZNN : row.BalanceQZNN, Decimal(3));
    }
}

}  // namespace
}  // namespace qznn::engine::testing
