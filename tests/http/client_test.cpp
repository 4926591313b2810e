// The pooled client against real loopback servers.
#include "http_fixture.hpp"

#include "http/client.hpp"
#include "http/middleware.hpp"
#include "http/response.hpp"
#include "lib/runtime.hpp"

#include "../common/wait_until.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/error.hpp>

#include <fmt/format.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace qznn::http {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace std::chrono_literals;
using testing::LiveServer;

// Replies of /echo have the form header|body|port, where the port is the client's end of the
// connection. Two replies with the same port came over the same connection, which is how the tests
// below observe pooling from outside the client.
std::shared_ptr<Router> echoRouter() {
    auto r = std::make_shared<Router>();
    r->POST("/echo", [](Context& c) {
        c.String(200, std::string(c.Header("X-Gateway-Secret")) + "|" + c.Body() + "|" +
                          std::to_string(c.ClientPort()));
    });
    r->POST("/slow", [](Context& c) {
        // Far longer than the 200 ms and 100 ms time-outs used against this route, so those calls
        // expire while the handler is still asleep.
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
    // get() blocks the test thread and rethrows what the coroutine threw. Some other thread must
    // be running io, or the call never returns.
    return asio::co_spawn(io, std::move(op), asio::use_future).get();
}

// A bare peer on a thread of its own: it serves two connections one request each ("served 0",
// then "served 1", with keep-alive) and runs `after` on each once it has answered; the client under
// test gets an I/O thread of its own. A client must be destroyed before this (its pool's trim timer
// would hold the I/O thread's run() for its age).
class BarePeer {
  public:
    using After = std::function<void(int, asio::ip::tcp::socket&)>;
    explicit BarePeer(After after) : peer_([this, after = std::move(after)] { serve(after); }) {}
    ~BarePeer() {
        peer_.join();
        guard_.reset();
        runner_.join();
        workers_.join();
    }

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    asio::io_context& Io() { return clientIo_; }
    asio::any_io_executor Workers() { return workers_.get_executor(); }

    // The second call is served on a connection of its own.
    void ExpectSecondServed(Client& client) {
        auto second = run(clientIo_, client.Post(Url(), "b", {}, 3s));
        EXPECT_FALSE(second.error) << second.error.message();
        EXPECT_EQ(second.body, "served 1");
        EXPECT_EQ(accepted_, 2);
    }

  private:
    void serve(const After& after) {
        for (int i = 0; i < 2; ++i) {
            asio::ip::tcp::socket s(io_);
            acceptor_.accept(s);
            ++accepted_;
            beast::flat_buffer buf;
            bhttp::request<bhttp::string_body> req;
            bhttp::read(s, buf, req);
            bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
            res.body() = "served " + std::to_string(i);
            res.keep_alive(true);
            res.prepare_payload();
            bhttp::write(s, res);
            after(i, s);
        }
    }

    asio::io_context io_;
    asio::thread_pool workers_{1};
    asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    const std::uint16_t port_ = acceptor_.local_endpoint().port();
    std::atomic<int> accepted_{0};
    asio::io_context clientIo_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(clientIo_);
    std::thread runner_{[this] { clientIo_.run(); }};
    std::thread peer_;
};

class ClientTest : public ::testing::Test {
  protected:
    LiveServer server_{echoRouter()};
    // The client borrows the server fixture's I/O context and worker pool. Being declared after
    // server_, it is destroyed first, while both still exist.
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
    // The port starts after "k|one|" (6 characters) in the first reply and after "|two|" (5) in
    // the second, which sent no header and so has nothing before the first bar.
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
    // The count itself leaves out connections past their age; no further call is needed to bring
    // it to zero.
    EXPECT_EQ(client.IdleConnections(), 0u);
    auto b = run(server.Io(), client.Post(server.Url("/echo"), "b", {}, 3s));
    ASSERT_FALSE(b.error) << b.error.message();
    EXPECT_NE(a.body.substr(3), b.body.substr(3)) << "another client port: a fresh connection";
    EXPECT_LT(ClientConfig{}.maxIdleAge, ServerConfig{}.headerTimeout) << "the defaults keep the order";
}

// Once a burst is over nothing may call for a long time: the pool itself closes a connection that
// has been idle for the age limit (the peer sees it end), and the next call opens a fresh one.
TEST(ClientIdleAge, IdleConnectionIsClosedWithoutAnotherCall) {
    // How the first connection ended at the peer, and how long after its reply.
    std::promise<std::pair<beast::error_code, std::chrono::steady_clock::duration>> firstEnded;
    BarePeer peer([&](int i, asio::ip::tcp::socket& s) {
        if (i != 0) return;
        // Waits for the client to end the connection, at most 5 s (then a time-out is reported).
        const auto since = std::chrono::steady_clock::now();
        pollfd ready{s.native_handle(), POLLIN, 0};
        beast::error_code ec = beast::error::timeout;
        if (::poll(&ready, 1, 5000) == 1) {
            char byte;
            s.read_some(asio::buffer(&byte, 1), ec);
        }
        firstEnded.set_value({ec, std::chrono::steady_clock::now() - since});
    });
    ClientConfig cfg;
    cfg.maxIdleAge = 300ms;
    Client client(peer.Io().get_executor(), peer.Workers(), cfg);
    auto first = run(peer.Io(), client.Post(peer.Url(), "a", {}, 3s));
    EXPECT_EQ(first.body, "served 0");
    EXPECT_EQ(client.IdleConnections(), 1u) << "kept for reuse within the age";
    const auto [end, idle] = firstEnded.get_future().get();
    EXPECT_EQ(end, asio::error::eof) << end.message();
    EXPECT_GE(idle, 200ms) << "closed well before its age";
    EXPECT_LT(idle, 3s);
    peer.ExpectSecondServed(client);
}

TEST_F(ClientTest, NamesResolveAndConcurrentCallsOpenTheirOwnConnections) {
    std::string url = "http://localhost:" + std::to_string(server_.Port()) + "/echo";
    std::vector<std::future<ClientResult>> calls;
    // The four calls are spawned before the first result is waited for, so they overlap and none
    // finds an idle connection left by another. Using localhost also sends them through name
    // resolution, unlike the numeric address from Url.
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
    // Starts the given number of calls, then waits for them and returns the distinct client ports,
    // read after the three characters "|x|". The size of the set is therefore the number of
    // connections used. With two workers and 30 ms per call, 40 calls take about 600 ms, well
    // within the 5 s limit.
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
    // A port missing from the first wave's set would mean that the client opened a new connection
    // although 40 were idle.
    for (const std::string& port : wave(client, 40))
        EXPECT_TRUE(first.count(port)) << "a new connection on port " << port;
    EXPECT_EQ(client.IdleConnections(), 40u);

    ClientConfig small;
    small.maxIdlePerHost = 8;
    Client bounded(server.Io().get_executor(), server.Workers().get_executor(), small);
    wave(bounded, 20);
    // Of the 20 connections opened, 8 go back to the pool and 12 are closed.
    EXPECT_EQ(bounded.IdleConnections(), 8u);
}

TEST_F(ClientTest, TimeOutCoversTheWholeExchangeAndDropsTheConnection) {
    auto r = run(server_.Io(), client_.Post(server_.Url("/slow"), "", {}, 200ms));
    EXPECT_EQ(r.error, beast::error::timeout) << r.error.message();
    // A timed-out connection must not be pooled, since the reply to the old request could still
    // arrive on it.
    EXPECT_EQ(client_.IdleConnections(), 0u);
    // The next call does not read the late reply of the abandoned one.
    auto next = run(server_.Io(), client_.Post(server_.Url("/echo"), "after", {}, 3s));
    // The abandoned handler still occupies one worker for the rest of its sleep. The pool has two,
    // so this call is answered without waiting for it.
    ASSERT_FALSE(next.error) << next.error.message();
    EXPECT_EQ(next.body.substr(0, 7), "|after|");
}

TEST_F(ClientTest, RefusedAndMalformedUrlsFail) {
    asio::io_context io;
    // Port 0 lets the system pick a free port. Once the number is read and the acceptor closed,
    // nothing listens there and a connect is refused.
    asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = closed.local_endpoint().port();
    closed.close();
    auto refused =
        run(server_.Io(), client_.Post("http://127.0.0.1:" + std::to_string(port) + "/", "", {}, 3s));
    EXPECT_EQ(refused.error, asio::error::connection_refused) << refused.error.message();
    // In turn: a scheme the client does not speak, no scheme, an empty host, and a port with a
    // letter in it. They are rejected as invalid arguments, not as connection errors.
    for (std::string bad : {"https://127.0.0.1/", "127.0.0.1:80/x", "http://:80/", "http://h:8o/"}) {
        auto r = run(server_.Io(), client_.Post(bad, "", {}, 1s));
        EXPECT_EQ(r.error, asio::error::invalid_argument) << bad;
    }
}

// A peer that answers one request with keep-alive, then closes: the pooled connection is stale.
TEST(ClientStale, ClosedIdleConnectionIsNotReused) {
    BarePeer peer([](int, asio::ip::tcp::socket& s) { s.shutdown(asio::ip::tcp::socket::shutdown_both); });
    Client client(peer.Io().get_executor(), peer.Workers());
    auto first = run(peer.Io(), client.Post(peer.Url(), "a", {}, 3s));
    EXPECT_EQ(first.body, "served 0");
    // The peer's close has reached the pooled connection once the pool no longer counts it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (client.IdleConnections() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(client.IdleConnections(), 0u);
    peer.ExpectSecondServed(client);
}

TEST(ParseUrlTable, Parts) {
    // The rows cover a scheme in capitals, the default port 80, the default target "/", a query
    // directly after the host, which gets a "/" put before it, and an IPv6 host, which loses its
    // brackets.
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

namespace qznn::http {
namespace {

// A router whose replies show what the handler saw: the chain's own header, the request's headers
// and body, the peer, and whether it ran where its placement put it.
struct InProcessRoutes {
    asio::thread_pool lane{1};
    std::atomic<int> slowDone{0};

    std::shared_ptr<Router> router() {
        auto r = std::make_shared<Router>();
        r->Use([](Context& c, const Next&) {
            c.SetHeader("X-Chain", "ran");
            return true;
        });
        r->Use(GlobalError);
        r->POST("/echo", [](Context& c) {
            c.String(200, fmt::format("{}|{}|{}|{}|{}", c.Header("X-Gateway-Secret"), c.Header("Host"),
                                      c.Header("Content-Length"), c.Body(), c.ClientAddr()));
        });
        r->POST(
            "/placed",
            [this](Context& c) {
                c.String(200, lane.get_executor().running_in_this_thread() ? "on its lane" : "elsewhere");
            },
            [this](Context&) -> std::optional<asio::any_io_executor> { return lane.get_executor(); });
        r->POST("/peer", [](Context& c) { c.String(200, std::to_string(c.ClientPort())); });
        r->POST("/json", [](Context& c) { SuccessResponse(c, boost::json::value("ok")); });
        r->POST("/refuse", [](Context& c) { FailedResponse(c, "用户不在线"); });
        r->POST("/throws", [](Context&) { throw std::runtime_error("handler fault"); });
        r->POST("/slow", [this](Context& c) {
            std::this_thread::sleep_for(600ms);
            c.String(200, "late");
            ++slowDone;
        });
        return r;
    }
};

struct Outcome {
    std::string error;  // the Post's error text, or empty
    std::string body;
    bool operator==(const Outcome&) const = default;
};

// A gateway's side: a runtime of its own and a client on it.
struct Gateway {
    lib::Runtime runtime;
    Client client{runtime.Io().get_executor(), runtime.Workers().get_executor()};
    Gateway() { runtime.StartIo(); }
};

Outcome postBoth(Gateway& gw, const std::string& url, std::string body, Via via) {
    Headers headers{{"X-Gateway-Secret", "k"}};
    lib::Result<std::string> r =
        run(gw.runtime.Io(), Post(gw.client, url, std::move(body), 3s, std::move(headers), via));
    return r ? Outcome{"", *r} : Outcome{r.error().Message(), ""};
}

// A request to a listener of this process is served in it, by the same chain, placement and
// handler, with the same reply, refusal and failure texts as over a connection, but no socket: the
// handler sees no peer port.
TEST(InProcessPost, AnswersAsOverAConnection) {
    Gateway gw;
    InProcessRoutes routes;
    ServerConfig cfg;
    cfg.bodyLimit = 1024;
    LiveServer server(routes.router(), cfg);
    struct Case {
        std::string name, path, body, error, reply;
    } cases[] = {
        {"echo", "/echo", "hello", "", "k|127.0.0.1:" + std::to_string(server.Port()) + "|5|hello|127.0.0.1"},
        {"placement", "/placed", "", "", "on its lane"},
        {"success reply", "/json", "", "", R"({"code":20000,"msg":"","data":"ok"})"},
        {"failure reply", "/refuse", "", "", R"({"code":-1,"msg":"用户不在线","data":null})"},
        {"no route", "/nowhere", "", "状态码错误", ""},
        {"handler fault", "/throws", "", "状态码错误", ""},
        {"body over the limit", "/echo", std::string(1025, 'x'), "状态码错误", ""},
    };
    for (const Case& c : cases) {
        const Outcome want{c.error, c.reply};
        EXPECT_EQ(postBoth(gw, server.Url(c.path), c.body, Via::Network), want) << c.name;
        EXPECT_EQ(postBoth(gw, server.Url(c.path), c.body, Via::ThisProcess), want) << c.name;
    }

    // The peer port tells the two roads apart: a connection's, or none.
    EXPECT_NE(postBoth(gw, server.Url("/peer"), "", Via::Network).body, "0");
    EXPECT_EQ(postBoth(gw, server.Url("/peer"), "", Via::ThisProcess).body, "0");
}

// The caller stops waiting at its time-out, with the same text as over a connection, while the
// request runs on to its end.
TEST(InProcessPost, TimeOutLeavesTheRequestRunning) {
    Gateway gw;
    InProcessRoutes routes;
    LiveServer server(routes.router());
    const auto start = std::chrono::steady_clock::now();
    lib::Result<std::string> late =
        run(gw.runtime.Io(), Post(gw.client, server.Url("/slow"), "", 100ms, {}, Via::ThisProcess));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Message(), "Post \"" + server.Url("/slow") + "\": time-out after 100 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "waited for the handler";
    EXPECT_EQ(routes.slowDone.load(), 0);
    EXPECT_TRUE(testwait::WaitUntil([&] { return routes.slowDone.load() == 1; }));
}

// Which URLs name a listener of this process: its bound address and port, by address only.
TEST(ServedHereTable, OnlyTheBoundAddressAndPort) {
    InProcessRoutes routes;
    std::optional<LiveServer> server(std::in_place, routes.router());
    const std::string port = std::to_string(server->Port());
    struct Case {
        std::string url;
        bool here;
    } cases[] = {
        {"http://127.0.0.1:" + port, true},
        {"http://127.0.0.1:" + port + "/api/bs", true},
        {"http://[::ffff:127.0.0.1]:" + port, true},
        {"http://127.0.0.2:" + port, false},  // another address: maybe another process
        {"http://localhost:" + port, false},  // a name: over the network, as before
        {"http://0.0.0.0:" + port, false},
        {"http://[::1]:" + port, false},
        {"http://127.0.0.1:" + std::to_string(server->Port() == 1 ? 2 : 1), false},
    };
    for (const Case& c : cases) {
        Url u;
        ASSERT_TRUE(ParseUrl(c.url, u)) << c.url;
        EXPECT_EQ(ServedHere(u), c.here) << c.url;
    }
    Url u;
    ASSERT_TRUE(ParseUrl(cases[0].url, u));
    server.reset();
    EXPECT_FALSE(ServedHere(u)) << "a listener destroyed";
}

}  // namespace
}  // namespace qznn::http
