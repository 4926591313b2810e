/*
 * Turns round requests into engine calls through one helper, run. Each handler gives it the
 * decoding result and a lambda with the engine action; run calls the lambda only after a good
 * decode, then answers with a refusal or with a success reply that has no payload. The two
 * requests that carry a multiplier share one decoder.
 */
#include "dispatch/qznn_handlers.hpp"

#include "engine/game.hpp"
#include "lib/json_bind.hpp"
#include "lib/log.hpp"
#include "push/sender.hpp"

#include <functional>

namespace qznn::dispatch {
namespace {

// Decode, act, reply: the four steps every round handler shares.
lib::Error run(const Services& s, const PerformReq& req, const lib::Error& decodeError,
               const std::function<lib::Error(int32_t)>& act) {
    // This return also guards the lambdas of ChooseMaster and ChooseMul, which read body->Mul and
    // so need a decoded value.
    if (decodeError) {
        QLOG_ERROR("{}", decodeError.Message());
        return decodeError;
    }
    const uint32_t id = req.UserModel.ID;
    if (lib::Error err = act(static_cast<int32_t>(id))) return Refuse(s, req, err.Message());
    push::SuccessResponse(s.bus(), req.Once, id, nullptr);
    return {};
}

}  // namespace

lib::Result<MulReq> DecodeMulReq(std::string_view body, std::string_view record) {
    return lib::DecodeJson<MulReq>(
        body, record, [](lib::JsonBinder& b, MulReq& out) { b.Bind("Mul", out.Mul); },
        lib::JsonTop::ObjectOnly);
}

lib::Error DecodeEmptyReq(std::string_view body, std::string_view record) {
    const auto noMembers = [](lib::JsonBinder&) {};
    return lib::BindJson(body, record, noMembers, lib::JsonTop::ObjectOnly);
}

lib::Error Ready(const Services& s, const PerformReq& req) {
    // The true makes ReadyInner take the room and table locks itself, since nothing here holds
    // them.
    return run(s, req, DecodeEmptyReq(MsgOf(req), "ReadyReq"),
               [&s](int32_t id) { return s.game.ReadyInner(id, true); });
}

lib::Error UnReady(const Services& s, const PerformReq& req) {
    return run(s, req, DecodeEmptyReq(MsgOf(req), "UnReadyReq"),
               [&s](int32_t id) { return s.game.UnReady(id); });
}

lib::Error ChooseMaster(const Services& s, const PerformReq& req) {
    const lib::Result<MulReq> body = DecodeMulReq(MsgOf(req), "ChooseMasterReq");
    // A body of {} leaves Mul at 0, which the engine accepts as a bid along with 1, 2 and 3; a 4
    // decodes here and is refused there.
    return run(s, req, body.error(), [&](int32_t id) { return s.game.ChooseMaster(id, body->Mul); });
}

lib::Error ChooseMul(const Services& s, const PerformReq& req) {
    const lib::Result<MulReq> body = DecodeMulReq(MsgOf(req), "ChooseMulReq");
    // The engine accepts 0, 1, 4, 8, 11 and 15, so a 2 passes the decoder and comes back as a
    // refusal.
    return run(s, req, body.error(), [&](int32_t id) { return s.game.ChooseMul(id, body->Mul); });
}

lib::Error Open(const Services& s, const PerformReq& req) {
    return run(s, req, DecodeEmptyReq(MsgOf(req), "OpenReq"),
               [&s](int32_t id) { return s.game.OpenCard(id); });
}

}  // namespace qznn::dispatch
