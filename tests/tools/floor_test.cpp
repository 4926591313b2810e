// The floor tool measures what other figures are judged by, so its counts and percentiles are
// checked here against the bare server over loopback.
#include "floor_clients.hpp"
#include "floor_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <thread>

namespace qznn::floor {
namespace {

using namespace std::chrono_literals;

TEST(FloorQuantile, NearestRank) {
    std::vector<int64_t> hundred(100);
    // Each value equals its one-based rank, so an expected result of 99 can be read directly as
    // the 99th sample.
    for (int i = 0; i < 100; ++i) hundred[i] = i + 1;
    struct Case {
        std::vector<int64_t> sorted;
        double q;
        int64_t want;
    };
    // Nearest rank takes the sample at q times the count, rounded up and at least 1. With 100
    // samples, q 0.999 gives 99.9 and so rank 100, while two samples at q 0.5 give rank 1, with no
    // averaging of the middle pair. An empty series must give 0.
    const std::vector<Case> cases = {
        {{}, 0.5, 0},        {{7}, 0.0, 7},       {{7}, 0.999, 7},       {hundred, 0.0, 1},
        {hundred, 0.5, 50},  {hundred, 0.99, 99}, {hundred, 0.999, 100}, {hundred, 1.0, 100},
        {{1, 2, 3}, 0.5, 2}, {{1, 2}, 0.5, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Quantile(c.sorted, c.q), c.want) << c.sorted.size() << " samples, q " << c.q;
}

TEST(FloorUrl, Parse) {
    Url u;
    ASSERT_TRUE(ParseUrl("ws://127.0.0.1:8080/connect", u));
    EXPECT_EQ(u.scheme, "ws");
    EXPECT_EQ(u.host, "127.0.0.1");
    EXPECT_EQ(u.port, "8080");
    EXPECT_EQ(u.target, "/connect");
    // The same Url is parsed into again, so this also shows that a missing path replaces the
    // earlier "/connect" with "/".
    ASSERT_TRUE(ParseUrl("http://localhost:1", u));
    EXPECT_EQ(u.target, "/");
    // Each string breaks one rule: no scheme, a scheme that is not accepted, no port, an empty
    // host, an empty port, and a port with a letter in it.
    for (const char* bad :
         {"127.0.0.1:80/", "https://h:1/", "ws://h/", "ws://:80/", "ws://h:/", "ws://h:8x/"})
        EXPECT_FALSE(ParseUrl(bad, u)) << bad;
}

class FloorServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port. It is stored before the thread starts, so the
        // tests can build their URLs at once.
        port_ = StartServer(io_, 0);
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // Releasing the guard would let run() return only when its remaining work is done; stop()
        // ends it regardless. The join must follow, because destroying a thread that is still
        // joinable terminates the process.
        work_.reset();
        io_.stop();
        thread_.join();
    }
    std::string Ws() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
    RttOptions Both() const {
        RttOptions o;
        // EXPECT is used because ASSERT contains a plain return, which does not compile in a
        // function that returns a value.
        EXPECT_TRUE(ParseUrl(Ws(), o.ws));
        EXPECT_TRUE(ParseUrl("http://127.0.0.1:" + std::to_string(port_) + "/", o.http));
        return o;
    }

    boost::asio::io_context io_;
    // Keeps run() from returning while the server has nothing pending. It is built from io_, so it
    // must be declared after it.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(io_);
    std::thread thread_;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
};

void expectComplete(const RttSeries& s, uint64_t want) {
    EXPECT_EQ(s.sent, want);
    EXPECT_EQ(s.answered, want);
    EXPECT_EQ(s.errors, 0u);
    // This has to be an ASSERT: with no samples, front() below would be undefined.
    ASSERT_EQ(s.ns.size(), want);
    EXPECT_TRUE(std::is_sorted(s.ns.begin(), s.ns.end()));
    EXPECT_GT(s.ns.front(), 0);
    EXPECT_LE(Quantile(s.ns, 0.5), Quantile(s.ns, 0.99));
    EXPECT_LE(Quantile(s.ns, 0.99), Quantile(s.ns, 0.999));
}

// Every client has exactly rate x duration slots, whatever its phase, and each gets its answer.
TEST_F(FloorServer, PacedRoundTripsAreAllCountedAndAnswered) {
    RttOptions o = Both();
    o.clients = 20;
    o.rate = 20;
    o.duration = 1s;
    const RttResult r = RunRtt(o, stop_);
    // 20 clients at 20 per second each for 1 second make 400 round trips in each series.
    expectComplete(r.echo, 400);
    expectComplete(r.post, 400);
}

TEST_F(FloorServer, SerialRoundTrips) {
    RttOptions o = Both();
    o.serial = 300;
    o.frameBytes = 5000;  // more than one TCP segment
    const RttResult r = RunRtt(o, stop_);
    expectComplete(r.echo, 300);
    expectComplete(r.post, 300);
}

TEST_F(FloorServer, IdleConnectionsAllComeUp) {
    IdleOptions o;
    ASSERT_TRUE(ParseUrl(Ws(), o.url));
    o.connections = 300;
    o.inFlight = 50;
    o.hold = 1s;
    const IdleResult r = RunIdle(o, stop_);
    EXPECT_EQ(r.up, 300u);
    EXPECT_EQ(r.failed, 0u);
}

// A server that is not there shows as errors, never as answered round trips.
TEST(FloorClients, NothingListeningCountsErrors) {
    unsigned short port = 0;
    {
        // The acceptor only serves to learn a free port number. The inner scope closes it before
        // the clients start, since a listening socket would let their connections complete even
        // though nobody calls accept.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }  // closed: nothing accepts on the port now
    RttOptions o;
    ASSERT_TRUE(ParseUrl("ws://127.0.0.1:" + std::to_string(port) + "/", o.ws));
    ASSERT_TRUE(ParseUrl("http://127.0.0.1:" + std::to_string(port) + "/", o.http));
    o.clients = 3;
    o.duration = 1s;
    std::atomic<bool> stop{false};
    const RttResult r = RunRtt(o, stop);
    // One error is expected per client and series, 3 and 3, not one for each slot of the second.
    EXPECT_EQ(r.echo.errors, 3u);
    EXPECT_EQ(r.post.errors, 3u);
    EXPECT_EQ(r.echo.answered + r.post.answered, 0u);
}

}  // namespace
}  // namespace qznn::floor
