// An HTTP relay on 127.0.0.1 that holds every request for a fixed time before passing it on to
// one upstream endpoint: a business endpoint slower than the gateway's time-out, for fault runs.
//
// Each request is read whole before the wait, so it still reaches the upstream when its sender
// has given up and closed; the upstream's reply then goes nowhere. Requests and replies pass
// unchanged (headers included). Runs on the io_context it is given; not thread-safe apart from
// the counters.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qznn::soak {

class DelayRelay {
  public:
    DelayRelay(boost::asio::io_context& io, std::string upstreamHost, std::uint16_t upstreamPort,
               std::chrono::milliseconds delay)
        : io_(io),
          acceptor_(io),
          upstream_(boost::asio::ip::make_address(upstreamHost), upstreamPort),
          delay_(delay) {}

    // Listens on 127.0.0.1:port (0: a free one) and starts accepting; returns the port.
    std::uint16_t Listen(std::uint16_t port = 0) {
        using boost::asio::ip::tcp;
        tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
        acceptor_.open(at.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(at);
        acceptor_.listen();
        boost::asio::co_spawn(io_, accept(), boost::asio::detached);
        return acceptor_.local_endpoint().port();
    }

    // Requests read from senders, and requests the upstream answered.
    std::uint64_t Received() const { return received_.load(); }
    std::uint64_t Answered() const { return answered_.load(); }

  private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    boost::asio::awaitable<void> accept() {
        for (;;) {
            boost::system::error_code ec;
            auto socket =
                co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) {
                if (ec == boost::asio::error::operation_aborted) co_return;
                continue;
            }
            boost::asio::co_spawn(io_, serve(boost::beast::tcp_stream(std::move(socket))),
                                  boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> serve(boost::beast::tcp_stream client) {
        namespace http = boost::beast::http;
        using boost::asio::redirect_error;
        using boost::asio::use_awaitable;
        boost::beast::flat_buffer buffer;
        for (;;) {
            boost::system::error_code ec;
            Request req;
            co_await http::async_read(client, buffer, req, redirect_error(use_awaitable, ec));
            if (ec) co_return;
            ++received_;
            const bool keepAlive = req.keep_alive();
            boost::asio::steady_timer wait(io_, delay_);
            co_await wait.async_wait(redirect_error(use_awaitable, ec));

            boost::beast::tcp_stream up(io_);
            up.expires_after(std::chrono::seconds(30));
            co_await up.async_connect(upstream_, redirect_error(use_awaitable, ec));
            if (!ec) co_await http::async_write(up, req, redirect_error(use_awaitable, ec));
            Response res;
            boost::beast::flat_buffer upBuffer;
            if (!ec) co_await http::async_read(up, upBuffer, res, redirect_error(use_awaitable, ec));
            if (ec) co_return;  // the sender hears nothing, as from an endpoint that failed
            ++answered_;
            co_await http::async_write(client, res, redirect_error(use_awaitable, ec));
            if (ec || !keepAlive) co_return;  // a sender that gave up meanwhile ends here
        }
    }

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::endpoint upstream_;
    std::chrono::milliseconds delay_;
    std::atomic<std::uint64_t> received_{0}, answered_{0};
};

}  // namespace qznn::soak
