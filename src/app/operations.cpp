/*
 * Answers readiness probes, publishes figures at each metrics scrape and carries out the shutdown
 * drain. CheckReady serves both the HTTP endpoint and a scrape hook, so probe and metric follow
 * the same rule. In the drain, a signal handler only counts signals and starts one thread; that
 * thread waits for rounds to end, abandons what is left, disconnects the players and then calls
 * the owner's callback. Handler and thread share a State kept alive by shared_ptr, while the
 * engine and the registry are plain references that must outlive both.
 */
#include "app/operations.hpp"

#include "deal/hash_chain.hpp"
#include "engine/game.hpp"
#include "engine/round/round.hpp"
#include "game.pb.h"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "lib/metrics.hpp"
#include "lib/runtime.hpp"
#include "push/online_registry.hpp"
#include "push/online_user.hpp"
#include "push/sender.hpp"
#include "store/database.hpp"

#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace qznn::app {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until done() or the deadline, looking every 50 ms; returns done().
template <class F>
bool waitFor(F&& done, Clock::time_point deadline) {
    while (!done()) {
        // Asked once more at the deadline, since the condition may have come true after the loop's
        // own test.
        if (Clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string_view roomStatusLabel(engine::RoomStatus s) {
    switch (s) {
        case engine::RoomStatusWait:
            return "wait";
        case engine::RoomStatusReady:
            return "ready";
        case engine::RoomStatusChooseMaster:
            return "choose_master";
        case engine::RoomStatusChooseMul:
            return "choose_mul";
        case engine::RoomStatusOpen:
            return "open";
    }
    // Reached only by a value outside the five cases; it gets a label too rather than an empty
    // one.
    return "wait";
}

// The players' port says only "database unavailable": the client library's text names the
// database's address and account. The operator gets that text in the log, once each time it
// changes (probes come every few seconds), and its error number in a metric.
void noteDatabase(const lib::Error& err) {
    struct Last {
        std::mutex mu;
        std::string failure;  // empty while the database answers
    };
    static auto* last = new Last();  // never destroyed: probes may come while the process exits
    std::lock_guard lock(last->mu);
    // 0 means the database answers, a nonzero code is passed on as it is, and -1 stands for a
    // failure that carries no code, so it can't be mistaken for success.
    lib::metrics::SetReadyDatabaseError(!err              ? 0
                                        : err.Code() != 0 ? static_cast<std::int64_t>(err.Code())
                                                          : -1);
    const std::string failure = err ? err.Message() : "";
    // Comparing, logging and storing happen under one lock, so two probes that meet the same new
    // failure at once log it once.
    if (failure == last->failure) return;
    if (err)
        QLOG_ERROR("readiness: {}: {}", kDatabaseUnavailable, failure);
    else
        QLOG_INFO("readiness: the database answers again");
    last->failure = failure;
}

}  // namespace

Readiness CheckReady(engine::Game& game, store::Database& db) {
    // Tested first, so a draining server answers without querying the database, and the database
    // metric keeps its last value.
    if (game.Draining()) return {false, "draining"};
    std::vector<store::Row> rows;
    lib::Error err = db.Query("SELECT 1", {}, rows);
    noteDatabase(err);
    if (err) return {false, std::string(kDatabaseUnavailable)};
    // The date is the local one and is taken anew on each call: past local midnight the server is
    // ready only if the new day's chain is already held.
    const std::string today = deal::LocalDate(std::chrono::system_clock::now());
    if (!deal::ChainCache().Get(deal::ChainKey(today))) return {false, "no deal chain for " + today};
    return {true, ""};
}

void ReadyEndpoint(engine::Game& game, store::Database& db, http::Context& ctx) {
    Readiness r = CheckReady(game, db);
    if (r.ready)
        ctx.String(200, "ready");
    else
        ctx.String(503, r.reason);
}

// Returning true lets the request go on; false means the reply is already written. Only the exact
// path /connect is refused, so other requests still get through while rounds finish.
bool RefuseConnectWhileDraining(engine::Game& game, http::Context& ctx, const http::Next&) {
    if (!game.Draining() || ctx.Path() != "/connect") return true;
    lib::metrics::ConnectionRefused("draining");
    ctx.String(503, "draining");
    return false;
}

std::shared_ptr<const http::Router> MetricsRouter() {
    auto router = std::make_shared<http::Router>();
    router->GET("/metrics", [](http::Context& ctx) {
        ctx.String(200, lib::metrics::Text());
        // Set after the body, so this value replaces whatever content type the reply had by then.
        ctx.Resp().set(boost::beast::http::field::content_type, std::string(lib::metrics::kContentType));
    });
    return router;
}

std::vector<lib::metrics::ScrapeHookId> InstallScrapeHooks(engine::Game& game, store::Database& db,
                                                           push::OnlineRegistry& registry) {
    std::vector<lib::metrics::ScrapeHookId> hooks;
    hooks.push_back(lib::metrics::AddScrapeHook([&game] {
        std::int64_t counts[6] = {};
        {
            // The engine's lock is held only while counting; the metrics are set after it is
            // released.
            std::lock_guard<lib::WatchedMutex> lock(game.locker);
            for (const auto& [id, room] : game.RoomMap) {
                const auto s = static_cast<std::size_t>(room.Status);
                // A status serves directly as the index, so slot 0 stays unused. A negative value
                // would turn into a huge unsigned one and fail the upper bound.
                if (s >= 1 && s <= 5) ++counts[s];
            }
        }
        // Every label is written at each scrape, zeros included, so a status whose last room has
        // gone drops back to 0.
        for (int s = 1; s <= 5; ++s)
            lib::metrics::SetRooms(roomStatusLabel(static_cast<engine::RoomStatus>(s)), counts[s]);
    }));
    hooks.push_back(lib::metrics::AddScrapeHook([&registry] {
        const std::vector<std::uint32_t> users = registry.GetAllUser();
        std::int64_t total = 0, largest = 0, frames = 0, deepest = 0;
        for (std::uint32_t id : users) {
            // A player may leave between the listing and this lookup; it then adds nothing to the
            // queues but still counts as online below. With queues of 300 and 500 bytes, total is
            // 800 and largest 500.
            if (auto user = registry.Find(id)) {
                const push::OnlineUser::Backlog waiting = user->Waiting();
                const auto bytes = static_cast<std::int64_t>(waiting.bytes);
                const auto queued = static_cast<std::int64_t>(waiting.frames);
                total += bytes;
                largest = std::max(largest, bytes);
                frames += queued;
                deepest = std::max(deepest, queued);
            }
        }
        lib::metrics::SetPlayersOnline(static_cast<std::int64_t>(users.size()));
        lib::metrics::SetPushQueueBytes(total, largest);
        lib::metrics::SetPushQueueFrames(frames, deepest);
    }));
    hooks.push_back(lib::metrics::AddScrapeHook([&game, &db] {
        lib::metrics::SetChainDays(static_cast<std::int64_t>(deal::ChainCache().Size()));
        // Each scrape therefore runs the database probe too, and may log a change in the
        // database's state.
        lib::metrics::SetReady(CheckReady(game, db).ready);
        lib::metrics::SetDraining(game.Draining());
    }));
    return hooks;
}

std::chrono::seconds DrainTimeout() {
    const int64_t s = lib::config::GetInt("drain.timeout_s");
    return std::chrono::seconds(s > 0 ? s : 60);
}

struct Drain::State {
    State(std::chrono::seconds t, lib::Runtime& runtime, engine::Game& g, push::OnlineRegistry& r,
          std::function<void()> d)
        : timeout(t), signals(runtime.Io(), SIGTERM, SIGINT), game(g), registry(r), done(std::move(d)) {}

    std::chrono::seconds timeout;
    boost::asio::signal_set signals;
    engine::Game& game;
    push::OnlineRegistry& registry;
    std::function<void()> done;
    // Guards received and draining.
    std::mutex m;
    std::condition_variable cv;
    int received = 0;
    std::thread draining;  // made by the first signal, joined by ~Drain

    void arm(const std::shared_ptr<State>& self) {
        // One async_wait delivers one signal, so the handler arms itself again at its end. An
        // error, such as the cancel in ~Drain, ends the chain.
        signals.async_wait([self](const boost::system::error_code& ec, int signo) {
            if (ec) return;
            int n = 0;
            {
                std::lock_guard lock(self->m);
                n = ++self->received;
            }
            self->cv.notify_all();
            QLOG_WARN("drain: signal {} received ({})", signo,
                      n == 1 ? "draining" : "abandoning rounds in play");
            // Later signals only raise the count, so a second drain thread is never started.
            if (n == 1) {
                std::lock_guard lock(self->m);
                self->draining = std::thread([self] { self->run(); });
            }
            self->arm(self);
        });
    }

    // Off the I/O threads: it waits, and abandoning takes the engine lock and the database.
    void run() {
        // Comes before the first count of rounds, so that no new round can begin behind the wait.
        // With a timeout of 60 s the waits below add up to at most about 60 + 5 + 3 + 3 = 71 s,
        // besides the work between them.
        game.BeginDrain();
        lib::metrics::SetDraining(true);
        const auto deadline = Clock::now() + timeout;
        QLOG_WARN("drain: begun, {} rounds in play, deadline {} s", game.RoundsInPlay(), timeout.count());
        {
            std::unique_lock lock(m);
            // Only a signal notifies cv, so the end of the last round is noticed by the 100 ms
            // poll.
            while (received < 2 && game.RoundsInPlay() != 0 && Clock::now() < deadline)
                cv.wait_for(lock, std::chrono::milliseconds(100));
        }
        if (game.RoundsInPlay() != 0) {
            const int n = game.AbandonRoundsInPlay("服务器关闭");
            QLOG_WARN("drain: {} rounds abandoned, their stakes given back", n);
            // The result is ignored: after 5 s the drain goes on even if the count has not reached
            // zero.
            waitFor([this] { return game.RoundsInPlay() == 0; }, Clock::now() + std::chrono::seconds(5));
        }
        disconnectAll();
        QLOG_WARN("drain: done, exiting");
        lib::log::Flush();
        std::fflush(nullptr);
        // Serving ends; the process then stops its components in order and returns from main.
        done();
    }

    // Every online player gets its Disconnect behind whatever its queue holds, then its connection
    // is closed with a WebSocket close once that is written.
    void disconnectAll() {
        const std::vector<std::uint32_t> users = registry.GetAllUser();
        for (std::uint32_t id : users) {
            gameproto::Disconnect notice;
            notice.set_userid(id);
            push::SendMsgToUserK(registry.Bus(), id, gameproto::NotifyTypeDisconnect, notice);
        }
        // A player who has left or whose user no longer runs counts as flushed, so it can't hold
        // up the others.
        auto flushed = [&] {
            for (std::uint32_t id : users)
                if (auto user = registry.Find(id); user && user->IsRunning() && user->UnsentBytes() != 0)
                    return false;
            return true;
        };
        // Bounded, so a client that reads slowly delays the exit by 3 s at most before its
        // connection is closed anyway.
        waitFor(flushed, Clock::now() + std::chrono::seconds(3));
        for (std::uint32_t id : users)
            if (auto user = registry.Find(id))
                if (auto conn = user->Conn()) conn->Close();
        const bool closed = waitFor([] { return lib::metrics::ConnectionsOpen() <= 0; },
                                    Clock::now() + std::chrono::seconds(3));
        QLOG_WARN("drain: {} players disconnected{}", users.size(),
                  closed ? "" : ", some connections still open");
    }
};

Drain::Drain(std::chrono::seconds timeout, lib::Runtime& runtime, engine::Game& game,
             push::OnlineRegistry& registry, std::function<void()> done)
    : state_(std::make_shared<State>(timeout, runtime, game, registry, std::move(done))) {}

Drain::~Drain() {
    boost::system::error_code ignored;
    // The pending handler holds a shared_ptr to the State that owns the signal set; cancelling
    // makes it return without arming again, which breaks that cycle.
    state_->signals.cancel(ignored);
    std::thread draining;
    {
        std::lock_guard lock(state_->m);
        // Moved out under the lock but joined outside it, because run() takes the same mutex and
        // would otherwise never finish. The join also means that done must not destroy the Drain
        // on the drain thread.
        draining = std::move(state_->draining);
    }
    if (draining.joinable()) draining.join();
}

void Drain::Install() {
    state_->arm(state_);
}

}  // namespace qznn::app
