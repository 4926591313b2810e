// The HTTP listener: one coroutine per connection on its own strand, keep-alive, and the
// chain plus handler of every request run on the worker pool (or where its route's placement
// says) while the coroutine waits.
//
// Every read and write has a time-out (ServerConfig), so a client that stalls or trickles holds its
// descriptor and buffers for a bounded time. A request whose route is an upgrade route is handed,
// after its chain, to that route's UpgradeHandler together with the connection (time-outs off).
#pragma once

#include "http/client.hpp"
#include "http/router.hpp"
#include "lib/error.hpp"
#include "lib/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qznn::http {

// The largest request body the server takes by default (the gateway's forwards must fit it).
inline constexpr std::size_t kDefaultBodyLimit = 64 * 1024;

// The defaults are the server's own: every body it takes is a small JSON text.
struct ServerConfig {
    // Larger bodies are answered 413: a declared length at once, a chunked body as it passes it.
    std::size_t bodyLimit = kDefaultBodyLimit;
    // Larger headers, or trailers of a chunked body, are answered 431. The read buffer never holds
    // more than this, which bounds what a trailer can make the server keep.
    std::uint32_t headerLimit = 64 * 1024;
    // From the moment a connection is ready for a request (accepted, or its last reply written) to
    // the request's last header byte: an idle keep-alive connection closes after it too.
    std::chrono::milliseconds headerTimeout = std::chrono::seconds(60);
    // From the last header byte to the body's last byte.
    std::chrono::milliseconds bodyTimeout = std::chrono::seconds(60);
    // For writing one reply (and a 100 Continue).
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
};

struct ListenAddress {
    std::string host;  // empty: every interface
    std::string port;
};
// "host:port", "[v6]:port", ":port" (every interface) or "" (":80") into host and port texts.
lib::Result<ListenAddress> SplitListenAddress(std::string_view addr);

class Server {
  public:
    // Accepts on the runtime's I/O threads and runs handlers on its worker pool.
    Server(std::shared_ptr<const Router> router, lib::Runtime& runtime, ServerConfig config = {});
    // Accepts on io and runs handlers on workers (tests).
    Server(std::shared_ptr<const Router> router, boost::asio::io_context& io,
           boost::asio::any_io_executor workers, ServerConfig config = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens. The error says why (e.g. "listen tcp :80: bind: Permission denied").
    lib::Error Listen(std::string_view addr);
    // The bound port, once listening (port 0 asks the system for a free one).
    std::uint16_t Port() const;
    // Begins accepting; returns at once. Connections already open are not affected by Stop.
    void Start();
    void Stop();
    // Listen, start the runtime's I/O threads when they are the ones used, accept, and block
    // until Stop. Returns the listen error, or none after Stop.
    lib::Error ListenAndServe(std::string_view addr);

    struct State;

  private:
    std::shared_ptr<State> state_;
    lib::Runtime* runtime_;  // whose I/O threads ListenAndServe starts; none for a test's own context
};

// A request to a listener of this process, served without a socket: a caller whose URL names this
// process's own listener (the gateway posting to its business endpoint) is answered by the same
// placement, chain and handler as a request read from a connection, with the reply it would have
// written, but no connect, no write and no parse.
//
// A listener counts from its Listen until it is destroyed (Stop leaves open connections served,
// and so these). A URL names it when its port is the bound port and its host, an IP address, is
// the bound address, or any loopback address or an address of this machine's interfaces (as they
// were at Listen) when it listens on every interface of that family. A host name never does: what
// it resolves to may change, and such a URL is served over the network as before.
bool ServedHere(const Url& url);

// Serves req on the listener `url` names (ServedHere), as a connection from the URL's host would
// be: the route's body rule applies (413 past it), the placement runs on the calling thread, the
// chain and handler where it says. Gives up waiting after `timeout` with beast::error::timeout in
// the result, while the request runs on to its end, as over a connection whose client gave up.
// None, with req left as it was, when no listener of this process is there; req is taken only
// when it is served here.
boost::asio::awaitable<std::optional<ClientResult>> ServeHere(const Url& url, HttpRequest& req,
                                                              std::chrono::milliseconds timeout);

}  // namespace qznn::http
