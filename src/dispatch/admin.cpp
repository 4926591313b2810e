#include "dispatch/admin.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <cctype>

#include "http/response.hpp"
#include "lib/config.hpp"
#include "lib/decimal.hpp"
#include "lib/hash.hpp"
#include "lib/log.hpp"
#include "store/user.hpp"

namespace qznn::dispatch {
namespace {

constexpr std::string_view kBearer = "Bearer ";

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

bool wholeNumber(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool RequireBearer(http::Context& ctx, std::string_view secretKey) {
    const std::string secret = config::GetString(secretKey);
    const std::string_view given = ctx.Header("Authorization");
    std::string_view why;
    if (secret.empty()) {
        why = "its secret is not configured";
    } else if (!startsWithNoCase(given, kBearer)) {
        why = "no bearer credential";
    } else if (!lib::SecretEquals(given.substr(kBearer.size()), secret)) {
        why = "a wrong credential";
    } else {
        return true;
    }
    QLOG_WARN("{} refused for caller {}: {} ({})", ctx.Path(), ctx.ClientAddr(), why, secretKey);
    ctx.Json(403, boost::json::object{{"code", http::kCodeFailed}, {"msg", "forbidden"}, {"data", nullptr}});
    return false;
}

void ChangeAmount(http::Context& ctx) {
    const std::string userID = ctx.Query("user_id");
    const std::string type = ctx.Query("type");
    const std::string amount = ctx.Query("amount");
    // The database would read "12abc" as id 12 and, outside strict mode, "abc" as 0: refuse
    // such values here rather than change the wrong account or wipe an amount.
    if (!wholeNumber(userID))
        http::FailedResponseErr(ctx, "change amount: user_id is not a whole number: " + userID);
    if (!lib::Decimal::Parse(amount))
        http::FailedResponseErr(ctx, "change amount: amount is not a number: " + amount);
    const store::Funds funds = type == "1" ? store::Funds::kCredits : store::Funds::kBalance;
    if (store::Error err = store::SetUserAmount(store::Database::Self(), funds, userID, amount))
        http::FailedResponseErr(ctx, err.Message());
    http::SuccessResponse(ctx, "ok");
}

void ChangeAmountEndpoint(http::Context& ctx) {
    if (RequireBearer(ctx, "admin.secret")) ChangeAmount(ctx);
}

}  // namespace qznn::dispatch
