// POST /api/nt/notify: another system relays content to online game clients, one push per
// recipient, through the same bus as every other push (so it is ordered with the engine's pushes
// to that user). Callers prove they are trusted with "Authorization: Bearer <nt.secret>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"
#include "lib/validate.hpp"
#include "push/event_manager.hpp"

namespace qznn::dispatch {

struct RecvInfo {
    uint32_t RecvUserID = 0;
    uint32_t NotifyType = 0;  // only the low 8 bits reach the wire
    std::string Content;      // pushed as the message bytes, unchanged
};

struct NotifyReq {
    uint32_t RoomID = 0;                            // required, not 0
    uint32_t TableID = 0;                           // required, not 0
    uint64_t SenderID = 0;                          // required, not 0; names the caller
    std::optional<std::vector<RecvInfo>> RecvList;  // required: present and not null; empty passes
};

// Decodes (members matched without regard to case) and checks the four required members in
// order. nullopt when the request is good.
std::optional<lib::CheckError> DecodeNotifyReq(std::string_view body, NotifyReq& out);

// The message of a failed check: the first failing member's text, "internel error" for a body
// that did not decode.
std::string NotifyErrorText(const lib::CheckError& err);

// The handler without the caller check: replies {"code":20000} or {"code":-1,"msg":...}.
void Notify(push::EventManager& bus, http::Context& ctx);
// The route handler: RequireBearer(nt.secret), then Notify.
void NotifyEndpoint(push::EventManager& bus, http::Context& ctx);

}  // namespace qznn::dispatch
