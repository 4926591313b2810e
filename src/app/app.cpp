#include "app/app.hpp"

#include "app/routes.hpp"
#include "deal/hash_chain.hpp"
#include "engine/round/stranded.hpp"
#include "gateway/ws_session.hpp"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "store/game_order.hpp"
#include "store/open_log.hpp"
#include "store/redis.hpp"

#include <chrono>
#include <utility>

namespace qznn::app {

App::App(AppOptions options)
    : options_(std::move(options)), db_(std::make_unique<store::Database>(store::ConfiguredOptions())) {
    // The engine is made with the process, not on its first request: every executor, the database
    // handle and the push channel it is given exist by now; the database is opened in step 13.
    engine::Collaborators with;
    with.db = db_.get();
    with.pushes = engine::Outbox::PushChannel(registry_);
    with.clock = engine::Clock::System(runtime_.Rooms().get_executor());
    with.workers = runtime_.Workers().get_executor();
    with.presence = options_.presence;
    game_ = std::make_unique<engine::Game>(std::move(with));
    refresher_ = std::make_unique<deal::Refresher>(runtime_.Workers().get_executor());
    client_ = std::make_unique<http::Client>(runtime_.Io().get_executor(), runtime_.Workers().get_executor());
    services_ = std::make_unique<dispatch::Services>(dispatch::Services{*game_, *db_, registry_});
}

App::~App() {
    Stop();
    stopListening();
    // No thread runs past here: the I/O, worker and room threads are joined and what was still
    // queued on them is destroyed while everything it refers to still exists.
    runtime_.Stop();
    drain_.reset();  // joins a drain that has called Stop
    for (lib::metrics::ScrapeHookId id : scrapeHooks_) lib::metrics::RemoveScrapeHook(id);
    store::CloseClient();
    metricsServer_.reset();
    server_.reset();
    router_.reset();
    services_.reset();
    client_.reset();
    refresher_.reset();
    game_.reset();
    db_.reset();
}

void App::StartPushChannel() {
    registry_.Init(runtime_.Workers().get_executor());
}

void App::StartServices() {
    router_ = std::make_shared<http::Router>();  // step 11
    Load(*router_, RouteComponents{*services_, runtime_, *client_}, options_.extraMiddleware);
    QLOG_INFO("debug: {}", lib::config::GetBool("is_debug"));  // step 12
    store::OpenOrFatal(*db_);                                  // step 13
    // Step 14. Errors are not checked here: the open-log table's own creation failure is fatal
    // inside its Init, and a missing orders table shows in the first statement that needs it.
    (void)store::GameOrder::Init(*db_);
    (void)store::GameOpenLogQP::Init(*db_);
    // Rounds a killed or crashed process left behind give their stakes back before anyone plays.
    engine::round::ReturnStrandedStakesAtStartUp(*db_, runtime_.Workers().get_executor());
    if (lib::Error err = store::InitClient()) QLOG_FATAL("{}", err.Message());  // step 15
    // Malformed secrets end start-up here, before anything is served.
    if (lib::Error err = gateway::ValidateConfig()) QLOG_FATAL("{}", err.Message());
    deal::RequireValidConfig();  // step 16
    refresher_->Start();
    engine::StartIdleRoomSweep(*game_, runtime_.Workers().get_executor(), std::chrono::minutes(1));
}

int App::Serve(const std::string& addr) {
    QLOG_INFO("启动服务器在 http address: {}", addr);  // step 17
    server_ = std::make_unique<http::Server>(router_, runtime_);
    // The metrics listener is separate so that scrapes never share the players' port.
    if (std::string metricsAddr = lib::config::GetString("metrics.addr"); !metricsAddr.empty()) {
        scrapeHooks_ = InstallScrapeHooks(*game_, *db_, registry_);
        metricsServer_ = std::make_unique<http::Server>(MetricsRouter(), runtime_);
        if (lib::Error merr = metricsServer_->Listen(metricsAddr)) QLOG_FATAL("metrics: {}", merr.Message());
        metricsServer_->Start();
        QLOG_INFO("metrics on http address: {}", metricsAddr);
    }
    drain_ = std::make_unique<Drain>(DrainTimeout(), runtime_, *game_, registry_, [this] { Stop(); });
    drain_->Install();
    // Steps 18 and 19.
    if (lib::Error err = server_->Listen(addr)) QLOG_FATAL("listen: {}\n", err.Message());
    port_.store(server_->Port());
    server_->Start();
    runtime_.StartIo();
    std::unique_lock lock(stopMu_);
    stopCv_.wait(lock, [this] { return stopRequested_; });
    return 0;
}

void App::Stop() {
    {
        std::lock_guard lock(stopMu_);
        stopRequested_ = true;
    }
    stopCv_.notify_all();
}

void App::stopListening() {
    if (server_) server_->Stop();
    if (metricsServer_) metricsServer_->Stop();
}

}  // namespace qznn::app
