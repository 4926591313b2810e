#include "http/client.hpp"

#include "http/context.hpp"
#include "http/detail.hpp"
#include "http/server.hpp"
#include "lib/log.hpp"
#include "lib/log_payload.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace qznn::http {
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// An idle keep-alive connection the peer has closed (or sent unasked bytes on) must not be reused.
bool stillIdle(beast::tcp_stream& s) {
    char c;
    ssize_t n = ::recv(s.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

struct Attempt {
    ClientResult result;
    bool writeFailed = false;
    bool reusable = false;
};

// One request and its reply on s, connecting first when endpoints are given.
asio::awaitable<Attempt> exchange(beast::tcp_stream& s, const HttpRequest& req,
                                  tcp::resolver::results_type endpoints, Clock::time_point deadline,
                                  std::size_t bodyLimit) {
    Attempt out;
    s.expires_at(deadline);
    if (!endpoints.empty()) {
        auto [cec, ep] = co_await s.async_connect(endpoints, kTuple);
        if (cec) {
            out.result.error = cec;
            co_return out;
        }
        error_code ignored;
        s.socket().set_option(tcp::no_delay(true), ignored);
    }
    auto [wec, wn] = co_await bhttp::async_write(s, req, kTuple);
    if (wec) {
        out.result.error = wec;
        out.writeFailed = true;
        co_return out;
    }
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(bodyLimit);
    auto [rec, rn] = co_await bhttp::async_read(s, buffer, parser, kTuple);
    if (rec) {
        out.result.error = rec;
        co_return out;
    }
    auto res = parser.release();
    out.result.status = res.result_int();
    for (const auto& f : res) out.result.headers.insert(f.name_string(), f.value());
    out.result.body = std::move(res.body());
    out.reusable = res.keep_alive() && !res.need_eof() && buffer.size() == 0;
    co_return out;
}

// Whether ex is a strand running on this thread: a caller there serialises every handler of an
// exchange by itself.
bool onStrand(const asio::any_io_executor& ex) {
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
        return s->running_in_this_thread();
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
    return false;
}

}  // namespace

bool ParseUrl(std::string_view url, Url& out) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !beast::iequals(parsed->scheme(), "http") || parsed->has_userinfo()) return false;
    std::string host = parsed->host_address();
    if (host.empty()) return false;
    const std::string_view port = parsed->port();
    // Boost.URL 1.81 reads "h:8o/" as port 8 and path "o/": a path after the authority must
    // start with a slash.
    const std::string_view path = parsed->encoded_path();
    if (!path.empty() && path.front() != '/') return false;
    out.host = std::move(host);
    out.port = port.empty() ? "80" : std::string(port);
    out.explicitPort = !port.empty();
    out.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query()) out.target += "?" + std::string(parsed->encoded_query());
    return true;
}

HttpRequest MakePost(const Url& u, std::string body, const Headers& headers) {
    HttpRequest req{bhttp::verb::post, u.target, 11};
    bool v6 = u.host.find(':') != std::string::npos;
    std::string hostHeader = v6 ? "[" + u.host + "]" : u.host;
    if (u.explicitPort) hostHeader += ":" + u.port;
    req.set(bhttp::field::host, hostHeader);
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = std::move(body);
    req.keep_alive(true);
    req.prepare_payload();
    return req;
}

struct Client::Pool : std::enable_shared_from_this<Client::Pool> {
    Pool(asio::any_io_executor i, asio::any_io_executor w, ClientConfig c)
        : io(std::move(i)), workers(std::move(w)), config(c), trimTimer(io) {}

    struct Idle {
        beast::tcp_stream stream;
        Clock::time_point since;
    };

    bool fit(Idle& c, Clock::time_point now) {
        return now - c.since < config.maxIdleAge && stillIdle(c.stream);
    }

    // Closes the connections at the front of list (the longest idle) that reached the age limit.
    void dropAged(std::deque<Idle>& list, Clock::time_point now) {
        while (!list.empty() && now - list.front().since >= config.maxIdleAge) list.pop_front();
    }

    std::optional<beast::tcp_stream> take(const std::string& key) {
        std::lock_guard lk(m);
        auto it = idle.find(key);
        if (it == idle.end()) return std::nullopt;
        auto& list = it->second;
        const auto now = Clock::now();
        while (!list.empty()) {
            Idle c = std::move(list.back());
            list.pop_back();
            if (fit(c, now)) return std::move(c.stream);
            error_code ignored;
            c.stream.socket().close(ignored);
        }
        return std::nullopt;
    }

    void put(const std::string& key, beast::tcp_stream s) {
        std::lock_guard lk(m);
        auto& list = idle[key];
        // Taken from the back, so the front is the longest idle: once a burst is over, the
        // connections it left that aged out close here rather than wait for a take to reach them.
        const auto now = Clock::now();
        dropAged(list, now);
        if (list.size() >= config.maxIdlePerHost) return;  // s closes as it goes out of scope
        list.push_back(Idle{std::move(s), now});
        if (!trimArmed) armTrim(now + config.maxIdleAge);
    }

    // With m held. After a burst nothing may call again for a long time, and every connection it
    // left would stay open (with its buffers, and its session at the peer) until something did: a
    // timer closes each one once it has been idle for maxIdleAge.
    void armTrim(Clock::time_point at) {
        trimArmed = true;
        trimTimer.expires_at(at);
        trimTimer.async_wait([weak = weak_from_this()](const error_code& ec) {
            if (ec) return;  // cancelled: the pool is going away
            if (auto self = weak.lock()) self->trim();
        });
    }

    void trim() {
        std::lock_guard lk(m);
        trimArmed = false;
        const auto now = Clock::now();
        std::optional<Clock::time_point> oldest;
        for (auto it = idle.begin(); it != idle.end();) {
            auto& list = it->second;
            dropAged(list, now);
            if (list.empty()) {
                it = idle.erase(it);
                continue;
            }
            if (!oldest || list.front().since < *oldest) oldest = list.front().since;
            ++it;
        }
        if (oldest) armTrim(*oldest + config.maxIdleAge);
    }

    std::size_t idleCount() {
        std::lock_guard lk(m);
        const auto now = Clock::now();
        std::size_t n = 0;
        for (auto& [k, list] : idle) {
            // Streams cannot be move-assigned, so the fit ones move into a new list.
            std::deque<Idle> kept;
            for (Idle& c : list)
                if (fit(c, now)) kept.push_back(std::move(c));
            list.swap(kept);
            n += list.size();
        }
        return n;
    }

    // Resolves on the worker pool, since a name look-up blocks; gives up at the deadline while
    // the look-up itself finishes on its own.
    asio::awaitable<std::pair<error_code, tcp::resolver::results_type>> resolve(const Url& u,
                                                                                Clock::time_point deadline) {
        error_code ec;
        auto addr = asio::ip::make_address(u.host, ec);
        if (!ec) {
            unsigned long port = std::stoul(u.port);
            if (port > 65535)
                co_return std::pair{make_error_code(asio::error::invalid_argument),
                                    tcp::resolver::results_type{}};
            co_return std::pair{error_code{},
                                tcp::resolver::results_type::create(
                                    tcp::endpoint(addr, static_cast<unsigned short>(port)), u.host, u.port)};
        }
        using Channel = asio::experimental::concurrent_channel<void(error_code, tcp::resolver::results_type)>;
        auto ex = co_await asio::this_coro::executor;
        auto channel = std::make_shared<Channel>(ex, 1);
        asio::post(workers, [channel, host = u.host, port = u.port, w = workers] {
            tcp::resolver r(w);
            error_code rec;
            auto results = r.resolve(host, port, rec);
            channel->try_send(rec, std::move(results));
        });
        asio::steady_timer timer(ex, deadline);
        using namespace asio::experimental::awaitable_operators;
        auto won = co_await (channel->async_receive(kTuple) || timer.async_wait(kTuple));
        if (won.index() == 1)
            co_return std::pair{make_error_code(beast::error::timeout), tcp::resolver::results_type{}};
        auto [rec, results] = std::get<0>(std::move(won));
        co_return std::pair{rec, std::move(results)};
    }

    asio::any_io_executor io;
    asio::any_io_executor workers;
    ClientConfig config;
    mutable std::mutex m;
    std::map<std::string, std::deque<Idle>> idle;  // key: host:port, oldest first
    asio::steady_timer trimTimer;                  // guarded by m, like the lists
    bool trimArmed = false;
};

Client::Client(asio::any_io_executor io, asio::any_io_executor workers, ClientConfig config)
    : pool_(std::make_shared<Pool>(std::move(io), std::move(workers), config)) {}

Client::~Client() = default;

std::size_t Client::IdleConnections() const {
    return pool_->idleCount();
}

asio::awaitable<ClientResult> Client::Post(std::string url, std::string body, Headers headers,
                                           std::chrono::milliseconds timeout) {
    auto pool = pool_;  // the client may go away while a call is in flight
    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    const auto deadline = Clock::now() + timeout;
    ClientResult result;
    Url u;
    if (!ParseUrl(url, u)) {
        result.error = make_error_code(asio::error::invalid_argument);
        co_return result;
    }
    const HttpRequest req = MakePost(u, std::move(body), headers);
    const std::string key = u.host + ":" + u.port;

    // A pooled connection that fails on the write gets one more try on a fresh one: the request
    // cannot have been taken. Failures after the write are never retried (the post may have run).
    for (int attempt = 0;; ++attempt) {
        std::optional<beast::tcp_stream> stream = attempt == 0 ? pool->take(key) : std::nullopt;
        const bool reused = stream.has_value();
        tcp::resolver::results_type endpoints;
        if (!stream) {
            error_code rec;
            std::tie(rec, endpoints) = co_await pool->resolve(u, deadline);
            if (rec) {
                result.error = rec;
                co_return result;
            }
            stream.emplace(asio::make_strand(pool->io));
        }
        // The stream's handlers, its time-out handler included, run where the awaiting coroutine
        // runs; only when that is one strand is a time-out told apart from a plain cancel. A
        // caller on a strand (a WebSocket session) runs the exchange itself, with no hand-over to
        // another thread and back; any other runs it on the connection's strand.
        asio::awaitable<Attempt> task =
            exchange(*stream, req, std::move(endpoints), deadline, pool->config.bodyLimit);
        Attempt done;
        if (onStrand(caller)) {
            done = co_await std::move(task);
        } else {
            const asio::any_io_executor own = stream->get_executor();
            done = co_await asio::co_spawn(own, std::move(task), asio::use_awaitable);
        }
        if (done.writeFailed && reused && done.result.error != beast::error::timeout) continue;
        if (done.reusable) {
            stream->expires_never();
            pool->put(key, std::move(*stream));
        }
        co_return std::move(done.result);
    }
}

namespace {

// The request served in this process when url names one of its listeners, else over the network.
asio::awaitable<ClientResult> postVia(Client& client, const std::string& url, std::string body,
                                      Headers headers, std::chrono::milliseconds timeout, Via via) {
    Url u;
    if (via == Via::ThisProcess && ParseUrl(url, u)) {
        HttpRequest req = MakePost(u, std::move(body), headers);
        std::optional<ClientResult> here = co_await ServeHere(u, req, timeout);
        if (here) co_return std::move(*here);
        body = std::move(req.body());
    }
    co_return co_await client.Post(url, std::move(body), std::move(headers), timeout);
}

}  // namespace

asio::awaitable<lib::Result<std::string>> Post(Client& client, std::string url, std::string body,
                                               std::chrono::milliseconds timeout, Headers headers, Via via) {
    ClientResult r = co_await postVia(client, url, std::move(body), std::move(headers), timeout, via);
    if (r.error) {
        std::string what = r.error == beast::error::timeout
                               ? "time-out after " + std::to_string(timeout.count()) + " ms"
                               : r.error.message();
        lib::Error err = lib::Error::Other(fmt::format("Post \"{}\": {}", url, what));
        QLOG_ERROR("{}", err.Message());
        co_return err;
    }
    if (r.status != 200) {
        QLOG_ERROR("状态码错误：{} {}", r.status, lib::log::Payload(r.body));
        co_return lib::Error::Other("状态码错误");
    }
    co_return std::move(r.body);
}

asio::awaitable<lib::Result<Response>> PostResp(Client& client, std::string url, std::string body,
                                                std::chrono::milliseconds timeout, Headers headers, Via via) {
    lib::Result<std::string> posted =
        co_await Post(client, url, std::move(body), timeout, std::move(headers), via);
    if (!posted) co_return posted.error();
    co_return ParseResponse(*posted);
}

}  // namespace qznn::http
