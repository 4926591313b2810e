#include "engine/round/prepare.hpp"

#include "engine/detail.hpp"
#include "engine/round/end.hpp"
#include "engine/round/round.hpp"
#include "engine/round_log.hpp"
#include "lib/log.hpp"
#include "store/game_order.hpp"
#include "store/open_log.hpp"

#include <algorithm>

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

lib::Error CreateOrders(Game& game, store::Executor& tx, const Room& round, const std::string& issue,
                        int32_t initiator) {
    // The room's lock is held and the table lock is not: the ready players are looked up under a
    // short hold of it, and stay put (only this room's lock holder changes them).
    struct Dealt {
        int32_t chairID;
        Player* player;
    };
    std::vector<Dealt> ready;
    {
        detail::Lock table(game.locker);
        auto rit = game.RoomMap.find(round.ID);
        if (rit == game.RoomMap.end()) return detail::RoomNotExists();
        for (const Chair& chair : rit->second.ChairList) {
            auto pit = game.PlayerMap.find(chair.PlayerID);
            if (chair.PlayerID == 0 || pit == game.PlayerMap.end() || pit->second.Status != PlayerStatusReady)
                continue;
            ready.push_back(Dealt{chair.ID, &pit->second});
        }
    }
    store::GameOpenLogQP log;
    if (lib::Error err = store::GetOpenLogByIssue(tx, issue, round.ID, log)) {
        QLOG_ERROR("{}", err.Message());
        return err;
    }
    for (const Dealt& d : ready) {
        const std::string& text = openNumberOfChair(log, d.chairID);
        std::optional<NNCardList> hand = HandFromText(text);
        if (!hand) {
            lib::Error err =
                NewError(fmt::format("开奖号码异常, 期号:{}, 座位:{}, 号码:{}", issue, d.chairID, text));
            QLOG_ERROR("{}", err.Message());
            return err;
        }
        {
            detail::Lock table(game.locker);
            d.player->CardList = *hand;
        }
        store::GameOrder order;
        order.UserID = static_cast<uint32_t>(d.player->ID);
        order.RoomID = static_cast<uint32_t>(round.ID);
        order.RoomType = round.RoomType;
        order.Issue = issue;
        order.OpenNumber = text;
        order.BaseAmount = round.BaseAmount;
        order.Mul = 1;
        order.GameID = 1;
        if (lib::Error err = store::InsertGameOrder(tx, order)) {
            QLOG_ERROR("{}", err.Message());
            return err;
        }
    }
    detail::Lock table(game.locker);
    game.EventInfo(initiator, "准备", "生成订单成功");
    return {};
}

bool PrepareNoLock(Game& game, int32_t initiator, const Room& round, const std::string& issue) {
    QZNN_ASSERT_HELD(game.locker);
    game.EventInfo(initiator, "准备", "等待房间完毕");
    const lib::Decimal fullStake = round.BaseAmount * lib::Decimal(kStakeFactor);
    const store::Funds funds = FundsOf(round.RoomType);
    const bool paid = funds == store::Funds::kBalance;
    std::vector<int32_t> frozen;

    auto rit = game.RoomMap.find(round.ID);
    if (rit == game.RoomMap.end()) {
        QLOG_ERROR("room not exists");
        return false;
    }
    Room& room = rit->second;
    // Chairs are copied: taking a player out of the room changes them.
    const std::vector<Chair> chairs = room.ChairList;
    for (const Chair& chair : chairs) {
        auto pit = game.PlayerMap.find(chair.PlayerID);
        if (chair.PlayerID == 0 || pit == game.PlayerMap.end() || pit->second.Status != PlayerStatusReady)
            continue;
        const int32_t id = chair.PlayerID;
        // A reference, not the iterator: a record added while the table lock is let go may rehash.
        Player& player = pit->second;
        store::User row;
        if (lib::Error err = detail::WithoutTable(
                game, [&] { return row.GetUserByID(game.db(), static_cast<uint32_t>(id)); })) {
            AbandonNoLock(game, round, frozen, fmt::format("读取用户失败:{}, {}", id, err.Message()));
            return false;
        }
        const lib::Decimal& available = paid ? row.Balance : row.Credits;
        const lib::Decimal stake = std::min(fullStake, available);
        if (stake < kMinStake) {
            player.Status = PlayerStatusWait;
            game.LeaveRoomInner(id, false, true);
            continue;
        }
        lib::Error err = detail::WithoutTable(game, [&] {
            return game.db().Transaction([&](store::Tx& tx) { return FreezeStake(tx, funds, id, stake); });
        });
        if (err) {
            game.EventInfo(id, "准备", paid ? "冻结金额失败" : "冻结积分失败");
            QLOG_ERROR("{}", err.Message());
            player.Status = PlayerStatusWait;
            game.LeaveRoomInner(id, false, true);
            AbandonNoLock(game, round, frozen, fmt::format("冻结失败:{}, {}", id, err.Message()));
            return false;
        }
        game.EventInfo(id, "准备", paid ? "冻结金额成功" : "冻结积分成功");
        frozen.push_back(id);
    }
    if (frozen.empty()) {
        AbandonNoLock(game, round, frozen, fmt::format("房间{}没有玩家参与本局:{}", round.ID, issue),
                      "no_players");
        return false;
    }

    // The hands are dealt and the orders written before the room moves on, so that the room is
    // never seen taking bids while the table lock is let go for them.
    lib::Error err = detail::WithoutTable(game, [&] {
        return game.db().Transaction(
            [&](store::Tx& tx) { return CreateOrders(game, tx, round, issue, initiator); });
    });
    UserList sitting;
    for (const Chair& c : room.ChairList) sitting.push_back(c.PlayerID);
    for (const Chair& c : room.ChairList) {
        auto pit = game.PlayerMap.find(c.PlayerID);
        if (c.PlayerID != 0 && pit != game.PlayerMap.end() && pit->second.Status == PlayerStatusReady)
            game.PrevUserMap[c.PlayerID] = sitting;
    }
    if (err) {
        QLOG_ERROR("{}", err.Message());
        AbandonNoLock(game, round, frozen, fmt::format("生成订单失败:{}, {}", issue, err.Message()));
        return false;
    }
    room.Status = RoomStatusChooseMaster;
    room.StatusStartTime = game.clock().NowUnix();
    return true;
}

}  // namespace qznn::engine::round
