// Whole rounds through the whole server: game clients on real WebSocket connections, the business
// endpoint over loopback HTTP, the engine, and the test MariaDB. Each player's pushes are checked in
// the order they arrive; money is checked in the users and orders tables.
#include "e2e/game_client.hpp"

#include "deal/hash_chain.hpp"
#include "engine/round/round.hpp"
#include "lib/decimal.hpp"
#include "store/game_order.hpp"
#include "store/open_log.hpp"
#include "store/user.hpp"
#include "wire/perform_req.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qznn::e2e {
namespace {

using lib::Decimal;
using namespace gameproto;

const std::string kSeedPrefix = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
const std::string kDealKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr uint32_t kFirstUser = 930000;
constexpr uint32_t kLastUser = 939999;

std::string tokenOf(uint32_t id) {
    return "rounds-" + std::to_string(id);
}

// One game client and what it has been sent: room events in arrival order, replies by once.
class Bot {
  public:
    explicit Bot(uint32_t id) : id_(id), ws_(ConnectAs(tokenOf(id))) {}

    uint32_t id() const { return id_; }
    WsClient& ws() { return *ws_; }

    std::string Send(std::string_view name, std::string_view body) {
        std::string once = "o" + std::to_string(id_) + "-" + std::to_string(++seq_);
        EXPECT_TRUE(ws_->SendPerform(name, body, once));
        return once;
    }

    // The next room event; the test fails when none comes in time.
    std::optional<Push> NextEvent(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (inbox_.empty()) {
            if (!pump(deadline)) {
                ADD_FAILURE() << "user " << id_ << ": no event in time";
                return std::nullopt;
            }
        }
        Push p = std::move(inbox_.front().second);
        lastEventIndex_ = inbox_.front().first;
        inbox_.pop_front();
        return p;
    }

    // The next room event, which must be of `kind`.
    template <class M>
    M Await(uint32_t kind, std::chrono::milliseconds timeout = 5s) {
        M m;
        std::optional<Push> p = NextEvent(timeout);
        if (!p) return m;
        EXPECT_EQ(p->kind, kind) << "user " << id_ << " expected kind " << kind << ", got " << int(p->kind);
        EXPECT_TRUE(m.ParseFromString(p->data));
        return m;
    }

    MsgResp Reply(const std::string& once, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!replies_.count(once)) {
            if (!pump(deadline)) {
                ADD_FAILURE() << "user " << id_ << ": no reply to " << once;
                return MsgResp();
            }
        }
        return replies_.at(once).second;
    }
    // The arrival index of a reply, to compare with lastEventIndex().
    uint64_t ReplyIndex(const std::string& once) const { return replies_.at(once).first; }
    uint64_t lastEventIndex() const { return lastEventIndex_; }

    // No reply to `once` arrives within `wait` (events meanwhile are kept).
    bool NoReply(const std::string& once, std::chrono::milliseconds wait = 400ms) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (pump(deadline)) {
        }
        return !replies_.count(once);
    }

    MsgResp Ok(std::string_view name, std::string_view body = "{}") {
        std::string once = Send(name, body);
        MsgResp r = Reply(once);
        EXPECT_EQ(r.status(), RespStatusSucc) << name << " " << body << ": " << r.msg();
        EXPECT_EQ(r.once(), once);
        return r;
    }
    void Fails(std::string_view name, std::string_view body, std::string_view text) {
        MsgResp r = Reply(Send(name, body));
        EXPECT_EQ(r.status(), RespStatusFailed) << name << " " << body;
        EXPECT_EQ(r.msg(), text) << name << " " << body;
    }
    // Everything the connection has been sent since its connect, replies and events alike, in
    // arrival order (what the other helpers take from it stays here).
    const std::vector<Push>& Heard() const { return heard_; }
    // Reads until `n` pushes have arrived in all; false when they have not within `timeout`.
    bool HearUntil(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (heard_.size() < n)
            if (!pump(deadline)) return false;
        return true;
    }
    bool Idle(std::chrono::milliseconds wait = 300ms) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (pump(deadline)) {
        }
        return inbox_.empty();
    }

  private:
    bool pump(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        std::optional<Push> p = ws_->Next(left);
        if (!p) return false;
        ++arrived_;
        heard_.push_back(*p);
        if (p->kind == NotifyTypeMsgResp) {
            MsgResp r;
            EXPECT_TRUE(r.ParseFromString(p->data));
            replies_[r.once()] = {arrived_, r};
        } else {
            inbox_.emplace_back(arrived_, std::move(*p));
        }
        return true;
    }

    uint32_t id_;
    std::unique_ptr<WsClient> ws_;
    int seq_ = 0;
    uint64_t arrived_ = 0;
    uint64_t lastEventIndex_ = 0;
    std::deque<std::pair<uint64_t, Push>> inbox_;
    std::map<std::string, std::pair<uint64_t, MsgResp>> replies_;
    std::vector<Push> heard_;
};

std::vector<uint32_t> codes(const google::protobuf::RepeatedField<uint32_t>& f) {
    return {f.begin(), f.end()};
}

// The card codes of a stored hand text.
std::vector<uint32_t> handCodes(const std::string& text) {
    std::vector<uint32_t> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        out.push_back(static_cast<uint32_t>(std::stoi(text.substr(start, comma - start)) + 1));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Card numbers of hands whose points are known (code = number + 1), no card in two of them. A
// hand of 7 to 9 points wins at x2, niu niu at x3, fewer points at x1.
const std::string kSevenPoints = "9,22,35,2,3";     // 10 10 10 | 3 4
const std::string kEightPoints = "17,30,48,16,29";  // 5 5 10 | 4 4
const std::string kFivePoints = "13,21,12,14,15";   // 1 9 K | 2 3
const std::string kThreePoints = "37,36,24,26,27";  // Q J Q | 1 2
const std::string kNiuNiu = "4,43,10,7,1";          // 5 5 J | 8 2
// The deal of FixedDeal, chair 0 first: 7, 8, 5, niu niu and 3 points.
const std::vector<std::string> kFixedHands = {kSevenPoints, kEightPoints, kFivePoints, kNiuNiu, kThreePoints};

struct Account {
    Decimal balance, credits, balanceQZNN, creditsQZNN;
};

Account account(uint32_t id) {
    store::User u;
    std::vector<store::User> rows;
    EXPECT_FALSE(store::GetUserByIDList(qznn::testdb::Db(), {id}, rows));
    if (rows.empty()) return {};
    return {rows[0].Balance, rows[0].Credits, rows[0].BalanceQZNN, rows[0].CreditsQZNN};
}

std::vector<store::GameOrder> ordersOf(const std::string& issue) {
    std::vector<store::GameOrder> out;
    EXPECT_FALSE(store::QueryRecords(qznn::testdb::Db(), "SELECT * FROM game_nn WHERE issue = ? ORDER BY id",
                                     {issue}, out, std::source_location::current()));
    return out;
}

// Replaces the stored hands of chairs 0.. of a logged round before it is dealt, as an operator
// editing the open log would.
void setHands(const std::string& issue, const std::vector<std::string>& hands) {
    static const char* kCols[] = {"open_number1", "open_number2", "open_number3", "open_number4",
                                  "open_number5"};
    for (std::size_t i = 0; i < hands.size(); ++i) {
        lib::Error err = qznn::testdb::Db().Exec(
            std::string("UPDATE game_open_log_qp SET ") + kCols[i] + " = ? WHERE issue = ?",
            {hands[i], issue});
        ASSERT_FALSE(err) << err.Message();
    }
}

// While it lives every round drawn is dealt kFixedHands: the database writes them over what the
// deal chain gave as the round's open log row is inserted, before any player can ready again.
// (A trigger body takes no bound parameters; the hands are this file's constants.)
class FixedDeal {
  public:
    FixedDeal() {
        std::string sets;
        for (std::size_t i = 0; i < kFixedHands.size(); ++i)
            sets += (i == 0 ? "" : ", ") + std::string("NEW.open_number") + std::to_string(i + 1) + " = '" +
                    kFixedHands[i] + "'";
        lib::Error err = qznn::testdb::Db().Exec(
            "CREATE TRIGGER fixed_deal BEFORE INSERT ON game_open_log_qp FOR EACH ROW SET " + sets, {});
        EXPECT_FALSE(err) << err.Message();
    }
    ~FixedDeal() { EXPECT_FALSE(qznn::testdb::Db().Exec("DROP TRIGGER fixed_deal", {})); }
    FixedDeal(const FixedDeal&) = delete;
    FixedDeal& operator=(const FixedDeal&) = delete;
};

void setBalance(uint32_t id, const char* balance) {
    ASSERT_FALSE(qznn::testdb::Db().Exec("UPDATE users SET balance = ? WHERE id = ?", {balance, id}));
}

engine::RoomStatus roomStatus(uint32_t room) {
    engine::Game& g = e2e::TestServer::Game();
    std::lock_guard<lib::WatchedMutex> lock(g.locker);
    return g.RoomOrZero(static_cast<int32_t>(room)).Status;
}

class RoundsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        TestServer::Get();
        lib::config::SetOverride("hashgen.seed_prefix", kSeedPrefix);
        lib::config::SetOverride("hashgen.deal_key", kDealKey);
        ASSERT_FALSE(store::GameOrder::Init(qznn::testdb::Db()));
        ASSERT_FALSE(store::GameOpenLogQP::Init(qznn::testdb::Db()));
        const auto now = std::chrono::system_clock::now();
        deal::cacheHash(deal::LocalDate(now));
        deal::cacheHash(deal::LocalDate(now + std::chrono::hours(24)));
    }
    void SetUp() override { e2e::TestServer::Game().SetRoundTimeouts({}); }
    void TearDown() override {
        bots_.clear();
        // The disconnects free the chairs of waiting players: they have run once the server holds
        // no connection open.
        EXPECT_TRUE(testwait::WaitUntil([] { return lib::metrics::ConnectionsOpen() <= 0; }))
            << lib::metrics::ConnectionsOpen() << " connections still open";
        TestServer::RemoveUsers(kFirstUser, kLastUser);
        e2e::TestServer::Game().SetRoundTimeouts({});
    }

    // Accounts and connected clients for `n` new users.
    std::vector<Bot*> players(int n, const char* balance = "5000", const char* credits = "5000") {
        std::vector<Bot*> out;
        for (int i = 0; i < n; ++i) {
            const uint32_t id = nextUser_++;
            TestServer::AddUser(id, tokenOf(id), 1, balance, credits);
            bots_.push_back(std::make_unique<Bot>(id));
            out.push_back(bots_.back().get());
        }
        return out;
    }

    // Seats the players in paid room `room`, chair i for player i; each seated player sees each join.
    static void seat(const std::vector<Bot*>& ps, uint32_t room, const std::string& passwd = "",
                     std::size_t from = 0) {
        for (std::size_t k = from; k < ps.size(); ++k) {
            ps[k]->Ok("room/join", R"({"room_id":)" + std::to_string(room) + R"(,"chair_id":)" +
                                       std::to_string(k) + R"(,"passwd":")" + passwd + R"("})");
            for (std::size_t j = 0; j <= k; ++j) {
                auto join = ps[j]->Await<JoinRoom>(NotifyTypeJoinRoom);
                EXPECT_EQ(join.userid(), ps[k]->id());
            }
        }
    }

    // Player k readies; everyone sees Ready, and WaitReady after the second. Returns the issue when
    // this ready drew it.
    static std::string ready(const std::vector<Bot*>& ps, std::size_t k, std::string issue = "") {
        ps[k]->Ok("qznn/ready");
        for (Bot* b : ps) EXPECT_EQ(b->Await<Ready>(NotifyTypeReady).userid(), ps[k]->id());
        if (k == 1) {
            for (Bot* b : ps) {
                auto w = b->Await<WaitReady>(NotifyTypeWaitReady);
                if (issue.empty()) issue = w.issue();
                EXPECT_EQ(w.issue(), issue);
            }
        }
        return issue;
    }

    // Three new players seated in `room` and readied on fixed hands, the log cleared: the banker
    // (chair 0) holds 7 points, chair 1 (the winner with x4, bids 2/1/1 and multipliers 1/4/1)
    // 8 points, chair 2 5 points.
    struct FixedRound {
        std::vector<Bot*> ps;
        std::map<uint32_t, Account> before;
        std::string issue;
    };
    FixedRound startOnFixedHands(uint32_t room);
    // Defined below, after the round helpers.
    static void playsOnAfterwards(const std::vector<Bot*>& ps, const std::string& abandoned,
                                  const std::map<uint32_t, Account>& before);

    std::vector<std::unique_ptr<Bot>> bots_;
    // Never reused within the process: the engine remembers who played with whom.
    static inline uint32_t nextUser_ = kFirstUser;
};

// What the players chose and were sent in one round.
struct Played {
    std::string issue;
    uint32_t roomID = 0;
    uint32_t banker = 0;
    std::map<uint32_t, std::vector<uint32_t>> hands;  // as opened
    std::map<uint32_t, PayoutInfo> lines;             // OpenFinish, as the banker received it
};

// Drives a started round from the start message to OpenFinish with prompt players: bids and
// multipliers in chair order (the banker's multiplier is skipped), then every hand opened, checking
// every push each player receives, in order. `banker` 0: whoever the server announces.
// `afterStart` runs once every player has its start message (the stakes are frozen by then);
// `lines` is how many settlement lines OpenFinish carries, -1 for one per player.
Played playOut(const std::vector<Bot*>& ps, const std::string& issue, const std::vector<int>& bids,
               const std::vector<int>& muls, uint32_t banker,
               const std::function<void()>& afterStart = nullptr, int lines = -1) {
    Played out;
    out.issue = issue;
    out.banker = banker;
    for (Bot* b : ps) {
        auto start = b->Await<Start>(NotifyTypeStart, 10s);
        EXPECT_EQ(start.issue(), issue);
        EXPECT_EQ(codes(start.choosemastermullist()), (std::vector<uint32_t>{0, 1, 2, 3}));
        EXPECT_EQ(start.cardlist_size(), 3);
        out.hands[b->id()] = codes(start.cardlist());
        out.roomID = start.roomid();
    }
    if (afterStart) afterStart();
    for (std::size_t k = 0; k < ps.size(); ++k) {
        ps[k]->Ok("qznn/choose_master", R"({"Mul":)" + std::to_string(bids[k]) + "}");
        for (Bot* b : ps) {
            auto m = b->Await<ChooseMaster>(NotifyTypeChooseMaster);
            EXPECT_EQ(m.userid(), ps[k]->id());
            EXPECT_EQ(m.mul(), static_cast<uint32_t>(bids[k]));
        }
    }
    for (Bot* b : ps) {
        auto fin = b->Await<ChooseMasterFinish>(NotifyTypeChooseMasterFinish);
        if (banker == 0) banker = out.banker = fin.masteruserid();
        EXPECT_EQ(fin.masteruserid(), banker);
        EXPECT_EQ(codes(fin.mullist()), (std::vector<uint32_t>{1, 4, 8, 11, 15}));
        if (b->id() == banker) {
            auto own = b->Await<ChooseMul>(NotifyTypeChooseMul);
            EXPECT_EQ(own.userid(), banker);
            EXPECT_EQ(own.mul(), 1u);
            EXPECT_EQ(own.cardlist_size(), 5);
        }
    }
    for (std::size_t k = 0; k < ps.size(); ++k) {
        if (ps[k]->id() == banker) continue;
        ps[k]->Ok("qznn/choose_mul", R"({"Mul":)" + std::to_string(muls[k]) + "}");
        for (Bot* b : ps) {
            auto m = b->Await<ChooseMul>(NotifyTypeChooseMul);
            EXPECT_EQ(m.userid(), ps[k]->id());
            EXPECT_EQ(m.mul(), static_cast<uint32_t>(muls[k]));
            // Only the chooser learns its last two cards.
            EXPECT_EQ(m.cardlist_size(), b == ps[k] ? 5 : 0);
        }
    }
    for (Bot* b : ps) b->Await<ChooseMulFinish>(NotifyTypeChooseMulFinish);
    for (std::size_t k = 0; k < ps.size(); ++k) {
        ps[k]->Ok("qznn/open");
        for (Bot* b : ps) {
            auto o = b->Await<Open>(NotifyTypeOpen);
            EXPECT_EQ(o.userid(), ps[k]->id());
            EXPECT_EQ(o.cardlist_size(), 5);
            if (b == ps[k]) {
                auto& three = out.hands[b->id()];
                EXPECT_EQ(std::vector<uint32_t>(o.cardlist().begin(), o.cardlist().begin() + 3), three);
                three = codes(o.cardlist());
            }
        }
    }
    for (Bot* b : ps) {
        auto fin = b->Await<OpenFinish>(NotifyTypeOpenFinish);
        EXPECT_EQ(fin.payoutinfolist_size(), lines < 0 ? static_cast<int>(ps.size()) : lines);
        if (b->id() == banker)
            for (const auto& line : fin.payoutinfolist()) out.lines[line.userid()] = line;
    }
    return out;
}

// The round as settled on kFixedHands: the hands from the open log by chair, the PayoutInfo lines,
// the order rows and the users columns against `want`, each chair's net amount worked out by hand
// (base 3; no shortfall: every stake is 2160; the fee is 5% of a win).
void checkSettled(const Played& got, const std::vector<uint32_t>& ids, const std::vector<int>& bids,
                  const std::vector<int>& muls, const std::vector<const char*>& want,
                  const std::map<uint32_t, Account>& before, bool paid) {
    store::GameOpenLogQP log;
    ASSERT_FALSE(
        store::GetOpenLogByIssue(qznn::testdb::Db(), got.issue, static_cast<int32_t>(got.roomID), log));
    const std::vector<std::string> texts = {log.OpenNumber1, log.OpenNumber2, log.OpenNumber3,
                                            log.OpenNumber4, log.OpenNumber5};
    EXPECT_EQ(log.RoomID, static_cast<int32_t>(got.roomID));
    EXPECT_EQ(log.RoomType, paid ? 1 : 0);
    EXPECT_EQ(log.GameID, 18);
    ASSERT_EQ(want.size(), ids.size());

    std::map<uint32_t, std::size_t> chairOf;
    for (std::size_t k = 0; k < ids.size(); ++k) chairOf[ids[k]] = k;
    for (uint32_t id : ids) {
        EXPECT_EQ(texts[chairOf[id]], kFixedHands[chairOf[id]]) << "chair " << chairOf[id];
        EXPECT_EQ(got.hands.at(id), handCodes(texts[chairOf[id]])) << "chair " << chairOf[id];
    }

    const Decimal base(3);
    const auto orders = ordersOf(got.issue);
    ASSERT_EQ(orders.size(), ids.size());
    for (uint32_t id : ids) {
        const Decimal net = Decimal::Must(want[chairOf[id]]);
        const Account& was = before.at(id);
        const Account now = account(id);
        const Decimal spendBefore = paid ? was.balance : was.credits;
        const Decimal spendNow = paid ? now.balance : now.credits;
        EXPECT_EQ(spendNow, spendBefore + net) << id;
        EXPECT_TRUE(now.balanceQZNN.IsZero() && now.creditsQZNN.IsZero()) << id;
        // The other pair of columns is not touched.
        EXPECT_EQ(paid ? now.credits : now.balance, paid ? was.credits : was.balance) << id;

        const PayoutInfo& line = got.lines.at(id);
        EXPECT_EQ(line.winamount(), net.StringFixed(2)) << id;
        EXPECT_EQ(line.ismaster(), id == got.banker);
        EXPECT_DOUBLE_EQ(paid ? line.balance() : line.credits(), spendNow.Round(2).ToDouble());
        EXPECT_EQ(paid ? line.credits() : line.balance(), 0.0);

        const store::GameOrder* o = nullptr;
        for (const auto& row : orders)
            if (row.UserID == id) o = &row;
        ASSERT_NE(o, nullptr) << id;
        EXPECT_EQ(o->RoomID, got.roomID);
        EXPECT_EQ(o->RoomType, paid ? 1 : 0);
        EXPECT_EQ(o->OpenNumber, texts[chairOf[id]]);
        EXPECT_EQ(o->BaseAmount, base);
        EXPECT_EQ(o->IsDraw, 1);
        EXPECT_TRUE(o->DrawTime.has_value());
        EXPECT_EQ(o->IsMaster, id == got.banker ? 1 : 0);
        EXPECT_EQ(o->MasterMul, bids[chairOf[id]]);
        EXPECT_EQ(o->Mul, id == got.banker ? 1 : muls[chairOf[id]]);
        EXPECT_EQ(o->IsWin, net.Sign() > 0 ? 1 : 0);
        EXPECT_EQ(o->WinAmount, net);
        EXPECT_EQ(o->BeforeAmount, spendBefore);
        EXPECT_EQ(o->AfterAmount, spendNow);
        EXPECT_EQ(o->GameID, 1);
    }
}

std::vector<uint32_t> idsOf(const std::vector<Bot*>& ps) {
    std::vector<uint32_t> out;
    for (Bot* b : ps) out.push_back(b->id());
    return out;
}

std::map<uint32_t, Account> accounts(const std::vector<Bot*>& ps) {
    std::map<uint32_t, Account> out;
    for (Bot* b : ps) out[b->id()] = account(b->id());
    return out;
}

TEST_F(RoundsTest, PaidRoundsWithTwoThreeAndFivePromptPlayers) {
    FixedDeal deal;
    // The banker (chair 0, bid 3) holds 7 points (x2 when it wins). Chair 1 (x4) wins with 8
    // points: 3 * 3 * 4 * 2 = 72, 68.40 after the fee; chair 2 (x15, 5 points) loses 3 * 3 * 15 * 2
    // = 270; chair 3 (x1) wins with niu niu: 3 * 3 * 1 * 3 = 27, 25.65; chair 4 (x8, 3 points)
    // loses 3 * 3 * 8 * 2 = 144. The banker: -72; -72 + 270 = 198, 188.10; 315, 299.25.
    const std::map<int, std::vector<const char*>> want = {
        {2, {"-72", "68.40"}},
        {3, {"188.10", "68.40", "-270"}},
        {5, {"299.25", "68.40", "-270", "25.65", "-144"}},
    };
    uint32_t room = 51;
    for (int n : {2, 3, 5}) {
        SCOPED_TRACE("players: " + std::to_string(n));
        auto ps = players(n);
        const auto before = accounts(ps);
        seat(ps, room);
        std::string issue;
        for (int k = 0; k < n; ++k) issue = ready(ps, static_cast<std::size_t>(k), issue);
        const std::vector<int> bids = {3, 1, 2, 0, 1}, muls = {1, 4, 15, 1, 8};
        Played got = playOut(ps, issue, bids, muls, ps[0]->id());
        checkSettled(got, idsOf(ps), bids, muls, want.at(n), before, true);
        // Paid-room players with money left stay seated and can play again.
        for (Bot* b : ps) EXPECT_TRUE(b->Idle(100ms));
        ++room;
    }
}

TEST_F(RoundsTest, FreeRoundsWithTwoThreeAndFivePromptPlayers) {
    FixedDeal deal;
    // The banker (chair 0, bid 3) holds 7 points. Chair 1 (x8, 8 points) wins 3 * 3 * 8 * 2 = 144,
    // 136.80 after the fee; chair 2 (x4, 5 points) loses 3 * 3 * 4 * 2 = 72; chair 3 (x11, niu niu)
    // wins 3 * 3 * 11 * 3 = 297, 282.15; chair 4 (x15, 3 points) loses 3 * 3 * 15 * 2 = 270. The
    // banker: -144; -144 + 72 = -72; -72 - 297 + 270 = -99. A net loss pays no fee.
    const std::map<int, std::vector<const char*>> want = {
        {2, {"-144", "136.80"}},
        {3, {"-72", "136.80", "-72"}},
        {5, {"-99", "136.80", "-72", "282.15", "-270"}},
    };
    for (int n : {2, 3, 5}) {
        SCOPED_TRACE("players: " + std::to_string(n));
        // Below five players a free room waits out its countdown.
        e2e::TestServer::Game().SetRoundTimeouts({std::chrono::milliseconds(n < 5 ? 800 : 60000)});
        auto ps = players(n);
        const auto before = accounts(ps);
        std::string issue;
        uint32_t room = 0;
        for (int k = 0; k < n; ++k) {
            ps[k]->Ok("room/rnd_join", R"({"room_type":0})");
            for (int j = 0; j <= k; ++j) {
                auto join = ps[j]->Await<JoinRoom>(NotifyTypeJoinRoom);
                EXPECT_EQ(join.userid(), ps[k]->id());
                if (room == 0) room = join.roomid();
                EXPECT_EQ(join.roomid(), room);
                EXPECT_EQ(ps[j]->Await<Ready>(NotifyTypeReady).userid(), ps[k]->id());
            }
            // WaitReady goes to those seated when the second ready draws the issue.
            if (k == 1)
                for (int j = 0; j <= 1; ++j) issue = ps[j]->Await<WaitReady>(NotifyTypeWaitReady).issue();
        }
        ASSERT_GE(room, 1u);
        ASSERT_LE(room, 50u);
        const std::vector<int> bids = {3, 2, 1, 0, 2}, muls = {1, 8, 4, 11, 15};
        Played got = playOut(ps, issue, bids, muls, ps[0]->id());
        checkSettled(got, idsOf(ps), bids, muls, want.at(n), before, false);
        // A free room is emptied after every round: player j sees the j players before it leave,
        // then its own leave.
        for (int j = 0; j < n; ++j)
            for (int left = 0; left <= j; ++left)
                EXPECT_EQ(ps[j]->Await<LeaveRoom>(NotifyTypeLeaveRoom).userid(), ps[left]->id());
        for (Bot* b : ps) EXPECT_TRUE(b->Idle(100ms));
    }
}

TEST_F(RoundsTest, WorkedExampleOnFixedHandsWithAndWithoutTheBankersShortfall) {
    uint32_t room = 60;
    // Banker bids 2 with 7 points; A (x4) holds 8 points, B (x1) 5 points.
    for (const char* bankerBalance : {"5000", "20"}) {
        SCOPED_TRACE(std::string("banker balance ") + bankerBalance);
        const bool shortfall = std::string(bankerBalance) == "20";
        auto ps = players(3);
        setBalance(ps[0]->id(), bankerBalance);
        seat(ps, room);
        ready(ps, 0);
        const std::string issue = ready(ps, 1);
        setHands(issue, {kSevenPoints, kEightPoints, kFivePoints});
        ready(ps, 2, issue);
        Played got = playOut(ps, issue, {2, 1, 1}, {1, 4, 1}, ps[0]->id());
        EXPECT_EQ(got.lines.at(ps[0]->id()).winamount(), shortfall ? "-20.00" : "-36.00");
        EXPECT_EQ(got.lines.at(ps[1]->id()).winamount(), shortfall ? "30.40" : "45.60");
        EXPECT_EQ(got.lines.at(ps[2]->id()).winamount(), "-12.00");
        EXPECT_EQ(account(ps[0]->id()).balance, Decimal::Must(shortfall ? "0" : "4964"));
        EXPECT_EQ(account(ps[1]->id()).balance, Decimal::Must(shortfall ? "5030.4" : "5045.6"));
        EXPECT_EQ(account(ps[2]->id()).balance, Decimal(4988));
        for (Bot* b : ps) EXPECT_TRUE(account(b->id()).balanceQZNN.IsZero());
        if (shortfall) {
            // The banker is left with nothing and leaves the paid room; it and the others are told.
            for (int j : {0, 1, 2})
                EXPECT_EQ(ps[j]->Await<LeaveRoom>(NotifyTypeLeaveRoom).userid(), ps[0]->id());
        }
        for (Bot* b : ps) EXPECT_TRUE(b->Idle(100ms));
        ++room;
    }
}

// Two winners share a short banker's pool: their shares are not whole cents, but what is written
// is, the order rows and the balances agree to the cent and the round balances with its fee.
TEST_F(RoundsTest, ShortfallSharesSettleInWholeCents) {
    auto ps = players(4);
    setBalance(ps[0]->id(), "20");
    seat(ps, 65);
    const auto before = accounts(ps);
    ready(ps, 0);
    const std::string issue = ready(ps, 1);
    // Banker (stake 20, bid 2, 7 points); A x4 with 8 points wins 48, C x1 with niu niu 18, B x1
    // with 5 points loses 12: the pool of 32 less the fee of 1.60 is 22.109... and 8.290...
    setHands(issue, {kSevenPoints, kEightPoints, kFivePoints, kNiuNiu});
    ready(ps, 2, issue);
    ready(ps, 3, issue);
    Played got = playOut(ps, issue, {2, 1, 1, 1}, {1, 4, 1, 1}, ps[0]->id());
    const std::vector<const char*> want = {"-20", "22.11", "-12", "8.29"};
    for (std::size_t k = 0; k < ps.size(); ++k) {
        const Decimal win = Decimal::Must(want[k]);
        EXPECT_EQ(got.lines.at(ps[k]->id()).winamount(), win.StringFixed(2));
        EXPECT_EQ(account(ps[k]->id()).balance, before.at(ps[k]->id()).balance + win);
    }
    for (const store::GameOrder& o : ordersOf(issue)) {
        EXPECT_EQ(o.WinAmount, o.WinAmount.Round(2)) << o.UserID << ": " << o.WinAmount.String();
        EXPECT_EQ(o.AfterAmount - o.BeforeAmount, o.WinAmount) << o.UserID;
    }
}

TEST_F(RoundsTest, AbnormalShareIsSettledAndTheShortBankerLosesItsStake) {
    LogLines& lines = LogLines::Get();
    lines.Clear();
    auto ps = players(3, "100000");
    setBalance(ps[0]->id(), "1000");
    ps[0]->Ok("room/create", R"({"passwd":"pw123","name":"big","base_amount":100,"room_type":1})");
    uint32_t room = 0;
    for (Bot* b : ps) room = b->Await<CreateRoom>(NotifyTypeCreateRoom).id();
    EXPECT_EQ(ps[0]->Await<JoinRoom>(NotifyTypeJoinRoom).roomid(), room);
    seat(ps, room, "pw123", 1);
    const auto before = accounts(ps);
    ready(ps, 0);
    const std::string issue = ready(ps, 1);
    // Banker (stake 1000, bid 3) with 5 points; A x15 with 8 points wins 9000; B x11 with 3 points
    // loses 3300: the pool of 4300 goes to A alone, a share above 3000.
    setHands(issue, {kFivePoints, kEightPoints, kThreePoints});
    ready(ps, 2, issue);
    Played got = playOut(ps, issue, {3, 1, 1}, {1, 15, 11}, ps[0]->id());
    // At the highest severity, panic, and the round goes on.
    EXPECT_TRUE(lines.Has(lib::log::Level::panic, "金额异常:"));
    const std::map<uint32_t, std::string> want = {
        {ps[0]->id(), "-1000"}, {ps[1]->id(), "4085"}, {ps[2]->id(), "-3300"}};
    for (Bot* b : ps) {
        const Decimal win = Decimal::Must(want.at(b->id()));
        EXPECT_EQ(got.lines.at(b->id()).winamount(), win.StringFixed(2));
        const Account now = account(b->id());
        EXPECT_EQ(now.balance, before.at(b->id()).balance + win);
        EXPECT_TRUE(now.balanceQZNN.IsZero());
    }
    for (const store::GameOrder& o : ordersOf(issue)) {
        EXPECT_EQ(o.IsDraw, 1);
        EXPECT_EQ(o.IsWin, o.UserID == ps[1]->id() ? 1 : 0);
        EXPECT_EQ(o.WinAmount, Decimal::Must(want.at(o.UserID)));
        EXPECT_EQ(o.AfterAmount - o.BeforeAmount, o.WinAmount);
    }
    EXPECT_EQ(ordersOf(issue).size(), 3u);
    // The banker, left with nothing, leaves the paid room and is told so; the others play on.
    for (int j : {0, 1, 2}) EXPECT_EQ(ps[j]->Await<LeaveRoom>(NotifyTypeLeaveRoom).userid(), ps[0]->id());
    EXPECT_EQ(roomStatus(room), engine::RoomStatusWait);
    const std::vector<Bot*> rest = {ps[1], ps[2]};
    ready(rest, 0);
    const std::string next = ready(rest, 1);
    EXPECT_NE(next, issue);
    playOut(rest, next, {3, 1}, {1, 1}, ps[1]->id());
}

RoundsTest::FixedRound RoundsTest::startOnFixedHands(uint32_t room) {
    LogLines::Get().Clear();
    FixedRound out;
    out.ps = players(3);
    out.before = accounts(out.ps);
    seat(out.ps, room);
    ready(out.ps, 0);
    out.issue = ready(out.ps, 1);
    setHands(out.issue, {kSevenPoints, kEightPoints, kFivePoints});
    ready(out.ps, 2, out.issue);
    return out;
}

// The round after a called-off one: the same players, stakes of 2160 again, settled in full.
void RoundsTest::playsOnAfterwards(const std::vector<Bot*>& ps, const std::string& abandoned,
                                   const std::map<uint32_t, Account>& before) {
    FixedDeal deal;
    ready(ps, 0);
    const std::string next = ready(ps, 1);
    EXPECT_NE(next, abandoned);
    ready(ps, 2, next);
    // The banker (bid 3, 7 points) pays chair 1 (x4, 8 points) 3 * 3 * 4 * 2 = 72 and takes
    // 3 * 3 * 8 * 2 = 144 from chair 2 (x8, 5 points): 72 net for the banker, 68.40 after the fee.
    const std::vector<int> bids = {3, 1, 1}, muls = {1, 4, 8};
    Played got = playOut(ps, next, bids, muls, ps[0]->id());
    checkSettled(got, idsOf(ps), bids, muls, {"68.40", "68.40", "-144"}, before, true);
}

// A settlement the database refuses calls that round off alone: the stakes come back, the room
// waits again, the players get an OpenFinish without lines and the server plays on.
TEST_F(RoundsTest, FailedSettlementAbandonsThatRoundAloneAndTheServerGoesOn) {
    struct Case {
        const char* name;
        const char* fault;    // run on the winner's row once the stakes are frozen
        const char* restore;  // makes the account playable again
        const char* balanceAfter;
    };
    // The winner's balance is set so that its stake of 2160 fits back but its win of 45.60 does
    // not: 99999999999999.99 is the most the column holds (Error 1264).
    const Case cases[] = {
        {"account disabled", "UPDATE users SET status = 0 WHERE id = ?",
         "UPDATE users SET status = 1 WHERE id = ?", "5000"},
        {"account deleted", "DELETE FROM users WHERE id = ?", nullptr, nullptr},
        {"win past what the column holds", "UPDATE users SET balance = '99999999997829.99' WHERE id = ?",
         "UPDATE users SET balance = 5000 WHERE id = ?", "99999999999989.99"},
    };
    uint32_t room = 71;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines& lines = LogLines::Get();
        auto [ps, before, issue] = startOnFixedHands(room);
        const uint32_t winner = ps[1]->id();
        playOut(
            ps, issue, {2, 1, 1}, {1, 4, 1}, ps[0]->id(),
            [&] { ASSERT_FALSE(qznn::testdb::Db().Exec(c.fault, {winner})); }, 0);
        EXPECT_TRUE(lines.Has(lib::log::Level::error, "本局作废, 期号:" + issue)) << c.name;
        EXPECT_TRUE(lines.Has("结算失败:"));
        for (Bot* b : ps) {
            if (b->id() == winner && c.balanceAfter == nullptr) continue;
            const Account now = account(b->id());
            EXPECT_EQ(now.balance,
                      b->id() == winner ? Decimal::Must(c.balanceAfter) : before.at(b->id()).balance);
            EXPECT_TRUE(now.balanceQZNN.IsZero()) << b->id();
        }
        for (const store::GameOrder& o : ordersOf(issue)) EXPECT_EQ(o.IsDraw, 0);
        EXPECT_EQ(roomStatus(room), engine::RoomStatusWait);

        // The same room plays its next round and settles it.
        if (c.restore) {
            ASSERT_FALSE(qznn::testdb::Db().Exec(c.restore, {winner}));
        } else {
            TestServer::AddUser(winner, tokenOf(winner), 1, "5000", "5000");
        }
        playsOnAfterwards(ps, issue, before);
        ++room;
    }
}

// The database refuses the banker's order write (a trigger stands for any refusal): that round
// alone is called off with its stakes back, and the room plays on.
TEST_F(RoundsTest, RefusedBankerWriteAbandonsThatRoundAlone) {
    LogLines& lines = LogLines::Get();
    lines.Clear();
    auto ps = players(3);
    const auto before = accounts(ps);
    const uint32_t room = 75;
    seat(ps, room);
    ready(ps, 0);
    const std::string issue = ready(ps, 1);
    ready(ps, 2, issue);
    for (Bot* b : ps) b->Await<Start>(NotifyTypeStart, 10s);
    {
        struct Refusal {
            Refusal() {
                EXPECT_FALSE(
                    qznn::testdb::Db().Exec("CREATE TRIGGER refuse_is_master BEFORE UPDATE ON game_nn "
                                            "FOR EACH ROW IF NEW.is_master <> "
                                            "OLD.is_master THEN SIGNAL SQLSTATE '45000' SET "
                                            "MESSAGE_TEXT = 'is_master refused'; END IF",
                                            {}));
            }
            ~Refusal() { EXPECT_FALSE(qznn::testdb::Db().Exec("DROP TRIGGER refuse_is_master", {})); }
        } refusal;
        for (std::size_t k = 0; k < ps.size(); ++k) {
            ps[k]->Ok("qznn/choose_master", R"({"Mul":1})");
            for (Bot* b : ps) EXPECT_EQ(b->Await<ChooseMaster>(NotifyTypeChooseMaster).userid(), ps[k]->id());
        }
        // No banker is announced: the round ends with no lines.
        for (Bot* b : ps) EXPECT_EQ(b->Await<OpenFinish>(NotifyTypeOpenFinish).payoutinfolist_size(), 0);
    }
    EXPECT_TRUE(lines.Has(lib::log::Level::error, "本局作废, 期号:" + issue));
    EXPECT_TRUE(lines.Has("记录庄家失败:"));
    for (Bot* b : ps) {
        const Account now = account(b->id());
        EXPECT_EQ(now.balance, before.at(b->id()).balance);
        EXPECT_TRUE(now.balanceQZNN.IsZero());
    }
    const auto orders = ordersOf(issue);
    EXPECT_EQ(orders.size(), 3u);
    for (const store::GameOrder& o : orders) EXPECT_TRUE(o.IsDraw == 0 && o.IsMaster == 0) << o.UserID;
    EXPECT_EQ(roomStatus(room), engine::RoomStatusWait);
    playsOnAfterwards(ps, issue, before);
}

// A settlement statement that changes no row, although the database reports no error, fails the
// round like a refused one: nothing is settled, the stakes still frozen come back.
// An operator deletes the winner's order row while the round is played: money never moves
// without its order, so the round is called off and every stake comes back.
TEST_F(RoundsTest, SettlementThatChangesFewerRowsThanItMustAbandonsTheRound) {
    const uint32_t room = 76;
    LogLines& lines = LogLines::Get();
    const FixedRound fixed = startOnFixedHands(room);
    const std::vector<Bot*>& ps = fixed.ps;
    const uint32_t winner = ps[1]->id();
    playOut(
        ps, fixed.issue, {2, 1, 1}, {1, 4, 1}, ps[0]->id(),
        [&] {
            ASSERT_FALSE(qznn::testdb::Db().Exec("DELETE FROM game_nn WHERE issue = ? AND user_id = ?",
                                                 {fixed.issue, winner}));
        },
        0);
    EXPECT_TRUE(lines.Has(lib::log::Level::error, "本局作废, 期号:" + fixed.issue));
    EXPECT_TRUE(lines.Has("结算失败:订单未结算, 用户:"));
    for (Bot* b : ps) {
        const Account now = account(b->id());
        EXPECT_EQ(now.balance.StringFixed(2), fixed.before.at(b->id()).balance.StringFixed(2)) << b->id();
        EXPECT_TRUE(now.balanceQZNN.IsZero()) << b->id();
    }
    for (const store::GameOrder& o : ordersOf(fixed.issue)) EXPECT_EQ(o.IsDraw, 0) << o.UserID;
    EXPECT_EQ(roomStatus(room), engine::RoomStatusWait);
    playsOnAfterwards(ps, fixed.issue, accounts(ps));
}

// Runs `sql` (with the user id bound) in a transaction that holds the row until another
// statement on the users table has waited a while (for that row), then commits: a change that lands
// while the round settles. The process list is read live; the server's lock-wait tables are a
// cache that other readers can keep from refreshing.
std::thread changeWhileSettling(std::string sql, uint32_t user) {
    std::promise<void> held;
    std::future<void> heldDone = held.get_future();
    std::thread op([sql = std::move(sql), user, held = std::move(held)]() mutable {
        bool told = false;
        lib::Error err = qznn::testdb::Db().Transaction([&](store::Tx& tx) -> lib::Error {
            if (lib::Error e = tx.Exec(sql, {user})) return e;
            told = true;
            held.set_value();
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            for (int64_t waiting = 0; waiting == 0 && std::chrono::steady_clock::now() < deadline;) {
                if (lib::Error e = tx.Count("SELECT count(*) FROM information_schema.processlist WHERE db = "
                                            "DATABASE() AND id <> CONNECTION_ID() AND time_ms > 300 AND "
                                            "info LIKE '%users%'",
                                            {}, waiting))
                    return e;
                if (waiting == 0) std::this_thread::sleep_for(50ms);
            }
            return {};
        });
        EXPECT_FALSE(err) << err.Message();
        if (!told) held.set_value();
    });
    heldDone.wait();
    return op;
}

// An operator changes the loser's account while the round settles. The settlement waits for the
// change, reads the row as committed and settles on it; with write-write conflicts refused (MariaDB
// 11.8's default) a settlement that read the row before the change was refused whole instead.
TEST_F(RoundsTest, AccountChangedWhileTheRoundSettlesIsSettledAsChanged) {
    struct Case {
        const char* name;
        const char* change;
        Decimal moved;    // by the operator, on the loser's spendable balance
        bool stakeTaken;  // the loser then loses nothing more
    };
    const Case cases[] = {
        {"balance credited", "UPDATE users SET balance = balance + 100 WHERE id = ?", Decimal(100), false},
        {"frozen stake taken", "UPDATE users SET balance_qznn = 0 WHERE id = ?", Decimal(-2160), true},
    };
    uint32_t room = 83;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines& lines = LogLines::Get();
        const FixedRound fixed = startOnFixedHands(room);
        const std::vector<Bot*>& ps = fixed.ps;
        const uint32_t loser = ps[2]->id();
        std::thread op;
        playOut(ps, fixed.issue, {2, 1, 1}, {1, 4, 1}, ps[0]->id(),
                [&] { op = changeWhileSettling(c.change, loser); });
        op.join();
        EXPECT_FALSE(lines.Has("本局作废, 期号:" + fixed.issue));
        const auto orders = ordersOf(fixed.issue);
        ASSERT_EQ(orders.size(), ps.size());
        for (const store::GameOrder& o : orders) {
            SCOPED_TRACE(o.UserID);
            EXPECT_EQ(o.IsDraw, 1);
            EXPECT_EQ(o.AfterAmount - o.BeforeAmount, o.WinAmount);
            const Account now = account(o.UserID);
            const Decimal moved = o.UserID == loser ? c.moved : Decimal();
            EXPECT_EQ(now.balance, fixed.before.at(o.UserID).balance + moved + o.WinAmount);
            EXPECT_TRUE(now.balanceQZNN.IsZero());
            if (o.UserID == loser) {
                EXPECT_EQ(o.WinAmount.Sign(), c.stakeTaken ? 0 : -1);
            }
        }
        EXPECT_EQ(roomStatus(room), engine::RoomStatusWait);
        ++room;
    }
}

// An operator deletes the account of a player who sat down during a round: the round settles, the
// missing account is logged, and the server goes on.
TEST_F(RoundsTest, WatcherAccountDeletedDuringARoundIsLoggedAndTheRoundSettles) {
    LogLines& lines = LogLines::Get();
    lines.Clear();
    auto ps = players(2);
    Bot* watcher = players(1)[0];
    const auto before = accounts(ps);
    const uint32_t room = 78;
    seat(ps, room);
    FixedDeal deal;
    ready(ps, 0);
    const std::string issue = ready(ps, 1);
    // Chair 1 (x4, 8 points) wins 3 * 2 * 4 * 2 = 48 from the banker (bid 2, 7 points), 45.60.
    const std::vector<int> bids = {2, 1}, muls = {1, 4};
    Played got = playOut(ps, issue, bids, muls, ps[0]->id(), [&] {
        watcher->Ok("room/join", R"({"room_id":78,"chair_id":2,"passwd":""})");
        for (Bot* b : ps) EXPECT_EQ(b->Await<JoinRoom>(NotifyTypeJoinRoom).userid(), watcher->id());
        ASSERT_FALSE(qznn::testdb::Db().Exec("DELETE FROM users WHERE id = ?", {watcher->id()}));
    });
    checkSettled(got, idsOf(ps), bids, muls, {"-48", "45.60"}, before, true);
    EXPECT_TRUE(lines.Has(lib::log::Level::error, "len(roomUserIDList) != len(userModelList)"));
    EXPECT_EQ(roomStatus(room), engine::RoomStatusWait);
}

TEST_F(RoundsTest, CreatedRoomsHaveBoundedNamesAndPasswords) {
    auto ps = players(1);
    Bot& b = *ps[0];
    std::string name;
    for (int i = 0; i < 64; ++i) name += "房";  // characters, not bytes, are counted
    const auto body = [](const std::string& n, const std::string& pw) {
        return R"({"passwd":")" + pw + R"(","name":")" + n + R"(","base_amount":3,"room_type":1})";
    };
    b.Fails("room/create", body(name + "间", "pw123"), "名称不能超过64个字");
    b.Fails("room/create", body(name, std::string(65, 'p')), "参数错误,密码长度不能超过64");
    // Surrounding spaces are trimmed before the count.
    b.Ok("room/create", body("  " + name + "  ", std::string(64, 'p')));
    EXPECT_EQ(b.Await<CreateRoom>(NotifyTypeCreateRoom).name(), name);
    b.Await<JoinRoom>(NotifyTypeJoinRoom);
}

TEST_F(RoundsTest, StoredHandThatIsNotFiveCardsAbandonsTheRound) {
    LogLines& lines = LogLines::Get();
    lines.Clear();
    auto ps = players(3);
    const auto before = accounts(ps);
    seat(ps, 70);
    ready(ps, 0);
    const std::string issue = ready(ps, 1);
    setHands(issue, {kSevenPoints, "1,2,3"});
    ready(ps, 2, issue);
    // No cards are dealt: the seated players are told the round is over, with no lines.
    for (Bot* b : ps) EXPECT_EQ(b->Await<OpenFinish>(NotifyTypeOpenFinish, 10s).payoutinfolist_size(), 0);
    EXPECT_TRUE(lines.Has("本局作废"));
    for (Bot* b : ps) {
        const Account now = account(b->id());
        EXPECT_EQ(now.balance, before.at(b->id()).balance);
        EXPECT_TRUE(now.balanceQZNN.IsZero());
    }
    EXPECT_TRUE(ordersOf(issue).empty());
    EXPECT_EQ(roomStatus(70), engine::RoomStatusWait);
    // Everyone waits again; the next round is drawn and played.
    playsOnAfterwards(ps, issue, before);
}

TEST_F(RoundsTest, PlayersBelowTheMinimumStakeAfterSittingDownAreNotPlayed) {
    e2e::TestServer::Game().SetRoundTimeouts({5s, 7s, std::chrono::milliseconds(300), 15s});
    {
        SCOPED_TRACE("both lowered");
        auto ps = players(2);
        seat(ps, 80);
        for (Bot* b : ps) setBalance(b->id(), "9.99");
        ready(ps, 0);
        const std::string issue = ready(ps, 1);
        // Both are taken out of the room, each told so; nobody is left to tell about the round.
        EXPECT_EQ(ps[0]->Await<LeaveRoom>(NotifyTypeLeaveRoom).userid(), ps[0]->id());
        EXPECT_EQ(ps[1]->Await<LeaveRoom>(NotifyTypeLeaveRoom).userid(), ps[0]->id());
        EXPECT_EQ(ps[1]->Await<LeaveRoom>(NotifyTypeLeaveRoom).userid(), ps[1]->id());
        for (Bot* b : ps) EXPECT_TRUE(b->Idle());
        for (Bot* b : ps) {
            const Account now = account(b->id());
            EXPECT_EQ(now.balance, Decimal::Must("9.99"));
            EXPECT_TRUE(now.balanceQZNN.IsZero());
        }
        EXPECT_TRUE(ordersOf(issue).empty());
        EXPECT_EQ(roomStatus(80), engine::RoomStatusWait);
        // With money again they sit down and a new round starts and settles.
        for (Bot* b : ps) setBalance(b->id(), "5000");
        const auto before = accounts(ps);
        seat(ps, 80);
        FixedDeal deal;
        ready(ps, 0);
        const std::string next = ready(ps, 1);
        EXPECT_NE(next, issue);
        // Chair 1 (x11, 8 points) wins 3 * 2 * 11 * 2 = 132 from the banker (bid 2, 7 points).
        const std::vector<int> bids = {2, 0}, muls = {1, 11};
        Played got = playOut(ps, next, bids, muls, ps[0]->id());
        checkSettled(got, idsOf(ps), bids, muls, {"-132", "125.40"}, before, true);
    }
    {
        SCOPED_TRACE("an account that cannot be read any more");
        auto ps = players(2);
        const auto before = accounts(ps);
        seat(ps, 82);
        ASSERT_FALSE(qznn::testdb::Db().Exec("UPDATE users SET status = 0 WHERE id = ?", {ps[1]->id()}));
        ready(ps, 0);
        const std::string issue = ready(ps, 1);
        // The first stake was frozen (with its order) before the second row failed: it comes back,
        // nothing is played, and its order stays unsettled as every called-off round's.
        for (Bot* b : ps) EXPECT_EQ(b->Await<OpenFinish>(NotifyTypeOpenFinish).payoutinfolist_size(), 0);
        for (Bot* b : ps) {
            const Account now = account(b->id());
            EXPECT_EQ(now.balance, before.at(b->id()).balance);
            EXPECT_TRUE(now.balanceQZNN.IsZero());
        }
        const auto orders = ordersOf(issue);
        ASSERT_EQ(orders.size(), 1u);
        EXPECT_EQ(orders[0].UserID, ps[0]->id());
        EXPECT_EQ(orders[0].IsDraw, 0);
        EXPECT_EQ(roomStatus(82), engine::RoomStatusWait);
        ASSERT_FALSE(qznn::testdb::Db().Exec("UPDATE users SET status = 1 WHERE id = ?", {ps[1]->id()}));
    }
    {
        SCOPED_TRACE("one lowered");
        auto ps = players(2);
        seat(ps, 81);
        setBalance(ps[0]->id(), "9.99");
        ready(ps, 0);
        const std::string issue = ready(ps, 1);
        for (Bot* b : ps) EXPECT_EQ(b->Await<LeaveRoom>(NotifyTypeLeaveRoom).userid(), ps[0]->id());
        EXPECT_TRUE(ps[0]->Idle());
        // The other plays alone as banker and settles 0.
        Bot& alone = *ps[1];
        auto start = alone.Await<Start>(NotifyTypeStart);
        EXPECT_EQ(start.issue(), issue);
        alone.Ok("qznn/choose_master", R"({"Mul":2})");
        alone.Await<ChooseMaster>(NotifyTypeChooseMaster);
        EXPECT_EQ(alone.Await<ChooseMasterFinish>(NotifyTypeChooseMasterFinish).masteruserid(), alone.id());
        alone.Await<ChooseMul>(NotifyTypeChooseMul);
        alone.Await<ChooseMulFinish>(NotifyTypeChooseMulFinish);
        alone.Ok("qznn/open");
        alone.Await<Open>(NotifyTypeOpen);
        auto fin = alone.Await<OpenFinish>(NotifyTypeOpenFinish);
        ASSERT_EQ(fin.payoutinfolist_size(), 1);
        EXPECT_EQ(fin.payoutinfolist(0).winamount(), "0.00");
        EXPECT_TRUE(fin.payoutinfolist(0).ismaster());
        EXPECT_DOUBLE_EQ(fin.payoutinfolist(0).balance(), 5000.0);
        EXPECT_EQ(account(alone.id()).balance, Decimal(5000));
        EXPECT_TRUE(account(alone.id()).balanceQZNN.IsZero());
        EXPECT_EQ(account(ps[0]->id()).balance, Decimal::Must("9.99"));
        auto orders = ordersOf(issue);
        ASSERT_EQ(orders.size(), 1u);
        EXPECT_EQ(orders[0].UserID, alone.id());
        EXPECT_EQ(orders[0].IsWin, 0);
        EXPECT_TRUE(orders[0].WinAmount.IsZero());
    }
}

// The mobile reconnect: a seated, waiting player connects again, and the old connection's
// disconnect reaches the business side after the new connect. Nothing changes for the player:
// it stays online and in its chair, and can ready at once.
TEST_F(RoundsTest, ReconnectKeepsPresenceAndChairWhenTheOldDisconnectArrivesLate) {
    auto ps = players(2);
    seat(ps, 88);
    const uint32_t id = ps[0]->id();
    LogLines& lines = LogLines::Get();
    lines.Clear();
    Bot again(id);  // takes the user over; the server closes the old connection
    // On a loaded machine the old connection's close can wait out the server's 5 s close time-out.
    ASSERT_TRUE(lines.WaitFor("close: map[unique_index:", 1, std::chrono::seconds(15)));
    const std::string all = lines.All();
    const std::size_t at = all.find("close: map[unique_index:") + std::strlen("close: map[unique_index:");
    const uint64_t oldIndex = std::stoull(all.substr(at));

    wire::PerformReq late;
    late.UserModel.ID = id;
    late.UniqueIndex = oldIndex;
    late.Name = "disconnect";
    HttpReply r = PostPerform(wire::SerializePerformReq(late), wire::GatewaySecret());
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_TRUE(e2e::TestServer::Game().UserIsOnline(id));

    again.Ok("qznn/ready");
    EXPECT_EQ(ps[1]->Await<Ready>(NotifyTypeReady).userid(), id) << "a LeaveRoom instead: the chair was lost";
    EXPECT_EQ(again.Await<Ready>(NotifyTypeReady).userid(), id);
}

// A ready refused after its checks (here the round's issue cannot be written) leaves the player
// waiting, unannounced, and free to ready again.
TEST_F(RoundsTest, FailedReadyLeavesThePlayerAsItWas) {
    auto ps = players(2);
    seat(ps, 87);
    ready(ps, 0);
    store::Database& db = qznn::testdb::Db();
    ASSERT_FALSE(db.Exec("RENAME TABLE game_open_log_qp TO game_open_log_qp_away", {}));
    MsgResp refused = ps[1]->Reply(ps[1]->Send("qznn/ready", "{}"));
    ASSERT_FALSE(db.Exec("RENAME TABLE game_open_log_qp_away TO game_open_log_qp", {}));
    EXPECT_EQ(refused.status(), RespStatusFailed);
    EXPECT_THAT(refused.msg(), ::testing::HasSubstr("game_open_log_qp")) << refused.msg();
    for (Bot* b : ps) EXPECT_TRUE(b->Idle()) << "a Ready announced for a refused ready";
    EXPECT_EQ(roomStatus(87), engine::RoomStatusWait);

    const std::string issue = ready(ps, 1);
    EXPECT_FALSE(issue.empty());
}

TEST_F(RoundsTest, RequestBodiesAndActionErrorTexts) {
    e2e::TestServer::Game().SetRoundTimeouts({std::chrono::milliseconds(500)});
    auto ps = players(3);
    auto others = players(2);
    Bot& outsider = *others[0];
    Bot& late = *others[1];
    // The multiplier is checked before anything else, even for a player in no room.
    outsider.Fails("qznn/choose_master", R"({"Mul":4})", "参数错误");
    outsider.Fails("qznn/choose_mul", R"({"Mul":2})", "参数错误");
    for (auto [name, body] :
         std::vector<std::pair<const char*, const char*>>{{"qznn/ready", "{}"},
                                                          {"qznn/unready", "{}"},
                                                          {"qznn/choose_master", R"({"Mul":1})"},
                                                          {"qznn/choose_mul", R"({"Mul":1})"},
                                                          {"qznn/open", "{}"}})
        outsider.Fails(name, body, "没进入房间");

    seat(ps, 90);
    ps[0]->Fails("qznn/unready", "{}", "状态不对");
    ps[0]->Fails("qznn/choose_master", R"({"Mul":1})", "状态不对");
    ps[0]->Fails("qznn/open", "{}", "状态不对");
    // A body that is not a JSON object is not executed and gets no reply.
    for (const char* body : {"", "null", "[]", "{"})
        EXPECT_TRUE(ps[0]->NoReply(ps[0]->Send("qznn/ready", body))) << body;
    ps[0]->Ok("qznn/ready");
    for (Bot* b : ps) b->Await<Ready>(NotifyTypeReady);
    ps[0]->Fails("qznn/ready", "{}", "状态不对");
    const std::string issue = ready(ps, 1);
    ps[0]->Fails("qznn/unready", "{}", "状态不对");

    // The countdown runs out: the player who never readied leaves the game at the start message,
    // and is told so with the others.
    for (int j : {0, 1, 2}) EXPECT_EQ(ps[j]->Await<LeaveRoom>(NotifyTypeLeaveRoom).userid(), ps[2]->id());
    ps[2]->Fails("qznn/ready", "{}", "没进入房间");
    for (int j : {0, 1}) ps[j]->Await<Start>(NotifyTypeStart);
    late.Ok("room/join", R"({"room_id":90,"chair_id":3})");
    for (Bot* b : {ps[0], ps[1], &late}) b->Await<JoinRoom>(NotifyTypeJoinRoom);
    late.Fails("qznn/ready", "{}", "房间状态不对");

    // "mul" in any case fills Mul; a fraction or a string is a decoding error with no reply.
    ps[0]->Ok("qznn/choose_master", R"({"mul":3})");
    for (Bot* b : {ps[0], ps[1], &late}) EXPECT_EQ(b->Await<ChooseMaster>(NotifyTypeChooseMaster).mul(), 3u);
    EXPECT_TRUE(ps[1]->NoReply(ps[1]->Send("qznn/choose_master", R"({"Mul":2.5})")));
    EXPECT_TRUE(ps[1]->NoReply(ps[1]->Send("qznn/choose_master", R"({"Mul":"2"})")));
    ps[1]->Ok("qznn/choose_master", "{}");
    for (Bot* b : {ps[0], ps[1], &late}) {
        auto m = b->Await<ChooseMaster>(NotifyTypeChooseMaster);
        EXPECT_EQ(m.userid(), ps[1]->id());
        EXPECT_EQ(m.mul(), 0u);
    }
    for (Bot* b : {ps[0], ps[1], &late})
        EXPECT_EQ(b->Await<ChooseMasterFinish>(NotifyTypeChooseMasterFinish).masteruserid(), ps[0]->id());
    ps[0]->Await<ChooseMul>(NotifyTypeChooseMul);
    // The banker never chooses; 2 is not an offered multiplier; 0 is accepted.
    ps[0]->Fails("qznn/choose_mul", R"({"Mul":1})", "状态不对");
    ps[1]->Fails("qznn/choose_mul", R"({"Mul":2})", "参数错误");
    ps[1]->Ok("qznn/choose_mul", R"({"MUL":0})");
    for (Bot* b : {ps[0], ps[1], &late}) EXPECT_EQ(b->Await<ChooseMul>(NotifyTypeChooseMul).mul(), 0u);
    for (Bot* b : {ps[0], ps[1], &late}) b->Await<ChooseMulFinish>(NotifyTypeChooseMulFinish);

    // A successful open is acknowledged after the Open push, with the once and no data.
    const std::string once = ps[1]->Send("qznn/open", "{}");
    ps[1]->Await<Open>(NotifyTypeOpen);
    MsgResp r = ps[1]->Reply(once);
    EXPECT_EQ(r.status(), RespStatusSucc);
    EXPECT_EQ(r.once(), once);
    EXPECT_FALSE(r.has_data());
    EXPECT_GT(ps[1]->ReplyIndex(once), ps[1]->lastEventIndex());
    ps[1]->Fails("qznn/open", "{}", "状态不对");
    ps[0]->Ok("qznn/open");
    ps[0]->Await<Open>(NotifyTypeOpen);
    ps[0]->Await<Open>(NotifyTypeOpen);
    auto fin = ps[0]->Await<OpenFinish>(NotifyTypeOpenFinish);
    ASSERT_EQ(fin.payoutinfolist_size(), 2);
    // Multiplier 0: nothing won or lost, whatever the hands.
    for (const auto& line : fin.payoutinfolist()) EXPECT_EQ(line.winamount(), "0.00");
    auto orders = ordersOf(issue);
    ASSERT_EQ(orders.size(), 2u);
    for (const auto& o : orders) EXPECT_EQ(o.MasterMul, o.UserID == ps[0]->id() ? 3 : 0);
}

TEST_F(RoundsTest, BankerIsDrawnAmongTheTopBiddersOnly) {
    auto ps = players(3, "100000");
    seat(ps, 95);
    std::map<uint32_t, int> times;
    for (int round = 0; round < 16; ++round) {
        ready(ps, 0);
        const std::string issue = ready(ps, 1);
        ready(ps, 2, issue);
        times[playOut(ps, issue, {3, 3, 1}, {1, 1, 1}, 0).banker]++;
    }
    EXPECT_GT(times[ps[0]->id()], 0);
    EXPECT_GT(times[ps[1]->id()], 0);
    EXPECT_EQ(times[ps[2]->id()], 0);
}

// Slow: the real time-outs of 7, 7 and 15 seconds.
TEST_F(RoundsTest, DefaultsWhenNobodyActsAndAnOfflinePlayerIsRemovedAtTheEnd) {
    auto ps = players(3);
    const auto before = accounts(ps);
    const std::vector<uint32_t> ids = idsOf(ps);
    seat(ps, 99);
    FixedDeal deal;
    ready(ps, 0);
    const std::string issue = ready(ps, 1);
    ready(ps, 2, issue);
    Played got;
    got.issue = issue;
    got.roomID = 99;
    for (Bot* b : ps) b->Await<Start>(NotifyTypeStart);
    // The third player goes away; its round is played by default and settled all the same.
    bots_.back().reset();
    const std::vector<Bot*> here = {ps[0], ps[1]};

    // Nobody bids: everyone is pushed a bid of 0, in chair order; the banker is one of the three.
    for (Bot* b : here)
        for (uint32_t id : ids) {
            auto m = b->Await<ChooseMaster>(NotifyTypeChooseMaster, 10s);
            EXPECT_EQ(m.userid(), id);
            EXPECT_EQ(m.mul(), 0u);
        }
    for (Bot* b : here) {
        const uint32_t banker = b->Await<ChooseMasterFinish>(NotifyTypeChooseMasterFinish).masteruserid();
        EXPECT_TRUE(banker == ids[0] || banker == ids[1] || banker == ids[2]);
        got.banker = banker;
        if (b->id() == banker) b->Await<ChooseMul>(NotifyTypeChooseMul);
    }
    // Nobody chooses: multiplier 1 for each, with the cards to the chooser alone.
    for (Bot* b : here)
        for (uint32_t id : ids) {
            if (id == got.banker) continue;
            auto m = b->Await<ChooseMul>(NotifyTypeChooseMul, 10s);
            EXPECT_EQ(m.userid(), id);
            EXPECT_EQ(m.mul(), 1u);
            EXPECT_EQ(m.cardlist_size(), m.userid() == b->id() ? 5 : 0);
        }
    for (Bot* b : here) b->Await<ChooseMulFinish>(NotifyTypeChooseMulFinish);
    // Nobody opens: every hand is opened for them after 15 seconds.
    for (Bot* b : here)
        for (uint32_t id : ids) {
            auto o = b->Await<Open>(NotifyTypeOpen, 20s);
            EXPECT_EQ(o.userid(), id);
            got.hands[id] = codes(o.cardlist());
        }
    for (Bot* b : here) {
        auto fin = b->Await<OpenFinish>(NotifyTypeOpenFinish);
        EXPECT_EQ(fin.payoutinfolist_size(), 3);
        for (const auto& line : fin.payoutinfolist()) got.lines[line.userid()] = line;
    }
    // Every multiplier is 1 and the banker's bid counts as 1: each hand that loses pays
    // 3 * 1 * 1 * 2 = 6 (both 7 and 8 points win at x2, 5 points loses to both). By the banker's
    // chair: 7 points (0) pays 8 and takes from 5; 8 points (1) takes from both, 12 less the fee;
    // 5 points (2) pays both.
    const std::vector<std::vector<const char*>> want = {
        {"0", "5.70", "-6"}, {"-6", "11.40", "-6"}, {"5.70", "5.70", "-12"}};
    const auto bankerChair =
        static_cast<std::size_t>(std::find(ids.begin(), ids.end(), got.banker) - ids.begin());
    ASSERT_LT(bankerChair, ids.size());
    checkSettled(got, ids, {0, 0, 0}, {1, 1, 1}, want[bankerChair], before, true);
    // The offline player is removed when the round ends.
    for (Bot* b : here) EXPECT_EQ(b->Await<LeaveRoom>(NotifyTypeLeaveRoom).userid(), ids[2]);
    for (Bot* b : here) EXPECT_TRUE(b->Idle(100ms));
}

// The exact sequence of pushes and replies each player of a room receives through whole rounds: with
// prompt players, with phases that end on their time-outs, and with the banker drawn among everyone.
// Each step is taken once everything the steps before it caused has arrived, and each player's
// whole sequence is compared, replies in their place: the order is the server's alone, whatever the
// threads' timing (pushes a request causes come before its reply, a phase's end after both).
TEST_F(RoundsTest, EachPlayerReceivesTheRoundsPushesAndRepliesInOneExactOrder) {
    constexpr int kNone = -1;  // the player does not act: the phase's time-out acts for it
    const struct RoundScript {
        const char* what;
        engine::RoundTimeouts timeouts;
        std::vector<int> bids, muls;  // by chair; the banker's multiplier is never asked
        std::vector<bool> opens;
    } rounds[] = {
        {"every player acts", {}, {3, 1, 0}, {kNone, 4, 1}, {true, true, true}},
        {"bids, then the time-outs",
         {5s, 7s, 300ms, 300ms},
         {0, 3, 1},
         {kNone, kNone, kNone},
         {false, false, false}},
        {"nobody acts",
         {5s, 300ms, 300ms, 300ms},
         {kNone, kNone, kNone},
         {kNone, kNone, kNone},
         {false, false, false}},
    };
    auto ps = players(3);
    const int n = static_cast<int>(ps.size());
    std::map<uint32_t, std::string> nameOf;
    for (int k = 0; k < n; ++k) nameOf[ps[k]->id()] = "p" + std::to_string(k);
    std::map<std::string, std::string> requestOf;  // once -> request name

    // One line per push, as this test expects them.
    const auto describe = [&](const Push& p) -> std::string {
        const auto who = [&](uint32_t id) { return nameOf.count(id) ? nameOf[id] : std::to_string(id); };
        const auto parsed = [&p](auto m) {
            EXPECT_TRUE(m.ParseFromString(p.data));
            return m;
        };
        switch (p.kind) {
            case NotifyTypeMsgResp: {
                const auto r = parsed(MsgResp());
                return "reply " + requestOf[r.once()] +
                       (r.status() == RespStatusSucc ? " ok" : " failed: " + r.msg());
            }
            case NotifyTypeJoinRoom: {
                const auto m = parsed(JoinRoom());
                return "JoinRoom " + who(m.userid()) + " chair " + std::to_string(m.chairid());
            }
            case NotifyTypeReady:
                return "Ready " + who(parsed(Ready()).userid());
            case NotifyTypeWaitReady:
                return "WaitReady";
            case NotifyTypeStart:
                return "Start, " + std::to_string(parsed(Start()).cardlist_size()) + " cards";
            case NotifyTypeChooseMaster: {
                const auto m = parsed(ChooseMaster());
                return "ChooseMaster " + who(m.userid()) + " bids " + std::to_string(m.mul());
            }
            case NotifyTypeChooseMasterFinish:
                return "ChooseMasterFinish banker " + who(parsed(ChooseMasterFinish()).masteruserid());
            case NotifyTypeChooseMul: {
                const auto m = parsed(ChooseMul());
                return "ChooseMul " + who(m.userid()) + " x" + std::to_string(m.mul()) + ", " +
                       std::to_string(m.cardlist_size()) + " cards";
            }
            case NotifyTypeChooseMulFinish:
                return "ChooseMulFinish";
            case NotifyTypeOpen:
                return "Open " + who(parsed(Open()).userid());
            case NotifyTypeOpenFinish:
                return "OpenFinish, " + std::to_string(parsed(OpenFinish()).payoutinfolist_size()) + " lines";
            default:
                return "kind " + std::to_string(p.kind);
        }
    };

    std::vector<std::vector<std::string>> want(ps.size());
    const auto toEach = [&](const std::function<std::string(int)>& line) {
        for (int j = 0; j < n; ++j) want[j].push_back(line(j));
    };
    const auto toAll = [&](const std::string& line) { toEach([&](int) { return line; }); };
    // Waits until every player has what the steps so far cause.
    const auto settle = [&] {
        for (int j = 0; j < n; ++j)
            ASSERT_TRUE(ps[j]->HearUntil(want[j].size())) << "p" << j << " lacks pushes";
    };
    // Player k's request: the pushes it causes (`causes` adds them), then its reply.
    const auto act = [&](int k, const std::string& name, const std::string& body,
                         const std::function<void()>& causes) {
        requestOf[ps[k]->Send(name, body)] = name;
        causes();
        want[k].push_back("reply " + name + " ok");
        settle();
    };

    for (int k = 0; k < n; ++k)
        act(k, "room/join", R"({"room_id":93,"chair_id":)" + std::to_string(k) + "}", [&] {
            for (int j = 0; j <= k; ++j)
                want[j].push_back("JoinRoom p" + std::to_string(k) + " chair " + std::to_string(k));
        });
    for (const RoundScript& r : rounds) {
        SCOPED_TRACE(r.what);
        e2e::TestServer::Game().SetRoundTimeouts(r.timeouts);
        // Everyone ready: the second ready starts the countdown, the last ends it.
        for (int k = 0; k < n; ++k)
            act(k, "qznn/ready", "{}", [&] {
                toAll("Ready p" + std::to_string(k));
                if (k == 1) toAll("WaitReady");
            });
        toAll("Start, 3 cards");
        settle();  // as a client does, bids only once the round has started

        int top = 0;
        for (int k = 0; k < n; ++k) {
            top = std::max(top, r.bids[k]);
            if (r.bids[k] != kNone)
                act(k, "qznn/choose_master", R"({"Mul":)" + std::to_string(r.bids[k]) + "}", [&] {
                    toAll("ChooseMaster p" + std::to_string(k) + " bids " + std::to_string(r.bids[k]));
                });
        }
        for (int k = 0; k < n; ++k)
            if (r.bids[k] == kNone) toAll("ChooseMaster p" + std::to_string(k) + " bids 0");
        // The banker is drawn among the top bids: learnt from the announcement, then checked.
        settle();
        ASSERT_TRUE(ps[0]->HearUntil(want[0].size() + 1));
        ChooseMasterFinish announced;
        ASSERT_TRUE(announced.ParseFromString(ps[0]->Heard()[want[0].size()].data));
        int banker = 0;
        while (banker < n && ps[banker]->id() != announced.masteruserid()) ++banker;
        ASSERT_LT(banker, n) << "banker " << announced.masteruserid();
        EXPECT_EQ(std::max(r.bids[banker], 0), top) << "the banker did not bid the most";
        toAll("ChooseMasterFinish banker p" + std::to_string(banker));
        want[banker].push_back("ChooseMul p" + std::to_string(banker) + " x1, 5 cards");

        // Only the chooser sees its last two cards.
        const auto chose = [&](int k, int mul) {
            toEach([&](int j) {
                return "ChooseMul p" + std::to_string(k) + " x" + std::to_string(mul) + ", " +
                       (j == k ? "5" : "0") + " cards";
            });
        };
        for (int k = 0; k < n; ++k)
            if (k != banker && r.muls[k] != kNone)
                act(k, "qznn/choose_mul", R"({"Mul":)" + std::to_string(r.muls[k]) + "}",
                    [&] { chose(k, r.muls[k]); });
        for (int k = 0; k < n; ++k)
            if (k != banker && r.muls[k] == kNone) chose(k, 1);
        toAll("ChooseMulFinish");
        settle();  // and opens only once the multipliers are in

        for (int k = 0; k < n; ++k)
            if (r.opens[k]) act(k, "qznn/open", "{}", [&] { toAll("Open p" + std::to_string(k)); });
        for (int k = 0; k < n; ++k)
            if (!r.opens[k]) toAll("Open p" + std::to_string(k));
        toAll("OpenFinish, 3 lines");
        settle();
    }

    for (int j = 0; j < n; ++j) {
        std::vector<std::string> got;
        for (const Push& p : ps[j]->Heard()) got.push_back(describe(p));
        EXPECT_THAT(got, ::testing::ElementsAreArray(want[j])) << "p" << j;
        EXPECT_FALSE(ps[j]->HearUntil(want[j].size() + 1, 300ms)) << "p" << j << " got more";
    }
}

}  // namespace
}  // namespace qznn::e2e
