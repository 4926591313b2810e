#include "engine/outbox.hpp"

#include "lib/log.hpp"
#include "push/frame.hpp"
#include "push/online_registry.hpp"
#include "push/sender.hpp"

#include <google/protobuf/message.h>

namespace qznn::engine {
namespace {

class PushChannelSink : public Outbox::Sink {
  public:
    void Send(uint32_t userID, const push::Msg& msg) override { push::SendMsgToUser(userID, msg); }
    void Ready(uint32_t userID, uint32_t notifyType, const google::protobuf::Message& msg) override {
        push::OnlineRegistry::Instance().SetReady(userID, notifyType, msg);
    }
    std::vector<uint32_t> Online() override { return push::OnlineRegistry::Instance().GetAllUser(); }
};

}  // namespace

std::unique_ptr<Outbox::Sink> Outbox::PushChannel() {
    return std::make_unique<PushChannelSink>();
}

Outbox::Outbox(lib::WatchedMutex& section, std::unique_ptr<Sink> sink)
    : section_(section), sink_(std::move(sink)) {}

void Outbox::add(std::vector<uint32_t> to, uint32_t notifyType, const google::protobuf::Message& msg) {
    QZNN_ASSERT_HELD(section_);
    std::string bytes;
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

void Outbox::ToAll(uint32_t notifyType, const google::protobuf::Message& msg) {
    add(sink_->Online(), notifyType, msg);
}

void Outbox::Ready(uint32_t userID, uint32_t notifyType, const google::protobuf::Message& msg) {
    QZNN_ASSERT_HELD(section_);
    std::shared_ptr<google::protobuf::Message> copy(msg.New());
    copy->CopyFrom(msg);
    pending_.push_back(Entry{{userID}, push::Msg{0, 0, notifyType, nullptr}, std::move(copy)});
}

void Outbox::BeforeRelease() {
    if (pending_.empty()) return;
    // Taken while the section is still held: the next section's batch cannot overtake this one.
    orderMu_.lock();
    handing_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    leaving_.swap(pending_);
}

void Outbox::AfterRelease() {
    if (handing_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
    std::vector<Entry> batch;
    batch.swap(leaving_);
    handing_.store(std::thread::id{}, std::memory_order_relaxed);
    for (const Entry& e : batch) {
        if (e.ready) {
            sink_->Ready(e.to.front(), e.msg.NotifyType, *e.ready);
            continue;
        }
        for (uint32_t id : e.to) sink_->Send(id, e.msg);
    }
    orderMu_.unlock();
}

}  // namespace qznn::engine
