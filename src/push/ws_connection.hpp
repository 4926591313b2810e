// Connection over a Beast WebSocket stream whose executor is a strand.
//
// The session that owns the stream keeps reading from it; this class does every write. The
// stream's own writes (the upgrade's answer, a pong, the close frame) and the connection's frames
// go through one ordered queue in the layer under the stream (WireStream), on the strand: the
// frames queued while a send is in flight leave together in the next one (a gathered write, one
// send for up to kGatherFrames frames), and a frame shared by many connections is written from its
// shared bytes, never copied, unless it is small enough that copying it beside its header is
// cheaper than a buffer of its own. Close sends the close frame behind the frames already handed over;
// if the close does not complete within the grace period (a peer that stopped reading), the
// socket is shut hard.
#pragma once

#include "push/connection.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/container/deque.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qznn::push {

// The layer under the WebSocket stream. Reads pass through to the TCP stream. A write of the
// WebSocket stream itself is copied into the queue and completes at once (these are the upgrade's
// answer and control frames, a few bytes, rare); Frame() queues a binary message whose header is
// made here and whose bytes stay shared. One writer on the strand sends the queue in order, so no
// byte of one message can land inside another, whoever wrote it. Strand-only, like the stream.
class WireStream {
  public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;

    template <class... Args>
    explicit WireStream(Args&&... args) : next_(std::forward<Args>(args)...) {}
    WireStream(WireStream&&) = delete;

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }

    // Who keeps the stream alive while a send is in flight (the WebSocket stream's owner).
    void Own(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    // Queues binary messages, in order, before a send starts, so they leave together; `done` runs
    // once, when the last is written or has failed.
    void Frames(Connection::Group& frames, Connection::SendDone done);
    // Whether a failed write or a close frame ended sending: further frames fail at once.
    bool Ended() const { return broken_ || closeSent_; }
    // Fails everything queued with `ec` and refuses what comes after (the socket is being shut).
    void Break(const boost::system::error_code& ec);
    // Runs `then` once everything queued is written (or has failed).
    void WhenFlushed(std::function<void()> then);

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                std::size_t n = 0;
                const boost::system::error_code ec = copyIn(b, n);
                auto ex = boost::asio::get_associated_executor(handler, get_executor());
                boost::asio::post(ex, boost::beast::bind_front_handler(std::move(handler), ec, n));
            },
            token, buffers);
    }

  private:
    struct Item {
        Connection::Frame frame;  // a message's bytes, shared
        std::string own;          // or the stream's own bytes, copied (headLen 0)
        std::array<unsigned char, 10> head{};
        std::uint8_t headLen = 0;  // the message's WebSocket header
        Connection::SendDone done;
    };

    template <class ConstBuffers>
    boost::system::error_code copyIn(const ConstBuffers& b, std::size_t& n) {
        std::string bytes;
        bytes.resize(boost::asio::buffer_size(b));
        n = boost::asio::buffer_copy(boost::asio::buffer(bytes), b);
        return queueOwn(std::move(bytes));
    }
    boost::system::error_code queueOwn(std::string bytes);
    void queueFrame(Connection::Frame frame, Connection::SendDone done);
    void writeNext();
    void written(const boost::system::error_code& ec, std::size_t count);
    void flushed();

    next_layer_type next_;
    std::weak_ptr<void> owner_;
    // Strand-only state. A deque that allocates nothing while empty, and is given back once
    // drained, since most connections sit idle with nothing to write.
    boost::container::deque<Item> queue_;
    std::size_t inFlight_ = 0;  // items of the queue's front being sent
    // The small items of the send in flight copied together with their headers, so a burst of
    // small pushes costs one buffer of the socket write, not two each. Given back with the queue.
    std::string stage_;
    bool broken_ = false;
    bool closeSent_ = false;
    boost::system::error_code brokenBy_;
    std::function<void()> whenFlushed_;
};

// Shutting the WebSocket down waits for what is queued (the close frame among it), then shuts the
// TCP stream as Beast does.
void teardown(boost::beast::role_type role, WireStream& s, boost::system::error_code& ec);
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, WireStream& s, TeardownHandler&& handler) {
    // Held by a shared owner: the handler moves only, the wait takes a copyable function.
    using Handler = std::decay_t<TeardownHandler>;
    auto held = std::make_shared<Handler>(std::forward<TeardownHandler>(handler));
    s.WhenFlushed([role, &s, held] {
        using boost::beast::async_teardown;
        async_teardown(role, s.next_layer(), std::move(*held));
    });
}

class WsConnection final : public Connection, public std::enable_shared_from_this<WsConnection> {
  public:
    using Stream = boost::beast::websocket::stream<WireStream>;

    static constexpr std::chrono::seconds kDefaultCloseGrace{5};

    explicit WsConnection(std::shared_ptr<Stream> ws,
                          std::chrono::steady_clock::duration closeGrace = kDefaultCloseGrace);

    boost::asio::any_io_executor Executor() const override;
    void Send(Frame frame, SendDone done) override;
    void SendGroup(Group frames, SendDone done) override;
    void Close() override;

  private:
    void hardClose();
    // Whether the caller runs on the stream's strand (true for a stream on another executor).
    // The state below is touched there only; debug builds assert it.
    bool onStrand() const;

    std::shared_ptr<Stream> ws_;
    std::chrono::steady_clock::duration closeGrace_;
    boost::asio::steady_timer graceTimer_;
    bool closeRequested_ = false;
    bool closed_ = false;
};

}  // namespace qznn::push
