// The WebSocket gateway against the whole server: frame decoding and its failure rules, the
// connect check, the gateway actions and the presence check, over real loopback traffic.
#include "e2e/game_client.hpp"

#include "gateway/ws_session.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "lib/encoding.hpp"
#include "lib/metrics.hpp"
#include "lib/overload.hpp"
#include "wire/perform_req.hpp"

#include "../common/has_value.hpp"
#include "../common/process_parts.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

namespace qznn::e2e {
namespace {
namespace asio = boost::asio;

class GatewayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TestServer::Get();
        lines_.Clear();
    }
    void TearDown() override { TestServer::RemoveUsers(970000, 970999); }

    static std::string token(uint32_t id) { return "tok-" + std::to_string(id); }
    static void addUser(uint32_t id, int status = 1) { TestServer::AddUser(id, token(id), status); }
    static uint16_t port() { return TestServer::Get().Port(); }

    // Lets the connection finish the frames sent so far before the test moves the presence clock.
    // Frames are handled one after another, and a frame the gateway refuses ends its step with the
    // refusal's line and no presence look-up: once that line is written, nothing of this
    // connection looks at the clock until the next frame.
    void settle(WsClient& c) {
        ASSERT_TRUE(c.Send(R"({"type":"perform","name":5})"));
        ASSERT_TRUE(lines_.WaitFor("ReqData.name of type string 消息:"));
        lines_.Clear();
    }

    LogLines& lines_ = LogLines::Get();
};

TEST_F(GatewayTest, ConnectGivesTheSnapshotFirstThenAReplyWithAnEmptyOnce) {
    addUser(970001);
    WsClient c(port(), kAesKey);
    ASSERT_TRUE(c.SendConnect(token(970001), "my-once"));
    Connected got = ExpectConnected(c);
    EXPECT_EQ(got.snapshot.userid(), 970001u);
    EXPECT_EQ(got.snapshot.roomlist_size(), 100);
    EXPECT_EQ(got.reply.status(), gameproto::RespStatusSucc);
    EXPECT_EQ(got.reply.once(), "");
    EXPECT_FALSE(got.reply.has_data());
    EXPECT_TRUE(lines_.Has("权限检测通过, userID:970001"));
}

TEST_F(GatewayTest, DebugSwitchDecidesWhetherFramesArePlain) {
    addUser(970010);
    const std::string connect = R"({"type":"connect","token":")" + token(970010) + R"(","once":"c"})";

    WsClient debug(port(), "", "/connect?debug_auth=" + kDebugAuth);
    ASSERT_TRUE(debug.Send(connect));
    EXPECT_EQ(ExpectConnected(debug).reply.status(), gameproto::RespStatusSucc);

    // Any other value, or none, keeps the connection on encrypted frames: plain text is not
    // Base64 and ends it at the first frame.
    for (const std::string& target : std::vector<std::string>{
             "/connect?debug_auth=wrong", "/connect?debug_auth=" + kDebugAuth + "x", "/connect"}) {
        WsClient plain(port(), "", target);
        ASSERT_TRUE(plain.Send(connect));
        EXPECT_TRUE(plain.WaitClosed()) << target;
    }
    EXPECT_TRUE(lines_.Has("illegal base64 data"));
    // The plain connect frame is logged with its token masked.
    EXPECT_FALSE(lines_.Has(token(970010))) << lines_.All();
}

TEST_F(GatewayTest, FailedConnectChecksCloseTheConnection) {
    addUser(970020);
    addUser(970021, /*status=*/0);
    struct Case {
        const char* what;
        std::string frame;
        const char* logged;
    };
    const Case cases[] = {
        {"empty token", R"({"type":"connect","token":"","once":"c"})", "check auth error:Token不能为空"},
        {"no token and no once", R"({"type":"connect"})", "check auth error:Token不能为空"},
        {"no once", R"({"type":"connect","token":")" + token(970020) + R"("})", "check auth error:内部错误"},
        {"unknown token", R"({"type":"connect","token":"nobody-has-this","once":"c"})",
         "check auth error:internel error"},
        {"blank token", R"({"type":"connect","token":"   ","once":"c"})",
         "TokenIsValid: blank token refused"},
        {"token in another case", R"({"type":"connect","token":"TOK-970020","once":"c"})",
         "check auth error:internel error"},
        {"disabled account", R"({"type":"connect","token":")" + token(970021) + R"(","once":"c"})",
         "权限检测不通过:970021"},
        {"token not a string", R"({"type":"connect","token":5,"once":"c"})",
         "check auth error:json: cannot unmarshal"},
        {"token not UTF-8", "{\"type\":\"connect\",\"token\":\"tok-\xff\xfe\",\"once\":\"c\"}",
         "check auth: a token that is not UTF-8 refused"},
    };
    for (const Case& c : cases) {
        lines_.Clear();
        WsClient client(port(), kAesKey);
        ASSERT_TRUE(client.Send(c.frame)) << c.what;
        EXPECT_TRUE(client.WaitClosed()) << c.what;
        EXPECT_TRUE(lines_.WaitFor(c.logged)) << c.what << "\n" << lines_.All();
        // The token never reaches the log in the clear.
        EXPECT_FALSE(lines_.Has(token(970020))) << c.what << "\n" << lines_.All();
    }
}

TEST_F(GatewayTest, BadFramesAreDroppedAndTheConnectionStays) {
    addUser(970030);
    WsClient c(port(), kAesKey);
    ASSERT_TRUE(c.SendRaw(lib::Base64Encode(std::string(15, 'x'))));  // not a whole block
    ASSERT_TRUE(c.SendRaw(""));                                       // nothing to decrypt
    // What a frame sealed with another key decrypts to: a last byte past the block.
    ASSERT_TRUE(c.SendRaw(EncryptRawBlocks(std::string(15, 'a') + '\x11', kAesKey)));
    ASSERT_TRUE(c.Send(R"({"type":"perform","name":"room/info","body":"{}","once":"1"})"));  // before connect
    ASSERT_TRUE(c.Send(R"({"type":"dance"})"));  // unknown type, no context: nothing
    ASSERT_TRUE(c.SendConnect(token(970030)));
    EXPECT_EQ(ExpectConnected(c).reply.status(), gameproto::RespStatusSucc);
    // Each undecodable frame is the client's fault: a warning, no stack. Only the perform before
    // connect is a fault of the server's own handling: an error line, then the stack.
    for (const char* text : {"aes: cipher text of 15 bytes is not whole blocks", "aes: empty plain text",
                             "aes: padding of 17 bytes exceeds plain text of 16"})
        EXPECT_TRUE(lines_.Has(lib::log::Level::warn, text)) << text << "\n" << lines_.All();
    EXPECT_EQ(lines_.Count("panic stack info"), 1u) << lines_.All();
}

// A browser leaves with a close handshake: a normal end, logged at no error level. A connection
// that just drops is still an error.
TEST_F(GatewayTest, ACloseHandshakeIsANormalEndAndADroppedStreamAnError) {
    struct Case {
        const char* what;
        bool handshake;
        bool errorLine;
    };
    const Case cases[] = {{"close handshake", true, false}, {"stream dropped", false, true}};
    addUser(970035);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto c = ConnectAs(token(970035));
        lines_.Clear();
        if (k.handshake) {
            EXPECT_TRUE(c->Close());
        } else {
            c.reset();
        }
        ASSERT_TRUE(lines_.WaitFor("close: map[unique_index:")) << lines_.All();
        EXPECT_EQ(lines_.Has(lib::log::Level::error, "read:"), k.errorLine) << lines_.All();
    }
}

TEST_F(GatewayTest, PerformIsForwardedWithItsOnceAndBody) {
    addUser(970040);
    auto c = ConnectAs(token(970040));
    // bs.url names this process's own listener: its requests are handed over in this process.
    EXPECT_TRUE(lines_.Has("business requests to " + TestServer::Get().BaseUrl() +
                           "/api/bs/perform are served in this process"))
        << lines_.All();
    ASSERT_TRUE(c->SendPerform("room/info", "{}", "7"));
    gameproto::MsgResp r = Reply(*c);
    EXPECT_EQ(r.once(), "7");
    EXPECT_EQ(r.status(), gameproto::RespStatusSucc);
    EXPECT_EQ(Payload<gameproto::TableInfo>(r).roomlist_size(), 100);

    // An unknown name is refused by the business side; the client hears nothing and stays.
    ASSERT_TRUE(c->SendPerform("Room/info", "{}", "8"));
    EXPECT_FALSE(NextReply(*c, 500ms).has_value());
    EXPECT_TRUE(lines_.WaitFor("内部错误 消息:"));
    EXPECT_TRUE(lines_.Has("非法请求:"));
    ASSERT_TRUE(c->SendPerform("room/info", "{}", "9"));
    EXPECT_EQ(Reply(*c).once(), "9");
}

TEST_F(GatewayTest, LapsedPresenceIsRefusedUntilAPing) {
    addUser(970050);
    auto c = ConnectAs(token(970050));
    settle(*c);
    TestServer::Advance(61s);
    ASSERT_TRUE(c->SendPerform("room/info", "{}", "1"));
    EXPECT_FALSE(NextReply(*c, 500ms).has_value());
    EXPECT_TRUE(lines_.WaitFor("用户不在线 消息:"));
    EXPECT_FALSE(c->Closed());

    ASSERT_TRUE(c->SendPing());
    ASSERT_TRUE(c->SendPerform("room/info", "{}", "2"));
    EXPECT_EQ(Reply(*c).once(), "2");

    // A frame that does nothing still ends the connection once presence has lapsed.
    TestServer::Advance(61s);
    ASSERT_TRUE(c->Send(R"({"type":"dance"})"));
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_TRUE(lines_.WaitFor("err:用户掉线"));
}

TEST_F(GatewayTest, DisconnectFrameEndsTheLoopAndDisconnectsTwice) {
    addUser(970060);
    auto c = ConnectAs(token(970060));
    ASSERT_TRUE(c->Send(R"({"type":"disconnect"})"));
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_TRUE(lines_.WaitFor("err:disconnect"));
    // The second disconnect, after the loop, finds the user absent; that is only logged.
    EXPECT_TRUE(lines_.WaitFor("run function:disconnect"));
    EXPECT_TRUE(lines_.WaitFor("用户不在线"));
    EXPECT_FALSE(e2e::TestServer::Game().UserIsOnline(970060));
}

TEST_F(GatewayTest, EachSuccessfulConnectTakesTheNextUniqueIndex) {
    addUser(970070);
    addUser(970071);
    auto a = ConnectAs(token(970070));
    auto b = ConnectAs(token(970071));
    ASSERT_TRUE(a->Send(R"({"type":"disconnect"})"));
    EXPECT_TRUE(a->WaitClosed());
    ASSERT_TRUE(b->Send(R"({"type":"disconnect"})"));
    EXPECT_TRUE(b->WaitClosed());
    ASSERT_TRUE(lines_.WaitFor("err:disconnect", 2));
    const std::string all = lines_.All();
    const std::string_view prefix = "close: map[unique_index:";
    const auto indexOf = [&](uint32_t id) {
        for (std::size_t at = all.find(prefix); at != std::string::npos; at = all.find(prefix, at + 1)) {
            const std::string line = all.substr(at, all.find('\n', at) - at);
            if (line.find(std::to_string(id)) != std::string::npos)
                return std::stoull(line.substr(prefix.size()));
        }
        ADD_FAILURE() << "no close line for " << id << "\n" << all;
        return 0ull;
    };
    EXPECT_EQ(indexOf(970071), indexOf(970070) + 1);
    EXPECT_EQ(all.find(token(970070)), std::string::npos) << "token in the clear";
}

TEST_F(GatewayTest, SecondConnectionOfTheSameUserTakesOver) {
    addUser(970080);
    auto first = ConnectAs(token(970080));
    auto second = ConnectAs(token(970080));
    // The first connection gets one Disconnect notice naming the user, then is closed.
    std::optional<Push> notice = first->Next();
    ASSERT_HAS_VALUE(notice);
    EXPECT_EQ(notice->kind, gameproto::NotifyTypeDisconnect);
    gameproto::Disconnect d;
    ASSERT_TRUE(d.ParseFromString(notice->data));
    EXPECT_EQ(d.userid(), 970080u);
    EXPECT_TRUE(first->WaitClosed());

    // The replaced connection's disconnect is not forwarded: the business side sees no
    // disconnect, the user stays online and replies reach the second connection.
    ASSERT_TRUE(lines_.WaitFor("disconnect of a replaced connection not forwarded")) << lines_.All();
    ASSERT_TRUE(second->SendPerform("room/info", "{}", "after"));
    EXPECT_EQ(Reply(*second).once(), "after");
    EXPECT_FALSE(lines_.Has("run function:disconnect")) << lines_.All();
    EXPECT_TRUE(e2e::TestServer::Game().UserIsOnline(970080));
}

// Overloaded, the server lets no new player in and makes no new room: the connect is answered
// with the busy text and closed, a room creation refused with it; a player still online comes
// back on a new connection and goes on playing. Once the server keeps up, new players come in.
TEST_F(GatewayTest, OverloadRefusesNewPlayersAndRoomsButNotPlayersOnline) {
    addUser(970090);
    addUser(970091);
    auto online = ConnectAs(token(970090));
    lib::overload::SetLimits(lib::overload::Limits{.hold = std::chrono::milliseconds(0)});
    lib::overload::ReportLag(lib::overload::Pool::kIo, std::chrono::seconds(10));
    ASSERT_TRUE(lib::overload::Overloaded());
    struct Restore {
        ~Restore() {
            lib::overload::ReportLag(lib::overload::Pool::kIo, {});
            lib::overload::SetLimits(lib::overload::Limits{});
        }
    } restore;

    WsClient refused(port(), kAesKey);
    ASSERT_TRUE(refused.SendConnect(token(970091), "c1"));
    std::optional<Push> answer = refused.Next();
    ASSERT_HAS_VALUE(answer);
    EXPECT_EQ(answer->kind, gameproto::NotifyTypeMsgResp);  // no snapshot before it
    gameproto::MsgResp resp;
    ASSERT_TRUE(resp.ParseFromString(answer->data));
    EXPECT_EQ(resp.status(), gameproto::RespStatusFailed);
    EXPECT_EQ(resp.msg(), lib::overload::kBusyText);
    EXPECT_TRUE(refused.WaitClosed());
    EXPECT_FALSE(e2e::TestServer::Game().UserIsOnline(970091));
    EXPECT_TRUE(lines_.WaitFor("connect of user 970091 refused: overloaded")) << lines_.All();

    auto back = ConnectAs(token(970090));  // a reconnect of a player online
    ASSERT_TRUE(back->SendPerform("room/create", R"({"passwd":"pw123","name":"n","room_type":1})", "rc"));
    gameproto::MsgResp create = Reply(*back);
    EXPECT_EQ(create.once(), "rc");
    EXPECT_EQ(create.status(), gameproto::RespStatusFailed);
    EXPECT_EQ(create.msg(), lib::overload::kBusyText);
    ASSERT_TRUE(back->SendPerform("room/info", "{}", "info"));
    EXPECT_EQ(Reply(*back).status(), gameproto::RespStatusSucc);
    const std::string text = lib::metrics::Text();
    EXPECT_NE(text.find("qznn_overloaded 1"), std::string::npos);
    EXPECT_NE(text.find(R"(qznn_overload_refusals_total{what="connect"})"), std::string::npos);
    EXPECT_NE(text.find(R"(qznn_overload_refusals_total{what="room_create"})"), std::string::npos);

    lib::overload::ReportLag(lib::overload::Pool::kIo, {});
    EXPECT_FALSE(lib::overload::Overloaded());
    ConnectAs(token(970091));
}

// The business endpoint takes bodies of 64 KiB and the forward carries the frame's body as Base64
// (4/3 of it) beside the account: a frame whose forward would not fit is refused by the gateway,
// with a reply, and one that fits is forwarded as any other.
TEST_F(GatewayTest, PerformTooLargeToForwardIsRefusedWithAReply) {
    addUser(970130);
    auto c = ConnectAs(token(970130));
    struct Case {
        const char* once;
        std::size_t padding;
        bool refused;
    };
    const Case cases[] = {{"fits", 40 * 1024, false}, {"too-large", 50 * 1024, true}};
    for (const Case& k : cases) {
        ASSERT_TRUE(
            c->SendPerform("room/info", R"({"pad":")" + std::string(k.padding, 'p') + R"("})", k.once));
        gameproto::MsgResp r = Reply(*c);
        EXPECT_EQ(r.once(), k.once);
        EXPECT_EQ(r.status(), k.refused ? gameproto::RespStatusFailed : gameproto::RespStatusSucc) << k.once;
        EXPECT_EQ(r.msg(), k.refused ? "参数错误,请求过大" : "") << k.once;
    }
    EXPECT_FALSE(c->Closed());
}

// The business endpoint answers a request handed over in this process exactly as it answers the
// same request over HTTP: the same reply to the gateway, and the same pushes to the player.
TEST_F(GatewayTest, BusinessRequestsGetTheSameAnswersInProcessAndOverHttp) {
    addUser(970140);
    auto c = ConnectAs(token(970140));
    const std::string url = TestServer::Get().BaseUrl() + "/api/bs/perform";
    http::Url parsed;
    ASSERT_TRUE(http::ParseUrl(url, parsed));
    ASSERT_TRUE(http::ServedHere(parsed));
    const auto request = [](uint32_t user, std::string name, std::optional<std::string> msg,
                            std::string once) {
        wire::PerformReq req;
        req.UserModel.ID = user;
        req.Name = std::move(name);
        req.Msg = std::move(msg);
        req.Once = std::move(once);
        return wire::SerializePerformReq(req);
    };
    struct Case {
        std::string name, body;
        bool withSecret;
        std::string answer;  // the gateway's reading of the reply
    } cases[] = {
        {"success", request(970140, "room/info", "{}", "s"), true, "20000 "},
        {"handler failure", request(970140, "qznn/ready", "{}", "f"), true, "-1 内部错误"},
        {"unknown name", request(970140, "Room/info", "{}", "u"), true, "-1 内部错误"},
        {"body of the request not JSON", request(970140, "room/join", "{", "j"), true, "-1 内部错误"},
        {"forwarded request not JSON", "not json", true, "-1 内部错误"},
        {"user not present", request(970141, "room/info", "{}", "o"), true, "-1 用户不在线"},
        {"caller without the secret", request(970140, "room/info", "{}", "x"), false, "error 状态码错误"},
    };
    // What the player receives for one case: every reply before the marker's.
    lib::Runtime& runtime = testparts::Runtime();
    http::Client client(runtime.Io().get_executor(), runtime.Workers().get_executor());
    const auto post = [&](const std::string& body, bool withSecret, http::Via via) {
        http::Headers headers;
        if (withSecret) headers.emplace_back(std::string(wire::kGatewaySecretHeader), wire::GatewaySecret());
        auto op = http::PostResp(client, url, body, 3s, std::move(headers), via);
        return asio::co_spawn(runtime.Io(), std::move(op), asio::use_future).get();
    };
    const auto answerOf = [&](const Case& k, http::Via via) {
        lib::Result<http::Response> r = post(k.body, k.withSecret, via);
        std::string answer = r ? std::to_string(r->code) + " " + r->msg : "error " + r.error().Message();
        EXPECT_TRUE(post(request(970140, "room/info", "{}", "marker"), true, via));
        std::vector<std::string> pushed;
        for (;;) {
            std::optional<gameproto::MsgResp> reply = NextReply(*c);
            if (!reply || reply->once() == "marker") break;
            pushed.push_back(
                fmt::format("{} {} {}", reply->once(), static_cast<int>(reply->status()), reply->msg()));
        }
        return std::pair{answer, pushed};
    };
    for (const Case& k : cases) {
        const auto overHttp = answerOf(k, http::Via::Network);
        const auto inProcess = answerOf(k, http::Via::ThisProcess);
        EXPECT_EQ(overHttp.first, k.answer) << k.name;
        EXPECT_EQ(inProcess, overHttp) << k.name;
        const bool pushes = k.name == "success" || k.name == "handler failure";
        EXPECT_EQ(overHttp.second.size(), pushes ? 1u : 0u) << k.name;
    }
}

// Forced onto HTTP, the gateway posts over a connection to its own endpoint and the player is served
// as before; the log says which way the requests go whenever that changes.
TEST_F(GatewayTest, ForcedHttpForwardsServeThePlayerOverTheEndpoint) {
    addUser(970150);
    lib::config::SetOverride("bs.force_http", "true");
    auto c = ConnectAs(token(970150));
    EXPECT_TRUE(lines_.Has("go over HTTP (bs.force_http)")) << lines_.All();
    ASSERT_TRUE(c->SendPerform("room/info", "{}", "h"));
    gameproto::MsgResp r = Reply(*c);
    EXPECT_EQ(r.once(), "h");
    EXPECT_EQ(Payload<gameproto::TableInfo>(r).roomlist_size(), 100);

    lib::config::SetOverride("bs.force_http", "false");
    ASSERT_TRUE(c->SendPerform("room/info", "{}", "p"));
    EXPECT_EQ(Reply(*c).once(), "p");
    EXPECT_TRUE(lines_.Has("are served in this process")) << lines_.All();
}

TEST_F(GatewayTest, MessageOverOneMebibyteEndsOnlyThatConnection) {
    addUser(970090);
    auto other = ConnectAs(token(970090));
    WsClient big(port(), kAesKey);
    ASSERT_TRUE(big.SendRaw(std::string((1u << 20) + 1, 'A')));
    EXPECT_TRUE(big.WaitClosed());
    EXPECT_TRUE(lines_.WaitFor("read:"));

    ASSERT_TRUE(other->SendPerform("room/info", "{}", "still"));
    EXPECT_EQ(Reply(*other).once(), "still");
}

// A refused frame is logged, but never a room's password or a token, and never more than about a
// kibibyte of what the client sent.
TEST_F(GatewayTest, LoggedFramesShowNoSecretAndStayShort) {
    addUser(970120);
    auto c = ConnectAs(token(970120));
    ASSERT_TRUE(
        c->SendPerform("room/join", R"({"room_id":999999,"chair_id":0,"passwd":"pw-join-secret"})", "j"));
    ASSERT_TRUE(
        c->SendPerform("room/create", R"({"name":"  ","passwd":"pw-create-secret","room_type":1})", "c"));
    ASSERT_TRUE(lines_.WaitFor(" 消息:", 2)) << lines_.All();
    for (const char* secret : {"pw-join-secret", "pw-create-secret"})
        EXPECT_FALSE(lines_.Has(secret)) << secret;
    for (const std::string& line : lines_.Containing(" 消息:")) {
        EXPECT_NE(line.find("passwd"), std::string::npos) << line;
        EXPECT_NE(line.find("******"), std::string::npos) << line;
    }

    WsClient flood(port(), kAesKey);
    ASSERT_TRUE(flood.SendRaw(std::string(512 * 1024, '%')));  // not Base64
    ASSERT_TRUE(lines_.WaitFor("%%%%"));                       // the line that shows the frame
    for (const std::string& line : lines_.Containing("%%%%")) {
        EXPECT_LT(line.size(), 2048u);
        EXPECT_NE(line.find("(cut, 524288 bytes)"), std::string::npos) << line.substr(0, 200);
    }
}

TEST_F(GatewayTest, UnreachableBusinessEndpointFailsEveryFrameWithinTheTimeOut) {
    addUser(970100);
    lib::config::SetOverride("bs.url", "http://127.0.0.1:1");  // nothing listens there
    WsClient c(port(), kAesKey);
    ASSERT_TRUE(c.SendConnect(token(970100)));
    EXPECT_FALSE(c.Next(4s).has_value()) << "a snapshot without a business connect";
    EXPECT_FALSE(c.Closed());
    EXPECT_TRUE(lines_.Has(" 消息:")) << lines_.All();
    lib::config::SetOverride("bs.url", TestServer::Get().BaseUrl());
}

}  // namespace
}  // namespace qznn::e2e

namespace qznn::e2e {
namespace {

// Shorter time-outs for one test; the defaults come back after it.
class WsTimeoutsFor {
  public:
    explicit WsTimeoutsFor(gateway::WsTimeouts t) : saved_(gateway::Timeouts()) { gateway::SetTimeouts(t); }
    ~WsTimeoutsFor() { gateway::SetTimeouts(saved_); }

  private:
    gateway::WsTimeouts saved_;
};

TEST_F(GatewayTest, StalledConnectionsCloseAndIdleUsersStay) {
    addUser(970110);
    WsTimeoutsFor shortened({.handshake = 2s, .anonymousIdle = 300ms, .message = 300ms});
    auto idleUser = ConnectAs(token(970110));

    // A connection that never says who it is, or begins a message and stops, is closed.
    WsClient anonymous(port(), kAesKey);
    EXPECT_TRUE(anonymous.WaitClosed());
    WsClient anonymousFragment(port(), kAesKey);
    ASSERT_TRUE(anonymousFragment.SendFragment("eyJ0"));
    EXPECT_TRUE(anonymousFragment.WaitClosed());
    addUser(970111);
    auto stalling = ConnectAs(token(970111));
    ASSERT_TRUE(stalling->SendFragment("eyJ0"));
    EXPECT_TRUE(stalling->WaitClosed());
    EXPECT_TRUE(lines_.WaitFor("read:The socket was closed due to a timeout", 3)) << lines_.All();

    // The user who said nothing all that time is still served.
    EXPECT_FALSE(idleUser->Closed());
    ASSERT_TRUE(idleUser->SendPing());
    ASSERT_TRUE(idleUser->SendPerform("room/info", "{}", "idle"));
    EXPECT_EQ(Reply(*idleUser).once(), "idle");
}

struct RawReply {
    unsigned status = 0;  // 0: none within 5 s
    std::string body;
};

// The reply to raw request bytes on a connection of its own.
RawReply rawReply(const std::string& bytes) {
    namespace asio = boost::asio;
    namespace bhttp = boost::beast::http;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), TestServer::Get().Port()});
    const timeval fiveSeconds{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &fiveSeconds, sizeof fiveSeconds);
    boost::system::error_code ec;
    asio::write(s, asio::buffer(bytes), ec);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    if (!ec) bhttp::read(s, buf, res, ec);
    if (ec) return {};
    return {res.result_int(), res.body()};
}

unsigned rawStatus(const std::string& bytes) {
    return rawReply(bytes).status;
}

// Every body the server takes is small: one over the limit is refused before it is read, whether
// its length is declared or it comes in chunks.
TEST_F(GatewayTest, OversizedBodiesAreRefusedBeforeTheyAreRead) {
    for (std::string path : {"/api/bs/perform", "/api/test/change_amount", "/api/nt/notify"}) {
        SCOPED_TRACE(path);
        const std::string head = "POST " + path + " HTTP/1.1\r\nHost: x\r\n";
        EXPECT_EQ(rawStatus(head + "Content-Length: 1048576\r\n\r\n"), 413u) << "nothing of the body sent";
        std::string chunk(100 * 1024, 'a');
        EXPECT_EQ(rawStatus(head + "Transfer-Encoding: chunked\r\n\r\n19000\r\n" + chunk + "\r\n"), 413u)
            << "the rest of the body never sent";
    }
}

// Operators' endpoints take larger bodies from callers with their credential, checked before the
// body is read; everyone else keeps the small limit. A body over the limit is answered in the
// endpoint's own JSON shape.
TEST_F(GatewayTest, OperatorsWithTheirCredentialSendLargerBodies) {
    lib::config::SetOverride("nt.secret", "nt-secret-1");
    lib::config::SetOverride("admin.secret", "adm-secret-1");
    const std::string batch = R"({"room_id":1,"table_id":1,"sender_id":1,"recv_list":[{"recv_user_id":)"
                              R"(4000000000,"notify_type":1,"content":")" +
                              std::string(1 << 20, 'a') + R"("}]})";
    const std::string change = "/api/test/change_amount?user_id=4000000000&amount=1";
    struct Case {
        const char* name;
        std::string target, auth;
        std::size_t length;  // declared
        bool sendBody;       // the body follows the header (else only its length is declared)
        unsigned status;
        std::string msg;  // empty: success
    };
    const std::string small = "request body over 65536 bytes";
    const Case cases[] = {
        {"a batch of notifications", "/api/nt/notify", "Bearer nt-secret-1", batch.size(), true, 200, ""},
        {"a change with a large body", change, "Bearer adm-secret-1", 100 * 1024, true, 200, ""},
        {"no credential", "/api/nt/notify", "", batch.size(), false, 413, small},
        {"a wrong credential", "/api/nt/notify", "Bearer wrong", batch.size(), false, 413, small},
        {"the other endpoint's credential", "/api/nt/notify", "Bearer adm-secret-1", batch.size(), false, 413,
         small},
        {"no credential for the change", change, "", 100 * 1024, false, 413, small},
        {"over the operators' limit", "/api/nt/notify", "Bearer nt-secret-1", 8 * 1024 * 1024 + 1, false, 413,
         "request body over 8388608 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = "POST " + c.target + " HTTP/1.1\r\nHost: x\r\n";
        if (!c.auth.empty()) bytes += "Authorization: " + c.auth + "\r\n";
        bytes += "Content-Length: " + std::to_string(c.length) + "\r\n\r\n";
        if (c.sendBody) bytes += c.target == change ? std::string(c.length, 'x') : batch;
        const RawReply r = rawReply(bytes);
        EXPECT_EQ(r.status, c.status);
        boost::system::error_code ec;
        const boost::json::value body = boost::json::parse(r.body, ec);
        ASSERT_FALSE(ec) << r.body;
        EXPECT_EQ(body.at("code").as_int64(), c.msg.empty() ? 20000 : -1) << r.body;
        if (!c.msg.empty()) {
            EXPECT_EQ(body.at("msg").as_string(), c.msg);
        }
    }
}

}  // namespace
}  // namespace qznn::e2e
