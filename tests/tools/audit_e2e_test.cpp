// A round played through the whole server by two game clients, with the default choices on
// shortened time-outs; then what operators and players do with its rows: the record queries list
// it, the deal auditor passes on it and names its issue once a row is altered. The notification
// and balance endpoints are reached on the server's real route table.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "../common/has_value.hpp"
#include "../common/round_tables.hpp"
#include "../common/wait_until.hpp"
#include "deal/hash_chain.hpp"
#include "e2e/game_client.hpp"
#include "engine/game.hpp"
#include "engine/round/round.hpp"
#include "http_fixture.hpp"
#include "run_tool.hpp"
#include "store/game_order.hpp"
#include "store/open_log.hpp"

namespace qznn::e2e {
namespace {

using namespace gameproto;

const std::string kSeedPrefix = "5e5e0a0b0c0d0e0f1011121314151617";
const std::string kDealKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
constexpr uint32_t kUserA = 950001;
constexpr uint32_t kUserB = 950002;
constexpr uint32_t kRoom = 97;  // a paid room

std::string tokenOf(uint32_t id) {
    return "audit-e2e-" + std::to_string(id);
}

// The reply to `once`, skipping room events.
MsgResp replyTo(WsClient& c, const std::string& once) {
    for (;;) {
        std::optional<MsgResp> r = NextReply(c);
        if (!r) {
            ADD_FAILURE() << "no reply to " << once;
            return {};
        }
        if (r->once() == once) return *r;
    }
}

MsgResp perform(WsClient& c, std::string_view name, std::string_view body, const std::string& once) {
    EXPECT_TRUE(c.SendPerform(name, body, once));
    return replyTo(c, once);
}

// Whether the engine has forgotten the user, as a disconnect leaves it: no presence, and the
// forced leave that follows has run.
bool forgotten(uint32_t id) {
    if (e2e::TestServer::Game().UserIsOnline(id)) return false;
    engine::Game& game = e2e::TestServer::Game();
    std::lock_guard lock(game.locker);
    return !game.PlayerMap.contains(static_cast<int32_t>(id));
}

using testwait::WaitUntil;
using tools::testing::ToolRun;

ToolRun runAudit(const std::string& args) {
    const auto dir = std::filesystem::path(QZNN_BINARY_DIR) / fmt::format("audit_e2e_{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.yaml")
        << "hashgen:\n  seed_prefix: " << kSeedPrefix << "\n  deal_key: " << kDealKey << "\n";
    setenv("WEB_DB_NAME", qznn::testdb::Db().Name().c_str(), 1);
    ToolRun r = tools::testing::RunCommand(fmt::format("cd '{}' && '{}/qznn-audit' {} --config config.yaml",
                                                       dir.string(), QZNN_BINARY_DIR, args));
    std::filesystem::remove_all(dir);
    return r;
}

class AuditE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        TestServer::Get();
        lib::config::SetOverride("nt.secret", "nt-e2e-secret-1");
        lib::config::SetOverride("admin.secret", "admin-e2e-secret-2");
        const std::string err = testdb::PrepareRounds(kSeedPrefix, kDealKey);
        ASSERT_TRUE(err.empty()) << err;
    }
    void TearDown() override {
        // Closing a client forwards its disconnect; the accounts go once the engine has run them.
        clients_.clear();
        const bool ran = WaitUntil([] { return forgotten(kUserA) && forgotten(kUserB); });
        if (!ran && !HasFailure()) ADD_FAILURE() << "the disconnects did not reach the engine";
        e2e::TestServer::Game().SetRoundTimeouts({});
        TestServer::RemoveUsers(kUserA, kUserB);
    }

    WsClient& connect(uint32_t id) { return *clients_.emplace_back(ConnectAs(tokenOf(id))); }

    std::vector<std::unique_ptr<WsClient>> clients_;
};

TEST_F(AuditE2E, APlayedRoundIsListedAndAuditedAndAnAlteredRowIsNamed) {
    TestServer::AddUser(kUserA, tokenOf(kUserA), 1, "5000", "5000");
    TestServer::AddUser(kUserB, tokenOf(kUserB), 1, "5000", "5000");
    engine::RoundTimeouts quick;
    quick.ready = 200ms;
    quick.chooseMaster = 200ms;
    quick.chooseMul = 200ms;
    quick.open = 200ms;
    e2e::TestServer::Game().SetRoundTimeouts(quick);

    WsClient* a = &connect(kUserA);
    WsClient* b = &connect(kUserB);
    ASSERT_EQ(perform(*a, "room/join", fmt::format(R"({{"room_id":{},"chair_id":0}})", kRoom), "j1").status(),
              RespStatusSucc);
    ASSERT_EQ(perform(*b, "room/join", fmt::format(R"({{"room_id":{},"chair_id":1}})", kRoom), "j2").status(),
              RespStatusSucc);
    ASSERT_EQ(perform(*a, "qznn/ready", "{}", "r1").status(), RespStatusSucc);
    ASSERT_EQ(perform(*b, "qznn/ready", "{}", "r2").status(), RespStatusSucc);
    ASSERT_TRUE(NextOfKind(*a, NotifyTypeOpenFinish, 15s)) << "the round did not finish";
    ASSERT_TRUE(NextOfKind(*b, NotifyTypeOpenFinish, 15s)) << "the round did not finish";

    std::vector<store::Row> rows;
    ASSERT_FALSE(
        qznn::testdb::Db().Query("SELECT issue FROM game_open_log_qp WHERE room_id = ?", {kRoom}, rows));
    ASSERT_EQ(rows.size(), 1u);
    const std::string issue = rows[0].Text("issue").value_or("");

    // The player's own history (this month, local time, always holds now) lists the settled order.
    MsgResp rec = perform(*a, "qznn/get_record_list", R"({"page":1,"page_size":10,"day_range":4})", "h1");
    ASSERT_EQ(rec.status(), RespStatusSucc) << rec.msg();
    auto list = Payload<GameRecordResp>(rec);
    ASSERT_EQ(list.total(), 1);
    EXPECT_EQ(list.recordlist(0).issue(), issue);
    EXPECT_EQ(list.recordlist(0).isdraw(), 1);
    // The deal is public only once an operator opens it.
    const std::string openQuery = fmt::format(R"({{"room_id":{},"day_range":4}})", kRoom);
    EXPECT_EQ(Payload<GameOpenRecordResp>(perform(*b, "qznn/get_open_record_list", openQuery, "p1")).total(),
              0);
    ASSERT_FALSE(qznn::testdb::Db().Exec("UPDATE game_open_log_qp SET is_open = 1 WHERE issue = ?", {issue}));
    auto open = Payload<GameOpenRecordResp>(perform(*b, "qznn/get_open_record_list", openQuery, "p2"));
    ASSERT_EQ(open.total(), 1);
    EXPECT_EQ(open.openrecordlist(0).issue(), issue);

    const std::string day = deal::LocalDate(std::chrono::system_clock::now());
    ToolRun ok = runAudit("check --from " + day);
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(ok.out.find("audit passed: 1 rounds and 2 orders"), std::string::npos) << ok.out;

    // The player's check: the published hash leads to the day's commitment.
    ToolRun commit = runAudit("commit --date " + day);
    ASSERT_EQ(commit.status, 0) << commit.out;
    store::GameOpenLogQP row;
    ASSERT_FALSE(store::GetOpenLogByIssue(qznn::testdb::Db(), issue, static_cast<int32_t>(kRoom), row));
    std::string h = open.openrecordlist(0).hash();
    for (int i = 0; i < row.Index; ++i) {
        auto bytes = lib::HexDecode(h);
        ASSERT_HAS_VALUE(bytes);
        h = lib::HexEncode(lib::KeyDataSHA256(std::span<const uint8_t>(*bytes)));
    }
    EXPECT_EQ(commit.out, day + " " + h + "\n");

    // An order's hand altered in the database is found and its issue named.
    ASSERT_FALSE(qznn::testdb::Db().Exec(
        "UPDATE game_nn SET open_number = '0,1,2,3,4' WHERE issue = ? AND user_id = ?", {issue, kUserB}));
    ToolRun bad = runAudit("check --from " + day);
    EXPECT_EQ(bad.status, 1) << bad.out;
    EXPECT_NE(bad.out.find("FAIL issue " + issue), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find(fmt::format("(user {}) holds a hand the deal did not give", kUserB)),
              std::string::npos)
        << bad.out;
}

TEST_F(AuditE2E, NotifyAndChangeAmountAreOnTheRouteTable) {
    TestServer::AddUser(kUserA, tokenOf(kUserA), 1, "5000", "5000");
    WsClient* a = &connect(kUserA);
    // Status and JSON body of a POST with a bearer secret.
    auto post = [](const std::string& target, const std::string& body, const std::string& secret) {
        http::testing::Conn conn(TestServer::Get().Port());
        auto resp =
            conn.Send(boost::beast::http::verb::post, target, body, {{"Authorization", "Bearer " + secret}});
        return std::make_pair(resp.result_int(), boost::json::parse(resp.body()));
    };
    auto n = post("/api/nt/notify",
                  fmt::format(R"({{"room_id":1,"table_id":1,"sender_id":1,"recv_list":[{{"recv_user_id":{},)"
                              R"("notify_type":300,"content":"hi"}}]}})",
                              kUserA),
                  "nt-e2e-secret-1");
    EXPECT_EQ(n.first, 200u);
    EXPECT_EQ(n.second.at("code"), 20000);
    auto p = a->Next();
    ASSERT_HAS_VALUE(p);
    EXPECT_EQ(p->kind, 44);
    EXPECT_EQ(p->data, "hi");

    auto c = post(fmt::format("/api/test/change_amount?user_id={}&type=1&amount=123.4", kUserA), "",
                  "admin-e2e-secret-2");
    EXPECT_EQ(c.first, 200u);
    EXPECT_EQ(c.second.at("code"), 20000);
    EXPECT_EQ(c.second.at("data"), "ok");
    std::vector<store::Row> rows;
    ASSERT_FALSE(qznn::testdb::Db().Query("SELECT credits FROM users WHERE id = ?", {kUserA}, rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Text("credits"), "123.40");
    // The wrong secret is refused on the real route as well.
    auto refused = post("/api/nt/notify", "{}", "admin-e2e-secret-2");
    EXPECT_EQ(refused.first, 403u);
    EXPECT_EQ(refused.second.at("msg"), "forbidden");
}

}  // namespace
}  // namespace qznn::e2e
