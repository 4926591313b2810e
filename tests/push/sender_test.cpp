// The senders, on the process-wide bus and registry, against real loopback WebSocket pairs.
#include "push/sender.hpp"

#include "push/events.hpp"
#include "push/frame.hpp"
#include "push/online_registry.hpp"

#include "game.pb.h"

#include "loopback.hpp"
#include "online_user.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qznn::push {
namespace {

using namespace std::chrono_literals;
using testing::Loopback;

class Senders : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { testparts::Registry(); }

    // A connected user whose queue is open (its first frame, the snapshot, already taken).
    std::shared_ptr<testing::Client> Online(std::uint32_t id) {
        auto p = net_.Connect();
        testing::ConnectReady(id, p.server);
        auto first = p.client->Next();
        EXPECT_TRUE(first && first->size() >= 2 && (*first)[1] == gameproto::NotifyTypeConnect);
        conns_.push_back({id, p.server});
        return p.client;
    }

    void TearDown() override {
        for (auto& [id, conn] : conns_) testing::Disconnect(id, conn);
    }

    // Kind byte and message bytes of the next frame (all frames here are small: no gzip).
    static std::pair<int, std::string> Next(testing::Client& c, std::chrono::milliseconds wait = 5s) {
        auto f = c.Next(wait);
        if (!f || f->size() < 2 || (*f)[0] != 0) return {-1, {}};
        return {static_cast<unsigned char>((*f)[1]), f->substr(2)};
    }

    Loopback net_;
    std::vector<std::pair<std::uint32_t, ConnectionPtr>> conns_;
};

// A message fired to many users is framed once: every recipient's queue holds a copy of the
// message, and each copy gives the same frame (gzip included), as its own framing would.
TEST(SharedFrames, EveryCopyOfAMessageSharesOneFrame) {
    for (const std::size_t size : {std::size_t{40}, kGzipAbove * 3}) {
        std::string data(size, 'x');
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 7);
        const Msg fired = SharedFrameMsg(gameproto::NotifyTypeOpenFinish, data);
        const std::vector<Msg> queued(2, fired);  // as two recipients' queues hold it
        const lib::Result<Connection::Frame> a = FrameOf(queued[0]), b = FrameOf(queued[1]);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->get(), b->get()) << size << " bytes: framed once";
        EXPECT_EQ(**a, **BuildFrame(gameproto::NotifyTypeOpenFinish, data)) << size << " bytes";
        const Msg own{0, 0, gameproto::NotifyTypeOpenFinish, MakeData(data)};
        EXPECT_NE(FrameOf(own)->get(), FrameOf(own)->get()) << "without a shared frame, each its own";
    }
}

TEST_F(Senders, RepliesCarryOnceStatusAndData) {
    auto c = Online(1001);
    gameproto::TableInfo table;
    table.add_roomlist()->set_id(7);

    SuccessResponse(testparts::Bus(), "once-1", 1001, &table);
    SuccessResponse(testparts::Bus(), "once-2", 1001, nullptr);
    FailedResponse(testparts::Bus(), "", 1001, "用户不在线");

    auto [k1, b1] = Next(*c);
    EXPECT_EQ(k1, gameproto::NotifyTypeMsgResp);
    gameproto::MsgResp r1;
    ASSERT_TRUE(r1.ParseFromString(b1));
    EXPECT_EQ(r1.once(), "once-1");
    EXPECT_EQ(r1.status(), gameproto::RespStatusSucc);
    ASSERT_TRUE(r1.has_data());
    EXPECT_EQ(r1.data().type_url(), "type.googleapis.com/gameproto.TableInfo");
    gameproto::TableInfo back;
    ASSERT_TRUE(r1.data().UnpackTo(&back));
    EXPECT_EQ(back.roomlist(0).id(), 7u);

    auto [k2, b2] = Next(*c);
    EXPECT_EQ(k2, gameproto::NotifyTypeMsgResp);
    gameproto::MsgResp r2;
    ASSERT_TRUE(r2.ParseFromString(b2));
    EXPECT_EQ(r2.once(), "once-2");
    EXPECT_FALSE(r2.has_data());  // absent, not an empty Any
    EXPECT_EQ(b2, std::string("\x0a\x06once-2", 8));

    auto [k3, b3] = Next(*c);
    gameproto::MsgResp r3;
    ASSERT_TRUE(r3.ParseFromString(b3));
    EXPECT_EQ(r3.once(), "");
    EXPECT_EQ(r3.status(), gameproto::RespStatusFailed);
    EXPECT_EQ(r3.msg(), "用户不在线");
    EXPECT_FALSE(r3.has_data());
}

TEST_F(Senders, ListAndBroadcastReachExactlyTheirRecipients) {
    auto a = Online(1101);
    auto b = Online(1102);
    auto outside = Online(1103);
    gameproto::Ready ready;
    ready.set_roomid(3);
    ready.set_userid(1101);
    std::string bytes = ready.SerializeAsString();

    SendMsgToUserList(testparts::Bus(), {}, gameproto::NotifyTypeReady, ready);
    SendMsgToUserList(testparts::Bus(), {1101, 1102, 4242}, gameproto::NotifyTypeReady,
                      ready);  // 4242 is not online
    EXPECT_EQ(Next(*a), std::make_pair(int(gameproto::NotifyTypeReady), bytes));
    EXPECT_EQ(Next(*b), std::make_pair(int(gameproto::NotifyTypeReady), bytes));
    EXPECT_FALSE(outside->Next(100ms));

    gameproto::CreateRoom room;
    room.set_id(77);
    SendMsgToAllUserK(testparts::Registry(), gameproto::NotifyTypeCreateRoom, room);
    for (auto* c : {a.get(), b.get(), outside.get()})
        EXPECT_EQ(Next(*c), std::make_pair(int(gameproto::NotifyTypeCreateRoom), room.SerializeAsString()));

    // An all-zero message is empty on the wire: the frame is just its two leading bytes.
    gameproto::Ready zero;
    SendMsgToUserK(testparts::Bus(), 1103, gameproto::NotifyTypeReady, zero);
    EXPECT_EQ(outside->Next(), std::string("\x00\x06", 2));
}

}  // namespace
}  // namespace qznn::push
