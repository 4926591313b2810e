// Rounds on the test MariaDB, their phases ended by the engine's virtual clock or by the players'
// own choices: the start message comes before any bid, a choice whose write fails is not made, and
// a drain across several rooms finishes or calls off every round with the money where it belongs.
#include "../common/has_value.hpp"
#include "../common/round_tables.hpp"
#include "engine/round/round.hpp"
#include "engine/round/stranded.hpp"
#include "engine_fixture.hpp"
#include "store/game_order.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <optional>
#include <thread>

namespace qznn::engine::testing {
namespace {

class RoundStartTest : public EngineTest {
  protected:
    static void SetUpTestSuite() {
        EngineTest::SetUpTestSuite();
        const std::string err =
            qznn::testdb::PrepareRounds("00112233445566778899aabbccddeeff",
                                        "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");
        ASSERT_TRUE(err.empty()) << err;
    }
    void SetUp() override {
        EngineTest::SetUp();
        // The orders of earlier cases' users (their ids come back when a case is repeated).
        ASSERT_FALSE(qznn::testdb::Db().Exec("DELETE FROM " + store::QuoteIdent(store::GameOrder::Table()) +
                                                 " WHERE user_id BETWEEN 910000 AND 919999",
                                             {}));
    }

    // Waits (real time, for the round task's worker) until `n` rounds have finished.
    bool AwaitFinished(uint64_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (g().RoundsFinished() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return g().RoundsFinished() >= n;
    }

    // The user's pushes up to the first of `kind`, which is returned parsed.
    template <class M>
    M Until(int32_t id, uint32_t kind) {
        for (;;) {
            Push p = Next(id);
            if (p.kind == 0) return M{};
            if (p.kind != kind) continue;
            M m;
            EXPECT_TRUE(m.ParseFromString(p.data));
            return m;
        }
    }

    // Seats the users in a paid room, brings them online and readies those of `ready`.
    void SeatAndReady(int32_t roomID, const std::vector<int32_t>& users, const std::vector<int32_t>& ready) {
        for (std::size_t i = 0; i < users.size(); ++i) {
            Online(users[i]);
            ASSERT_EQ(ErrText(g().ChooseChairPayRoom(users[i], roomID, static_cast<int32_t>(i), "", true)),
                      "");
        }
        for (int32_t id : ready) ASSERT_EQ(ErrText(g().ReadyInner(id, true)), "");
    }

    static void Alter(const std::string& change) {
        ASSERT_FALSE(qznn::testdb::Db().Exec(
            "ALTER TABLE " + store::QuoteIdent(store::GameOrder::Table()) + " " + change, {}));
    }

    // Whether the session `id` waits for a table's metadata lock.
    static bool truncatePending(int64_t id) {
        int64_t n = 0;
        EXPECT_FALSE(qznn::testdb::Db().Count(
            "SELECT COUNT(*) FROM information_schema.processlist WHERE id = ? AND state = 'Waiting for table "
            "metadata lock'",
            {id}, n));
        return n == 1;
    }

    struct Money {
        lib::Decimal balance, frozen;
    };
    static Money MoneyOf(int32_t id) {
        store::User row;
        EXPECT_FALSE(store::GetUserByIDTx(qznn::testdb::Db(), static_cast<uint32_t>(id), row));
        return {row.Balance, row.BalanceQZNN};
    }
    // The sum of the user's settled orders' win amounts, and how many of its orders are unsettled.
    static std::pair<lib::Decimal, int64_t> OrdersOf(int32_t id) {
        std::vector<store::Row> rows;
        EXPECT_FALSE(qznn::testdb::Db().Query(
            "SELECT COALESCE(SUM(CASE WHEN is_draw = 1 THEN win_amount END), 0) AS won, "
            "CAST(SUM(is_draw = 0) AS SIGNED) AS open FROM " +
                store::QuoteIdent(store::GameOrder::Table()) + " WHERE user_id = ?",
            {id}, rows));
        std::pair<lib::Decimal, int64_t> out;
        if (rows.size() == 1) {
            EXPECT_FALSE(rows[0].Get("won", out.first));
            rows[0].Get("open", out.second);
        }
        return out;
    }
};

TEST_F(RoundStartTest, BidAtTheEndOfTheCountdownComesAfterTheStartMessage) {
    // The bids race the end of each countdown, so the rounds are repeated.
    const int32_t a = AddUser(910201, "100000", "0"), b = AddUser(910202, "100000", "0");
    Online(a);
    Online(b);
    const RoundTimeouts phase;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The clients ping as they do every few seconds: the rounds move the presence clock too.
        UserActive(static_cast<uint32_t>(a));
        UserActive(static_cast<uint32_t>(b));
        ASSERT_FALSE(g().ChooseChairPayRoom(a, 51, 0, "", true));
        ASSERT_FALSE(g().ChooseChairPayRoom(b, 51, 1, "", true));
        const uint64_t finished = g().RoundsFinished();
        const uint64_t waits = clock().Begun();
        ASSERT_FALSE(g().ReadyInner(a, true));
        // The second ready starts the countdown, which both being ready ends at once; then the bid
        // is sent again and again until the room takes bids, which is the instant the round is
        // prepared.
        std::atomic<bool> started{false};
        std::thread bidder([&] {
            while (!started.load()) std::this_thread::yield();
            while (ErrText(g().ChooseMaster(a, 3)) == "状态不对") {
            }
        });
        ASSERT_FALSE(g().ReadyInner(b, true));
        started = true;
        bidder.join();

        // A's pushes in order: the two joins and readies, the countdown, then Start before any bid.
        bool sawStart = false;
        for (int n = 0; n < 40; ++n) {
            Push p = Next(a);
            if (p.kind == gameproto::NotifyTypeStart) {
                gameproto::Start start;
                ASSERT_TRUE(start.ParseFromString(p.data));
                EXPECT_EQ(start.cardlist_size(), 3);
                EXPECT_EQ(start.choosemastermullist_size(), 4);
                sawStart = true;
            }
            if (p.kind == gameproto::NotifyTypeChooseMaster) {
                EXPECT_TRUE(sawStart) << "a bid was pushed before the start message";
                break;
            }
            if (p.kind == 0) break;
        }
        // The round finishes on its time-outs, each brought by the clock once its wait has begun.
        for (auto [n, d] : {std::pair{2, phase.chooseMaster}, {3, phase.chooseMul}, {4, phase.open}}) {
            ASSERT_TRUE(clock().AwaitBegun(waits + static_cast<uint64_t>(n)));
            Advance(d);
        }
        ASSERT_TRUE(AwaitFinished(finished + 1));
        Drain(a);
        Drain(b);
        // Both leave the room so the next round seats them again.
        ASSERT_EQ(ErrText(g().LeaveRoomInner(a, true)), "");
        ASSERT_EQ(ErrText(g().LeaveRoomInner(b, true)), "");
        Drain(a);
        Drain(b);
    }
}

// The room's summary follows its round: each status as the round enters it, the player the
// countdown takes out gone from its chair, and back to waiting at the end.
TEST_F(RoundStartTest, TheRoomsSummaryFollowsItsRoundThroughEveryStatus) {
    const int32_t a = AddUser(910231, "1000", "0"), b = AddUser(910232, "1000", "0"),
                  c = AddUser(910233, "1000", "0");
    const RoundTimeouts phase;
    const uint64_t waits = clock().Begun();
    const uint64_t finished = g().RoundsFinished();
    SeatAndReady(52, {a, b, c}, {a, b});  // c stays unready: the countdown runs to its end
    const auto shows = [&](RoomStatus status, const std::vector<int32_t>& chairs) {
        const RoomBoard::Summary s = g().Summaries().Of(52);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->Status, status);
        std::vector<int32_t> seated;
        for (const Chair& ch : s->ChairList) seated.push_back(ch.PlayerID);
        EXPECT_EQ(seated, chairs);
        EXPECT_EQ(s->Status, RoomOf(52).Status) << "the summary and the table differ";
    };
    ASSERT_TRUE(clock().AwaitBegun(waits + 1));
    shows(RoomStatusReady, {a, b, c, 0, 0});
    Advance(phase.ready);
    ASSERT_TRUE(clock().AwaitBegun(waits + 2));
    shows(RoomStatusChooseMaster, {a, b, 0, 0, 0});
    Advance(phase.chooseMaster);
    ASSERT_TRUE(clock().AwaitBegun(waits + 3));
    shows(RoomStatusChooseMul, {a, b, 0, 0, 0});
    Advance(phase.chooseMul);
    ASSERT_TRUE(clock().AwaitBegun(waits + 4));
    shows(RoomStatusOpen, {a, b, 0, 0, 0});
    Advance(phase.open);
    ASSERT_TRUE(AwaitFinished(finished + 1));
    shows(RoomStatusWait, {a, b, 0, 0, 0});
}

TEST_F(RoundStartTest, AChoiceWhoseWriteFailsIsNotMade) {
    const int32_t a = AddUser(910211, "100000", "0"), b = AddUser(910212, "100000", "0");
    // Both ready in a paid room: the countdown ends at once and the round is prepared.
    SeatAndReady(51, {a, b}, {a, b});
    Until<gameproto::Start>(a, gameproto::NotifyTypeStart);
    Until<gameproto::Start>(b, gameproto::NotifyTypeStart);

    const Player seated = PlayerOf(a);
    Alter("RENAME COLUMN master_mul TO master_mul_gone");
    EXPECT_NE(ErrText(g().ChooseMaster(a, 3)), "");
    Alter("RENAME COLUMN master_mul_gone TO master_mul");
    EXPECT_EQ(PlayerOf(a).Status, PlayerStatusReady);
    EXPECT_EQ(PlayerOf(a).MasterMul, seated.MasterMul);
    ExpectNoPush(b);
    // Free to bid again, and this time it counts.
    ASSERT_EQ(ErrText(g().ChooseMaster(a, 3)), "");
    EXPECT_EQ(NextAs<gameproto::ChooseMaster>(b, gameproto::NotifyTypeChooseMaster).mul(), 3u);
    ASSERT_EQ(ErrText(g().ChooseMaster(b, 0)), "");
    EXPECT_EQ(Until<gameproto::ChooseMasterFinish>(b, gameproto::NotifyTypeChooseMasterFinish).masteruserid(),
              static_cast<uint32_t>(a));
    // The banker's own multiplier, given with the announcement.
    EXPECT_EQ(Until<gameproto::ChooseMul>(a, gameproto::NotifyTypeChooseMul).userid(),
              static_cast<uint32_t>(a));

    const int64_t mulBefore = PlayerOf(b).Mul;
    Alter("RENAME COLUMN mul TO mul_gone");
    EXPECT_NE(ErrText(g().ChooseMul(b, 8)), "");
    Alter("RENAME COLUMN mul_gone TO mul");
    EXPECT_EQ(PlayerOf(b).Status, PlayerStatusChooseMaster);
    EXPECT_NE(mulBefore, 8);
    EXPECT_EQ(PlayerOf(b).Mul, mulBefore);
    ExpectNoPush(a);
    ASSERT_EQ(ErrText(g().ChooseMul(b, 8)), "");
    EXPECT_EQ(NextAs<gameproto::ChooseMul>(a, gameproto::NotifyTypeChooseMul).mul(), 8u);

    // The round ends as any other, settled with the choices that were written.
    Until<gameproto::ChooseMulFinish>(b, gameproto::NotifyTypeChooseMulFinish);
    ASSERT_EQ(ErrText(g().OpenCard(a)), "");
    ASSERT_EQ(ErrText(g().OpenCard(b)), "");
    EXPECT_EQ(Until<gameproto::OpenFinish>(a, gameproto::NotifyTypeOpenFinish).payoutinfolist_size(), 2);
}

// The open log is truncated between a round's row and the read-back of its hands, the TRUNCATE
// itself held back by a metadata lock (a checker's query still open): the read-back waits behind
// it. The round must still end, called off with nothing frozen, and the statement it gave up on
// must not stay waiting on the server to run later.
TEST_F(RoundStartTest, ARoundWhoseDealCannotBeReadBackEndsAndLeavesNothingWaitingOnTheServer) {
    const int32_t a = AddUser(910221, "100000", "0"), b = AddUser(910222, "100000", "0"),
                  c = AddUser(910223, "100000", "0");
    const Money before = MoneyOf(a);
    SeatAndReady(52, {a, b, c}, {a, b});  // c never readies: the countdown runs its 5 s
    const std::string issue = Until<gameproto::WaitReady>(a, gameproto::NotifyTypeWaitReady).issue();
    ASSERT_FALSE(issue.empty());
    auto& db = qznn::testdb::Db();

    std::optional<store::Tx> checker;  // holds the table's metadata lock while its transaction is open
    ASSERT_FALSE(db.Begin(checker));
    ASSERT_HAS_VALUE(checker);
    std::vector<store::Row> rows;
    ASSERT_FALSE(checker->Query("SELECT id FROM `game_open_log_qp` LIMIT 1", {}, rows));
    std::atomic<int64_t> truncater{0};  // the TRUNCATE's connection id, set by its thread
    std::atomic<bool> truncated{false};
    // The TRUNCATE comes from a client that waits as long as it takes (an operator's).
    store::ConnectOptions patientOptions = qznn::testdb::EnvOptions(schema());
    patientOptions.readTimeout = 120s;
    store::Database patient(patientOptions);
    std::thread truncate([&] {
        std::optional<store::Tx> t;
        ASSERT_FALSE(patient.Begin(t));
        ASSERT_FALSE(t->Exec("SET SESSION lock_wait_timeout = 120", {}));
        int64_t id = 0;
        ASSERT_FALSE(t->Count("SELECT CONNECTION_ID()", {}, id));
        truncater = id;
        EXPECT_FALSE(t->Exec("TRUNCATE TABLE `game_open_log_qp`", {}));
        truncated = true;
    });
    const auto waitingForTheTable = [&] {
        int64_t n = -1;
        EXPECT_FALSE(
            db.Count("SELECT COUNT(*) FROM information_schema.processlist WHERE db = DATABASE() AND "
                     "state = 'Waiting for table metadata lock' AND id <> ?",
                     {truncater.load()}, n));
        return n;
    };
    for (int i = 0; i < 500 && (truncater == 0 || waitingForTheTable() != 0 || !truncatePending(truncater));
         ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(truncatePending(truncater)) << "the TRUNCATE waits for the checker";

    Advance(5s);  // the countdown ends: the round reads its hands back
    std::optional<Push> finish;
    for (int i = 0; i < 20 && !finish; ++i) {
        auto p = recorder().Next(static_cast<uint32_t>(a), 1s);
        if (p && p->kind == gameproto::NotifyTypeOpenFinish) finish = p;
    }
    ASSERT_HAS_VALUE(finish) << "the round did not end";
    gameproto::OpenFinish msg;
    ASSERT_TRUE(msg.ParseFromString(finish->data));
    EXPECT_EQ(msg.payoutinfolist_size(), 0) << "called off";
    EXPECT_EQ(waitingForTheTable(), 0) << "a statement the round gave up on still waits to run";
    EXPECT_FALSE(truncated);

    ASSERT_FALSE(checker->Commit());
    truncate.join();
    EXPECT_TRUE(truncated);
    for (int32_t id : {a, b}) {
        EXPECT_EQ(MoneyOf(id).balance, before.balance);
        EXPECT_TRUE(MoneyOf(id).frozen.IsZero());
        EXPECT_EQ(OrdersOf(id).second, 0);
    }
    EXPECT_EQ(RoomOf(52).Status, RoomStatusWait);
}

// Rounds of several rooms played by prompt players while the open log is truncated again and
// again under them (between a round's row and its read-back, among other moments): every round the
// engine starts ends, settled or called off, no stake stays frozen and every account holds what
// its settled orders say.
TEST_F(RoundStartTest, EveryRoundEndsWhileTheOpenLogIsTruncatedUnderIt) {
    constexpr int kRooms = 6, kRounds = 6;
    auto& db = qznn::testdb::Db();
    std::vector<std::pair<int32_t, int32_t>> tables;
    for (int r = 0; r < kRooms; ++r) {
        const int32_t a = AddUser(910300 + 2 * r, "1000000", "0"),
                      b = AddUser(910301 + 2 * r, "1000000", "0");
        SeatAndReady(60 + r, {a, b}, {});
        tables.emplace_back(a, b);
    }
    const uint64_t startedBefore = g().RoundsStarted();
    std::atomic<bool> stop{false};
    std::thread truncater([&] {
        while (!stop) {
            db.Exec("TRUNCATE TABLE `game_open_log_qp`", {});
            std::this_thread::sleep_for(3ms);
        }
    });
    // The next push of `id` among `kinds`, or 0 when none comes.
    const auto until = [&](int32_t id, std::initializer_list<uint32_t> kinds, std::string* data) -> uint32_t {
        for (;;) {
            auto p = recorder().Next(static_cast<uint32_t>(id), 10s);
            if (!p) return 0;
            for (uint32_t k : kinds)
                if (p->kind == k) {
                    if (data) *data = p->data;
                    return k;
                }
        }
    };
    std::atomic<int> settled{0}, calledOff{0}, stuck{0};
    std::vector<std::thread> rooms;
    for (const auto& table : tables) {
        rooms.emplace_back([&, a = table.first, b = table.second] {
            for (int k = 0; k < kRounds; ++k) {
                // A ready whose issue cannot be drawn (the log truncated meanwhile) is refused: again.
                while (!ErrText(g().ReadyInner(a, true)).empty()) std::this_thread::sleep_for(1ms);
                while (!ErrText(g().ReadyInner(b, true)).empty()) std::this_thread::sleep_for(1ms);
                std::string data;
                const uint32_t first =
                    until(a, {gameproto::NotifyTypeStart, gameproto::NotifyTypeOpenFinish}, nullptr);
                if (first == 0) {
                    ++stuck;
                    return;
                }
                if (first == gameproto::NotifyTypeOpenFinish) {
                    ++calledOff;
                    continue;
                }
                g().ChooseMaster(a, 1);
                g().ChooseMaster(b, 0);
                if (until(a, {gameproto::NotifyTypeChooseMasterFinish}, &data) == 0) {
                    ++stuck;
                    return;
                }
                gameproto::ChooseMasterFinish bidsDone;
                bidsDone.ParseFromString(data);
                g().ChooseMul(bidsDone.masteruserid() == static_cast<uint32_t>(a) ? b : a, 4);
                if (until(a, {gameproto::NotifyTypeChooseMulFinish}, nullptr) == 0) {
                    ++stuck;
                    return;
                }
                g().OpenCard(a);
                g().OpenCard(b);
                if (until(a, {gameproto::NotifyTypeOpenFinish}, nullptr) == 0) {
                    ++stuck;
                    return;
                }
                ++settled;
            }
        });
    }
    for (auto& t : rooms) t.join();
    stop = true;
    truncater.join();
    EXPECT_EQ(stuck, 0) << "a round that did not end";
    EXPECT_EQ(settled + calledOff, kRooms * kRounds);
    EXPECT_TRUE(AwaitFinished(startedBefore + static_cast<uint64_t>(kRooms * kRounds)));
    EXPECT_EQ(g().RoundsInPlay(), 0u);
    // Money is only ever taken as fees. (Each account's settled orders cannot be summed here: with
    // the log emptied, a room's next round in the same second gets the same issue again, and the
    // orders of both rounds share it.)
    lib::Decimal total;
    for (const auto& [a, b] : tables) {
        for (int32_t id : {a, b}) {
            const Money m = MoneyOf(id);
            EXPECT_TRUE(m.frozen.IsZero()) << id;
            total += m.balance;
        }
        EXPECT_EQ(RoomOf(PlayerOf(a).RoomID).Status, RoomStatusWait);
    }
    EXPECT_LE(total, lib::Decimal(1000000 * 2 * kRooms)) << total.String();
    EXPECT_GT(total, lib::Decimal(1000000 * 2 * kRooms) - lib::Decimal(100000)) << total.String();
}

// Which frozen stakes a start-up returns: only those whose account's latest order of that kind
// is unsettled and older than any round in play can be, never one a live process may be playing.
TEST_F(RoundStartTest, StrandedStakesAreThoseOfRoundsNoProcessCanStillPlay) {
    auto& db = qznn::testdb::Db();
    const auto order = [&](int32_t user, int32_t roomType, const std::string& issue, int isDraw,
                           std::chrono::minutes age) {
        store::GameOrder o;
        o.UserID = static_cast<uint32_t>(user);
        o.RoomID = roomType == kRoomTypeFree ? 1 : 51;
        o.RoomType = roomType;
        o.Issue = issue;
        o.IsDraw = isDraw;
        o.GameID = 1;
        ASSERT_FALSE(store::InsertGameOrder(db, o));
        ASSERT_FALSE(db.Exec("UPDATE " + store::QuoteIdent(store::GameOrder::Table()) +
                                 " SET created_at = created_at - INTERVAL ? MINUTE WHERE id = ?",
                             {static_cast<int64_t>(age.count()), o.ID}));
    };
    const auto frozen = [&](int32_t user, const char* balance, const char* credits) {
        ASSERT_FALSE(db.Exec("UPDATE users SET balance_qznn = ?, credits_qznn = ? WHERE id = ?",
                             {std::string(balance), std::string(credits), user}));
    };
    // Killed mid-round 20 minutes ago.
    const int32_t killed = AddUser(910231, "0", "0");
    order(killed, kRoomTypePaid, "s1", 0, 20min);
    frozen(killed, "100", "0");
    // Its round began 2 minutes ago: another server may be playing it.
    const int32_t young = AddUser(910232, "0", "0");
    order(young, kRoomTypePaid, "s2", 0, 2min);
    frozen(young, "100", "0");
    // An old round cut short, and a new one in play now: the frozen column is the new round's too.
    const int32_t playing = AddUser(910233, "0", "0");
    order(playing, kRoomTypePaid, "s3", 0, 30min);
    order(playing, kRoomTypePaid, "s4", 0, 1min);
    frozen(playing, "200", "0");
    // A free round killed long ago and a paid round in play: the credits only.
    const int32_t both = AddUser(910234, "0", "0");
    order(both, kRoomTypeFree, "s5", 0, 30min);
    order(both, kRoomTypePaid, "s6", 0, 1min);
    frozen(both, "100", "50");
    // Frozen after its last settlement, with no order to account for it: not the server's to judge.
    const int32_t unexplained = AddUser(910235, "0", "0");
    order(unexplained, kRoomTypePaid, "s7", 1, 30min);
    frozen(unexplained, "10", "0");

    Lines lines;
    const round::StrandedPass pass = round::ReturnStrandedStakes(db, std::chrono::system_clock::now());
    EXPECT_EQ(pass.returned, 2);
    EXPECT_EQ(pass.kept, 1);
    ASSERT_TRUE(pass.youngest.has_value());
    const auto money = [&](int32_t id) {
        store::User row;
        EXPECT_FALSE(store::GetUserByIDTx(db, static_cast<uint32_t>(id), row));
        return std::vector<std::string>{row.Balance.StringFixed(2), row.BalanceQZNN.StringFixed(2),
                                        row.Credits.StringFixed(2), row.CreditsQZNN.StringFixed(2)};
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(money(killed), (V{"100.00", "0.00", "0.00", "0.00"}));
    EXPECT_EQ(money(young), (V{"0.00", "100.00", "0.00", "0.00"}));
    EXPECT_EQ(money(playing), (V{"0.00", "200.00", "0.00", "0.00"}));
    EXPECT_EQ(money(both), (V{"0.00", "100.00", "50.00", "0.00"}));
    EXPECT_EQ(money(unexplained), (V{"0.00", "10.00", "0.00", "0.00"}));
    EXPECT_TRUE(lines.Has("stranded stakes: returned 100.00 balance to user 910231, frozen by round s1"));
    EXPECT_TRUE(lines.Has("stranded stakes: returned 50.00 credits to user 910234, frozen by round s5"));
    EXPECT_TRUE(lines.Has("stranded stakes: user 910235 has 10.00 balance frozen and no unsettled round"));
    // A second pass finds nothing more to return.
    EXPECT_EQ(round::ReturnStrandedStakes(db, std::chrono::system_clock::now()).returned, 0);
}

TEST_F(RoundStartTest, DrainFinishesOrCallsOffEveryRoundAndKeepsTheMoney) {
    // Room 53 plays on through the drain, room 52 is bidding and room 51 counting down (its third
    // player is not ready) when the drain's deadline calls them off.
    const int32_t a1 = AddUser(910221, "100000", "0"), a2 = AddUser(910222, "100000", "0");
    const int32_t b1 = AddUser(910223, "100000", "0"), b2 = AddUser(910224, "100000", "0");
    const int32_t c1 = AddUser(910225, "100000", "0"), c2 = AddUser(910226, "100000", "0");
    const int32_t c3 = AddUser(910227, "100000", "0");
    const std::vector<int32_t> everyone = {a1, a2, b1, b2, c1, c2, c3};
    std::map<int32_t, lib::Decimal> before;
    for (int32_t id : everyone) before[id] = MoneyOf(id).balance;
    const uint64_t finished = g().RoundsFinished();
    const uint64_t waits = clock().Begun();

    SeatAndReady(53, {a1, a2}, {a1, a2});
    SeatAndReady(52, {b1, b2}, {b1, b2});
    SeatAndReady(51, {c1, c2, c3}, {c1, c2});
    for (int32_t id : {a1, a2, b1, b2}) Until<gameproto::Start>(id, gameproto::NotifyTypeStart);
    // Two countdowns ended at once (everyone ready), the prepared rounds wait for bids, the third
    // for the end of its countdown.
    ASSERT_TRUE(clock().AwaitBegun(waits + 5));
    ASSERT_EQ(g().RoundsInPlay(), 3u);

    g().BeginDrain();
    EXPECT_EQ(ErrText(g().ReadyInner(c3, true)), kDrainingText);
    EXPECT_EQ(PlayerOf(c3).Status, PlayerStatusWait);

    // Room 53's round goes on to its settlement.
    ASSERT_EQ(ErrText(g().ChooseMaster(a1, 3)), "");
    ASSERT_EQ(ErrText(g().ChooseMaster(a2, 0)), "");
    Until<gameproto::ChooseMasterFinish>(a2, gameproto::NotifyTypeChooseMasterFinish);
    ASSERT_EQ(ErrText(g().ChooseMul(a2, 4)), "");
    Until<gameproto::ChooseMulFinish>(a2, gameproto::NotifyTypeChooseMulFinish);
    ASSERT_EQ(ErrText(g().OpenCard(a1)), "");
    ASSERT_EQ(ErrText(g().OpenCard(a2)), "");
    for (int32_t id : {a1, a2})
        EXPECT_EQ(Until<gameproto::OpenFinish>(id, gameproto::NotifyTypeOpenFinish).payoutinfolist_size(), 2);
    ASSERT_TRUE(AwaitFinished(finished + 1));
    EXPECT_EQ(g().RoundsInPlay(), 2u);

    // The deadline: the other two are called off, their tasks end without the clock moving.
    EXPECT_EQ(g().AbandonRoundsInPlay("服务器关闭"), 2);
    ASSERT_TRUE(AwaitFinished(finished + 3));
    EXPECT_EQ(g().RoundsInPlay(), 0u);
    EXPECT_EQ(g().AbandonRoundsInPlay("服务器关闭"), 0);
    for (int32_t id : {b1, b2, c1, c2, c3})
        EXPECT_EQ(Until<gameproto::OpenFinish>(id, gameproto::NotifyTypeOpenFinish).payoutinfolist_size(), 0)
            << id;

    // Nothing stranded: every room waits, nobody is in a round, nothing stays frozen; every cent that
    // moved is in a settled order, and the called-off round's orders stay unsettled.
    for (int32_t room : {51, 52, 53}) EXPECT_EQ(RoomOf(room).Status, RoomStatusWait) << room;
    for (int32_t id : everyone) {
        SCOPED_TRACE(id);
        EXPECT_EQ(PlayerOf(id).Status, PlayerStatusWait);
        const Money now = MoneyOf(id);
        EXPECT_TRUE(now.frozen.IsZero());
        auto [won, open] = OrdersOf(id);
        EXPECT_EQ(now.balance.StringFixed(2), (before[id] + won).StringFixed(2));
        EXPECT_EQ(open, id == b1 || id == b2 ? 1 : 0);
        EXPECT_EQ(PlayerOf(id).Balance.StringFixed(2), now.balance.StringFixed(2));
    }
    EXPECT_FALSE(OrdersOf(a1).first.IsZero());
}

}  // namespace
}  // namespace qznn::engine::testing
