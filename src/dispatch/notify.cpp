/*
 * Turns a JSON request body into one push per listed recipient. DecodeNotifyReq fills a NotifyReq
 * and returns either a decoding failure or the members that are missing, and NotifyErrorText
 * renders that result through the table in translate. Notify builds a message for each recipient
 * and hands it to the event bus, and it answers the caller over HTTP. NotifyEndpoint puts the
 * bearer check in front of it.
 */
#include "dispatch/notify.hpp"

#include "dispatch/admin.hpp"
#include "http/response.hpp"
#include "lib/json_bind.hpp"
#include "push/sender.hpp"

#include <cassert>

namespace qznn::dispatch {
namespace {

// The keys combine a field name and a rule as DecodeNotifyReq records them, such as RoomID and
// required. A field renamed there needs the same change here, or its key falls through to the
// general text.
std::string translate(std::string_view key) {
    if (key == "RoomID.required") return "房间ID不能为空";
    if (key == "TableID.required") return "TableID不能为空";
    if (key == "SenderID.required") return "发送者ID不能为空";
    if (key == "RecvList.required") return "接收者不能为空";
    return "内部错误";
}

void bindRecipient(lib::JsonBinder& b, RecvInfo& r) {
    b.Bind("recv_user_id", r.RecvUserID);
    b.Bind("notify_type", r.NotifyType);
    b.Bind("content", r.Content);
}

}  // namespace

std::optional<lib::CheckError> DecodeNotifyReq(std::string_view body, NotifyReq& out) {
    lib::Error err = lib::BindJson(body, "NotifyReq", [&](lib::JsonBinder& b) {
        b.Bind("room_id", out.RoomID);
        b.Bind("table_id", out.TableID);
        b.Bind("sender_id", out.SenderID);
        const boost::json::value* list = b.Find("recv_list");
        // An absent or null list is no decoding error: out.RecvList stays without a value, and the
        // check at the end reports it as required.
        if (list == nullptr || list->is_null()) return;
        if (!list->is_array()) return b.TypeError("recv_list", *list, "[]RecvInfo");
        // Created before the loop so that [] differs from a missing list: the optional then holds
        // an empty vector and passes the check.
        out.RecvList.emplace();
        for (const boost::json::value& item : list->get_array()) {
            RecvInfo& r = out.RecvList->emplace_back();
            if (item.is_null()) continue;  // a null entry is an all-zero recipient
            if (!item.is_object()) return b.TypeError("recv_list", item, "RecvInfo");
            lib::JsonBinder inner(item.get_object(), "RecvInfo");
            bindRecipient(inner, r);
            // A recipient's errors collect in the inner binder, so they must be handed to b for
            // BindJson to return them.
            if (!inner.Ok()) return b.Fail(inner.Failure());
        }
    });
    if (err) return lib::CheckError{{}, "json", err.Message()};
    lib::CheckError check;
    // An absent member keeps its default 0, so a missing room_id and an explicit 0 are refused
    // alike.
    if (out.RoomID == 0) check.Fields.push_back({"RoomID", "required"});
    if (out.TableID == 0) check.Fields.push_back({"TableID", "required"});
    if (out.SenderID == 0) check.Fields.push_back({"SenderID", "required"});
    if (!out.RecvList) check.Fields.push_back({"RecvList", "required"});
    if (check.Fields.empty()) return std::nullopt;
    return check;
}

std::string NotifyErrorText(const lib::CheckError& err) {
    return lib::SetErrorStr(err, translate)(0);
}

void Notify(push::EventManager& bus, http::Context& ctx) {
    NotifyReq req;
    if (auto err = DecodeNotifyReq(ctx.Body(), req)) http::FailedResponse(ctx, NotifyErrorText(*err));
    assert(req.RecvList && "a request without it fails the decode");
    for (const RecvInfo& r : *req.RecvList) {
        push::Msg msg;
        msg.RoomID = req.RoomID;
        msg.Offset = 0;
        msg.NotifyType = r.NotifyType;
        msg.Data = push::MakeData(r.Content);
        push::SendMsgToUser(bus, r.RecvUserID, msg);
    }
    http::SuccessResponse(ctx);
}

void NotifyEndpoint(push::EventManager& bus, http::Context& ctx) {
    if (RequireBearer(ctx, "nt.secret")) Notify(bus, ctx);
}

}  // namespace qznn::dispatch
