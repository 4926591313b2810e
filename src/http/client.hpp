// An asynchronous HTTP/1.1 client for posting to other endpoints (the gateway to the business
// endpoint). Keep-alive connections are pooled per host:port; a call never creates a thread and
// never blocks an I/O thread (names are resolved on the worker pool).
//
// Thread-safe: any number of coroutines on any executors may call Post at once.
#pragma once

#include "http/response.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qznn::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientResult {
    boost::system::error_code error;  // transport failure; boost::beast::error::timeout on time-out
    unsigned status = 0;
    std::string body;
    boost::beast::http::fields headers;

    explicit operator bool() const { return !error; }
};

struct ClientConfig {
    // Every connection a finished call gives back is kept, up to this many per host: the pool
    // grows to the number of calls in flight at once, so a steady load reuses its connections
    // instead of opening and closing one per call beyond a small pool.
    std::size_t maxIdlePerHost = 1024;
    std::size_t bodyLimit = 8 * 1024 * 1024;
    // A pooled connection idle for longer is not reused, and the pool closes it then, whether or
    // not another call comes (so a burst's connections do not outlive it). Below the server's own
    // idle time-out (http::ServerConfig::headerTimeout), so a request never goes out on a
    // connection the server is closing at that moment. While a connection waits in the pool, the
    // pool's timer keeps io's run() from returning; destroying the client ends the wait.
    std::chrono::milliseconds maxIdleAge = std::chrono::seconds(30);
};

// "http://host[:port][/path][?query]" into its parts; returns false for anything else.
struct Url {
    std::string host;
    std::string port;
    std::string target;
    bool explicitPort = false;
};
bool ParseUrl(std::string_view url, Url& out);

// The POST a client sends to u: u's target, Host, the given headers, Content-Length and the body,
// keep-alive.
HttpRequest MakePost(const Url& u, std::string body, const Headers& headers);

class Client {
  public:
    // Connections live on io's threads; blocking name look-ups run on workers.
    Client(boost::asio::any_io_executor io, boost::asio::any_io_executor workers, ClientConfig config = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // POSTs body to url with the given headers (plus Host and Content-Length, nothing else), and
    // reads the whole reply. The time-out covers the whole exchange, look-up and connect included.
    boost::asio::awaitable<ClientResult> Post(std::string url, std::string body, Headers headers,
                                              std::chrono::milliseconds timeout);

    // Idle pooled connections still fit for use; those the peer has closed are dropped here (tests
    // and diagnostics).
    std::size_t IdleConnections() const;

    struct Pool;

  private:
    std::shared_ptr<Pool> pool_;
};

// How Post reaches its URL.
enum class Via {
    Network,      // over a connection, always
    ThisProcess,  // served in this process when the URL names one of its listeners (ServedHere in
                  // http/server.hpp), else over a connection
};

// Post through `client` as the gateway does: a transport failure (time-out included) is logged at error level
// and returned; a status other than 200 is logged as "状态码错误：" with the reply and returned as
// "状态码错误". The value is the reply body.
boost::asio::awaitable<lib::Result<std::string>> Post(Client& client, std::string url, std::string body,
                                                      std::chrono::milliseconds timeout, Headers headers = {},
                                                      Via via = Via::Network);

// Post, then the body read as the JSON reply {code, msg, data}; a parse error is returned without a
// log line.
boost::asio::awaitable<lib::Result<Response>> PostResp(Client& client, std::string url, std::string body,
                                                       std::chrono::milliseconds timeout,
                                                       Headers headers = {}, Via via = Via::Network);

}  // namespace qznn::http
