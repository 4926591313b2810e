// The process's components as the server makes them, on the test MariaDB and Redis, started and
// stopped twice in one test process: each App serves real loopback requests with an engine of its
// own, and its stop joins every thread it made and leaves nothing that runs afterwards.
#include "app/app.hpp"

#include "../common/schema_fixture.hpp"
#include "../common/wait_until.hpp"
#include "lib/config.hpp"
#include "lib/metrics.hpp"
#include "wire/perform_req.hpp"
#include "wire/secret.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace qznn::app {
namespace {

namespace bhttp = boost::beast::http;

struct Reply {
    unsigned status = 0;
    std::string body;
};

Reply request(std::uint16_t port, bhttp::verb verb, const std::string& target, const std::string& body = "") {
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    boost::asio::ip::tcp::resolver resolver(io);
    stream.connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    bhttp::request<bhttp::string_body> req(verb, target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    if (verb == bhttp::verb::post) req.set(wire::kGatewaySecretHeader, wire::GatewaySecret());
    req.body() = body;
    req.prepare_payload();
    bhttp::write(stream, req);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> resp;
    bhttp::read(stream, buf, resp);
    return {resp.result_int(), resp.body()};
}

// The business endpoint's answer to a forwarded request of user 930001: its JSON code and message.
std::pair<int64_t, std::string> perform(std::uint16_t port, const std::string& name) {
    wire::PerformReq req;
    req.UserModel.ID = 930001;
    req.UniqueIndex = 1;
    req.Name = name;
    const Reply r = request(port, bhttp::verb::post, "/api/bs/perform", wire::SerializePerformReq(req));
    EXPECT_EQ(r.status, 200u) << r.body;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object()) return {0, r.body};
    const auto& o = v.as_object();
    const auto* msg = o.if_contains("msg");
    return {o.at("code").to_number<int64_t>(), msg && msg->is_string() ? std::string(msg->as_string()) : ""};
}

std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

class AppComponents : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        lib::config::SetOverride("ws.aes_key", "k9Qz7vN2mX4pL8sT");
        lib::config::SetOverride("hashgen.seed_prefix", "0123456789abcdef0123456789abcdef");
        lib::config::SetOverride("hashgen.deal_key",
                                 "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210");
        lib::config::SetOverride("addr", "127.0.0.1:0");
        lib::config::SetOverride("metrics.addr", "127.0.0.1:0");
        const std::string schema = testdb::ProcessSchemaName("qznn_app");
        const std::string err = testdb::CreateSchema(schema);
        testdb::DropAtExit(schema);
        ASSERT_TRUE(err.empty()) << err;
        ASSERT_FALSE(
            testdb::Db().Exec("INSERT INTO users (id, name, status, balance, credits) VALUES "
                              "(930001, 'n930001', 1, 100, 100)",
                              {}));
    }
};

TEST_F(AppComponents, StartsServesAndStopsTwiceWithNoThreadLeft) {
    const std::size_t threadsBefore = threadCount();
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        {
            App app;
            app.StartPushChannel();
            app.StartServices();
            std::thread serving([&app] { EXPECT_EQ(app.Serve(lib::config::GetString("addr")), 0); });
            ASSERT_TRUE(testwait::WaitUntil([&] { return app.Port() != 0; }));
            const std::uint16_t port = app.Port();

            EXPECT_EQ(request(port, bhttp::verb::get, "/check/ping").body, "ping");
            // The refresher of this App builds today's chain: then it counts as ready.
            EXPECT_TRUE(testwait::WaitUntil(
                [&] { return request(port, bhttp::verb::get, "/check/ready").body == "ready"; }));
            // Each App's engine is its own: the user the first one saw online is unknown to the
            // second until it pings there too.
            EXPECT_EQ(perform(port, "room/info"), std::make_pair(int64_t{-1}, std::string("用户不在线")));
            EXPECT_EQ(perform(port, "ping").first, 20000);
            EXPECT_TRUE(app.Game().UserIsOnline(930001));
            EXPECT_NE(perform(port, "room/info").second, "用户不在线");

            app.Stop();
            serving.join();
        }
        // Every thread the App made is joined, and its scrape hooks are gone with it: a scrape now
        // reads nothing the App owned.
        EXPECT_EQ(threadCount(), threadsBefore);
        EXPECT_NE(lib::metrics::Text().find("qznn_sql_statements_total"), std::string::npos);
    }
}

}  // namespace
}  // namespace qznn::app
