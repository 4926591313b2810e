// What the gateway asks of the business side, and what it runs on. src/app wires these in, so the gateway
// links neither the engine nor the store: the two sides meet only through the forwarded request.
#pragma once

#include "http/client.hpp"
#include "push/online_registry.hpp"
#include "wire/user.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <string_view>

namespace qznn::gateway {

// The account a connect frame's token names.
struct TokenCheck {
    bool valid = false;   // an enabled account holds the token
    bool failed = false;  // no account holds it, or the lookup failed (which has logged why)
    wire::User user;      // the account found, enabled or not
};

struct Business {
    // Looks the token up. Blocking (a database read): called on the worker pool.
    std::function<TokenCheck(std::string_view token)> accountByToken;
    // Whether the user still counts as online. A short lookup that never blocks: called on the
    // connection's strand after every frame.
    std::function<bool(uint32_t userID)> userIsOnline;

    // What the gateway runs on, from the process: the push channel its connection events are fired
    // on (the registry and its bus), the worker pool for those fires and the token checks, and the
    // pooled client of its posts to the business endpoint. They outlive every connection.
    push::OnlineRegistry* registry = nullptr;
    boost::asio::any_io_executor workers;
    http::Client* client = nullptr;
};

}  // namespace qznn::gateway
