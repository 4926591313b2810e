/*
 * Converts a forwarded request to JSON text and back, and renders a reduced form of it for the
 * log. Writing goes through UserModelJson and reading through bindUser; the two spell the same
 * member names, so a change to one needs the same change in the other or the member is lost
 * between the two sides.
 */
#include "dispatch/perform_req.hpp"

#include "lib/encoding.hpp"
#include "lib/json_bind.hpp"
#include "lib/log_payload.hpp"

#include <boost/json/serialize.hpp>

namespace qznn::dispatch {
namespace {

void bindUser(lib::JsonBinder& b, store::User& u) {
    b.Bind("ID", u.ID);
    b.Bind("Pid", u.Pid);
    b.Bind("Name", u.Name);
    b.Bind("Nickname", u.Nickname);
    b.Bind("Mobile", u.Mobile);
    b.Bind("AccountType", u.AccountType);
    b.Bind("Status", u.Status);
    b.Bind("Balance", u.Balance);
    b.Bind("Credits", u.Credits);
    b.Bind("BalanceQZNN", u.BalanceQZNN);
    b.Bind("CreditsQZNN", u.CreditsQZNN);
    b.Bind("HeadImg", u.HeadImg);
    b.Bind("Token", u.Token);
    b.Bind("City", u.City);
    b.Bind("ParentTree", u.ParentTree);
    b.Bind("ParentTreeStr", u.ParentTreeStr);
}

}  // namespace

// The four amounts are written as decimal text, not as JSON numbers, so their digits do not pass
// through a double.
boost::json::object UserModelJson(const store::User& u) {
    return {
        {"ID", u.ID},
        {"Pid", u.Pid},
        {"Name", u.Name},
        {"Nickname", u.Nickname},
        {"Mobile", u.Mobile},
        {"AccountType", u.AccountType},
        {"Status", u.Status},
        {"Balance", u.Balance.String()},
        {"Credits", u.Credits.String()},
        {"BalanceQZNN", u.BalanceQZNN.String()},
        {"CreditsQZNN", u.CreditsQZNN.String()},
        {"HeadImg", u.HeadImg},
        {"Token", u.Token},
        {"City", u.City},
        {"ParentTree", u.ParentTree},
        {"ParentTreeStr", u.ParentTreeStr},
    };
}

std::string SerializePerformReq(const PerformReq& req) {
    boost::json::object o;
    o["UserModel"] = UserModelJson(req.UserModel);
    o["UniqueIndex"] = req.UniqueIndex;
    o["Once"] = req.Once;
    o["Name"] = req.Name;
    // Msg holds raw bytes, so it is sent as base64: the two bytes {} become e30= in the standard
    // alphabet. A request without Msg writes null, which the parser skips, and so it stays apart
    // from a Msg that is present but empty.
    if (req.Msg) {
        o["Msg"] = lib::Base64Encode(*req.Msg);
    } else {
        o["Msg"] = nullptr;
    }
    o["Token"] = req.Token;
    return boost::json::serialize(o);
}

// Members are written straight into `out` as they are bound. A bad Msg is found after the others
// are set, so on an error `out` can be partly filled and must not be used.
std::string ParsePerformReq(std::string_view text, PerformReq& out) {
    return lib::BindJson(text, "PerformReq", [&](lib::JsonBinder& b) {
        b.BindObject("UserModel", "User", [&](lib::JsonBinder& ub) { bindUser(ub, out.UserModel); });
        b.Bind("UniqueIndex", out.UniqueIndex);
        b.Bind("Once", out.Once);
        b.Bind("Name", out.Name);
        b.Bind("Token", out.Token);
        if (const boost::json::value* msg = b.Find("Msg"); msg != nullptr && !msg->is_null()) {
            if (!msg->is_string()) return b.TypeError("Msg", *msg, "[]byte");
            std::string why;
            std::optional<std::string> bytes = lib::Base64Decode(std::string_view(msg->get_string()), &why);
            if (!bytes) return b.Fail("illegal base64 data in PerformReq.Msg: " + why);
            out.Msg = std::move(*bytes);
        }
    });
}

// Leaves Msg out, so the text tells who asked for what but not with which parameters. Token is put
// in as it came, here and inside UserModel, which is why MaskSecrets has to run on the finished
// value before it is serialized.
std::string DescribeForLog(const PerformReq& req) {
    boost::json::object o;
    o["UserModel"] = UserModelJson(req.UserModel);
    o["UniqueIndex"] = req.UniqueIndex;
    o["Once"] = req.Once;
    o["Name"] = req.Name;
    o["Token"] = req.Token;
    boost::json::value shown = std::move(o);
    log::MaskSecrets(shown);
    return boost::json::serialize(shown);
}

}  // namespace qznn::dispatch
