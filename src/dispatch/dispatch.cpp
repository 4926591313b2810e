#include "dispatch/dispatch.hpp"

#include "dispatch/qznn_handlers.hpp"
#include "dispatch/record_handlers.hpp"
#include "dispatch/room.hpp"
#include "engine/game.hpp"
#include "http/response.hpp"
#include "lib/hash.hpp"
#include "lib/log.hpp"
#include "lib/metrics.hpp"
#include "lib/overload.hpp"
#include "push/sender.hpp"
#include "wire/secret.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <variant>

namespace qznn::dispatch {
namespace {

lib::Error ping(const Services& s, const PerformReq& req) {
    s.game.UserActive(req.UserModel.ID, req.UniqueIndex);
    return {};
}

// The disconnect of a connection the user has replaced (a reconnect whose old connection's
// disconnect arrives after the new connect) changes nothing.
lib::Error disconnect(const Services& s, const PerformReq& req) {
    s.game.UserUnActive(req.UserModel.ID, req.UniqueIndex);
    return {};
}

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Every request name, compared exactly, with its handler and its lane. Each name has its entry in
// docs/PROTOCOL.md (a test checks).
const std::unordered_map<std::string, Route, NameHash, std::equal_to<>>& routes() {
    // Never destroyed: requests may still be served while the process exits.
    static const auto* table = new std::unordered_map<std::string, Route, NameHash, std::equal_to<>>{
        // A reconnect reads the player's money under its room's lock (the room may be playing).
        {"connect", {Connect, Lane::PlayersRoom}},
        {"ping", {ping, Lane::Workers}},
        // The presence removal may make the player leave its room.
        {"disconnect", {disconnect, Lane::PlayersRoom}},
        {"room/info", {Info, Lane::Workers}},
        // The room joined: its players see the seating in the order of their own requests. A
        // player seated elsewhere is refused and keeps that seat; the join holds that room's lock
        // as well, so the seat it reads cannot change meanwhile. Room 0 leaves the player's room.
        {"room/join", {Join, Lane::JoinedRoom}},
        // A random seat and a room creation need the lock of the player's room when it sits
        // somewhere; the room they go to is only chosen or made inside the engine, whose seating
        // then takes that room's lock from this lane.
        {"room/rnd_join", {RndJoin, Lane::PlayersRoom}},
        {"room/leave", {Leave, Lane::PlayersRoom}},
        {"room/create", {Create, Lane::PlayersRoom}},
        {"qznn/get_record_list", {GetRecordList, Lane::Workers}},
        {"qznn/get_open_record_list", {GetOpenRecordList, Lane::Workers}},
        {"qznn/ready", {Ready, Lane::PlayersRoom}},
        {"qznn/unready", {UnReady, Lane::PlayersRoom}},
        {"qznn/choose_master", {ChooseMaster, Lane::PlayersRoom}},
        {"qznn/choose_mul", {ChooseMul, Lane::PlayersRoom}},
        {"qznn/open", {Open, Lane::PlayersRoom}},
    };
    return *table;
}

// A forwarded request as read once, by the placement or else by Dispatch.
struct Read {
    PerformReq req;
    const Route* route = nullptr;  // none for a name the table lacks
    // The body of a route whose handler takes it decoded (a join), else unused.
    lib::Result<JoinRoomReq> join = JoinRoomReq{};
};

lib::Result<Read> readRequest(std::string_view body) {
    lib::Result<PerformReq> parsed = wire::ParsePerformReq(body);
    if (!parsed) return parsed.error();
    Read out{std::move(*parsed)};
    out.route = FindHandler(out.req.Name);
    if (out.route != nullptr && std::holds_alternative<JoinHandler>(out.route->handler))
        out.join = DecodeJoinRoomReq(MsgOf(out.req));
    return out;
}

bool fromGateway(const http::Context& ctx) {
    const std::string_view given = ctx.Header(wire::kGatewaySecretHeader);
    return !given.empty() && lib::SecretEquals(given, wire::GatewaySecret());
}

std::optional<boost::asio::any_io_executor> laneOf(engine::Game& game, const Read& read) {
    if (read.route == nullptr || read.route->lane == Lane::Workers) return std::nullopt;
    if (read.route->lane == Lane::JoinedRoom && read.join && read.join->RoomID != 0)
        if (auto lane = game.RoomLane(read.join->RoomID)) return lane;
    return game.PlayerLane(static_cast<int32_t>(read.req.UserModel.ID));
}

lib::Error call(const Services& s, const Read& read) {
    if (const auto* join = std::get_if<JoinHandler>(&read.route->handler))
        return (*join)(s, read.req, read.join);
    return std::get<RequestHandler>(read.route->handler)(s, read.req);
}

}  // namespace

const Route* FindHandler(std::string_view name) {
    const auto& table = routes();
    auto it = table.find(name);
    return it == table.end() ? nullptr : &it->second;
}

std::vector<std::string> HandlerNames() {
    std::vector<std::string> names;
    for (const auto& [name, route] : routes()) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<boost::asio::any_io_executor> PerformPlacement(const Services& s, http::Context& ctx) {
    if (!fromGateway(ctx)) return std::nullopt;
    lib::Result<Read> read = readRequest(ctx.Body());
    if (!read) return std::nullopt;
    std::optional<boost::asio::any_io_executor> lane = laneOf(s.game, *read);
    ctx.Attach(std::move(*read));
    return lane;
}

void PerformEndpoint(const Services& s, http::Context& ctx) {
    if (!fromGateway(ctx)) {
        QLOG_WARN("business request refused: caller {} without the gateway secret", ctx.ClientAddr());
        ctx.Json(403,
                 boost::json::object{{"code", http::kCodeFailed}, {"msg", "forbidden"}, {"data", nullptr}});
        return;
    }
    Dispatch(s, ctx);
}

void Dispatch(const Services& s, http::Context& ctx) {
    // Read once: by the placement when it ran, else here.
    const Read* placed = ctx.Attached<Read>();
    std::optional<Read> read;
    if (placed == nullptr) {
        lib::Result<Read> parsed = readRequest(ctx.Body());
        if (!parsed) {
            QLOG_ERROR("{}", parsed.error().Message());
            http::FailedResponseErr(ctx, parsed.error().Message());
            return;  // never past a refusal, whether or not its reply function throws
        }
        placed = &read.emplace(std::move(*parsed));
    }
    const Read& r = *placed;
    const PerformReq& req = r.req;
    if (req.Name != "connect" && req.Name != "ping" && !s.game.UserIsOnline(req.UserModel.ID)) {
        QLOG_ERROR("用户不在线");
        http::FailedResponse(ctx, "用户不在线");
        return;
    }
    QLOG_INFO("run function:{}", req.Name);
    lib::Error err;
    const auto start = std::chrono::steady_clock::now();
    if (req.Name == "room/create" && lib::overload::Overloaded()) {
        // A new room is announced to everyone online: the lobby's costliest push waits until the
        // server keeps up again, the seated players' requests go on.
        lib::metrics::OverloadRefused("room_create");
        err = Refuse(s, req, std::string(lib::overload::kBusyText));
        lib::metrics::BusinessRequest(req.Name, false, std::chrono::steady_clock::now() - start);
    } else if (r.route != nullptr) {
        err = call(s, r);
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

lib::Error Refuse(const Services& s, const PerformReq& req, std::string text, std::string_view detail) {
    if (detail.empty())
        QLOG_ERROR("{}", text);
    else
        QLOG_ERROR("{}: {}", text, detail);
    push::FailedResponse(s.bus(), req.Once, req.UserModel.ID, text);
    return lib::Error::Other(std::move(text));
}

std::string_view MsgOf(const PerformReq& req) {
    return req.Msg ? std::string_view(*req.Msg) : std::string_view();
}

lib::Error Connect(const Services& s, const PerformReq& req) {
    const uint32_t id = req.UserModel.ID;
    if (lib::Error err = s.game.Connect(static_cast<int32_t>(id), req.UniqueIndex)) {
        return Refuse(s, req, err.Message());
    }
    push::SuccessResponse(s.bus(), req.Once, id, nullptr);
    return {};
}

}  // namespace qznn::dispatch
