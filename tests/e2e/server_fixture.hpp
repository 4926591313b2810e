// The whole server inside a test process, for tests that talk to it over real loopback traffic:
// a private schema on the test MariaDB with the platform's users table, the online registry, the
// route table of the real server on an HTTP listener at 127.0.0.1 on a free port, and the engine's
// presence on a clock the test moves.
//
// The server is started once per process, on the program's shared runtime, push channel and engine
// (tests/common/process_engine.hpp); tests add their own accounts and remove them when done.
#pragma once

#include "../common/log_capture.hpp"
#include "../common/process_engine.hpp"
#include "../common/schema_fixture.hpp"
#include "../common/wait_until.hpp"
#include "app/routes.hpp"
#include "engine/game.hpp"
#include "http/server.hpp"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "lib/metrics.hpp"
#include "lib/runtime.hpp"
#include "push/online_registry.hpp"
#include "store/database.hpp"
#include "wire/secret.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qznn::e2e {

inline const std::string kAesKey = "k9Qz7vN2mX4pL8sT";
inline const std::string kDebugAuth = "dbg-7f3a9c";

// Every log line written since the last Clear. One per process, never destroyed: server threads
// may still log after a test has ended.
struct LogLines : testlog::LogCapture {
    static LogLines& Get() {
        static LogLines* lines = new LogLines();
        return *lines;
    }
};

class TestServer {
  public:
    // The presence cache's clock.
    static std::chrono::steady_clock::time_point Now() {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(fakeNow().load()));
    }
    // Moves the presence clock: entries older than 60 s lapse without waiting.
    static void Advance(std::chrono::steady_clock::duration d) { fakeNow() += d.count(); }

    // Starts the server on first use; fails the calling test when the environment lacks a database.
    static TestServer& Get() {
        static TestServer* server = new TestServer();
        return *server;
    }

    std::uint16_t Port() const { return server_->Port(); }
    // The server's engine.
    static engine::Game& Game() {
        Get();
        return testparts::Game();
    }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(Port()); }

    // An account; status 1 is enabled.
    static void AddUser(uint32_t id, std::string_view token, int status = 1, std::string_view balance = "100",
                        std::string_view credits = "100") {
        lib::Error err = qznn::testdb::Db().Exec(
            "INSERT INTO users (id, name, nickname, head_img, status, balance, credits, token) VALUES "
            "(?,?,?,?,?,?,?,?)",
            {static_cast<int64_t>(id), "n" + std::to_string(id), "nick" + std::to_string(id),
             "img" + std::to_string(id), status, std::string(balance), std::string(credits),
             std::string(token)});
        EXPECT_FALSE(err) << err.Message();
    }
    static void RemoveUsers(uint32_t from, uint32_t to) {
        qznn::testdb::Db().Exec("DELETE FROM users WHERE id BETWEEN ? AND ?",
                                {static_cast<int64_t>(from), static_cast<int64_t>(to)});
    }

  private:
    static std::atomic<std::chrono::steady_clock::rep>& fakeNow() {
        static std::atomic<std::chrono::steady_clock::rep> now{
            std::chrono::steady_clock::now().time_since_epoch().count()};
        return now;
    }
    static std::string& schema() {
        static std::string s;
        return s;
    }

    TestServer() {
        lib::config::SetOverride("ws.aes_key", kAesKey);
        lib::config::SetOverride("ws.debug_auth", kDebugAuth);
        testparts::EnginePresence() = {std::chrono::seconds(60), std::chrono::seconds(120), &TestServer::Now,
                                       false};

        schema() = testdb::ProcessSchemaName("qznn_e2e");
        const std::string schemaErr = testdb::CreateSchema(schema());
        testdb::DropAtExit(schema());
        if (!schemaErr.empty()) {
            ADD_FAILURE() << schemaErr;
            std::abort();
        }

        lib::Runtime& runtime = testparts::Runtime();
        client_ =
            std::make_unique<http::Client>(runtime.Io().get_executor(), runtime.Workers().get_executor());
        auto router = std::make_shared<http::Router>();
        app::Load(*router, app::RouteComponents{testparts::Services(), runtime, *client_});
        server_ = std::make_unique<http::Server>(router, runtime);
        if (lib::Error err = server_->Listen("127.0.0.1:0")) {
            ADD_FAILURE() << err;
            std::abort();
        }
        runtime.StartIo();
        server_->Start();
        lib::config::SetOverride("bs.url", BaseUrl());
        // Clients closed at the end of a test still have their disconnect on its way through the
        // server; let it finish before the process tears down the singletons it uses (a
        // connection counts as open until its disconnect is handled).
        std::atexit([] {
            Get().server_->Stop();
            testwait::WaitUntil([] { return lib::metrics::ConnectionsOpen() <= 0; });
        });
    }

    std::unique_ptr<http::Client> client_;  // the gateway's posts
    std::unique_ptr<http::Server> server_;
};

struct HttpReply {
    unsigned status = 0;
    std::string body;
};

// One POST of `body` to the test server's business endpoint, as the gateway sends it; secret
// nullopt sends no caller header.
inline HttpReply PostPerform(const std::string& body, const std::optional<std::string>& secret) {
    namespace beast = boost::beast;
    namespace bhttp = beast::http;
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    boost::asio::ip::tcp::resolver resolver(io);
    stream.connect(resolver.resolve("127.0.0.1", std::to_string(TestServer::Get().Port())));
    bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/api/bs/perform", 11);
    req.set(bhttp::field::host, "127.0.0.1");
    if (secret) req.set(wire::kGatewaySecretHeader, *secret);
    req.body() = body;
    req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> resp;
    bhttp::read(stream, buf, resp);
    return {resp.result_int(), resp.body()};
}

}  // namespace qznn::e2e
