#include "dispatch/dispatch.hpp"

#include "dispatch/qznn_handlers.hpp"
#include "dispatch/record_handlers.hpp"
#include "dispatch/room.hpp"
#include "engine/game.hpp"
#include "http/response.hpp"
#include "lib/hash.hpp"
#include "lib/log.hpp"
#include "lib/metrics.hpp"
#include "push/sender.hpp"
#include "wire/secret.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_map>

namespace qznn::dispatch {
namespace {

lib::Error ping(const PerformReq& req) {
    engine::UserActive(req.UserModel.ID, req.UniqueIndex);
    return {};
}

// The disconnect of a connection the user has replaced (a reconnect whose old connection's
// disconnect arrives after the new connect) changes nothing.
lib::Error disconnect(const PerformReq& req) {
    engine::UserUnActive(req.UserModel.ID, req.UniqueIndex);
    return {};
}

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Request names, compared exactly. Each has its entry in docs/PROTOCOL.md (a test checks).
const std::unordered_map<std::string, RequestHandler, NameHash, std::equal_to<>>& handlers() {
    // Never destroyed: requests may still be served while the process exits.
    static const auto* table = new std::unordered_map<std::string, RequestHandler, NameHash, std::equal_to<>>{
        {"connect", Connect},
        {"ping", ping},
        {"disconnect", disconnect},
        {"room/info", Info},
        {"room/join", Join},
        {"room/rnd_join", RndJoin},
        {"room/leave", Leave},
        {"room/create", Create},
        {"qznn/get_record_list", GetRecordList},
        {"qznn/get_open_record_list", GetOpenRecordList},
        {"qznn/ready", Ready},
        {"qznn/unready", UnReady},
        {"qznn/choose_master", ChooseMaster},
        {"qznn/choose_mul", ChooseMul},
        {"qznn/open", Open},
    };
    return *table;
}

}  // namespace

const RequestHandler* FindHandler(std::string_view name) {
    const auto& table = handlers();
    auto it = table.find(name);
    return it == table.end() ? nullptr : &it->second;
}

std::vector<std::string> HandlerNames() {
    std::vector<std::string> names;
    for (const auto& [name, handler] : handlers()) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

bool fromGateway(const http::Context& ctx) {
    const std::string_view given = ctx.Header(wire::kGatewaySecretHeader);
    return !given.empty() && lib::SecretEquals(given, wire::GatewaySecret());
}

// Requests that act on the room the player sits in. A random seat and a room creation need that
// room's lock too when the player sits somewhere; the room they go to is only chosen or made inside
// the engine, whose seating then takes that room's lock from this lane. A connect reads the
// player's money under its room's lock (a reconnect while the room plays).
bool actsOnPlayersRoom(std::string_view name) {
    static constexpr std::array<std::string_view, 10> kNames = {
        "qznn/ready", "qznn/unready",  "qznn/choose_master", "qznn/choose_mul", "qznn/open",
        "room/leave", "room/rnd_join", "room/create",        "disconnect",      "connect",
    };
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

}  // namespace

std::optional<boost::asio::any_io_executor> LaneOf(const PerformReq& req) {
    // Until the engine is made (the process's first request, which then makes it on the workers)
    // there is no room to place a request on.
    engine::Game* made = engine::Game::InstanceIfMade();
    if (made == nullptr) return std::nullopt;
    engine::Game& game = *made;
    const auto user = static_cast<int32_t>(req.UserModel.ID);
    if (req.Name == "room/join") {
        // The room joined: its players see the seating in the order of their own requests. A
        // player seated elsewhere leaves that room in the same step, under its lock as well.
        const lib::Result<JoinRoomReq> body = DecodeJoinRoomReq(MsgOf(req));
        if (body && body->RoomID != 0)
            if (auto lane = game.RoomLane(body->RoomID)) return lane;
        return game.PlayerLane(user);
    }
    if (actsOnPlayersRoom(req.Name)) return game.PlayerLane(user);
    return std::nullopt;
}

std::optional<boost::asio::any_io_executor> PerformPlacement(http::Context& ctx) {
    if (!fromGateway(ctx)) return std::nullopt;
    lib::Result<PerformReq> parsed = wire::ParsePerformReq(ctx.Body());
    if (!parsed) return std::nullopt;
    std::optional<boost::asio::any_io_executor> lane = LaneOf(*parsed);
    ctx.Attach(std::move(*parsed));
    return lane;
}

void PerformEndpoint(http::Context& ctx) {
    if (!fromGateway(ctx)) {
        QLOG_WARN("business request refused: caller {} without the gateway secret", ctx.ClientAddr());
        ctx.Json(403,
                 boost::json::object{{"code", http::kCodeFailed}, {"msg", "forbidden"}, {"data", nullptr}});
        return;
    }
    Dispatch(ctx);
}

void Dispatch(http::Context& ctx) {
    // Read once: by the placement when it ran, else here.
    const PerformReq* placed = ctx.Attached<PerformReq>();
    std::optional<PerformReq> read;
    if (placed == nullptr) {
        lib::Result<PerformReq> parsed = wire::ParsePerformReq(ctx.Body());
        if (!parsed) {
            QLOG_ERROR("{}", parsed.error().Message());
            http::FailedResponseErr(ctx, parsed.error().Message());
            return;  // never past a refusal, whether or not its reply function throws
        }
        read = std::move(*parsed);
    }
    const PerformReq& req = placed != nullptr ? *placed : *read;
    if (req.Name != "connect" && req.Name != "ping" && !engine::UserIsOnline(req.UserModel.ID)) {
        QLOG_ERROR("用户不在线");
        http::FailedResponse(ctx, "用户不在线");
        return;
    }
    QLOG_INFO("run function:{}", req.Name);
    lib::Error err;
    const auto start = std::chrono::steady_clock::now();
    if (const RequestHandler* handler = FindHandler(req.Name)) {
        err = (*handler)(req);
        lib::metrics::BusinessRequest(req.Name, !err, std::chrono::steady_clock::now() - start);
    } else {
        QLOG_ERROR("非法请求:{}", wire::DescribeForLog(req));
        err = lib::Error::Other("非法请求");
        lib::metrics::BusinessRequest("unknown", false, std::chrono::steady_clock::now() - start);
    }
    if (!err) {
        http::WriteSuccess(ctx);
        return;
    }
    QLOG_ERROR("{}", err.Message());
    http::FailedResponseErr(ctx, err.Message());
}

lib::Error Refuse(const PerformReq& req, std::string text) {
    QLOG_ERROR("{}", text);
    push::FailedResponse(req.Once, req.UserModel.ID, text);
    return lib::Error::Other(std::move(text));
}

std::string_view MsgOf(const PerformReq& req) {
    return req.Msg ? std::string_view(*req.Msg) : std::string_view();
}

lib::Error Connect(const PerformReq& req) {
    const uint32_t id = req.UserModel.ID;
    if (lib::Error err = engine::Game::GetInstance().Connect(static_cast<int32_t>(id), req.UniqueIndex)) {
        return Refuse(req, err.Message());
    }
    push::SuccessResponse(req.Once, id, nullptr);
    return {};
}

}  // namespace qznn::dispatch
