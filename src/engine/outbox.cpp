/*
 * Messages queued while the section's lock is held gather in pending_, and they reach the sink
 * only after the lock is free. BeforeRelease moves them as one batch to the back of line_.
 * AfterRelease then waits for that batch to reach the front and sends it without holding orderMu_.
 * Both hooks must run on the same thread, because a batch is found again by the id of the thread
 * that lined it up.
 */
#include "engine/outbox.hpp"

#include "lib/log.hpp"
#include "push/frame.hpp"
#include "push/online_registry.hpp"
#include "push/sender.hpp"

#include <google/protobuf/message.h>

#include <algorithm>
#include <unordered_set>

namespace qznn::engine {
namespace {

class PushChannelSink : public Outbox::Sink {
  public:
    explicit PushChannelSink(push::OnlineRegistry& registry) : registry_(registry) {}
    void Send(uint32_t userID, const push::Msg& msg) override {
        push::SendMsgToUser(registry_.Bus(), userID, msg);
    }
    void Ready(uint32_t userID, uint32_t notifyType, std::string bytes) override {
        registry_.SetReady(userID, notifyType, std::move(bytes));
    }
    std::vector<uint32_t> Online() override { return registry_.GetAllUser(); }
    std::vector<uint32_t> OnlineAmong(const std::vector<uint32_t>& ids) override {
        std::vector<uint32_t> out;
        // One lookup per id asked for, so the cost follows the size of ids rather than the number
        // of users online.
        for (uint32_t id : ids)
            if (registry_.Find(id) != nullptr) out.push_back(id);
        return out;
    }

  private:
    push::OnlineRegistry& registry_;
};

}  // namespace

std::vector<uint32_t> Outbox::Sink::OnlineAmong(const std::vector<uint32_t>& ids) {
    const std::vector<uint32_t> all = Online();
    // Order and duplicates come from ids, not from the set: with 3 and 7 online, {7, 5, 7} gives
    // {7, 7}.
    const std::unordered_set<uint32_t> online(all.begin(), all.end());
    std::vector<uint32_t> out;
    for (uint32_t id : ids)
        if (online.contains(id)) out.push_back(id);
    return out;
}

std::unique_ptr<Outbox::Sink> Outbox::PushChannel(push::OnlineRegistry& registry) {
    return std::make_unique<PushChannelSink>(registry);
}

Outbox::Outbox(lib::WatchedMutex& section, std::unique_ptr<Sink> sink)
    : section_(section), sink_(std::move(sink)) {}

void Outbox::add(std::vector<uint32_t> to, uint32_t notifyType, const google::protobuf::Message& msg) {
    QZNN_ASSERT_HELD(section_);
    std::string bytes;
    // A message that fails to serialise is logged and dropped for all its recipients; the rest of
    // the batch still goes out.
    if (!msg.SerializeToString(&bytes)) {
        QLOG_ERROR("serialise {} failed", msg.GetTypeName());
        return;
    }
    pending_.push_back(Entry{std::move(to), push::SharedFrameMsg(notifyType, std::move(bytes)), nullptr});
}

void Outbox::ToUser(uint32_t userID, uint32_t notifyType, const google::protobuf::Message& msg) {
    add({userID}, notifyType, msg);
}

void Outbox::ToList(const std::vector<int32_t>& userIDs, uint32_t notifyType,
                    const google::protobuf::Message& msg) {
    add(std::vector<uint32_t>(userIDs.begin(), userIDs.end()), notifyType, msg);
}

void Outbox::ToAll(uint32_t notifyType, const google::protobuf::Message& msg,
                   const std::function<bool(uint32_t userID)>& skip) {
    std::vector<uint32_t> to = sink_->Online();
    // Recipients are fixed now, so someone who connects before the hand-over is not added.
    if (skip) std::erase_if(to, skip);
    add(std::move(to), notifyType, msg);
}

void Outbox::Ready(uint32_t userID, uint32_t notifyType, std::function<std::string()> build) {
    QZNN_ASSERT_HELD(section_);
    pending_.push_back(Entry{{userID}, push::Msg{0, 0, notifyType, nullptr}, std::move(build)});
}

void Outbox::BeforeRelease() {
    if (pending_.empty()) return;
    // Lined up while the section is still held: the next section's batch lines up behind it.
    std::lock_guard<std::mutex> lock(orderMu_);
    line_.push_back(Leaving{std::this_thread::get_id(), std::move(pending_)});
    pending_.clear();
    waiting_.fetch_add(1, std::memory_order_relaxed);
}

void Outbox::AfterRelease() {
    // Relaxed is enough: a thread always sees its own increment from BeforeRelease, and another
    // thread's count only leads to the check under the lock.
    if (waiting_.load(std::memory_order_relaxed) == 0) return;
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(orderMu_);
    if (std::none_of(line_.begin(), line_.end(), [&](const Leaving& l) { return l.by == me; })) return;
    // front() is valid while waiting, since this thread's batch stays in line_ until this thread
    // pops it.
    turn_.wait(lock, [&] { return !handing_ && line_.front().by == me; });
    std::vector<Entry> batch = std::move(line_.front().batch);
    line_.pop_front();
    // With the batch popped, handing_ alone holds back the next one while the lock is free for
    // other sections to line up.
    handing_ = true;
    lock.unlock();
    // The next batch's turn comes however this hand-over ends.
    struct Done {
        Outbox& o;
        std::unique_lock<std::mutex>& lock;
        // Wakes everyone, as each waiter looks for its own batch and a single wake-up could reach
        // the wrong one.
        ~Done() {
            lock.lock();
            o.handing_ = false;
            o.waiting_.fetch_sub(1, std::memory_order_relaxed);
            o.turn_.notify_all();
        }
    } done{*this, lock};
    for (const Entry& e : batch) {
        if (e.ready) {
            // The build function must not queue pushes in a section of its own: this thread would
            // then wait for a turn that it is itself holding.
            sink_->Ready(e.to.front(), e.msg.NotifyType, e.ready());
            continue;
        }
        for (uint32_t id : e.to) sink_->Send(id, e.msg);
    }
}

}  // namespace qznn::engine
