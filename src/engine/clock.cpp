/*
 * Implements the engine's clock on the system clock and the process runtime, handing each wait
 * straight to the queue's own timed take.
 */
#include "engine/clock.hpp"

#include "lib/runtime.hpp"

namespace qznn::engine {
namespace {

class SystemClock : public Clock {
  public:
    int64_t NowUnix() override {
        // The cast drops the fraction: 12.9 seconds reads as 12.
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    boost::asio::awaitable<std::optional<bool>> Take(lib::Rendezvous& queue, Duration timeout) override {
        return queue.Take(timeout);
    }
    boost::asio::any_io_executor Executor() override {
        return lib::Runtime::Instance().Rooms().get_executor();
    }
};

}  // namespace

std::shared_ptr<Clock> Clock::System() {
    // The clock has no state, so separate instances behave alike.
    return std::make_shared<SystemClock>();
}

}  // namespace qznn::engine
