// Moving a blocking step (a bus fire, a database read) off the I/O threads.
#pragma once

#include "lib/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace qznn::gateway {

namespace detail {
// A plain function coroutine: its parameter lives in the coroutine frame. (A capturing lambda
// coroutine would keep only a pointer to the lambda, which co_spawn moves.)
template <class F>
auto invokeIn(F f) -> boost::asio::awaitable<decltype(f())> {
    co_return f();
}
}  // namespace detail

// Runs f on the worker pool; the awaiting coroutine resumes on its own executor with f's result
// (or f's exception).
template <class F>
auto OnWorkers(F f) -> boost::asio::awaitable<decltype(f())> {
    // Named, not temporaries of the co_await expression: g++ 12 mishandles the lifetime of
    // temporaries with non-trivial destructors there.
    boost::asio::awaitable<decltype(f())> task = detail::invokeIn(std::move(f));
    auto result = co_await boost::asio::co_spawn(lib::Runtime::Instance().Workers(), std::move(task),
                                                 boost::asio::use_awaitable);
    co_return result;
}

}  // namespace qznn::gateway
