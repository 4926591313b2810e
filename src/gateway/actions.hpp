// The gateway actions: each turns one decoded client frame into a business request posted to this
// process's business endpoint. None does game work or writes to the client; replies travel back
// through the user's outbound queue.
//
// Actions run on the connection's strand and await their post (3 s), so the frames of one
// connection are handled strictly in order without blocking a thread. Bus fires and database
// reads are moved to the worker pool.
#pragma once

#include "lib/error.hpp"
#include "push/connection.hpp"
#include "wire/user.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qznn::gateway {

// What a connection knows once a "connect" succeeded.
struct ConnContext {
    wire::User userModel;  // the account row as read at connect time
    uint64_t uniqueIndex = 0;
};
using ConnCtx = std::optional<ConnContext>;

// The context for logs: the user record with its token masked, and the counter value.
std::string DescribeContext(const ConnCtx& ctx);

// connection, the frame's plain JSON text, the connection's context. An action's error is logged by
// the read loop with the frame.
using HandleFunc =
    std::function<boost::asio::awaitable<lib::Error>(push::ConnectionPtr, std::string, const ConnCtx&)>;

inline constexpr std::chrono::seconds kPostTimeout{3};
inline constexpr std::string_view kPerformPath = "/api/bs/perform";
// The reply to a perform frame too large to forward (the business endpoint takes 64 KiB bodies).
inline constexpr std::string_view kRequestTooLargeText = "参数错误,请求过大";
// The reply to a perform frame with text that is not UTF-8 (its once comes back in the reply, its
// other members reach the logs and the business side).
inline constexpr std::string_view kRequestNotUtf8Text = "参数错误,请求不是有效的UTF-8文本";

struct Business;

boost::asio::awaitable<lib::Error> GameConnect(const Business& business, push::ConnectionPtr conn,
                                               std::string body, const ConnCtx& ctx);
// GameConnect, unless the server is overloaded (lib/overload.hpp) and the user is not online: a
// new player is then refused with the busy text, written to the connection at once, and the
// connection closed. A player still online (a reconnect) goes on as usual.
HandleFunc ConnectUnlessOverloaded(std::shared_ptr<const Business> business);
boost::asio::awaitable<lib::Error> GamePingMessage(const Business& business, push::ConnectionPtr conn,
                                                   std::string body, const ConnCtx& ctx);
// Throws std::logic_error on a connection without context (the per-frame guard drops the frame).
boost::asio::awaitable<lib::Error> Perform(const Business& business, push::ConnectionPtr conn,
                                           std::string body, const ConnCtx& ctx);
boost::asio::awaitable<lib::Error> GameDisconnect(const Business& business, push::ConnectionPtr conn,
                                                  std::string body, const ConnCtx& ctx);

}  // namespace qznn::gateway
