// Cost of the HTTP layer: the chain on one request in memory, and a keep-alive post over loopback
// through the pooled client, the server, its worker hop and back (the gateway's cost per frame).
// The access line is left out of the chain here: it would write to the benchmark's own output.
#include "http/client.hpp"
#include "http/middleware.hpp"
#include "http/response.hpp"
#include "http/server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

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

void BM_LoopbackPost(benchmark::State& state) {
    asio::io_context io;
    asio::thread_pool workers(4);
    Server server(benchRouter(), io, workers.get_executor());
    if (qznn::lib::Error err = server.Listen("127.0.0.1:0")) {
        state.SkipWithError(err.Message().c_str());
        return;
    }
    server.Start();
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    Client client(io.get_executor(), workers.get_executor());
    std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/api/bs/perform";
    std::string body(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        auto r = asio::co_spawn(io, client.Post(url, body, {}, 3s), asio::use_future).get();
        if (r.error || r.status != 200) {
            state.SkipWithError("post failed");
            break;
        }
    }
    server.Stop();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    workers.join();
}
BENCHMARK(BM_LoopbackPost)->Arg(64)->Arg(4096)->UseRealTime();

}  // namespace
