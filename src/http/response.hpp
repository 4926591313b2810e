// The JSON reply of every HTTP endpoint and the reply-and-stop convention.
//
// SuccessResponse and FailedResponse write the reply and then throw RespError, so nothing in the
// handler runs after its reply; GlobalError swallows it. Every request thus gets exactly one reply.
#pragma once

#include "http/context.hpp"
#include "lib/error.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace qznn::http {

inline constexpr int kCodeSuccess = 20000;
inline constexpr int kCodeFailed = -1;

// The reply {"code", "msg", "data"}, always sent with status 200 as
// "application/json; charset=utf-8".
struct Response {
    int code = kCodeSuccess;
    std::string msg;
    boost::json::value data;  // null when none
};

boost::json::value ToJson(const Response& r);
// Reads a reply; a missing member keeps its zero value, one of another type is an error.
lib::Result<Response> ParseResponse(std::string_view text);

// The abort marker: msg is "success" or "failed". Deliberately not a std::exception, so that a
// handler's catch of std::exception cannot swallow it.
struct RespError {
    std::string msg;
};

// Writes {20000, "", data} and throws RespError{"success"}.
[[noreturn]] void SuccessResponse(Context& ctx, boost::json::value data = nullptr);
// Writes the same reply without the throw, for a handler that ends there anyway (the business
// endpoint answers every request: an exception each costs more than the reply).
void WriteSuccess(Context& ctx, boost::json::value data = nullptr);
// Writes {-1, text, null} and throws RespError{"failed"}; with no context it does nothing.
void FailedResponse(Context* ctx, std::string_view text);
[[noreturn]] void FailedResponse(Context& ctx, std::string_view text);
// Logs err at error level, then FailedResponse(ctx, "内部错误"); with no context it does nothing.
void FailedResponseErr(Context* ctx, std::string_view err);
[[noreturn]] void FailedResponseErr(Context& ctx, std::string_view err);

}  // namespace qznn::http
