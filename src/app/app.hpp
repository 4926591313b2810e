// The process and its components. main makes one App (app::Run); a test may make several in turn.
//
// The App owns, in the order they are made and started: the runtime (its executors and threads),
// the push channel (bus and online registry), the database, the engine, the deal chains'
// refresher, the gateway's HTTP client, the business services, the routes and the listeners with
// the drain. It hands each component what it needs as constructor arguments; nothing below
// src/app reaches another component through a global. Stopping goes the other way: the listeners
// close, the runtime's threads are joined and the handlers still queued on them are destroyed,
// then the components go in reverse order, so no thread is left and none outlives what it uses.
#pragma once

#include "app/operations.hpp"
#include "deal/refresher.hpp"
#include "dispatch/dispatch.hpp"
#include "engine/game.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "lib/error.hpp"
#include "lib/runtime.hpp"
#include "push/event_manager.hpp"
#include "push/online_registry.hpp"
#include "store/database.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qznn::app {

struct AppOptions {
    // The engine's presence (the process: 60 s lifetime, a sweep every 120 s on the workers).
    engine::PresenceOptions presence;
    // Middleware installed after the standard chain (tests).
    std::vector<http::Middleware> extraMiddleware;
};

class App {
  public:
    // Makes the runtime: its worker and room threads start; the I/O threads start with Serve.
    explicit App(AppOptions options = {});
    // Stop, then every component in reverse order of making.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Start-up step 6: the online registry's listeners and sweep, before any connection can come.
    void StartPushChannel();
    // Steps 11 and 13 to 16 with what goes with them: the routes, the database (fatal when it
    // cannot be opened), the tables and the stakes stranded by an earlier process, Redis, the
    // secrets' check, the engine with its idle-room sweep, the deal chains' refresher. The line
    // of step 12 is logged between the routes and the database, as ever.
    void StartServices();
    // Steps 17 to 19: listens on `addr` (and the metrics listener on metrics.addr when set),
    // installs the drain and serves until Stop or the drain's end. A listener that cannot listen
    // is fatal ("listen: ..."). Returns the exit status, 0.
    int Serve(const std::string& addr);
    // Makes Serve return; from any thread, at any time, more than once.
    void Stop();

    // The port the players' listener bound, once Serve listens; 0 before.
    std::uint16_t Port() const { return port_.load(); }

    lib::Runtime& Runtime() { return runtime_; }
    push::OnlineRegistry& Registry() { return registry_; }
    store::Database& Db() { return *db_; }
    engine::Game& Game() { return *game_; }

  private:
    void stopListening();

    AppOptions options_;
    lib::Runtime runtime_;  // made first: every executor below is its; destroyed last
    push::EventManager bus_;
    push::OnlineRegistry registry_{bus_};
    std::unique_ptr<store::Database> db_;
    std::unique_ptr<engine::Game> game_;
    std::unique_ptr<deal::Refresher> refresher_;
    std::unique_ptr<http::Client> client_;
    std::unique_ptr<dispatch::Services> services_;
    std::shared_ptr<http::Router> router_;
    std::unique_ptr<http::Server> server_;
    std::unique_ptr<http::Server> metricsServer_;
    std::vector<lib::metrics::ScrapeHookId> scrapeHooks_;
    std::unique_ptr<Drain> drain_;

    std::atomic<std::uint16_t> port_{0};
    std::mutex stopMu_;
    std::condition_variable stopCv_;
    bool stopRequested_ = false;
};

}  // namespace qznn::app
