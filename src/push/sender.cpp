/*
 * Serialises protobuf messages once, wraps the bytes in a framed Msg and fires that under the
 * recipient's event name, so a queue listening there can take it. The list and broadcast calls
 * reuse the one packed Msg for each recipient. Replies are first wrapped in a MsgResp carrying the
 * caller's `once`, then take the same path. FailedResponseTo alone leaves the bus out and writes
 * to a given connection.
 */
#include "push/sender.hpp"

#include "push/event_manager.hpp"
#include "push/frame.hpp"
#include "push/online_registry.hpp"
#include "push/online_user.hpp"

#include "game.pb.h"

#include "lib/log.hpp"

#include <optional>

namespace qznn::push {

namespace {
// A failed serialisation is logged here and comes back empty, so the callers just skip the send
// and report nothing to their own caller.
std::optional<Msg> pack(std::uint32_t notifyType, const google::protobuf::Message& message) {
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        QLOG_ERROR("serialise {} failed", message.GetTypeName());
        return {};
    }
    return SharedFrameMsg(notifyType, std::move(bytes));
}

template <class Ids>
void fireAll(EventManager& bus, const Ids& ids, const Msg& msg) {
    // Built once outside the loop: each fire gets the same payload, and an empty id list fires
    // nothing.
    EventMsg payload{msg};
    for (auto id : ids) bus.MustFire(UserEventName(id), payload);
}
}  // namespace

void SendMsgToUser(EventManager& bus, std::uint32_t userId, const Msg& msg) {
    bus.MustFire(UserEventName(userId), EventMsg{msg});
}

void SendMsgToUserK(EventManager& bus, std::uint32_t userId, std::uint32_t notifyType,
                    const google::protobuf::Message& message) {
    if (auto msg = pack(notifyType, message)) SendMsgToUser(bus, userId, *msg);
}

void SendMsgToUserList(EventManager& bus, const std::vector<std::int32_t>& userIds, std::uint32_t notifyType,
                       const google::protobuf::Message& message) {
    if (auto msg = pack(notifyType, message)) fireAll(bus, userIds, *msg);
}

void SendMsgToAllUserK(OnlineRegistry& registry, std::uint32_t notifyType,
                       const google::protobuf::Message& message) {
    auto msg = pack(notifyType, message);
    if (!msg) return;
    // Recipients are taken first: the registry lock is released before the fires take the bus lock.
    fireAll(registry.Bus(), registry.GetAllUser(), *msg);
}

void SuccessResponse(EventManager& bus, std::string_view once, std::uint32_t userId,
                     const google::protobuf::Message* message) {
    gameproto::MsgResp resp;
    resp.set_once(std::string(once));
    resp.set_status(gameproto::RespStatusSucc);
    // With a null message the left side is false, so PackFrom is not reached and the data field
    // stays unset. If packing fails, no reply goes out.
    if (message && !resp.mutable_data()->PackFrom(*message)) {
        QLOG_ERROR("pack {} into Any failed", message->GetTypeName());
        return;
    }
    SendMsgToUserK(bus, userId, gameproto::NotifyTypeMsgResp, resp);
}

namespace {
gameproto::MsgResp failure(std::string_view once, std::string_view text) {
    gameproto::MsgResp resp;
    resp.set_once(std::string(once));
    resp.set_status(gameproto::RespStatusFailed);
    resp.set_msg(std::string(text));
    return resp;
}
}  // namespace

void FailedResponse(EventManager& bus, std::string_view once, std::uint32_t userId, std::string_view text) {
    SendMsgToUserK(bus, userId, gameproto::NotifyTypeMsgResp, failure(once, text));
}

void FailedResponseTo(const ConnectionPtr& conn, std::string_view once, std::uint32_t userId,
                      std::string_view text) {
    std::string bytes;
    if (!failure(once, text).SerializeToString(&bytes)) {
        QLOG_ERROR("serialise MsgResp failed");
        return;
    }
    SendMsg(conn, userId, gameproto::NotifyTypeMsgResp, bytes);
}

}  // namespace qznn::push
