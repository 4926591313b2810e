// Endpoints for other systems and operators, and the caller check they share.
//
// POST /api/test/change_amount sets one account's balance or credits. The request itself carries no
// credential, so the endpoint requires "Authorization: Bearer <admin.secret>".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/context.hpp"
#include "http/router.hpp"
#include "store/database.hpp"

namespace qznn::dispatch {

// The most an operator's endpoint takes in one body (a batch of notifications), for callers with
// its credential; everyone else keeps the server's 64 KiB.
inline constexpr std::size_t kOperatorBodyLimit = 8 * 1024 * 1024;

// The body rule of an operator's route: kOperatorBodyLimit for a request whose header carries
// "Authorization: Bearer <value of secretKey>", and a body over its limit answered 413
// {"code":-1,"msg":"request body over N bytes","data":null}.
http::BodyRule OperatorBody(std::string secretKey);

// True when the request carries "Authorization: Bearer <value of secretKey>" (compared in constant
// time). Otherwise, also when the secret is unset, answers 403
// {"code":-1,"msg":"forbidden","data":null}, logs the refusal at warn level with the caller's
// address (never the credential) and returns false.
bool RequireBearer(http::Context& ctx, std::string_view secretKey);

// The balance endpoint without the caller check: "user_id", "type" ("1" credits, else balance) and
// "amount" from the query. Sets the spendable column only; a stake frozen for a round under way is
// untouched and comes back on top at that round's settlement. Replies "ok" (also when no account
// matched) with "column" (the column set) and "frozen" (what stays frozen, two decimals; null when
// no account matched) beside code, msg and data; "内部错误" on a database error, or an amount
// that is not a number, is negative, has more than two decimals or, with the frozen stake, is
// above 19999999999999.99.
void ChangeAmount(store::Database& db, http::Context& ctx);
// The route handler: RequireBearer(admin.secret), then ChangeAmount.
void ChangeAmountEndpoint(store::Database& db, http::Context& ctx);

}  // namespace qznn::dispatch
