// The completion of a coroutine nobody awaits.
//
// asio::detached drops a failure that escaped the coroutine without a trace; LogEscape writes it
// to the log as an error line naming the task, and the process goes on.
#pragma once

#include "lib/log.hpp"

#include <exception>
#include <string_view>

namespace qznn::lib {

struct LogEscape {
    std::string_view task;  // names the coroutine in the line: "http connection"

    template <class... Result>
    void operator()(std::exception_ptr failure, Result&&...) const {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            QLOG_ERROR("{} ended by a failure: {}", task, e.what());
        } catch (...) {
            QLOG_ERROR("{} ended by an unknown failure", task);
        }
    }
};

}  // namespace qznn::lib
