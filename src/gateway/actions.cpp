#include "gateway/actions.hpp"

#include "gateway/business.hpp"
#include "gateway/codec.hpp"
#include "gateway/on_workers.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "lib/config.hpp"
#include "lib/json_bind.hpp"
#include "lib/log.hpp"
#include "lib/log_payload.hpp"
#include "lib/metrics.hpp"
#include "lib/overload.hpp"
#include "lib/utf8.hpp"
#include "push/event_manager.hpp"
#include "push/events.hpp"
#include "push/msg.hpp"
#include "push/online_registry.hpp"
#include "push/sender.hpp"
#include "wire/perform_req.hpp"
#include "wire/secret.hpp"

#include <boost/json/serialize.hpp>

#include <mutex>
#include <stdexcept>

namespace qznn::gateway {
namespace {

// A client's perform frame.
struct ReqData {
    std::string Version;
    std::string Name;
    std::string Body;
    std::string Token;
    std::string Once;
};

std::string performUrl() {
    return lib::config::GetString("bs.url") + std::string(kPerformPath);
}

// How the business requests go: in this process when bs.url names this process's own listener,
// unless bs.force_http sends them over HTTP all the same. Logged whenever it changes (the first
// post, or a setting changed), so the log says which way the requests went.
http::Via forwardVia(const std::string& url) {
    const bool forced = lib::config::GetBool("bs.force_http");
    http::Url u;
    const bool here = !forced && http::ParseUrl(url, u) && http::ServedHere(u);
    struct Shown {
        std::mutex mu;
        std::string url;
        int way = -1;
    };
    static auto* shown = new Shown();  // never destroyed: posts may run at exit
    const int way = forced ? 2 : here ? 1 : 0;
    {
        std::lock_guard lk(shown->mu);
        if (shown->way != way || shown->url != url) {
            shown->way = way;
            shown->url = url;
            if (here) {
                QLOG_INFO("business requests to {} are served in this process", url);
            } else {
                QLOG_INFO("business requests to {} go over HTTP{}", url,
                          forced ? " (bs.force_http)" : ": it names no listener of this process");
            }
        }
    }
    return here ? http::Via::ThisProcess : http::Via::Network;
}

std::string describeResp(const http::Response& r) {
    return boost::json::serialize(http::ToJson(r));
}

// Fires a connection event on the worker pool: listeners take the registry and queue locks and may
// write a notice to another connection.
template <class Event>
boost::asio::awaitable<void> fire(const Business& business, std::string_view name, Event event) {
    auto job = [&bus = business.registry->Bus(), name, event = std::move(event)] {
        bus.MustFire(name, event);
        return true;
    };
    co_await OnWorkers(business.workers, std::move(job));
}

wire::PerformReq baseRequest(const ConnContext& ctx, std::string name) {
    wire::PerformReq req;
    req.UserModel = ctx.userModel;
    req.UniqueIndex = ctx.uniqueIndex;
    req.Name = std::move(name);
    return req;
}

// Steps shared by every action once its request is serialised: post, look at the code.
boost::asio::awaitable<lib::Error> postRequest(const Business& business, std::string body, bool logFinish) {
    const std::string url = performUrl();
    http::Headers headers{{std::string(wire::kGatewaySecretHeader), wire::GatewaySecret()}};
    const http::Via via = forwardVia(url);
    lib::Result<http::Response> r = co_await http::PostResp(*business.client, url, std::move(body),
                                                            kPostTimeout, std::move(headers), via);
    if (!r) {
        QLOG_ERROR("{}", r.error().Message());
        co_return r.error();
    }
    if (logFinish) QLOG_DEBUG("req {} Finish, resp:{}", url, describeResp(*r));
    if (r->code != http::kCodeSuccess) {
        QLOG_ERROR("{}", describeResp(*r));
        co_return lib::Error::Other(r->msg);
    }
    co_return lib::Error();
}

// The first member of the frame that is not UTF-8, or none.
std::string_view notUtf8Member(const ReqData& data) {
    const std::pair<std::string_view, const std::string*> members[] = {
        {"version", &data.Version}, {"name", &data.Name}, {"body", &data.Body},
        {"token", &data.Token},     {"once", &data.Once},
    };
    for (const auto& [member, text] : members)
        if (!lib::ValidUtf8(*text)) return member;
    return {};
}

// Answers a perform frame from the gateway itself, without posting it.
boost::asio::awaitable<void> refuseFrame(const Business& business, std::string once, uint32_t userID,
                                         std::string_view text) {
    auto reply = [&bus = business.registry->Bus(), once = std::move(once), userID, text] {
        push::FailedResponse(bus, once, userID, text);
        return true;
    };
    co_await OnWorkers(business.workers, std::move(reply));
}

}  // namespace

std::string DescribeContext(const ConnCtx& ctx) {
    if (!ctx) return "map[]";
    boost::json::value user = wire::UserModelJson(ctx->userModel);
    lib::log::MaskSecrets(user);
    return fmt::format("map[unique_index:{} userModel:{}]", ctx->uniqueIndex, boost::json::serialize(user));
}

boost::asio::awaitable<lib::Error> GameConnect(const Business& business, push::ConnectionPtr conn,
                                               std::string body, const ConnCtx& ctx) {
    QLOG_DEBUG("start GameConnect");
    uint64_t bot = 0;
    lib::Error err = lib::BindJson(body, "ConnectInfo", [&](lib::JsonBinder& b) { b.Bind("bot", bot); });
    if (err) {
        QLOG_ERROR("Unmarshal err:{}", err.Message());
        co_return err;
    }
    if (!ctx) throw std::logic_error("connect action without an authenticated user");
    // The registry binds this connection to the user's queue (and its listener) before the
    // business side makes that queue ready with the snapshot.
    push::EventConnect event{ctx->userModel.ID, conn};
    co_await fire(business, push::kEventConnect, std::move(event));
    QLOG_DEBUG("MustFire EventConnect Finish");

    wire::PerformReq req = baseRequest(*ctx, "connect");
    req.Msg = std::move(body);
    co_return co_await postRequest(business, wire::SerializePerformReq(req), true);
}

namespace {
boost::asio::awaitable<lib::Error> connectUnlessOverloaded(std::shared_ptr<const Business> business,
                                                           push::ConnectionPtr conn, std::string body,
                                                           const ConnCtx& ctx) {
    if (ctx && lib::overload::Overloaded() && !business->userIsOnline(ctx->userModel.ID)) {
        lib::metrics::OverloadRefused("connect");
        QLOG_WARN("connect of user {} refused: overloaded", ctx->userModel.ID);
        push::FailedResponseTo(conn, "", ctx->userModel.ID, lib::overload::kBusyText);
        conn->Close();  // after the reply
        co_return lib::Error::Other(std::string(lib::overload::kBusyText));
    }
    co_return co_await GameConnect(*business, std::move(conn), std::move(body), ctx);
}
}  // namespace

HandleFunc ConnectUnlessOverloaded(std::shared_ptr<const Business> business) {
    return [business = std::move(business)](push::ConnectionPtr conn, std::string body, const ConnCtx& ctx) {
        return connectUnlessOverloaded(business, std::move(conn), std::move(body), ctx);
    };
}

boost::asio::awaitable<lib::Error> GamePingMessage(const Business& business, push::ConnectionPtr conn,
                                                   std::string body, const ConnCtx& ctx) {
    if (!ctx) {
        QLOG_ERROR("ctx is nil");
        co_return lib::Error();
    }
    push::EventPing event{ctx->userModel.ID, conn};
    co_await fire(business, push::kEventPing, std::move(event));
    wire::PerformReq req = baseRequest(*ctx, "ping");
    req.Msg = std::move(body);
    co_return co_await postRequest(business, wire::SerializePerformReq(req), false);
}

boost::asio::awaitable<lib::Error> Perform(const Business& business, push::ConnectionPtr, std::string body,
                                           const ConnCtx& ctx) {
    ReqData data;
    lib::Error err = lib::BindJson(body, "ReqData", [&](lib::JsonBinder& b) {
        b.Bind("version", data.Version);
        b.Bind("name", data.Name);
        b.Bind("body", data.Body);
        b.Bind("token", data.Token);
        b.Bind("once", data.Once);
    });
    if (err) {
        QLOG_ERROR("{}", err.Message());
        co_return err;
    }
    if (!ctx) throw std::logic_error("perform frame on a connection without a user: connect first");
    if (const std::string_view bad = notUtf8Member(data); !bad.empty()) {
        // A once that is not UTF-8 cannot come back: the refusal then carries none.
        std::string once = lib::ValidUtf8(data.Once) ? data.Once : std::string();
        co_await refuseFrame(business, std::move(once), ctx->userModel.ID, kRequestNotUtf8Text);
        co_return lib::Error::Invalid(fmt::format("{}: {}", kRequestNotUtf8Text, bad));
    }
    wire::PerformReq req = baseRequest(*ctx, std::move(data.Name));
    req.Once = std::move(data.Once);
    req.Token = std::move(data.Token);
    req.Msg = std::move(data.Body);
    std::string forward = wire::SerializePerformReq(req);
    // The business endpoint would refuse a forward past its body limit (413) with no reply to the
    // client: such a frame is refused here, with one.
    if (forward.size() > http::kDefaultBodyLimit) {
        co_await refuseFrame(business, req.Once, ctx->userModel.ID, kRequestTooLargeText);
        co_return lib::Error::Invalid(
            fmt::format("{}: forward of {} bytes", kRequestTooLargeText, forward.size()));
    }
    co_return co_await postRequest(business, std::move(forward), false);
}

boost::asio::awaitable<lib::Error> GameDisconnect(const Business& business, push::ConnectionPtr conn,
                                                  std::string, const ConnCtx& ctx) {
    if (!ctx) co_return lib::Error();
    // The registry drops the user's entry only if it is still bound to this connection. A
    // connection the user has replaced (a second device) is bound no more: its disconnect stays
    // here, for forwarded it could reach the business side after the newer connection's connect.
    const uint32_t userID = ctx->userModel.ID;
    // Named: g++ 12 mishandles temporaries with destructors in a co_await expression.
    auto job = [&registry = *business.registry, userID, conn] {
        registry.Bus().MustFire(push::kEventDisconnect, push::EventDisconnect{userID, conn});
        std::shared_ptr<push::OnlineUser> bound = registry.Find(userID);
        return bound && bound->Conn() != conn;
    };
    const bool replaced = co_await OnWorkers(business.workers, std::move(job));
    if (replaced) {
        QLOG_INFO("disconnect of a replaced connection not forwarded: {}", DescribeContext(ctx));
        co_return lib::Error();
    }
    const wire::PerformReq req = baseRequest(*ctx, "disconnect");
    co_return co_await postRequest(business, wire::SerializePerformReq(req), false);
}

}  // namespace qznn::gateway
