#include "dispatch/qznn_handlers.hpp"

#include "engine/game.hpp"
#include "lib/json_bind.hpp"
#include "lib/log.hpp"
#include "push/sender.hpp"

#include <boost/json/value.hpp>

#include <functional>

namespace qznn::dispatch {
namespace {

// The body as one JSON object bound with `describe`; a top-level null is refused like any other
// non-object.
template <class Fn>
std::string bindObject(std::string_view body, std::string_view record, Fn&& describe) {
    boost::json::value doc;
    if (std::string err = lib::ParseJson(body, doc); !err.empty()) return err;
    if (!doc.is_object()) return "json: cannot unmarshal non-object value into record " + std::string(record);
    lib::JsonBinder binder(doc.get_object(), record);
    describe(binder);
    return binder.Error();
}

// Decode, act, reply: the four steps every round handler shares.
Error run(const PerformReq& req, const std::string& decodeError,
          const std::function<engine::Error(int32_t)>& act) {
    if (!decodeError.empty()) {
        QLOG_ERROR("{}", decodeError);
        return decodeError;
    }
    const uint32_t id = req.UserModel.ID;
    if (engine::Error err = act(static_cast<int32_t>(id))) return Refuse(req, err.Message());
    push::SuccessResponse(req.Once, id, nullptr);
    return std::nullopt;
}

engine::Game& game() {
    return engine::Game::GetInstance();
}

}  // namespace

std::string DecodeMulReq(std::string_view body, std::string_view record, MulReq& out) {
    return bindObject(body, record, [&](lib::JsonBinder& b) { b.Bind("Mul", out.Mul); });
}

std::string DecodeEmptyReq(std::string_view body, std::string_view record) {
    return bindObject(body, record, [](lib::JsonBinder&) {});
}

Error Ready(const PerformReq& req) {
    return run(req, DecodeEmptyReq(MsgOf(req), "ReadyReq"),
               [](int32_t id) { return game().ReadyInner(id, true); });
}

Error UnReady(const PerformReq& req) {
    return run(req, DecodeEmptyReq(MsgOf(req), "UnReadyReq"), [](int32_t id) { return game().UnReady(id); });
}

Error ChooseMaster(const PerformReq& req) {
    MulReq body;
    std::string err = DecodeMulReq(MsgOf(req), "ChooseMasterReq", body);
    return run(req, err, [&](int32_t id) { return game().ChooseMaster(id, body.Mul); });
}

Error ChooseMul(const PerformReq& req) {
    MulReq body;
    std::string err = DecodeMulReq(MsgOf(req), "ChooseMulReq", body);
    return run(req, err, [&](int32_t id) { return game().ChooseMul(id, body.Mul); });
}

Error Open(const PerformReq& req) {
    return run(req, DecodeEmptyReq(MsgOf(req), "OpenReq"), [](int32_t id) { return game().OpenCard(id); });
}

}  // namespace qznn::dispatch
