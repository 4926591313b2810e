// Where a test engine's outbox sends: every push kept per user, in the order it left the outbox.
// A user counts as online from its connect snapshot on; pushes to others are dropped, as the push
// channel drops them.
#pragma once

#include "engine/outbox.hpp"

#include <google/protobuf/message.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace qznn::engine::testing {

// One push: the notify type and the message bytes.
struct Push {
    uint32_t kind = 0;
    std::string data;
};

class PushRecorder : public Outbox::Sink {
  public:
    void Send(uint32_t userID, const push::Msg& msg) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (!online_.count(userID)) return;
        queues_[userID].push_back(Push{msg.NotifyType, std::string(msg.View())});
        arrived_.notify_all();
    }
    void Ready(uint32_t userID, uint32_t notifyType, std::string bytes) override {
        std::lock_guard<std::mutex> lock(mu_);
        online_.insert(userID);
        auto& q = queues_[userID];
        q.clear();  // the snapshot replaces what the queue held
        q.push_back(Push{notifyType, std::move(bytes)});
        arrived_.notify_all();
    }
    std::vector<uint32_t> Online() override {
        std::lock_guard<std::mutex> lock(mu_);
        return {online_.begin(), online_.end()};
    }

    // The user's next push, waiting (real time) up to `timeout` for one from a round task.
    std::optional<Push> Next(uint32_t userID, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        auto& q = queues_[userID];
        if (!arrived_.wait_for(lock, timeout, [&] { return !q.empty(); })) return std::nullopt;
        Push p = std::move(q.front());
        q.pop_front();
        return p;
    }
    void Offline(uint32_t userID) {
        std::lock_guard<std::mutex> lock(mu_);
        online_.erase(userID);
        queues_.erase(userID);
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        online_.clear();
        queues_.clear();
    }

  private:
    std::mutex mu_;
    std::condition_variable arrived_;
    std::set<uint32_t> online_;
    std::map<uint32_t, std::deque<Push>> queues_;
};

}  // namespace qznn::engine::testing
