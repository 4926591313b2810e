// What operators and other systems use besides the game: readiness, the metrics listener and the
// graceful drain on SIGTERM / SIGINT.
#pragma once

#include "engine/game.hpp"
#include "http/context.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "lib/metrics.hpp"
#include "lib/runtime.hpp"
#include "push/online_registry.hpp"
#include "store/database.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qznn::app {

// Whether the server can serve a round now: the database answers, today's deal chain is held and
// no drain has begun. reason is empty when ready, else a short text ("draining",
// kDatabaseUnavailable, "no deal chain for 2024-05-01"); the database's own error goes to the log
// and to a metric only.
inline constexpr std::string_view kDatabaseUnavailable = "database unavailable";
struct Readiness {
    bool ready = false;
    std::string reason;
};
Readiness CheckReady(engine::Game& game, store::Database& db);
// GET /check/ready: 200 "ready", or 503 with the reason.
void ReadyEndpoint(engine::Game& game, store::Database& db, http::Context& ctx);
// A middleware refusing GET /connect with 503 once the engine's drain has begun.
bool RefuseConnectWhileDraining(engine::Game& game, http::Context& ctx, const http::Next& next);

// The metrics listener's routes: GET /metrics (the Prometheus text) and the not-found reply.
std::shared_ptr<const http::Router> MetricsRouter();
// Registers the figures read at each scrape (players online, rooms, push queues, chains, ready);
// the caller removes the hooks before what they read goes.
std::vector<lib::metrics::ScrapeHookId> InstallScrapeHooks(engine::Game& game, store::Database& db,
                                                           push::OnlineRegistry& registry);

// The shutdown drain. The first SIGTERM or SIGINT begins it: new connects are refused (503), new
// rooms and rounds are refused with engine::kDrainingText, rounds in play finish. A second signal,
// or `timeout` after the first, abandons the rounds still in play with their stakes given back.
// Then every online player gets its Disconnect push and its connection is closed, the log is
// flushed and `done` is called, which ends serving: the process then stops its components and
// exits with status 0.
class Drain {
  public:
    Drain(std::chrono::seconds timeout, lib::Runtime& runtime, engine::Game& game,
          push::OnlineRegistry& registry, std::function<void()> done);
    // Stops listening and waits for a drain under way to end.
    ~Drain();
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

    // Listens for the signals on the runtime's I/O threads. Call once, before serving.
    void Install();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// drain.timeout_s, 60 when unset or not positive.
std::chrono::seconds DrainTimeout();

}  // namespace qznn::app
