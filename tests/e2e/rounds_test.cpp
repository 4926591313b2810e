// Whole rounds through the whole server: game clients on real WebSocket connections, the business
// endpoint over loopback HTTP, the engine, and the test MariaDB. Each player's pushes are checked in
// the order they arrive; money is checked in the users and orders tables.
#include "e2e/game_client.hpp"

#include "deal/hash_chain.hpp"
#include "engine/cards.hpp"
#include "engine/round_driver.hpp"
#include "lib/decimal.hpp"
#include "store/game_order.hpp"
#include "store/open_log.hpp"
#include "store/user.hpp"

#include <gtest/gtest.h>

#include <deque>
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

std::string tokenOf(uint32_t id) { return "rounds-" + std::to_string(id); }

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
    bool Idle(std::chrono::milliseconds wait = 300ms) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (pump(deadline)) {
        }
        return inbox_.empty();
    }

private:
    bool pump(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        std::optional<Push> p = ws_->Next(left);
        if (!p) return false;
        ++arrived_;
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
};

std::vector<uint32_t> codes(const google::protobuf::RepeatedField<uint32_t>& f) { return {f.begin(), f.end()}; }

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

// Card numbers of hands whose points are known (code = number + 1).
const std::string kSevenPoints = "9,22,35,2,3";     // 10 10 10 | 3 4
const std::string kEightPoints = "17,30,48,16,29";  // 5 5 10 | 4 4
const std::string kFivePoints = "13,21,12,14,15";   // 1 9 K | 2 3
const std::string kThreePoints = "37,36,9,26,27";   // Q J 10 | 1 2

struct Account {
    Decimal balance, credits, balanceQZNN, creditsQZNN;
};

Account account(uint32_t id) {
    store::User u;
    std::vector<store::User> rows;
    EXPECT_FALSE(store::GetUserByIDList({id}, rows));
    if (rows.empty()) return {};
    return {rows[0].Balance, rows[0].Credits, rows[0].BalanceQZNN, rows[0].CreditsQZNN};
}

std::vector<store::GameOrder> ordersOf(const std::string& issue) {
    std::vector<store::GameOrder> out;
    EXPECT_FALSE(store::QueryRecords(store::Database::Self(), "SELECT * FROM game_nn WHERE issue = ? ORDER BY id",
                                     {issue}, out, std::source_location::current()));
    return out;
}

[[maybe_unused]] int64_t count(const std::string& sql, const store::Args& args) {
    int64_t n = -1;
    EXPECT_FALSE(store::Database::Self().Count(sql, args, n));
    return n;
}

class RoundsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TestServer::Get();
        config::SetOverride("hashgen.seed_prefix", kSeedPrefix);
        config::SetOverride("hashgen.deal_key", kDealKey);
        ASSERT_FALSE(store::GameOrder::Init());
        ASSERT_FALSE(store::GameOpenLogQP::Init());
        const auto now = std::chrono::system_clock::now();
        deal::cacheHash(deal::LocalDate(now));
        deal::cacheHash(deal::LocalDate(now + std::chrono::hours(24)));
    }
    void SetUp() override { engine::SetRoundTimeouts({}); }
    void TearDown() override {
        bots_.clear();
        // The disconnects free the chairs of waiting players; give them a moment to run.
        std::this_thread::sleep_for(200ms);
        TestServer::RemoveUsers(kFirstUser, kLastUser);
        engine::SetRoundTimeouts({});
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
    static void seat(const std::vector<Bot*>& ps, uint32_t room, const std::string& passwd = "") {
        for (std::size_t k = 0; k < ps.size(); ++k) {
            ps[k]->Ok("room/join", R"({"room_id":)" + std::to_string(room) + R"(,"chair_id":)" + std::to_string(k) +
                                       R"(,"passwd":")" + passwd + R"("})");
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
    std::map<uint32_t, PayoutInfo> lines;            // OpenFinish, as the banker received it
};

// Drives a started round from the start message to OpenFinish with prompt players: bids and
// multipliers in chair order (the banker's multiplier is skipped), then every hand opened, checking
// every push each player receives, in order.
Played playOut(const std::vector<Bot*>& ps, const std::string& issue, const std::vector<int>& bids,
               const std::vector<int>& muls, uint32_t banker) {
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
        EXPECT_EQ(fin.payoutinfolist_size(), static_cast<int>(ps.size()));
        if (b->id() == banker)
            for (const auto& line : fin.payoutinfolist()) out.lines[line.userid()] = line;
    }
    return out;
}

// The round as settled: hands from the open log by chair, amounts recomputed from the hands,
// bids and multipliers (no shortfall: every stake is 2160), the PayoutInfo lines, the order rows,
// the users columns, and money conservation.
void checkSettled(const Played& got, const std::vector<Bot*>& ps, const std::vector<int>& bids,
                  const std::vector<int>& muls, const std::map<uint32_t, Account>& before, bool paid) {
    store::GameOpenLogQP log;
    ASSERT_FALSE(store::GetOpenLogByIssue(store::Database::Self(), got.issue, log));
    const std::vector<std::string> texts = {log.OpenNumber1, log.OpenNumber2, log.OpenNumber3, log.OpenNumber4,
                                            log.OpenNumber5};
    EXPECT_EQ(log.RoomID, static_cast<int32_t>(got.roomID));
    EXPECT_EQ(log.RoomType, paid ? 1 : 0);
    EXPECT_EQ(log.GameID, 18);

    std::map<uint32_t, std::size_t> chairOf;
    for (std::size_t k = 0; k < ps.size(); ++k) chairOf[ps[k]->id()] = k;
    for (Bot* b : ps) EXPECT_EQ(got.hands.at(b->id()), handCodes(texts[chairOf[b->id()]])) << "chair " << chairOf[b->id()];

    const Decimal base(3), stake(2160);
    const std::size_t bk = chairOf.at(got.banker);
    const int64_t bankerBid = std::max(1, bids[bk]);
    std::map<uint32_t, Decimal> gross;
    Decimal bankerGross;
    for (Bot* b : ps) {
        if (b->id() == got.banker) continue;
        const auto& bh = got.hands.at(got.banker);
        const auto& ph = got.hands.at(b->id());
        engine::WinResult r = engine::WinLevel(bh, ph);
        int level = r.win ? r.level : engine::WinLevel(ph, bh).level;
        Decimal amount = r.draw ? Decimal() : base * Decimal(bankerBid) * Decimal(muls[chairOf[b->id()]]) * Decimal(level);
        if (r.win) amount = -amount;
        ASSERT_LE(amount.Abs(), stake);
        gross[b->id()] = amount;
        bankerGross -= amount;
    }
    gross[got.banker] = bankerGross;

    Decimal fees, moved;
    const auto orders = ordersOf(got.issue);
    ASSERT_EQ(orders.size(), ps.size());
    for (Bot* b : ps) {
        const uint32_t id = b->id();
        const Decimal g = gross.at(id);
        const Decimal fee = g.Sign() > 0 ? g * Decimal::Must("0.05") : Decimal();
        const Decimal net = g - fee;
        fees += fee;
        const Account was = before.at(id);
        const Account now = account(id);
        const Decimal spendBefore = paid ? was.balance : was.credits;
        const Decimal spendNow = paid ? now.balance : now.credits;
        moved += spendNow - spendBefore;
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
    // Nothing is made or lost: what the participants' columns moved is exactly minus the fees.
    EXPECT_EQ(moved, -fees);
}

std::map<uint32_t, Account> accounts(const std::vector<Bot*>& ps) {
    std::map<uint32_t, Account> out;
    for (Bot* b : ps) out[b->id()] = account(b->id());
    return out;
}

TEST_F(RoundsTest, PaidRoundsWithTwoThreeAndFivePromptPlayers) {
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
        checkSettled(got, ps, bids, muls, before, true);
        // Paid-room players with money left stay seated and can play again.
        for (Bot* b : ps) EXPECT_TRUE(b->Idle(100ms));
        ++room;
    }
}

TEST_F(RoundsTest, FreeRoundsWithTwoThreeAndFivePromptPlayers) {
    for (int n : {2, 3, 5}) {
        SCOPED_TRACE("players: " + std::to_string(n));
        // Below five players a free room waits out its countdown.
        engine::SetRoundTimeouts({std::chrono::milliseconds(n < 5 ? 800 : 60000)});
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
        checkSettled(got, ps, bids, muls, before, false);
        // A free room is emptied after every round: player j sees the j players before it leave.
        for (int j = 0; j < n; ++j)
            for (int left = 0; left < j; ++left)
                EXPECT_EQ(ps[j]->Await<LeaveRoom>(NotifyTypeLeaveRoom).userid(), ps[left]->id());
        for (Bot* b : ps) EXPECT_TRUE(b->Idle(100ms));
    }
}

}  // namespace
}  // namespace qznn::e2e
