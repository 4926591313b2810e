// One online user's ordered outbound queue and its asynchronous writer.
//
// States: running and not ready (new) -> running and ready (first SetReady) -> stopped, for good.
// The enqueue listener only appends under the queue's lock and, when no drain is under way, posts
// one drain to the connection's strand; a drain takes the whole queue at once and writes it in
// order, up to kGatherFrames frames handed to the connection at once (which sends them together),
// then looks again. So every append leads to a look at the queue and
// no thread waits for the network. A write error, Stop, or more than the unsent-bytes limit ends
// the queue and closes the connection.
//
// Thread-safe. Lock order: the bus lock, then the registry lock, then this queue's lock.
#pragma once

#include "push/connection.hpp"
#include "push/event_manager.hpp"
#include "push/msg.hpp"

#include <boost/container/deque.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

namespace qznn::push {

struct EventMsg {
    push::Msg Msg;
};

inline constexpr std::size_t kMaxUnsentBytes = 8u << 20;

class OnlineUser : public std::enable_shared_from_this<OnlineUser> {
  public:
    OnlineUser(EventManager& bus, std::uint64_t userId, ConnectionPtr conn,
               std::size_t maxUnsentBytes = kMaxUnsentBytes);
    ~OnlineUser();
    OnlineUser(const OnlineUser&) = delete;
    OnlineUser& operator=(const OnlineUser&) = delete;

    // Registers the enqueue listener under the user's event name. From inside a fire (the connect
    // or ping event) the registration is in place when that fire returns.
    void Start();
    // Replaces whatever is queued by `msg` (Offset 1) and opens the queue. Ignored once stopped.
    void SetReady(Msg msg);
    // Ends the queue and closes its connection. A second call does nothing.
    void Stop();

    // Binds the queue to `conn` and returns the previous connection. Frames already handed to the
    // old connection stay there; everything after goes to the new one.
    ConnectionPtr Rebind(ConnectionPtr conn);

    const std::uint64_t UserID;
    ConnectionPtr Conn() const;
    bool IsRunning() const;
    bool Ready() const;
    std::int64_t MsgIndex() const;
    std::size_t UnsentBytes() const;
    // What waits, in one look: the unsent bytes, and the frames not yet handed to the connection.
    struct Backlog {
        std::size_t bytes = 0;
        std::size_t frames = 0;
    };
    Backlog Waiting() const;

  private:
    lib::Error enqueue(const Msg& msg);
    void wakeLocked();
    void addUnsent(std::int64_t delta);  // with locker_ held
    void drain();
    void writeNext();
    void groupFailed(const boost::system::error_code& ec);
    void written(const boost::system::error_code& ec);

    EventManager& bus_;
    const std::size_t maxUnsent_;

    mutable std::mutex locker_;  // guards everything below
    ConnectionPtr conn_;
    bool isRunning_ = true;
    bool ready_ = false;
    // Deques that allocate nothing while empty, and are given back when a drain ends, since
    // most users sit idle with nothing queued.
    boost::container::deque<Msg> msgList_;
    std::int64_t msgIndex_ = 0;
    std::size_t unsent_ = 0;  // bytes queued plus taken and not yet written
    bool draining_ = false;   // a drain is posted or writing; it looks at msgList_ again when done
    boost::container::deque<Msg> batch_;  // taken by the drain, written in order

    // The group handed to the connection and not yet reported; touched by the writer only (one
    // group at a time), so outside the lock.
    std::shared_ptr<OnlineUser> self_;  // alive until the report comes
    ConnectionPtr groupConn_;
    Connection::Frame groupFrame_;  // its first frame, for the failure's log line
    std::size_t groupCount_ = 0;
    std::size_t groupBytes_ = 0;  // guarded by locker_, with unsent_
};

}  // namespace qznn::push
