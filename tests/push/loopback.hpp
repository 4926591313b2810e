// Real WebSocket pairs on 127.0.0.1: the server side is a WsConnection (what the registry writes
// to) with a read loop like the gateway's; the client side reads every frame into a queue.
#pragma once

#include "push/ws_connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qznn::push::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

class Client : public std::enable_shared_from_this<Client> {
  public:
    using OnFrame = std::function<void(std::string_view)>;

    // Connects and shakes hands synchronously, so it blocks until the server answers and throws on
    // failure. Reading cannot start here, because shared_from_this does not work until a
    // shared_ptr owns the object.
    Client(net::io_context& io, tcp::endpoint at, OnFrame onFrame)
        : ws_(net::make_strand(io)), onFrame_(std::move(onFrame)) {
        beast::get_lowest_layer(ws_).connect(at);
        ws_.handshake("127.0.0.1", "/connect");
    }

    // Starts reading; a client that is never started models a peer that stopped reading.
    void StartReading() {
        net::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->readNext(); });
    }

    // The next frame, or nullopt when the connection ended (or nothing came within `timeout`).
    std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, timeout, [&] { return !frames_.empty() || closed_; });
        // Frames are checked before the closed flag, so those that arrived ahead of the close are
        // still handed out.
        if (frames_.empty()) return std::nullopt;
        std::string f = std::move(frames_.front());
        frames_.pop_front();
        return f;
    }

    // True once the server ended the connection and every frame before that was taken.
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return closed_ && frames_.empty(); });
    }

    bool Closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }

    // A WebSocket ping: the server's stream answers it with a pong of its own, among its frames.
    // The stream takes one ping at a time, so a ping asked for while one is still being written
    // goes once that one is done.
    void Ping() {
        net::dispatch(ws_.get_executor(), [self = shared_from_this()] {
            if (self->pingsWaiting_++ == 0) self->pingNext();
        });
    }

    void Close() {
        // Closes the TCP socket without a WebSocket close handshake, as if the peer had vanished.
        // It runs on the stream's strand so that it cannot overlap a read handler.
        net::dispatch(ws_.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            beast::get_lowest_layer(self->ws_).socket().close(ec);
        });
    }

  private:
    void pingNext() {
        ws_.async_ping({}, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (--self->pingsWaiting_ > 0 && !ec) self->pingNext();
            if (ec) self->pingsWaiting_ = 0;
        });
    }

    // Keeps one read outstanding by starting the next from the handler of the last.
    void readNext() {
        ws_.async_read(buf_, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            // An orderly close by the server also arrives as an error, so both kinds of ending set
            // the flag and wake the waiters.
            if (ec) {
                std::lock_guard lock(self->mu_);
                self->closed_ = true;
                self->cv_.notify_all();
                return;
            }
            std::string frame = beast::buffers_to_string(self->buf_.data());
            // async_read appends to the buffer; without this the next frame would begin with the
            // bytes of this one.
            self->buf_.consume(self->buf_.size());
            // With a callback the frame bypasses the queue, so Next has nothing to return. The
            // callback runs on the io thread without the lock, and its view is valid only during
            // the call.
            if (self->onFrame_) {
                self->onFrame_(frame);
            } else {
                std::lock_guard lock(self->mu_);
                self->frames_.push_back(std::move(frame));
                self->cv_.notify_all();
            }
            self->readNext();
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buf_;
    OnFrame onFrame_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> frames_;
    bool closed_ = false;
    int pingsWaiting_ = 0;  // on the stream's strand
};

class Loopback {
  public:
    // The work guards are set up before the threads start, or run() could return at once for lack
    // of work. Port 0 lets the system pick a free port, which Connect reads back from the
    // acceptor.
    explicit Loopback(int serverThreads = 2, int clientThreads = 1)
        : serverGuard_(net::make_work_guard(serverIo_)),
          clientGuard_(net::make_work_guard(clientIo_)),
          acceptor_(serverIo_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        for (int i = 0; i < serverThreads; ++i) threads_.emplace_back([this] { serverIo_.run(); });
        for (int i = 0; i < clientThreads; ++i) threads_.emplace_back([this] { clientIo_.run(); });
    }

    // The threads are joined here, before the contexts they run on are destroyed.
    ~Loopback() {
        serverGuard_.reset();
        clientGuard_.reset();
        serverIo_.stop();
        clientIo_.stop();
        for (auto& t : threads_) t.join();
    }

    struct Pair {
        std::shared_ptr<WsConnection> server;
        std::shared_ptr<Client> client;
    };

    // sendBuffer: the server socket's send buffer in bytes (0: the system's), small to make a
    // reader that falls behind cut the server's sends short.
    Pair Connect(bool startReading = true, Client::OnFrame onFrame = {},
                 std::chrono::steady_clock::duration closeGrace = WsConnection::kDefaultCloseGrace,
                 int sendBuffer = 0) {
        std::promise<std::shared_ptr<WsConnection>> accepted;
        acceptor_.async_accept(net::make_strand(serverIo_), [&](const boost::system::error_code& ec,
                                                                tcp::socket sock) {
            if (ec) return accepted.set_exception(std::make_exception_ptr(boost::system::system_error(ec)));
            if (sendBuffer > 0) sock.set_option(net::socket_base::send_buffer_size(sendBuffer));
            auto ws = std::make_shared<WsConnection::Stream>(std::move(sock));
            ws->async_accept([&, ws, closeGrace](const boost::system::error_code& aec) {
                if (aec)
                    return accepted.set_exception(std::make_exception_ptr(boost::system::system_error(aec)));
                auto conn = std::make_shared<WsConnection>(ws, closeGrace);
                serverRead(ws);
                accepted.set_value(conn);
            });
        });
        auto fut = accepted.get_future();
        auto client = std::make_shared<Client>(clientIo_, acceptor_.local_endpoint(), std::move(onFrame));
        Pair p{fut.get(), client};
        if (startReading) client->StartReading();
        return p;
    }

  private:
    // The session's read loop: keeps control frames (the close handshake) flowing.
    static void serverRead(std::shared_ptr<WsConnection::Stream> ws) {
        auto buf = std::make_shared<beast::flat_buffer>();
        ws->async_read(*buf, [ws, buf](const boost::system::error_code& ec, std::size_t) {
            if (!ec) serverRead(ws);
        });
    }

    net::io_context serverIo_;
    net::io_context clientIo_;
    net::executor_work_guard<net::io_context::executor_type> serverGuard_;
    net::executor_work_guard<net::io_context::executor_type> clientGuard_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

}  // namespace qznn::push::testing
