// One outbound message and the event names of a user's queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qznn::push {

struct SharedFrame;

struct Msg {
    std::uint32_t RoomID = 0;      // 0 when none; not written to the client
    std::int64_t Offset = 0;       // sequence number given by the queue; not written to the client
    std::uint32_t NotifyType = 0;  // a NotifyTypeEnum value; only its low 8 bits are written
    // The serialised message. Shared, so one serialisation serves every recipient of a list.
    std::shared_ptr<const std::string> Data;
    // The frame of Data, built by the first recipient's writer and reused by the others, so that
    // a push to many users is framed (and compressed) once; null: each writer frames its own.
    std::shared_ptr<SharedFrame> Frame;

    std::size_t Size() const { return Data ? Data->size() : 0; }
    std::string_view View() const { return Data ? std::string_view(*Data) : std::string_view(); }
};

inline std::shared_ptr<const std::string> MakeData(std::string bytes) {
    return std::make_shared<const std::string>(std::move(bytes));
}

inline constexpr std::string_view kEventConnect = "event_connect";
inline constexpr std::string_view kEventPing = "event_ping";
inline constexpr std::string_view kEventDisconnect = "event_disconnect";
inline constexpr std::string_view kEventNotifyMsgPrefix = "event_notify_msg_";

// "event_notify_msg_user_%d", written into a caller's buffer so a fire allocates nothing.
struct UserEventName {
    template <class Id>
    explicit UserEventName(Id userId) {
        auto r = fmt::format_to_n(buf, sizeof buf, "{}user_{}", kEventNotifyMsgPrefix, userId);
        len = r.size;
    }
    std::string_view View() const { return {buf, len}; }
    operator std::string_view() const { return View(); }

    char buf[48];
    std::size_t len;
};

}  // namespace qznn::push
