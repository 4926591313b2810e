// A clock the test moves: the round phases' time-outs end when the test advances it past them, never
// after real seconds. The round tasks still run on the real room pool, on their rooms' lanes.
#pragma once

#include "../common/process_parts.hpp"
#include "engine/clock.hpp"
#include "lib/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <map>
#include <mutex>

namespace qznn::engine::testing {

class VirtualClock : public Clock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    int64_t NowUnix() override {
        std::lock_guard<std::mutex> lock(mu_);
        return kStartUnix + std::chrono::duration_cast<std::chrono::seconds>(now_ - TimePoint()).count();
    }
    boost::asio::awaitable<std::optional<bool>> Take(lib::Rendezvous& queue, Duration timeout) override {
        return queue.TakeUntil([this, timeout] { return sleep(timeout); });
    }
    boost::asio::any_io_executor Executor() override { return testparts::Runtime().Rooms().get_executor(); }

    TimePoint SteadyNow() {
        std::lock_guard<std::mutex> lock(mu_);
        return now_;
    }
    // Moves time on: every wait whose end has come ends, on its own executor, soon after.
    void Advance(Duration d) {
        std::lock_guard<std::mutex> lock(mu_);
        now_ += d;
        for (auto it = waits_.begin(); it != waits_.end();) {
            if (it->second.end > now_) {
                ++it;
                continue;
            }
            boost::asio::post(it->second.timer->get_executor(), [t = it->second.timer] { t->cancel(); });
            it = waits_.erase(it);
        }
        changed_.notify_all();
    }
    // How many waits have begun on this clock so far; each phase of a round is one, whether it
    // ends at its time-out or earlier on its signal.
    uint64_t Begun() {
        std::lock_guard<std::mutex> lock(mu_);
        return next_;
    }
    // Blocks (real time, at most `limit`) until `n` waits have begun.
    bool AwaitBegun(uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mu_);
        return changed_.wait_for(lock, limit, [&] { return next_ >= n; });
    }

  private:
    static constexpr int64_t kStartUnix = 1'800'000'000;
    struct Wait {
        TimePoint end;
        std::shared_ptr<boost::asio::steady_timer> timer;
    };

    // Runs on the queue's strand: Advance's cancel is posted there, so it cannot come before the
    // timer's wait has begun.
    boost::asio::awaitable<void> sleep(Duration d) {
        auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                                 TimePoint::max());
        uint64_t id = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            id = ++next_;
            waits_.emplace(id, Wait{now_ + d, timer});
            changed_.notify_all();
        }
        co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        std::lock_guard<std::mutex> lock(mu_);
        if (waits_.erase(id) != 0) changed_.notify_all();  // the signal came first
    }

    std::mutex mu_;
    std::condition_variable changed_;
    TimePoint now_{std::chrono::hours(1)};  // any start will do; the presence cache reads it too
    uint64_t next_ = 0;
    std::map<uint64_t, Wait> waits_;
};

}  // namespace qznn::engine::testing
