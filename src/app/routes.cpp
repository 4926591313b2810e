#include "app/routes.hpp"

#include "dispatch/dispatch.hpp"
#include "gateway/ws_session.hpp"
#include "http/middleware.hpp"

namespace qznn::app {

http::Router& Load(http::Router& router, const std::vector<http::Middleware>& extra) {
    for (auto& m : http::StandardChain()) router.Use(std::move(m));
    for (const auto& m : extra) router.Use(m);
    router.NoRoute(http::IncorrectRouter);

    router.Upgrade("/connect", gateway::Index);
    router.Group("/api/bs").POST("/perform", dispatch::PerformEndpoint);

    auto check = router.Group("/check");
    check.GET("/ping", [](http::Context& ctx) { ctx.String(200, "ping"); });

    // Routes of the gateway ("/connect"), the business endpoint ("/api/bs/perform"), the
    // notification endpoint ("/api/nt/notify") and the balance endpoint
    // ("/api/test/change_amount") are added here as those handlers land.
    return router;
}

}  // namespace qznn::app
