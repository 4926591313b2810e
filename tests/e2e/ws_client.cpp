/*
 * Drives one WebSocket connection synchronously on top of asynchronous Beast operations. Writes,
 * reads and the close each start an operation whose handler sets a flag, and runUntil turns the
 * io_context until that flag is set or the deadline passes. Because they share that io_context, a
 * read left pending by Next can complete while a later Send is being run. Once closed_ is set,
 * Send, Next and Close return at once without touching the socket.
 */
#include "e2e/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>

namespace qznn::e2e {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

}  // namespace

WsClient::WsClient(std::uint16_t port, std::string aesKey, std::string target)
    : key_(std::move(aesKey)), ws_(io_) {
    tcp::resolver resolver(io_);
    beast::get_lowest_layer(ws_).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    ws_.binary(false);
}

// Drops the TCP connection without a close frame. The error_code overloads keep an already closed
// socket from throwing out of the destructor.
WsClient::~WsClient() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
}

bool WsClient::write(std::string_view payload, bool binary, bool last) {
    if (closed_) return false;
    ws_.binary(binary);
    bool done = false;
    beast::error_code result;
    ws_.async_write_some(last, boost::asio::buffer(payload.data(), payload.size()),
                         [&](beast::error_code ec, std::size_t) {
                             result = ec;
                             done = true;
                         });
    if (!runUntil(done, 5s) || result) {
        // A failed write marks the connection closed; a time-out alone leaves closed_ as it was.
        closed_ = closed_ || result.failed();
        return false;
    }
    return true;
}

bool WsClient::Send(std::string_view plain) {
    return key_.empty() ? write(plain, false) : write(EncryptFrame(plain, key_), false);
}

bool WsClient::SendRaw(std::string_view payload, bool binary) {
    return write(payload, binary);
}

bool WsClient::SendFragment(std::string_view payload) {
    return write(payload, false, false);
}

bool WsClient::SendConnect(std::string_view token, std::string_view once) {
    return Send(client::ConnectFrame(token, once));
}

bool WsClient::SendPing() {
    return Send(client::PingFrame());
}

bool WsClient::SendPerform(std::string_view name, std::string_view body, std::string_view once) {
    return Send(client::PerformFrame(name, body, once));
}

bool WsClient::runUntil(const bool& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // An io_context that ran out of work stays stopped, and run_one_for would return at once
        // without this restart.
        io_.restart();
        // Runs at most one handler, which may belong to another operation, so the loop checks done
        // again.
        io_.run_one_for(deadline - now);
    }
    return true;
}

std::optional<Push> WsClient::Next(std::chrono::milliseconds timeout) {
    if (closed_) return std::nullopt;
    if (!reading_) {
        reading_ = true;
        readDone_ = false;
        // async_read appends to the buffer, so the previous message must go first.
        buffer_.clear();
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            readError_ = ec;
            readDone_ = true;
        });
    }
    // A read that times out stays pending; the next call waits on it again.
    if (!runUntil(readDone_, timeout)) return std::nullopt;
    reading_ = false;
    if (readError_) {
        closed_ = true;
        return std::nullopt;
    }
    lib::Result<Push> push = client::DecodePush(beast::buffers_to_string(buffer_.data()));
    // An undecodable push throws, so it can't be mistaken for a time-out or a close.
    if (!push) throw std::runtime_error(push.error().Message());
    return std::move(*push);
}

bool WsClient::Close() {
    if (closed_) return false;
    bool done = false;
    beast::error_code result;
    ws_.async_close(beast::websocket::close_code::normal, [&](beast::error_code ec) {
        result = ec;
        done = true;
    });
    const bool ok = runUntil(done, 5s) && !result;
    closed_ = true;
    return ok;
}

bool WsClient::WaitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
        // The cast truncates: with 0.7 ms remaining, left is 0 and the wait ends.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        // Next sets closed_ when its read fails, which ends the loop.
        Next(left);
    }
    return true;
}

}  // namespace qznn::e2e
