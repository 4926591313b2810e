#include "http/router.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace qznn::http {
namespace {

std::atomic<bool> g_debug{false};

// Builds the one key form that add, PlaceOf and route share, for example "GET /check/ping"; a
// change here applies to registration and lookup alike.
std::string routeKey(std::string_view method, std::string_view path) {
    std::string key;
    key.reserve(method.size() + 1 + path.size());
    key.append(method).push_back(' ');
    key.append(path);
    return key;
}

void debugRoute(std::string_view method, std::string_view path) {
    if (DebugMode()) std::fputs(fmt::format("[HTTP-debug] {:<7} {}\n", method, path).c_str(), stdout);
}

}  // namespace

// Unknown text throws before the flag is touched, so the earlier mode stays in force.
void SetMode(std::string_view mode) {
    if (mode == "debug") {
        g_debug = true;
    } else if (mode == "release" || mode == "test") {
        g_debug = false;
    } else {
        throw std::invalid_argument(
            fmt::format("http mode unknown: {} (available modes: debug release test)", mode));
    }
}

bool DebugMode() {
    // Relaxed order is enough because the flag does not publish any other data.
    return g_debug.load(std::memory_order_relaxed);
}

void IncorrectRouter(Context& ctx) {
    ctx.String(404, "incorrect api router");
}

void Next::operator()() const {
    if (called_) return;
    // Set before the run, so that a chain that threw is not started again when Recovery catches
    // the exception and returns true.
    called_ = true;
    router_.runFrom(index_ + 1, ctx_);
}

// The leading '/' goes in first, so joined.back() is valid from the start. "//a" and "/b//c" give
// "/a/b/c": each slash that follows another is dropped, and the one added after the last part is
// removed again.
std::string Router::JoinPaths(std::string_view base, std::string_view relative) {
    std::string joined;
    joined.reserve(base.size() + relative.size() + 2);
    joined.push_back('/');
    for (std::string_view part : {base, relative}) {
        for (char c : part) {
            if (c == '/' && joined.back() == '/') continue;
            joined.push_back(c);
        }
        if (joined.back() != '/') joined.push_back('/');
    }
    // The last non-empty argument decides: "/check/" with "" keeps its slash, "/check" with ""
    // gets none. The size test below preserves the root "/".
    bool keepSlash = relative.empty() ? (!base.empty() && base.back() == '/') : relative.back() == '/';
    if (joined.size() > 1 && !keepSlash) joined.pop_back();
    return joined;
}

Router::Router() : noRoute_(IncorrectRouter) {}

void Router::Use(Middleware middleware) {
    chain_.push_back(std::move(middleware));
}

void Router::add(std::string_view method, std::string_view path, Route route) {
    debugRoute(method, path);
    routes_.insert_or_assign(routeKey(method, path), std::move(route));
}

// The path is stored as given; only RouteGroup normalises it through JoinPaths.
void Router::Handle(std::string_view method, std::string_view path, Handler handler, Placement place) {
    add(method, path, Route{std::move(handler), nullptr, std::move(place)});
}

void Router::Upgrade(std::string_view path, UpgradeHandler handler) {
    add("GET", path, Route{nullptr, std::make_shared<UpgradeHandler>(std::move(handler)), nullptr});
}

void Router::NoRoute(Handler handler) {
    noRoute_ = std::move(handler);
}

void Router::Body(std::string_view method, std::string_view path, BodyRule rule) {
    bodies_.insert_or_assign(routeKey(method, path), std::move(rule));
}

const BodyRule* Router::BodyOf(const HttpRequest& header) const {
    if (bodies_.empty()) return nullptr;
    const auto m = header.method_string();
    const auto t = header.target();
    const std::string_view target(t.data(), t.size());
    auto it =
        bodies_.find(routeKey(std::string_view(m.data(), m.size()), target.substr(0, target.find('?'))));
    return it == bodies_.end() ? nullptr : &it->second;
}

std::optional<boost::asio::any_io_executor> Router::PlaceOf(Context& ctx) const {
    auto it = routes_.find(routeKey(ctx.Method(), ctx.Path()));
    if (it == routes_.end() || !it->second.place) return std::nullopt;
    try {
        return it->second.place(ctx);
    } catch (...) {
        return std::nullopt;
    }
}

void Router::Serve(Context& ctx) const {
    runFrom(0, ctx);
}

void Router::runFrom(std::size_t index, Context& ctx) const {
    if (index >= chain_.size()) {
        route(ctx);
        return;
    }
    // Lives on this stack frame and holds references, so a middleware must not keep it beyond its
    // own call.
    Next next(*this, index, ctx);
    // For a middleware that already ran next, called_ makes this second call do nothing; for one
    // that only returned true, it continues the chain.
    if (chain_[index](ctx, next)) next();
}

void Router::route(Context& ctx) const {
    auto it = routes_.find(routeKey(ctx.Method(), ctx.Path()));
    if (it == routes_.end()) {
        noRoute_(ctx);
    } else if (it->second.upgrade) {
        // Hands over a raw pointer to the handler owned by routes_, so the Router must outlive the
        // request and its upgrade.
        ctx.SetUpgrade(it->second.upgrade.get());
    } else {
        it->second.handler(ctx);
    }
}

void RouteGroup::Handle(std::string_view method, std::string_view path, Handler handler, Placement place) {
    router_.Handle(method, Router::JoinPaths(prefix_, path), std::move(handler), std::move(place));
}

void RouteGroup::Upgrade(std::string_view path, UpgradeHandler handler) {
    router_.Upgrade(Router::JoinPaths(prefix_, path), std::move(handler));
}

void RouteGroup::Body(std::string_view method, std::string_view path, BodyRule rule) {
    router_.Body(method, Router::JoinPaths(prefix_, path), std::move(rule));
}

// Prefixes accumulate, "/api" with "nt" giving "/api/nt". The new group refers to the same Router,
// which must outlive it.
RouteGroup RouteGroup::Group(std::string_view path) const {
    return RouteGroup(router_, Router::JoinPaths(prefix_, path));
}

}  // namespace qznn::http
