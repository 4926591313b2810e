/*
 * Writes the money results of a round inside the caller's transaction. SettleRound takes the
 * players' amounts from payout, while ReturnRound gives those who opened their hands an amount of
 * 0; both send each player through settleOne, which moves the funds, closes the order and adds a
 * push line. The new amounts are only collected in `settled`. ApplySettled copies them into
 * PlayerMap as a separate step under the table lock, so a transaction that rolls back need not
 * leave its amounts in memory.
 */
#include "engine/settle.hpp"

#include "engine/round_driver.hpp"
#include "game.pb.h"
#include "lib/log.hpp"
#include "store/game_order.hpp"
#include "store/user.hpp"

#include <boost/stacktrace.hpp>

#include <iostream>

namespace qznn::engine {
namespace {

// Stored as the order's IsWin for a returned round, apart from the 1 and 0 that SettleRound
// writes.
constexpr int32_t kIsWinReturned = 3;

// Closes one player's part of the round: frozen column back with `amount`, order row closed with
// `isWin`, the new spendable amount into `settled` and a line into `msg`.
Error settleOne(store::Tx& tx, const Room& round, store::Time now, const PayoutInfo& info, int32_t isWin,
                gameproto::OpenFinish& msg, Settled& settled) {
    const store::Funds funds = FundsOf(round.RoomType);
    const bool paid = funds == store::Funds::kBalance;
    const auto id = static_cast<uint32_t>(info.PlayerID);
    store::User before, after;
    if (Error err = store::GetUserByIDTx(tx, id, before)) return err;
    if (Error err = store::SettleFunds(tx, funds, id, info.Amount)) return err;
    if (Error err = store::GetUserByIDTx(tx, id, after)) return err;
    store::OrderSettlement s;
    s.DrawTime = now;
    s.IsWin = isWin;
    s.WinAmount = info.Amount;
    // The stake is still frozen in `before`, so both columns are added; in `after` it has gone
    // back, so the spendable column is enough. With 70 spendable, 30 frozen and an amount of 20,
    // the order shows 100 before and 120 after.
    s.BeforeAmount = paid ? before.Balance + before.BalanceQZNN : before.Credits + before.CreditsQZNN;
    s.AfterAmount = paid ? after.Balance : after.Credits;
    if (Error err = store::SettleOrder(tx, round.Issue, id, s)) return err;
    // Nothing else writes the row inside this transaction: `after` is its current state.
    settled.push_back(SettledAmount{info.PlayerID, s.AfterAmount});
    gameproto::PayoutInfo* line = msg.add_payoutinfolist();
    line->set_userid(id);
    line->set_winamount(info.Amount.StringFixed(2));
    line->set_ismaster(info.IsMaster);
    if (paid) {
        line->set_balance(RoundAmount(s.AfterAmount));
    } else {
        line->set_credits(RoundAmount(s.AfterAmount));
    }
    return {};
}

// Runs `body`, turning a fault into a logged error so the caller's transaction rolls back whole.
template <class F>
Error guarded(F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        QLOG_ERROR("{}", e.what());
    } catch (...) {
        QLOG_ERROR("unknown fault");
    }
    std::cout << "stacktrace from panic: \n" << boost::stacktrace::stacktrace() << std::flush;
    return NewError("settlement fault");
}

}  // namespace

// A player no longer in PlayerMap is skipped: JoinNoLock loads the amounts from the users row on
// the next join.
void ApplySettled(Game& game, const Room& round, const Settled& settled) {
    QZNN_ASSERT_HELD(game.locker);
    const bool paid = FundsOf(round.RoomType) == store::Funds::kBalance;
    for (const SettledAmount& s : settled) {
        auto pit = game.PlayerMap.find(s.PlayerID);
        if (pit != game.PlayerMap.end()) (paid ? pit->second.Balance : pit->second.Credits) = s.Amount;
    }
}

Error SettleRound(Game& game, store::Tx& tx, const Room& round, store::Time now, gameproto::OpenFinish& msg,
                  Settled& settled, bool* abnormal) {
    QZNN_ASSERT_HELD(*round.Locker);
    return guarded([&]() -> Error {
        std::vector<PayoutInfo> odd;
        auto [infos, err] = payout(game, tx, round.BaseAmount, round.ID, &odd);
        settled.clear();
        if (err) {
            // Written only when payout returns an error, so the caller must set it to a known
            // value first.
            if (abnormal != nullptr) *abnormal = !odd.empty();
            return err;
        }
        for (const auto& [id, info] : infos) {
            // An amount of exactly 0 is recorded as 0, the same as a loss.
            if (Error e = settleOne(tx, round, now, info, info.Amount.Sign() > 0 ? 1 : 0, msg, settled)) {
                QLOG_ERROR("{}", e.Message());
                return e;
            }
        }
        return {};
    });
}

Error ReturnRound(Game& game, store::Tx& tx, const Room& round, store::Time now, gameproto::OpenFinish& msg,
                  Settled& settled) {
    QZNN_ASSERT_HELD(*round.Locker);
    return guarded([&]() -> Error {
        settled.clear();
        std::vector<PayoutInfo> opened;
        {
            // Held only while the list is gathered, so the database work below does not block the
            // table.
            std::lock_guard<lib::WatchedMutex> table(game.locker);
            auto rit = game.RoomMap.find(round.ID);
            if (rit == game.RoomMap.end()) return NewError("room not exists");
            for (const Chair& c : rit->second.ChairList) {
                auto pit = game.PlayerMap.find(c.PlayerID);
                if (c.PlayerID == 0 || pit == game.PlayerMap.end() || pit->second.Status != PlayerStatusOpen) continue;
                opened.push_back(PayoutInfo{c.PlayerID, lib::Decimal(), pit->second.IsMaster});
            }
        }
        for (const PayoutInfo& info : opened) {
            if (Error e = settleOne(tx, round, now, info, kIsWinReturned, msg, settled)) {
                QLOG_ERROR("{}", e.Message());
                return e;
            }
        }
        return {};
    });
}

// Touches the funds alone: no order is closed and no push line is made. The first error ends the
// loop, leaving the rollback to the caller.
Error ReleaseStakes(store::Tx& tx, store::Funds funds, const std::vector<int32_t>& userIDs) {
    for (int32_t id : userIDs)
        if (Error err = store::SettleFunds(tx, funds, static_cast<uint32_t>(id), lib::Decimal())) return err;
    return {};
}

}  // namespace qznn::engine
