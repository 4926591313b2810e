// Running a blocking step on another executor from a coroutine, which waits without a thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace qznn::lib {

namespace detail {
// A plain function coroutine: its parameter lives in the coroutine frame. (A capturing lambda
// coroutine would keep only a pointer to the lambda, which co_spawn moves.)
template <class F>
auto invokeIn(F f) -> boost::asio::awaitable<decltype(f())> {
    co_return f();
}
}  // namespace detail

// Runs f on `executor` (a pool, a strand); the awaiting coroutine resumes on its own executor with
// f's result (or f's exception).
template <class Executor, class F>
auto RunOn(Executor executor, F f) -> boost::asio::awaitable<decltype(f())> {
    // Named, not temporaries of the co_await expression: g++ 12 mishandles the lifetime of
    // temporaries with non-trivial destructors there.
    using T = decltype(f());
    boost::asio::awaitable<T> task = detail::invokeIn(std::move(f));
    if constexpr (std::is_void_v<T>) {
        co_await boost::asio::co_spawn(std::move(executor), std::move(task), boost::asio::use_awaitable);
    } else {
        T result =
            co_await boost::asio::co_spawn(std::move(executor), std::move(task), boost::asio::use_awaitable);
        co_return result;
    }
}

}  // namespace qznn::lib
