// The WebSocket gateway at GET /connect: one read loop per connection on the connection's strand
// (a plain read while idle, a coroutine while a message is handled). Frames of one connection are
// decoded and handled strictly one after another; nothing here writes to the client (pushes go
// through the user's outbound queue).
#pragma once

#include "gateway/business.hpp"
#include "http/context.hpp"
#include "lib/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstddef>
#include <string>

namespace qznn::gateway {

// A client message larger than this ends its connection like a read error, so one client cannot
// make the server hold any amount of memory.
inline constexpr std::size_t kReadLimit = 1u << 20;

// How long a connection may take over each step. An authenticated connection may sit idle for any
// time between messages (the presence ping governs it); nothing else waits without a bound.
struct WsTimeouts {
    // To write the upgrade reply.
    std::chrono::milliseconds handshake = std::chrono::seconds(30);
    // For each message while the connection has no user yet (its connect frame has not
    // succeeded): a client sends its connect frame at once.
    std::chrono::milliseconds anonymousIdle = std::chrono::seconds(60);
    // From the first bytes of a message to its last; client messages are a few hundred bytes.
    std::chrono::milliseconds message = std::chrono::seconds(60);
};
// Applies to connections opened from then on (tests shorten them).
void SetTimeouts(const WsTimeouts& timeouts);
WsTimeouts Timeouts();

// The gateway's settings as start-up checks them: ws.aes_key must be 16 bytes (the AES-128 key),
// or every frame would fail. The error names the setting, never its value; none when they are
// sound.
lib::Error ValidateConfig();

// The upgrade handler of GET /connect, asking `business` what only the business side knows. It
// starts each connection's read loop on the stream's strand and returns at once; the loop owns
// the connection from then on.
http::UpgradeHandler Index(Business business);

}  // namespace qznn::gateway
