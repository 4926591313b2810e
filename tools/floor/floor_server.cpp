/*
 * Serves loopback peers through chains of asynchronous handlers, where an object lives only while
 * a pending handler holds its shared pointer. StartServer binds the port and starts a Listener,
 * which starts an HttpSession for each accepted socket. HttpSession alternates one read and one
 * write until an error, a reply without keep-alive, or an upgrade, when its stream moves into a
 * WsEcho. Each accepted socket gets its own strand, so handlers of one connection do not overlap
 * when several threads run io.
 */
#include "floor_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <memory>

namespace qznn::floor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

class WsEcho : public std::enable_shared_from_this<WsEcho> {
  public:
    explicit WsEcho(beast::tcp_stream&& stream) : ws_(std::move(stream)) {}

    void Start(const Request& req) {
        beast::get_lowest_layer(ws_).expires_never();
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->read();
        });
    }

  private:
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;  // closed or broken: the session ends with its last handler
            // got_text() describes the message just read and text() sets the kind of the next one
            // written, so this comes before the write.
            self->ws_.text(self->ws_.got_text());
            self->ws_.async_write(self->buffer_.data(), [self](beast::error_code wec, std::size_t) {
                if (wec) return;
                // async_read appends to the buffer, so the echoed bytes must go first: otherwise
                // "a" followed by "b" would come back as "a" and then "ab". It waits for the write
                // to finish because data() points into the buffer.
                self->buffer_.consume(self->buffer_.size());
                self->read();
            });
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    explicit HttpSession(tcp::socket&& socket) : stream_(std::move(socket)) {}

    void Start() { read(); }

  private:
    void read() {
        // Fields of the previous request must not carry over; buffer_ is kept, as it may already
        // hold the start of the next request.
        req_ = {};
        http::async_read(
            stream_, buffer_, req_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        if (websocket::is_upgrade(req_)) {
            // stream_ is moved from here on, so no further read may start; returning lets this
            // session end.
            std::make_shared<WsEcho>(std::move(stream_))->Start(req_);
            return;
        }
        res_ = {};
        res_.version(req_.version());
        // Needs the version set first, since HTTP/1.0 and 1.1 express keep-alive differently.
        res_.keep_alive(req_.keep_alive());
        if (req_.method() == http::verb::post) {
            res_.result(http::status::ok);
            res_.set(http::field::content_type, "application/json");
            res_.body() = kPostReply;
        } else {
            res_.result(http::status::method_not_allowed);
        }
        // Derives Content-Length from the body, so it follows the body assignment: 14 for the POST
        // reply, 0 for the 405.
        res_.prepare_payload();
        http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code wec, std::size_t) {
            if (wec) return;
            if (!self->res_.keep_alive()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->read();
        });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    Request req_;
    http::response<http::string_body> res_;
};

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(asio::io_context& io, tcp::acceptor acceptor) : io_(io), acceptor_(std::move(acceptor)) {}

    void Accept() {
        acceptor_.async_accept(asio::make_strand(io_),
                               [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
                                   // A failed accept (out of descriptors, say) skips that peer; the listener
                                   // goes on.
                                   if (!ec) {
                                       // A failure to set the option lands in ec and does not stop
                                       // the session from starting.
                                       s.set_option(tcp::no_delay(true), ec);
                                       std::make_shared<HttpSession>(std::move(s))->Start();
                                   }
                                   self->Accept();
                               });
    }

  private:
    asio::io_context& io_;
    tcp::acceptor acceptor_;
};

}  // namespace

unsigned short StartServer(asio::io_context& io, unsigned short port) {
    tcp::acceptor acceptor(io);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(at.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // Read before the acceptor is moved away, and after bind has turned port 0 into a real one.
    const unsigned short bound = acceptor.local_endpoint().port();
    std::make_shared<Listener>(io, std::move(acceptor))->Accept();
    return bound;
}

}  // namespace qznn::floor
