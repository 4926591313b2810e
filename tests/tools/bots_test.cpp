// The checks every bot makes on what it receives, fed one round of pushes as the server sends
// them to a player, then that round with the one change each kind of server fault would make.
#include "bot.hpp"
#include "round_watch.hpp"

#include <gtest/gtest.h>

#include "lib/overload.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qznn::bots {
namespace {

// The expected violation texts below spell these ids out (user 1002, banker 1001, rooms 51 and
// 52), so a new value here needs new texts there.
constexpr uint32_t kSelf = 1001, kOther = 1002, kRoom = 51;

// Appends in argument order through a fold over the comma operator. What the field already holds
// stays, so a second call on the same field lengthens it.
template <class... Codes>
void cards(google::protobuf::RepeatedField<uint32_t>* out, Codes... codes) {
    (out->Add(codes), ...);
}

// One paid round between the player (bid 1, multiplier 4, hand 1..5) and the banker (bid 3,
// hand 6..10): the player wins 3 x 3 x 4 = 36, kept 34.20 after the fee.
struct Round {
    // Held by value, one message for each push: pushes() hands out pointers to these members and
    // the fault cases edit them in place.
    gameproto::Connect connect;
    gameproto::JoinRoom join;
    gameproto::Ready readySelf, readyOther;
    gameproto::WaitReady wait;
    gameproto::Start start;
    gameproto::ChooseMaster bidSelf, bidOther;
    gameproto::ChooseMasterFinish bidsDone;
    gameproto::ChooseMul mulSelf;
    gameproto::ChooseMulFinish mulsDone;
    gameproto::Open openSelf, openOther;
    gameproto::OpenFinish finish;

    // Fills the messages so that they agree on room, issue, hands and money. A fault case can then
    // break one rule with a small edit and leave the rest of the round consistent.
    Round() {
        connect.set_userid(kSelf);
        connect.set_balance(1000);
        connect.mutable_roomdetail();
        join.set_roomid(kRoom);
        join.set_userid(kSelf);
        join.set_gamestatus(1);
        join.mutable_roomdetail()->set_id(kRoom);
        join.mutable_roomdetail()->set_roomtype(gameproto::RoomTypeNormal);
        for (auto* r : {&readySelf, &readyOther}) r->set_roomid(kRoom);
        readySelf.set_userid(kSelf);
        readyOther.set_userid(kOther);
        wait.set_roomid(kRoom);
        wait.set_issue("17000000005101");
        start.set_roomid(kRoom);
        start.set_issue(wait.issue());
        cards(start.mutable_choosemastermullist(), 0, 1, 2, 3);
        // The first three cards of the hand 1..5 that ChooseMul and Open show in full later, so
        // the three pushes agree on the player's hand.
        cards(start.mutable_cardlist(), 1, 2, 3);
        for (auto* b : {&bidSelf, &bidOther}) b->set_roomid(kRoom);
        bidSelf.set_userid(kSelf);
        bidSelf.set_mul(1);
        bidOther.set_userid(kOther);
        bidOther.set_mul(3);
        bidsDone.set_roomid(kRoom);
        // The bid of 3 beats the player's 1, so the banker has to be kOther; naming kSelf here is
        // one of the faults below.
        bidsDone.set_masteruserid(kOther);
        cards(bidsDone.mutable_mullist(), 1, 4, 8, 11, 15);
        mulSelf.set_roomid(kRoom);
        mulSelf.set_userid(kSelf);
        // One of the multipliers offered in the list above, and the factor 4 in the win of 36.
        mulSelf.set_mul(4);
        cards(mulSelf.mutable_cardlist(), 1, 2, 3, 4, 5);
        mulsDone.set_roomid(kRoom);
        openSelf.set_roomid(kRoom);
        openSelf.set_userid(kSelf);
        cards(openSelf.mutable_cardlist(), 1, 2, 3, 4, 5);
        openOther.set_roomid(kRoom);
        openOther.set_userid(kOther);
        cards(openOther.mutable_cardlist(), 6, 7, 8, 9, 10);
        finish.set_roomid(kRoom);
        // The player starts from the 1000 of the connect push: 36 less 5% (1.80) is 34.20, which
        // makes 1034.20. The banker's line carries the full loss of 36, since the fee comes out of
        // the win only.
        line(kSelf, "34.20", false, 1034.2);
        line(kOther, "-36.00", true, 964);
    }

    void line(uint32_t user, const char* win, bool banker, double balance) {
        gameproto::PayoutInfo* l = finish.add_payoutinfolist();
        l->set_userid(user);
        l->set_winamount(win);
        l->set_ismaster(banker);
        l->set_balance(balance);
    }

    // Lists the pushes in the order of play as pointers into this Round, which must therefore
    // outlive the list. Other code relies on the positions: the expected events match them one by
    // one, and the out-of-order checks move entries 4, 8 and 9 by number.
    std::vector<std::pair<gameproto::NotifyTypeEnum, const google::protobuf::Message*>> pushes() const {
        using namespace gameproto;
        return {{NotifyTypeConnect, &connect},
                {NotifyTypeJoinRoom, &join},
                {NotifyTypeReady, &readySelf},
                {NotifyTypeReady, &readyOther},
                {NotifyTypeWaitReady, &wait},
                {NotifyTypeStart, &start},
                {NotifyTypeChooseMaster, &bidSelf},
                {NotifyTypeChooseMaster, &bidOther},
                {NotifyTypeChooseMasterFinish, &bidsDone},
                {NotifyTypeChooseMul, &mulSelf},
                {NotifyTypeChooseMulFinish, &mulsDone},
                {NotifyTypeOpen, &openSelf},
                {NotifyTypeOpen, &openOther},
                {NotifyTypeOpenFinish, &finish}};
    }
};

// What one run of the watch gave: the violations in the order reported, and one event for each
// push.
struct Played {
    std::vector<std::string> violations;
    std::vector<Event> events;
    std::string all() const {
        std::string out;
        for (const auto& v : violations) out += v + "\n";
        return out;
    }
};

// Feeds the pushes to a fresh RoundWatch for kSelf, so nothing carries over from one run to the
// next. Violations arrive through the callback while OnPush runs; its return value is kept
// separately as the event.
Played play(
    const std::vector<std::pair<gameproto::NotifyTypeEnum, const google::protobuf::Message*>>& pushes) {
    Played p;
    RoundWatch watch(kSelf, [&](std::string v) { p.violations.push_back(std::move(v)); });
    // Each message is serialized only here, so edits made to the Round after pushes() was called
    // still count.
    for (const auto& [kind, message] : pushes)
        p.events.push_back(watch.OnPush(static_cast<uint8_t>(kind), message->SerializeAsString()));
    return p;
}

TEST(RoundWatch, ARoundAsTheServerPlaysItPassesAndPromptsEachMove) {
    const Round round;
    const Played p = play(round.pushes());
    EXPECT_TRUE(p.violations.empty()) << p.all();
    // One entry for each push, in the order of pushes(). The end of bidding (entry 8) prompts the
    // multiplier and the end of multipliers (entry 10) prompts opening; the bids, the multiplier
    // and the opened hands themselves prompt nothing.
    const std::vector<Event> expected = {Event::kConnected, Event::kSeated,       Event::kNone, Event::kNone,
                                         Event::kNone,      Event::kRoundStarted, Event::kNone, Event::kNone,
                                         Event::kChooseMul, Event::kNone,         Event::kOpen, Event::kNone,
                                         Event::kNone,      Event::kRoundOver};
    EXPECT_EQ(p.events, expected);
}

TEST(RoundWatch, EachServerFaultIsReported) {
    // The expected text is a fragment that must occur in at least one violation. Further
    // violations are accepted, because one change can break several rules at once.
    struct Case {
        const char* name;
        std::function<void(Round&)> change;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"another player's cards before it opens",
         [](Round& r) {
             // The banker's own ChooseMul, sent to everybody with its cards.
             r.mulSelf.set_userid(kOther);
             r.mulSelf.set_mul(1);
         },
         "saw the cards of user 1002 before it opened"},
        {"more than the first three cards at the start", [](Round& r) { r.start.mutable_cardlist()->Add(4); },
         "Start: 4 cards where 3 belong"},
        {"own hand changes between pushes", [](Round& r) { r.openSelf.mutable_cardlist()->Set(4, 11); },
         "differ from those shown before"},
        {"one card in two hands", [](Round& r) { r.openOther.mutable_cardlist()->Set(0, 2); },
         "card 2 dealt twice in one round"},
        {"banker who did not bid highest", [](Round& r) { r.bidsDone.set_masteruserid(kSelf); },
         "banker 1001 bid 1 while the top bid was 3"},
        {"win paid without the fee",
         [](Round& r) { r.finish.mutable_payoutinfolist(0)->set_winamount("36.00"); },
         "not balanced by a 5% fee"},
        {"a cent made in the settlement",
         [](Round& r) {
             // Win and balance rise by the same cent, so the player's own balance still adds up
             // (1000 + 34.21 = 1034.21). What is left to notice is the fee: 36 - 34.21 = 1.79
             // where 5% is 1.80.
             r.finish.mutable_payoutinfolist(0)->set_winamount("34.21");
             r.finish.mutable_payoutinfolist(0)->set_balance(1034.21);
         },
         "not balanced by a 5% fee of 1.80"},
        {"own balance moved by something else than the win",
         [](Round& r) { r.finish.mutable_payoutinfolist(0)->set_balance(1034.1); },
         "own balance 1034.10 after winning 34.20, 1034.20 expected"},
        {"a player left out of the settlement",
         [](Round& r) { r.finish.mutable_payoutinfolist()->RemoveLast(); },
         "no settlement line for player 1002"},
        {"no banker line", [](Round& r) { r.finish.mutable_payoutinfolist(1)->set_ismaster(false); },
         "0 banker lines"},
        {"dealt in without being ready", [](Round& r) { r.readySelf.set_userid(kOther + 1); },
         "dealt cards without being ready"},
        {"a push for another room", [](Round& r) { r.mulsDone.set_roomid(kRoom + 1); },
         "ChooseMulFinish for room 52 while seated in room 51"},
        {"snapshot showing a hand that is not open",
         [](Round& r) {
             // The connect push now describes a seated room in which the other player, at status
             // 3, already shows three cards. The expected text wants none for that status.
             gameproto::RoomUser* u = r.connect.mutable_roomdetail()->add_roomuserlist();
             u->set_userid(kOther);
             u->set_status(3);
             cards(u->mutable_cardlist(), 6, 7, 8);
             r.connect.mutable_roomdetail()->set_id(kRoom);
             r.connect.mutable_roomdetail()->set_status(1);
             gameproto::RoomUser* self = r.connect.mutable_roomdetail()->add_roomuserlist();
             self->set_userid(kSelf);
             self->set_status(1);
             r.join.set_roomid(kRoom);
         },
         "connect snapshot shows user 1002 (status 3): 3 cards where 0 belong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Round for each case, so that one case's change cannot leak into the next.
        Round round;
        c.change(round);
        const Played p = play(round.pushes());
        bool found = false;
        // Looks through the violations one at a time, so a fragment cannot match across two of
        // them.
        for (const auto& v : p.violations) found = found || v.find(c.expected) != std::string::npos;
        EXPECT_TRUE(found) << "expected \"" << c.expected << "\", got:\n" << p.all();
    }
}

TEST(RoundWatch, PushesOutOfOrderAreReported) {
    Round round;
    auto pushes = round.pushes();
    // Entry 8 is the end of bidding and entry 9 the player's own ChooseMul.
    std::swap(pushes[8], pushes[9]);  // own ChooseMul before bidding has ended
    Played p = play(pushes);
    EXPECT_NE(p.all().find("ChooseMul out of order"), std::string::npos) << p.all();

    // Built again from the untouched Round, which undoes the swap above.
    pushes = round.pushes();
    // Lands between the player's ChooseMul and the end of multipliers, when the cards are already
    // dealt.
    pushes.insert(pushes.begin() + 10, pushes[4]);  // a second WaitReady inside the round
    p = play(pushes);
    EXPECT_NE(p.all().find("WaitReady while a round is under way"), std::string::npos) << p.all();
}

// Connections spread over local addresses must come from them: the server sees each address, not
// the kernel's default one, and two connections from different addresses reach one listener.
TEST(ConnectFrom, EachConnectionComesFromItsLocalAddress) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    asio::io_context io;
    // Port 0 lets the kernel pick a free port; local_endpoint() below tells the connecting side
    // which one it got.
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        SCOPED_TRACE(from);
        boost::beast::tcp_stream stream(io);
        // With use_future an exception from the coroutine is stored and comes out of done.get(),
        // where the test can report it.
        auto done =
            asio::co_spawn(io, ConnectFrom(stream, listener.local_endpoint(), asio::ip::make_address(from)),
                           asio::use_future);
        tcp::socket accepted(io);
        listener.async_accept(accepted, [](boost::system::error_code) {});
        // The first run() leaves the context stopped once its work is done; without a restart the
        // second address would get a run() that returns at once.
        io.restart();
        io.run();
        ASSERT_NO_THROW(done.get());
        ASSERT_TRUE(accepted.is_open());
        // Checked from both ends: the address the listener sees, then the one the client socket is
        // bound to.
        EXPECT_EQ(accepted.remote_endpoint().address().to_string(), from);
        EXPECT_EQ(stream.socket().local_endpoint().address().to_string(), from);
    }
}

// A server that answers every connect with a failure reply of the given text and closes, on
// loopback: a refusal for overload is counted apart and tried again, any other refusal is a
// violation and ends the bot.
TEST(BotConnect, RefusalForOverloadIsCountedAndRetriedOthersAreViolations) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    using tcp = asio::ip::tcp;
    using namespace std::chrono_literals;
    // The overload text comes from the library's own constant, so it cannot drift from it. The
    // other text says that the user does not exist.
    const struct {
        std::string text;
        bool busy;
    } cases[] = {{std::string(lib::overload::kBusyText), true}, {"用户不存在", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        asio::io_context io;
        tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        gameproto::MsgResp refusal;
        refusal.set_status(gameproto::RespStatusFailed);
        refusal.set_msg(c.text);
        // Two bytes, a zero and the push type, come before the serialized reply. The brace list
        // keeps the zero byte, which a plain C string literal would take as its end.
        const std::string frame =
            std::string{'\0', static_cast<char>(gameproto::NotifyTypeMsgResp)} + refusal.SerializeAsString();
        // Written on the runner thread and read by the test only after runner.join(), so it needs
        // no atomic.
        int accepted = 0;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // Serves one connection at a time, and comes back to accept when the bot connects
                // again.
                for (;;) {
                    websocket::stream<tcp::socket> ws(co_await listener.async_accept(asio::use_awaitable));
                    ++accepted;
                    // The bot going away ends the connection; the next one is waited for.
                    boost::system::error_code ec;
                    // Gives a completion token that stores the error in ec instead of throwing.
                    // Every later step first looks at ec, so a dropped connection skips the rest
                    // and the loop goes on to the next accept.
                    const auto unless = [&ec] { return asio::redirect_error(asio::use_awaitable, ec); };
                    boost::beast::flat_buffer in;
                    co_await ws.async_accept(unless());
                    if (!ec) co_await ws.async_read(in, unless());  // the connect
                    ws.binary(true);
                    if (!ec) co_await ws.async_write(asio::buffer(frame), unless());
                    // As the server does: a refusal for overload ends the connection, others do not.
                    if (!ec && c.busy) co_await ws.async_close(websocket::close_code::normal, unless());
                    while (!ec && !c.busy) co_await ws.async_read(in, unless());
                }
            },
            asio::detached);
        Stats stats;
        std::atomic<bool> stopping{false};
        // The context, the counters and the stop flag are handed over as the objects declared
        // here, none of which is copyable in the case of the context and the flag; they must
        // outlive the bot.
        Shared shared{io,
                      "127.0.0.1",
                      std::to_string(listener.local_endpoint().port()),
                      "/connect",
                      "0123456789abcdef",
                      Mode::kIdle,
                      false,
                      stats,
                      stopping};
        auto bot = std::make_shared<Bot>(shared, BotPlan{Account{kSelf, "token"}}, 1);
        bot->Start();
        // From here the bot and the server run on this one thread, while the test thread watches
        // them by polling.
        std::thread runner([&] { io.run(); });
        const auto until = std::chrono::steady_clock::now() + 20s;
        // Two overload refusals prove that the bot connected again after the first. For the other
        // text one violation is enough. If neither comes within 20 s, the loop ends and the
        // expectations below fail.
        const auto settled = [&] { return c.busy ? stats.refused.load() >= 2 : stats.Violations() > 0; };
        while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        // Set while io is still running, since the bot needs the context to wind down; it gets
        // until 10 s past the deadline above.
        stopping = true;
        while (!bot->Done() && std::chrono::steady_clock::now() < until + 10s)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(bot->Done());
        // The server coroutine goes on waiting for connections, so run() would not return by
        // itself and the join below would hang.
        io.stop();
        runner.join();
        // Holds for both texts: a connect that was answered with a refusal does not count as
        // connected.
        EXPECT_EQ(stats.connected.load(), 0u);
        if (c.busy) {
            EXPECT_GE(stats.refused.load(), 2u) << "refused, then tried again";
            EXPECT_EQ(stats.Violations(), 0u) << ::testing::PrintToString(stats.ViolationList());
            // The server closes the connection after each overload refusal, and that close must
            // not be counted as a connection error.
            EXPECT_EQ(stats.connErrors.load(), 0u);
        } else {
            EXPECT_EQ(stats.refused.load(), 0u);
            const std::vector<std::string> seen = stats.ViolationList();
            EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& v) {
                return v.find("connect refused: 用户不存在") != std::string::npos;
            })) << ::testing::PrintToString(seen);
            // The server counts accepted connections itself, so this does not depend on what the
            // bot reports.
            EXPECT_EQ(accepted, 1) << "a refusal of another kind is not tried again";
        }
    }
}

}  // namespace
}  // namespace qznn::bots
