// The HTTP listener: one coroutine per connection on its own strand, keep-alive, and the
// chain plus handler of every request run on the worker pool while the coroutine waits.
//
// No read, write or idle time-outs are set. A request whose route is an upgrade route is handed,
// after its chain, to that route's UpgradeHandler together with the connection.
#pragma once

#include "http/router.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qznn::http {

struct ServerConfig {
    std::size_t bodyLimit = 8 * 1024 * 1024;     // larger bodies are answered 413
    std::uint32_t headerLimit = 64 * 1024;       // larger headers are answered 431
};

// "host:port", "[v6]:port", ":port" (every interface) or "" (":80") into host and port texts.
// Returns an error text, empty on success.
std::string SplitListenAddress(std::string_view addr, std::string& host, std::string& port);

class Server {
public:
    // Accepts on the runtime's I/O threads and runs handlers on its worker pool.
    explicit Server(std::shared_ptr<const Router> router, ServerConfig config = {});
    // Accepts on io and runs handlers on workers (tests).
    Server(std::shared_ptr<const Router> router, boost::asio::io_context& io, boost::asio::any_io_executor workers,
           ServerConfig config = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens. Returns an error text (e.g. "listen tcp :80: bind: Permission denied"),
    // empty on success.
    std::string Listen(std::string_view addr);
    // The bound port, once listening (port 0 asks the system for a free one).
    std::uint16_t Port() const;
    // Begins accepting; returns at once. Connections already open are not affected by Stop.
    void Start();
    void Stop();
    // Listen, start the runtime's I/O threads when they are the ones used, accept, and block
    // until Stop. Returns the listen error, or "" after Stop.
    std::string ListenAndServe(std::string_view addr);

    struct State;

private:
    std::shared_ptr<State> state_;
    bool runtimeIo_;
};

}  // namespace qznn::http
