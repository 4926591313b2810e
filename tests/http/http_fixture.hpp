// A real server on 127.0.0.1 port 0 with its own I/O threads and worker pool, and a blocking
// loopback client for the test side.
#pragma once

#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qznn::http::testing {

using TestRequest = boost::beast::http::request<boost::beast::http::string_body>;
using TestResponse = boost::beast::http::response<boost::beast::http::string_body>;

class LiveServer {
  public:
    explicit LiveServer(std::shared_ptr<Router> router, ServerConfig config = {});
    ~LiveServer();

    std::uint16_t Port() const { return server_->Port(); }
    std::string Url(std::string_view path) const;
    boost::asio::io_context& Io() { return io_; }
    boost::asio::thread_pool& Workers() { return workers_; }

  private:
    boost::asio::io_context io_;
    boost::asio::thread_pool workers_{2};
    std::unique_ptr<Server> server_;
    std::vector<std::thread> threads_;
};

// One blocking connection to the server.
class Conn {
  public:
    explicit Conn(std::uint16_t port);
    TestResponse Send(TestRequest req, bool head = false);
    TestResponse Send(boost::beast::http::verb method, std::string target, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {});
    // Whether the server has closed its side (a read sees end of stream).
    bool PeerClosed();
    boost::asio::ip::tcp::socket& Socket() { return socket_; }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_{io_};
    boost::beast::flat_buffer buffer_;
};

std::string Gunzip(const std::string& data);

}  // namespace qznn::http::testing
