/*
 * Builds the route table: it fills the gateway's callbacks from the business services, then adds
 * middleware, the not-found reply and the routes to the router. Handlers keep references to the
 * services, which must therefore outlive the router.
 */
#include "app/routes.hpp"

#include "app/operations.hpp"

#include "dispatch/admin.hpp"
#include "dispatch/dispatch.hpp"
#include "dispatch/notify.hpp"
#include "engine/game.hpp"
#include "gateway/ws_session.hpp"
#include "http/middleware.hpp"
#include "store/user.hpp"

namespace qznn::app {
namespace {

// The gateway's questions, answered by the business side of this process, and what it runs on.
gateway::Business gatewayBusiness(const RouteComponents& with) {
    gateway::Business business;
    business.accountByToken = [&db = with.services.db](std::string_view token) {
        store::User user;
        const lib::Result<bool> valid = user.TokenIsValid(db, token);
        // Keeps a failed lookup apart from a refused token: a valid token gives true, false; an
        // unknown one false, false; a database error false, true. The user is handed over as an
        // rvalue, so it must not be read afterwards.
        return gateway::TokenCheck{valid && *valid, !valid, static_cast<wire::User&&>(user)};
    };
    business.userIsOnline = [&game = with.services.game](uint32_t userID) {
        return game.UserIsOnline(userID);
    };
    business.registry = &with.services.registry;
    business.workers = with.runtime.Workers().get_executor();
    business.client = &with.client;
    return business;
}

}  // namespace

http::Router& Load(http::Router& router, const RouteComponents& with,
                   const std::vector<http::Middleware>& extra) {
    // The lambdas below capture s by reference, which reaches the Services object itself and stays
    // good after Load returns.
    const dispatch::Services& s = with.services;
    for (auto& m : http::StandardChain()) router.Use(std::move(m));
    for (const auto& m : extra) router.Use(m);
    router.Use([&game = s.game](http::Context& ctx, const http::Next& next) {
        return RefuseConnectWhileDraining(game, ctx, next);
    });
    router.NoRoute(http::IncorrectRouter);

    router.Upgrade("/connect", gateway::Index(gatewayBusiness(with)));
    router.Group("/api/bs").POST(
        "/perform", [&s](http::Context& ctx) { dispatch::PerformEndpoint(s, ctx); },
        [&s](http::Context& ctx) { return dispatch::PerformPlacement(s, ctx); });
    router.Group("/api/nt").POST("/notify",
                                 [&s](http::Context& ctx) { dispatch::NotifyEndpoint(s.bus(), ctx); });
    // The path must equal the group's prefix plus the route, here /api/nt and /notify; change both
    // together.
    router.Body("POST", "/api/nt/notify", dispatch::OperatorBody("nt.secret"));
    router.Group("/api/test").POST("/change_amount", [&s](http::Context& ctx) {
        dispatch::ChangeAmountEndpoint(s.db, ctx);
    });
    router.Body("POST", "/api/test/change_amount", dispatch::OperatorBody("admin.secret"));

    auto check = router.Group("/check");
    // Looks at no component, so it still answers 200 while /check/ready gives 503 during a drain.
    check.GET("/ping", [](http::Context& ctx) { ctx.String(200, "ping"); });
    check.GET("/ready", [&s](http::Context& ctx) { ReadyEndpoint(s.game, s.db, ctx); });
    return router;
}

}  // namespace qznn::app
