// The round task: one round of one room, from the countdown to the return to waiting.
#include "engine/detail.hpp"
#include "engine/round/end.hpp"
#include "engine/round/prepare.hpp"
#include "engine/round/round.hpp"
#include "engine/round/settle.hpp"
#include "engine/round/stranded.hpp"
#include "game.pb.h"
#include "lib/log.hpp"
#include "lib/metrics.hpp"
#include "store/game_order.hpp"
#include "store/user.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/stacktrace.hpp>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <optional>
#include <unordered_map>

namespace qznn::engine::round {
namespace asio = boost::asio;
using detail::FindPlayer;
using detail::SeatedNoLock;
using Lock = std::unique_lock<lib::WatchedMutex>;

namespace {

const std::vector<uint32_t> kChooseMasterMulList = {0, 1, 2, 3};
const std::vector<uint32_t> kMulList = {1, 4, 8, 11, 15};
// How long a call-off whose stakes could not go back waits before it tries again.
constexpr std::chrono::seconds kReleaseRetry{2};

// Writes the round's new status into the room table (the chairs there are the live ones).
void setRoomStatus(Game& game, int32_t roomID, RoomStatus status) {
    auto it = game.RoomMap.find(roomID);
    if (it == game.RoomMap.end()) return;
    game.SetRoomStatusNoLock(it->second, status);
}

// Calls fn on the record of each seated player in `status`, in chair order; a seated id without a
// record is logged.
template <class F>
void forSeatedIn(Game& game, const std::vector<int32_t>& seated, PlayerStatus status, F&& fn) {
    for (int32_t id : seated) {
        Player* p = FindPlayer(game, id);
        if (p == nullptr) {
            QLOG_ERROR("not exist:{}", id);
        } else if (p->Status == status) {
            fn(*p);
        }
    }
}

}  // namespace

// One round of one room, on the room's lane. Each step below runs whole under the room's lock,
// with the table lock held except while it waits for the database; the waits in between run
// without either and leave the lane to the room's requests.
class Round {
  public:
    Round(Game& game, Room room, int32_t initiator, std::string issue)
        : game_(game),
          room_(std::move(room)),
          initiator_(initiator),
          issue_(std::move(issue)),
          timeouts_(game.GetRoundTimeouts()) {}

    asio::awaitable<void> Task() {
        {
            Lock lock(game_.locker);
            game_.EventInfo(initiator_, "准备", fmt::format("等待房间准备:{}", room_.ID));
        }
        co_await game_.clock().Take(*room_.ReadyCh, timeouts_.ready);  // WaitReady
        bool prepared = false;
        {
            // The room takes bids once prepared: the start message with the cards goes out in the
            // same hold of the room's lock, so no bid can come before it.
            Lock roomLock(*room_.Locker);
            Lock table(game_.locker);
            if (!abandoned_ && current()) {
                Prepared p = PrepareNoLock(game_, initiator_, room_, issue_);
                ordersAt_ = std::chrono::steady_clock::now();
                prepared = prepared_ = p.ok;
                if (prepared)
                    SendStartMsgNoLock();
                else if (!p.roomGone)
                    endNoLock(p.frozen, p.reason, p.kind);
            }
        }
        if (prepared) co_await Run();
        // A call-off whose stakes could not go back yet (the database down or stalled): the players
        // stay in the round, and the release is tried again until it succeeds or the round's money
        // window closes.
        while (pending_) {
            co_await game_.clock().Take(*lib::Rendezvous::Make(game_.clock().Executor()), kReleaseRetry);
            Lock roomLock(*room_.Locker);
            Lock table(game_.locker);
            if (!current()) break;
            Pending p = std::move(*pending_);
            pending_.reset();
            endNoLock(p.stakes, p.reason, p.kind, true);
        }
        {
            Lock lock(game_.locker);
            game_.liveRounds_.erase(this);
        }
        game_.roundsFinished_.fetch_add(1, std::memory_order_relaxed);
    }

    // The drain's deadline: ends the round where it stands, as one that could not be funded. A
    // round still counting down has frozen nothing; a prepared one gives every participant's frozen
    // stake back. The task then ends at its next step. Caller holds the room's lock and the table lock.
    void DrainAbandonNoLock(std::string_view reason) {
        QZNN_ASSERT_HELD(*room_.Locker);
        QZNN_ASSERT_HELD(game_.locker);
        abandoned_ = true;
        std::vector<int32_t> seated;
        if (prepared_ && SeatedNoLock(game_, room_.ID, seated))
            abandonNoLock(seated, reason, "drain");
        else
            AbandonNoLock(game_, room_, {}, reason, "drain");
    }

    int32_t roomID() const { return room_.ID; }
    const std::shared_ptr<lib::WatchedMutex>& roomLocker() const { return room_.Locker; }
    // Whether the drain may still call this round off. Caller holds the room's lock and the table lock.
    bool inPlayNoLock() const { return !abandoned_ && game_.liveRounds_.count(this) != 0 && current(); }

  private:
    // Whether the table still holds this round's room (a reset of the tables ends the round).
    // Caller holds the table lock.
    bool current() const {
        auto it = game_.RoomMap.find(room_.ID);
        return it != game_.RoomMap.end() && it->second.Locker == room_.Locker;
    }

    // Runs one phase end under the room's lock; false when the room is gone or the drain ended the
    // round while the step waited.
    template <class F>
    bool step(F&& f) {
        Lock roomLock(*room_.Locker);
        Lock table(game_.locker);
        if (abandoned_ || !current()) return false;
        if (lib::Error err = f()) QLOG_FATAL("{}", err.Message());
        return true;
    }

    // The phases after the start message.
    asio::awaitable<void> Run() {
        QLOG_INFO("WaitChooseMaster");
        co_await game_.clock().Take(*room_.ChooseMasterCh, timeouts_.chooseMaster);
        // A banker that cannot be chosen or recorded calls this round off.
        bool goesOn = false;
        if (!step([&] {
                goesOn = WaitChooseMaster();
                return lib::Error{};
            }) ||
            !goesOn)
            co_return;
        QLOG_INFO("等待选择倍数");
        co_await game_.clock().Take(*room_.ChooseMulCh, timeouts_.chooseMul);
        if (!step([&] { return WaitChooseMul(); })) co_return;
        co_await game_.clock().Take(*room_.OpenCh, timeouts_.open);
        if (!step([&] { return WaitOpen(); })) co_return;
        QLOG_INFO("Finish");
    }

    void SendStartMsgNoLock() {
        QZNN_ASSERT_HELD(game_.locker);
        std::vector<int32_t> seated;
        if (!SeatedNoLock(game_, room_.ID, seated)) return;
        for (int32_t id : seated) {
            Player* p = FindPlayer(game_, id);
            if (p == nullptr) {
                QLOG_ERROR("not exist:{}", id);
            } else if (p->Status != PlayerStatusReady) {
                game_.Leave(id, false, true);
            }
        }
        if (!SeatedNoLock(game_, room_.ID, seated)) return;
        for (int32_t id : seated) {
            Player* p = FindPlayer(game_, id);
            if (p == nullptr) {
                QLOG_ERROR("not exist:{}", id);
                continue;
            }
            gameproto::Start msg;
            msg.set_roomid(static_cast<uint32_t>(room_.ID));
            msg.set_issue(issue_);
            if (p->Status == PlayerStatusReady) {
                game_.EventInfo(id, "发送开始消息", "发送开始消息");
                for (uint32_t m : kChooseMasterMulList) msg.add_choosemastermullist(m);
                for (uint32_t c : detail::HandCodes(*p, 3)) msg.add_cardlist(c);
            } else {
                game_.EventInfo(id, "发送开始消息", "通知开始,不参与");
            }
            game_.outbox.ToUser(static_cast<uint32_t>(id), gameproto::NotifyTypeStart, msg);
        }
    }

    // Whether the round goes on.
    bool WaitChooseMaster() {
        std::vector<int32_t> seated;
        if (!SeatedNoLock(game_, room_.ID, seated)) {
            abandonNoLock(seated, "room not exists");
            return false;
        }
        // The banker is drawn among the top bids, a player who has not bid counting as 0, and its
        // order row marked before anything of the phase's end is changed or pushed.
        std::vector<Player*> tops;
        int64_t top = -1;
        for (int32_t id : seated) {
            Player* p = FindPlayer(game_, id);
            if (p == nullptr || (p->Status != PlayerStatusReady && p->Status != PlayerStatusChooseMaster))
                continue;
            const int64_t bid = p->Status == PlayerStatusReady ? 0 : p->MasterMul;
            if (bid > top) {
                top = bid;
                tops.clear();
            }
            if (bid == top) tops.push_back(p);
        }
        if (tops.empty()) {
            applyDefaultBids(seated);
            abandonNoLock(seated, fmt::format("房间{}没有可选的庄家", room_.ID));
            return false;
        }
        Player* banker = tops[game_.DrawIndex(tops.size())];
        const auto bankerID = static_cast<uint32_t>(banker->ID);
        store::Bounded db(game_.db(), detail::StepDeadline());
        lib::Error err =
            detail::WithoutTable(game_, [&] { return store::UpdateOrderIsMaster(db, bankerID, issue_); });
        applyDefaultBids(seated);
        game_.EventInfo(banker->ID, "选庄", "选为庄家");
        banker->IsMaster = true;
        if (banker->MasterMul == 0) banker->MasterMul = 1;
        if (err) {
            abandonNoLock(seated, "记录庄家失败:" + err.Message());
            return false;
        }
        gameproto::ChooseMasterFinish msg;
        msg.set_masteruserid(bankerID);
        for (uint32_t m : kMulList) msg.add_mullist(m);
        msg.set_roomid(static_cast<uint32_t>(room_.ID));
        game_.outbox.ToList(seated, gameproto::NotifyTypeChooseMasterFinish, msg);
        // The next phase opens under the same lock hold: a player who chooses as soon as the
        // banker is announced must find the room already taking multipliers.
        QLOG_INFO("WaitChooseMul");
        startChooseMulNoLock(seated);
        return true;
    }

    // Who has not bid bids 0, told to the room.
    void applyDefaultBids(const std::vector<int32_t>& seated) {
        forSeatedIn(game_, seated, PlayerStatusReady, [&](Player& p) {
            p.Status = PlayerStatusChooseMaster;
            p.MasterMul = 0;
            game_.EventInfo(p.ID, "选庄", "通知默认不抢");
            gameproto::ChooseMaster msg;
            msg.set_userid(static_cast<uint32_t>(p.ID));
            msg.set_mul(0);
            msg.set_roomid(static_cast<uint32_t>(room_.ID));
            game_.outbox.ToList(seated, gameproto::NotifyTypeChooseMaster, msg);
        });
    }

    // The first half of WaitChooseMul: the room moves on and the banker gets multiplier 1.
    void startChooseMulNoLock(const std::vector<int32_t>& seated) {
        setRoomStatus(game_, room_.ID, RoomStatusChooseMul);
        bool found = false;
        forSeatedIn(game_, seated, PlayerStatusChooseMaster, [&](Player& p) {
            if (found || !p.IsMaster) return;
            found = true;
            p.Status = PlayerStatusChooseMul;
            p.Mul = 1;
            game_.EventInfo(p.ID, "选倍数", "庄家默认倍数1");
            PushChooseMul(game_, {p.ID}, p, room_.ID);
        });
    }

    lib::Error WaitChooseMul() {
        std::vector<int32_t> seated;
        if (!SeatedNoLock(game_, room_.ID, seated)) return NewError("room not exists");
        QLOG_INFO("未选取的用户，开始自动选取");
        forSeatedIn(game_, seated, PlayerStatusChooseMaster, [&](Player& p) {
            p.Status = PlayerStatusChooseMul;
            p.Mul = 1;
            game_.EventInfo(p.ID, "选倍数", "默认倍数1");
            PushChooseMul(game_, seated, p, room_.ID);
        });
        QLOG_INFO("通知选择倍数完成, 用户数:{}", seated.size());
        gameproto::ChooseMulFinish finish;
        finish.set_roomid(static_cast<uint32_t>(room_.ID));
        game_.outbox.ToList(seated, gameproto::NotifyTypeChooseMulFinish, finish);
        // As above: a hand opened right after ChooseMulFinish must find the room opening.
        QLOG_INFO("Wait open");
        setRoomStatus(game_, room_.ID, RoomStatusOpen);
        return {};
    }

    // The opening's end: whoever has not opened opens by default, the round is settled and the
    // room returns to waiting.
    lib::Error WaitOpen() {
        std::vector<int32_t> seated;
        if (!SeatedNoLock(game_, room_.ID, seated)) return NewError("room not exists");
        forSeatedIn(game_, seated, PlayerStatusChooseMul, [&](Player& p) {
            p.Status = PlayerStatusOpen;
            game_.EventInfo(p.ID, "开牌", "默认开牌");
            PushOpen(game_, seated, p, room_.ID);
        });

        if (overdue()) {
            abandonNoLock(seated, "超过结算时限");
            return {};
        }
        // The database work of the end, with the table lock let go: the settlement, then the rows
        // of the seated players. The records change after both, in one hold.
        const store::Time now = std::chrono::system_clock::now();
        const auto settleStart = std::chrono::steady_clock::now();
        gameproto::OpenFinish finish;
        finish.set_roomid(static_cast<uint32_t>(room_.ID));
        Settled settled;
        std::vector<int32_t> seated2;
        Ending ending{{}, true};
        lib::Error rowsErr;
        std::chrono::steady_clock::duration settleTime{};
        store::Bounded db(game_.db(), detail::StepDeadline());
        lib::Error err = detail::WithoutTable(game_, [&]() -> lib::Error {
            lib::Error e = db.Transaction(
                [&](store::Tx& tx) { return SettleRound(game_, tx, room_, now, finish, settled); });
            if (e) return e;
            settleTime = std::chrono::steady_clock::now() - settleStart;
            {
                Lock table(game_.locker);
                SeatedNoLock(game_, room_.ID, seated2);
            }
            if (!seated2.empty())
                rowsErr = store::GetUserByIDList(db, std::vector<uint32_t>(seated2.begin(), seated2.end()),
                                                 ending.rows);
            return {};
        });
        if (err) {
            lib::metrics::SettlementFailed();
            QLOG_ERROR("{} ===============", err.Message());
            // Rolled back whole.
            abandonNoLock(seated, "结算失败:" + err.Message(), "settlement_failed");
            return {};
        }
        lib::metrics::RoundSettled(settleTime);
        ApplySettled(game_, room_, settled);
        // The round is settled and committed: a seated account that is gone (an operator deleted a
        // watcher's, or the read failed) keeps its in-memory amounts, and the room goes on.
        if (rowsErr) ending.rows.clear();
        if (ending.rows.size() != seated2.size()) {
            std::string ids, found;
            for (int32_t id : seated2) ids += (ids.empty() ? "" : " ") + std::to_string(id);
            for (const auto& r : ending.rows) found += (found.empty() ? "" : " ") + std::to_string(r.ID);
            QLOG_ERROR("len(roomUserIDList) != len(userModelList), {} != {}, [{}], [{}]", seated2.size(),
                       ending.rows.size(), ids, found);
        }
        ReturnToWaitingNoLock(game_, room_, seated2, ending, finish);
        return {};
    }

    // Calls this round off, giving back the stakes of the seated players in the round; past the
    // round's money window they are left frozen for the start-up's return of stranded stakes, which
    // may by then be returning them already (stranded.hpp).
    void abandonNoLock(const std::vector<int32_t>& seated, std::string_view reason,
                       std::string_view kind = "unfunded") {
        endNoLock(StakesOfSeated(game_, seated), reason, kind);
    }

    // Calls the round off giving back `stakes`; when that fails the call-off is pending and the task
    // tries again (`again`).
    void endNoLock(const std::vector<int32_t>& stakes, std::string_view reason, std::string_view kind,
                   bool again = false) {
        if (overdue()) {
            if (again) QLOG_ERROR("本局作废, 期号:{}, 房间:{}, 冻结留待启动时退回", room_.Issue, room_.ID);
            AbandonNoLock(game_, room_, {}, fmt::format("{}, 冻结留待启动时退回", reason), kind, again);
            return;
        }
        if (!AbandonNoLock(game_, room_, stakes, reason, kind, again))
            pending_ = Pending{stakes, std::string(reason), kind};
    }

    // Whether the round is past the time within which it may still move money.
    bool overdue() const { return std::chrono::steady_clock::now() - ordersAt_ > kRoundMoneyWindow; }

    Game& game_;
    Room room_;
    int32_t initiator_;
    std::string issue_;
    RoundTimeouts timeouts_;
    bool prepared_ = false;  // under the room's lock
    // A call-off whose release failed, to be tried again. Under the room's lock.
    struct Pending {
        std::vector<int32_t> stakes;
        std::string reason;
        std::string_view kind;
    };
    std::optional<Pending> pending_;
    std::chrono::steady_clock::time_point ordersAt_{std::chrono::steady_clock::now()};  // room's lock
    std::atomic<bool> abandoned_{false};  // set under the room's lock
};

namespace {

// The round task's guard: a fault is logged with the task's stack and ends the process, as an
// unhandled one would.
[[noreturn]] void roundFault(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        QLOG_ERROR("{}", ex.what());
    } catch (...) {
        QLOG_ERROR("unknown fault in the round task");
    }
    std::cout << "stacktrace from panic: \n" << boost::stacktrace::stacktrace() << std::flush;
    lib::log::Flush();
    std::abort();
}

asio::awaitable<void> roundTask(std::shared_ptr<Round> round) {
    try {
        co_await round->Task();
    } catch (...) {
        roundFault(std::current_exception());
    }
}

}  // namespace

void Start(Game& game, Room room, int32_t initiator, std::string issue) {
    QZNN_ASSERT_HELD(game.locker);
    auto round = std::make_shared<Round>(game, std::move(room), initiator, std::move(issue));
    game.liveRounds_.emplace(round.get(), round);
    game.roundsStarted_.fetch_add(1, std::memory_order_relaxed);
    // The task runs on the room's lane, so each step waits there behind the requests of the room
    // that came before it, without a thread. Posted, not dispatched: the caller holds the room's
    // lock and the table lock (often on this very lane), and a start inline would take them a
    // second time.
    lib::metrics::RoundStarted();
    auto lane = game.LaneOf(round->roomID());
    asio::post(lane, [lane, round = std::move(round)]() mutable {
        asio::co_spawn(lane, roundTask(std::move(round)), asio::detached);
    });
}

void PushChooseMul(Game& game, const std::vector<int32_t>& seated, const Player& chooser, int32_t roomID) {
    const std::vector<uint32_t> cards = detail::HandCodes(chooser, kHandSize);
    for (int32_t u : seated) {
        gameproto::ChooseMul msg;
        msg.set_userid(static_cast<uint32_t>(chooser.ID));
        msg.set_mul(static_cast<uint32_t>(chooser.Mul));
        msg.set_roomid(static_cast<uint32_t>(roomID));
        if (u == chooser.ID)
            for (uint32_t c : cards) msg.add_cardlist(c);
        game.outbox.ToUser(static_cast<uint32_t>(u), gameproto::NotifyTypeChooseMul, msg);
    }
}

void PushOpen(Game& game, const std::vector<int32_t>& seated, const Player& opener, int32_t roomID) {
    gameproto::Open msg;
    msg.set_roomid(static_cast<uint32_t>(roomID));
    msg.set_userid(static_cast<uint32_t>(opener.ID));
    for (uint32_t c : detail::HandCodes(opener, kHandSize)) msg.add_cardlist(c);
    game.outbox.ToList(seated, gameproto::NotifyTypeOpen, msg);
}

}  // namespace qznn::engine::round

namespace qznn::engine {

int Game::AbandonRoundsInPlay(std::string_view reason) {
    // The rounds are listed under the table lock, then each is called off under its own room's lock
    // (ascending room id, then the table lock), so the database work of one never holds up another.
    std::vector<std::shared_ptr<round::Round>> rounds;
    {
        round::Lock table(locker);
        for (const auto& [ptr, weak] : liveRounds_)
            if (auto r = weak.lock()) rounds.push_back(std::move(r));
    }
    std::sort(rounds.begin(), rounds.end(),
              [](const auto& a, const auto& b) { return a->roomID() < b->roomID(); });
    int n = 0;
    for (const auto& r : rounds) {
        // A room whose step waits for a stalled database is not waited for past the bound: its
        // round is left to its own end, or, if the process exits first, to a start-up's return of
        // stranded stakes.
        round::Lock roomLock(*r->roomLocker(), std::defer_lock);
        if (!roomLock.try_lock_for(detail::kRoomLockWait)) {
            QLOG_ERROR("drain: room {} still busy after {} ms, its round not called off", r->roomID(),
                       detail::kRoomLockWait.count());
            continue;
        }
        round::Lock table(locker);
        // Ended, or already called off, while this waited for the locks.
        if (!r->inPlayNoLock()) continue;
        r->DrainAbandonNoLock(reason);
        ++n;
    }
    return n;
}

}  // namespace qznn::engine
