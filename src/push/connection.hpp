// The seam between the push channel and a client's WebSocket.
//
// The registry and the delivery writers only ever speak to this interface; the gateway's session
// implements it (or uses WsConnection), and tests use real loopback WebSocket pairs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/container/static_vector.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qznn::push {

// Messages a connection sends in one write at most. Small ones are copied together with their
// WebSocket headers into one buffer, a large one takes two (its header, its shared bytes), so a
// write stays within the 64 buffers one socket write takes.
inline constexpr std::size_t kGatherFrames = 64;

class Connection {
  public:
    using Frame = std::shared_ptr<const std::string>;
    using SendDone = std::function<void(const boost::system::error_code&)>;
    using Group = boost::container::static_vector<Frame, kGatherFrames>;

    Connection();
    virtual ~Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Process-unique, for log lines; identity checks compare the objects themselves.
    std::uint64_t Id() const { return id_; }

    // The strand every write and completion of this connection runs on.
    virtual boost::asio::any_io_executor Executor() const = 0;

    // Hands one binary message over. Thread-safe and never blocks. Messages are written in the
    // order they are handed over; those waiting while a write is in flight go in the next one
    // together (up to kGatherFrames); `done` (may be empty) runs on Executor() when the
    // write has finished or failed. After Close, or once a write failed, `done` gets an error.
    virtual void Send(Frame frame, SendDone done) = 0;
    // Hands several messages over at once, in order, to leave in one write; `done` runs once for
    // the group, as Send's would for its last message.
    virtual void SendGroup(Group frames, SendDone done) = 0;

    // Closes after the messages already handed over are written. Thread-safe, idempotent; ends the
    // session's read loop.
    virtual void Close() = 0;

  private:
    std::uint64_t id_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace qznn::push
