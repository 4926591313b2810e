#include "app/routes.hpp"

#include "app/operations.hpp"

#include "dispatch/admin.hpp"
#include "dispatch/dispatch.hpp"
#include "dispatch/notify.hpp"
#include "gateway/ws_session.hpp"
#include "http/middleware.hpp"

namespace qznn::app {

http::Router& Load(http::Router& router, const std::vector<http::Middleware>& extra) {
    for (auto& m : http::StandardChain()) router.Use(std::move(m));
    for (const auto& m : extra) router.Use(m);
    router.Use(RefuseConnectWhileDraining);
    router.NoRoute(http::IncorrectRouter);

    router.Upgrade("/connect", gateway::Index);
    router.Group("/api/bs").POST("/perform", dispatch::PerformEndpoint);
    router.Group("/api/nt").POST("/notify", dispatch::NotifyEndpoint);
    router.Group("/api/test").POST("/change_amount", dispatch::ChangeAmountEndpoint);

    auto check = router.Group("/check");
    check.GET("/ping", [](http::Context& ctx) { ctx.String(200, "ping"); });
    check.GET("/ready", ReadyEndpoint);
    return router;
}

}  // namespace qznn::app
