// The engine's time: the status times it shows and the waits of the round phases. The process runs
// on the system clock; tests give the engine a clock they move by hand, so a phase ends when the
// test says, not after real seconds.
#pragma once

#include "lib/rendezvous.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace qznn::engine {

class Clock {
  public:
    using Duration = std::chrono::steady_clock::duration;
    virtual ~Clock() = default;

    // Unix seconds now.
    virtual int64_t NowUnix() = 0;
    // The value signalled on `queue`, or nullopt once `timeout` has passed on this clock or the
    // queue is closed.
    virtual boost::asio::awaitable<std::optional<bool>> Take(lib::Rendezvous& queue, Duration timeout) = 0;
    // The pool under the rooms' lanes (Game::LaneOf): round tasks and the requests of a room run
    // on a strand of it, and its threads may block on the engine's locks and the database.
    virtual boost::asio::any_io_executor Executor() = 0;

    // The system clock, steady timers and `rooms`, the process's room pool (lib::Runtime::Rooms).
    static std::shared_ptr<Clock> System(boost::asio::any_io_executor rooms);
};

}  // namespace qznn::engine
