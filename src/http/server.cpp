#include "http/server.hpp"

#include "http/detail.hpp"
#include "http/response.hpp"
#include "lib/detached.hpp"
#include "lib/log.hpp"
#include "lib/run_on.hpp"
#include "lib/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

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
asio::awaitable<void> replyAndClose(beast::tcp_stream& stream, unsigned version, bhttp::status status) {
    HttpResponse res{status, version ? version : 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(bhttp::obsolete_reason(status));
    co_await replyAndClose(stream, std::move(res));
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

// A body over the limit of its route's rule, answered in the endpoint's own JSON shape.
asio::awaitable<void> tooLargeAndClose(beast::tcp_stream& stream, unsigned version, const BodyRule& rule,
                                       std::size_t limit) {
    HttpResponse res{bhttp::status::payload_too_large, version ? version : 11};
    res.set(bhttp::field::content_type, "application/json; charset=utf-8");
    res.body() = rule.tooLarge(limit);
    co_await replyAndClose(stream, std::move(res));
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
        const BodyRule* rule = st->router->BodyOf(parser.get());
        std::size_t limit = cfg.bodyLimit;
        if (rule && rule->limit > limit && rule->admits && rule->admits(parser.get())) limit = rule->limit;
        const auto refuseTooLarge = [&]() -> asio::awaitable<void> {
            stream.expires_after(cfg.writeTimeout);
            if (rule && rule->tooLarge) {
                co_await tooLargeAndClose(stream, version, *rule, limit);
            } else {
                co_await replyAndClose(stream, version, bhttp::status::payload_too_large);
            }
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

        std::exception_ptr failure;
        try {
            // The placement is a short look made here, so a placed request goes from this thread
            // straight to its own executor; this coroutine waits for it without a thread.
            const std::optional<asio::any_io_executor> placed = st->router->PlaceOf(ctx);
            const asio::any_io_executor& servedOn = placed ? *placed : st->workers;
            co_await lib::RunOn(servedOn, [&] { st->router->Serve(ctx); });
        } catch (const RespError&) {
            // A router without GlobalError: the reply is written, nothing failed.
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Only reached by a chain without Recovery.
            QLOG_ERROR("http: request {} {} failed: {}", ctx.Method(), ctx.Path(), DescribeFailure(failure));
            if (!ctx.Written()) ctx.Empty(500);
            ctx.SetUpgrade(nullptr);
        }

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

}  // namespace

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
            state_->port = a.local_endpoint(ec).port();
            state_->addr = shown;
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
