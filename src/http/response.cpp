/*
 * Converts replies to and from JSON and writes them into a Context. The writers build on one
 * another: SuccessResponse is WriteSuccess plus the throw, and FailedResponseErr logs before it
 * calls FailedResponse. ToJson and ParseResponse use the same member names and must change
 * together.
 */
#include "http/response.hpp"

#include "lib/log.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <cstdint>

namespace qznn::http {

boost::json::value ToJson(const Response& r) {
    boost::json::object o;
    o["code"] = r.code;
    o["msg"] = r.msg;
    o["data"] = r.data;
    return o;
}

lib::Result<Response> ParseResponse(std::string_view text) {
    // The texts are Boost.JSON's own messages for these faults.
    auto refuse = [](boost::system::error_code ec) { return lib::Error::Invalid(ec.message()); };
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec) return refuse(ec);
    const auto* o = v.if_object();
    if (!o) return refuse(boost::json::error::not_object);
    Response r;
    // Replaces the default of kCodeSuccess, so a reply without a code, such as {}, does not read
    // as a success.
    r.code = 0;
    if (const auto* code = o->if_contains("code")) {
        // The range is checked before the cast: 3000000000 fits int64 but is refused rather than
        // cut to an int. A code written as 1.0 parses as a double and is refused too.
        if (!code->is_int64() || code->as_int64() < INT32_MIN || code->as_int64() > INT32_MAX)
            return refuse(boost::json::error::not_exact);
        r.code = static_cast<int>(code->as_int64());
    }
    if (const auto* msg = o->if_contains("msg")) {
        if (!msg->is_string()) return refuse(boost::json::error::not_string);
        r.msg = msg->as_string();
    }
    if (const auto* data = o->if_contains("data")) r.data = *data;
    return r;
}

void WriteSuccess(Context& ctx, boost::json::value data) {
    ctx.Json(200, ToJson(Response{kCodeSuccess, "", std::move(data)}));
}

void SuccessResponse(Context& ctx, boost::json::value data) {
    WriteSuccess(ctx, std::move(data));
    throw RespError{"success"};
}

void FailedResponse(Context& ctx, std::string_view text) {
    ctx.Json(200, ToJson(Response{kCodeFailed, std::string(text), nullptr}));
    throw RespError{"failed"};
}

// Returns normally only for a null ctx; otherwise the RespError leaves through it, so callers need
// a path for the null case.
void FailedResponse(Context* ctx, std::string_view text) {
    if (ctx) FailedResponse(*ctx, text);
}

// The detail in err goes to the log only, while the client gets the fixed text.
void FailedResponseErr(Context& ctx, std::string_view err) {
    QLOG_ERROR("{}", err);
    FailedResponse(ctx, "内部错误");
}

void FailedResponseErr(Context* ctx, std::string_view err) {
    if (ctx) FailedResponseErr(*ctx, err);
}

}  // namespace qznn::http
