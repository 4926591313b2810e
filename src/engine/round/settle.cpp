#include "engine/round/settle.hpp"

#include "engine/round/round.hpp"
#include "game.pb.h"
#include "lib/log.hpp"
#include "store/game_order.hpp"
#include "store/user.hpp"

#include <boost/stacktrace.hpp>

#include <iostream>

namespace qznn::engine::round {
namespace {

// Closes one player's part of the round: frozen column back with `amount`, order row closed, the
// new spendable amount into `settled` and a line into `msg`.
lib::Error settleOne(store::Tx& tx, const Room& round, store::Time now, const PayoutInfo& info,
                     gameproto::OpenFinish& msg, Settled& settled) {
    const store::Funds funds = FundsOf(round.RoomType);
    const bool paid = funds == store::Funds::kBalance;
    const auto id = static_cast<uint32_t>(info.PlayerID);
    store::User before, after;
    if (lib::Error err = store::GetUserByIDTx(tx, id, before)) return err;
    store::ExecResult moved;
    if (lib::Error err = store::SettleFunds(tx, funds, id, info.Amount, &moved)) return err;
    // The guarded statement changes nothing, and says nothing, when the frozen column no longer
    // covers a loss (changed after this transaction read it). It changes the row whenever there is
    // a stake or an amount to move.
    const lib::Decimal& held = paid ? before.BalanceQZNN : before.CreditsQZNN;
    if (moved.affected != 1 && !(held.IsZero() && info.Amount.IsZero()))
        return NewError(fmt::format("结算未生效, 用户:{}, 冻结:{}, 金额:{}", id, held.StringFixed(2),
                                    info.Amount.StringFixed(2)));
    if (lib::Error err = store::GetUserByIDTx(tx, id, after)) return err;
    store::OrderSettlement s;
    s.DrawTime = now;
    s.IsWin = info.Amount.Sign() > 0 ? 1 : 0;
    s.WinAmount = info.Amount;
    s.BeforeAmount = paid ? before.Balance + before.BalanceQZNN : before.Credits + before.CreditsQZNN;
    s.AfterAmount = paid ? after.Balance : after.Credits;
    store::ExecResult closed;
    if (lib::Error err = store::SettleOrder(tx, round.Issue, id, s, &closed)) return err;
    // Money moves only with its order row closed.
    if (closed.affected < 1) return NewError(fmt::format("订单未结算, 用户:{}, 期号:{}", id, round.Issue));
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
lib::Error guarded(F&& body) {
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

void ApplySettled(Game& game, const Room& round, const Settled& settled) {
    QZNN_ASSERT_HELD(game.locker);
    const bool paid = FundsOf(round.RoomType) == store::Funds::kBalance;
    for (const SettledAmount& s : settled) {
        auto pit = game.PlayerMap.find(s.PlayerID);
        if (pit != game.PlayerMap.end()) (paid ? pit->second.Balance : pit->second.Credits) = s.Amount;
    }
}

lib::Error SettleRound(Game& game, store::Tx& tx, const Room& round, store::Time now,
                       gameproto::OpenFinish& msg, Settled& settled) {
    QZNN_ASSERT_HELD(*round.Locker);
    return guarded([&]() -> lib::Error {
        lib::Result<PayoutMap> infos = payout(game, tx, round.BaseAmount, round.ID);
        settled.clear();
        if (!infos) return infos.error();
        for (const auto& [id, info] : *infos) {
            if (lib::Error e = settleOne(tx, round, now, info, msg, settled)) {
                QLOG_ERROR("{}", e.Message());
                return e;
            }
        }
        return {};
    });
}

lib::Error ReleaseStakes(store::Tx& tx, store::Funds funds, const std::vector<int32_t>& userIDs) {
    for (int32_t id : userIDs)
        if (lib::Error err = store::SettleFunds(tx, funds, static_cast<uint32_t>(id), lib::Decimal()))
            return err;
    return {};
}

}  // namespace qznn::engine::round
