// The engine's pushes. Those made inside a critical section of the table lock are kept in order
// and leave when the section ends: the releasing thread takes the section's batch while it still
// holds the lock and hands it to the push channel (queueing each message and starting its writer)
// once the lock is free, so waking an I/O thread never holds up the table. A lock of the outbox's
// own, taken before the table lock is let go and released when the batch has been handed over,
// keeps the batches in the order of their sections.
//
// Lock order: the table lock, then the outbox's lock, then the push channel's locks.
#pragma once

#include "lib/watched_mutex.hpp"
#include "push/msg.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace qznn::engine {

class Outbox : public lib::WatchedMutex::Hooks {
  public:
    // Where the batches go: the push channel of the process, or a recorder in tests.
    class Sink {
      public:
        virtual ~Sink() = default;
        virtual void Send(uint32_t userID, const push::Msg& msg) = 0;
        // The connect snapshot: it replaces whatever the user's queue holds and opens the queue.
        virtual void Ready(uint32_t userID, uint32_t notifyType, const google::protobuf::Message& msg) = 0;
        // The users online now.
        virtual std::vector<uint32_t> Online() = 0;
    };
    // The push channel: the bus and the online registry.
    static std::unique_ptr<Sink> PushChannel();

    // `section` is the lock whose critical sections the outbox follows; it calls the hooks.
    Outbox(lib::WatchedMutex& section, std::unique_ptr<Sink> sink);
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Each serialises the message once. Caller holds the section's lock.
    void ToUser(uint32_t userID, uint32_t notifyType, const google::protobuf::Message& msg);
    void ToList(const std::vector<int32_t>& userIDs, uint32_t notifyType,
                const google::protobuf::Message& msg);
    void ToAll(uint32_t notifyType, const google::protobuf::Message& msg);  // the users online now
    void Ready(uint32_t userID, uint32_t notifyType, const google::protobuf::Message& msg);
    // The users online now, as the sink knows them.
    std::vector<uint32_t> Online() { return sink_->Online(); }

    void BeforeRelease() override;
    void AfterRelease() override;

  private:
    struct Entry {
        std::vector<uint32_t> to;
        push::Msg msg;
        std::shared_ptr<const google::protobuf::Message> ready;  // a connect snapshot for to[0]
    };
    void add(std::vector<uint32_t> to, uint32_t notifyType, const google::protobuf::Message& msg);

    lib::WatchedMutex& section_;
    std::unique_ptr<Sink> sink_;
    std::vector<Entry> pending_;              // the current section's; guarded by the section's lock
    std::mutex orderMu_;                      // from the end of a section to the hand-over of its batch
    std::vector<Entry> leaving_;              // guarded by orderMu_
    std::atomic<std::thread::id> handing_{};  // the thread that holds orderMu_
};

}  // namespace qznn::engine
