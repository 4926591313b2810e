// Moving a blocking step (a bus fire, a database read) off the I/O threads.
#pragma once

#include "lib/run_on.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace qznn::gateway {

// Runs f on the worker pool `workers`; the awaiting coroutine resumes on its own executor with f's
// result (or f's exception).
template <class F>
auto OnWorkers(const boost::asio::any_io_executor& workers, F f) -> boost::asio::awaitable<decltype(f())> {
    return lib::RunOn(workers, std::move(f));
}

}  // namespace qznn::gateway
