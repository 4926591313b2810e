/*
 * Runs a real HTTP server inside the test process and talks to it over blocking loopback sockets.
 * LiveServer binds a free port, starts accepting and lets two threads run the I/O, while handlers
 * get a separate worker pool. Conn sends one request at a time and waits for its reply on the same
 * connection, so tests can check keep-alive. Gunzip unpacks compressed replies for comparison.
 */
#include "http_fixture.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <boost/asio/connect.hpp>

#include <stdexcept>

namespace qznn::http::testing {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

LiveServer::LiveServer(std::shared_ptr<Router> router, ServerConfig config)
    : server_(std::make_unique<Server>(std::move(router), io_, workers_.get_executor(), config)) {
    // Listening comes before the threads start, so a throw here leaves none to join. Start gives
    // the context its work first, because run() returns at once without any.
    if (lib::Error err = server_->Listen("127.0.0.1:0")) throw std::runtime_error(err.Message());
    server_->Start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

LiveServer::~LiveServer() {
    // The I/O threads are joined before the workers, and both before the members they use are
    // destroyed.
    server_->Stop();
    io_.stop();
    for (auto& t : threads_) t.join();
    workers_.join();
}

std::string LiveServer::Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
}

Conn::Conn(std::uint16_t port) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

TestResponse Conn::Send(TestRequest req, bool head) {
    req.prepare_payload();
    bhttp::write(socket_, req);
    bhttp::response_parser<bhttp::string_body> parser;
    // A HEAD reply can announce a length but carries no body; without skip the read would wait for
    // one.
    parser.skip(head);
    bhttp::read(socket_, buffer_, parser);
    return parser.release();
}

TestResponse Conn::Send(bhttp::verb method, std::string target, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers) {
    TestRequest req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    return Send(std::move(req), method == bhttp::verb::head);
}

// Blocks until the peer sends or closes. Only an orderly end counts; a byte of data or a reset
// gives false.
bool Conn::PeerClosed() {
    boost::system::error_code ec;
    char c;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof;
}

std::string Gunzip(const std::string& data) {
    z_stream zs{};
    // In zlib 15 is the largest window, and adding 16 makes it expect a gzip wrapper.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[4096];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&zs);
    // Truncated input ends the loop with an error code other than Z_STREAM_END and lands here.
    if (rc != Z_STREAM_END) throw std::runtime_error("not a complete gzip stream");
    return out;
}

}  // namespace qznn::http::testing
