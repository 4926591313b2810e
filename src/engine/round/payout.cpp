#include "engine/round/payout.hpp"

#include "engine/cards.hpp"
#include "engine/detail.hpp"
#include "lib/log.hpp"
#include "store/user.hpp"

#include <cstdio>

namespace qznn::engine::round {
namespace {

// Every amount becomes whole cents: each positive amount, the banker's included, keeps 95% of
// itself rounded half away from zero to the cent, and the round's fee is what that leaves of the
// losses (losses minus wins), so wins + losses = -fee exactly. Losses are whole cents already (base
// amounts are whole, stakes are cents). The fee is never negative: a whole-cent win x keeps at most
// x, and a shortfall's shares split a pool of at least the banker's stake (10 or more), whose 5%
// dwarfs the half cent each of at most four winners can gain by rounding.
void takeFeeInCents(const std::vector<PayoutSeat>& seats, PayoutMap& infos) {
    for (const PayoutSeat& s : seats) {
        PayoutInfo& info = infos.at(s.PlayerID);
        if (info.Amount.Sign() > 0) info.Amount -= info.Amount * kFeeRate;
        info.Amount = info.Amount.Round(2);
    }
}

}  // namespace

PayoutCalc CalcPayout(const std::vector<PayoutSeat>& seats, const lib::Decimal& baseAmount) {
    PayoutCalc out;
    const PayoutSeat* banker = nullptr;
    for (const PayoutSeat& s : seats) {
        if (s.IsMaster) {
            banker = &s;
            break;
        }
    }
    if (banker == nullptr) {
        out.error = NewError("no banker among the opened players");
        return out;
    }

    lib::Decimal winTotal, loseTotal, bankerNet;
    std::vector<int32_t> order;  // the players' lines in chair order, for the shortfall pass
    for (const PayoutSeat& p : seats) {
        if (&p == banker) continue;
        const WinResult vsPlayer = WinLevel(banker->Cards, p.Cards);
        int level = vsPlayer.level;
        if (!vsPlayer.win) level = WinLevel(p.Cards, banker->Cards).level;
        lib::Decimal amount;
        if (!vsPlayer.draw) {
            amount = baseAmount * lib::Decimal(banker->MasterMul) * lib::Decimal(p.Mul) * lib::Decimal(level);
            if (vsPlayer.win) amount = -amount;
        }
        // Nobody wins or loses more than it put up.
        if (amount > p.Stake) amount = p.Stake;
        if (amount.IsNegative() && amount.Abs() > p.Stake) amount = -p.Stake;
        out.infos[p.PlayerID] = PayoutInfo{p.PlayerID, amount, false};
        order.push_back(p.PlayerID);
        if (amount.Sign() > 0) {
            winTotal += amount;
        } else {
            loseTotal += amount.Abs();
        }
        bankerNet -= amount;
    }

    const lib::Decimal& bankerStake = banker->Stake;
    if (bankerNet.IsNegative() && bankerNet.Abs() > bankerStake) {
        // The banker cannot pay the winners in full: its stake and the losers' money are shared
        // among the winners in proportion to their wins.
        bankerNet = -bankerStake;
        const lib::Decimal pool = bankerStake + loseTotal;
        for (int32_t id : order) {
            PayoutInfo& info = out.infos[id];
            if (info.Amount.IsNegative()) continue;
            const lib::Decimal share = info.Amount.Div(winTotal, kSharePlaces) * pool;
            QLOG_INFO("amount:{}, win_total:{}, new_amont:{}", info.Amount.String(), winTotal.String(),
                      share.String());
            info.Amount = share;
            if (share > kAbnormalWin) out.abnormal.push_back(info);
        }
    }
    out.infos[banker->PlayerID] = PayoutInfo{banker->PlayerID, bankerNet, true};
    takeFeeInCents(seats, out.infos);
    return out;
}

lib::Result<PayoutMap> payout(Game& game, store::Executor& tx, const lib::Decimal& baseAmount,
                              int32_t roomID) {
    // The opened players are copied under a short hold of the table lock; their frozen columns are
    // then read without it.
    bool paid = false;
    std::vector<PayoutSeat> seats;
    std::vector<Player> records;  // the seats' records, for the banker's line
    {
        std::lock_guard<lib::WatchedMutex> table(game.locker);
        auto rit = game.RoomMap.find(roomID);
        if (rit == game.RoomMap.end()) {
            QLOG_ERROR("room not exists");
            return NewError("room not exists");
        }
        paid = rit->second.RoomType != kRoomTypeFree;
        for (const Chair& c : rit->second.ChairList) {
            if (c.PlayerID == 0) continue;
            auto pit = game.PlayerMap.find(c.PlayerID);
            if (pit == game.PlayerMap.end()) {
                QLOG_ERROR("not exist:{}", c.PlayerID);
                continue;
            }
            const Player& p = pit->second;
            if (p.Status != PlayerStatusOpen) continue;
            seats.push_back(
                PayoutSeat{p.ID, p.IsMaster, p.MasterMul, p.Mul, detail::HandCodes(p, kHandSize), {}});
            records.push_back(p);
        }
    }
    for (std::size_t i = 0; i < seats.size(); ++i) {
        PayoutSeat& seat = seats[i];
        store::User row;
        if (lib::Error err = store::GetUserByIDTx(tx, static_cast<uint32_t>(seat.PlayerID), row)) {
            QLOG_ERROR("{}", err.Message());
            return err;
        }
        seat.Stake = paid ? row.BalanceQZNN : row.CreditsQZNN;
        if (seat.IsMaster) {
            const Player& p = records[i];
            std::printf(
                "masterPlayerItem:{ID:%d RoomID:%d Status:%lld IsMaster:true MasterMul:%lld Mul:%lld}\n",
                p.ID, p.RoomID, static_cast<long long>(p.Status), static_cast<long long>(p.MasterMul),
                static_cast<long long>(p.Mul));
        }
    }
    PayoutCalc calc = CalcPayout(seats, baseAmount);
    if (calc.error) {
        QLOG_ERROR("{}", calc.error.Message());
        return calc.error;
    }
    // A share this large is settled all the same: returning the round instead would let a banker
    // who cannot pay walk away from every round it loses. The line is for the operators' review.
    for (const PayoutInfo& info : calc.abnormal) {
        QLOG_PANIC_LINE("金额异常:{{PlayerID:{} Amount:{} IsMaster:{}}}", info.PlayerID, info.Amount.String(),
                        info.IsMaster);
    }
    return std::move(calc.infos);
}

}  // namespace qznn::engine::round
