/*
 * Turns a PerformReq into JSON and back, and renders it for logs. One list of the account's
 * fields, forEachField, drives both the writing and the reading of "UserModel", so a field added
 * there travels in both directions. The two writers start from requestJson and add the remaining
 * members themselves.
 */
#include "wire/perform_req.hpp"

#include "lib/encoding.hpp"
#include "lib/json_bind.hpp"
#include "lib/log_payload.hpp"

#include <boost/json/serialize.hpp>

#include <type_traits>

namespace qznn::wire {
namespace {

// Calls f(name, member) for every field of the account, in the order the gateway writes them.
template <class U, class F>
void forEachField(U& u, F&& f) {
    f("ID", u.ID);
    f("Pid", u.Pid);
    f("Name", u.Name);
    f("Nickname", u.Nickname);
    f("Mobile", u.Mobile);
    f("AccountType", u.AccountType);
    f("Status", u.Status);
    f("Balance", u.Balance);
    f("Credits", u.Credits);
    f("BalanceQZNN", u.BalanceQZNN);
    f("CreditsQZNN", u.CreditsQZNN);
    f("HeadImg", u.HeadImg);
    f("Token", u.Token);
    f("City", u.City);
    f("ParentTree", u.ParentTree);
    f("ParentTreeStr", u.ParentTreeStr);
}

// The request's members in the order the gateway writes them, all but "Msg".
boost::json::object requestJson(const PerformReq& req) {
    // "Token" is left to the callers too, because it comes after "Msg" in the written order and
    // the log form has no "Msg".
    boost::json::object o;
    o["UserModel"] = UserModelJson(req.UserModel);
    o["UniqueIndex"] = req.UniqueIndex;
    o["Once"] = req.Once;
    o["Name"] = req.Name;
    return o;
}

}  // namespace

boost::json::object UserModelJson(const User& u) {
    boost::json::object o;
    // `value` is a const reference here, so std::decay_t is needed for the comparison with
    // lib::Decimal to hold.
    forEachField(u, [&o](std::string_view name, const auto& value) {
        // Money travels as plain decimal text.
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, lib::Decimal>) {
            o[name] = value.String();
        } else {
            o[name] = value;
        }
    });
    return o;
}

std::string SerializePerformReq(const PerformReq& req) {
    boost::json::object o = requestJson(req);
    if (req.Msg) {
        // The two bytes {} travel as "e30=", for example.
        o["Msg"] = lib::Base64Encode(*req.Msg);
    } else {
        o["Msg"] = nullptr;
    }
    o["Token"] = req.Token;
    return boost::json::serialize(o);
}

lib::Result<PerformReq> ParsePerformReq(std::string_view text) {
    return lib::DecodeJson<PerformReq>(text, "PerformReq", [](lib::JsonBinder& b, PerformReq& out) {
        b.BindObject("UserModel", "User", [&](lib::JsonBinder& ub) {
            // The record is not const here, so Bind receives each member by mutable reference and
            // can fill it in place.
            forEachField(out.UserModel, [&ub](std::string_view name, auto& value) { ub.Bind(name, value); });
        });
        b.Bind("UniqueIndex", out.UniqueIndex);
        b.Bind("Once", out.Once);
        b.Bind("Name", out.Name);
        b.Bind("Token", out.Token);
        // An absent "Msg" and a null one both leave out.Msg as nullopt, which SerializePerformReq
        // writes back as null.
        if (const boost::json::value* msg = b.Find("Msg"); msg != nullptr && !msg->is_null()) {
            if (!msg->is_string()) return b.TypeError("Msg", *msg, "[]byte");
            lib::Result<std::string> bytes = lib::Base64Decode(std::string_view(msg->get_string()));
            if (!bytes) return b.Fail(bytes.error().Prefixed("illegal base64 data in PerformReq.Msg: "));
            out.Msg = std::move(*bytes);
        }
    });
}

std::string DescribeForLog(const PerformReq& req) {
    boost::json::object o = requestJson(req);
    o["Token"] = req.Token;
    boost::json::value shown = std::move(o);
    // Masking works on the finished JSON value, so it has to come after "Token" is added and
    // before the text is made.
    lib::log::MaskSecrets(shown);
    return boost::json::serialize(shown);
}

}  // namespace qznn::wire
