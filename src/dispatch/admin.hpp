// Endpoints for other systems and operators, and the caller check they share.
//
// POST /api/test/change_amount sets one account's balance or credits. The request itself carries no
// credential, so the endpoint requires "Authorization: Bearer <admin.secret>".
#pragma once

#include <string_view>

#include "http/context.hpp"

namespace qznn::dispatch {

// True when the request carries "Authorization: Bearer <value of secretKey>" (compared in constant
// time). Otherwise, also when the secret is unset, answers 403
// {"code":-1,"msg":"forbidden","data":null}, logs the refusal at warn level with the caller's
// address (never the credential) and returns false.
bool RequireBearer(http::Context& ctx, std::string_view secretKey);

// The balance endpoint without the caller check: "user_id", "type" ("1" credits, else balance) and
// "amount" from the query; replies "ok" also when no account matched, "内部错误" on a database
// error or a value that is not a number.
void ChangeAmount(http::Context& ctx);
// The route handler: RequireBearer(admin.secret), then ChangeAmount.
void ChangeAmountEndpoint(http::Context& ctx);

}  // namespace qznn::dispatch
