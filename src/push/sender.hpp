// How the business side speaks to game clients: fire a message on the bus under the
// recipient's event name, where the user's running queue (if any) takes it. Nothing here touches
// a connection or waits for the network; a user without a queue simply gets nothing.
#pragma once

#include "push/connection.hpp"
#include "push/msg.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace qznn::push {

class EventManager;
class OnlineRegistry;

void SendMsgToUser(EventManager& bus, std::uint32_t userId, const Msg& msg);
void SendMsgToUserK(EventManager& bus, std::uint32_t userId, std::uint32_t notifyType,
                    const google::protobuf::Message& message);
// Serialises once; fires to each id in list order.
void SendMsgToUserList(EventManager& bus, const std::vector<std::int32_t>& userIds, std::uint32_t notifyType,
                       const google::protobuf::Message& message);
// Serialises once; fires to every user online in `registry` at this moment, on its bus.
void SendMsgToAllUserK(OnlineRegistry& registry, std::uint32_t notifyType,
                       const google::protobuf::Message& message);

// Reply envelopes (MsgResp, NotifyTypeMsgResp). `message` may be null: the reply then has no data.
void SuccessResponse(EventManager& bus, std::string_view once, std::uint32_t userId,
                     const google::protobuf::Message* message);
void FailedResponse(EventManager& bus, std::string_view once, std::uint32_t userId, std::string_view text);
// The failure reply written at once to `conn`, not through a queue: for a connection refused
// before the user's queue opens (it would discard anything queued ahead of the snapshot).
void FailedResponseTo(const ConnectionPtr& conn, std::string_view once, std::uint32_t userId,
                      std::string_view text);

}  // namespace qznn::push
