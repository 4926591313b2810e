// Moving a blocking step (a bus fire, a database read) off the I/O threads.
#pragma once

#include "lib/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace qznn::gateway {

// Runs f on the worker pool; the awaiting coroutine resumes on its own executor with f's result
// (or f's exception).
template <class F>
auto OnWorkers(F f) -> boost::asio::awaitable<decltype(f())> {
    using R = decltype(f());
    co_return co_await boost::asio::co_spawn(
        lib::Runtime::Instance().Workers(), [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
        boost::asio::use_awaitable);
}

}  // namespace qznn::gateway
