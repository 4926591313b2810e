#include "http/server.hpp"

#include "http/detail.hpp"
#include "http/response.hpp"
#include "lib/detached.hpp"
#include "lib/log.hpp"
#include "lib/run_on.hpp"
#include "lib/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace qznn::http {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct Server::State {
    State(std::shared_ptr<const Router> r, asio::io_context& ioc, asio::any_io_executor w, ServerConfig c)
        : router(std::move(r)), io(ioc), workers(std::move(w)), config(c), acceptor(asio::make_strand(ioc)) {}

    std::shared_ptr<const Router> router;
    asio::io_context& io;
    asio::any_io_executor workers;
    ServerConfig config;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::string addr;
    // What a URL must name to be served in this process (ServedHere); set by Listen.
    asio::ip::address bound;
    std::vector<asio::ip::address> interfaces;  // of bound's family, when bound is a wildcard

    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
};

namespace {

// A reply to a request that is not served; the connection closes after it.
asio::awaitable<void> replyAndClose(beast::tcp_stream& stream, HttpResponse res) {
    res.keep_alive(false);
    res.prepare_payload();
    co_await bhttp::async_write(stream, res, kTuple);
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    // The client may still be sending what was refused. Closing with its bytes unread would reset
    // the connection, and a reset can destroy the reply before the client reads it; so what it
    // sends is read and dropped for a moment first.
    stream.expires_after(std::chrono::seconds(1));
    std::array<char, 4096> sink;
    for (std::size_t drained = 0; drained < 1024 * 1024;) {
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
        if (rec) break;
        drained += n;
    }
}

// A short reply for requests that cannot be parsed.
HttpResponse plainRefusal(unsigned version, bhttp::status status) {
    HttpResponse res{status, version ? version : 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(bhttp::obsolete_reason(status));
    return res;
}

asio::awaitable<void> replyAndClose(beast::tcp_stream& stream, unsigned version, bhttp::status status) {
    co_await replyAndClose(stream, plainRefusal(version, status));
}

std::pair<std::string, std::uint16_t> peerAddress(beast::tcp_stream& stream) {
    error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (ec) return {"", 0};
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return {a.to_string(), ep.port()};
}

using Parser = bhttp::request_parser<bhttp::string_body>;

// A peer that went away or stalled past its time-out: no reply can reach it.
bool gone(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
           ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
           ec == beast::error::timeout;
}

// Feeds the parser from the stream until it has the header (headerOnly) or the whole message.
// Parsing runs here on the connection's coroutine rather than inside Beast's read operation, so an
// exception it throws (a field longer than Beast can hold) reaches this connection alone. A buffer
// that fills up (its limit is the header limit) without the parser getting what it needs is a
// header, a trailer or a chunk line over the limit.
asio::awaitable<error_code> readInto(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                     bool headerOnly) {
    for (;;) {
        if (headerOnly ? parser.is_header_done() : parser.is_done()) co_return error_code{};
        if (buffer.size() > 0) {
            error_code ec;
            std::size_t used = 0;
            try {
                used = parser.put(buffer.data(), ec);
            } catch (const std::length_error&) {
                co_return bhttp::error::header_limit;
            }
            buffer.consume(used);
            if (!ec) continue;
            if (ec != bhttp::error::need_more) co_return ec;
        }
        if (buffer.size() >= buffer.max_size()) co_return bhttp::error::header_limit;
        auto [rec, n] =
            co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), kTuple);
        buffer.commit(n);
        if (rec == asio::error::eof) {
            if (!parser.got_some()) co_return bhttp::error::end_of_stream;
            error_code eec;
            parser.put_eof(eec);
            if (eec) co_return eec;
            continue;
        }
        if (rec) co_return rec;
    }
}

// The body limit of a request with this header: the server's, or that of its route's rule for a
// caller the rule admits (rule is set to the route's rule, or null).
std::size_t bodyLimitOf(const Server::State& st, const HttpRequest& header, const BodyRule*& rule) {
    rule = st.router->BodyOf(header);
    std::size_t limit = st.config.bodyLimit;
    if (rule && rule->limit > limit && rule->admits && rule->admits(header)) limit = rule->limit;
    return limit;
}

// The reply to a body over its limit: in the endpoint's own JSON shape when its route's rule has
// one, else plain.
HttpResponse tooLargeReply(unsigned version, const BodyRule* rule, std::size_t limit) {
    if (!rule || !rule->tooLarge) return plainRefusal(version, bhttp::status::payload_too_large);
    HttpResponse res{bhttp::status::payload_too_large, version ? version : 11};
    res.set(bhttp::field::content_type, "application/json; charset=utf-8");
    res.body() = rule->tooLarge(limit);
    return res;
}

// Where a request is served: its route's placement (a short look on the calling thread), else the
// worker pool.
asio::any_io_executor servedOn(const Server::State& st, Context& ctx) {
    std::optional<asio::any_io_executor> placed = st.router->PlaceOf(ctx);
    return placed ? *placed : st.workers;
}

// The chain and the route of one request, on the executor it was placed on. A failure that
// escapes a chain without Recovery is answered 500.
void serveChain(const Server::State& st, Context& ctx) {
    try {
        st.router->Serve(ctx);
    } catch (const RespError&) {
        // A router without GlobalError: the reply is written, nothing failed.
    } catch (...) {
        QLOG_ERROR("http: request {} {} failed: {}", ctx.Method(), ctx.Path(),
                   DescribeFailure(std::current_exception()));
        if (!ctx.Written()) ctx.Empty(500);
        ctx.SetUpgrade(nullptr);
    }
}

// The reply to a request that cannot be read whole, or none for a peer that is gone.
std::optional<bhttp::status> refusal(const error_code& ec) {
    if (gone(ec)) return std::nullopt;
    if (ec == bhttp::error::body_limit) return bhttp::status::payload_too_large;
    if (ec == bhttp::error::header_limit) return bhttp::status::request_header_fields_too_large;
    return bhttp::status::bad_request;
}

asio::awaitable<void> serveConnection(std::shared_ptr<Server::State> st, beast::tcp_stream& stream) {
    const ServerConfig& cfg = st->config;
    beast::flat_buffer buffer(cfg.headerLimit);
    const auto [clientAddr, clientPort] = peerAddress(stream);
    for (;;) {
        Parser parser;
        parser.body_limit(boost::none);  // the limit depends on the route and the header: below
        parser.header_limit(cfg.headerLimit);

        stream.expires_after(cfg.headerTimeout);
        if (error_code hec = co_await readInto(stream, buffer, parser, true)) {
            if (auto status = refusal(hec)) {
                stream.expires_after(cfg.writeTimeout);
                co_await replyAndClose(stream, 11, *status);
            }
            co_return;
        }

        unsigned version = parser.get().version();
        const BodyRule* rule = nullptr;
        const std::size_t limit = bodyLimitOf(*st, parser.get(), rule);
        const auto refuseTooLarge = [&]() -> asio::awaitable<void> {
            stream.expires_after(cfg.writeTimeout);
            co_await replyAndClose(stream, tooLargeReply(version, rule, limit));
        };
        // A declared length over the limit is refused here, before the body arrives.
        if (const auto declared = parser.content_length(); declared && *declared > limit) {
            co_await refuseTooLarge();
            co_return;
        }
        parser.body_limit(limit);
        if (!parser.is_done()) {
            auto expect = parser.get()[bhttp::field::expect];
            if (beast::iequals(expect, "100-continue")) {
                stream.expires_after(cfg.writeTimeout);
                bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
                auto [cec, cn] = co_await bhttp::async_write(stream, cont, kTuple);
                if (cec) co_return;
            }
            stream.expires_after(cfg.bodyTimeout);
            if (error_code bec = co_await readInto(stream, buffer, parser, false)) {
                if (bec == bhttp::error::body_limit) {
                    co_await refuseTooLarge();
                } else if (auto status = refusal(bec)) {
                    stream.expires_after(cfg.writeTimeout);
                    co_await replyAndClose(stream, version, *status);
                }
                co_return;
            }
        }
        stream.expires_never();

        Context ctx(parser.release(), clientAddr, clientPort);
        const bool keepAlive = ctx.Req().keep_alive();
        const bool head = ctx.Req().method() == bhttp::verb::head;

        // The placement is a short look made here, so a placed request goes from this thread
        // straight to its own executor; this coroutine waits for it without a thread.
        const asio::any_io_executor on = servedOn(*st, ctx);
        co_await lib::RunOn(on, [&] { serveChain(*st, ctx); });

        if (ctx.Upgrade() && !ctx.Written()) {
            const UpgradeHandler& handler = *ctx.Upgrade();
            const std::string path(ctx.Path());
            try {
                co_await handler(std::move(stream), std::move(ctx.Req()));
            } catch (...) {
                QLOG_ERROR("http: upgrade of {} ended by: {}", path,
                           DescribeFailure(std::current_exception()));
            }
            co_return;
        }

        HttpResponse& res = ctx.Resp();
        res.version(version);
        res.keep_alive(keepAlive);
        res.prepare_payload();
        error_code wec;
        stream.expires_after(cfg.writeTimeout);
        if (head) {
            // The length of the body a GET would get, but no body.
            bhttp::response_serializer<bhttp::string_body> sr{res};
            std::tie(wec, std::ignore) = co_await bhttp::async_write_header(stream, sr, kTuple);
        } else {
            std::tie(wec, std::ignore) = co_await bhttp::async_write(stream, res, kTuple);
        }
        if (wec) co_return;
        if (!keepAlive || res.need_eof()) {
            error_code ec;
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
    }
}

// One connection. Whatever escapes its handling ends this connection only.
asio::awaitable<void> session(std::shared_ptr<Server::State> st, beast::tcp_stream stream) {
    try {
        co_await serveConnection(std::move(st), stream);
    } catch (...) {
        QLOG_ERROR("http: connection ended by: {}", DescribeFailure(std::current_exception()));
    }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Server::State> st) {
    asio::steady_timer backoff(st->acceptor.get_executor());
    for (;;) {
        auto [ec, sock] = co_await st->acceptor.async_accept(asio::make_strand(st->io), kTuple);
        if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors and the like: wait a little rather than spin.
            QLOG_ERROR("http: accept: {}", ec.message());
            backoff.expires_after(std::chrono::milliseconds(100));
            co_await backoff.async_wait(kTuple);
            continue;
        }
        error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        auto ex = sock.get_executor();
        asio::co_spawn(ex, session(st, beast::tcp_stream(std::move(sock))),
                       lib::LogEscape{"http connection"});
    }
}

// The listeners of this process that requests may be served on without a socket, from Listen to
// their destruction. Looked up once per such request: a short scan of one or two entries.
struct Listeners {
    std::mutex m;
    std::vector<std::weak_ptr<Server::State>> all;
};

Listeners& listeners() {
    // Never destroyed: a request may still be served while the process exits.
    static auto* registry = new Listeners();
    return *registry;
}

void addListener(const std::shared_ptr<Server::State>& st) {
    Listeners& l = listeners();
    std::lock_guard lk(l.m);
    l.all.push_back(st);
}

void removeListener(const Server::State* st) {
    Listeners& l = listeners();
    std::lock_guard lk(l.m);
    std::erase_if(l.all, [st](const std::weak_ptr<Server::State>& w) {
        std::shared_ptr<Server::State> held = w.lock();
        return !held || held.get() == st;
    });
}

asio::ip::address unmapped(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// The addresses of this machine's interfaces of one family (v4 or v6), for a listener on every
// interface of it.
std::vector<asio::ip::address> interfaceAddresses(bool v4) {
    std::vector<asio::ip::address> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        if (v4 && i->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            out.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
        } else if (!v4 && i->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::copy_n(in6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
            out.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
        }
    }
    ::freeifaddrs(list);
    return out;
}

// Whether a connection to a:port reaches this listener. A wildcard listener takes its own family
// only: whether a v6 one also takes v4 depends on a system setting, so such a URL goes over the
// network as before.
bool reaches(const Server::State& st, const asio::ip::address& a, std::uint16_t port) {
    if (port != st.port || a.is_unspecified()) return false;
    if (!st.bound.is_unspecified()) return a == st.bound;
    if (a.is_v4() != st.bound.is_v4()) return false;
    return a.is_loopback() || std::find(st.interfaces.begin(), st.interfaces.end(), a) != st.interfaces.end();
}

std::shared_ptr<Server::State> listenerAt(const Url& url, asio::ip::address& addr) {
    error_code ec;
    addr = unmapped(asio::ip::make_address(url.host, ec));
    if (ec) return nullptr;
    std::uint16_t port = 0;
    const auto [end, pec] = std::from_chars(url.port.data(), url.port.data() + url.port.size(), port);
    if (pec != std::errc() || end != url.port.data() + url.port.size()) return nullptr;
    Listeners& l = listeners();
    std::lock_guard lk(l.m);
    for (const auto& w : l.all)
        if (std::shared_ptr<Server::State> st = w.lock(); st && reaches(*st, addr, port)) return st;
    return nullptr;
}

// The reply as a client reads it off the wire.
ClientResult resultOf(HttpResponse res) {
    res.prepare_payload();
    ClientResult out;
    out.status = res.result_int();
    out.body = std::move(res.body());
    out.headers = std::move(static_cast<bhttp::fields&>(res));
    return out;
}

}  // namespace

bool ServedHere(const Url& url) {
    asio::ip::address addr;
    return listenerAt(url, addr) != nullptr;
}

asio::awaitable<std::optional<ClientResult>> ServeHere(const Url& url, HttpRequest& req,
                                                       std::chrono::milliseconds timeout) {
    asio::ip::address from;
    std::shared_ptr<Server::State> st = listenerAt(url, from);
    if (!st) co_return std::nullopt;
    const BodyRule* rule = nullptr;
    if (const std::size_t limit = bodyLimitOf(*st, req, rule); req.body().size() > limit)
        co_return resultOf(tooLargeReply(req.version(), rule, limit));

    // Shared with the request's run, which goes on when the caller stops waiting.
    auto ctx = std::make_shared<Context>(std::move(req), from.to_string());
    const asio::any_io_executor on = servedOn(*st, *ctx);
    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    using Channel = asio::experimental::concurrent_channel<void(error_code, ClientResult)>;
    auto done = std::make_shared<Channel>(caller, 1);
    asio::post(on, [st, ctx, done] {
        serveChain(*st, *ctx);
        if (ctx->Upgrade() && !ctx->Written()) {
            // Only a connection can be taken over.
            done->try_send(make_error_code(asio::error::operation_not_supported), ClientResult{});
            return;
        }
        done->try_send(error_code{}, resultOf(std::move(ctx->Resp())));
    });
    asio::steady_timer timer(caller, timeout);
    timer.async_wait([done](error_code ec) {
        if (!ec) done->try_send(make_error_code(beast::error::timeout), ClientResult{});
    });
    auto [ec, result] = co_await done->async_receive(kTuple);
    timer.cancel();
    result.error = ec;
    co_return result;
}

lib::Result<ListenAddress> SplitListenAddress(std::string_view addr) {
    if (addr.empty()) addr = ":80";
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos)
        return lib::Error::Invalid(fmt::format("address {}: missing port in address", addr));
    std::string_view h = addr.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string_view::npos) {
        return lib::Error::Invalid(fmt::format("address {}: too many colons in address", addr));
    }
    ListenAddress out{std::string(h), std::string(addr.substr(colon + 1))};
    if (out.port.empty()) out.port = "80";
    return out;
}

Server::Server(std::shared_ptr<const Router> router, lib::Runtime& runtime, ServerConfig config)
    : state_(
          std::make_shared<State>(std::move(router), runtime.Io(), runtime.Workers().get_executor(), config)),
      runtime_(&runtime) {}

Server::Server(std::shared_ptr<const Router> router, asio::io_context& io, asio::any_io_executor workers,
               ServerConfig config)
    : state_(std::make_shared<State>(std::move(router), io, std::move(workers), config)), runtime_(nullptr) {}

Server::~Server() {
    removeListener(state_.get());
    Stop();
}

lib::Error Server::Listen(std::string_view addr) {
    lib::Result<ListenAddress> split = SplitListenAddress(addr);
    if (!split) return split.error().Prefixed("listen tcp ");
    const std::string& host = split->host;
    const std::string& port = split->port;
    std::string shown(addr.empty() ? ":80" : addr);
    error_code ec;
    tcp::resolver resolver(state_->io);
    auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port, tcp::resolver::passive, ec);
    if (ec) return lib::Error::Other(fmt::format("listen tcp {}: lookup: {}", shown, ec.message()));
    lib::Error lastErr = lib::Error::Other(fmt::format("listen tcp {}: no address", shown));
    tcp::acceptor& a = state_->acceptor;
    for (const auto& entry : results) {
        const char* op = "socket";
        a.open(entry.endpoint().protocol(), ec);
        if (!ec) op = "setsockopt", a.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) op = "bind", a.bind(entry.endpoint(), ec);
        if (!ec) op = "listen", a.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) {
            const tcp::endpoint local = a.local_endpoint(ec);
            state_->port = local.port();
            state_->addr = shown;
            state_->bound = unmapped(local.address());
            if (state_->bound.is_unspecified())
                state_->interfaces = interfaceAddresses(state_->bound.is_v4());
            addListener(state_);
            if (DebugMode())
                std::fputs(fmt::format("[HTTP-debug] Listening and serving HTTP on {}\n", shown).c_str(),
                           stdout);
            return {};
        }
        lastErr = lib::Error::Other(fmt::format("listen tcp {}: {}: {}", shown, op, ec.message()));
        error_code ignored;
        a.close(ignored);
    }
    return lastErr;
}

std::uint16_t Server::Port() const {
    return state_->port;
}

void Server::Start() {
    asio::co_spawn(state_->acceptor.get_executor(), acceptLoop(state_), lib::LogEscape{"http accept loop"});
}

void Server::Stop() {
    auto st = state_;
    asio::post(st->acceptor.get_executor(), [st] {
        error_code ignored;
        st->acceptor.close(ignored);
    });
    std::lock_guard lk(st->m);
    st->stopped = true;
    st->cv.notify_all();
}

lib::Error Server::ListenAndServe(std::string_view addr) {
    if (lib::Error err = Listen(addr)) return err;
    Start();
    if (runtime_ != nullptr) runtime_->StartIo();
    std::unique_lock lk(state_->m);
    state_->cv.wait(lk, [&] { return state_->stopped; });
    return {};
}

}  // namespace qznn::http
