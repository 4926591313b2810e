// The business endpoint over real HTTP: the caller check, the presence check, the name table and
// its replies.
#include "e2e/game_client.hpp"
#include "wire/perform_req.hpp"
#include "wire/secret.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace qznn::dispatch {
namespace {

using namespace wire;

using e2e::TestServer;

using e2e::HttpReply;
using e2e::PostPerform;

// Builds the body of one call as the gateway would send it. Leaving msg out keeps Msg unset, which
// is a different case from the text "null" or "{}": the round request test below relies on that to
// send a call with no body at all.
std::string request(uint32_t userID, std::string name, std::optional<std::string> msg = std::nullopt) {
    PerformReq req;
    req.UserModel.ID = userID;
    req.Name = std::move(name);
    req.Msg = std::move(msg);
    return SerializePerformReq(req);
}

// Replies are compared as parsed values, so key order and spacing don't matter. A body that isn't
// JSON makes parse throw, which fails the test.
boost::json::value json(const HttpReply& r) {
    return boost::json::parse(r.body);
}

// Users of these tests must have IDs from 971000 to 971999, the range TearDown removes.
class PerformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TestServer::Get();
        // The captured log is shared by the tests, so it is emptied first; a line left by an
        // earlier test could satisfy a Has or break an EXPECT_FALSE.
        lines_.Clear();
    }
    void TearDown() override { TestServer::RemoveUsers(971000, 971999); }
    e2e::LogLines& lines_ = e2e::LogLines::Get();
};

TEST_F(PerformTest, OnlyCallersWithTheGatewaySecretAreServed) {
    const boost::json::value forbidden = boost::json::parse(R"({"code":-1,"msg":"forbidden","data":null})");
    struct Case {
        const char* what;
        std::optional<std::string> secret;
    };
    // The last two values agree with the secret from the start and differ only in length, so a
    // comparison that stops at the shorter text would let them in. The prefix case needs a secret
    // longer than 8 characters.
    const Case refused[] = {
        {"no header", std::nullopt},
        {"empty header", std::string()},
        {"another value", GatewaySecret() + "x"},
        {"a prefix", GatewaySecret().substr(0, 8)},
    };
    for (const Case& c : refused) {
        HttpReply r = PostPerform(request(971001, "ping"), c.secret);
        EXPECT_EQ(r.status, 403u) << c.what;
        EXPECT_EQ(json(r), forbidden) << c.what;
    }
    // A 403 alone doesn't show that nothing ran. The missing log line and the user still being
    // offline do, since the same ping sent with the secret below puts the user online.
    EXPECT_FALSE(lines_.Has("run function:")) << "a refused request ran";
    EXPECT_FALSE(e2e::TestServer::Game().UserIsOnline(971001));

    HttpReply ok = PostPerform(request(971001, "ping"), GatewaySecret());
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(json(ok), boost::json::parse(R"({"code":20000,"msg":"","data":null})"));
    EXPECT_TRUE(e2e::TestServer::Game().UserIsOnline(971001));
}

TEST_F(PerformTest, RepliesFollowTheNameTableAndPresence) {
    const std::string secret = GatewaySecret();
    const auto failed = [](const char* msg) {
        return boost::json::value{{"code", -1}, {"msg", msg}, {"data", nullptr}};
    };
    struct Case {
        const char* what;
        std::string body;
        boost::json::value reply;
    };
    // 971010 is never present; 971011 is made present by a ping first.
    ASSERT_EQ(json(PostPerform(request(971011, "ping"), secret)).at("code"), 20000);
    // The two name cases use the present user, so their refusal comes from the name lookup and not
    // from the presence check. A ping passes without presence because it is what creates it.
    const Case cases[] = {
        {"body not JSON", "{not json", failed("内部错误")},
        {"absent user", request(971010, "room/info", "{}"), failed("用户不在线")},
        {"disconnect of an absent user", request(971010, "disconnect"), failed("用户不在线")},
        {"name in another case", request(971011, "Room/info", "{}"), failed("内部错误")},
        {"unknown name", request(971011, "room/dance"), failed("内部错误")},
        {"ping of an absent user", request(971012, "ping"),
         boost::json::parse(R"({"code":20000,"msg":"","data":null})")},
    };
    for (const Case& c : cases) {
        HttpReply r = PostPerform(c.body, secret);
        // Past the caller check, failures travel in the JSON code, and the HTTP status stays 200.
        EXPECT_EQ(r.status, 200u) << c.what;
        EXPECT_EQ(json(r), c.reply) << c.what << ": " << r.body;
    }
    EXPECT_TRUE(lines_.Has("非法请求:"));
    EXPECT_TRUE(lines_.Has("用户不在线"));
}

// The round requests' bodies must be JSON objects: anything else is refused before the engine is
// asked (the player here sits nowhere, so an action that ran would be refused "没进入房间"), with
// the decoder's text in the log and "内部错误" to the gateway.
TEST_F(PerformTest, RoundRequestBodiesThatAreNotObjectsAreRefusedUnrun) {
    const std::string secret = GatewaySecret();
    ASSERT_EQ(json(PostPerform(request(971020, "ping"), secret)).at("code"), 20000);
    const boost::json::value failed{{"code", -1}, {"msg", "内部错误"}, {"data", nullptr}};
    struct Case {
        const char* name;
        std::optional<std::string> body;
        const char* logged;
    };
    // The reply is the same in all six cases, so the logged text is what tells a decoding failure
    // from a refusal by the engine.
    const Case cases[] = {
        {"qznn/ready", "null", "json: cannot unmarshal non-object value into record ReadyReq"},
        {"qznn/unready", "[1]", "json: cannot unmarshal non-object value into record UnReadyReq"},
        {"qznn/choose_master", "3", "json: cannot unmarshal non-object value into record ChooseMasterReq"},
        {"qznn/choose_mul", R"({"Mul":"2"})",
         "json: cannot unmarshal string into field ChooseMulReq.Mul of type int64"},
        {"qznn/open", std::nullopt, "invalid JSON: "},
        {"qznn/open", "{}", "没进入房间"},  // an object: the action runs
    };
    for (const Case& c : cases) {
        // Emptied for each case, so that a text logged by the previous one can't pass for this
        // one's.
        lines_.Clear();
        HttpReply r = PostPerform(request(971020, c.name, c.body), secret);
        EXPECT_EQ(json(r), failed) << c.name << " " << c.body.value_or("(none)") << ": " << r.body;
        EXPECT_TRUE(lines_.Has(lib::log::Level::error, c.logged))
            << c.name << " " << c.body.value_or("(none)");
        if (std::string_view(c.logged) != "没进入房间") {
            EXPECT_FALSE(lines_.Has("没进入房间")) << c.name << " " << c.body.value_or("(none)") << " ran";
        }
    }
}

}  // namespace
}  // namespace qznn::dispatch
