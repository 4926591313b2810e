// The middleware chain, routes and server over real loopback connections.
#include "http_fixture.hpp"

#include "http/middleware.hpp"
#include "http/response.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qznn::http {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using testing::Conn;
using testing::LiveServer;
using testing::TestRequest;
using testing::TestResponse;
using verb = bhttp::verb;

// Comes to 9,890 bytes of very repetitive text, so compression shrinks it clearly, and unpacking
// it takes three rounds of Gunzip's 4,096-byte buffer.
const std::string kBig = [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "line " + std::to_string(i) + " of a long reply\n";
    return s;
}();

// Needed beside get, which gives an empty string both for a missing field and for an empty one.
bool has(const TestResponse& r, std::string_view name) {
    return r.find(name) != r.end();
}
std::string get(const TestResponse& r, std::string_view name) {
    return std::string(r[name]);
}

// What the handlers saw, for the checks that cannot be read off the reply.
struct Seen {
    // The fields are atomic because handlers set them on server threads while the test thread
    // reads them. This one must stay false: it is set after a reply call that does not return to
    // its handler.
    std::atomic<bool> afterReply{false};
    std::atomic<bool> onWorker{false};
    // Counted once the WebSocket handshake is accepted and before the first message is read, so a
    // client that has received an echo can rely on it.
    std::atomic<int> upgrades{0};
    std::atomic<bool> strandStream{false};
};

class ServerTest : public ::testing::Test {
  protected:
    // The handlers keep references to seen and workersOut, so both must outlive the server. The
    // pool is passed as a reference to a pointer because it does not exist yet when the routes are
    // made; the echo handler reads the pointer at request time.
    static std::shared_ptr<Router> makeRouter(Seen& seen, asio::thread_pool*& workersOut) {
        auto r = std::make_shared<Router>();
        for (auto& m : StandardChain()) r->Use(m);
        r->Group("/check").GET("/ping", [](Context& c) { c.String(200, "ping"); });
        auto bs = r->Group("/api/bs");
        bs.POST("/perform", [&seen](Context& c) {
            SuccessResponse(c, boost::json::object{{"x", 1}});
            seen.afterReply = true;  // never reached: the reply stops the handler
        });
        // The relative path has no leading slash; the group joins it to /api/bs/failed. This text
        // reaches the client, while the one given to FailedResponseErr in the next route is
        // replaced by a general message.
        bs.POST("failed", [](Context& c) { FailedResponse(&c, "房间不存在"); });
        bs.POST("failed_err", [](Context& c) { FailedResponseErr(&c, "db gone"); });
        r->POST("/throw", [](Context&) { throw std::runtime_error("boom in handler"); });
        // The reply is already complete when the exception leaves the handler, so this route shows
        // whether error handling overwrites it.
        r->POST("/reply_then_throw", [](Context& c) {
            c.String(202, "half");
            throw std::runtime_error("after the reply");
        });
        r->GET("/big", [](Context& c) { c.String(200, kBig); });
        r->POST("/echo", [&seen, &workersOut](Context& c) {
            seen.onWorker = workersOut->get_executor().running_in_this_thread();
            c.String(200, c.Query("a") + "|" + c.Body() + "|" + std::to_string(c.ClientPort()));
        });
        r->Upgrade("/connect", [&seen](beast::tcp_stream stream, HttpRequest req) -> asio::awaitable<void> {
            // target returns null when the type-erased executor holds some other type, so this is
            // a test for a strand. It has to come before the stream is moved away below.
            seen.strandStream =
                stream.get_executor().target<asio::strand<asio::io_context::executor_type>>() != nullptr;
            websocket::stream<beast::tcp_stream> ws(std::move(stream));
            // The server has already read the upgrade request, so the handshake is completed from
            // req instead of reading from the socket again.
            co_await ws.async_accept(req, asio::use_awaitable);
            ++seen.upgrades;
            for (;;) {
                beast::flat_buffer buf;
                // as_tuple delivers the error as a value, so a client's close ends the coroutine
                // normally and not through an exception.
                auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                // Answers in the kind of frame received, text or binary.
                ws.binary(ws.got_binary());
                co_await ws.async_write(buf.data(), asio::use_awaitable);
            }
        });
        return r;
    }

    void SetUp() override {
        auto router = makeRouter(seen_, workersRef_);
        server_ = std::make_unique<LiveServer>(router);
        // The pool pointer can only be filled once the server exists. That is early enough, as no
        // request is sent before SetUp returns.
        workersRef_ = &server_->Workers();
    }

    // One request on a connection of its own; the seconds before and after it are kept for
    // expectNoCache.
    TestResponse send(verb method, std::string target, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
        // The connection closes when this function returns. Tests that need several requests on
        // one connection use Conn directly.
        Conn conn(server_->Port());
        sentAt_ = std::time(nullptr);
        TestResponse r = conn.Send(method, std::move(target), std::move(body), std::move(headers));
        answeredAt_ = std::time(nullptr);
        return r;
    }

    // The chain's no-cache headers on the last reply; its Last-Modified is the second it was made
    // in, which lies between the seconds read before the request and after its reply.
    void expectNoCache(const TestResponse& r) const {
        EXPECT_EQ(get(r, "Cache-Control"), "no-cache, no-store, max-age=0, must-revalidate, value");
        EXPECT_EQ(get(r, "Expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
        bool inRange = false;
        // A request can straddle a second boundary: sent in second 10 and answered in second 11,
        // either date is right, so each second in between is tried.
        for (std::time_t t = sentAt_; t <= answeredAt_; ++t)
            inRange = inRange || get(r, "Last-Modified") == HttpDate(t);
        EXPECT_TRUE(inRange) << get(r, "Last-Modified") << " is not between " << HttpDate(sentAt_) << " and "
                             << HttpDate(answeredAt_);
    }

    Seen seen_;
    std::time_t sentAt_ = 0, answeredAt_ = 0;
    asio::thread_pool* workersRef_ = nullptr;
    // Declared last so that it is destroyed first: its destructor joins the threads whose handlers
    // still refer to seen_ and workersRef_.
    std::unique_ptr<LiveServer> server_;
};

// The headers set by the chain's later step. The OPTIONS test shows that a request answered
// earlier in the chain does not get X-Frame-Options.
void expectSecure(const TestResponse& r) {
    EXPECT_EQ(get(r, "Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(get(r, "X-Frame-Options"), "DENY");
    EXPECT_EQ(get(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(get(r, "X-XSS-Protection"), "1; mode=block");
}

TEST_F(ServerTest, OptionsIsAnsweredAtOnceOnKnownAndUnknownPaths) {
    // The same answer for a real and an unknown path shows that OPTIONS is handled in the chain
    // and does not depend on a route match.
    for (std::string path : {"/api/bs/perform", "/no/such/route"}) {
        SCOPED_TRACE(path);
        auto r = send(verb::options, path, "", {{"Origin", "https://play.example"}});
        EXPECT_EQ(r.result_int(), 200u);
        EXPECT_EQ(r.body(), "");
        EXPECT_EQ(get(r, "Access-Control-Allow-Origin"), "https://play.example");
        EXPECT_EQ(get(r, "Access-Control-Allow-Credentials"), "true");
        EXPECT_EQ(get(r, "Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
        EXPECT_EQ(get(r, "Access-Control-Allow-Headers"),
                  "authorization, origin, content-type, accept, x-token");
        EXPECT_EQ(get(r, "Allow"), "HEAD,GET,POST,PUT,PATCH,DELETE,OPTIONS");
        EXPECT_EQ(get(r, "Content-Type"), "application/json");
        expectNoCache(r);
        EXPECT_FALSE(has(r, "X-Frame-Options")) << "Secure must not run after Options";
    }
}

TEST_F(ServerTest, UnknownRouteOrMethodGets404AfterTheWholeChain) {
    // The rows are GET on a POST route, POST on a GET route, a known path with a trailing slash,
    // and an unknown path. A wrong method gives 404 like the rest, not 405, and the trailing slash
    // is neither ignored nor redirected.
    for (auto [method, path] : {std::pair{verb::get, "/api/bs/perform"},
                                {verb::post, "/check/ping"},
                                {verb::get, "/check/ping/"},
                                {verb::get, "/nothing"}}) {
        SCOPED_TRACE(path);
        auto r = send(method, path);
        EXPECT_EQ(r.result_int(), 404u);
        EXPECT_EQ(r.body(), "incorrect api router");
        EXPECT_EQ(get(r, "Content-Type"), "text/plain; charset=utf-8");
        expectNoCache(r);
        expectSecure(r);
    }
}

TEST_F(ServerTest, PingCarriesTheChainHeadersAndOriginOnlyWhenSent) {
    // The query takes no part in route matching.
    auto r = send(verb::get, "/check/ping?x=1");
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(r.body(), "ping");
    expectNoCache(r);
    expectSecure(r);
    EXPECT_FALSE(has(r, "Access-Control-Allow-Origin"));

    auto withOrigin = send(verb::get, "/check/ping", "", {{"Origin", "http://a.test"}});
    EXPECT_EQ(get(withOrigin, "Access-Control-Allow-Origin"), "http://a.test");
}

TEST_F(ServerTest, ReplyFunctionsWriteExactlyOneJsonReplyAndStopTheHandler) {
    // Bodies are compared as text, so the order of the keys is part of what is checked. Failures
    // also travel with HTTP status 200; only the code field, -1 against 20000, tells them apart.
    // The third row's "db gone" must not appear in its reply.
    struct Case {
        std::string path;
        std::string body;
    } cases[] = {
        {"/api/bs/perform", R"({"code":20000,"msg":"","data":{"x":1}})"},
        {"/api/bs/failed", R"({"code":-1,"msg":"房间不存在","data":null})"},
        {"/api/bs/failed_err", R"({"code":-1,"msg":"内部错误","data":null})"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = send(verb::post, c.path, "{}");
        EXPECT_EQ(r.result_int(), 200u);
        EXPECT_EQ(r.body(), c.body);
        EXPECT_EQ(get(r, "Content-Type"), "application/json; charset=utf-8");
        expectSecure(r);
    }
    // The first row ran the handler that would have set this flag, had it gone on after replying.
    EXPECT_FALSE(seen_.afterReply);
}

TEST_F(ServerTest, FailureInHandlerIs500WithReportOnStderr) {
    ::testing::internal::CaptureStderr();
    // Both failing requests are sent while stderr is captured, so their reports do not clutter the
    // test output; the checks below use the text of the first.
    auto r = send(verb::post, "/throw");
    auto half = send(verb::post, "/reply_then_throw");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.result_int(), 500u);
    // The client gets the bare status; the exception's text goes to the report only.
    EXPECT_EQ(r.body(), "");
    EXPECT_NE(err.find("panic recovered"), std::string::npos);
    EXPECT_NE(err.find("boom in handler"), std::string::npos);
    // A reply written before the failure stands.
    EXPECT_EQ(half.result_int(), 202u);
    EXPECT_EQ(half.body(), "half");
    // The server itself goes on.
    EXPECT_EQ(send(verb::get, "/check/ping").body(), "ping");
}

TEST_F(ServerTest, DebugReportShowsHeadersButNoCredentials) {
    // The mode is shared by the whole process and decides whether the report lists headers. It is
    // set back to release below so that later tests are not affected.
    SetMode("debug");
    ::testing::internal::CaptureStderr();
    send(verb::post, "/throw?debug_auth=qs-secret", "",
         {{"X-Gateway-Secret", "gw-secret"}, {"Authorization", "Bearer tok"}, {"X-Trace", "t-1"}});
    std::string err = ::testing::internal::GetCapturedStderr();
    SetMode("release");
    EXPECT_NE(err.find("X-Trace: t-1"), std::string::npos) << err;
    // The header's name stays visible and its value is replaced, so a reader of the report can
    // still tell that it was sent.
    EXPECT_NE(err.find("X-Gateway-Secret: *"), std::string::npos);
    // One secret each from the gateway header, the Authorization header and the query string. The
    // harmless X-Trace header above shows that the report did list headers, so their absence means
    // something.
    for (auto secret : {"gw-secret", "Bearer tok", "qs-secret"})
        EXPECT_EQ(err.find(secret), std::string::npos) << secret;
}

TEST_F(ServerTest, ExpectContinueGetsTheInterimReplyBeforeTheBody) {
    Conn conn(server_->Port());
    // Only the header goes out here, announcing 4 body bytes. A server that waited for the body
    // without an interim reply would leave both sides waiting.
    asio::write(conn.Socket(),
                asio::buffer(std::string("POST /echo?a=c HTTP/1.1\r\nHost: x\r\n"
                                         "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n")));
    beast::flat_buffer buf;
    bhttp::response<bhttp::empty_body> interim;
    bhttp::read(conn.Socket(), buf, interim);
    EXPECT_EQ(interim.result(), bhttp::status::continue_);
    asio::write(conn.Socket(), asio::buffer(std::string("body")));
    bhttp::response<bhttp::string_body> res;
    // The same buffer serves both reads, because the first may have taken in bytes that belong to
    // the second reply.
    bhttp::read(conn.Socket(), buf, res);
    EXPECT_EQ(res.body().substr(0, 7), "c|body|");
}

TEST_F(ServerTest, GzipOnlyWhenAccepted) {
    auto plain = send(verb::get, "/big");
    EXPECT_EQ(plain.body(), kBig);
    EXPECT_FALSE(has(plain, "Content-Encoding"));

    // gzip is listed second and with a weight, so the header has to be parsed as a list and not
    // compared as a whole.
    auto zipped = send(verb::get, "/big", "", {{"Accept-Encoding", "deflate, gzip;q=1.0"}});
    EXPECT_EQ(get(zipped, "Content-Encoding"), "gzip");
    // Vary tells caches that the reply depends on Accept-Encoding, so a zipped copy is not given
    // to a client that cannot read it.
    EXPECT_EQ(get(zipped, "Vary"), "Accept-Encoding");
    EXPECT_LT(zipped.body().size(), kBig.size());
    EXPECT_EQ(testing::Gunzip(zipped.body()), kBig);
    // The length must be that of the compressed body; keeping the original one would make the
    // client wait for bytes that never come.
    EXPECT_EQ(get(zipped, "Content-Length"), std::to_string(zipped.body().size()));
    EXPECT_EQ(get(zipped, "X-Frame-Options"), "DENY");
}

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
    Conn conn(server_->Port());
    auto first = conn.Send(verb::post, "/echo?a=1&a=2", "one");
    // A HEAD between two other requests checks framing as well: if the server sent a body here,
    // its bytes would be taken for the start of the next reply.
    auto head = conn.Send(verb::head, "/check/ping");
    auto second = conn.Send(verb::post, "/echo?a=x+y%21", "two");
    // Of the two values given for a, the first one wins.
    EXPECT_EQ(first.body().substr(0, 6), "1|one|");
    EXPECT_EQ(head.result_int(), 404u) << "HEAD has no route of its own";
    // The length the same 404 would have for GET: "incorrect api router" is 20 characters.
    EXPECT_EQ(get(head, "Content-Length"), "20");
    EXPECT_EQ(second.body().substr(0, 8), "x y!|two");
    // The port follows "1|one|" (6 characters) and "x y!|two|" (9), the second with its plus sign
    // and %21 decoded.
    EXPECT_EQ(first.body().substr(6), second.body().substr(9)) << "same client port: same connection";
    EXPECT_TRUE(seen_.onWorker) << "handlers run on the worker pool";

    // HTTP/1.0 without keep-alive: one reply, then the server closes.
    Conn old(server_->Port());
    // Version 10 stands for HTTP/1.0, where a connection closes after the reply unless keep-alive
    // is asked for.
    TestRequest req{verb::post, "/echo", 10};
    req.body() = "x";
    auto r = old.Send(req);
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_TRUE(old.PeerClosed());
}

TEST_F(ServerTest, UpgradeRouteHandsTheConnectionOverAfterTheChain) {
    ::testing::internal::CaptureStdout();
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    ws.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->Port()));
    // Asking for gzip makes sure that the compression step leaves a 101 reply alone; the check for
    // Content-Encoding below depends on this.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(bhttp::field::accept_encoding, "gzip"); }));
    websocket::response_type res;
    ws.handshake(res, "127.0.0.1", "/connect?debug_auth=s3cret&v=1");
    EXPECT_EQ(res.result(), bhttp::status::switching_protocols);
    EXPECT_FALSE(res.count(bhttp::field::content_encoding));
    // The short and the 5,000-byte message go through the same stream in turn, so the echo loop
    // has to carry on after the first.
    for (std::string msg : {std::string("hello"), std::string(5000, 'z')}) {
        ws.write(asio::buffer(msg));
        beast::flat_buffer buf;
        ws.read(buf);
        EXPECT_EQ(beast::buffers_to_string(buf.data()), msg);
    }
    ws.close(websocket::close_code::normal);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(seen_.upgrades, 1);
    EXPECT_TRUE(seen_.strandStream) << "the handed-over stream runs on its own strand";
    // The chain ran for the upgrade request: its access line, secret masked.
    EXPECT_NE(out.find("\"/connect?debug_auth=***&v=1\""), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos);

    // A plain GET to the upgrade route is refused by the WebSocket layer, not answered as 200.
    auto plain = send(verb::get, "/connect");
    EXPECT_GE(plain.result_int(), 400u);
}

TEST_F(ServerTest, AccessLineHasStatusMethodAndMaskedTarget) {
    ::testing::internal::CaptureStdout();
    // The parameter is given twice so that masking only its first occurrence would be noticed; x=1
    // must stay readable.
    send(verb::get, "/check/ping?debug_auth=topsecret&debug_auth=again&x=1");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("| 200 |"), std::string::npos) << out;
    EXPECT_NE(out.find("127.0.0.1"), std::string::npos);
    EXPECT_NE(out.find("GET"), std::string::npos);
    EXPECT_NE(out.find("\"/check/ping?debug_auth=***&debug_auth=***&x=1\""), std::string::npos) << out;
    EXPECT_EQ(out.find("topsecret"), std::string::npos);
}

TEST(ServerLimits, OversizedBodyIs413AndBadRequestIs400) {
    auto r = std::make_shared<Router>();
    r->POST("/echo", [](Context& c) { c.String(200, c.Body()); });
    ServerConfig cfg;
    // With a limit of 16 bytes, the 5-byte body passes and the 100-byte one is refused.
    cfg.bodyLimit = 16;
    LiveServer server(r, cfg);
    Conn small(server.Port());
    EXPECT_EQ(small.Send(verb::post, "/echo", "short").body(), "short");
    Conn big(server.Port());
    EXPECT_EQ(big.Send(verb::post, "/echo", std::string(100, 'b')).result_int(), 413u);

    // Written raw, because Conn::Send can only produce well-formed requests.
    Conn garbage(server.Port());
    asio::write(garbage.Socket(), asio::buffer(std::string("NOT HTTP AT ALL\r\n\r\n")));
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(garbage.Socket(), buf, res);
    EXPECT_EQ(res.result_int(), 400u);
}

// Whether the server ends the connection within `limit`: a read sees the end of the stream (or a
// reset). Whatever the server sent before is read and dropped.
bool closedWithin(asio::ip::tcp::socket& s, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The remaining time is worked out anew in each round, so a peer that keeps sending cannot
        // stretch the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{s.native_handle(), POLLIN, 0};
        // Zero is a time-out and a negative value an interrupted or failed poll. Both go back to
        // the deadline check, which gives the final false.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char sink[4096];
        // Zero bytes is an orderly end and a negative result an error such as a reset. Data
        // received is discarded and the wait goes on.
        if (::recv(s.native_handle(), sink, sizeof sink, 0) <= 0) return true;
    }
}

// Writes raw bytes and reads one reply; status 0 when none came (the error is kept).
unsigned rawExchange(Conn& conn, const std::string& bytes, std::string* failure = nullptr) {
    boost::system::error_code ec;
    asio::write(conn.Socket(), asio::buffer(bytes), ec);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    // Skipped when the write failed, so the error kept is the first one. A write can fail when the
    // server closes before taking in the whole request.
    if (!ec) bhttp::read(conn.Socket(), buf, res, ec);
    if (ec && failure) *failure = ec.message();
    return ec ? 0 : res.result_int();
}

// One chunk of three bytes and the closing zero-size chunk. The blank line that ends the message
// is left out on purpose: callers add trailer fields, if they want them, and then "\r\n".
const std::string kChunkedHead =
    "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";

std::shared_ptr<Router> echoRouter() {
    auto r = std::make_shared<Router>();
    r->POST("/echo", [](Context& c) { c.String(200, c.Body()); });
    return r;
}

// Beast keeps a field of at most 65,533 bytes and throws past it; a chunked body's trailer is not
// held to the header limit by Beast itself. Neither may end the process.
TEST(ServerLimits, OversizedTrailerIs431AndTheServerGoesOn) {
    // About 109,000 bytes in total, over the 65,536-byte limit although no single field comes near
    // it.
    std::string manyFields;
    for (int i = 0; i < 1000; ++i)
        manyFields += "X-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
    struct Case {
        std::string name;
        std::uint32_t headerLimit;
        std::string trailer;
    } cases[] = {
        {"one 65,535-byte value", 64 * 1024, "X-T: " + std::string(65535, 'v') + "\r\n"},
        {"a 70,000-byte name", 64 * 1024, std::string(70000, 'n') + ": v\r\n"},
        {"a thousand fields", 64 * 1024, manyFields},
        // A limit above what Beast can hold: its exception ends this connection only.
        {"a value Beast cannot hold", 128 * 1024, "X-T: " + std::string(65535, 'v') + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerConfig cfg;
        cfg.headerLimit = c.headerLimit;
        LiveServer server(echoRouter(), cfg);
        Conn conn(server.Port());
        std::string failure;
        EXPECT_EQ(rawExchange(conn, kChunkedHead + c.trailer + "\r\n", &failure), 431u) << failure;
        // The rest of an oversized request cannot be told apart from a new one, so after the 431
        // the connection must end.
        EXPECT_TRUE(closedWithin(conn.Socket(), std::chrono::seconds(5)));
        // A fresh connection, since the point is that the server still accepts and answers.
        Conn next(server.Port());
        EXPECT_EQ(next.Send(verb::post, "/echo", "alive").body(), "alive");
    }
    // A small trailer is read as part of the body, as before.
    LiveServer server(echoRouter());
    Conn conn(server.Port());
    EXPECT_EQ(rawExchange(conn, kChunkedHead + "X-T: v\r\n\r\n"), 200u);
}

// Nothing a client sends, or fails to send, holds a connection past its time-out.
TEST(ServerTimeouts, StalledRequestsAreClosedAndPromptOnesServed) {
    ServerConfig cfg;
    // Short limits keep the test quick; the 5 s allowed below is only slack for a slow machine.
    cfg.headerTimeout = std::chrono::milliseconds(300);
    cfg.bodyTimeout = std::chrono::milliseconds(300);
    LiveServer server(echoRouter(), cfg);
    // Each row stops at a different stage: before the first byte, inside the header, inside a body
    // of known length (2 of 10 bytes), and inside a chunk (2 of 5).
    struct Case {
        std::string name, bytes;
    } cases[] = {
        {"nothing sent", ""},
        {"half a header", "POST /echo HTTP/1.1\r\nHost: x\r\n"},
        {"half a body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"},
        {"half a chunked body",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn(server.Port());
        asio::write(conn.Socket(), asio::buffer(c.bytes));
        EXPECT_TRUE(closedWithin(conn.Socket(), std::chrono::seconds(5)));
    }
    // A body trickled a byte at a time is cut at the body's time-out, not at each byte's.
    {
        Conn conn(server.Port());
        asio::write(
            conn.Socket(),
            asio::buffer(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n")));
        const auto start = std::chrono::steady_clock::now();
        bool closed = false;
        // At up to 50 ms a byte, the 1,000 bytes would take about 50 s. The gaps stay well inside
        // the 300 ms limit, so a limit that restarted with each byte would not fire and the loop
        // would run out after 5 s with closed still false.
        while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
            boost::system::error_code ec;
            asio::write(conn.Socket(), asio::buffer(std::string("x")), ec);
            // closedWithin is also the pause between bytes, as it waits its full 50 ms while the
            // connection stays open. A failed write counts as closed too.
            closed = ec || closedWithin(conn.Socket(), std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(closed);
    }
    // A keep-alive connection that keeps to time serves request after request, and closes once
    // idle for the header time-out.
    Conn conn(server.Port());
    // Two requests on one connection show that the time-out starts afresh for each and does not
    // limit the connection's whole life.
    EXPECT_EQ(conn.Send(verb::post, "/echo", "one").body(), "one");
    EXPECT_EQ(conn.Send(verb::post, "/echo", "two").body(), "two");
    EXPECT_TRUE(closedWithin(conn.Socket(), std::chrono::seconds(5)));
}

TEST(ServerListen, AddressesAndListenErrors) {
    // An empty err marks a row that must parse. An empty address means port 80, and an empty host
    // is passed on as empty. IPv6 needs brackets: in "::1:7" it is not clear where the port
    // begins, so it is refused.
    struct Case {
        std::string addr, host, port, err;
    } cases[] = {
        {"", "", "80", ""},
        {":8080", "", "8080", ""},
        {"127.0.0.1:9", "127.0.0.1", "9", ""},
        {"[::1]:7", "::1", "7", ""},
        {"localhost", "", "", "missing port"},
        {"::1:7", "", "", "too many colons"},
    };
    for (auto& c : cases) {
        const lib::Result<ListenAddress> split = SplitListenAddress(c.addr);
        if (c.err.empty()) {
            ASSERT_TRUE(split) << c.addr << ": " << split.error();
            EXPECT_EQ(split->host, c.host) << c.addr;
            EXPECT_EQ(split->port, c.port) << c.addr;
        } else {
            ASSERT_FALSE(split) << c.addr;
            EXPECT_NE(split.error().Message().find(c.err), std::string::npos)
                << c.addr << ": " << split.error();
        }
    }

    auto router = std::make_shared<Router>();
    LiveServer first(router);
    asio::io_context io;
    Server second(router, io, first.Workers().get_executor());
    // The first server holds the port, so binding it again fails. Listen reports that directly in
    // its return value, which is why this context never has to run.
    const lib::Error err = second.Listen("127.0.0.1:" + std::to_string(first.Port()));
    EXPECT_NE(err.Message().find("bind"), std::string::npos) << err;
}

TEST(RouterPaths, GroupsJoinLikePaths) {
    // The two parts meet in exactly one slash, whatever they bring, and doubled slashes are
    // collapsed. A trailing slash of the relative part is kept, as in "/api/x/", while an empty
    // one adds nothing.
    struct Case {
        std::string base, rel, want;
    } cases[] = {
        {"/check", "/ping", "/check/ping"},
        {"/api/nt", "notify", "/api/nt/notify"},
        {"/api/", "/x/", "/api/x/"},
        {"", "/connect", "/connect"},
        {"/a", "", "/a"},
        {"//a//", "b", "/a/b"},
    };
    for (auto& c : cases) EXPECT_EQ(Router::JoinPaths(c.base, c.rel), c.want) << c.base << " + " << c.rel;
}

// A placed route runs its chain and handler on the executor its placement names (one request
// after another there), the others on the worker pool; a placement that throws or names nothing
// leaves the request on the workers, and the chain wraps the handler wherever it runs.
TEST(Placement, ChainAndHandlerRunWhereThePlacementSays) {
    // Two threads, so that handlers could overlap if the pool were used directly. Only the strand
    // made from it keeps them one at a time, which is what the last check relies on.
    asio::thread_pool lanePool(2);
    auto lane = asio::make_strand(lanePool.get_executor());
    // Filled once the server exists and before the first request, because the handler dereferences
    // it.
    asio::thread_pool* workers = nullptr;
    auto r = std::make_shared<Router>();
    for (auto& m : StandardChain()) r->Use(m);
    std::atomic<int> inLane{0}, mostInLane{0};
    r->POST(
        "/placed",
        [&](Context& c) {
            const bool onLane = lane.running_in_this_thread();
            const bool onWorkers = workers->get_executor().running_in_this_thread();
            if (onLane) {
                // The number of handlers inside at this moment, this one included.
                const int now = ++inLane;
                // Raises the recorded maximum without a lock. A failed exchange loads the current
                // value into seen, and the loop stops once that is at least as large as now.
                for (int seen = mostInLane; now > seen && !mostInLane.compare_exchange_weak(seen, now);) {
                }
                // Holds the lane long enough for another handler to enter, if nothing kept it out.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                --inLane;
            }
            c.String(200, onLane ? "lane" : onWorkers ? "workers" : "elsewhere");
        },
        [&](const Context& c) -> std::optional<asio::any_io_executor> {
            // The placement is chosen per request from its query: a strand, an exception, or no
            // executor.
            const std::string where = c.Query("where");
            if (where == "throw") throw std::runtime_error("no lane");
            if (where == "lane") return asio::any_io_executor(lane);
            return std::nullopt;
        });
    LiveServer server(r);
    workers = &server.Workers();

    const struct {
        const char* where;
        const char* ranOn;
    } cases[] = {{"lane", "lane"}, {"none", "workers"}, {"throw", "workers"}};
    for (const auto& c : cases) {
        Conn conn(server.Port());
        TestResponse res = conn.Send(verb::post, std::string("/placed?where=") + c.where);
        EXPECT_EQ(res.result_int(), 200u) << c.where;
        EXPECT_EQ(res.body(), c.ranOn) << c.where;
        // The chain's headers must be there wherever the handler ran, also after the placement
        // threw.
        expectSecure(res);
    }

    // Four at once on the one lane: answered, one at a time.
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    // Each client has its own thread and connection, so the four requests do not queue up behind
    // one another before they reach the lane.
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&] {
            Conn conn(server.Port());
            if (conn.Send(verb::post, "/placed?where=lane").body() == "lane") ++answered;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered, 4);
    // A maximum of 2 or more would mean that two handlers were on the lane together.
    EXPECT_EQ(mostInLane, 1);
    lanePool.join();
}

TEST(Query, FirstValueDecoded) {
    EXPECT_EQ(QueryValue("/p?a=1&a=2", "a"), "1");
    // A plus sign becomes a space and %21 an exclamation mark; %zz is not valid hex and stays as
    // it is, without an error.
    EXPECT_EQ(QueryValue("/p?x=a+b%21%zz", "x"), "a b!%zz");
    // A name without an equals sign is present with an empty value, which differs from the nullopt
    // of a missing name in the rows below.
    EXPECT_EQ(QueryValue("/p?flag&b=", "flag"), "");
    EXPECT_EQ(QueryValue("/p?b=1", "a"), std::nullopt);
    EXPECT_EQ(QueryValue("/p", "a"), std::nullopt);
}

TEST(Mode, UnknownModeIsRefused) {
    EXPECT_THROW(SetMode("prod"), std::invalid_argument);
    SetMode("debug");
    EXPECT_TRUE(DebugMode());
    // Leaves the shared mode at release for whatever runs next in the process.
    SetMode("release");
    EXPECT_FALSE(DebugMode());
}

}  // namespace
}  // namespace qznn::http
