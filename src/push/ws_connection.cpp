/*
 * Writes frames to a WebSocket one after another and ends it with an orderly or a hard close. Send
 * and Close dispatch their work to the stream's executor, so queue_ and the flags need no lock.
 * Each completed write calls writeNext again; when the queue runs empty, a requested close starts.
 * A write error instead fails the waiting frames and shuts the socket.
 */
#include "push/ws_connection.hpp"

#include "lib/log.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cassert>

namespace qznn::push {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {
// Ids need to be unique and order no other memory, so a relaxed increment is enough.
std::atomic<std::uint64_t> g_nextConnectionId{1};
}

Connection::Connection() : id_(g_nextConnectionId.fetch_add(1, std::memory_order_relaxed)) {}

bool WsConnection::onStrand() const {
    using Strand = net::strand<net::io_context::executor_type>;
    const Stream::executor_type ex = ws_->get_executor();
    const Strand* strand = ex.target<Strand>();
    return strand == nullptr || strand->running_in_this_thread();
}

WsConnection::WsConnection(std::shared_ptr<Stream> ws, std::chrono::steady_clock::duration closeGrace)
    : ws_(std::move(ws)), closeGrace_(closeGrace), graceTimer_(ws_->get_executor()) {}

net::any_io_executor WsConnection::Executor() const {
    return ws_->get_executor();
}

void WsConnection::Send(Frame frame, SendDone done) {
    net::dispatch(ws_->get_executor(),
                  [self = shared_from_this(), frame = std::move(frame), done = std::move(done)]() mutable {
                      // After a close request or a failure, a frame is refused and its callback
                      // still runs. As dispatch may run inline, that can happen before Send
                      // returns.
                      if (self->broken_ || self->closeRequested_) {
                          if (done) done(net::error::operation_aborted);
                          return;
                      }
                      self->queue_.push_back(Item{std::move(frame), std::move(done)});
                      if (!self->writing_) self->writeNext();
                  });
}

void WsConnection::writeNext() {
    assert(onStrand());
    if (queue_.empty()) {
        queue_.shrink_to_fit();
        writing_ = false;
        if (closeRequested_) startClose();
        return;
    }
    writing_ = true;
    // The item stays at the front of queue_ until the write completes, which keeps the bytes
    // behind buf alive. A null frame goes out as an empty message.
    const Frame& frame = queue_.front().frame;
    ws_->binary(true);
    auto buf = frame ? net::buffer(*frame) : net::const_buffer();
    ws_->async_write(buf, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        // Taken out before its callback runs, since the callback may call Send and append to
        // queue_. writing_ is still true then, so such a frame just waits for the writeNext below.
        Item item = std::move(self->queue_.front());
        self->queue_.pop_front();
        if (ec) {
            // Set before the callbacks, so a Send made from one of them is refused.
            self->broken_ = true;
            if (item.done) item.done(ec);
            self->failAll(ec);
            self->hardClose();
            return;
        }
        if (item.done) item.done(ec);
        self->writeNext();
    });
}

void WsConnection::failAll(const boost::system::error_code& ec) {
    assert(onStrand());
    boost::container::deque<Item> rest;
    // Swapping first gives the callbacks an empty queue_ to work against while this loop walks its
    // own list.
    rest.swap(queue_);
    writing_ = false;
    for (auto& item : rest) {
        if (item.done) item.done(ec);
    }
}

void WsConnection::Close() {
    net::dispatch(ws_->get_executor(), [self = shared_from_this()] {
        if (self->closeRequested_) return;
        self->closeRequested_ = true;
        if (self->broken_) {
            self->hardClose();
            return;
        }
        // The grace period starts at the request and covers both the waiting frames and the close
        // handshake.
        self->graceTimer_.expires_after(self->closeGrace_);
        self->graceTimer_.async_wait([self](const boost::system::error_code& ec) {
            if (ec) return;  // the close completed in time
            QLOG_WARN("close of connection {} timed out; dropping it", self->Id());
            // A write still in flight fails with this and fails the rest of the FIFO.
            self->hardClose();
        });
        // With a write in flight, writeNext starts the close once the queue is empty.
        if (!self->writing_) self->startClose();
    });
}

void WsConnection::startClose() {
    assert(onStrand());
    // closing_ keeps async_close from being started twice; on a broken connection there is no
    // socket left for a handshake.
    if (closing_ || broken_) return;
    closing_ = true;
    ws_->async_close(websocket::close_code::normal,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                         self->graceTimer_.cancel();
                         // A peer that already went away is not worth a line.
                         if (ec && ec != net::error::operation_aborted && ec != websocket::error::closed)
                             QLOG_DEBUG("close of connection {}: {}", self->Id(), ec.message());
                         self->hardClose();
                     });
}

void WsConnection::hardClose() {
    assert(onStrand());
    broken_ = true;
    graceTimer_.cancel();
    boost::system::error_code ignored;
    auto& sock = boost::beast::get_lowest_layer(*ws_).socket();
    // Several paths can end here for one connection; the check makes a repeated call harmless.
    if (sock.is_open()) {
        sock.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
    }
}

}  // namespace qznn::push
