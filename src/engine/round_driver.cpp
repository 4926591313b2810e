#include "engine/round_driver.hpp"

#include "engine/detail.hpp"
#include "engine/settle.hpp"
#include "game.pb.h"
#include "lib/log.hpp"
#include "lib/metrics.hpp"
#include "lib/runtime.hpp"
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
#include <mutex>
#include <random>
#include <unordered_map>

namespace qznn::engine {
namespace asio = boost::asio;
namespace {

using Lock = std::unique_lock<lib::WatchedMutex>;

std::mutex g_timeoutsMu;
RoundTimeouts g_timeouts;
std::atomic<uint64_t> g_finished{0};
std::atomic<uint64_t> g_started{0};
std::atomic<bool> g_draining{false};

// The banker draw. Seeded from the operating system: a fixed seed would repeat the same sequence
// of draws after every start, which players could learn.
std::mutex g_rngMu;
std::mt19937_64& rng() {
    static std::mt19937_64 gen = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }();
    return gen;
}

std::size_t drawIndex(std::size_t size) {
    std::lock_guard<std::mutex> lock(g_rngMu);
    return std::uniform_int_distribution<std::size_t>(0, size - 1)(rng());
}

const std::vector<uint32_t> kChooseMasterMulList = {0, 1, 2, 3};
const std::vector<uint32_t> kMulList = {1, 4, 8, 11, 15};

Player* find(Game& game, int32_t id) {
    auto it = game.PlayerMap.find(id);
    return it == game.PlayerMap.end() ? nullptr : &it->second;
}

// Writes the round's new status into the room table (the chairs there are the live ones).
void setRoomStatus(Game& game, int32_t roomID, RoomStatus status) {
    auto it = game.RoomMap.find(roomID);
    if (it == game.RoomMap.end()) return;
    it->second.Status = status;
    it->second.StatusStartTime = detail::NowUnix();
}

// Calls fn on the record of each seated player in `status`, in chair order; a seated id without a
// record is logged.
template <class F>
void forSeatedIn(Game& game, const std::vector<int32_t>& seated, PlayerStatus status, F&& fn) {
    for (int32_t id : seated) {
        Player* p = find(game, id);
        if (p == nullptr) {
            QLOG_ERROR("not exist:{}", id);
        } else if (p->Status == status) {
            fn(*p);
        }
    }
}

class Round;
// Rounds whose task has not ended, for the drain. Guarded by the table lock; never destroyed.
std::unordered_map<Round*, std::weak_ptr<Round>>& liveRounds() {
    static auto* rounds = new std::unordered_map<Round*, std::weak_ptr<Round>>();
    return *rounds;
}

// One round of one room. Each step below runs whole under the room's lock, with the table lock
// held except while it waits for the database; the waits in between run without either.
class Round {
  public:
    Round(Room room, int32_t initiator, std::string issue)
        : game_(Game::GetInstance()),
          room_(std::move(room)),
          initiator_(initiator),
          issue_(std::move(issue)),
          timeouts_(GetRoundTimeouts()) {}

    asio::awaitable<void> Task() {
        {
            Lock lock(game_.locker);
            game_.EventInfo(initiator_, "准备", fmt::format("等待房间准备:{}", room_.ID));
        }
        co_await room_.ReadyCh->Take(timeouts_.ready);  // WaitReady
        bool prepared = false;
        {
            // The room takes bids once prepared: the start message with the cards goes out in the
            // same hold of the room's lock, so no bid can come before it.
            Lock roomLock(*room_.Locker);
            Lock table(game_.locker);
            if (!abandoned_ && current()) {
                prepared = prepared_ = PrepareRoundNoLock(game_, initiator_, room_, issue_);
                if (prepared) SendStartMsgNoLock();
            }
        }
        if (prepared) co_await Run();
        {
            Lock lock(game_.locker);
            liveRounds().erase(this);
        }
        g_finished.fetch_add(1, std::memory_order_relaxed);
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
            AbandonRoundNoLock(game_, room_, {}, reason, "drain");
    }

  private:
    friend int engine::AbandonRoundsInPlay(std::string_view reason);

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
        co_await room_.ChooseMasterCh->Take(timeouts_.chooseMaster);
        // A banker that cannot be chosen or recorded calls this round off.
        bool goesOn = false;
        if (!step([&] {
                goesOn = WaitChooseMaster();
                return lib::Error{};
            }) ||
            !goesOn)
            co_return;
        QLOG_INFO("等待选择倍数");
        co_await room_.ChooseMulCh->Take(timeouts_.chooseMul);
        if (!step([&] { return WaitChooseMul(); })) co_return;
        co_await room_.OpenCh->Take(timeouts_.open);
        if (!step([&] { return WaitOpen(); })) co_return;
        QLOG_INFO("Finish");
    }

    void SendStartMsgNoLock() {
        QZNN_ASSERT_HELD(game_.locker);
        std::vector<int32_t> seated;
        if (!SeatedNoLock(game_, room_.ID, seated)) return;
        for (int32_t id : seated) {
            Player* p = find(game_, id);
            if (p == nullptr) {
                QLOG_ERROR("not exist:{}", id);
            } else if (p->Status != PlayerStatusReady) {
                game_.Leave(id, false);
            }
        }
        if (!SeatedNoLock(game_, room_.ID, seated)) return;
        for (int32_t id : seated) {
            Player* p = find(game_, id);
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
            Player* p = find(game_, id);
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
        Player* banker = tops[drawIndex(tops.size())];
        const auto bankerID = static_cast<uint32_t>(banker->ID);
        lib::Error err = detail::WithoutTable(
            game_, [&] { return store::UpdateOrderIsMaster(store::Database::Self(), bankerID, issue_); });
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

    lib::Error WaitOpen() {
        lib::Error err = openAndSettle();
        EndRound();
        return err;
    }

    lib::Error openAndSettle() {
        std::vector<int32_t> seated;
        if (!SeatedNoLock(game_, room_.ID, seated)) return NewError("room not exists");
        forSeatedIn(game_, seated, PlayerStatusChooseMul, [&](Player& p) {
            p.Status = PlayerStatusOpen;
            game_.EventInfo(p.ID, "开牌", "默认开牌");
            PushOpen(game_, seated, p, room_.ID);
        });

        // The database work of the end, with the table lock let go: the settlement, then the rows
        // of the seated players. The records change after both, in one hold.
        const store::Time now = std::chrono::system_clock::now();
        const auto settleStart = std::chrono::steady_clock::now();
        gameproto::OpenFinish finish;
        finish.set_roomid(static_cast<uint32_t>(room_.ID));
        Settled settled;
        std::vector<int32_t> seated2;
        std::vector<store::User> rows;
        lib::Error rowsErr;
        std::chrono::steady_clock::duration settleTime{};
        lib::Error err = detail::WithoutTable(game_, [&]() -> lib::Error {
            lib::Error e = store::Database::Self().Transaction(
                [&](store::Tx& tx) { return SettleRound(game_, tx, room_, now, finish, settled); });
            if (e) return e;
            settleTime = std::chrono::steady_clock::now() - settleStart;
            {
                Lock table(game_.locker);
                SeatedNoLock(game_, room_.ID, seated2);
            }
            if (!seated2.empty())
                rowsErr = store::GetUserByIDList(std::vector<uint32_t>(seated2.begin(), seated2.end()), rows);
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
        if (rowsErr) rows.clear();
        if (rows.size() != seated2.size()) {
            std::string ids, found;
            for (int32_t id : seated2) ids += (ids.empty() ? "" : " ") + std::to_string(id);
            for (const auto& r : rows) found += (found.empty() ? "" : " ") + std::to_string(r.ID);
            QLOG_ERROR("len(roomUserIDList) != len(userModelList), {} != {}, [{}], [{}]", seated2.size(),
                       rows.size(), ids, found);
        }
        for (int32_t id : seated2) {
            if (Player* p = find(game_, id)) {
                p->IsMaster = false;
                p->Status = PlayerStatusWait;
            }
        }
        for (const store::User& row : rows) {
            Player* p = find(game_, static_cast<int32_t>(row.ID));
            if (p == nullptr) continue;
            p->Name = row.Name;
            p->HeadImg = row.HeadImg;
            p->Balance = row.Balance + row.BalanceQZNN;
            p->Credits = row.Credits + row.CreditsQZNN;
            p->IsMaster = false;
            p->Status = PlayerStatusWait;
            game_.EventInfo(p->ID, "开牌", "更新用户状态为等待开牌");
        }
        ResetRoomNoLock(game_, room_.ID);

        std::vector<int32_t> seated3;
        if (!SeatedNoLock(game_, room_.ID, seated3)) return NewError("room not exists");
        game_.outbox.ToList(seated3, gameproto::NotifyTypeOpenFinish, finish);
        for (int32_t id : seated3) {
            Player* p = find(game_, id);
            if (room_.RoomType == kRoomTypeFree || (p != nullptr && p->Balance < lib::Decimal(10)))
                game_.LeaveRoomInner(id, false);
        }
        return {};
    }

    // Calls this round off: every seated player in a round status froze a stake for it (a player
    // who sits down during a round waits).
    void abandonNoLock(const std::vector<int32_t>& seated, std::string_view reason,
                       std::string_view kind = "unfunded") {
        std::vector<int32_t> stakes;
        for (int32_t id : seated) {
            Player* p = find(game_, id);
            if (p != nullptr && p->Status != PlayerStatusWait) stakes.push_back(id);
        }
        AbandonRoundNoLock(game_, room_, stakes, reason, kind);
    }

    void EndRound() {
        std::vector<int32_t> seated;
        SeatedNoLock(game_, room_.ID, seated);
        for (int32_t id : seated) {
            Player* p = find(game_, id);
            if (p == nullptr) continue;
            game_.EventInfo(id, "Run", fmt::format("执行完毕，状态:{}", static_cast<int64_t>(p->Status)));
            if (p->Status != PlayerStatusWait)
                QLOG_PANIC("完成，但状态不对：{}-{}", id, static_cast<int64_t>(p->Status));
        }
        LeaveOfflineNoLock(game_, seated);
    }

    Game& game_;
    Room room_;
    int32_t initiator_;
    std::string issue_;
    RoundTimeouts timeouts_;
    bool prepared_ = false;               // under the room's lock
    std::atomic<bool> abandoned_{false};  // set under the room's lock
};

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

void SetRoundTimeouts(const RoundTimeouts& timeouts) {
    std::lock_guard<std::mutex> lock(g_timeoutsMu);
    g_timeouts = timeouts;
}

RoundTimeouts GetRoundTimeouts() {
    std::lock_guard<std::mutex> lock(g_timeoutsMu);
    return g_timeouts;
}

uint64_t RoundsFinished() {
    return g_finished.load(std::memory_order_relaxed);
}
uint64_t RoundsStarted() {
    return g_started.load(std::memory_order_relaxed);
}

void RoundTask(Room room, int32_t initiator, std::string issue) {
    auto round = std::make_shared<Round>(std::move(room), initiator, std::move(issue));
    QZNN_ASSERT_HELD(Game::GetInstance().locker);
    liveRounds().emplace(round.get(), round);
    g_started.fetch_add(1, std::memory_order_relaxed);
    // Posted, not dispatched: the caller holds the room's lock and the table lock, and a start
    // inline on this worker would take them a second time.
    lib::metrics::RoundStarted();
    auto& workers = lib::Runtime::Instance().Workers();
    asio::post(workers, [&workers, round = std::move(round)]() mutable {
        asio::co_spawn(workers, roundTask(std::move(round)), asio::detached);
    });
}

void BeginDrain() {
    g_draining.store(true);
}
bool Draining() {
    return g_draining.load();
}

uint64_t RoundsInPlay() {
    return RoundsStarted() - RoundsFinished();
}

int AbandonRoundsInPlay(std::string_view reason) {
    Game& game = Game::GetInstance();
    // The rounds are listed under the table lock, then each is called off under its own room's lock
    // (ascending room id, then the table lock), so the database work of one never holds up another.
    std::vector<std::shared_ptr<Round>> rounds;
    {
        Lock table(game.locker);
        for (const auto& [ptr, weak] : liveRounds())
            if (auto round = weak.lock()) rounds.push_back(std::move(round));
    }
    std::sort(rounds.begin(), rounds.end(),
              [](const auto& a, const auto& b) { return a->room_.ID < b->room_.ID; });
    int n = 0;
    for (const auto& round : rounds) {
        Lock roomLock(*round->room_.Locker);
        Lock table(game.locker);
        // Ended, or already called off, while this waited for the locks.
        if (round->abandoned_ || !liveRounds().count(round.get()) || !round->current()) continue;
        round->DrainAbandonNoLock(reason);
        ++n;
    }
    return n;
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

bool SeatedNoLock(const Game& game, int32_t roomID, std::vector<int32_t>& out) {
    out.clear();
    auto it = game.RoomMap.find(roomID);
    if (it == game.RoomMap.end()) {
        QLOG_ERROR("room not exists");
        return false;
    }
    for (const Chair& c : it->second.ChairList)
        if (c.PlayerID != 0) out.push_back(c.PlayerID);
    return true;
}

void ResetRoomNoLock(Game& game, int32_t roomID) {
    auto it = game.RoomMap.find(roomID);
    if (it == game.RoomMap.end()) return;
    it->second.ReplaceQueues();
    setRoomStatus(game, roomID, RoomStatusWait);
}

void LeaveOfflineNoLock(Game& game, const std::vector<int32_t>& seated) {
    for (int32_t id : seated) {
        if (UserIsOnline(static_cast<uint32_t>(id))) continue;
        game.EventInfo(id, "Run", "玩家离线，踢走");
        game.Leave(id, false);
    }
}

void AbandonRoundNoLock(Game& game, const Room& round, const std::vector<int32_t>& frozen,
                        std::string_view reason, std::string_view kind) {
    QZNN_ASSERT_HELD(game.locker);
    QLOG_ERROR("本局作废, 期号:{}, 房间:{}, 原因:{}", round.Issue, round.ID, reason);
    lib::metrics::RoundAbandoned(kind);
    std::vector<int32_t> seated;
    if (!SeatedNoLock(game, round.ID, seated)) return;
    std::vector<uint32_t> ids;
    for (int32_t id : seated)
        if (find(game, id) != nullptr) ids.push_back(static_cast<uint32_t>(id));
    // The stakes go back and the rows are read again before any record changes.
    std::vector<store::User> rows;
    lib::Error rowsErr;
    detail::WithoutTable(game, [&] {
        if (!frozen.empty()) {
            const store::Funds funds = FundsOf(round.RoomType);
            if (lib::Error err = store::Database::Self().Transaction(
                    [&](store::Tx& tx) { return ReleaseStakes(tx, funds, frozen); })) {
                // The stakes stay frozen; the players' next settlement releases them with the rest.
                QLOG_ERROR("本局作废, 解冻失败, 期号:{}, {}", round.Issue, err.Message());
            }
        }
        if (!ids.empty()) rowsErr = store::GetUserByIDList(ids, rows);
    });
    for (int32_t id : seated) {
        if (Player* p = find(game, id)) {
            p->Status = PlayerStatusWait;
            p->IsMaster = false;
        }
    }
    if (!rowsErr) {
        for (const store::User& row : rows) {
            if (Player* p = find(game, static_cast<int32_t>(row.ID))) {
                p->Balance = row.Balance + row.BalanceQZNN;
                p->Credits = row.Credits + row.CreditsQZNN;
            }
        }
    }
    ResetRoomNoLock(game, round.ID);
    gameproto::OpenFinish finish;
    finish.set_roomid(static_cast<uint32_t>(round.ID));
    game.outbox.ToList(seated, gameproto::NotifyTypeOpenFinish, finish);
    LeaveOfflineNoLock(game, seated);
}

}  // namespace qznn::engine
