/*
 * Ends a round under the room's lock and the table lock, whether it was settled or called off.
 * AbandonNoLock first gives the frozen stakes back and reads the user rows with the table lock let
 * go, then hands them to ReturnToWaitingNoLock, which resets the records, the room's queues and
 * its status before it sends the finish message. StakesOfSeated picks out whose stakes to give
 * back, judging by player status, so it has to run before that reset.
 */
#include "engine/round/end.hpp"

#include "engine/detail.hpp"
#include "engine/round/round.hpp"
#include "engine/round/settle.hpp"
#include "game.pb.h"
#include "lib/log.hpp"
#include "lib/metrics.hpp"

namespace qznn::engine::round {
namespace {

void leaveOfflineNoLock(Game& game, const std::vector<int32_t>& seated) {
    for (int32_t id : seated) {
        if (game.UserIsOnline(static_cast<uint32_t>(id))) continue;
        game.EventInfo(id, "Run", "玩家离线，踢走");
        game.Leave(id, false);
    }
}

}  // namespace

void ReturnToWaitingNoLock(Game& game, const Room& round, const std::vector<int32_t>& seated,
                           const Ending& ending, const gameproto::OpenFinish& finish) {
    QZNN_ASSERT_HELD(*round.Locker);
    QZNN_ASSERT_HELD(game.locker);
    for (int32_t id : seated) {
        if (Player* p = detail::FindPlayer(game, id)) {
            p->IsMaster = false;
            p->Status = PlayerStatusWait;
        }
    }
    // Rows come after the reset, so a player without a row still goes back to waiting and just
    // keeps the amounts on record.
    for (const store::User& row : ending.rows) {
        Player* p = detail::FindPlayer(game, static_cast<int32_t>(row.ID));
        if (p == nullptr) continue;
        // The record holds spendable plus frozen money: 300 spendable and 500 still frozen give
        // 800.
        p->Balance = row.Balance + row.BalanceQZNN;
        p->Credits = row.Credits + row.CreditsQZNN;
        if (ending.settled) {
            p->Name = row.Name;
            p->HeadImg = row.HeadImg;
            game.EventInfo(p->ID, "开牌", "更新用户状态为等待开牌");
        }
    }
    auto it = game.RoomMap.find(round.ID);
    if (it != game.RoomMap.end()) {
        it->second.ReplaceQueues(game.QueueExecutor());
        game.SetRoomStatusNoLock(it->second, RoomStatusWait);
    }

    std::vector<int32_t> now;
    // The seats are read afresh, since `seated` may date from before the table lock was let go.
    if (!detail::SeatedNoLock(game, round.ID, now)) return;
    game.outbox.ToList(now, gameproto::NotifyTypeOpenFinish, finish);
    if (ending.settled) {
        for (int32_t id : now) {
            Player* p = detail::FindPlayer(game, id);
            // Outside free rooms the limit is exclusive: 9.99 leaves, 10 stays. The balance tested
            // is the one refreshed above, so this must follow the row loop.
            if (round.RoomType == kRoomTypeFree || (p != nullptr && p->Balance < lib::Decimal(10)))
                game.LeaveRoomInner(id, false, true);
        }
        // Read again so that the status check and the offline pass skip those who just left.
        detail::SeatedNoLock(game, round.ID, now);
    }
    for (int32_t id : now) {
        Player* p = detail::FindPlayer(game, id);
        if (p == nullptr) continue;
        game.EventInfo(id, "Run", fmt::format("执行完毕，状态:{}", static_cast<int64_t>(p->Status)));
        if (p->Status != PlayerStatusWait)
            QLOG_PANIC("完成，但状态不对：{}-{}", id, static_cast<int64_t>(p->Status));
    }
    leaveOfflineNoLock(game, now);
}

bool AbandonNoLock(Game& game, const Room& round, const std::vector<int32_t>& frozen, std::string_view reason,
                   std::string_view kind, bool again) {
    QZNN_ASSERT_HELD(game.locker);
    if (!again) {
        QLOG_ERROR("本局作废, 期号:{}, 房间:{}, 原因:{}", round.Issue, round.ID, reason);
        lib::metrics::RoundAbandoned(kind);
    }
    std::vector<int32_t> seated;
    if (!detail::SeatedNoLock(game, round.ID, seated)) return true;
    std::vector<uint32_t> ids;
    for (int32_t id : seated)
        if (detail::FindPlayer(game, id) != nullptr) ids.push_back(static_cast<uint32_t>(id));
    // The stakes go back and the rows are read again before any record changes, within one budget.
    Ending ending;
    lib::Error rowsErr, releaseErr;
    store::Bounded db(game.db(), detail::StepDeadline());
    detail::WithoutTable(game, [&] {
        if (!frozen.empty()) {
            const store::Funds funds = FundsOf(round.RoomType);
            releaseErr = db.Transaction([&](store::Tx& tx) { return ReleaseStakes(tx, funds, frozen); });
        }
        // Skipped after a failed release, because the function then returns without using any
        // rows.
        if (!releaseErr && !ids.empty()) rowsErr = store::GetUserByIDList(db, ids, ending.rows);
    });
    if (releaseErr) {
        // The players stay in the round, so none of them can freeze a new stake that this release
        // would sweep back too; the round task tries again.
        QLOG_ERROR("本局作废, 解冻失败, 期号:{}, {}", round.Issue, releaseErr.Message());
        return false;
    }
    // A failed read may have filled part of the list; emptying it keeps every record's old
    // amounts.
    if (rowsErr) ending.rows.clear();
    gameproto::OpenFinish finish;
    finish.set_roomid(static_cast<uint32_t>(round.ID));
    // `ending.settled` is still false here, so names stay as they are and nobody leaves for a low
    // balance; only offline players are removed.
    ReturnToWaitingNoLock(game, round, seated, ending, finish);
    return true;
}

std::vector<int32_t> StakesOfSeated(Game& game, const std::vector<int32_t>& seated) {
    std::vector<int32_t> stakes;
    for (int32_t id : seated) {
        Player* p = detail::FindPlayer(game, id);
        if (p != nullptr && p->Status != PlayerStatusWait) stakes.push_back(id);
    }
    return stakes;
}

}  // namespace qznn::engine::round
