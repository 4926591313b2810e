// An unbuffered signal queue of one boolean: a send completes only when a taker has taken the value.
//
// Senders and takers are C++20 coroutines (or OS threads through the blocking forms); none of them
// holds a thread while waiting. A taker waits with a time-out. Closing ends every waiting send
// quietly (it reports false, no error); later sends return false at once and later takes find
// nothing, so a value sent for one round can never be taken in a later one: each round gets fresh
// queues. All channel work runs on one strand of the given executor (the worker pool by default).
// Always held by shared_ptr; every operation keeps the queue alive until it completes. Thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qznn::lib {

class Rendezvous : public std::enable_shared_from_this<Rendezvous> {
  public:
    using Executor = boost::asio::any_io_executor;
    using Duration = std::chrono::steady_clock::duration;

    static std::shared_ptr<Rendezvous> Make(Executor executor);

    // True once a taker has taken the value; false when the queue is (or gets) closed first.
    boost::asio::awaitable<bool> Send(bool value = true);
    // The value sent, or nullopt when the time-out passes or the queue is closed first.
    boost::asio::awaitable<std::optional<bool>> Take(Duration timeout);
    // The same with the time-out given as a wait of its own (a clock other than the steady one): the
    // take ends when `deadline`'s awaitable completes, which runs on the queue's strand and is
    // cancelled when a value comes first.
    using Deadline = std::function<boost::asio::awaitable<void>()>;
    boost::asio::awaitable<std::optional<bool>> TakeUntil(Deadline deadline);

    // Starts a short task on the queue's executor that sends `value` and ends; it ends quietly when
    // the queue is closed before anyone takes the value. Never blocks the caller.
    void Signal(bool value = true);

    // Blocking forms for OS threads. Never call them from a coroutine or from a thread the queue's
    // executor needs to make progress.
    bool SendBlocking(bool value = true);
    std::optional<bool> TakeBlocking(Duration timeout);

    // Discards waiting sends and ends waiting takes; idempotent; never blocks. Operations started
    // after it returns find the queue closed.
    void Close();
    bool IsOpen() const;

    explicit Rendezvous(Executor executor);  // use Make

  private:
    using Strand = boost::asio::strand<Executor>;
    using Channel = boost::asio::experimental::channel<Strand, void(boost::system::error_code, bool)>;

    Strand strand_;
    Channel channel_;  // touched only on strand_
    std::atomic<bool> open_{true};
};

}  // namespace qznn::lib
