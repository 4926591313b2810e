#include "lib/rendezvous.hpp"

#include "lib/detached.hpp"
#include "lib/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace qznn::lib {
namespace asio = boost::asio;

namespace {

// The coroutines that touch the channel run on its strand and own a reference to the queue, so
// the queue outlives every operation in flight.
asio::awaitable<bool> sendOn(std::shared_ptr<Rendezvous> self, auto* channel, bool value) {
    auto [ec] =
        co_await channel->async_send(boost::system::error_code{}, value, asio::as_tuple(asio::use_awaitable));
    (void)self;
    // channel_closed (sent after Close) and channel_cancelled (waiting when Close came) both mean
    // the value was discarded, which is not an error for a signal.
    co_return !ec;
}

asio::awaitable<std::optional<bool>> takeOn(std::shared_ptr<Rendezvous> self, auto* channel,
                                            Rendezvous::Deadline deadline) {
    using namespace asio::experimental::awaitable_operators;
    (void)self;
    auto result = co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) || deadline());
    if (result.index() == 0) {
        auto [ec, value] = std::get<0>(result);
        if (!ec) co_return value;
    }
    co_return std::nullopt;
}

Rendezvous::Deadline steadyDeadline(Rendezvous::Duration timeout) {
    return [timeout]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    };
}

}  // namespace

Rendezvous::Rendezvous(Executor executor) : strand_(asio::make_strand(executor)), channel_(strand_, 0) {}

std::shared_ptr<Rendezvous> Rendezvous::Make(Executor executor) {
    return std::make_shared<Rendezvous>(std::move(executor));
}

asio::awaitable<bool> Rendezvous::Send(bool value) {
    return asio::co_spawn(strand_, sendOn(shared_from_this(), &channel_, value), asio::use_awaitable);
}

asio::awaitable<std::optional<bool>> Rendezvous::Take(Duration timeout) {
    return TakeUntil(steadyDeadline(timeout));
}

asio::awaitable<std::optional<bool>> Rendezvous::TakeUntil(Deadline deadline) {
    return asio::co_spawn(strand_, takeOn(shared_from_this(), &channel_, std::move(deadline)),
                          asio::use_awaitable);
}

void Rendezvous::Signal(bool value) {
    asio::co_spawn(strand_, sendOn(shared_from_this(), &channel_, value), LogEscape{"rendezvous signal"});
}

bool Rendezvous::SendBlocking(bool value) {
    return asio::co_spawn(strand_, sendOn(shared_from_this(), &channel_, value), asio::use_future).get();
}

std::optional<bool> Rendezvous::TakeBlocking(Duration timeout) {
    return asio::co_spawn(strand_, takeOn(shared_from_this(), &channel_, steadyDeadline(timeout)),
                          asio::use_future)
        .get();
}

void Rendezvous::Close() {
    open_.store(false);
    // Posted, never waited for: the caller may hold the engine lock while every worker waits for it.
    // The strand runs jobs in order, so an operation started after Close sees the channel closed.
    asio::post(strand_, [self = shared_from_this()] {
        // cancel() ends the waiting sends (channel_cancelled) and takes; close() then refuses new ones.
        self->channel_.cancel();
        self->channel_.close();
    });
}

bool Rendezvous::IsOpen() const {
    return open_.load();
}

}  // namespace qznn::lib
