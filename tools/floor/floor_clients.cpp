/*
 * Loads a WebSocket and HTTP server from the client side, either by holding connections open or by
 * timing round trips. RunIdle and RunRtt both start a Pool, resolve the addresses once and connect
 * through openAll, while the calling thread sleeps and polls atomic counters. Idle sockets then
 * pass to holdOpen; timed clients run echoLoop and postLoop, paced by nextSlot. Each loop writes
 * only its own RttSeries, which is why the series need no lock and may be merged only after the
 * last loop has ended.
 */
#include "floor_clients.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace qznn::floor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using WsStream = websocket::stream<beast::tcp_stream>;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

// The io_context and its fixed threads, joined on destruction.
class Pool {
  public:
    // The work guard keeps run() from returning while there is nothing to do yet. A thread count
    // of zero or less still gives one thread.
    explicit Pool(int threads) : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Pool() {
        // Dropping the guard is not enough: reads still pending on held connections would keep
        // run() going and the joins waiting, so the context is stopped too.
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::io_context& Io() { return io_; }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

tcp::resolver::results_type resolve(asio::io_context& io, const Url& url) {
    // This overload throws when the name cannot be resolved, which happens before any connection
    // is attempted.
    tcp::resolver resolver(io);
    return resolver.resolve(url.host, url.port);
}

// Connects and completes the WebSocket handshake; ec tells whether it worked.
awaitable<void> openWs(WsStream& ws, const tcp::resolver::results_type& at, const Url& url,
                       beast::error_code& ec) {
    auto& tcpStream = beast::get_lowest_layer(ws);
    // One deadline covers the connect and the handshake together.
    tcpStream.expires_after(30s);
    co_await tcpStream.async_connect(at, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // Without Nagle's algorithm a small frame leaves at once instead of adding a delay to the
    // measured time. A failure here does not count, as the handshake overwrites ec.
    tcpStream.socket().set_option(tcp::no_delay(true), ec);
    co_await ws.async_handshake(url.host + ":" + url.port, url.target,
                                asio::redirect_error(use_awaitable, ec));
    // The deadline has to be lifted, or a read still pending when the 30 seconds run out would
    // fail with a timeout.
    tcpStream.expires_never();
}

// Runs open(i) for every i in [0, n), at most inFlight at once, and waits until all returned.
template <class Open>
void openAll(asio::io_context& io, uint32_t n, uint32_t inFlight, const std::atomic<bool>& stop, Open open) {
    // The counters are shared because an opener may still be finishing when the wait below sees
    // zero and returns. With n = 10000 and inFlight = 200 there are 200 openers; with n = 50 there
    // are 50, and with n = 0 none.
    auto next = std::make_shared<std::atomic<uint32_t>>(0);
    auto openers = std::make_shared<std::atomic<uint32_t>>(std::min(std::max(inFlight, 1u), n));
    const uint32_t count = openers->load();
    for (uint32_t k = 0; k < count; ++k) {
        asio::co_spawn(
            asio::make_strand(io),
            [next, openers, n, &stop, open]() -> awaitable<void> {
                // fetch_add hands each index to one opener. After stop the remaining indices are
                // not opened, so RunRtt can be left with clients whose pointers are null.
                for (uint32_t i = next->fetch_add(1); i < n && !stop; i = next->fetch_add(1))
                    co_await open(i);
                openers->fetch_sub(1);
            },
            asio::detached);
    }
    while (openers->load() > 0) std::this_thread::sleep_for(10ms);
}

// Reads until the connection ends, so that pings and the close handshake are answered.
awaitable<void> holdOpen(std::shared_ptr<WsStream> ws, std::shared_ptr<std::atomic<uint32_t>> broken,
                         const std::atomic<bool>* stop) {
    beast::flat_buffer buffer;
    for (;;) {
        beast::error_code ec;
        co_await ws->async_read(buffer, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            // Connections that end after stop are not counted. One that breaks earlier stays in
            // RunIdle's up count as well: 100 opened and 3 broken reads as 100 up, 3 failed.
            if (!*stop) broken->fetch_add(1);
            co_return;
        }
        buffer.consume(buffer.size());
    }
}

std::string_view view(const beast::flat_buffer& b) {
    return {static_cast<const char*>(b.data().data()), b.size()};
}

// A null pointer marks a connection that was not made, and its loop is not started. The two loops
// of a client can run at the same time because they share neither stream nor series.
struct Client {
    std::unique_ptr<WsStream> ws;
    std::unique_ptr<beast::tcp_stream> http;
    RttSeries echo;
    RttSeries post;
};

struct Schedule {
    Clock::time_point start;
    Clock::time_point end;
    Clock::duration period{0};  // 0: back to back
    uint64_t limit = 0;         // back to back: this many round trips
};

// Whether another round trip is due; waits for its slot.
awaitable<bool> nextSlot(asio::steady_timer& timer, const Schedule& s, Clock::time_point& slot, uint64_t done,
                         const std::atomic<bool>& stop) {
    if (stop) co_return false;
    // Back to back, one of the two bounds is left open: a serial run has no end time, and a timed
    // run has a limit of UINT64_MAX.
    if (s.period == Clock::duration::zero()) co_return done < s.limit&& Clock::now() < s.end;
    // The slot is compared, not the clock, so lateness does not reduce the number of trips: at one
    // a second for 30 s with a first slot at 0.4 s, the slots run from 0.4 to 29.4, which makes
    // 30.
    if (slot >= s.end) co_return false;
    // A time already past completes at once. With a period of 100 ms and an answer after 250 ms,
    // the slots at 100 and 200 follow without a pause and the one at 300 can be on time again.
    timer.expires_at(slot);
    beast::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    // A slot missed while the previous answer was late is taken at once, not skipped.
    slot += s.period;
    co_return !stop;
}

void record(RttSeries& series, Clock::time_point sent) {
    ++series.answered;
    series.ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count());
}

awaitable<void> echoLoop(Client& c, Schedule s, Clock::time_point slot, std::size_t bytes,
                         const std::atomic<bool>& stop) {
    WsStream& ws = *c.ws;
    asio::steady_timer timer(ws.get_executor());
    // The minimum gives a small frame room for its number: 5 bytes become 20, and frame 12 is "12
    // " followed by 17 x.
    std::string payload(std::max<std::size_t>(bytes, 20), 'x');
    beast::flat_buffer buffer;
    ws.text(true);
    while (co_await nextSlot(timer, s, slot, c.echo.sent, stop)) {
        // A sequence number at the front shows that the answer is this frame's, not an older one.
        const std::string seq = std::to_string(c.echo.sent);
        std::copy(seq.begin(), seq.end(), payload.begin());
        // The numbers only grow, so the new one and its space cover the old one completely: "9 "
        // becomes "10 ".
        payload[seq.size()] = ' ';
        ++c.echo.sent;
        // Taken after the wait for the slot, so time spent queued behind a late answer is not part
        // of this round trip.
        const auto sent = Clock::now();
        beast::error_code ec;
        co_await ws.async_write(asio::buffer(payload), asio::redirect_error(use_awaitable, ec));
        if (!ec) co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
        // A broken connection ends the loop, whereas a wrong answer further down is counted and
        // the loop goes on.
        if (ec) {
            ++c.echo.errors;
            co_return;
        }
        if (ws.got_text() && view(buffer) == payload)
            record(c.echo, sent);
        else
            ++c.echo.errors;
        // async_read appends, so an answer left in the buffer would make the next comparison fail.
        buffer.consume(buffer.size());
    }
}

awaitable<void> postLoop(Client& c, const Url& url, Schedule s, Clock::time_point slot, std::size_t bytes,
                         const std::atomic<bool>& stop) {
    beast::tcp_stream& stream = *c.http;
    asio::steady_timer timer(stream.get_executor());
    http::request<http::string_body> req{http::verb::post, url.target, 11};
    req.set(http::field::host, url.host + ":" + url.port);
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = "{\"pad\":\"" + std::string(bytes > 11 ? bytes - 11 : 0, 'x') + "\"}";
    // Sets Content-Length from the body, so it must follow the body's assignment. The finished
    // request is sent unchanged on every trip.
    req.prepare_payload();
    // Kept across trips, since a read may take in bytes beyond the end of one response.
    beast::flat_buffer buffer;
    while (co_await nextSlot(timer, s, slot, c.post.sent, stop)) {
        ++c.post.sent;
        const auto sent = Clock::now();
        beast::error_code ec;
        co_await http::async_write(stream, req, asio::redirect_error(use_awaitable, ec));
        http::response<http::string_body> res;
        if (!ec) co_await http::async_read(stream, buffer, res, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            ++c.post.errors;
            co_return;
        }
        if (res.result() == http::status::ok && res.keep_alive()) {
            record(c.post, sent);
        } else {
            ++c.post.errors;
            co_return;  // the server closes a connection it does not keep alive
        }
    }
}

void merge(RttSeries& into, RttSeries& from) {
    into.sent += from.sent;
    into.answered += from.answered;
    into.errors += from.errors;
    into.ns.insert(into.ns.end(), from.ns.begin(), from.ns.end());
}

}  // namespace

bool ParseUrl(const std::string& text, Url& out) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || (parsed->scheme() != "ws" && parsed->scheme() != "http")) return false;
    if (parsed->host_address().empty() || parsed->port().empty()) return false;
    // Boost.URL 1.81 reads "h:8x/" as port 8 and path "x/": a path must start with a slash.
    if (!parsed->encoded_path().empty() && parsed->encoded_path().front() != '/') return false;
    out.scheme = parsed->scheme();
    out.host = parsed->host_address();
    out.port = parsed->port();
    out.target = parsed->encoded_target().empty() ? "/" : std::string(parsed->encoded_target());
    return true;
}

int64_t Quantile(const std::vector<int64_t>& sorted, double q) {
    if (sorted.empty()) return 0;
    // For 10 samples, q = 0.5 gives rank 5 and q = 0.95 gives ceil(9.5) = 10, the largest. q = 0
    // gives rank 0, which the clamp raises to 1, the smallest.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

IdleResult RunIdle(const IdleOptions& o, const std::atomic<bool>& stop) {
    Pool pool(o.threads);
    asio::io_context& io = pool.Io();
    const auto at = resolve(io, o.url);
    auto up = std::make_shared<std::atomic<uint32_t>>(0);
    auto failed = std::make_shared<std::atomic<uint32_t>>(0);
    const auto begin = Clock::now();
    std::atomic<bool> opened{false};
    // A thread of its own, because openAll blocks the caller. It wakes every 20 ms, so the join is
    // quick although it prints once a second.
    std::thread progress([&] {
        for (auto line = Clock::now() + 1s; !opened && !stop; std::this_thread::sleep_for(20ms)) {
            if (Clock::now() < line) continue;
            line += 1s;
            std::printf("qznn-floor idle: %u/%u up, %u failed\n", up->load(), o.connections, failed->load());
            std::fflush(stdout);
        }
    });
    openAll(io, o.connections, o.inFlight, stop,
            [&io, &at, &o, up, failed, &stop](uint32_t) -> awaitable<void> {
                auto ws = std::make_shared<WsStream>(asio::make_strand(io));
                beast::error_code ec;
                co_await openWs(*ws, at, o.url, ec);
                if (!ec && o.helloBytes > 0) {
                    ws->text(true);
                    // The temporary string lives until the co_await has finished, so the buffer
                    // stays valid. The reply is left for holdOpen to read.
                    co_await ws->async_write(asio::buffer(std::string(o.helloBytes, 'h')),
                                             asio::redirect_error(use_awaitable, ec));
                }
                if (ec) {
                    failed->fetch_add(1);
                    co_return;
                }
                up->fetch_add(1);
                // Spawned rather than awaited, so that the opener is free for the next index;
                // otherwise no more than inFlight connections could ever be up.
                asio::co_spawn(ws->get_executor(), holdOpen(ws, failed, &stop), asio::detached);
            });
    opened = true;
    progress.join();
    const double took = std::chrono::duration<double>(Clock::now() - begin).count();
    std::printf("qznn-floor idle: all %u connections opened in %.1f s: %u up, %u failed; holding\n",
                o.connections, took, up->load(), failed->load());
    std::fflush(stdout);
    // The hold is counted from the end of the opening phase, not from the start of the run.
    const auto until = Clock::now() + o.hold;
    while (!stop && (o.hold.count() == 0 || Clock::now() < until)) std::this_thread::sleep_for(50ms);
    // The counts are read before the Pool is destroyed, so dropping the held connections does not
    // show up as failures.
    return IdleResult{up->load(), failed->load()};
}

RttResult RunRtt(const RttOptions& o, const std::atomic<bool>& stop) {
    Pool pool(o.threads);
    asio::io_context& io = pool.Io();
    const bool withPost = !o.http.scheme.empty();
    const auto wsAt = resolve(io, o.ws);
    const auto httpAt = withPost ? resolve(io, o.http) : tcp::resolver::results_type{};
    const uint32_t n = o.serial > 0 ? 1 : o.clients;
    // Sized once, since the coroutines keep references to the elements. Declared after the pool,
    // so the sockets are destroyed while the io_context still exists.
    std::vector<Client> clients(n);
    openAll(io, n, 100, stop, [&](uint32_t i) -> awaitable<void> {
        Client& c = clients[i];
        c.ws = std::make_unique<WsStream>(asio::make_strand(io));
        beast::error_code ec;
        co_await openWs(*c.ws, wsAt, o.ws, ec);
        if (ec) {
            c.ws.reset();
            ++c.echo.errors;
        }
        if (!withPost) co_return;
        c.http = std::make_unique<beast::tcp_stream>(asio::make_strand(io));
        co_await c.http->async_connect(httpAt, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            c.http.reset();
            ++c.post.errors;
            co_return;
        }
        c.http->socket().set_option(tcp::no_delay(true), ec);
    });

    Schedule s;
    s.start = Clock::now() + 100ms;
    s.end = o.serial > 0 ? Clock::time_point::max() : s.start + o.duration;
    if (o.serial > 0 || o.rate <= 0) {
        s.limit = o.serial > 0 ? o.serial : UINT64_MAX;
    } else {
        // A rate of 4 gives a period of 250 ms.
        s.period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
    }
    std::mt19937_64 rng(std::random_device{}());
    auto phase = [&] {
        // Without a period there is nothing to spread, and the distribution's upper bound would be
        // -1.
        if (s.period == Clock::duration::zero()) return s.start;
        return s.start +
               Clock::duration(std::uniform_int_distribution<Clock::rep>(0, s.period.count() - 1)(rng));
    };
    auto running = std::make_shared<std::atomic<uint32_t>>(0);
    auto spawn = [&](auto executor, awaitable<void> loop) {
        // Raised before the spawn, so that the wait below cannot see zero while a loop has yet to
        // start. The completion handler lowers it even if the loop ends with an exception.
        running->fetch_add(1);
        asio::co_spawn(executor, std::move(loop), [running](std::exception_ptr) { running->fetch_sub(1); });
    };
    for (Client& c : clients) {
        if (o.serial > 0) {
            // A serial run needs all its connections; if one is missing, nothing is measured and
            // the result holds only the connect errors.
            if (!c.ws || (withPost && !c.http)) break;
            // Serial: the echoes, then the POSTs, never both at once.
            auto both = [](Client& cl, const Url& url, Schedule sc, RttOptions opt,
                           const std::atomic<bool>& st) -> awaitable<void> {
                co_await echoLoop(cl, sc, sc.start, opt.frameBytes, st);
                if (cl.http) co_await postLoop(cl, url, sc, sc.start, opt.bodyBytes, st);
            };
            // The lambda is gone after this iteration while its coroutine runs on, so it captures
            // nothing and gets everything as arguments. Those passed by reference outlive the wait
            // below.
            spawn(c.ws->get_executor(), both(c, o.http, s, o, stop));
            continue;
        }
        if (c.ws) spawn(c.ws->get_executor(), echoLoop(c, s, phase(), o.frameBytes, stop));
        if (c.http) spawn(c.http->get_executor(), postLoop(c, o.http, s, phase(), o.bodyBytes, stop));
    }
    while (running->load() > 0) std::this_thread::sleep_for(10ms);

    RttResult out;
    for (Client& c : clients) {
        merge(out.echo, c.echo);
        merge(out.post, c.post);
    }
    // merge only appends, and Quantile needs ascending samples.
    std::sort(out.echo.ns.begin(), out.echo.ns.end());
    std::sort(out.post.ns.begin(), out.post.ns.end());
    return out;
}

}  // namespace qznn::floor
