#include "gateway/auth.hpp"

#include "gateway/on_workers.hpp"
#include "lib/json_bind.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"
#include "lib/validate.hpp"

#include <atomic>

namespace qznn::gateway {
namespace {

std::atomic<uint64_t> gUniqueIndex{0};

std::string translateConnect(std::string_view key) {
    if (key == "Token.required") return "Token不能为空";
    return "内部错误";
}

struct Checked {
    lib::Error err;
    wire::User user;
};

// Steps of the check that end in one message or in the account row. Runs on the worker pool.
Checked check(const Business& business, const std::string& body) {
    GameAuth auth;
    lib::Error parseErr = lib::BindJson(body, "GameAuth", [&](lib::JsonBinder& b) {
        b.Bind("token", auth.Token);
        b.Bind("once", auth.Once);
    });
    if (parseErr) return {parseErr, {}};

    lib::CheckError invalid;
    if (auth.Token.empty()) invalid.Fields.push_back({"Token", "required"});
    if (auth.Once.empty()) invalid.Fields.push_back({"Once", "required"});
    if (!invalid.Fields.empty())
        return {lib::Error::Invalid(lib::SetErrorStr(invalid, translateConnect)(0)), {}};

    // No account holds such a token (the users table is UTF-8), and it is not taken to the database.
    if (!lib::ValidUtf8(auth.Token)) {
        QLOG_ERROR("check auth: a token that is not UTF-8 refused");
        return {lib::Error::Other("internel error"), {}};
    }
    TokenCheck found = business.accountByToken(auth.Token);
    Checked out{{}, std::move(found.user)};
    if (found.failed) {
        out.err = lib::Error::Other("internel error");  // the lookup has logged its own error
    } else if (!found.valid) {
        QLOG_ERROR("权限检测不通过:{}, err:{}", out.user.ID, "<nil>");
        out.err = lib::Error::Other("internel error");
    }
    return out;
}

}  // namespace

uint64_t NextUniqueIndex() {
    return gUniqueIndex.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Asio allocates coroutine frames with aligned_alloc and its operator delete frees them with free:
// they match, but g++ 12 at -O2 sees only the class's operator delete on an aligned_alloc pointer
// once this frame's allocation is inlined, and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<AuthOutcome> GameAuthMiddleware(const Business& business, push::ConnectionPtr conn,
                                                       std::string body, HandleFunc handler) {
    auto job = [&business, &body] { return check(business, body); };
    Checked checked = co_await OnWorkers(business.workers, job);
    if (checked.err) {
        QLOG_ERROR("check auth error:{}", checked.err.Message());
        conn->Close();
        co_return AuthOutcome{std::nullopt, checked.err};
    }
    ConnCtx ctx = ConnContext{std::move(checked.user), NextUniqueIndex()};
    QLOG_INFO("权限检测通过, userID:{}", ctx->userModel.ID);
    QLOG_INFO("finish auth: {}, handle func:{}", ctx->userModel.ID, "GameConnect");
    lib::Error err = co_await handler(conn, std::move(body), ctx);
    co_return AuthOutcome{std::move(ctx), std::move(err)};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace qznn::gateway
