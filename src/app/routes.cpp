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

// The gateway's questions, answered by the business side of this process.
gateway::Business gatewayBusiness() {
    gateway::Business business;
    business.accountByToken = [](std::string_view token) {
        store::User user;
        const lib::Result<bool> valid = user.TokenIsValid(token);
        return gateway::TokenCheck{valid && *valid, !valid, static_cast<wire::User&&>(user)};
    };
    business.userIsOnline = engine::UserIsOnline;
    return business;
}

}  // namespace

http::Router& Load(http::Router& router, const std::vector<http::Middleware>& extra) {
    for (auto& m : http::StandardChain()) router.Use(std::move(m));
    for (const auto& m : extra) router.Use(m);
    router.Use(RefuseConnectWhileDraining);
    router.NoRoute(http::IncorrectRouter);

    router.Upgrade("/connect", gateway::Index(gatewayBusiness()));
    router.Group("/api/bs").POST("/perform", dispatch::PerformEndpoint, dispatch::PerformPlacement);
    router.Group("/api/nt").POST("/notify", dispatch::NotifyEndpoint);
    router.Body("POST", "/api/nt/notify", dispatch::OperatorBody("nt.secret"));
    router.Group("/api/test").POST("/change_amount", dispatch::ChangeAmountEndpoint);
    router.Body("POST", "/api/test/change_amount", dispatch::OperatorBody("admin.secret"));

    auto check = router.Group("/check");
    check.GET("/ping", [](http::Context& ctx) { ctx.String(200, "ping"); });
    check.GET("/ready", ReadyEndpoint);
    return router;
}

}  // namespace qznn::app
