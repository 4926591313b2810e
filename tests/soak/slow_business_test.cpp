// The business endpoint answering slower than the gateway waits: the whole server in this process,
// with bs.url pointed at a relay that holds every post 3.5 s. The gateway gives up after 3 s and
// tells the client nothing, but the business side still runs each request once and its reply
// reaches the client through the push channel, late, on a connection that stays open.
#include "e2e/game_client.hpp"
#include "soak/delay_relay.hpp"

#include "../common/has_value.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qznn::e2e {
namespace {

constexpr uint32_t kUser = 980001;
constexpr auto kDelay = 3500ms;

class SlowBusinessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TestServer& server = TestServer::Get();
        relayPort_ = relay_.Listen();
        relayThread_ = std::thread([this] { io_.run(); });
        lib::config::SetOverride("bs.url", "http://127.0.0.1:" + std::to_string(relayPort_));
        TestServer::AddUser(kUser, "tok-slow-980001");
        lines_.Clear();
        (void)server;
    }
    void TearDown() override {
        lib::config::SetOverride("bs.url", TestServer::Get().BaseUrl());
        io_.stop();
        relayThread_.join();
        TestServer::RemoveUsers(kUser, kUser);
    }

    // Log lines (message text quoted as the logger writes it) of the gateway's own post: the whole-exchange
    // time-out of one business call.
    std::size_t postTimeouts() const {
        return lines_.Count(R"(/api/bs/perform\": time-out after 3000 ms" func="qznn::http::Post")");
    }

    boost::asio::io_context io_;
    soak::DelayRelay relay_{io_, "127.0.0.1", TestServer::Get().Port(), kDelay};
    uint16_t relayPort_ = 0;
    std::thread relayThread_;
    LogLines& lines_ = LogLines::Get();
};

TEST_F(SlowBusinessTest, LateRepliesArriveOnceInOrderAndTheConnectionStays) {
    WsClient c(TestServer::Get().Port(), kAesKey);
    ASSERT_TRUE(c.SendConnect("tok-slow-980001", "c1"));
    // Nothing reaches the client while the post is held, and the gateway gives up on it.
    EXPECT_FALSE(c.Next(3000ms).has_value());
    EXPECT_TRUE(lines_.WaitFor(R"(time-out after 3000 ms 消息:{\"type\":\"connect\")", 1, 2s))
        << lines_.All();
    // The connect still runs on the business side: snapshot first, then its reply.
    Connected got = ExpectConnected(c);
    EXPECT_EQ(got.snapshot.userid(), kUser);
    EXPECT_EQ(got.reply.status(), gameproto::RespStatusSucc);

    // Two requests back to back: the gateway holds the second until the first times out, so the
    // replies come about 3.5 s and 6.5 s later, each once and in order.
    ASSERT_TRUE(c.SendPerform("room/info", "{}", "7"));
    ASSERT_TRUE(c.SendPerform("room/info", "{}", "8"));
    std::optional<gameproto::MsgResp> first = NextReply(c, 6s);
    ASSERT_HAS_VALUE(first) << lines_.All();
    EXPECT_EQ(first->once(), "7");
    EXPECT_EQ(first->status(), gameproto::RespStatusSucc);
    EXPECT_EQ(Payload<gameproto::TableInfo>(*first).roomlist_size(), 100);
    std::optional<gameproto::MsgResp> second = NextReply(c, 6s);
    ASSERT_HAS_VALUE(second) << lines_.All();
    EXPECT_EQ(second->once(), "8");
    EXPECT_FALSE(c.Next(1s).has_value()) << "a reply came twice";

    // Every post reached the business side once and was answered; each timed out at the gateway.
    EXPECT_EQ(relay_.Received(), 3u);
    EXPECT_EQ(relay_.Answered(), 3u);
    EXPECT_EQ(postTimeouts(), 3u) << lines_.All();
    EXPECT_FALSE(c.Closed());

    // The same connection serves at once when the endpoint is quick again.
    lib::config::SetOverride("bs.url", TestServer::Get().BaseUrl());
    ASSERT_TRUE(c.SendPerform("room/info", "{}", "9"));
    std::optional<gameproto::MsgResp> third = NextReply(c, 2s);
    ASSERT_HAS_VALUE(third);
    EXPECT_EQ(third->once(), "9");
}

}  // namespace
}  // namespace qznn::e2e
