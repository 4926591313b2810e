/*
 * Supplies the process's real clock: wall-clock seconds for the times shown, and the queue's own
 * timed wait for the round phases.
 */
#include "engine/clock.hpp"

namespace qznn::engine {
namespace {

class SystemClock : public Clock {
  public:
    explicit SystemClock(boost::asio::any_io_executor rooms) : rooms_(std::move(rooms)) {}
    int64_t NowUnix() override {
        // The cast drops the fraction, so a time 12.9 seconds after the epoch reads 12.
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    boost::asio::awaitable<std::optional<bool>> Take(lib::Rendezvous& queue, Duration timeout) override {
        return queue.Take(timeout);
    }
    boost::asio::any_io_executor Executor() override { return rooms_; }

  private:
    boost::asio::any_io_executor rooms_;
};

}  // namespace

std::shared_ptr<Clock> Clock::System(boost::asio::any_io_executor rooms) {
    return std::make_shared<SystemClock>(std::move(rooms));
}

}  // namespace qznn::engine
