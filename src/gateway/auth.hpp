// Connect authentication: the token check that turns a "connect" frame into the connection's
// context, and the process-wide "unique_index" counter.
#pragma once

#include "gateway/actions.hpp"
#include "gateway/business.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace qznn::gateway {

// The credentials of a "connect" frame.
struct GameAuth {
    std::string Token;  // required
    std::string Once;   // required
};

// Atomically increments the process-wide counter and returns the new value (1 for the first
// successful connect after start).
uint64_t NextUniqueIndex();

// Checks the frame's token with `business` and, when it is good, runs handler with the new
// context. A failed check closes the connection.
struct AuthOutcome {
    ConnCtx ctx;     // the new context; none on a failed check
    lib::Error err;  // the check's error, or the handler's (then ctx is set all the same)
};
boost::asio::awaitable<AuthOutcome> GameAuthMiddleware(const Business& business, push::ConnectionPtr conn,
                                                       std::string body, HandleFunc handler);

}  // namespace qznn::gateway
