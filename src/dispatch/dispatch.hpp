// The business endpoint POST /api/bs/perform: checks the caller, reads the forwarded request,
// checks the user's presence and runs the handler named by the request. Handlers answer the game
// client themselves by a push; the HTTP reply only tells the gateway whether the request went
// through. Runs on the worker pool or on the lane of the request's room (PerformPlacement); it
// takes the engine's locks and reads the database.
#pragma once

#include "http/context.hpp"
#include "lib/error.hpp"
#include "push/online_registry.hpp"
#include "wire/perform_req.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qznn::engine {
class Game;
}
namespace qznn::store {
class Database;
}

namespace qznn::dispatch {

using wire::PerformReq;
struct JoinRoomReq;

// What the business handlers work with, given to each call: the engine, the database and the push
// channel (the online registry and its bus). src/app makes them; a test makes its own.
struct Services {
    engine::Game& game;
    store::Database& db;
    push::OnlineRegistry& registry;
    push::EventManager& bus() const { return registry.Bus(); }
};

// A handler's outcome: none for success, else the error whose message Dispatch answers with.
using RequestHandler = std::function<lib::Error(const Services&, const PerformReq&)>;
// A handler that takes its body as the dispatch decoded it: "room/join", whose body also names the
// lane it runs on, so the body is decoded once for both.
using JoinHandler = lib::Error (*)(const Services&, const PerformReq&, const lib::Result<JoinRoomReq>&);

// Where a request runs. A request for a busy room waits in the room's lane (engine::Game::LaneOf)
// without holding a worker; one that acts on no room runs on the worker pool.
enum class Lane {
    Workers,      // acts on no room: a ping, the lobby, the record lists
    PlayersRoom,  // the lane of the room the player sits in; the workers while it sits nowhere
    JoinedRoom,   // the lane of the room its JoinRoomReq names; as PlayersRoom for room 0 or none
};

// One request name's route: its handler and where it runs.
struct Route {
    std::variant<RequestHandler, JoinHandler> handler;
    Lane lane = Lane::Workers;
};

// The route registered under exactly this name, or nullptr.
const Route* FindHandler(std::string_view name);
// Every name the table holds, sorted (the protocol reference is checked against it).
std::vector<std::string> HandlerNames();

// The route's placement, on the connection's I/O thread: reads the forwarded request once (and a
// join's body) and leaves it in the context for Dispatch, and returns the lane of its route in
// `s.game` (none for a room that does not exist); none for a caller
// without the gateway's secret or a body that does not parse (Dispatch answers those on the
// workers). Takes no engine lock: the lanes read who sits where under their own mutex.
std::optional<boost::asio::any_io_executor> PerformPlacement(const Services& s, http::Context& ctx);

// The route handler: the caller check, then Dispatch. A caller without the gateway's secret in
// "X-Gateway-Secret" is answered 403 {"code":-1,"msg":"forbidden","data":null} and nothing runs.
void PerformEndpoint(const Services& s, http::Context& ctx);

// Reads the request (or takes the one the placement read), checks presence (except for "connect" and "ping"),
// runs the handler and answers with the JSON reply functions (which end the handler by throwing
// http::RespError).
void Dispatch(const Services& s, http::Context& ctx);

// A handler's refusal: logs `text` (followed by ": " and `detail` when there is one, in the same
// line), answers the client with `text` (with the request's once) and returns it for Dispatch.
lib::Error Refuse(const Services& s, const PerformReq& req, std::string text, std::string_view detail = {});

// The request's own parameters as text (empty when it carried none).
std::string_view MsgOf(const PerformReq& req);

// "connect": the engine's connect snapshot first, then the success reply (with the request's once).
lib::Error Connect(const Services& s, const PerformReq& req);

}  // namespace qznn::dispatch
