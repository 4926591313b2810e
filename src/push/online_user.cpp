/*
 * Carries one user's messages from the event bus to the user's connection, in order and one write
 * at a time. A fired message reaches enqueue, which appends it; once SetReady has opened the
 * queue, wakeLocked posts a drain, and writeNext and written then hand control to each other until
 * nothing is left. All of them share the state under locker_, which is released before SendMsg and
 * Close are called.
 */
#include "push/online_user.hpp"

#include "push/frame.hpp"

#include "lib/log.hpp"
#include "lib/metrics.hpp"

#include <boost/asio/post.hpp>

#include <cstdio>
#include <vector>

namespace qznn::push {

OnlineUser::OnlineUser(EventManager& bus, std::uint64_t userId, ConnectionPtr conn,
                       std::size_t maxUnsentBytes)
    : UserID(userId), bus_(bus), maxUnsent_(maxUnsentBytes), conn_(std::move(conn)) {}

void OnlineUser::Start() {
    // The listener captures a weak pointer, so the bus does not keep alive a queue that the
    // registry has dropped; a message fired after that finds nothing to lock and is ignored.
    std::weak_ptr<OnlineUser> weak = weak_from_this();
    bus_.On<EventMsg>(
        UserEventName(UserID),
        [weak](Event<EventMsg>& e) -> lib::Error {
            if (auto self = weak.lock()) return self->enqueue(e.Data().Msg);
            return {};
        },
        weak);
}

lib::Error OnlineUser::enqueue(const Msg& msg) {
    bool overflow = false;
    std::size_t unsent = 0;
    {
        std::lock_guard lock(locker_);
        if (!isRunning_) return {};
        // Numbers are given even before the queue is ready. SetReady throws those messages away
        // and restarts at 1, so the first message appended after it gets 2.
        ++msgIndex_;
        // The sender's Offset means nothing here: the queue numbers its own messages.
        msgList_.push_back(Msg{msg.RoomID, msgIndex_, msg.NotifyType, msg.Data, msg.Frame});
        unsent_ += msg.Size();
        unsent = unsent_;
        // The new message is counted before the test: a total exactly at the limit passes, one
        // byte more ends the queue.
        overflow = unsent_ > maxUnsent_;
        if (!overflow) wakeLocked();
    }
    QLOG_DEBUG("event ready send: {}", UserEventName(UserID).View());
    if (overflow) {
        // An unbounded queue would let a client that never reads hold any amount of our memory.
        QLOG_WARN("push queue of user {} stopped: {} unsent bytes pass the limit of {}", UserID, unsent,
                  maxUnsent_);
        lib::metrics::PushQueueStopped();
        // Stop takes locker_ itself, so it has to wait until the block above has released it.
        Stop();
    }
    return {};
}

void OnlineUser::SetReady(Msg msg) {
    std::lock_guard lock(locker_);
    if (!isRunning_) return;
    ready_ = true;
    msgIndex_ = 1;
    // Just the waiting messages are subtracted; those a drain has taken stay counted until
    // written. With 100 bytes unsent, 70 of them waiting, a first message of 20 leaves 100 - 70 +
    // 20 = 50.
    for (const auto& m : msgList_) unsent_ -= m.Size();
    msgList_.clear();
    msg.Offset = 1;
    unsent_ += msg.Size();
    msgList_.push_back(std::move(msg));
    wakeLocked();
}

void OnlineUser::Stop() {
    ConnectionPtr conn;
    {
        std::lock_guard lock(locker_);
        if (!isRunning_) return;
        isRunning_ = false;
        // Messages in batch_ belong to the drain, which drops them itself when it next sees
        // isRunning_ false.
        for (const auto& m : msgList_) unsent_ -= m.Size();
        msgList_.clear();
        conn = conn_;
    }
    if (conn) conn->Close();
}

ConnectionPtr OnlineUser::Rebind(ConnectionPtr conn) {
    std::lock_guard lock(locker_);
    std::swap(conn_, conn);
    return conn;
}

void OnlineUser::wakeLocked() {
    // The caller holds locker_. Setting draining_ under that same lock keeps a second drain from
    // being posted, which would break the one-write-at-a-time order.
    if (!isRunning_ || !ready_ || draining_ || msgList_.empty()) return;
    draining_ = true;
    boost::asio::post(conn_->Executor(), [self = shared_from_this()] { self->drain(); });
}

void OnlineUser::drain() {
    {
        std::lock_guard lock(locker_);
        if (!isRunning_) {
            draining_ = false;
            return;
        }
        // batch_ is empty here, as each way a drain ends leaves it so; the swap therefore also
        // empties msgList_.
        batch_.swap(msgList_);
    }
    std::fputs("running\n", stdout);
    writeNext();
}

void OnlineUser::writeNext() {
    Msg msg;
    ConnectionPtr conn;
    {
        std::lock_guard lock(locker_);
        if (!isRunning_) {
            for (const auto& m : batch_) unsent_ -= m.Size();
            batch_.clear();
            draining_ = false;
            return;
        }
        if (batch_.empty()) {
            // The last look at msgList_ and the clearing of draining_ share one lock hold. A
            // message appended earlier is seen here, and one appended later finds draining_ false
            // and posts its own drain.
            if (msgList_.empty()) {
                batch_.shrink_to_fit();
                msgList_.shrink_to_fit();
                draining_ = false;
                return;
            }
            batch_.swap(msgList_);
            std::fputs("running\n", stdout);
        }
        msg = std::move(batch_.front());
        batch_.pop_front();
        // Read afresh for each message, so a Rebind takes effect from the next one.
        conn = conn_;
    }
    std::size_t bytes = msg.Size();
    SendMsg(conn, UserID, msg, [self = shared_from_this(), conn, bytes](const boost::system::error_code& ec) {
        self->written(conn, bytes, ec);
    });
}

void OnlineUser::written(const ConnectionPtr& conn, std::size_t bytes, const boost::system::error_code& ec) {
    bool fail = false;
    {
        std::lock_guard lock(locker_);
        unsent_ -= bytes;
        // A failure on a connection handed over meanwhile belongs to the old peer, not this queue.
        if (ec && conn == conn_ && isRunning_) {
            fail = true;
            for (const auto& m : batch_) unsent_ -= m.Size();
            batch_.clear();
            draining_ = false;
        }
    }
    if (fail) {
        Stop();
        return;
    }
    // After a failure on a replaced connection the queue goes on with the next message on the new
    // one; the failed message is not repeated. After Stop, this call clears what is left of the
    // batch.
    writeNext();
    // After the next write has started: counting first would delay it (the first count makes the
    // registry).
    if (!ec) lib::metrics::PushSent();
}

ConnectionPtr OnlineUser::Conn() const {
    std::lock_guard lock(locker_);
    return conn_;
}

bool OnlineUser::IsRunning() const {
    std::lock_guard lock(locker_);
    return isRunning_;
}

bool OnlineUser::Ready() const {
    std::lock_guard lock(locker_);
    return ready_;
}

std::int64_t OnlineUser::MsgIndex() const {
    std::lock_guard lock(locker_);
    return msgIndex_;
}

std::size_t OnlineUser::UnsentBytes() const {
    std::lock_guard lock(locker_);
    return unsent_;
}

}  // namespace qznn::push
