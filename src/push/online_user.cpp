#include "push/online_user.hpp"

#include "push/frame.hpp"

#include "lib/log.hpp"
#include "lib/log_payload.hpp"
#include "lib/metrics.hpp"
#include "lib/overload.hpp"

#include "game.pb.h"

#include <boost/asio/post.hpp>
#include <boost/system/errc.hpp>

#include <array>

#include <cstdio>
#include <vector>

namespace qznn::push {
namespace {

// The message's bytes on the wire: a server's WebSocket header (unmasked: 2 bytes, 4 from 126
// bytes of payload, 10 from 65536) and the frame.
std::size_t wireBytes(std::size_t frame) {
    return frame + (frame < 126 ? 2 : frame < 65536 ? 4 : 10);
}

void countFrame(std::uint32_t notifyType, std::size_t frame) {
    const std::size_t bytes = wireBytes(frame);
    lib::metrics::PushFrame(static_cast<std::uint8_t>(notifyType), bytes);
    if (notifyType == gameproto::NotifyTypeConnect) lib::metrics::ConnectSnapshotFrame(bytes);
}

}  // namespace

OnlineUser::OnlineUser(EventManager& bus, std::uint64_t userId, ConnectionPtr conn,
                       std::size_t maxUnsentBytes)
    : UserID(userId), bus_(bus), maxUnsent_(maxUnsentBytes), conn_(std::move(conn)) {}

OnlineUser::~OnlineUser() {
    // Whatever was still counted leaves the process's total with the queue.
    lib::overload::AddUnsent(-static_cast<std::int64_t>(unsent_));
}

void OnlineUser::addUnsent(std::int64_t delta) {
    // The process's total decides whether new players are let in (lib/overload.hpp).
    unsent_ = static_cast<std::size_t>(static_cast<std::int64_t>(unsent_) + delta);
    lib::overload::AddUnsent(delta);
}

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
        ++msgIndex_;
        // The sender's Offset means nothing here: the queue numbers its own messages.
        msgList_.push_back(Msg{msg.RoomID, msgIndex_, msg.NotifyType, msg.Data, msg.Frame});
        addUnsent(static_cast<std::int64_t>(msg.Size()));
        unsent = unsent_;
        overflow = unsent_ > maxUnsent_;
        if (!overflow) wakeLocked();
    }
    QLOG_DEBUG("event ready send: {}", UserEventName(UserID).View());
    if (overflow) {
        // An unbounded queue would let a client that never reads hold any amount of our memory.
        QLOG_WARN("push queue of user {} stopped: {} unsent bytes pass the limit of {}", UserID, unsent,
                  maxUnsent_);
        lib::metrics::PushQueueStopped();
        Stop();
    }
    return {};
}

void OnlineUser::SetReady(Msg msg) {
    std::lock_guard lock(locker_);
    if (!isRunning_) return;
    ready_ = true;
    msgIndex_ = 1;
    for (const auto& m : msgList_) addUnsent(-static_cast<std::int64_t>(m.Size()));
    msgList_.clear();
    msg.Offset = 1;
    addUnsent(static_cast<std::int64_t>(msg.Size()));
    msgList_.push_back(std::move(msg));
    wakeLocked();
}

void OnlineUser::Stop() {
    ConnectionPtr conn;
    {
        std::lock_guard lock(locker_);
        if (!isRunning_) return;
        isRunning_ = false;
        for (const auto& m : msgList_) addUnsent(-static_cast<std::int64_t>(m.Size()));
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
    std::array<Msg, kGatherFrames> group;
    std::size_t n = 0;
    {
        std::lock_guard lock(locker_);
        if (!isRunning_) {
            for (const auto& m : batch_) addUnsent(-static_cast<std::int64_t>(m.Size()));
            batch_.clear();
            draining_ = false;
            return;
        }
        if (batch_.empty()) {
            if (msgList_.empty()) {
                batch_.shrink_to_fit();
                msgList_.shrink_to_fit();
                draining_ = false;
                return;
            }
            batch_.swap(msgList_);
            std::fputs("running\n", stdout);
        }
        groupBytes_ = 0;
        for (; n < group.size() && !batch_.empty(); ++n) {
            group[n] = std::move(batch_.front());
            batch_.pop_front();
            groupBytes_ += group[n].Size();
        }
        groupCount_ = n;
        groupConn_ = conn_;
    }
    // Handed over together, the connection sends them in one write. Only the group reports: a
    // failed send fails everything behind it on that connection, so its outcome is the group's.
    // The report holds a plain pointer (no allocation per message); the queue keeps itself alive
    // until it comes.
    self_ = shared_from_this();
    groupFrame_ = nullptr;
    Connection::Group frames;
    for (std::size_t i = 0; i < n; ++i) {
        lib::Result<Connection::Frame> frame = FrameOf(group[i]);
        if (!frame) {
            QLOG_ERROR("gzip of a push for user {}: {}", UserID, frame.error().Message());
            // The frames before it still go, as if handed over one by one.
            if (!frames.empty()) groupConn_->SendGroup(std::move(frames), {});
            groupFailed(boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
            return;
        }
        if (i == 0) groupFrame_ = *frame;
        countFrame(group[i].NotifyType, (*frame)->size());
        frames.push_back(std::move(*frame));
    }
    groupConn_->SendGroup(std::move(frames), [this](const boost::system::error_code& ec) { written(ec); });
}

void OnlineUser::groupFailed(const boost::system::error_code& ec) {
    // Frames of the group handed over before it stay with the connection; the failure stops the
    // queue as a failed send does.
    written(ec);
}

void OnlineUser::written(const boost::system::error_code& ec) {
    std::shared_ptr<OnlineUser> keep = std::move(self_);
    ConnectionPtr conn = std::move(groupConn_);
    Connection::Frame frame = std::move(groupFrame_);
    const std::size_t count = groupCount_;
    if (ec && frame) QLOG_ERROR("{}_{}_{}", ec.message(), UserID, lib::log::PayloadHex(*frame));
    bool fail = false;
    {
        std::lock_guard lock(locker_);
        addUnsent(-static_cast<std::int64_t>(groupBytes_));
        groupBytes_ = 0;
        // A failure on a connection handed over meanwhile belongs to the old peer, not this queue.
        if (ec && conn == conn_ && isRunning_) {
            fail = true;
            for (const auto& m : batch_) addUnsent(-static_cast<std::int64_t>(m.Size()));
            batch_.clear();
            draining_ = false;
        }
    }
    if (fail) {
        Stop();
        return;
    }
    writeNext();
    // After the next write has started: counting first would delay it (the first count makes the
    // registry).
    if (!ec) lib::metrics::PushSent(count);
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

OnlineUser::Backlog OnlineUser::Waiting() const {
    std::lock_guard lock(locker_);
    return {unsent_, msgList_.size() + batch_.size()};
}

}  // namespace qznn::push
