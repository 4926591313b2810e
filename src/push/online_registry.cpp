#include "push/online_registry.hpp"

#include "push/events.hpp"
#include "push/frame.hpp"

#include "game.pb.h"

#include "lib/log.hpp"
#include "lib/metrics.hpp"

#include <fmt/format.h>

namespace qznn::push {

OnlineRegistry::OnlineRegistry(EventManager& bus, RegistryOptions options)
    : bus_(bus), options_(options), cache_(options_.now) {}

OnlineRegistry::~OnlineRegistry() = default;

std::string OnlineRegistry::key(std::uint64_t userId) {
    return fmt::format("online_user_{}", userId);
}

namespace {

std::string_view kindName(std::uint8_t kind) {
    if (!gameproto::NotifyTypeEnum_IsValid(kind)) return {};
    return gameproto::NotifyTypeEnum_Name(static_cast<gameproto::NotifyTypeEnum>(kind));
}

}  // namespace

void OnlineRegistry::Init(boost::asio::any_io_executor sweepExecutor) {
    lib::metrics::SetPushKindNames(kindName);
    cache_.SetOnEvicted(
        [this](const std::string&, const std::shared_ptr<OnlineUser>& user) { onRemoved(user); });
    bus_.On<EventConnect>(kEventConnect, [this](Event<EventConnect>& e) -> lib::Error {
        Active(e.Data().UserID, e.Data().Conn);
        return {};
    });
    bus_.On<EventPing>(kEventPing, [this](Event<EventPing>& e) -> lib::Error {
        Active(e.Data().UserID, e.Data().Conn);
        return {};
    });
    bus_.On<EventDisconnect>(kEventDisconnect, [this](Event<EventDisconnect>& e) -> lib::Error {
        UnActive(e.Data().UserID, e.Data().Conn);
        return {};
    });
    cache_.StartSweeper(std::move(sweepExecutor), options_.sweepInterval);
}

void OnlineRegistry::onRemoved(const std::shared_ptr<OnlineUser>& user) {
    user->Stop();
}

void OnlineRegistry::Active(std::uint64_t userId, const ConnectionPtr& conn) {
    std::shared_ptr<OnlineUser> started;
    {
        std::lock_guard lock(locker_);
        const std::string k = key(userId);
        std::shared_ptr<OnlineUser> user;
        if (auto found = cache_.Get(k)) user = std::move(*found);

        if (user && !user->IsRunning()) {
            // A queue that stopped (its writer failed) never runs again; binding a new
            // connection to it would leave that connection without any push.
            user.reset();
        } else if (user && user->Conn() != conn) {
            gameproto::Disconnect notice;
            notice.set_userid(static_cast<std::uint32_t>(userId));
            std::string bytes;
            if (!notice.SerializeToString(&bytes)) {
                QLOG_ERROR("serialise Disconnect for user {} failed", userId);
                return;
            }
            // Rebind first, so that nothing the writer sends after the notice reaches the old
            // connection; what it handed over before is written ahead of the notice.
            ConnectionPtr old = user->Rebind(conn);
            SendMsg(old, userId, gameproto::NotifyTypeDisconnect, bytes);
            old->Close();
        }

        if (!user) {
            // An expired entry not swept yet is stopped as the sweep would have done, unless it
            // still serves this very connection: then it carries on.
            std::optional<std::shared_ptr<OnlineUser>> expired = cache_.Take(k);
            if (expired && (*expired)->Conn() == conn && (*expired)->IsRunning()) {
                user = std::move(*expired);
            } else if (expired) {
                onRemoved(*expired);
            }
            if (!user) {
                user = std::make_shared<OnlineUser>(bus_, userId, conn, options_.maxUnsentBytes);
                started = user;
            }
        }
        cache_.Set(k, user, options_.lifetime);
    }
    // Outside the registry lock (the bus lock comes first). Inside the connect fire this only
    // queues the registration, which is in place when the fire returns.
    if (started) started->Start();
}

void OnlineRegistry::UnActive(std::uint64_t userId, const ConnectionPtr& conn) {
    std::lock_guard lock(locker_);
    const std::string k = key(userId);
    auto found = cache_.Get(k);
    if (found && (*found)->Conn() == conn) cache_.Delete(k);
}

void OnlineRegistry::SetReady(std::uint64_t userId, std::uint32_t notifyType,
                              const google::protobuf::Message& message) {
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        QLOG_ERROR("serialise {} for user {} failed", message.GetTypeName(), userId);
        return;
    }
    SetReady(userId, notifyType, std::move(bytes));
}

void OnlineRegistry::SetReady(std::uint64_t userId, std::uint32_t notifyType, std::string bytes) {
    std::lock_guard lock(locker_);
    auto found = cache_.Get(key(userId));
    if (!found) {
        QLOG_ERROR("用户不存在:{}", userId);
        return;
    }
    (*found)->SetReady(Msg{0, 0, notifyType, MakeData(std::move(bytes))});
}

std::vector<std::uint32_t> OnlineRegistry::GetAllUser() const {
    std::lock_guard lock(locker_);
    std::vector<std::uint32_t> ids;
    cache_.ForEachLive([&](const std::shared_ptr<OnlineUser>& user) {
        ids.push_back(static_cast<std::uint32_t>(user->UserID));
    });
    return ids;
}

std::shared_ptr<OnlineUser> OnlineRegistry::Find(std::uint64_t userId) const {
    std::lock_guard lock(locker_);
    auto found = cache_.Get(key(userId));
    return found ? *found : nullptr;
}

void OnlineRegistry::Sweep() {
    cache_.Sweep();
}

}  // namespace qznn::push
