// The refresher of the chain cache: builds today's, yesterday's and tomorrow's chains at once, then
// checks again every 900 s, so a date's chain is there from the day before (a chain depends only
// on the seed prefix and the date), and sweeps the chain cache every kChainSweep. Passes run on the given
// executor (the worker pool) from a timer, never on a thread of their own.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace qznn::deal {

inline constexpr auto kRefreshInterval = std::chrono::seconds(900);

class Refresher {
  public:
    using WallNow = std::function<std::chrono::system_clock::time_point()>;

    // `now` is injectable so tests move the date instead of waiting for midnight.
    explicit Refresher(boost::asio::any_io_executor executor, WallNow now = {},
                       std::chrono::steady_clock::duration interval = kRefreshInterval);
    // Stops the timer; waits for a pass in progress.
    ~Refresher();
    Refresher(const Refresher&) = delete;
    Refresher& operator=(const Refresher&) = delete;

    // Posts the first pass at once, then one pass every interval. Call once.
    void Start();
    // One pass on the calling thread: cacheHash of today, today minus 24 h and today plus 24 h.
    void RunOnce();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qznn::deal
