// The registry of online users: user id -> OnlineUser, on an expiring cache.
//
// Key "online_user_%d"; every store gives the entry the full lifetime (180 s); an expired entry is
// absent for every operation at once and is stopped by the sweep (every 600 s) or when the user's
// next connect or ping replaces it. Removal (UnActive, sweep) stops the user's queue, which
// closes its connection.
//
// Thread-safe. One registry lock serialises Active, UnActive, SetReady and GetAllUser. Lock order:
// the engine lock, the bus lock, this lock, then a queue's lock.
#pragma once

#include "push/connection.hpp"
#include "push/event_manager.hpp"
#include "push/online_user.hpp"

#include "lib/expiring_cache.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace qznn::push {

struct RegistryOptions {
    std::chrono::steady_clock::duration lifetime = std::chrono::seconds(180);
    std::chrono::steady_clock::duration sweepInterval = std::chrono::seconds(600);
    std::size_t maxUnsentBytes = kMaxUnsentBytes;
    lib::SteadyNow now;  // the registry's clock; empty: steady_clock (tests move time instead)
};

class OnlineRegistry {
  public:
    explicit OnlineRegistry(EventManager& bus, RegistryOptions options = {});
    ~OnlineRegistry();

    // Sets the removal hook, registers the connect, ping and disconnect listeners on the bus and
    // starts the sweep on `sweepExecutor`. Once.
    void Init(boost::asio::any_io_executor sweepExecutor);

    // Makes sure the user has a running queue bound to `conn` and refreshes its lifetime. When
    // the user is bound to another connection, that one gets a Disconnect notice and is closed,
    // and the queue carries on on `conn`.
    void Active(std::uint64_t userId, const ConnectionPtr& conn);
    // Removes the user's entry if it is still bound to `conn`.
    void UnActive(std::uint64_t userId, const ConnectionPtr& conn);
    // Gives the user's queue its first message and opens it.
    void SetReady(std::uint64_t userId, std::uint32_t notifyType, const google::protobuf::Message& message);
    // The same with the message already serialised.
    void SetReady(std::uint64_t userId, std::uint32_t notifyType, std::string bytes);
    // Ids of all users with a live entry, in no particular order.
    std::vector<std::uint32_t> GetAllUser() const;

    // The live entry of a user, if any: which connection it is bound to (the gateway, the drain,
    // tests).
    std::shared_ptr<OnlineUser> Find(std::uint64_t userId) const;
    // Runs the sweep now (tests).
    void Sweep();
    // The bus its queues listen on.
    EventManager& Bus() const { return bus_; }

  private:
    static std::string key(std::uint64_t userId);
    void onRemoved(const std::shared_ptr<OnlineUser>& user);

    EventManager& bus_;
    RegistryOptions options_;
    mutable std::mutex locker_;
    lib::ExpiringCache<std::shared_ptr<OnlineUser>> cache_;
};

}  // namespace qznn::push
