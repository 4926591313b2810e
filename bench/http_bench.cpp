// Cost of the HTTP layer: the chain on one request in memory, a keep-alive post over loopback
// through the pooled client, the server, its worker hop and back (the gateway's cost per frame over
// HTTP), and the same post handed to the listener in this process.
// The access line is left out of the chain here: it would write to the benchmark's own output.
#include "http/client.hpp"
#include "http/middleware.hpp"
#include "http/response.hpp"
#include "http/server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>

namespace {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace qznn::http;
using namespace std::chrono_literals;

std::shared_ptr<Router> benchRouter() {
    auto r = std::make_shared<Router>();
    for (Middleware m : {Recovery, Gzip, GlobalError, NoCache, Options, Secure}) r->Use(m);
    r->Group("/check").GET("/ping", [](Context& c) { c.String(200, "ping"); });
    r->Group("/api/bs").POST("/perform", [](Context& c) { SuccessResponse(c); });
    return r;
}

void BM_ChainPing(benchmark::State& state) {
    auto router = benchRouter();
    for (auto _ : state) {
        HttpRequest req{bhttp::verb::get, "/check/ping", 11};
        Context ctx(std::move(req), "127.0.0.1");
        router->Serve(ctx);
        benchmark::DoNotOptimize(ctx.Resp().body().data());
    }
}
BENCHMARK(BM_ChainPing);

// The JSON reply and its abort marker (an exception per request).
void BM_ChainJsonReply(benchmark::State& state) {
    auto router = benchRouter();
    for (auto _ : state) {
        HttpRequest req{bhttp::verb::post, "/api/bs/perform", 11};
        req.body() = R"({"Name":"ping"})";
        Context ctx(std::move(req), "127.0.0.1");
        router->Serve(ctx);
        benchmark::DoNotOptimize(ctx.Resp().body().data());
    }
}
BENCHMARK(BM_ChainJsonReply);

// The server on 2 I/O threads and 4 workers, listening on a free loopback port.
class LiveServer {
  public:
    LiveServer() : server_(benchRouter(), io_, workers_.get_executor()) {}
    ~LiveServer() {
        server_.Stop();
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        workers_.join();
    }
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    qznn::lib::Error Start() {
        if (qznn::lib::Error err = server_.Listen("127.0.0.1:0")) return err;
        server_.Start();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        return {};
    }
    std::string Url() const {
        return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/api/bs/perform";
    }
    asio::io_context& Io() { return io_; }
    asio::thread_pool& Workers() { return workers_; }

  private:
    asio::io_context io_;
    asio::thread_pool workers_{4};
    Server server_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
};

void BM_LoopbackPost(benchmark::State& state) {
    LiveServer live;
    if (qznn::lib::Error err = live.Start()) {
        state.SkipWithError(err.Message().c_str());
        return;
    }
    Client client(live.Io().get_executor(), live.Workers().get_executor());
    const std::string url = live.Url();
    std::string body(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        auto r = asio::co_spawn(live.Io(), client.Post(url, body, {}, 3s), asio::use_future).get();
        if (r.error || r.status != 200) {
            state.SkipWithError("post failed");
            break;
        }
    }
}
BENCHMARK(BM_LoopbackPost)->Arg(64)->Arg(4096)->UseRealTime();

// The same post handed to the listener in this process: the same request, chain, worker hop and
// reply, without the socket.
void BM_InProcessPost(benchmark::State& state) {
    LiveServer live;
    Url url;
    if (qznn::lib::Error err = live.Start()) {
        state.SkipWithError(err.Message().c_str());
        return;
    }
    if (!ParseUrl(live.Url(), url)) {
        state.SkipWithError("url");
        return;
    }
    const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
    const auto post = [&]() -> asio::awaitable<std::optional<ClientResult>> {
        HttpRequest req = MakePost(url, body, {});
        co_return co_await ServeHere(url, req, 3s);
    };
    for (auto _ : state) {
        std::optional<ClientResult> r = asio::co_spawn(live.Io(), post(), asio::use_future).get();
        if (!r || r->error || r->status != 200) {
            state.SkipWithError("post failed");
            break;
        }
    }
}
BENCHMARK(BM_InProcessPost)->Arg(64)->Arg(4096)->UseRealTime();

}  // namespace
