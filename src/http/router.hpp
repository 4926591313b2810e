// Routes and the middleware chain.
//
// A Router is filled once at start-up (Use, Handle, Group, NoRoute) and then only read: Serve is
// safe from any number of threads at once. It knows nothing of what the routes do.
#pragma once

#include "http/context.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qznn::http {

class Router;

// Runs the rest of the chain (later middleware, then the route). Calling it twice runs it once.
class Next {
  public:
    void operator()() const;
    bool Called() const { return called_; }

  private:
    friend class Router;
    Next(const Router& router, std::size_t index, Context& ctx) : router_(router), index_(index), ctx_(ctx) {}

    const Router& router_;
    std::size_t index_;
    Context& ctx_;
    mutable bool called_ = false;
};

// A middleware returns whether the chain goes on. It may instead run the rest of the chain itself
// through next (to act around it: guards, the access log, compression); returning true after that
// does not run it again. Returning false without calling next ends the request here.
using Middleware = std::function<bool(Context&, const Next&)>;
// Route handlers are plain synchronous functions; they run on the worker pool, or where their
// route's placement says.
using Handler = std::function<void(Context&)>;
// A route's placement: the executor the request's chain and handler run on instead of the worker
// pool (a serial queue the handler's work belongs to), or none for the worker pool. It runs on the
// connection's I/O thread before the chain, so it must be short and never block (no lock another
// thread holds across work, no database); it sees the request only, and may leave what it read of
// it for the handler (Context::Attach) so that the handler does not read it again.
using Placement = std::function<std::optional<boost::asio::any_io_executor>(Context&)>;

// A route's own body limit, for requests whose header alone shows they may send more than the
// server's limit (a credential, checked before any of the body is read). Every other request to the
// route keeps the server's limit. A body over the limit that applies is answered 413 with
// `tooLarge(limit)` as its JSON body, the endpoint's own reply shape.
struct BodyRule {
    std::size_t limit = 0;
    std::function<bool(const HttpRequest& header)> admits;
    std::function<std::string(std::size_t limit)> tooLarge;
};

// The reply to a path or method with no route: 404 "incorrect api router".
void IncorrectRouter(Context& ctx);

// Registers routes under a path prefix ("/check" + "/ping" = "/check/ping").
class RouteGroup {
  public:
    RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}

    void Handle(std::string_view method, std::string_view path, Handler handler, Placement place = nullptr);
    void GET(std::string_view path, Handler handler) { Handle("GET", path, std::move(handler)); }
    void POST(std::string_view path, Handler handler, Placement place = nullptr) {
        Handle("POST", path, std::move(handler), std::move(place));
    }
    // A GET route whose connection is handed to handler once the chain has run (WebSocket).
    void Upgrade(std::string_view path, UpgradeHandler handler);
    void Body(std::string_view method, std::string_view path, BodyRule rule);
    RouteGroup Group(std::string_view path) const;

  private:
    Router& router_;
    std::string prefix_;
};

class Router {
  public:
    Router();

    // Appends a middleware; they run in the order they were added, on every request, including
    // those that match no route.
    void Use(Middleware middleware);
    // Exact method and path, with an optional placement; registering the same pair again replaces
    // the route.
    void Handle(std::string_view method, std::string_view path, Handler handler, Placement place = nullptr);
    void GET(std::string_view path, Handler handler) { Handle("GET", path, std::move(handler)); }
    void POST(std::string_view path, Handler handler, Placement place = nullptr) {
        Handle("POST", path, std::move(handler), std::move(place));
    }
    void Upgrade(std::string_view path, UpgradeHandler handler);
    RouteGroup Group(std::string_view prefix) { return RouteGroup(*this, JoinPaths("", prefix)); }
    // Replaces the reply for requests that match no route (default: IncorrectRouter).
    void NoRoute(Handler handler);
    // Gives the route of method and path a body rule of its own.
    void Body(std::string_view method, std::string_view path, BodyRule rule);
    // The body rule of the route a request header names, or none.
    const BodyRule* BodyOf(const HttpRequest& header) const;

    // Where the request is served: its route's placement, or none (the worker pool) when the
    // route has none, no route matches, or the placement throws (the chain then meets the same
    // fault where it can answer it).
    std::optional<boost::asio::any_io_executor> PlaceOf(Context& ctx) const;
    // Runs the chain and the route (or the no-route reply) for one request.
    void Serve(Context& ctx) const;

    // "/api/nt" + "notify" = "/api/nt/notify"; duplicate slashes collapse, a trailing one stays.
    static std::string JoinPaths(std::string_view base, std::string_view relative);

  private:
    friend class Next;
    struct Route {
        Handler handler;
        std::shared_ptr<UpgradeHandler> upgrade;
        Placement place;
    };
    void runFrom(std::size_t index, Context& ctx) const;
    void route(Context& ctx) const;
    void add(std::string_view method, std::string_view path, Route route);

    std::vector<Middleware> chain_;
    std::map<std::string, Route, std::less<>> routes_;     // key: method, space, path
    std::map<std::string, BodyRule, std::less<>> bodies_;  // the same keys
    Handler noRoute_;
};

// The layer's mode: "debug" adds diagnostic lines on standard output and the request headers to
// the recovery report; "release" and "test" do not. Replies never depend on it. Throws
// std::invalid_argument for any other text.
void SetMode(std::string_view mode);
bool DebugMode();

}  // namespace qznn::http
