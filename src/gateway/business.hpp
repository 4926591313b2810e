// What the gateway asks of the business side. src/app wires these in, so the gateway links
// neither the engine nor the store: the two sides meet only through the forwarded request.
#pragma once

#include "wire/user.hpp"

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
};

}  // namespace qznn::gateway
