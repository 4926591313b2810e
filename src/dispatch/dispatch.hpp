// The business endpoint POST /api/bs/perform: checks the caller, reads the forwarded request,
// checks the user's presence and runs the handler named by the request. Handlers answer the game
// client themselves by a push; the HTTP reply only tells the gateway whether the request went
// through. Runs on the worker pool or on the lane of the request's room (PerformPlacement); it
// takes the engine's locks and reads the database.
#pragma once

#include "http/context.hpp"
#include "lib/error.hpp"
#include "wire/perform_req.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qznn::dispatch {

using wire::PerformReq;
// A handler's outcome: none for success, else the error whose message Dispatch answers with.
using RequestHandler = std::function<lib::Error(const PerformReq&)>;

// The handler registered under exactly this name, or nullptr.
const RequestHandler* FindHandler(std::string_view name);
// Every name the table holds, sorted (the protocol reference is checked against it).
std::vector<std::string> HandlerNames();

// Where a request runs: the lane of the room it acts on (engine::Game::LaneOf), so that a request
// for a busy room waits there without holding a worker; none (the worker pool) for requests that
// act on no room (connect, ping, the lobby, record lists) or while the player sits nowhere. "room/join"
// runs on the lane of the room joined, the room's own requests and a random seat or a creation by
// a seated player on the lane of the player's room.
std::optional<boost::asio::any_io_executor> LaneOf(const PerformReq& req);
// The route's placement, on the connection's I/O thread: LaneOf the forwarded request, which it
// leaves in the context for Dispatch (read once); none for a caller without the gateway's secret
// or a body that does not parse (Dispatch answers those on the workers). Takes no engine lock: the
// lanes read who sits where under their own mutex.
std::optional<boost::asio::any_io_executor> PerformPlacement(http::Context& ctx);

// The route handler: the caller check, then Dispatch. A caller without the gateway's secret in
// "X-Gateway-Secret" is answered 403 {"code":-1,"msg":"forbidden","data":null} and nothing runs.
void PerformEndpoint(http::Context& ctx);

// Reads the request (or takes the one the placement read), checks presence (except for "connect" and "ping"),
// runs the handler and answers with the JSON reply functions (which end the handler by throwing
// http::RespError).
void Dispatch(http::Context& ctx);

// A handler's refusal: logs `text` (followed by ": " and `detail` when there is one, in the same
// line), answers the client with `text` (with the request's once) and returns it for Dispatch.
lib::Error Refuse(const PerformReq& req, std::string text, std::string_view detail = {});

// The request's own parameters as text (empty when it carried none).
std::string_view MsgOf(const PerformReq& req);

// "connect": the engine's connect snapshot first, then the success reply (with the request's once).
lib::Error Connect(const PerformReq& req);

}  // namespace qznn::dispatch
