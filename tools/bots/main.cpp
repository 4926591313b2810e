// qznn-bots: simulated players over real WebSocket connections, for load, soak and fault runs.
// Every bot checks what the server sends it; the run exits non-zero on any violation. See
// docs/OPERATIONS.md for the runs and docs/PERFORMANCE.md for the figures taken with it.
#include "accounts.hpp"
#include "bot.hpp"
#include "stats.hpp"

#include "conservation.hpp"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "store/database.hpp"
#include "tool_config.hpp"
#include "usage.hpp"

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace qznn;
using namespace qznn::bots;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The process exit statuses. kViolation also covers a failed conservation check, not only
// violations reported by bots.
constexpr int kOk = 0;
constexpr int kViolation = 1;
using tools::kCannotRun;
// Fixed paid rooms are numbered 51 to 100. paidRoomOf wraps its group number into this range.
constexpr uint32_t kFirstPaidRoom = 51;
constexpr uint32_t kPaidRooms = 50;

const char kUsage[] = R"(usage: qznn-bots [options]
  --bots N               number of players (10)
  --provision FIRST      make accounts FIRST .. FIRST+N-1 in the users table (deleting their old rows
                         and orders) with --amount as balance and credits
  --tokens FILE          or use the accounts of FILE, lines "id token"
  --amount X             provisioned balance and credits (1000000)
  --mode M               play (join rooms, play rounds), idle (connect and ping only), latency
                         (once a second a request that touches no database), create (create a
                         paid room and leave it, again, as fast as replies come)     (play)
  --mix LIST             behaviours by weight: prompt, slow, idle, reconnect, e.g.
                         prompt=60,slow=20,idle=10,reconnect=10                      (prompt=100)
  --rooms R              paid (groups of five share a fixed paid room), free (random free rooms),
                         mixed (alternate groups) or created (the first of each group of five
                         creates a paid room, the other four join it: N/5 rooms)     (mixed)
  --duration S           seconds of play before the bots finish their rounds and leave (60)
  --ramp S               seconds over which the bots connect (N/500)
  --warmup S             also report the round trips after the first S seconds alone (0: no)
  --threads N            I/O threads of the bots (2)
  --url URL              ws://HOST:PORT/connect (from the configuration's addr)
  --bind LIST            local addresses to connect from, a bot's by its account id, e.g.
                         127.0.0.2,127.0.0.3: each has its own local ports toward the server
                         (one address runs short past about 14,000 connections)   (the kernel's)
  --aes-key KEY          frame key (the configuration's ws.aes_key)
  --config FILE          the server's configuration (conf/config.* by default; WEB_* override)
  --check                after the run, check money conservation for the provisioned accounts
  --drain-aware          the server may be drained: a bot refused or disconnected by the drain
                         stops cleanly (counted, not a violation); the run ends when all have
  --tolerate-drops       the server may go away (fault runs): lost connections and replies are
                         retried and counted, not violations; the check accepts rounds a kill cut short
Exit status: 0 no violation, 1 violations (or the check failed), 2 the run could not be made.
)";

// The command line after parsing. Several defaults mean "not given" and are filled in later: ramp
// by parseArgs, aesKey and url by main from the configuration.
struct Options {
    uint32_t bots = 10;
    // 0 means no provisioning was asked for, which is why --provision accepts 1 as its lowest id.
    uint32_t provisionFirst = 0;
    std::string tokensFile;
    // Used twice for each provisioned account, as starting balance and as starting credits, and
    // again as the expected starting point in the conservation check.
    lib::Decimal amount = lib::Decimal(1000000);
    Mode mode = Mode::kPlay;
    std::vector<std::pair<Behaviour, int>> mix = {{Behaviour::kPrompt, 100}};
    std::string rooms = "mixed";
    int duration = 60;
    // Negative means not given. 0 is a valid choice of its own: connect every bot at once.
    double ramp = -1;
    int warmup = 0;
    int threads = 2;
    std::string url;
    std::vector<boost::asio::ip::address> bind;
    std::string aesKey;
    std::string configFile;
    bool check = false;
    bool tolerateDrops = false;
    bool drainAware = false;
};

// Set by the signal handlers and polled by the play loop in main. Bots do not read it; they watch
// the separate stopping flag, which main sets once the loop has ended.
std::atomic<bool> gStop{false};

// The result is passed on as main's exit status, so callers write "return usage(...)".
int usage(const std::string& problem) {
    return tools::Usage("qznn-bots", problem, kUsage);
}

// Parses "name=weight,name=weight". An item without "=", an unknown name or a negative weight
// rejects the whole list. A name given twice stays as two entries whose weights add up in
// behaviourOf.
std::optional<std::vector<std::pair<Behaviour, int>>> parseMix(const std::string& text) {
    std::vector<std::pair<Behaviour, int>> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        const auto eq = item.find('=');
        if (eq == std::string::npos) return std::nullopt;
        const std::string name = item.substr(0, eq);
        int weight = 0;
        // std::stoi throws both for text without a number and for one too large for int; either
        // way the mix is refused.
        try {
            weight = std::stoi(item.substr(eq + 1));
        } catch (...) {
            return std::nullopt;
        }
        if (weight < 0) return std::nullopt;
        Behaviour b;
        if (name == "prompt")
            b = Behaviour::kPrompt;
        else if (name == "slow")
            b = Behaviour::kSlow;
        else if (name == "idle")
            b = Behaviour::kIdle;
        else if (name == "reconnect")
            b = Behaviour::kReconnect;
        else
            return std::nullopt;
        out.emplace_back(b, weight);
    }
    // Single weights may be 0, but not their sum: behaviourOf takes a remainder by it, and a zero
    // total would divide by zero.
    int total = 0;
    for (auto& [b, w] : out) total += w;
    if (total == 0) return std::nullopt;
    return out;
}

// Spreads the behaviours evenly over the bots (bot i takes the weight slot of i mod the total),
// so that every room of five gets a mixture.
Behaviour behaviourOf(const Options& o, uint32_t i) {
    // With prompt=60,slow=20,idle=10,reconnect=10 the total is 100. Bot 1 gets slot 37 (prompt),
    // bot 2 gets slot 74 (slow), and bot 5 gets 185 mod 100 = 85 (idle).
    int total = 0;
    for (auto& [b, w] : o.mix) total += w;
    // A stride coprime with most totals interleaves the kinds instead of running them in blocks.
    int slot = static_cast<int>((static_cast<uint64_t>(i) * 37) % static_cast<uint64_t>(total));
    // Walks the weights as consecutive ranges, subtracting each one passed. Slot 85 is past prompt
    // (85 - 60 = 25) and past slow (25 - 20 = 5), and 5 is below idle's 10.
    for (auto& [b, w] : o.mix) {
        if (slot < w) return b;
        slot -= w;
    }
    // Not reached while the slot is below the sum of the weights; it gives the function a result
    // on every path.
    return Behaviour::kPrompt;
}

// Picks the fixed paid room for bot i, or 0 for none. Five consecutive bots form a group and get
// the same answer, so they meet in one room.
uint32_t paidRoomOf(const Options& o, uint32_t i) {
    const uint32_t group = i / 5;
    if (o.rooms == "free" || o.rooms == "created") return 0;
    // Group 0 gets room 51 and group 49 room 100. Group 50, bots 250 to 254, wraps round to room
    // 51 again.
    if (o.rooms == "paid") return kFirstPaidRoom + group % kPaidRooms;
    // Even groups play paid, odd ones free. Halving the group number keeps the paid rooms
    // consecutive: group 0 gets room 51, group 2 room 52, group 4 room 53.
    return group % 2 == 0 ? kFirstPaidRoom + (group / 2) % kPaidRooms : 0;
}

// Fills o and returns an empty string, or returns the text of the first problem found. Repeating
// an option replaces its earlier value, except --bind, which adds to the list.
std::string parseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // The three switches take no value, so they must be handled before the code below consumes
        // the next argument.
        if (opt == "--check") {
            o.check = true;
            continue;
        }
        if (opt == "--tolerate-drops") {
            o.tolerateDrops = true;
            continue;
        }
        if (opt == "--drain-aware") {
            o.drainAware = true;
            continue;
        }
        if (i + 1 >= argc) return "option " + opt + " needs a value";
        // The next argument is taken as the value whatever it looks like. "--bots --check"
        // therefore fails as a bad number instead of turning the check on.
        const std::string v = argv[++i];
        // Parses v as a whole number within lo to hi and writes out only on success. The range is
        // tested in long long before the cast, so a value too large for the target field is
        // refused instead of wrapping.
        auto number = [&](auto& out, long long lo, long long hi) {
            try {
                std::size_t used = 0;
                const long long n = std::stoll(v, &used);
                // std::stoll stops at the first character that is not a digit, so "10x" would pass
                // as 10 without comparing the length used.
                if (used != v.size() || n < lo || n > hi) return false;
                out = static_cast<std::remove_reference_t<decltype(out)>>(n);
                return true;
            } catch (...) {
                return false;
            }
        };
        bool ok = true;
        if (opt == "--bots")
            ok = number(o.bots, 1, 200000);
        else if (opt == "--provision")
            ok = number(o.provisionFirst, 1, 4000000000LL);
        else if (opt == "--tokens")
            o.tokensFile = v;
        else if (opt == "--amount") {
            auto d = lib::Decimal::Parse(v);
            ok = d && !d->IsNegative();
            if (ok) o.amount = *d;
        } else if (opt == "--mode") {
            // An unknown word also falls through to kPlay below, but ok is false by then and the
            // function returns an error before the mode is used.
            ok = v == "play" || v == "idle" || v == "latency" || v == "create";
            o.mode = v == "idle"      ? Mode::kIdle
                     : v == "latency" ? Mode::kLatency
                     : v == "create"  ? Mode::kCreate
                                      : Mode::kPlay;
        } else if (opt == "--mix") {
            auto m = parseMix(v);
            ok = m.has_value();
            if (ok) o.mix = *m;
        } else if (opt == "--rooms") {
            ok = v == "paid" || v == "free" || v == "mixed" || v == "created";
            o.rooms = v;
        } else if (opt == "--duration")
            ok = number(o.duration, 1, 30 * 24 * 3600);
        else if (opt == "--warmup")
            ok = number(o.warmup, 0, 30 * 24 * 3600);
        else if (opt == "--ramp") {
            // Read as a whole number first, because number() casts to the type of its target and
            // the field is a double.
            int r = 0;
            ok = number(r, 0, 3600);
            o.ramp = r;
        } else if (opt == "--threads")
            ok = number(o.threads, 1, 256);
        else if (opt == "--url")
            o.url = v;
        else if (opt == "--bind") {
            std::stringstream list(v);
            std::string item;
            // Stops at the first address that does not parse. That entry has already been added to
            // the list, but the whole command line is then refused.
            while (ok && std::getline(list, item, ',')) {
                boost::system::error_code ec;
                o.bind.push_back(boost::asio::ip::make_address(item, ec));
                ok = !ec;
            }
            // An empty value produces no items and no error, so the empty list has to be refused
            // here.
            ok = ok && !o.bind.empty();
        } else if (opt == "--aes-key")
            o.aesKey = v;
        else if (opt == "--config")
            o.configFile = v;
        else
            return "unknown option " + opt;
        if (!ok) return "bad value for " + opt + ": " + v;
    }
    // Exactly one source of accounts is required; the next line refuses both together.
    if (o.provisionFirst == 0 && o.tokensFile.empty()) return "give --provision FIRST or --tokens FILE";
    if (o.provisionFirst != 0 && !o.tokensFile.empty()) return "--provision and --tokens exclude each other";
    // The default ramp connects 500 bots a second: 10000 bots take 20 s. It is worked out after
    // the loop because --bots may come anywhere on the command line.
    if (o.ramp < 0) o.ramp = o.bots / 500.0;
    return {};
}

// ws://HOST:PORT/PATH
bool parseUrl(const std::string& url, std::string& host, std::string& port, std::string& target) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->scheme() != "ws" || parsed->host_address().empty() || parsed->port().empty())
        return false;
    // Boost.URL 1.81 reads "h:8x/" as port 8 and path "x/": a path must start with a slash.
    if (!parsed->encoded_path().empty() && parsed->encoded_path().front() != '/') return false;
    host = parsed->host_address();
    port = parsed->port();
    // The target keeps its percent-encoding and any query, because it goes into the HTTP upgrade
    // request as it stands.
    target = parsed->encoded_target().empty() ? "/connect" : std::string(parsed->encoded_target());
    return true;
}

// Every connected bot holds a socket, and so a file descriptor. Raising the soft limit to the hard
// one needs no privilege. A failure is ignored, and the run goes on with the limit it has.
void raiseFileLimit() {
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
        l.rlim_cur = l.rlim_max;
        setrlimit(RLIMIT_NOFILE, &l);
    }
}

// Formats microseconds as milliseconds with two decimals: 1234 becomes "1.23ms".
std::string ms(std::chrono::microseconds us) {
    return fmt::format("{:.2f}ms", static_cast<double>(us.count()) / 1000.0);
}

// Prints one status line. The three last... parameters carry the previous line's totals in and
// this line's totals out, so the added rounds, the rate and the quantiles cover only the time
// between two lines. The rate is the plain difference in replies, a per-second figure because main
// calls this about once a second.
void progress(const Stats& s, uint32_t bots, double elapsed, LatencyHistogram::Counts& lastRtt,
              uint64_t& lastReplies, std::size_t& lastRounds) {
    const LatencyHistogram::Counts now = s.latency.Snapshot();
    const LatencyHistogram::Counts window = LatencyHistogram::Minus(now, lastRtt);
    const uint64_t replies = s.replies.load();
    const std::size_t rounds = s.RoundsSettled();
    std::printf(
        "[%5.0fs] connected %llu/%u | refused %llu | rounds %zu (+%zu) | %llu req/s | rtt p50 %s p99 %s | "
        "failures %llu | conn errors %llu | violations %zu\n",
        elapsed, static_cast<unsigned long long>(s.connected.load()), bots,
        static_cast<unsigned long long>(s.refused.load()), rounds, rounds - lastRounds,
        static_cast<unsigned long long>(replies - lastReplies),
        ms(LatencyHistogram::Quantile(window, 0.5)).c_str(),
        ms(LatencyHistogram::Quantile(window, 0.99)).c_str(),
        static_cast<unsigned long long>(s.failures.load()),
        static_cast<unsigned long long>(s.connErrors.load()), s.Violations());
    // When stdout is a file or a pipe it is buffered in blocks; without the flush a long run would
    // show its progress late.
    std::fflush(stdout);
    lastRtt = now;
    lastReplies = replies;
    lastRounds = rounds;
}

void printRoundTrips(const char* what, const LatencyHistogram::Counts& rtt) {
    std::printf("%s p50 %s p90 %s p99 %s p99.9 %s\n", what, ms(LatencyHistogram::Quantile(rtt, 0.5)).c_str(),
                ms(LatencyHistogram::Quantile(rtt, 0.9)).c_str(),
                ms(LatencyHistogram::Quantile(rtt, 0.99)).c_str(),
                ms(LatencyHistogram::Quantile(rtt, 0.999)).c_str());
}

// Prints the totals of the whole run. atWarmup holds the round-trip counts as they stood at the
// end of the warmup. It is empty without --warmup, or if play ended before the warmup did, and
// that line is then left out.
void report(const Stats& s, uint32_t bots, double seconds, const Options& o,
            const std::optional<LatencyHistogram::Counts>& atWarmup) {
    const auto rtt = s.latency.Snapshot();
    const std::size_t rounds = s.RoundsSettled();
    std::printf("\n== qznn-bots report ==\n");
    std::printf("bots %u, %.1f s of play\n", bots, seconds);
    std::printf(
        "connects %llu, refused for overload %llu (tried again), deliberate drops %llu, connection errors "
        "%llu, pushes before a reconnect's snapshot %llu\n",
        static_cast<unsigned long long>(s.connects.load()), static_cast<unsigned long long>(s.refused.load()),
        static_cast<unsigned long long>(s.reconnects.load()),
        static_cast<unsigned long long>(s.connErrors.load()),
        static_cast<unsigned long long>(s.preSnapshotPushes.load()));
    std::printf("requests %llu, replies %llu, failure replies %llu\n",
                static_cast<unsigned long long>(s.requests.load()),
                static_cast<unsigned long long>(s.replies.load()),
                static_cast<unsigned long long>(s.failures.load()));
    std::printf("frames received %llu (%.1f a bot), %llu bytes\n",
                static_cast<unsigned long long>(s.pushes.load()),
                bots > 0 ? static_cast<double>(s.pushes.load()) / bots : 0.0,
                static_cast<unsigned long long>(s.pushBytes.load()));
    printRoundTrips("round trip", rtt);
    printRoundTrips("connect reply", s.connectLatency.Snapshot());
    printRoundTrips("room/create reply", s.createLatency.Snapshot());
    if (atWarmup) {
        const std::string what = fmt::format("round trip after {} s", o.warmup);
        // The histogram only accumulates, so subtracting the earlier snapshot leaves just the
        // round trips recorded after the warmup.
        printRoundTrips(what.c_str(), LatencyHistogram::Minus(rtt, *atWarmup));
    }
    if (o.drainAware)
        std::printf("stopped by the drain %llu bots (refusals and Disconnects %llu)\n",
                    static_cast<unsigned long long>(s.drained.load()),
                    static_cast<unsigned long long>(s.drainRefusals.load()));
    std::printf("rounds settled %zu (%.1f/s), settlement lines received %llu, rounds called off %llu\n",
                rounds, seconds > 0 ? static_cast<double>(rounds) / seconds : 0.0,
                static_cast<unsigned long long>(s.roundsPlayed.load()),
                static_cast<unsigned long long>(s.roundsAbandoned.load()));
    const auto texts = s.FailureTexts();
    if (!texts.empty()) {
        std::printf("failure replies by request and text:\n");
        for (const auto& [text, n] : texts)
            std::printf("  %6llu  %s\n", static_cast<unsigned long long>(n), text.c_str());
    }
    const auto list = s.ViolationList();
    std::printf("violations %zu\n", s.Violations());
    // At most 50 violations are listed, while the line above gives the full count.
    for (std::size_t i = 0; i < list.size() && i < 50; ++i) std::printf("  %s\n", list[i].c_str());
    std::fflush(stdout);
}

// Waits until no round of the accounts is still in play (a round takes at most about 35 s),
// then checks conservation with every round ended.
bool checkConservation(const Options& o) {
    // Opens its own connection, since the one used for provisioning was local to its block in
    // main. A failed connection or read returns false, so a check that could not be made fails the
    // run.
    store::Database db(tools::ConfiguredDatabase());
    if (lib::Error err = db.Open()) {
        std::printf("conservation: cannot connect to the database: %s\n", err.Message().c_str());
        return false;
    }
    conservation::Options co;
    // Both ends are inclusive: 10 bots from id 1000 cover 1000 to 1009.
    co.users = conservation::IdRange{o.provisionFirst, o.provisionFirst + o.bots - 1};
    co.initialBalance = o.amount;
    co.initialCredits = o.amount;
    co.allowAbandoned = o.tolerateDrops;
    // Bounds the wait for open rounds. A round that never ends cannot hold up the tool: after 60 s
    // the verdict is given on the rows as they are.
    const auto deadline = Clock::now() + 60s;
    for (;;) {
        conservation::Snapshot rows;
        if (lib::Error err = conservation::Load(db, co.users, rows)) {
            std::printf("conservation: reading the tables failed: %s\n", err.Message().c_str());
            return false;
        }
        // The first Check serves to learn whether rounds are still open. Once none are, or the
        // time is up, the same rows are checked again with final set, and that second report is
        // printed and decides the result.
        co.final = Clock::now() >= deadline;
        const conservation::Report r = conservation::Check(rows, co);
        if (r.openRounds == 0 || co.final) {
            co.final = true;
            const conservation::Report last = conservation::Check(rows, co);
            std::fputs(conservation::Format(last).c_str(), stdout);
            return last.Ok();
        }
        std::this_thread::sleep_for(1s);
    }
}

}  // namespace

// Runs in a fixed order: options and configuration, accounts, I/O threads, the play loop that
// starts the bots, the wait for their last rounds, the report, the optional conservation check,
// and the shutdown. This thread only starts and watches; the bots run on the io_context threads.
int main(int argc, char** argv) {
    Options o;
    // Recognised only as the first argument, ahead of parseArgs, which does not know these
    // options.
    if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(kUsage, stdout);
        return kOk;
    }
    if (std::string err = parseArgs(argc, argv, o); !err.empty()) return usage(err);
    if (lib::Error err = tools::LoadToolConfig(o.configFile, "ws.aes_key"))
        return usage("configuration: " + err.Message());
    lib::log::Init({.json = false, .level = "error", .file = "", .console = false, .clock = {}});
    // The command line wins over the configuration.
    if (o.aesKey.empty()) o.aesKey = lib::config::GetString("ws.aes_key");
    // The key's characters are used directly as its bytes, so a key written as 32 hex digits is
    // refused.
    if (o.aesKey.size() != 16) return usage("the frame key (--aes-key or ws.aes_key) must be 16 bytes");
    if (o.url.empty()) {
        std::string addr = lib::config::GetString("addr");
        if (!addr.empty() && addr[0] == ':') addr = "127.0.0.1" + addr;
        o.url = "ws://" + addr + "/connect";
    }
    std::string host, port, target;
    if (!parseUrl(o.url, host, port, target)) return usage("--url wants ws://HOST:PORT/PATH: " + o.url);

    std::vector<Account> accounts;
    if (!o.tokensFile.empty()) {
        if (std::string err = ReadTokens(o.tokensFile, accounts); !err.empty()) return usage(err);
        if (accounts.size() < o.bots)
            return usage(fmt::format("{} has only {} accounts", o.tokensFile, accounts.size()));
        // The check needs a contiguous id range and a known starting amount, and a token file
        // gives neither.
        if (o.check) return usage("--check needs provisioned accounts (--provision)");
    } else {
        store::Database db(tools::ConfiguredDatabase());
        if (lib::Error err = db.Open()) return usage("cannot connect to the database: " + err.Message());
        if (lib::Error err = Provision(db, o.provisionFirst, o.bots, o.amount, o.amount, accounts))
            return usage("provisioning failed: " + err.Message());
    }
    // A token file may hold more accounts than bots. Trimming it leaves exactly one account per
    // bot, at the bot's own index.
    accounts.resize(o.bots);

    raiseFileLimit();
    // The handlers only set an atomic flag. A signal ends play the way the duration does: the bots
    // still finish their rounds and the report is still printed.
    std::signal(SIGINT, [](int) { gStop = true; });
    std::signal(SIGTERM, [](int) { gStop = true; });
    // By default a write to a closed pipe or socket can end the process with SIGPIPE; ignored, it
    // comes back as an error from the write.
    std::signal(SIGPIPE, SIG_IGN);

    boost::asio::io_context io;
    // The threads start before any bot has queued work. Without the guard io.run() would return at
    // once and leave no thread to serve the bots.
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    // The usage errors above all return before this point. Once threads run, main must join them
    // before leaving, because destroying a joinable std::thread terminates the process.
    for (int i = 0; i < o.threads; ++i) threads.emplace_back([&] { io.run(); });

    Stats stats;
    std::atomic<bool> stopping{false};
    // One slot per group of five, rounded up: 11 bots need (11 + 4) / 5 = 3. The full size is set
    // here because atomics cannot be moved, so the vector could not grow later.
    std::vector<std::atomic<uint32_t>> createdRooms((o.bots + 4) / 5);
    // Initialised by position, so these values must follow the order of the fields in Shared. The
    // bots keep a reference to it, and it stays alive until the threads have been joined.
    Shared shared{io, host, port, target, o.aesKey, o.mode, o.tolerateDrops, stats, stopping};
    shared.drainAware = o.drainAware;
    shared.localAddresses = o.bind;
    shared.createdRooms = &createdRooms;
    std::vector<std::shared_ptr<Bot>> bots;
    std::random_device rd;
    // Two 32-bit draws make one 64-bit seed. Each bot adds its index, so no two bots share a seed.
    const uint64_t seed = (static_cast<uint64_t>(rd()) << 32) | rd();
    std::printf("qznn-bots: %u bots on %s, %d s, seed %llu\n", o.bots, o.url.c_str(), o.duration,
                static_cast<unsigned long long>(seed));

    const auto start = Clock::now();
    const auto playUntil = start + std::chrono::seconds(o.duration);
    auto nextLine = start + 1s;
    LatencyHistogram::Counts lastRtt{};
    std::optional<LatencyHistogram::Counts> atWarmup;
    uint64_t lastReplies = 0;
    std::size_t lastRounds = 0;
    uint32_t started = 0;
    while (Clock::now() < playUntil && !gStop) {
        // Connect in a ramp, so that a big run does not open every socket in one instant.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // How many bots should have started by now. With 1000 bots and a ramp of 2 s, at 0.5 s
        // that is 1000 * 0.5 / 2 + 1 = 251. The + 1 makes the first bot due at once.
        const uint32_t due =
            o.ramp <= 0 ? o.bots
                        : std::min<uint32_t>(o.bots, static_cast<uint32_t>(o.bots * elapsed / o.ramp) + 1);
        // Starts every bot that came due since the last pass. The one index selects account,
        // behaviour and room, which keeps the groups of five aligned.
        for (; started < due; ++started) {
            BotPlan plan{accounts[started], behaviourOf(o, started), paidRoomOf(o, started)};
            if (o.rooms == "created") {
                // Bots 5 to 9 form group 1, and bot 5 creates the room. paidRoomOf returned 0 for
                // all of them, so no fixed room competes with the created one.
                plan.group = started / 5;
                plan.creator = started % 5 == 0;
            }
            // A Bot derives from enable_shared_from_this, so a shared_ptr must own it before
            // Start. The copy in the vector lets main ask Done() later.
            bots.push_back(std::make_shared<Bot>(shared, std::move(plan), seed + started));
            bots.back()->Start();
        }
        // Taken once, on the first pass at or after the warmup time.
        if (o.warmup > 0 && !atWarmup && elapsed >= o.warmup) atWarmup = stats.latency.Snapshot();
        if (Clock::now() >= nextLine) {
            progress(stats, o.bots, elapsed, lastRtt, lastReplies, lastRounds);
            // Advancing from the planned time rather than from now keeps small delays from adding
            // up over a long run.
            nextLine += 1s;
            // Drained: once every bot has stopped there is nothing left to run.
            if (o.drainAware && stats.drainSeen.load() && started == o.bots &&
                std::all_of(bots.begin(), bots.end(), [](const auto& b) { return b->Done(); }))
                break;
        }
        // Sets how finely the ramp is spread and how soon a signal or the end of play is noticed.
        std::this_thread::sleep_for(20ms);
    }
    // Measured before the wait below, so the reported seconds of play leave out the time spent
    // finishing rounds.
    const double played = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("qznn-bots: stopping; bots finish their rounds\n");
    stopping = true;
    // The bots' own limit of 60 s plus 15 s of margin, 75 s in all, before a bot counts as stuck.
    const auto drainUntil = Clock::now() + shared.drain + 15s;
    while (Clock::now() < drainUntil) {
        std::size_t running = 0;
        for (auto& b : bots) running += !b->Done();
        if (running == 0) break;
        if (Clock::now() >= nextLine) {
            std::printf("qznn-bots: %zu bots still finishing\n", running);
            nextLine += 5s;
        }
        std::this_thread::sleep_for(50ms);
    }
    // Must come before the report so that a stuck bot appears in its list. It counts as a
    // violation even with --tolerate-drops.
    for (auto& b : bots)
        if (!b->Done()) stats.Violation(b->Plan().account.id, "did not finish within the drain time");

    report(stats, o.bots, played, o, atWarmup);
    bool ok = stats.Violations() == 0;
    // The check stands on the left of && so that it runs and prints even when violations have
    // already failed the run.
    if (o.check) ok = checkConservation(o) && ok;
    work.reset();
    // Releasing the guard alone would let run() return only when no work is left. stop() ends it
    // even if a stuck bot still has operations pending, so the joins cannot hang on that bot.
    io.stop();
    for (auto& t : threads) t.join();
    std::printf("qznn-bots: %s\n", ok ? "OK" : "FAILED");
    return ok ? kOk : kViolation;
}
