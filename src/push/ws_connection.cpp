#include "push/ws_connection.hpp"

#include "lib/log.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/container/static_vector.hpp>

#include <atomic>
#include <cassert>

namespace qznn::push {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {
std::atomic<std::uint64_t> g_nextConnectionId{1};

// Buffers one socket write takes at most (the gathered writes stay within them).
constexpr std::size_t kMaxBuffers = 64;
// Items this small are copied beside their headers when several leave together; above, the copy
// would cost more than the buffer it saves.
constexpr std::size_t kStageUpTo = 1024;
// What one gathered write copies at most.
constexpr std::size_t kStageBytes = 64u << 10;

// An unmasked header of one final binary message (a server never masks).
std::uint8_t binaryHeader(std::size_t size, std::array<unsigned char, 10>& head) {
    head[0] = 0x82;
    if (size < 126) {
        head[1] = static_cast<unsigned char>(size);
        return 2;
    }
    if (size <= 0xffff) {
        head[1] = 126;
        head[2] = static_cast<unsigned char>(size >> 8);
        head[3] = static_cast<unsigned char>(size);
        return 4;
    }
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(std::uint64_t(size) >> (56 - 8 * i));
    return 10;
}
}  // namespace

Connection::Connection() : id_(g_nextConnectionId.fetch_add(1, std::memory_order_relaxed)) {}

void WireStream::Frames(Connection::Group& frames, Connection::SendDone done) {
    if (Ended()) {
        if (done) done(broken_ ? brokenBy_ : websocket::error::closed);
        return;
    }
    if (frames.empty()) {
        if (done) done({});
        return;
    }
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) queueFrame(std::move(frames[i]), {});
    queueFrame(std::move(frames.back()), std::move(done));
    if (inFlight_ == 0) writeNext();
}

void WireStream::queueFrame(Connection::Frame frame, Connection::SendDone done) {
    Item item;
    item.headLen = binaryHeader(frame ? frame->size() : 0, item.head);  // never 0: a message
    item.frame = std::move(frame);
    item.done = std::move(done);
    queue_.push_back(std::move(item));
}

boost::system::error_code WireStream::queueOwn(std::string bytes) {
    if (broken_) return brokenBy_;
    if (closeSent_) return websocket::error::closed;
    // The handshake's answer is HTTP text; after it, the stream writes control frames only.
    if (!bytes.empty() && !bytes.starts_with("HTTP/") && (bytes[0] & 0x0f) == 0x8) closeSent_ = true;
    Item item;
    item.own = std::move(bytes);
    queue_.push_back(std::move(item));
    if (inFlight_ == 0) writeNext();
    return {};
}

void WireStream::writeNext() {
    if (queue_.empty()) {
        queue_.shrink_to_fit();
        stage_ = std::string();
        flushed();
        return;
    }
    // A piece of the write: a run of the stage (ext null) or bytes of a shared frame.
    struct Piece {
        const char* ext;
        std::size_t offset;
        std::size_t size;
    };
    boost::container::static_vector<Piece, kMaxBuffers> pieces;
    // A lone item needs no copy: its header and its bytes go as they are.
    const bool stage = queue_.size() > 1;
    stage_.clear();
    auto staged = [&](const char* p, std::size_t len) {
        if (len == 0) return;
        if (pieces.empty() || pieces.back().ext != nullptr) pieces.push_back({nullptr, stage_.size(), 0});
        stage_.append(p, len);
        pieces.back().size += len;
    };
    auto shared = [&](const std::string& bytes) {
        if (!bytes.empty()) pieces.push_back({bytes.data(), 0, bytes.size()});
    };
    std::size_t n = 0;
    for (; n < queue_.size() && n < kGatherFrames; ++n) {
        const Item& item = queue_[n];
        const std::string* bytes = item.headLen != 0 ? item.frame.get() : &item.own;
        const std::size_t size = bytes ? bytes->size() : 0;
        const bool copy = stage && size <= kStageUpTo;
        // Each item adds at most two buffers; the stage's copies stay bounded.
        if (n > 0 && (pieces.size() + 2 > kMaxBuffers || (copy && stage_.size() + size > kStageBytes))) break;
        const char* head = reinterpret_cast<const char*>(item.head.data());
        if (stage) {
            staged(head, item.headLen);
        } else if (item.headLen != 0) {
            pieces.push_back({head, 0, item.headLen});
        }
        if (bytes == nullptr) continue;
        if (copy) {
            staged(bytes->data(), size);
        } else {
            shared(*bytes);
        }
    }
    // Only the buffers in use: the socket gets exactly these, no empty ones.
    boost::container::static_vector<net::const_buffer, kMaxBuffers> bufs;
    for (const Piece& p : pieces) {
        if (p.size == 0) continue;
        bufs.push_back(net::buffer(p.ext != nullptr ? p.ext : stage_.data() + p.offset, p.size));
    }
    inFlight_ = n;
    // The owner keeps this layer alive until the send completes; before it is known (the upgrade's
    // answer) the caller of the handshake does.
    net::async_write(next_, bufs,
                     [this, keep = owner_.lock()](const boost::system::error_code& ec, std::size_t) {
                         written(ec, inFlight_);
                     });
}

void WireStream::written(const boost::system::error_code& ec, std::size_t count) {
    inFlight_ = 0;
    if (ec && !broken_) {
        broken_ = true;
        brokenBy_ = ec;
    }
    // Taken out first: their callbacks may queue more, behind the next send.
    boost::container::static_vector<Item, kGatherFrames> sent;
    for (std::size_t i = 0; i < count && !queue_.empty(); ++i) {
        sent.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    if (!broken_) writeNext();
    for (Item& item : sent) {
        if (item.done) item.done(ec);
    }
    if (broken_) Break(brokenBy_);
}

void WireStream::Break(const boost::system::error_code& ec) {
    if (!broken_) {
        broken_ = true;
        brokenBy_ = ec;
    }
    if (inFlight_ != 0) return;  // the send in flight fails and comes back here
    boost::container::deque<Item> rest;
    rest.swap(queue_);
    for (auto& item : rest) {
        if (item.done) item.done(brokenBy_);
    }
    flushed();
}

void WireStream::WhenFlushed(std::function<void()> then) {
    if (inFlight_ == 0 && queue_.empty()) {
        then();
        return;
    }
    whenFlushed_ = std::move(then);
}

void WireStream::flushed() {
    if (!whenFlushed_) return;
    auto then = std::move(whenFlushed_);
    whenFlushed_ = nullptr;
    then();
}

void teardown(boost::beast::role_type role, WireStream& s, boost::system::error_code& ec) {
    using boost::beast::teardown;
    teardown(role, s.next_layer(), ec);
}

bool WsConnection::onStrand() const {
    using Strand = net::strand<net::io_context::executor_type>;
    const Stream::executor_type ex = ws_->get_executor();
    const Strand* strand = ex.target<Strand>();
    return strand == nullptr || strand->running_in_this_thread();
}

WsConnection::WsConnection(std::shared_ptr<Stream> ws, std::chrono::steady_clock::duration closeGrace)
    : ws_(std::move(ws)), closeGrace_(closeGrace), graceTimer_(ws_->get_executor()) {
    ws_->next_layer().Own(ws_);
}

net::any_io_executor WsConnection::Executor() const {
    return ws_->get_executor();
}

void WsConnection::Send(Frame frame, SendDone done) {
    Group one;
    one.push_back(std::move(frame));
    SendGroup(std::move(one), std::move(done));
}

void WsConnection::SendGroup(Group frames, SendDone done) {
    net::dispatch(ws_->get_executor(),
                  [self = shared_from_this(), frames = std::move(frames), done = std::move(done)]() mutable {
                      assert(self->onStrand());
                      if (self->closeRequested_) {
                          if (done) done(net::error::operation_aborted);
                          return;
                      }
                      self->ws_->next_layer().Frames(frames, std::move(done));
                  });
}

void WsConnection::Close() {
    net::dispatch(ws_->get_executor(), [self = shared_from_this()] {
        if (self->closeRequested_) return;
        self->closeRequested_ = true;
        if (self->ws_->next_layer().Ended()) {
            self->hardClose();
            return;
        }
        self->graceTimer_.expires_after(self->closeGrace_);
        self->graceTimer_.async_wait([self](const boost::system::error_code& ec) {
            if (ec) return;  // the close completed in time
            QLOG_WARN("close of connection {} timed out; dropping it", self->Id());
            // A send still in flight fails with this and fails the rest of the queue.
            self->hardClose();
        });
        // The close frame queues behind the frames already handed over.
        self->ws_->async_close(websocket::close_code::normal, [self](const boost::system::error_code& ec) {
            self->graceTimer_.cancel();
            // A peer that already went away is not worth a line.
            if (ec && ec != net::error::operation_aborted && ec != websocket::error::closed)
                QLOG_DEBUG("close of connection {}: {}", self->Id(), ec.message());
            self->hardClose();
        });
    });
}

void WsConnection::hardClose() {
    assert(onStrand());
    if (closed_) return;
    closed_ = true;
    graceTimer_.cancel();
    boost::system::error_code ignored;
    auto& sock = boost::beast::get_lowest_layer(*ws_).socket();
    if (sock.is_open()) {
        sock.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
    }
    ws_->next_layer().Break(net::error::operation_aborted);
}

}  // namespace qznn::push
