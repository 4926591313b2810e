#include "engine/round/prepare.hpp"

#include "engine/detail.hpp"
#include "engine/round/round.hpp"
#include "engine/round_log.hpp"
#include "lib/log.hpp"
#include "store/game_order.hpp"
#include "store/open_log.hpp"

#include <algorithm>
#include <cassert>

namespace qznn::engine::round {
namespace {

const std::string& openNumberOfChair(const store::GameOpenLogQP& row, int32_t chairID) {
    switch (chairID) {
        case 0:
            return row.OpenNumber1;
        case 1:
            return row.OpenNumber2;
        case 2:
            return row.OpenNumber3;
        case 3:
            return row.OpenNumber4;
        default:
            return row.OpenNumber5;
    }
}

}  // namespace

lib::Error FreezeStake(store::Executor& tx, store::Funds funds, int32_t userID, const lib::Decimal& stake) {
    const auto id = static_cast<uint32_t>(userID);
    store::ExecResult moved;
    if (lib::Error err = store::FreezeFunds(tx, funds, id, stake, &moved)) return err;
    store::User row;
    if (lib::Error err = store::GetUserByIDTx(tx, id, row)) return err;
    const lib::Decimal& frozen = funds == store::Funds::kBalance ? row.BalanceQZNN : row.CreditsQZNN;
    // The guarded statement changes nothing when the spendable column cannot cover the stake. The
    // frozen column alone cannot tell: a stake left there by an unfinished round already covers
    // it, so the statement must also have changed the row (a stake is never 0).
    if (moved.affected != 1 || frozen < stake) return NewError("内部错误");
    return {};
}

// A player's order row of the round, with the hand of its chair.
store::GameOrder orderOf(const Room& round, const std::string& issue, int32_t userID,
                         const std::string& hand) {
    store::GameOrder order;
    order.UserID = static_cast<uint32_t>(userID);
    order.RoomID = static_cast<uint32_t>(round.ID);
    order.RoomType = round.RoomType;
    order.Issue = issue;
    order.OpenNumber = hand;
    order.BaseAmount = round.BaseAmount;
    order.Mul = 1;
    order.GameID = 1;
    return order;
}

lib::Error FundAndOrder(store::Executor& tx, store::Funds funds, const Room& round, const std::string& issue,
                        int32_t userID, const lib::Decimal& stake, const std::string& hand) {
    if (lib::Error err = FreezeStake(tx, funds, userID, stake)) return err;
    store::GameOrder order = orderOf(round, issue, userID, hand);
    if (lib::Error err = store::InsertGameOrder(tx, order)) {
        QLOG_ERROR("{}", err.Message());
        return err;
    }
    return {};
}

Prepared PrepareNoLock(Game& game, int32_t initiator, const Room& round, const std::string& issue) {
    QZNN_ASSERT_HELD(game.locker);
    game.EventInfo(initiator, "准备", "等待房间完毕");
    const lib::Decimal fullStake = round.BaseAmount * lib::Decimal(kStakeFactor);
    const store::Funds funds = FundsOf(round.RoomType);
    const bool paid = funds == store::Funds::kBalance;
    Prepared out;
    std::vector<int32_t>& frozen = out.frozen;
    const auto fail = [&](std::string reason, std::string_view kind = "unfunded") {
        out.reason = std::move(reason);
        out.kind = kind;
        return std::move(out);
    };
    // All of the preparation's database work shares one budget.
    store::Bounded db(game.db(), detail::StepDeadline());

    auto rit = game.RoomMap.find(round.ID);
    if (rit == game.RoomMap.end()) {
        QLOG_ERROR("room not exists");
        out.roomGone = true;
        return out;
    }
    Room& room = rit->second;
    // The deal is read back, and every hand the ready chairs get checked, before any stake is
    // frozen: a round whose row is gone (the log truncated or edited meanwhile) or unreadable is
    // called off with nothing to give back.
    store::GameOpenLogQP log;
    if (lib::Error err =
            detail::WithoutTable(game, [&] { return store::GetOpenLogByIssue(db, issue, round.ID, log); }))
        return fail(fmt::format("读取开奖记录失败:{}, {}", issue, err.Message()));
    // Chairs are copied: taking a player out of the room changes them.
    const std::vector<Chair> chairs = room.ChairList;
    for (const Chair& chair : chairs) {
        auto pit = game.PlayerMap.find(chair.PlayerID);
        if (chair.PlayerID == 0 || pit == game.PlayerMap.end() || pit->second.Status != PlayerStatusReady)
            continue;
        if (!HandFromText(openNumberOfChair(log, chair.ID)))
            return fail(fmt::format("开奖号码异常, 期号:{}, 座位:{}, 号码:{}", issue, chair.ID,
                                    openNumberOfChair(log, chair.ID)));
    }
    for (const Chair& chair : chairs) {
        auto pit = game.PlayerMap.find(chair.PlayerID);
        if (chair.PlayerID == 0 || pit == game.PlayerMap.end() || pit->second.Status != PlayerStatusReady)
            continue;
        const int32_t id = chair.PlayerID;
        // A reference, not the iterator: a record added while the table lock is let go may rehash.
        Player& player = pit->second;
        store::User row;
        if (lib::Error err =
                detail::WithoutTable(game, [&] { return row.GetUserByID(db, static_cast<uint32_t>(id)); }))
            return fail(fmt::format("读取用户失败:{}, {}", id, err.Message()));
        const lib::Decimal& available = paid ? row.Balance : row.Credits;
        const lib::Decimal stake = std::min(fullStake, available);
        if (stake < kMinStake) {
            player.Status = PlayerStatusWait;
            game.LeaveRoomInner(id, false, true);
            continue;
        }
        // The stake and the order that accounts for it are committed together: a frozen stake of a
        // round in play always has its order row (what the start-up's return of stakes relies on).
        const std::string& hand = openNumberOfChair(log, chair.ID);
        lib::Error err = detail::WithoutTable(game, [&] {
            return db.Transaction(
                [&](store::Tx& tx) { return FundAndOrder(tx, funds, round, issue, id, stake, hand); });
        });
        if (err) {
            game.EventInfo(id, "准备", paid ? "冻结金额失败" : "冻结积分失败");
            QLOG_ERROR("{}", err.Message());
            player.Status = PlayerStatusWait;
            game.LeaveRoomInner(id, false, true);
            return fail(fmt::format("冻结失败:{}, {}", id, err.Message()));
        }
        game.EventInfo(id, "准备", paid ? "冻结金额成功" : "冻结积分成功");
        const std::optional<NNCardList> cards = HandFromText(hand);
        assert(cards && "every ready chair's hand was checked before any stake was frozen");
        player.CardList = *cards;
        frozen.push_back(id);
    }
    if (frozen.empty()) return fail(fmt::format("房间{}没有玩家参与本局:{}", round.ID, issue), "no_players");
    game.EventInfo(initiator, "准备", "生成订单成功");

    UserList sitting;
    for (const Chair& c : room.ChairList) sitting.push_back(c.PlayerID);
    for (const Chair& c : room.ChairList) {
        auto pit = game.PlayerMap.find(c.PlayerID);
        if (c.PlayerID != 0 && pit != game.PlayerMap.end() && pit->second.Status == PlayerStatusReady)
            game.PrevUserMap[c.PlayerID] = sitting;
    }
    game.SetRoomStatusNoLock(room, RoomStatusChooseMaster);
    out.ok = true;
    return out;
}

}  // namespace qznn::engine::round
