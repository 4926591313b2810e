#include "dispatch/admin.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <optional>
#include <vector>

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

// The most the endpoint sets, frozen stake included: a fifth of what the columns hold
// (decimal(16,2)), so that an account at this amount that wins, as banker, the whole stakes of
// four others at this amount still fits its column.
const lib::Decimal kMaxSetAmount = lib::Decimal::Must("19999999999999.99");

bool wholeNumber(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Why `given` (an Authorization header) is not the bearer credential of `secretKey`; empty when it is.
std::string_view bearerRefusal(std::string_view given, std::string_view secretKey) {
    const std::string secret = lib::config::GetString(secretKey);
    if (secret.empty()) return "its secret is not configured";
    if (!startsWithNoCase(given, kBearer)) return "no bearer credential";
    if (!lib::SecretEquals(given.substr(kBearer.size()), secret)) return "a wrong credential";
    return {};
}

}  // namespace

http::BodyRule OperatorBody(std::string secretKey) {
    http::BodyRule rule;
    rule.limit = kOperatorBodyLimit;
    rule.admits = [secretKey = std::move(secretKey)](const http::HttpRequest& header) {
        const auto given = header[boost::beast::http::field::authorization];
        return bearerRefusal(std::string_view(given.data(), given.size()), secretKey).empty();
    };
    rule.tooLarge = [](std::size_t limit) {
        return boost::json::serialize(http::ToJson(
            http::Response{http::kCodeFailed, fmt::format("request body over {} bytes", limit), {}}));
    };
    return rule;
}

bool RequireBearer(http::Context& ctx, std::string_view secretKey) {
    const std::string_view why = bearerRefusal(ctx.Header("Authorization"), secretKey);
    if (why.empty()) return true;
    QLOG_WARN("{} refused for caller {}: {} ({})", ctx.Path(), ctx.ClientAddr(), why, secretKey);
    ctx.Json(403, boost::json::object{{"code", http::kCodeFailed}, {"msg", "forbidden"}, {"data", nullptr}});
    return false;
}

void ChangeAmount(store::Database& db, http::Context& ctx) {
    const std::string userID = ctx.Query("user_id");
    const std::string type = ctx.Query("type");
    const std::string text = ctx.Query("amount");
    // The database would read "12abc" as id 12 and, outside strict mode, "abc" as 0: refuse
    // such values here rather than change the wrong account or wipe an amount.
    if (!wholeNumber(userID))
        http::FailedResponseErr(ctx, "change amount: user_id is not a whole number: " + userID);
    const std::optional<lib::Decimal> amount = lib::Decimal::Parse(text);
    if (!amount) http::FailedResponseErr(ctx, "change amount: amount is not a number: " + text);
    if (amount->IsNegative()) http::FailedResponseErr(ctx, "change amount: amount is negative: " + text);
    // The column keeps cents and would round the rest away.
    if (*amount != amount->Round(2))
        http::FailedResponseErr(ctx, "change amount: amount has more than two decimals: " + text);
    const store::Funds funds = type == "1" ? store::Funds::kCredits : store::Funds::kBalance;
    const char* column = funds == store::Funds::kCredits ? "credits" : "balance";

    // Only the spendable column is set. A stake frozen for a round under way stays frozen and comes
    // back on top of the new amount, with the round's result, when that round is settled.
    std::optional<lib::Decimal> frozen;
    std::string refused;
    lib::Error err = db.Transaction([&](store::Tx& tx) -> lib::Error {
        std::vector<store::Row> rows;
        if (lib::Error e = tx.Query(
                fmt::format("SELECT `{}_qznn` AS frozen FROM `users` WHERE id = ? FOR UPDATE", column),
                {userID}, rows))
            return e;
        if (rows.empty()) return {};  // no such account: nothing to change, as the update would find
        lib::Decimal held;
        if (lib::Error e = rows[0].Get("frozen", held)) return e;
        if (*amount + held > kMaxSetAmount) {
            refused = fmt::format(
                "change amount: {} with {} frozen is above {}, which a win could take past what "
                "the column holds",
                amount->StringFixed(2), held.StringFixed(2), kMaxSetAmount.StringFixed(2));
            return {};
        }
        frozen = held;
        return store::SetUserAmount(tx, funds, userID, amount->StringFixed(2));
    });
    if (err) http::FailedResponseErr(ctx, err.Message());
    if (!refused.empty()) http::FailedResponseErr(ctx, refused);
    // {"code","msg","data"} as ever, and what was set beside what stays frozen.
    boost::json::object reply = http::ToJson(http::Response{http::kCodeSuccess, "", "ok"}).as_object();
    reply["column"] = column;
    reply["frozen"] = frozen ? boost::json::value(frozen->StringFixed(2)) : boost::json::value(nullptr);
    ctx.Json(200, reply);
    throw http::RespError{"success"};
}

void ChangeAmountEndpoint(store::Database& db, http::Context& ctx) {
    if (RequireBearer(ctx, "admin.secret")) ChangeAmount(db, ctx);
}

}  // namespace qznn::dispatch
