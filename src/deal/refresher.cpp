#include "deal/refresher.hpp"

#include "deal/hash_chain.hpp"
#include "lib/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <mutex>

namespace qznn::deal {

struct Refresher::State {
    State(boost::asio::any_io_executor ex, WallNow n, std::chrono::steady_clock::duration i)
        : executor(ex), timer(ex), now(std::move(n)), interval(i) {}

    boost::asio::any_io_executor executor;
    std::mutex runMu;  // held for a whole pass and for arming or cancelling the timer
    bool stopped = false;
    boost::asio::steady_timer timer;
    WallNow now;
    std::chrono::steady_clock::duration interval;
    std::chrono::steady_clock::time_point swept = std::chrono::steady_clock::now();

    void Pass() {
        const auto at = now ? now() : std::chrono::system_clock::now();
        // A failed pass must not end the refresher: the next one retries.
        try {
            cacheHash(LocalDate(at));
            cacheHash(LocalDate(at - std::chrono::hours(24)));
            // Ahead of midnight, so the new day's first round finds its chain.
            cacheHash(LocalDate(at + std::chrono::hours(24)));
        } catch (const std::exception& e) {
            QLOG_ERROR("hash chain refresh failed: {}", e.what());
        }
        // Expired chains are already invisible; the sweep gives their memory back.
        if (std::chrono::steady_clock::now() - swept >= kChainSweep) {
            ChainCache().Sweep();
            swept = std::chrono::steady_clock::now();
        }
    }

    // Caller holds runMu.
    static void Arm(const std::shared_ptr<State>& st) {
        // Counted from the end of the pass: with 900 s and a pass of 3 s, passes start 903 s
        // apart.
        st->timer.expires_after(st->interval);
        st->timer.async_wait([weak = std::weak_ptr<State>(st)](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto s = weak.lock()) RunAndArm(s);
        });
    }

    static void RunAndArm(const std::shared_ptr<State>& st) {
        std::lock_guard run(st->runMu);
        if (st->stopped) return;
        st->Pass();
        Arm(st);
    }
};

Refresher::Refresher(boost::asio::any_io_executor executor, WallNow now,
                     std::chrono::steady_clock::duration interval)
    : state_(std::make_shared<State>(std::move(executor), std::move(now), interval)) {}

Refresher::~Refresher() {
    // The guard is released at the end of this body, before state_ is destroyed.
    std::lock_guard run(state_->runMu);
    state_->stopped = true;
    state_->timer.cancel();
}

void Refresher::Start() {
    boost::asio::post(state_->executor, [weak = std::weak_ptr<State>(state_)] {
        if (auto s = weak.lock()) State::RunAndArm(s);
    });
}

void Refresher::RunOnce() {
    std::lock_guard run(state_->runMu);
    state_->Pass();
}

}  // namespace qznn::deal
