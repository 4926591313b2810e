// The engine's pushes. Those made inside a critical section of the table lock are kept in order
// and leave when the section ends: the releasing thread takes the section's batch while it still
// holds the lock and hands it to the push channel (queueing each message and starting its writer)
// once the lock is free, so waking an I/O thread never holds up the table. The batches line up,
// in the order of their sections, when they are taken; each releasing thread hands its own over
// when those ahead of it have been, and returns once it has. Only this wait is outside the table
// lock: a section that ends while a large batch (a room's creation, announced to everyone) is
// still being handed over does not keep the table held until it is done.
//
// Lock order: the table lock, then the outbox's lock, then the push channel's locks.
#pragma once

#include "lib/watched_mutex.hpp"
#include "push/msg.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace qznn::push {
class OnlineRegistry;
}

namespace qznn::engine {

class Outbox : public lib::WatchedMutex::Hooks {
  public:
    // Where the batches go: the push channel of the process, or a recorder in tests.
    class Sink {
      public:
        virtual ~Sink() = default;
        virtual void Send(uint32_t userID, const push::Msg& msg) = 0;
        // The connect snapshot (its serialised bytes): it replaces whatever the user's queue holds
        // and opens the queue.
        virtual void Ready(uint32_t userID, uint32_t notifyType, std::string bytes) = 0;
        // The users online now.
        virtual std::vector<uint32_t> Online() = 0;
        // Those of `ids` online now, in the order given. By default filtered through Online(); a
        // sink that can look one user up overrides it, so a few ids never cost a walk of everyone.
        virtual std::vector<uint32_t> OnlineAmong(const std::vector<uint32_t>& ids);
    };
    // The push channel: the online registry and its bus.
    static std::unique_ptr<Sink> PushChannel(push::OnlineRegistry& registry);

    // `section` is the lock whose critical sections the outbox follows; it calls the hooks.
    Outbox(lib::WatchedMutex& section, std::unique_ptr<Sink> sink);
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Each serialises the message once. Caller holds the section's lock.
    void ToUser(uint32_t userID, uint32_t notifyType, const google::protobuf::Message& msg);
    void ToList(const std::vector<int32_t>& userIDs, uint32_t notifyType,
                const google::protobuf::Message& msg);
    // The users online now, but those `skip` says yes to (asked once each, with the section's lock
    // held).
    void ToAll(uint32_t notifyType, const google::protobuf::Message& msg,
               const std::function<bool(uint32_t userID)>& skip = nullptr);
    // The connect snapshot, whose bytes `build` makes when the batch is handed over: in the batch's
    // order, but outside the table lock (the snapshot lists every seated user).
    void Ready(uint32_t userID, uint32_t notifyType, std::function<std::string()> build);
    // The users online now, as the sink knows them.
    std::vector<uint32_t> Online() { return sink_->Online(); }
    std::vector<uint32_t> OnlineAmong(const std::vector<uint32_t>& ids) { return sink_->OnlineAmong(ids); }

    void BeforeRelease() override;
    void AfterRelease() override;

  private:
    struct Entry {
        std::vector<uint32_t> to;
        push::Msg msg;
        std::function<std::string()> ready;  // makes the bytes of a connect snapshot for to[0]
    };
    void add(std::vector<uint32_t> to, uint32_t notifyType, const google::protobuf::Message& msg);

    // A section's batch waiting for its turn, and the thread that hands it over.
    struct Leaving {
        std::thread::id by;
        std::vector<Entry> batch;
    };

    lib::WatchedMutex& section_;
    std::unique_ptr<Sink> sink_;
    std::vector<Entry> pending_;  // the current section's; guarded by the section's lock
    std::mutex orderMu_;          // guards the line and `handing_`
    std::condition_variable turn_;
    std::deque<Leaving> line_;             // batches in section order, not yet handed over
    bool handing_ = false;                 // the line's first batch is being handed over
    std::atomic<std::size_t> waiting_{0};  // batches in the line or being handed over
};

}  // namespace qznn::engine
