// Player actions in a round and round preparation.
#include "engine/actions.hpp"

#include "engine/detail.hpp"
#include "engine/round_driver.hpp"
#include "engine/round_log.hpp"
#include "game.pb.h"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "store/game_order.hpp"
#include "store/open_log.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace qznn::engine {
namespace {

constexpr std::array<int64_t, 4> kMasterMuls = {0, 1, 2, 3};
constexpr std::array<int64_t, 6> kMuls = {0, 1, 4, 8, 11, 15};
constexpr int kLeastReady = 2;
constexpr int kFullFreeRoom = 5;

template <std::size_t N>
bool accepted(const std::array<int64_t, N>& set, int64_t v) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

lib::Error roomNotExists() {
    QLOG_ERROR("room not exists");
    return NewError("room not exists");
}

// Whether any seated player is still in `status`.
bool anySeatedIn(const Game& game, const std::vector<int32_t>& seated, PlayerStatus status) {
    for (int32_t id : seated) {
        auto it = game.PlayerMap.find(id);
        if (it != game.PlayerMap.end() && it->second.Status == status) return true;
    }
    return false;
}

// The caller's record and room, or the action's refusal: "没进入房间" when the caller sits nowhere.
struct Target {
    Player* player = nullptr;
    Room* room = nullptr;
};
lib::Error findTarget(Game& game, int32_t userID, Target& out) {
    auto pit = game.PlayerMap.find(userID);
    if (pit == game.PlayerMap.end() || pit->second.RoomID == 0) return NewError("没进入房间");
    auto rit = game.RoomMap.find(pit->second.RoomID);
    if (rit == game.RoomMap.end()) return roomNotExists();
    out = Target{&pit->second, &rit->second};
    return {};
}

// The room a player's action holds: the one its record names.
void lockPlayerRoom(Game& game, int32_t userID, detail::RoomLocks& rooms, detail::Lock& table) {
    detail::LockRooms(game, rooms, table, [&]() -> std::vector<int32_t> {
        auto it = game.PlayerMap.find(userID);
        if (it == game.PlayerMap.end() || it->second.RoomID == 0) return {};
        return {it->second.RoomID};
    });
}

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

lib::Error Game::ReadyInner(int32_t userID, bool takeLock) {
    detail::RoomLocks rooms;
    detail::Lock table(locker, std::defer_lock);
    if (takeLock) lockPlayerRoom(*this, userID, rooms, table);
    QZNN_ASSERT_HELD(locker);
    if (Draining()) return NewError(std::string(kDrainingText));
    auto pit = PlayerMap.find(userID);
    if (pit == PlayerMap.end() || pit->second.RoomID == 0) {
        EventInfo(userID, "准备", "用户不在房间");
        return NewError("没进入房间");
    }
    Player& player = pit->second;
    if (player.Status != PlayerStatusWait) {
        EventInfo(userID, "准备", fmt::format("用户状态不对:{}", static_cast<int64_t>(player.Status)));
        return NewError("状态不对");
    }
    auto rit = RoomMap.find(player.RoomID);
    if (rit == RoomMap.end()) return roomNotExists();
    Room& room = rit->second;
    if (room.Status != RoomStatusWait && room.Status != RoomStatusReady) {
        EventInfo(userID, "准备", fmt::format("房间状态不对:{}", static_cast<int64_t>(room.Status)));
        return NewError("房间状态不对");
    }
    std::vector<int32_t> seated;
    SeatedNoLock(*this, room.ID, seated);
    // Counted as if the player were ready already: the player turns Ready only once nothing more
    // can fail, so a refused ready leaves it waiting and free to ready again.
    int readyCount = 0;
    bool everyoneReady = true;
    for (int32_t id : seated) {
        auto it = PlayerMap.find(id);
        const PlayerStatus status = id == userID            ? PlayerStatusReady
                                    : it == PlayerMap.end() ? PlayerStatus{}
                                                            : it->second.Status;
        if (status == PlayerStatusReady) {
            ++readyCount;
        } else if (status == PlayerStatusWait) {
            everyoneReady = false;
        } else {
            // A waiting room never holds a player in a round: the request is aborted.
            QLOG_PANIC("-状态不对:{}", static_cast<int64_t>(status));
        }
    }
    const bool startsRound = readyCount >= kLeastReady && room.Status != RoomStatusReady;
    std::string issue;
    if (startsRound) {
        // The room's lock is held: the room and its players are as they were when the table lock
        // comes back, and nothing of the ready is seen before the issue is drawn.
        lib::Result<std::string> drawn = detail::WithoutTable(*this, [&] {
            return CollectOpenNum(room.ID, room.RoomType, lib::config::GetString("hashgen.deal_key"));
        });
        if (!drawn) {
            QLOG_ERROR("{}", drawn.error().Message());
            return drawn.error();
        }
        issue = std::move(*drawn);
    }

    player.Status = PlayerStatusReady;
    EventInfo(userID, "准备", "通知房间用户，已经准备好");
    gameproto::Ready ready;
    ready.set_roomid(static_cast<uint32_t>(room.ID));
    ready.set_userid(static_cast<uint32_t>(userID));
    outbox.ToList(seated, gameproto::NotifyTypeReady, ready);

    if (readyCount < kLeastReady) {
        EventInfo(userID, "准备", "已经准备的用户<=1");
        return {};
    }
    const bool allReady = everyoneReady && (room.RoomType != kRoomTypeFree || readyCount == kFullFreeRoom);
    if (allReady) EventInfo(userID, "准备", "全部准备好，发送通知");
    if (!startsRound) {
        if (allReady) room.ReadyCh->Signal();
        EventInfo(userID, "准备", "房间已经是准备状态");
        return {};
    }

    // The signal goes only to a round that exists: sent before a failed issue it would end the
    // countdown of a later round early.
    if (allReady) room.ReadyCh->Signal();
    room.Issue = issue;
    room.Status = RoomStatusReady;
    room.StatusStartTime = detail::NowUnix();
    EventInfo(userID, "准备", "开始游戏,期号:" + issue);
    gameproto::WaitReady wait;
    wait.set_roomid(static_cast<uint32_t>(room.ID));
    wait.set_issue(issue);
    outbox.ToList(seated, gameproto::NotifyTypeWaitReady, wait);
    RoundTask(room, userID, issue);
    return {};
}

lib::Error Game::UnReady(int32_t userID) {
    detail::RoomLocks rooms;
    detail::Lock table(locker, std::defer_lock);
    lockPlayerRoom(*this, userID, rooms, table);
    Target t;
    if (lib::Error err = findTarget(*this, userID, t)) return err;
    if (t.player->Status != PlayerStatusReady || t.room->Status != RoomStatusWait)
        return NewError("状态不对");
    t.player->Status = PlayerStatusWait;
    std::vector<int32_t> seated;
    SeatedNoLock(*this, t.room->ID, seated);
    gameproto::UnReady msg;
    msg.set_roomid(static_cast<uint32_t>(t.room->ID));
    msg.set_userid(static_cast<uint32_t>(userID));
    outbox.ToList(seated, gameproto::NotifyTypeUnReady, msg);
    return {};
}

lib::Error Game::ChooseMaster(int32_t userID, int64_t mul) {
    if (!accepted(kMasterMuls, mul)) return NewError("参数错误");
    detail::RoomLocks rooms;
    detail::Lock table(locker, std::defer_lock);
    lockPlayerRoom(*this, userID, rooms, table);
    Target t;
    if (lib::Error err = findTarget(*this, userID, t)) return err;
    Player& player = *t.player;
    Room& room = *t.room;
    if (player.Status != PlayerStatusReady || room.Status != RoomStatusChooseMaster)
        return NewError("状态不对");
    // The row is written first, with the room as it was: nobody sees the bid before its push.
    // The record takes the bid whatever the outcome.
    lib::Error err = detail::WithoutTable(*this, [&] {
        return store::UpdateOrderMasterMul(store::Database::Self(), static_cast<uint32_t>(userID), room.Issue,
                                           static_cast<int32_t>(mul));
    });
    player.Status = PlayerStatusChooseMaster;
    player.MasterMul = mul;
    std::vector<int32_t> seated;
    SeatedNoLock(*this, room.ID, seated);
    const bool allBid = !anySeatedIn(*this, seated, PlayerStatusReady);
    if (err) {
        QLOG_ERROR("{}", err.Message());
        return err;
    }
    gameproto::ChooseMaster msg;
    msg.set_userid(static_cast<uint32_t>(userID));
    msg.set_mul(static_cast<uint32_t>(mul));
    msg.set_roomid(static_cast<uint32_t>(room.ID));
    outbox.ToList(seated, gameproto::NotifyTypeChooseMaster, msg);
    if (allBid) room.ChooseMasterCh->Signal();
    return {};
}

lib::Error Game::ChooseMul(int32_t userID, int64_t mul) {
    if (!accepted(kMuls, mul)) return NewError("参数错误");
    detail::RoomLocks rooms;
    detail::Lock table(locker, std::defer_lock);
    lockPlayerRoom(*this, userID, rooms, table);
    Target t;
    if (lib::Error err = findTarget(*this, userID, t)) return err;
    Player& player = *t.player;
    Room& room = *t.room;
    // The banker never chooses: the driver gives it multiplier 1.
    if (player.IsMaster || player.Status != PlayerStatusChooseMaster || room.Status != RoomStatusChooseMul)
        return NewError("状态不对");
    // As for a bid: the row first, then the record and the push.
    lib::Error err = detail::WithoutTable(*this, [&] {
        return store::UpdateOrderMul(store::Database::Self(), static_cast<uint32_t>(userID), room.Issue,
                                     static_cast<int32_t>(mul));
    });
    player.Status = PlayerStatusChooseMul;
    player.Mul = mul;
    std::vector<int32_t> seated;
    SeatedNoLock(*this, room.ID, seated);
    const bool allChosen = !anySeatedIn(*this, seated, PlayerStatusChooseMaster);
    if (err) {
        QLOG_ERROR("{}", err.Message());
        return err;
    }
    PushChooseMul(*this, seated, player, room.ID);
    if (allChosen) room.ChooseMulCh->Signal();
    return {};
}

lib::Error Game::OpenCard(int32_t userID) {
    detail::RoomLocks rooms;
    detail::Lock table(locker, std::defer_lock);
    lockPlayerRoom(*this, userID, rooms, table);
    Target t;
    if (lib::Error err = findTarget(*this, userID, t)) return err;
    Player& player = *t.player;
    Room& room = *t.room;
    if (player.Status != PlayerStatusChooseMul || room.Status != RoomStatusOpen) return NewError("状态不对");
    std::vector<int32_t> seated;
    SeatedNoLock(*this, room.ID, seated);
    PushOpen(*this, seated, player, room.ID);
    player.Status = PlayerStatusOpen;
    if (!anySeatedIn(*this, seated, PlayerStatusChooseMul)) room.OpenCh->Signal();
    return {};
}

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
        if (rit == game.RoomMap.end()) return roomNotExists();
        for (const Chair& chair : rit->second.ChairList) {
            auto pit = game.PlayerMap.find(chair.PlayerID);
            if (chair.PlayerID == 0 || pit == game.PlayerMap.end() || pit->second.Status != PlayerStatusReady)
                continue;
            ready.push_back(Dealt{chair.ID, &pit->second});
        }
    }
    store::GameOpenLogQP log;
    if (lib::Error err = store::GetOpenLogByIssue(tx, issue, log)) {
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

bool PrepareRoundNoLock(Game& game, int32_t initiator, const Room& round, const std::string& issue) {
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
        if (lib::Error err =
                detail::WithoutTable(game, [&] { return row.GetUserByID(static_cast<uint32_t>(id)); })) {
            AbandonRoundNoLock(game, round, frozen, fmt::format("读取用户失败:{}, {}", id, err.Message()));
            return false;
        }
        const lib::Decimal& available = paid ? row.Balance : row.Credits;
        const lib::Decimal stake = std::min(fullStake, available);
        if (stake < kMinStake) {
            player.Status = PlayerStatusWait;
            game.LeaveRoomInner(id, false);
            continue;
        }
        lib::Error err = detail::WithoutTable(game, [&] {
            return store::Database::Self().Transaction(
                [&](store::Tx& tx) { return FreezeStake(tx, funds, id, stake); });
        });
        if (err) {
            game.EventInfo(id, "准备", paid ? "冻结金额失败" : "冻结积分失败");
            QLOG_ERROR("{}", err.Message());
            player.Status = PlayerStatusWait;
            game.LeaveRoomInner(id, false);
            AbandonRoundNoLock(game, round, frozen, fmt::format("冻结失败:{}, {}", id, err.Message()));
            return false;
        }
        game.EventInfo(id, "准备", paid ? "冻结金额成功" : "冻结积分成功");
        frozen.push_back(id);
    }
    if (frozen.empty()) {
        AbandonRoundNoLock(game, round, frozen, fmt::format("房间{}没有玩家参与本局:{}", round.ID, issue),
                           "no_players");
        return false;
    }

    // The hands are dealt and the orders written before the room moves on, so that the room is
    // never seen taking bids while the table lock is let go for them.
    lib::Error err = detail::WithoutTable(game, [&] {
        return store::Database::Self().Transaction(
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
        AbandonRoundNoLock(game, round, frozen, fmt::format("生成订单失败:{}, {}", issue, err.Message()));
        return false;
    }
    room.Status = RoomStatusChooseMaster;
    room.StatusStartTime = detail::NowUnix();
    return true;
}

}  // namespace qznn::engine
