// The bare server the WebSocket figures are compared with: what Boost.Beast gives with nothing of
// ours on top. One listener on 127.0.0.1 serves both kinds of peer: a WebSocket upgrade becomes an
// echo of every message (text stays text), any other request gets a small keep-alive HTTP/1.1
// reply (200 with a short JSON body to a POST, 405 otherwise).
//
// Each connection owns one read buffer and nothing else beyond Beast's stream; an upgraded
// connection drops the HTTP session it came from.
#pragma once

#include <boost/asio/io_context.hpp>

#include <string_view>

namespace qznn::floor {

// The body every POST is answered with.
inline constexpr std::string_view kPostReply = R"({"code":20000})";

// Starts accepting on 127.0.0.1:port (0: any free port) on io's threads and returns the bound
// port. Throws boost::system::system_error when the port cannot be bound.
unsigned short StartServer(boost::asio::io_context& io, unsigned short port);

}  // namespace qznn::floor
