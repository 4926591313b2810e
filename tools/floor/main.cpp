// qznn-floor: the floors of the WebSocket figures. A bare Beast server (WebSocket echo and
// keep-alive HTTP POST), many idle WebSocket connections, and round trips at a fixed rate, so
// that the server's memory per connection and request round trip can be set beside what Beast
// alone costs on the same cores in the same run. See docs/PERFORMANCE.md.
#include "floor_clients.hpp"
#include "floor_server.hpp"
#include "usage.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qznn::floor;

// A run that finishes ends in kOk or kFailed; kCannotRun is for one that never got going, through
// bad options or a port that cannot be bound.
constexpr int kOk = 0;
constexpr int kFailed = 1;
using qznn::tools::kCannotRun;

const char kUsage[] = R"(usage:
  qznn-floor server --port P [--threads 2]
      WebSocket echo (text frames answered as text) and keep-alive HTTP/1.1 (POST answered with
      200 and a short JSON body) on 127.0.0.1:P, until SIGINT or SIGTERM
  qznn-floor idle --url ws://127.0.0.1:P/ [--connections 10000] [--duration S] [--hello-bytes 200]
                  [--threads 2]
      open that many WebSocket connections, each sending one text frame of --hello-bytes once up
      (0: none), say when all are up, hold them until SIGINT or for S seconds (0: until SIGINT)
  qznn-floor rtt --ws ws://127.0.0.1:P/ [--http http://127.0.0.1:P/] [--clients 1000] [--rate 1]
                 [--duration 30] [--serial N] [--frame-bytes 200] [--body-bytes 400] [--threads 2]
      every client sends --rate echo frames a second on its WebSocket, and as many POSTs on its
      keep-alive HTTP connection, for --duration seconds after all are connected; p50, p99 and
      p99.9 of each. --serial N: one client, N echoes back to back, then N POSTs (the unloaded floor)
Exit status: 0 every connection and round trip worked, 1 some failed, 2 the run could not be made.
)";

// Set by the signal handlers main installs for the idle and rtt modes and passed by reference to
// RunIdle and RunRtt. The server mode leaves it alone and stops its io_context instead.
std::atomic<bool> gStop{false};

int usage(const std::string& problem) {
    return qznn::tools::Usage("qznn-floor", problem, kUsage);
}

// --name value pairs; false with a message for anything else.
bool parseOptions(int argc, char** argv, std::map<std::string, std::string>& out, std::string& err) {
    // argv[1] is the mode, so options start at 2.
    for (int i = 2; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt.rfind("--", 0) != 0 || i + 1 >= argc) {
            err = "option " + opt + " needs a value";
            return false;
        }
        // The extra ++i steps over the value just taken. An option given twice keeps its last
        // value.
        out[opt.substr(2)] = argv[++i];
    }
    return true;
}

// Holds the parsed options while a mode reads them. A reader leaves its output untouched when the
// option is absent, so the caller's defaults stand, and it notes each name it finds in used_.
// Unknown() therefore has to come after all the readers of a mode, or it would report options that
// are valid.
class Args {
  public:
    explicit Args(std::map<std::string, std::string> values) : values_(std::move(values)) {}

    // Parses as double whatever T is, so 1e3 is accepted for an integer and 2.5 is not. lo and hi
    // are inclusive and must fit T, since the final cast relies on them.
    template <class T>
    bool Number(const std::string& name, T& out, double lo, double hi) {
        auto it = values_.find(name);
        if (it == values_.end()) return true;
        used_.push_back(name);
        try {
            std::size_t used = 0;
            const double v = std::stod(it->second, &used);
            // stod stops at the first character it cannot use: for "200x" used is 3 against a size
            // of 4, and the value is refused. This throw and stod's own end in the same message
            // below.
            if (used != it->second.size() || v < lo || v > hi) throw std::invalid_argument(name);
            if constexpr (std::is_integral_v<T>) {
                if (v != static_cast<double>(static_cast<long long>(v))) throw std::invalid_argument(name);
            }
            out = static_cast<T>(v);
            return true;
        } catch (const std::exception&) {
            err_ = "bad value for --" + name + ": " + it->second;
            return false;
        }
    }

    // An absent optional address succeeds and leaves out as it was; for --http that means an empty
    // scheme, which stands for echo only.
    bool Address(const std::string& name, Url& out, const std::string& scheme, bool required) {
        auto it = values_.find(name);
        if (it == values_.end()) {
            if (required) err_ = "--" + name + " is required";
            return !required;
        }
        used_.push_back(name);
        if (!ParseUrl(it->second, out) || out.scheme != scheme) {
            err_ = "--" + name + " wants " + scheme + "://HOST:PORT/PATH: " + it->second;
            return false;
        }
        return true;
    }

    // The first option no reader asked for.
    std::string Unknown() const {
        // The map is sorted by name, so with several unknown options the alphabetically first is
        // reported, not the first typed.
        for (const auto& [name, v] : values_)
            if (std::find(used_.begin(), used_.end(), name) == used_.end()) return "unknown option --" + name;
        return {};
    }
    const std::string& Error() const { return err_; }

  private:
    std::map<std::string, std::string> values_;
    std::vector<std::string> used_;
    std::string err_;
};

// Every connection takes a file descriptor, and the usual soft limit is far below the default
// 10000 connections. A process may raise its soft limit up to the hard one without privileges.
void raiseFileLimit() {
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
        l.rlim_cur = l.rlim_max;
        setrlimit(RLIMIT_NOFILE, &l);
    }
    // Read again so that the line shows the limit in force, even if setrlimit failed.
    if (getrlimit(RLIMIT_NOFILE, &l) == 0)
        std::printf("qznn-floor: open-file limit %llu\n", static_cast<unsigned long long>(l.rlim_cur));
}

int runServer(Args& a) {
    unsigned short port = 0;
    int threads = 2;
    if (!a.Number("port", port, 0, 65535) || !a.Number("threads", threads, 1, 256)) return usage(a.Error());
    if (std::string u = a.Unknown(); !u.empty()) return usage(u);
    raiseFileLimit();
    boost::asio::io_context io(threads);
    try {
        // Port 0 asks for any free port, so the bound one replaces it for the line printed below.
        port = StartServer(io, port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qznn-floor: cannot listen: %s\n", e.what());
        return kCannotRun;
    }
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // Runs as an ordinary handler on one of io's threads, not in signal context. stop() makes
    // run() return on every thread, without waiting for open connections to finish.
    signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
    std::printf("qznn-floor server: WebSocket echo and HTTP on 127.0.0.1:%u, %d threads\n", port, threads);
    // Stdout to a pipe or file is buffered, and run() blocks from here on; unflushed, the port
    // would not be seen until exit.
    std::fflush(stdout);
    std::vector<std::thread> pool;
    // Starts at 1 because this thread also calls run(): 2 threads means one in the pool.
    for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    return kOk;
}

int runIdle(Args& a) {
    IdleOptions o;
    int hold = 0;
    if (!a.Address("url", o.url, "ws", true) || !a.Number("connections", o.connections, 1, 1e6) ||
        !a.Number("duration", hold, 0, 30 * 24 * 3600) ||
        !a.Number("hello-bytes", o.helloBytes, 0, 1 << 20) || !a.Number("threads", o.threads, 1, 256))
        return usage(a.Error());
    if (std::string u = a.Unknown(); !u.empty()) return usage(u);
    o.hold = std::chrono::seconds(hold);
    raiseFileLimit();
    const IdleResult r = RunIdle(o, gStop);
    std::printf("qznn-floor idle: %u up, %u failed or broken\n", r.up, r.failed);
    // Both tests count: a run stopped with 9990 of 10000 up and none failed is still kFailed.
    return r.failed == 0 && r.up == o.connections ? kOk : kFailed;
}

void printSeries(const char* name, const RttSeries& s) {
    // Nanoseconds to milliseconds: 1250000 prints as 1.250. Quantile 1.0 is the largest sample,
    // and an empty series prints zeros.
    auto ms = [&](double q) { return static_cast<double>(Quantile(s.ns, q)) / 1e6; };
    std::printf(
        "%-5s %8llu sent %8llu answered %6llu errors | p50 %.3f ms  p99 %.3f ms  p99.9 %.3f ms  max %.3f "
        "ms\n",
        name, static_cast<unsigned long long>(s.sent), static_cast<unsigned long long>(s.answered),
        static_cast<unsigned long long>(s.errors), ms(0.5), ms(0.99), ms(0.999), ms(1.0));
}

int runRtt(Args& a) {
    RttOptions o;
    int duration = 30;
    if (!a.Address("ws", o.ws, "ws", true) || !a.Address("http", o.http, "http", false) ||
        !a.Number("clients", o.clients, 1, 1e6) || !a.Number("rate", o.rate, 0, 1e6) ||
        !a.Number("duration", duration, 1, 24 * 3600) || !a.Number("serial", o.serial, 0, 1e9) ||
        !a.Number("frame-bytes", o.frameBytes, 0, 1 << 20) ||
        !a.Number("body-bytes", o.bodyBytes, 0, 1 << 20) || !a.Number("threads", o.threads, 1, 256))
        return usage(a.Error());
    if (std::string u = a.Unknown(); !u.empty()) return usage(u);
    o.duration = std::chrono::seconds(duration);
    raiseFileLimit();
    if (o.serial > 0)
        std::printf("qznn-floor rtt: one client, %u echoes back to back, then %u POSTs\n", o.serial,
                    o.serial);
    else
        std::printf(
            "qznn-floor rtt: %u clients, %g round trips a second each, %d s after all are connected\n",
            o.clients, o.rate, duration);
    std::fflush(stdout);
    const RttResult r = RunRtt(o, gStop);
    printSeries("echo", r.echo);
    if (!o.http.scheme.empty()) {
        printSeries("post", r.post);
        // The sum of two medians, not the median of paired sums.
        std::printf("echo p50 + post p50 = %.3f ms\n",
                    static_cast<double>(Quantile(r.echo.ns, 0.5) + Quantile(r.post.ns, 0.5)) / 1e6);
    }
    // Without --http the post counts are all zero and pass. The last test keeps a run with no
    // answered echo from passing as 0 == 0.
    const bool ok = r.echo.errors == 0 && r.post.errors == 0 && r.echo.answered == r.echo.sent &&
                    r.post.answered == r.post.sent && r.echo.answered > 0;
    return ok ? kOk : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    // argc is tested first, so argv[1] is read only when present. Asked-for help goes to stdout
    // with kOk; a missing mode is an error on stderr.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? kCannotRun : kOk;
    }
    std::map<std::string, std::string> values;
    std::string err;
    if (!parseOptions(argc, argv, values, err)) return usage(err);
    Args args(std::move(values));
    // Otherwise a write to a connection the peer has closed could end the process instead of
    // returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argv[1];
    // Dispatched before the handlers below are installed, as runServer waits for the same signals
    // through its own signal_set.
    if (mode == "server") return runServer(args);
    std::signal(SIGINT, [](int) { gStop = true; });
    std::signal(SIGTERM, [](int) { gStop = true; });
    if (mode == "idle") return runIdle(args);
    if (mode == "rtt") return runRtt(args);
    return usage("unknown mode " + mode);
}
