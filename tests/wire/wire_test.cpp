// The forwarded request as it travels between the gateway and the business endpoint.
#include "wire/perform_req.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace qznn::wire {
namespace {

TEST(PerformReq, SerialisesUnderTheFieldNamesAndReadsBackIgnoringCase) {
    PerformReq req;
    req.UserModel.ID = 970001;
    req.UserModel.Name = "n";
    req.UserModel.Balance = lib::Decimal::Must("12.50");
    req.UserModel.CreditsQZNN = lib::Decimal::Must("-0.5");
    req.UserModel.Token = "tok";
    req.UniqueIndex = 9;
    req.Once = "7";
    req.Name = "room/info";
    req.Msg = "{}";
    const std::string text = SerializePerformReq(req);

    const boost::json::object o = boost::json::parse(text).as_object();
    EXPECT_EQ(o.at("Msg").as_string(), "e30=");  // Base64 of the two bytes {}
    EXPECT_EQ(o.at("UniqueIndex").to_number<uint64_t>(), 9u);
    const auto& user = o.at("UserModel").as_object();
    // Most of these fields were never set above, so the check also demands that unset fields are
    // written, not left out.
    for (const char* field :
         {"ID", "Pid", "Name", "Nickname", "Mobile", "AccountType", "Status", "Balance", "Credits",
          "BalanceQZNN", "CreditsQZNN", "HeadImg", "Token", "City", "ParentTree", "ParentTreeStr"}) {
        EXPECT_TRUE(user.contains(field)) << field;
    }
    // Decimals travel as strings, and the trailing zero of "12.50" is dropped on the way.
    EXPECT_EQ(user.at("Balance").as_string(), "12.5");
    EXPECT_EQ(user.at("CreditsQZNN").as_string(), "-0.5");

    const lib::Result<PerformReq> back = ParsePerformReq(text);
    // The checks below dereference the result, so a failed parse must end the test here.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->UserModel.ID, 970001u);
    EXPECT_EQ(back->UserModel.Balance, lib::Decimal::Must("12.5"));
    // Msg is Base64 only in transit; parsing gives the original two bytes back.
    EXPECT_EQ(back->Msg, std::optional<std::string>("{}"));

    const lib::Result<PerformReq> lower =
        ParsePerformReq(R"({"usermodel":{"id":5},"name":"ping","msg":null})");
    ASSERT_TRUE(lower) << lower.error();
    EXPECT_EQ(lower->UserModel.ID, 5u);
    EXPECT_EQ(lower->Name, "ping");
    // A null Msg reads back as no value, which stays distinct from a message that is present but
    // empty.
    EXPECT_EQ(lower->Msg, std::nullopt);

    // Refused are a Msg with characters outside the Base64 alphabet, a negative ID and text that
    // is not JSON.
    EXPECT_FALSE(ParsePerformReq(R"({"Msg":"***"})"));
    EXPECT_FALSE(ParsePerformReq(R"({"UserModel":{"ID":-1}})"));
    EXPECT_FALSE(ParsePerformReq("not json"));
}

}  // namespace
}  // namespace qznn::wire
