// The notification and balance endpoints over real loopback HTTP, behind the standard middleware
// chain, with recipients on real WebSocket connections and accounts in a real schema.
#include <fmt/format.h>

#include <boost/json.hpp>

#include "../common/has_value.hpp"
#include "../common/log_capture.hpp"
#include "dispatch/admin.hpp"
#include "dispatch/notify.hpp"
#include "http/middleware.hpp"
#include "http_fixture.hpp"
#include "lib/gzip.hpp"
#include "online_fixture.hpp"

namespace qznn::dispatch::testing {
namespace {

namespace bhttp = boost::beast::http;

// The two secrets have to differ: the tests present each one at the other endpoint and expect a
// refusal.
constexpr const char* kNtSecret = "nt-7c1f0e9a2b";
constexpr const char* kAdminSecret = "adm-4d8b2e6f1a";
// Compared after parsing, so spacing and member order in the reply do not matter.
const char* const kForbidden = R"({"code":-1,"msg":"forbidden","data":null})";

struct Reply {
    unsigned status = 0;
    boost::json::value body;
};

class Endpoints : public OnlineTest {
  protected:
    static void SetUpTestSuite() {
        OnlineTest::SetUpTestSuite();
        lib::config::SetOverride("nt.secret", kNtSecret);
        lib::config::SetOverride("admin.secret", kAdminSecret);
        auto router = std::make_shared<http::Router>();
        for (auto& m : http::StandardChain()) router->Use(std::move(m));
        router->POST("/api/nt/notify", [](http::Context& ctx) { NotifyEndpoint(testparts::Bus(), ctx); });
        router->POST("/api/test/change_amount", [](http::Context& ctx) { ChangeAmountEndpoint(db(), ctx); });
        server_ = new http::testing::LiveServer(router);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        OnlineTest::SetUp();
        lib::config::SetOverride("nt.secret", kNtSecret);
        lib::config::SetOverride("admin.secret", kAdminSecret);
    }

    // Opens a new connection per call. An empty authorization sends no header at all, which is how
    // the "no header" cases are made.
    static Reply post(const std::string& target, std::string body, std::string authorization) {
        http::testing::Conn conn(server_->Port());
        std::vector<std::pair<std::string, std::string>> headers;
        if (!authorization.empty()) headers.emplace_back("Authorization", std::move(authorization));
        auto resp = conn.Send(bhttp::verb::post, target, std::move(body), headers);
        Reply r{resp.result_int(), {}};
        boost::system::error_code ec;
        // The error_code overload turns a body that is not JSON into a test failure showing that
        // body, instead of an exception.
        r.body = boost::json::parse(resp.body(), ec);
        EXPECT_FALSE(ec) << resp.body();
        return r;
    }
    static Reply notify(std::string body, std::string auth = std::string("Bearer ") + kNtSecret) {
        return post("/api/nt/notify", std::move(body), std::move(auth));
    }
    // The parameters travel in the query, and the body is plain text that must have no effect. The
    // query goes into the target unescaped, so callers pass only characters that are valid there.
    static Reply changeAmount(const std::string& query,
                              std::string auth = std::string("Bearer ") + kAdminSecret) {
        return post("/api/test/change_amount?" + query, "ignored", std::move(auth));
    }

    static std::pair<std::string, std::string> money(uint32_t id) {
        std::vector<store::Row> rows;
        EXPECT_FALSE(db().Query("SELECT balance, credits FROM users WHERE id = ?", {id}, rows));
        if (rows.size() != 1) return {};
        return {rows[0].Text("balance").value_or(""), rows[0].Text("credits").value_or("")};
    }

    static inline http::testing::LiveServer* server_ = nullptr;
};

const boost::json::value kOk = boost::json::parse(R"({"code":20000,"msg":"","data":null})");

// A refused request is told apart by the code in the body; its HTTP status is still 200. Only a
// failed secret check answers 403.
boost::json::value failed(std::string_view msg) {
    return boost::json::object{{"code", -1}, {"msg", msg}, {"data", nullptr}};
}

TEST_F(Endpoints, NotifyRelaysEachContentToItsRecipient) {
    auto online = Online(9601);
    auto other = Online(9602);
    const std::string big(2000, 'z');
    const std::string body = boost::json::serialize(boost::json::object{
        {"room_id", 5},
        {"table_id", 6},
        {"sender_id", 7},
        {"recv_list",
         boost::json::array{
             boost::json::object{{"recv_user_id", 9601}, {"notify_type", 300}, {"content", "hello"}},
             boost::json::object{{"recv_user_id", 9699}, {"notify_type", 7}, {"content", "nobody"}},
             boost::json::object{{"recv_user_id", 9601}, {"notify_type", 16}, {"content", "not a reply"}},
             boost::json::object{{"recv_user_id", 9601}, {"notify_type", 0}, {"content", ""}},
             boost::json::object{{"recv_user_id", 9601}, {"notify_type", 9}, {"content", big}},
         }},
    });
    Reply r = notify(body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, kOk);

    // The recipient who is online gets its frames in list order; kind 300 arrives as 44.
    EXPECT_EQ(online->Next(), std::string("\x00\x2c", 2) + "hello");
    EXPECT_EQ(online->Next(), std::string("\x00\x10", 2) + "not a reply");
    EXPECT_EQ(online->Next(), std::string("\x00\x00", 2));
    // 2000 bytes: data type 2, then gzip of the kind byte and the content together.
    auto gz = online->Next();
    ASSERT_HAS_VALUE(gz);
    ASSERT_GT(gz->size(), 1u);
    EXPECT_EQ((*gz)[0], 2);
    EXPECT_EQ(gz->size() < big.size(), true);
    EXPECT_EQ(lib::Gunzip(gz->substr(1)), lib::Result<std::string>("\x09" + big));
    EXPECT_FALSE(other->Next(std::chrono::milliseconds(100)));

    // An empty list pushes nothing and succeeds.
    EXPECT_EQ(notify(R"({"room_id":5,"table_id":6,"sender_id":7,"recv_list":[]})").body, kOk);
    EXPECT_FALSE(online->Next(std::chrono::milliseconds(100)));
}

TEST_F(Endpoints, NotifyChecksTheRequestInOrder) {
    struct Case {
        const char* body;
        const char* msg;  // nullptr: success
    };
    // Missing fields are reported in the order room, table, sender, recipients: a body with only
    // room_id lacks three but names the table. A room_id of 0 and a null recv_list count as
    // missing, while an object in place of the list is a malformed request. The last case shows
    // that member names match in any letter case, that an empty list is accepted, and that
    // sender_id may be as large as 2^64 - 1.
    const Case cases[] = {
        {"not json", "internel error"},
        {R"([1,2])", "internel error"},
        {R"({"room_id":"1","table_id":2,"sender_id":3,"recv_list":[]})", "internel error"},
        {R"({"room_id":-1,"table_id":2,"sender_id":3,"recv_list":[]})", "internel error"},
        {R"({"room_id":1,"table_id":2,"sender_id":3,"recv_list":{}})", "internel error"},
        {R"({"room_id":1,"table_id":2,"sender_id":3,"recv_list":[{"recv_user_id":"9"}]})", "internel error"},
        {R"({"room_id":1,"table_id":2,"sender_id":3,"recv_list":[{"notify_type":1.5}]})", "internel error"},
        {R"({})", "房间ID不能为空"},
        {R"({"table_id":2,"sender_id":3,"recv_list":[]})", "房间ID不能为空"},
        {R"({"room_id":0,"table_id":2,"sender_id":3,"recv_list":[]})", "房间ID不能为空"},
        {R"({"room_id":1})", "TableID不能为空"},
        {R"({"room_id":1,"table_id":2,"recv_list":[]})", "发送者ID不能为空"},
        {R"({"room_id":1,"table_id":2,"sender_id":3})", "接收者不能为空"},
        {R"({"room_id":1,"table_id":2,"sender_id":3,"recv_list":null})", "接收者不能为空"},
        {R"({"ROOM_ID":1,"Table_Id":2,"sender_ID":18446744073709551615,"Recv_List":[]})", nullptr},
    };
    for (const Case& c : cases) {
        Reply r = notify(c.body);
        EXPECT_EQ(r.status, 200u) << c.body;
        EXPECT_EQ(r.body, c.msg ? failed(c.msg) : kOk) << c.body;
    }
}

TEST_F(Endpoints, OnlyCallersWithTheRightSecretGetThrough) {
    auto online = Online(9611);
    addUser(9612, 1, "50", "60");
    store::testing::LogCapture logs;
    // A valid request to a recipient who is online, so the silence checked after the loop can only
    // come from the refusals.
    const std::string push =
        R"({"room_id":1,"table_id":2,"sender_id":3,"recv_list":[{"recv_user_id":9611,"content":"x"}]})";
    struct Case {
        const char* name;
        std::string auth;
        const char* unsetKey;  // a secret to clear for the case
    };
    // The last case clears the configured secret and sends an empty credential. The two would
    // compare equal, so an unset secret has to refuse everyone rather than match.
    const Case cases[] = {
        {"no header", "", nullptr},
        {"wrong secret", "Bearer wrong-secret", nullptr},
        {"another scheme", std::string("Basic ") + kNtSecret, nullptr},
        {"the secret without its scheme", kNtSecret, nullptr},
        {"the other endpoint's secret", std::string("Bearer ") + kAdminSecret, nullptr},
        {"secret unset", "Bearer ", "nt.secret"},
    };
    for (const Case& c : cases) {
        if (c.unsetKey) lib::config::SetOverride(c.unsetKey, "");
        Reply r = notify(push, c.auth);
        EXPECT_EQ(r.status, 403u) << c.name;
        EXPECT_EQ(r.body, boost::json::parse(kForbidden)) << c.name;
        // Restored after each case, since the cases that follow are meant to fail on their own
        // header and not on a cleared secret.
        lib::config::SetOverride("nt.secret", kNtSecret);
    }
    EXPECT_FALSE(online->Next(std::chrono::milliseconds(100)));

    const Case adminCases[] = {
        {"no header", "", nullptr},
        {"wrong secret", "Bearer wrong-secret", nullptr},
        {"the other endpoint's secret", std::string("Bearer ") + kNtSecret, nullptr},
        {"secret unset", "Bearer ", "admin.secret"},
    };
    for (const Case& c : adminCases) {
        if (c.unsetKey) lib::config::SetOverride(c.unsetKey, "");
        Reply r = changeAmount("user_id=9612&type=1&amount=999", c.auth);
        EXPECT_EQ(r.status, 403u) << c.name;
        EXPECT_EQ(r.body, boost::json::parse(kForbidden)) << c.name;
        lib::config::SetOverride("admin.secret", kAdminSecret);
    }
    // The refused calls asked for credits of 999, so the original amounts show that none of them
    // reached the account.
    EXPECT_EQ(money(9612), std::make_pair(std::string("50.00"), std::string("60.00")));

    // Refusals are logged with the caller's address and never with a credential.
    const auto refused = logs.Containing("refused for caller 127.0.0.1");
    // Six notify cases and four admin cases make ten refusals, with exactly one log line for each.
    EXPECT_EQ(refused.size(), std::size(cases) + std::size(adminCases));
    for (const auto& line : refused) {
        EXPECT_EQ(line.find(kNtSecret), std::string::npos) << line;
        EXPECT_EQ(line.find(kAdminSecret), std::string::npos) << line;
        EXPECT_EQ(line.find("wrong-secret"), std::string::npos) << line;
    }
    // The scheme is matched without regard to case.
    EXPECT_EQ(notify(R"({"room_id":1,"table_id":2,"sender_id":3,"recv_list":[]})",
                     std::string("bearer ") + kNtSecret)
                  .body,
              kOk);
}

// The reply to a change: the usual three members, then the column set and what stays frozen.
boost::json::value changed(const char* column, const char* frozen) {
    boost::json::object o{{"code", 20000}, {"msg", ""}, {"data", "ok"}, {"column", column}};
    // The frozen amount is a JSON string such as "90.00", not a number; a null pointer becomes
    // JSON null, used when there is no account.
    o["frozen"] = frozen ? boost::json::value(frozen) : boost::json::value(nullptr);
    return o;
}

TEST_F(Endpoints, ChangeAmountSetsTheChosenColumn) {
    addUser(9621, 1, "50", "60");
    struct Case {
        std::string query;
        boost::json::value reply;
        std::pair<std::string, std::string> after;  // balance, credits
    };
    // The cases share one account and run in order, so each expected pair includes what earlier
    // cases set. Refused cases repeat the pair before them, which shows that a refusal writes
    // nothing. 2.250 passes as 2.25 because its third decimal is zero, while 100.005 is refused.
    // At the top, 19999999999999.99 is accepted and one cent more is not.
    const Case cases[] = {
        {"user_id=9621&type=1&amount=100", changed("credits", "0.00"), {"50.00", "100.00"}},
        {"user_id=9621&type=2&amount=70.5", changed("balance", "0.00"), {"70.50", "100.00"}},
        {"user_id=9621&amount=80", changed("balance", "0.00"), {"80.00", "100.00"}},
        // Only exactly "1" means credits.
        {"user_id=9621&type=01&amount=81", changed("balance", "0.00"), {"81.00", "100.00"}},
        // No such account: still "ok", nothing frozen to speak of.
        {"user_id=9699999&type=1&amount=5", changed("credits", nullptr), {"81.00", "100.00"}},
        // The value replaces, not adds; zeros past the cents are no decimals.
        {"user_id=9621&type=1&amount=2.250", changed("credits", "0.00"), {"81.00", "2.25"}},
        {"user_id=9621&type=1&amount=-2.25", failed("内部错误"), {"81.00", "2.25"}},
        {"user_id=9621&amount=-0.01", failed("内部错误"), {"81.00", "2.25"}},
        {"user_id=9621&type=1&amount=100.005", failed("内部错误"), {"81.00", "2.25"}},
        {"user_id=9621&type=1&amount=abc", failed("内部错误"), {"81.00", "2.25"}},
        {"user_id=9621&type=1", failed("内部错误"), {"81.00", "2.25"}},
        {"user_id=9621abc&type=1&amount=7", failed("内部错误"), {"81.00", "2.25"}},
        {"type=1&amount=7", failed("内部错误"), {"81.00", "2.25"}},
        {"user_id=9621&type=1&amount=1e999", failed("内部错误"), {"81.00", "2.25"}},
        // A fifth of what the column holds is the most, so that any win still fits.
        {"user_id=9621&amount=19999999999999.99", changed("balance", "0.00"), {"19999999999999.99", "2.25"}},
        {"user_id=9621&amount=20000000000000", failed("内部错误"), {"19999999999999.99", "2.25"}},
        {"user_id=9621&amount=99999999999999999999", failed("内部错误"), {"19999999999999.99", "2.25"}},
    };
    testlog::LogCapture lines;
    for (const Case& c : cases) {
        lines.Clear();
        Reply r = changeAmount(c.query);
        EXPECT_EQ(r.status, 200u) << c.query;
        EXPECT_EQ(r.body, c.reply) << c.query;
        // Reads account 9621 even for the case that names an unknown account, so that case also
        // proves no other row was changed by mistake here.
        EXPECT_EQ(money(9621), c.after) << c.query;
    }
    // The refusals say why in the log.
    for (const auto& [query, why] : std::vector<std::pair<std::string, std::string>>{
             {"user_id=9621&amount=-5", "amount is negative: -5"},
             {"user_id=9621&amount=100.005", "amount has more than two decimals: 100.005"},
             {"user_id=9621&amount=20000000000000",
              "20000000000000.00 with 0.00 frozen is above 19999999999999.99"}}) {
        // Cleared before each request so that the reason found below belongs to this query and not
        // to an earlier one.
        lines.Clear();
        EXPECT_EQ(changeAmount(query).body, failed("内部错误"));
        EXPECT_TRUE(lines.Has(why)) << query;
    }
}

// A stake frozen for a round under way is not replaced: the reply says how much stays frozen, and
// the frozen amount counts against the most the endpoint sets.
TEST_F(Endpoints, ChangeAmountLeavesAFrozenStakeAndSaysSo) {
    addUser(9622, 1, "1000", "60");
    ASSERT_FALSE(db().Exec("UPDATE users SET balance = 1000 - 90, balance_qznn = 90 WHERE id = 9622", {}));
    EXPECT_EQ(changeAmount("user_id=9622&amount=50").body, changed("balance", "90.00"));
    std::vector<store::Row> rows;
    ASSERT_FALSE(db().Query("SELECT balance, balance_qznn FROM users WHERE id = 9622", {}, rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Text("balance"), "50.00");
    EXPECT_EQ(rows[0].Text("balance_qznn"), "90.00");
    EXPECT_EQ(changeAmount("user_id=9622&type=1&amount=70").body, changed("credits", "0.00"));
    EXPECT_EQ(changeAmount("user_id=9622&amount=19999999999909.99").body, changed("balance", "90.00"));
    EXPECT_EQ(changeAmount("user_id=9622&amount=19999999999910").body, failed("内部错误"));
}

}  // namespace
}  // namespace qznn::dispatch::testing
