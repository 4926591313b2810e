// The pooled client against real loopback servers.
#include "http_fixture.hpp"

#include "http/client.hpp"
#include "http/response.hpp"
#include "lib/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/error.hpp>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace qznn::http {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace std::chrono_literals;
using testing::LiveServer;

std::shared_ptr<Router> echoRouter() {
    auto r = std::make_shared<Router>();
    r->POST("/echo", [](Context& c) {
        c.String(200, std::string(c.Header("X-Gateway-Secret")) + "|" + c.Body() + "|" +
                          std::to_string(c.ClientPort()));
    });
    r->POST("/slow", [](Context& c) {
        std::this_thread::sleep_for(1500ms);
        c.String(200, "late");
    });
    r->POST("/hold", [](Context& c) {  // long enough for every call of a wave to be in flight at once
        std::this_thread::sleep_for(30ms);
        c.String(200, "|" + c.Body() + "|" + std::to_string(c.ClientPort()));
    });
    r->POST("/json", [](Context& c) { SuccessResponse(c, boost::json::value("ok")); });
    r->POST("/text", [](Context& c) { c.String(200, "not json"); });
    return r;
}

// Runs one client call to completion from the test thread.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    return asio::co_spawn(io, std::move(op), asio::use_future).get();
}

class ClientTest : public ::testing::Test {
  protected:
    LiveServer server_{echoRouter()};
    Client client_{server_.Io().get_executor(), server_.Workers().get_executor()};
};

TEST_F(ClientTest, KeepAliveConnectionIsReused) {
    auto a = run(server_.Io(), client_.Post(server_.Url("/echo"), "one", {{"X-Gateway-Secret", "k"}}, 3s));
    ASSERT_FALSE(a.error) << a.error.message();
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body.substr(0, 6), "k|one|");
    EXPECT_EQ(client_.IdleConnections(), 1u);
    auto b = run(server_.Io(), client_.Post(server_.Url("/echo"), "two", {}, 3s));
    ASSERT_FALSE(b.error) << b.error.message();
    EXPECT_EQ(b.body.substr(0, 5), "|two|");
    EXPECT_EQ(a.body.substr(6), b.body.substr(5)) << "same client port: the pooled connection";
    EXPECT_EQ(client_.IdleConnections(), 1u);
}

// The server closes a connection idle for its header time-out; the client stops reusing one well
// before that, so no request goes out on a connection being closed.
TEST(ClientIdleAge, ConnectionIdleTooLongIsNotReused) {
    LiveServer server(echoRouter());
    ClientConfig cfg;
    cfg.maxIdleAge = 200ms;
    Client client(server.Io().get_executor(), server.Workers().get_executor(), cfg);
    auto a = run(server.Io(), client.Post(server.Url("/echo"), "a", {}, 3s));
    ASSERT_FALSE(a.error) << a.error.message();
    EXPECT_EQ(client.IdleConnections(), 1u);
    std::this_thread::sleep_for(300ms);  // the age to lapse, not a wait for another thread
    EXPECT_EQ(client.IdleConnections(), 0u);
    auto b = run(server.Io(), client.Post(server.Url("/echo"), "b", {}, 3s));
    ASSERT_FALSE(b.error) << b.error.message();
    EXPECT_NE(a.body.substr(3), b.body.substr(3)) << "another client port: a fresh connection";
    EXPECT_LT(ClientConfig{}.maxIdleAge, ServerConfig{}.headerTimeout) << "the defaults keep the order";
}

TEST_F(ClientTest, NamesResolveAndConcurrentCallsOpenTheirOwnConnections) {
    std::string url = "http://localhost:" + std::to_string(server_.Port()) + "/echo";
    std::vector<std::future<ClientResult>> calls;
    for (int i = 0; i < 4; ++i)
        calls.push_back(
            asio::co_spawn(server_.Io(), client_.Post(url, std::to_string(i), {}, 3s), asio::use_future));
    for (int i = 0; i < 4; ++i) {
        auto r = calls[i].get();
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.body.substr(0, 3), "|" + std::to_string(i) + "|");
    }
    EXPECT_EQ(client_.IdleConnections(), 4u);
}

// Under a load of many calls at once every connection is kept for the next wave, up to the bound,
// so a steady load opens no new connection; beyond the bound the extra ones close.
TEST(ClientPool, KeepsOneConnectionPerCallInFlightUpToTheBound) {
    LiveServer server(echoRouter());
    const auto wave = [&](Client& client, int calls) {
        std::vector<std::future<ClientResult>> futures;
        for (int i = 0; i < calls; ++i)
            futures.push_back(
                asio::co_spawn(server.Io(), client.Post(server.Url("/hold"), "x", {}, 5s), asio::use_future));
        std::set<std::string> ports;
        for (auto& f : futures) {
            auto r = f.get();
            EXPECT_FALSE(r.error) << r.error.message();
            ports.insert(r.body.substr(3));
        }
        return ports;
    };
    Client client(server.Io().get_executor(), server.Workers().get_executor());
    const std::set<std::string> first = wave(client, 40);
    EXPECT_EQ(first.size(), 40u) << "the pool was empty: one connection per call";
    EXPECT_EQ(client.IdleConnections(), 40u);
    for (const std::string& port : wave(client, 40))
        EXPECT_TRUE(first.count(port)) << "a new connection on port " << port;
    EXPECT_EQ(client.IdleConnections(), 40u);

    ClientConfig small;
    small.maxIdlePerHost = 8;
    Client bounded(server.Io().get_executor(), server.Workers().get_executor(), small);
    wave(bounded, 20);
    EXPECT_EQ(bounded.IdleConnections(), 8u);
}

TEST_F(ClientTest, TimeOutCoversTheWholeExchangeAndDropsTheConnection) {
    auto r = run(server_.Io(), client_.Post(server_.Url("/slow"), "", {}, 200ms));
    EXPECT_EQ(r.error, beast::error::timeout) << r.error.message();
    EXPECT_EQ(client_.IdleConnections(), 0u);
    // The next call does not read the late reply of the abandoned one.
    auto next = run(server_.Io(), client_.Post(server_.Url("/echo"), "after", {}, 3s));
    ASSERT_FALSE(next.error) << next.error.message();
    EXPECT_EQ(next.body.substr(0, 7), "|after|");
}

TEST_F(ClientTest, RefusedAndMalformedUrlsFail) {
    asio::io_context io;
    asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = closed.local_endpoint().port();
    closed.close();
    auto refused =
        run(server_.Io(), client_.Post("http://127.0.0.1:" + std::to_string(port) + "/", "", {}, 3s));
    EXPECT_EQ(refused.error, asio::error::connection_refused) << refused.error.message();
    for (std::string bad : {"https://127.0.0.1/", "127.0.0.1:80/x", "http://:80/", "http://h:8o/"}) {
        auto r = run(server_.Io(), client_.Post(bad, "", {}, 1s));
        EXPECT_EQ(r.error, asio::error::invalid_argument) << bad;
    }
}

// A peer that answers one request with keep-alive, then closes: the pooled connection is stale.
TEST(ClientStale, ClosedIdleConnectionIsNotReused) {
    asio::io_context io;
    asio::thread_pool workers(1);
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    std::atomic<int> accepted{0};
    std::thread peer([&] {
        for (int i = 0; i < 2; ++i) {
            asio::ip::tcp::socket s(io);
            acceptor.accept(s);
            ++accepted;
            beast::flat_buffer buf;
            bhttp::request<bhttp::string_body> req;
            bhttp::read(s, buf, req);
            bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
            res.body() = "served " + std::to_string(i);
            res.keep_alive(true);
            res.prepare_payload();
            bhttp::write(s, res);
            s.shutdown(asio::ip::tcp::socket::shutdown_both);
        }
    });
    asio::io_context clientIo;
    auto guard = asio::make_work_guard(clientIo);
    std::thread runner([&] { clientIo.run(); });
    Client client(clientIo.get_executor(), workers.get_executor());
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto first = run(clientIo, client.Post(url, "a", {}, 3s));
    EXPECT_EQ(first.body, "served 0");
    // The peer's close has reached the pooled connection once the pool no longer counts it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (client.IdleConnections() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(client.IdleConnections(), 0u);
    auto second = run(clientIo, client.Post(url, "b", {}, 3s));
    EXPECT_FALSE(second.error) << second.error.message();
    EXPECT_EQ(second.body, "served 1");
    EXPECT_EQ(accepted, 2);
    peer.join();
    guard.reset();
    runner.join();
    workers.join();
}

TEST(ParseUrlTable, Parts) {
    struct Case {
        std::string url, host, port, target;
    } cases[] = {
        {"http://127.0.0.1:8080/api/bs/perform", "127.0.0.1", "8080", "/api/bs/perform"},
        {"HTTP://example.test", "example.test", "80", "/"},
        {"http://h?x=1", "h", "80", "/?x=1"},
        {"http://[::1]:9/p?q", "::1", "9", "/p?q"},
    };
    for (auto& c : cases) {
        Url u;
        ASSERT_TRUE(ParseUrl(c.url, u)) << c.url;
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.target, c.target) << c.url;
    }
}

// The gateway's Post and PostResp through a client on a runtime's own threads.
TEST(GatewayPost, StatusAndReplyParsing) {
    lib::Runtime runtime;
    runtime.StartIo();
    auto& io = runtime.Io();
    Client client(io.get_executor(), runtime.Workers().get_executor());
    LiveServer server(echoRouter());

    auto ok = run(io, PostResp(client, server.Url("/json"), "{}", 3s));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->code, kCodeSuccess);
    EXPECT_EQ(ok->data, boost::json::value("ok"));

    auto missing = run(io, Post(client, server.Url("/nowhere"), "{}", 3s));
    EXPECT_EQ(missing.error().Message(), "状态码错误");

    auto notJson = run(io, PostResp(client, server.Url("/text"), "{}", 3s));
    EXPECT_FALSE(notJson);
    EXPECT_FALSE(notJson.error().Message().empty());

    auto late = run(io, Post(client, server.Url("/slow"), "", 100ms));
    EXPECT_NE(late.error().Message().find("time-out"), std::string::npos) << late.error();
}

}  // namespace
}  // namespace qznn::http
