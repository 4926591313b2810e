// The WebSocket gateway at GET /connect: one read loop per connection, a coroutine on the
// connection's strand. Frames of one connection are decoded and handled strictly one after
// another; nothing here writes to the client (pushes go through the user's outbound queue).
#pragma once

#include "gateway/business.hpp"
#include "http/context.hpp"

#include <cstddef>

namespace qznn::gateway {

// A client message larger than this ends its connection like a read error, so one client cannot
// make the server hold any amount of memory.
inline constexpr std::size_t kReadLimit = 1u << 20;

// The upgrade handler of GET /connect, asking `business` what only the business side knows. It
// starts each connection's read loop on the stream's strand and returns at once; the loop owns
// the connection from then on.
http::UpgradeHandler Index(Business business);

}  // namespace qznn::gateway
