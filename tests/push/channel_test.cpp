// The online registry, queues and framing against real loopback WebSocket pairs.
#include "client/frame_codec.hpp"
#include "push/events.hpp"
#include "push/frame.hpp"
#include "push/online_registry.hpp"

#include "game.pb.h"

#include "../common/has_value.hpp"
#include "../common/log_capture.hpp"
#include "../common/wait_until.hpp"
#include "loopback.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace qznn::push {
namespace {

using namespace std::chrono_literals;
using testing::Loopback;
using testlog::LogCapture;
using testwait::WaitUntil;

struct Decoded {
    int type = -1;
    int kind = -1;
    std::string data;
};

Decoded decode(const std::string& frame) {
    lib::Result<client::Push> p = client::DecodePush(frame);
    if (!p) return Decoded{};
    return Decoded{p->dataType, p->kind, std::move(p->data)};
}

Decoded next(testing::Client& c) {
    auto f = c.Next();
    return f ? decode(*f) : Decoded{};
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(gen());
    return s;
}

std::uint32_t user(std::uint64_t id) {
    return static_cast<std::uint32_t>(id);
}

gameproto::Connect snapshot(std::uint32_t id) {
    gameproto::Connect c;
    c.set_userid(id);
    c.set_name("snapshot");
    return c;
}

TEST(Frame, CompressesOnlyABodyLongerThan1024Bytes) {
    Loopback net;
    struct Case {
        std::size_t dataLen;
        int type;
    };
    for (Case c : {Case{0, gameproto::DataTypeNormal}, Case{1023, gameproto::DataTypeNormal},
                   Case{1024, gameproto::DataTypeGZip}, Case{5000, gameproto::DataTypeGZip}}) {
        SCOPED_TRACE(c.dataLen);
        auto p = net.Connect();
        std::string data = randomBytes(c.dataLen, 7);
        std::promise<boost::system::error_code> done;
        SendMsg(p.server, 1, gameproto::NotifyTypeOpenFinish, data, [&](auto& ec) { done.set_value(ec); });
        EXPECT_FALSE(done.get_future().get());
        auto frame = p.client->Next();
        ASSERT_HAS_VALUE(frame);
        ASSERT_FALSE(frame->empty());
        EXPECT_EQ(static_cast<unsigned char>((*frame)[0]), c.type);
        if (c.type == gameproto::DataTypeNormal) {
            EXPECT_EQ(frame->size(), c.dataLen + 2);
        } else {
            EXPECT_EQ(frame->substr(1, 2), "\x1f\x8b");  // a gzip stream, not raw deflate
        }
        Decoded d = decode(*frame);
        EXPECT_EQ(d.kind, gameproto::NotifyTypeOpenFinish);
        EXPECT_EQ(d.data, data);
    }
}

TEST(Frame, OnlyTheLowByteOfTheKindIsWritten) {
    auto built = BuildFrame(0x1234u, "ab");
    ASSERT_TRUE(built && *built);
    EXPECT_EQ(**built, std::string("\x00\x34"
                                   "ab",
                                   4));
}

// Recurses `depth` frames deep, then reports a fault from there.
[[gnu::noinline]] int panicAtDepth(int depth) {
    if (depth == 0) {
        LogPanic("boom");
        return 0;
    }
    volatile int keep = panicAtDepth(depth - 1);  // no tail call: every frame stays on the stack
    return keep + 1;
}

// The stack text of a quoted log line (msg="panic stack info ..." func=...), newlines unescaped.
std::string stackOf(const std::string& line, std::size_t from) {
    std::string quoted = line.substr(from, line.rfind("\" func=") - from);
    std::string out;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        if (quoted[i] == '\\' && i + 1 < quoted.size() && quoted[i + 1] == 'n') {
            out.push_back('\n');
            ++i;
        } else {
            out.push_back(quoted[i]);
        }
    }
    return out;
}

TEST(Panic, ReportIsRawAddressesCutTo10240Bytes) {
    for (int depth : {0, 2000}) {
        SCOPED_TRACE(depth);
        LogCapture logs;
        panicAtDepth(depth);
        std::vector<std::string> lines = logs.Lines(lib::log::Level::error);
        std::string stack;
        bool sawWhat = false;
        for (const std::string& line : lines) {
            if (line.find("boom") != std::string::npos) sawWhat = true;
            if (auto at = line.find("panic stack info "); at != std::string::npos)
                stack = stackOf(line, at + 17);
        }
        EXPECT_TRUE(sawWhat);
        ASSERT_FALSE(stack.empty());
        EXPECT_NE(stack.find("0x"), std::string::npos);
        EXPECT_LE(stack.size(), 10240u);
        if (depth > 0) {
            EXPECT_GE(stack.size(), 10000u);  // a deep stack fills the cut
        }
        // One raw address per frame and nothing looked up (no symbol, file or module): a look-up
        // costs seconds per report on the thread that caught the fault. The cut may end a line.
        static const std::regex kFrame(R"( *\d+# 0x[0-9a-f]+)");
        std::istringstream in(stack);
        std::size_t frames = 0;
        for (std::string line; std::getline(in, line) && !in.eof(); ++frames) {
            EXPECT_TRUE(std::regex_match(line, kFrame)) << line;
        }
        EXPECT_GE(frames, depth > 0 ? 400u : 3u);
    }
}

class Channel : public ::testing::Test {
  protected:
    void Make(RegistryOptions options = {}) {
        registry_ = std::make_unique<OnlineRegistry>(bus_, options);
        registry_->Init(sweeps_.get_executor());
    }
    void Connect(std::uint64_t id, const ConnectionPtr& c) {
        bus_.MustFire(kEventConnect, EventConnect{user(id), c});
    }
    void Ping(std::uint64_t id, const ConnectionPtr& c) { bus_.MustFire(kEventPing, EventPing{user(id), c}); }
    void Disconnect(std::uint64_t id, const ConnectionPtr& c) {
        bus_.MustFire(kEventDisconnect, EventDisconnect{user(id), c});
    }
    // Connects `id` on `p`, opens its queue with the snapshot and takes that first frame.
    std::shared_ptr<OnlineUser> Ready(std::uint64_t id, const Loopback::Pair& p) {
        Connect(id, p.server);
        registry_->SetReady(id, gameproto::NotifyTypeConnect, snapshot(static_cast<std::uint32_t>(id)));
        EXPECT_EQ(next(*p.client).kind, gameproto::NotifyTypeConnect);
        return registry_->Find(id);
    }
    // Registry options on a clock the test moves.
    RegistryOptions ManualClock() {
        return RegistryOptions{.sweepInterval = 24h, .now = [this] { return now_.load(); }};
    }
    void Advance(std::chrono::seconds by) { now_ = now_.load() + by; }

    void Push(std::uint64_t id, std::uint32_t kind, std::string data) {
        bus_.MustFire(UserEventName(id), EventMsg{Msg{0, 0, kind, MakeData(std::move(data))}});
    }

    Loopback net_;
    EventManager bus_;
    boost::asio::thread_pool sweeps_{1};
    std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::now()};
    std::unique_ptr<OnlineRegistry> registry_;
};

TEST_F(Channel, PushesBeforeTheSnapshotAreDiscarded) {
    Make();
    auto p = net_.Connect();
    Connect(101, p.server);
    Push(101, gameproto::NotifyTypeJoinRoom, "early-1");
    Push(101, gameproto::NotifyTypeJoinRoom, "early-2");
    registry_->SetReady(101, gameproto::NotifyTypeConnect, snapshot(101));
    Push(101, gameproto::NotifyTypeReady, "after");

    Decoded first = next(*p.client);
    EXPECT_EQ(first.kind, gameproto::NotifyTypeConnect);
    gameproto::Connect got;
    ASSERT_TRUE(got.ParseFromString(first.data));
    EXPECT_EQ(got.userid(), 101u);
    Decoded second = next(*p.client);
    EXPECT_EQ(second.kind, gameproto::NotifyTypeReady);
    EXPECT_EQ(second.data, "after");
    EXPECT_FALSE(p.client->Next(100ms));
    auto u = registry_->Find(101);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->MsgIndex(), 2);  // the snapshot is 1, the push after it 2
}

TEST_F(Channel, SetReadyWithoutEntryIsLogged) {
    Make();
    LogCapture logs;
    registry_->SetReady(999, gameproto::NotifyTypeConnect, snapshot(999));
    EXPECT_TRUE(logs.Has(lib::log::Level::error, "用户不存在:999"));
}

TEST_F(Channel, SecondConnectionTakesOverTheQueue) {
    Make();
    auto first = net_.Connect();
    auto second = net_.Connect();
    auto queue = Ready(202, first);

    Connect(202, second.server);
    Decoded notice = next(*first.client);
    EXPECT_EQ(notice.type, gameproto::DataTypeNormal);
    EXPECT_EQ(notice.kind, gameproto::NotifyTypeDisconnect);
    gameproto::Disconnect d;
    ASSERT_TRUE(d.ParseFromString(notice.data));
    EXPECT_EQ(d.userid(), 202u);
    EXPECT_TRUE(first.client->WaitClosed());  // exactly one frame, then the close

    // The queue carries on, still ready, now on the second connection.
    Push(202, gameproto::NotifyTypeReady, "one");
    EXPECT_EQ(next(*second.client).data, "one");

    // The first connection's own disconnect arrives late and must not end the new binding.
    Disconnect(202, first.server);
    EXPECT_EQ(registry_->Find(202), queue);
    Push(202, gameproto::NotifyTypeReady, "two");
    EXPECT_EQ(next(*second.client).data, "two");
    EXPECT_EQ(bus_.Count(UserEventName(202)), 1u);

    // Its own disconnect does end it, and closes the connection.
    Disconnect(202, second.server);
    EXPECT_FALSE(registry_->Find(202));
    EXPECT_FALSE(queue->IsRunning());
    EXPECT_TRUE(second.client->WaitClosed());
}

TEST_F(Channel, OrderFollowsTheBusLockAcrossConcurrentFires) {
    Make();
    auto p = net_.Connect();
    Ready(303, p);

    // Registered after the queue: sees the fires in the order they held the bus lock.
    std::vector<std::string> lockOrder;
    bus_.On<EventMsg>(UserEventName(303), [&](Event<EventMsg>& e) -> lib::Error {
        lockOrder.emplace_back(e.Data().Msg.View());
        return {};
    });
    constexpr int kThreads = 8, kEach = 250;
    std::vector<std::thread> firing;
    for (int t = 0; t < kThreads; ++t) {
        firing.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                Push(303, gameproto::NotifyTypeChooseMul, std::to_string(t) + ":" + std::to_string(i));
        });
    }
    for (auto& th : firing) th.join();

    std::vector<std::string> received;
    while (received.size() < lockOrder.size()) {
        auto f = p.client->Next();
        if (!f) break;
        received.push_back(decode(*f).data);
    }
    EXPECT_EQ(lockOrder.size(), std::size_t(kThreads * kEach));
    EXPECT_EQ(received, lockOrder);
    EXPECT_FALSE(p.client->Next(100ms));
    EXPECT_EQ(registry_->Find(303)->MsgIndex(), 1 + kThreads * kEach);
}

// A push to many users is framed once and its bytes shared; each connection gathers what waits
// into one send, small frames copied together, large ones from their shared bytes. A reader that
// falls behind (its socket full, sends cut short) while its client pings (the stream's pong goes
// among the frames) still gets every frame whole, byte for byte what the prompt reader got, in the
// same order, whichever limit ends a gathered send: the frames, the buffers or the bytes copied.
TEST_F(Channel, SharedFramesReachAPromptAndASlowReaderAlike) {
    struct Case {
        const char* name;
        std::function<std::size_t(int)> size;  // of message i's data
    };
    const Case cases[] = {
        // Incompressible, so every third one is a gzip frame larger than it was.
        {"every third large", [](int i) -> std::size_t { return i % 3 == 0 ? 8000 : 150 + i; }},
        {"all small", [](int i) -> std::size_t { return 20 + i % 7; }},
        {"all large", [](int i) -> std::size_t { return 3000 + i; }},
        {"just under compression", [](int i) -> std::size_t { return 1000 + i % 24; }},
    };
    Make();
    std::uint64_t id = 801;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t promptId = id++, slowId = id++;
        auto prompt = net_.Connect();
        auto slow =
            net_.Connect(/*startReading=*/false, {}, WsConnection::kDefaultCloseGrace, /*sendBuffer=*/4096);
        Ready(promptId, prompt);
        Connect(slowId, slow.server);
        registry_->SetReady(slowId, gameproto::NotifyTypeConnect, snapshot(user(slowId)));

        constexpr int kMessages = 600;
        std::vector<std::string> sent;
        for (int i = 0; i < kMessages; ++i) {
            sent.push_back(randomBytes(c.size(i), static_cast<unsigned>(i)));
            Msg msg = SharedFrameMsg(gameproto::NotifyTypeChooseMul, sent.back());
            bus_.MustFire(UserEventName(promptId), EventMsg{msg});
            bus_.MustFire(UserEventName(slowId), EventMsg{msg});
            if (i % 100 == 50) slow.client->Ping();
        }
        std::vector<std::string> fromPrompt;
        for (int i = 0; i < kMessages; ++i) {
            auto f = prompt.client->Next();
            ASSERT_HAS_VALUE(f) << "frame " << i;
            fromPrompt.push_back(std::move(*f));
        }
        slow.client->StartReading();
        EXPECT_EQ(next(*slow.client).kind, gameproto::NotifyTypeConnect);
        for (int i = 0; i < kMessages; ++i) {
            auto f = slow.client->Next();
            ASSERT_HAS_VALUE(f) << "frame " << i;
            EXPECT_EQ(*f, fromPrompt[static_cast<std::size_t>(i)]) << "frame " << i;
            Decoded d = decode(*f);
            EXPECT_EQ(d.kind, gameproto::NotifyTypeChooseMul);
            EXPECT_EQ(d.type, sent[static_cast<std::size_t>(i)].size() >= kGzipAbove
                                  ? gameproto::DataTypeGZip
                                  : gameproto::DataTypeNormal)
                << i;
            EXPECT_EQ(d.data, sent[static_cast<std::size_t>(i)]) << "frame " << i;
        }
        EXPECT_FALSE(slow.client->Next(100ms));
        EXPECT_TRUE(registry_->Find(slowId)->IsRunning());
    }
}

TEST_F(Channel, ExpiredEntryIsAbsentAtOnceAndStoppedBySweep) {
    Make(ManualClock());
    auto a = net_.Connect();
    auto b = net_.Connect();
    Connect(401, a.server);
    Connect(402, b.server);
    auto queueA = registry_->Find(401);
    Advance(120s);
    Ping(402, b.server);  // refreshes 402 only
    Advance(61s);

    EXPECT_EQ(registry_->GetAllUser(), (std::vector<std::uint32_t>{402}));
    EXPECT_FALSE(registry_->Find(401));
    EXPECT_TRUE(queueA->IsRunning());  // not swept yet
    registry_->Sweep();
    EXPECT_FALSE(queueA->IsRunning());
    EXPECT_TRUE(a.client->WaitClosed());
    EXPECT_FALSE(b.client->Closed());
    EXPECT_TRUE(registry_->Find(402)->IsRunning());
}

TEST_F(Channel, SweeperRunsOnItsInterval) {
    // Expiry follows the test's clock; only the sweeps run by themselves, every 5 ms of real time.
    RegistryOptions options = ManualClock();
    options.sweepInterval = 5ms;
    Make(options);
    auto kept = net_.Connect();
    Connect(411, kept.server);
    // Pings keep one entry alive across the sweeps while two others expire in turn and are swept,
    // the second by a later sweep than the first: nothing here calls Sweep.
    for (std::uint64_t id : {412u, 413u}) {
        SCOPED_TRACE(id);
        auto p = net_.Connect();
        Connect(id, p.server);
        auto queue = registry_->Find(id);
        Advance(100s);
        Ping(411, kept.server);
        Advance(100s);  // `id` has expired, 411 has 80 s left
        EXPECT_TRUE(WaitUntil([&] { return p.client->Closed(); }));
        EXPECT_FALSE(queue->IsRunning());
        EXPECT_EQ(registry_->GetAllUser(), (std::vector<std::uint32_t>{411}));
    }
    EXPECT_TRUE(registry_->Find(411)->IsRunning());
    EXPECT_FALSE(kept.client->Closed());
}

TEST_F(Channel, ExpiredEntryRevivedByItsOwnConnectionReplacedByAnother) {
    Make(ManualClock());
    auto p = net_.Connect();
    auto queue = Ready(501, p);

    // A late ping on the same connection keeps the ready queue; no second writer appears.
    Advance(181s);
    Ping(501, p.server);
    EXPECT_EQ(registry_->Find(501), queue);
    EXPECT_EQ(bus_.Count(UserEventName(501)), 1u);
    Push(501, gameproto::NotifyTypeReady, "still here");
    EXPECT_EQ(next(*p.client).data, "still here");

    // Expired and then a new connection: the old queue is stopped as the sweep would.
    auto q = net_.Connect();
    Advance(181s);
    Connect(501, q.server);
    EXPECT_FALSE(queue->IsRunning());
    EXPECT_TRUE(p.client->WaitClosed());
    auto fresh = registry_->Find(501);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, queue);
    EXPECT_FALSE(fresh->Ready());
}

TEST_F(Channel, WriteFailureStopsTheQueueAndANewConnectStartsOver) {
    Make();
    LogCapture logs;
    auto p = net_.Connect();
    auto queue = Ready(601, p);
    p.client->Close();
    EXPECT_TRUE(WaitUntil([&] {
        Push(601, gameproto::NotifyTypeReady, "lost");
        return !queue->IsRunning();
    }));
    EXPECT_TRUE(logs.Has(lib::log::Level::error, "_601_"));

    // The stopped queue never runs again: a new connection gets a queue of its own.
    auto q = net_.Connect();
    Connect(601, q.server);
    auto fresh = registry_->Find(601);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, queue);
    registry_->SetReady(601, gameproto::NotifyTypeConnect, snapshot(601));
    EXPECT_EQ(next(*q.client).kind, gameproto::NotifyTypeConnect);
}

TEST_F(Channel, PeerThatStopsReadingIsCutOffAtTheLimit) {
    Make(RegistryOptions{.maxUnsentBytes = 1u << 20});
    LogCapture logs;
    auto p = net_.Connect(/*startReading=*/false, {}, /*closeGrace=*/200ms);
    Connect(701, p.server);
    registry_->SetReady(701, gameproto::NotifyTypeConnect, snapshot(701));
    auto queue = registry_->Find(701);
    const std::string chunk = randomBytes(64 << 10, 3);  // incompressible, so the socket fills
    int pushed = 0;
    while (queue->IsRunning() && pushed < 1000) {
        Push(701, gameproto::NotifyTypeReady, chunk);
        ++pushed;
    }
    EXPECT_FALSE(queue->IsRunning());
    EXPECT_TRUE(logs.Has(lib::log::Level::warn, "unsent bytes"));
    p.client->StartReading();
    EXPECT_TRUE(WaitUntil([&] { return p.client->Closed(); }));
}

}  // namespace
}  // namespace qznn::push
