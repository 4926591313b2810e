/*
 * Counts the server's work in one Prometheus registry and renders it as text for a scrape. The
 * counting functions reach their metrics through m(), which builds the registry on first use;
 * request and statement paths find labelled children through cachedChild, and push frames only
 * bump static atomics. Text runs the scrape hooks, refreshes the process, heap and push figures,
 * and only then collects, so all of these are current in its output. scrapeMu is taken before
 * hooksMu wherever both are needed.
 */
#include "lib/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// jemalloc's control call, when the binary is linked with it (the server is; tests and sanitizer
// builds are not, and then the heap gauge stays at zero).
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace qznn::lib::metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Request and statement latencies: half a millisecond to ten seconds. Never destroyed, like the
// registry: a request still served while the process exits may make its first count of a name.
const Histogram::BucketBoundaries& kLatency = *new Histogram::BucketBoundaries{
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// Lock waits reach up to the watchdog's 30 s.
const Histogram::BucketBoundaries& kLockTimes =
    *new Histogram::BucketBoundaries{0.00001, 0.0001, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10, 20, 30};

// A connect snapshot's frame: a few hundred bytes in an empty lobby, hundreds of kilobytes with
// thousands of rooms and seated players.
const Histogram::BucketBoundaries kSnapshotBytes = {256,    1024,   4096,   16384,   65536,
                                                    131072, 262144, 524288, 1048576, 4194304};

// Frames and bytes by kind, counted on the broadcast path and read at scrape. Zero before any
// thread runs (static storage), so counting needs no set-up and no guard.
std::atomic<std::uint64_t> g_kindFrames[256];
// Bumped separately from the frame count, so a scrape may see a frame without its bytes; the next
// scrape makes up the difference.
std::atomic<std::uint64_t> g_kindBytes[256];
// Null until SetPushKindNames is called; kinds first seen by a scrape before that are counted as
// "other".
std::atomic<std::string_view (*)(std::uint8_t)> g_kindName{nullptr};

// Prometheus durations are in fractional seconds: 2,500,000 ns becomes 0.0025.
double seconds(std::chrono::nanoseconds d) {
    return std::chrono::duration<double>(d).count();
}

// Every family, made once; never destroyed (threads may still count while the process exits).
struct Metrics {
    // Must stay the first member: members are initialised in declaration order, and the families
    // below register themselves here while being built.
    prometheus::Registry registry;

    // Add({}) makes the single unlabelled child at once, so this series is present, at zero, from
    // the first scrape. Members kept as a Family have no series until a label value is first used.
    Gauge& connectionsOpen = BuildGauge()
                                 .Name("qznn_ws_connections_open")
                                 .Help("WebSocket connections open now")
                                 .Register(registry)
                                 .Add({});
    Counter& connectionsOpened = BuildCounter()
                                     .Name("qznn_ws_connections_opened_total")
                                     .Help("WebSocket connections accepted")
                                     .Register(registry)
                                     .Add({});
    Family<Counter>& connectionsClosed = BuildCounter()
                                             .Name("qznn_ws_connections_closed_total")
                                             .Help("WebSocket connections ended, by reason")
                                             .Register(registry);
    Family<Counter>& connectionsRefused =
        BuildCounter()
            .Name("qznn_ws_connections_refused_total")
            .Help("WebSocket connects refused before the upgrade, by reason")
            .Register(registry);

    Family<Counter>& gatewayRequests = BuildCounter()
                                           .Name("qznn_gateway_requests_total")
                                           .Help("Frames handled by the gateway, by type and outcome")
                                           .Register(registry);
    // A histogram family holds no bucket bounds of its own. They are passed with the Add that
    // makes each child, so the call site decides them.
    Family<Histogram>& gatewayLatency =
        BuildHistogram()
            .Name("qznn_gateway_request_duration_seconds")
            .Help("Gateway round trip of a frame, from read to the business answer")
            .Register(registry);
    Family<Counter>& businessRequests = BuildCounter()
                                            .Name("qznn_business_requests_total")
                                            .Help("Business requests handled, by name and outcome")
                                            .Register(registry);
    Family<Histogram>& businessLatency = BuildHistogram()
                                             .Name("qznn_business_request_duration_seconds")
                                             .Help("Time in the business handler, by request name")
                                             .Register(registry);

    Family<Counter>& sqlStatements = BuildCounter()
                                         .Name("qznn_sql_statements_total")
                                         .Help("SQL statements run, by kind")
                                         .Register(registry);
    // Counted on top of sqlStatements, not instead of it: a failed statement raises both, so
    // failures divided by statements is the failure rate.
    Family<Counter>& sqlFailures = BuildCounter()
                                       .Name("qznn_sql_statement_failures_total")
                                       .Help("SQL statements that failed, by kind")
                                       .Register(registry);
    Family<Histogram>& sqlLatency = BuildHistogram()
                                        .Name("qznn_sql_statement_duration_seconds")
                                        .Help("SQL statement time, by kind")
                                        .Register(registry);

    Gauge& pushQueueBytes = BuildGauge()
                                .Name("qznn_push_queue_bytes")
                                .Help("Bytes queued and not yet written, all push queues")
                                .Register(registry)
                                .Add({});
    Gauge& pushQueueLargest = BuildGauge()
                                  .Name("qznn_push_queue_largest_bytes")
                                  .Help("Bytes unsent in the fullest push queue")
                                  .Register(registry)
                                  .Add({});
    // Advanced at scrape from the atomics by kind, while pushesSent is raised directly by
    // PushSent. The two count different moments of a push and need not agree in one scrape.
    Family<Counter>& pushesByKind =
        BuildCounter()
            .Name("qznn_pushes_total")
            .Help("Push frames handed to players' connections, one per recipient, by kind")
            .Register(registry);
    Family<Counter>& pushBytesByKind = BuildCounter()
                                           .Name("qznn_push_bytes_total")
                                           .Help("Bytes of those frames as sent on the wire, by kind")
                                           .Register(registry);
    // kSnapshotBytes is read just here, while Metrics is built; later observations use the
    // histogram's own buckets.
    Histogram& connectSnapshot = BuildHistogram()
                                     .Name("qznn_connect_snapshot_bytes")
                                     .Help("Bytes of each connect snapshot's frame as sent on the wire")
                                     .Register(registry)
                                     .Add({}, kSnapshotBytes);
    Gauge& pushQueueFrames = BuildGauge()
                                 .Name("qznn_push_queue_frames")
                                 .Help("Frames queued and not yet handed to a connection, all push queues")
                                 .Register(registry)
                                 .Add({});
    Gauge& pushQueueDeepest = BuildGauge()
                                  .Name("qznn_push_queue_deepest_frames")
                                  .Help("Frames waiting in the deepest push queue")
                                  .Register(registry)
                                  .Add({});
    Counter& pushesSent = BuildCounter()
                              .Name("qznn_pushes_sent_total")
                              .Help("Push frames written to players")
                              .Register(registry)
                              .Add({});
    Gauge& overloaded = BuildGauge()
                            .Name("qznn_overloaded")
                            .Help("1 while new connects and rooms are refused for overload")
                            .Register(registry)
                            .Add({});
    Family<Gauge>& executorLag = BuildGauge()
                                     .Name("qznn_executor_lag_seconds")
                                     .Help("How late the last probe handler started, by executor")
                                     .Register(registry);
    Family<Counter>& overloadRefusals = BuildCounter()
                                            .Name("qznn_overload_refusals_total")
                                            .Help("Requests refused while overloaded, by kind")
                                            .Register(registry);
    Counter& pushQueuesStopped = BuildCounter()
                                     .Name("qznn_push_queues_stopped_total")
                                     .Help("Push queues stopped for passing the unsent-bytes cap")
                                     .Register(registry)
                                     .Add({});

    Counter& roundsStarted = BuildCounter()
                                 .Name("qznn_rounds_started_total")
                                 .Help("Round tasks started")
                                 .Register(registry)
                                 .Add({});
    Counter& roundsSettled =
        BuildCounter().Name("qznn_rounds_settled_total").Help("Rounds settled").Register(registry).Add({});
    Counter& settlementFailures = BuildCounter()
                                      .Name("qznn_round_settlement_failures_total")
                                      .Help("Settlement transactions that failed and were rolled back")
                                      .Register(registry)
                                      .Add({});
    Family<Counter>& roundsAbandoned = BuildCounter()
                                           .Name("qznn_rounds_abandoned_total")
                                           .Help("Rounds abandoned with their stakes given back, by reason")
                                           .Register(registry);
    // Observed together with roundsSettled, so a failed transaction raises settlementFailures and
    // leaves no time here.
    Histogram& settlement = BuildHistogram()
                                .Name("qznn_round_settlement_duration_seconds")
                                .Help("Time of a round's settlement transaction")
                                .Register(registry)
                                .Add({}, kLatency);

    Family<Histogram>& lockWait = BuildHistogram()
                                      .Name("qznn_lock_wait_duration_seconds")
                                      .Help("Time waited to take a watched lock, by lock")
                                      .Register(registry);
    Family<Histogram>& lockHold = BuildHistogram()
                                      .Name("qznn_lock_hold_duration_seconds")
                                      .Help("Time a watched lock was held, by lock")
                                      .Register(registry);

    Gauge& playersOnline = BuildGauge()
                               .Name("qznn_players_online")
                               .Help("Players the engine sees online")
                               .Register(registry)
                               .Add({});
    Family<Gauge>& rooms = BuildGauge().Name("qznn_rooms").Help("Rooms, by status").Register(registry);
    Gauge& chainDays =
        BuildGauge()
            .Name("qznn_deal_chains")
            .Help("Daily deal chains the server holds (yesterday, today and tomorrow when healthy)")
            .Register(registry)
            .Add({});
    Gauge& ready = BuildGauge()
                       .Name("qznn_ready")
                       .Help("1 when the server can serve a round (what /check/ready answers)")
                       .Register(registry)
                       .Add({});
    Gauge& readyDatabaseError = BuildGauge()
                                    .Name("qznn_ready_database_error")
                                    .Help(
                                        "The database's error number when the readiness check's query last "
                                        "failed, 0 when it answered")
                                    .Register(registry)
                                    .Add({});
    Gauge& draining = BuildGauge()
                          .Name("qznn_draining")
                          .Help("1 once a shutdown drain has begun")
                          .Register(registry)
                          .Add({});

    // Process figures, read from /proc at each scrape.
    Counter& cpu = BuildCounter()
                       .Name("process_cpu_seconds_total")
                       .Help("Total user and system CPU time spent in seconds.")
                       .Register(registry)
                       .Add({});
    Gauge& rss = BuildGauge()
                     .Name("process_resident_memory_bytes")
                     .Help("Resident memory size in bytes.")
                     .Register(registry)
                     .Add({});
    Gauge& vsize = BuildGauge()
                       .Name("process_virtual_memory_bytes")
                       .Help("Virtual memory size in bytes.")
                       .Register(registry)
                       .Add({});
    Gauge& openFds = BuildGauge()
                         .Name("process_open_fds")
                         .Help("Number of open file descriptors.")
                         .Register(registry)
                         .Add({});
    Gauge& maxFds = BuildGauge()
                        .Name("process_max_fds")
                        .Help("Maximum number of open file descriptors.")
                        .Register(registry)
                        .Add({});
    Gauge& threads = BuildGauge()
                         .Name("process_threads")
                         .Help("Number of OS threads in the process.")
                         .Register(registry)
                         .Add({});
    Gauge& startTime = BuildGauge()
                           .Name("process_start_time_seconds")
                           .Help("Start time of the process since unix epoch in seconds.")
                           .Register(registry)
                           .Add({});
    Gauge& heapAllocated = BuildGauge()
                               .Name("qznn_heap_allocated_bytes")
                               .Help(
                                   "Bytes of heap blocks the program holds (the allocator's count; 0 "
                                   "when the binary is not linked with jemalloc)")
                               .Register(registry)
                               .Add({});

    // Guards hooks and lastHook. It is held only to change or copy the list, not while a hook
    // runs.
    std::mutex hooksMu;
    // Kept in the order of registration, which is also the order in which a scrape runs them.
    std::vector<std::pair<ScrapeHookId, std::function<void()>>> hooks;
    // The last id given out. It is raised before use, so the first hook gets 1, and the id of a
    // removed hook is not reused.
    ScrapeHookId lastHook = 0;
    std::mutex scrapeMu;  // one scrape at a time: the process counter is advanced by a difference
    // CPU seconds already added to cpu. Starting from 0 makes the first scrape add all the time
    // used since the process began. Guarded by scrapeMu.
    double cpuSeen = 0;
    // What the counters by kind were advanced to, and their children, made on a kind's first frame.
    std::uint64_t kindFramesSeen[256] = {};
    // Like the other arrays by kind, a plain value that only readPushKinds touches, under
    // scrapeMu.
    std::uint64_t kindBytesSeen[256] = {};
    // Null until a scrape first sees the kind. Several unnamed kinds hold the same pointer, the
    // "other" child, because Add returns the existing child for equal labels.
    Counter* kindFrames[256] = {};
    Counter* kindBytes[256] = {};
};

// Initialising a local static is thread-safe, so whichever thread counts first builds the registry
// and no set-up call is needed.
Metrics& m() {
    static Metrics* metrics = new Metrics();
    return *metrics;
}

const char* outcome(bool ok) {
    return ok ? "ok" : "error";
}

// The child of a family with up to two label values, found once. Family::Add builds a label map,
// makes a whole new metric (a histogram's buckets included) that it throws away when the child
// exists, and takes the family's lock: on the request and statement paths that cost more than the
// count itself. Children are never removed, so a pointer to one stays good.
struct ChildKey {
    // The family's address is part of the key because one map can serve several families: "select"
    // under statements and under failures are different counters. Families are never destroyed, so
    // an address is not reused.
    const void* family;
    std::string first;
    std::string second;
};
// The same key without owned strings, for lookups: a count of a known name allocates nothing.
struct ChildView {
    const void* family;
    std::string_view first;
    std::string_view second;
};
// With is_transparent here and in ChildEq, the map can be searched with a ChildView directly; if
// either lacked it, each lookup would have to build a ChildKey.
struct ChildHash {
    using is_transparent = void;
    std::size_t operator()(const ChildView& k) const {
        const std::size_t h = std::hash<const void*>{}(k.family) ^ std::hash<std::string_view>{}(k.first);
        // The multiplication makes the order of the labels matter. If everything were joined by
        // xor, ("a", "b") and ("b", "a") would hash alike.
        return h * 31 + std::hash<std::string_view>{}(k.second);
    }
    // Goes through the view's hash, since a stored key and the view that looks it up must hash to
    // the same value or the lookup would miss.
    std::size_t operator()(const ChildKey& k) const {
        return (*this)(ChildView{k.family, k.first, k.second});
    }
};
// Turns both sides into views, so one template compares key with key and key with view, by the
// text and not by where it is stored.
struct ChildEq {
    using is_transparent = void;
    static ChildView view(const ChildKey& k) { return {k.family, k.first, k.second}; }
    static ChildView view(const ChildView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        const ChildView x = view(a), y = view(b);
        return x.family == y.family && x.first == y.first && x.second == y.second;
    }
};

template <class T, class Make>
T& cachedChild(const Family<T>& family, std::string_view first, std::string_view second, Make make) {
    // Never destroyed, like the registry: counts may still be made while the process exits.
    static auto* mu = new std::mutex;
    // These statics exist once per metric type and per type of make. Each lambda has its own type,
    // so each call site has its own map and mutex, and SQL statements do not wait for gateway
    // requests. Entries stay for the life of the process, so every new label value costs memory
    // for good.
    static auto* children = new std::unordered_map<ChildKey, T*, ChildHash, ChildEq>;
    // Held while make runs, so two threads that meet a new name together make one entry. make must
    // therefore not come back to this same instance. The count itself happens after the lock is
    // released, on a metric that is thread-safe.
    std::lock_guard lock(*mu);
    auto it = children->find(ChildView{&family, first, second});
    if (it != children->end()) return *it->second;
    // The child belongs to its family; the map keeps only a pointer to it.
    T& made = make();
    children->emplace(ChildKey{&family, std::string(first), std::string(second)}, &made);
    return made;
}

// A counter and a latency histogram by one label ("name": "room/join"), the counter with the
// outcome as its second label.
void countTimed(Family<Counter>& counts, Family<Histogram>& latency, const char* label,
                std::string_view value, bool ok, std::chrono::nanoseconds elapsed) {
    const char* out = outcome(ok);
    cachedChild(counts, value, out, [&]() -> Counter& {
        return counts.Add({{label, std::string(value)}, {"outcome", out}});
    }).Increment();
    // Latency has no outcome label, so the second part of the key is empty and failed requests are
    // timed in the same histogram as successful ones.
    cachedChild(latency, value, {}, [&]() -> Histogram& {
        return latency.Add({{label, std::string(value)}}, kLatency);
    }).Observe(seconds(elapsed));
}

// Advances the counters by kind to the atomics' values. Kinds without a name share "other", so a
// notification of any kind cannot add labels.
void readPushKinds(Metrics& mm) {
    // Acquire pairs with the release in SetPushKindNames, so what was written before the function
    // was published is visible when it is called.
    auto* name = g_kindName.load(std::memory_order_acquire);
    for (std::size_t k = 0; k < 256; ++k) {
        const std::uint64_t frames = g_kindFrames[k].load(std::memory_order_relaxed);
        const std::uint64_t bytes = g_kindBytes[k].load(std::memory_order_relaxed);
        // Kinds that have not moved are skipped, so one that never had a frame gets no series and
        // most of the 256 slots cost two loads and a comparison.
        if (frames == mm.kindFramesSeen[k] && bytes == mm.kindBytesSeen[k]) continue;
        // The label is looked up once, on the first scrape that finds the kind, and then stays:
        // names installed later do not change it.
        if (mm.kindFrames[k] == nullptr) {
            std::string_view label =
                name != nullptr ? name(static_cast<std::uint8_t>(k)) : std::string_view();
            if (label.empty()) label = "other";
            const prometheus::Labels labels{{"kind", std::string(label)}};
            mm.kindFrames[k] = &mm.pushesByKind.Add(labels);
            mm.kindBytes[k] = &mm.pushBytesByKind.Add(labels);
        }
        // A counter can only be raised, so it gets the difference: with 100 seen and 130 now, 30
        // is added. The seen values are kept per kind, so unnamed kinds with 3 and 5 frames add up
        // to 8 under "other".
        mm.kindFrames[k]->Increment(static_cast<double>(frames - mm.kindFramesSeen[k]));
        mm.kindBytes[k]->Increment(static_cast<double>(bytes - mm.kindBytesSeen[k]));
        mm.kindFramesSeen[k] = frames;
        mm.kindBytesSeen[k] = bytes;
    }
}

// Fields of /proc/self/stat after the command name: state is field 3, utime 14, stime 15,
// num_threads 20, starttime 22, vsize 23, rss 24 (pages).
void readProcess(Metrics& mm) {
    std::ifstream in("/proc/self/stat");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) return;
    std::istringstream fields(line.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)),
                               std::istream_iterator<std::string>());
    // The first entry is field 3, so 22 entries reach exactly to field 24, the last one read
    // below. A shorter line leaves the figures as they were.
    if (f.size() < 22) return;
    // Takes the field's number as proc numbers it, from 1: at(14) reads f[11].
    auto at = [&](int field) { return std::stod(f[static_cast<std::size_t>(field - 3)]); };
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // User and system time come in clock ticks; at 100 ticks a second, 250 ticks are 2.5 seconds.
    const double cpu = (at(14) + at(15)) / ticks;
    // The counter cannot go down, so a reading that has not grown is ignored.
    if (cpu > mm.cpuSeen) {
        mm.cpu.Increment(cpu - mm.cpuSeen);
        mm.cpuSeen = cpu;
    }
    mm.threads.Set(at(20));
    mm.vsize.Set(at(23));
    mm.rss.Set(at(24) * static_cast<double>(::sysconf(_SC_PAGESIZE)));

    std::ifstream uptime("/proc/uptime");
    double up = 0;
    if (uptime >> up) {
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        // Field 22 counts ticks from boot, and now - up is the moment of boot. With now at
        // 1,000,000, 5,000 seconds of uptime and 20,000 ticks at 100 a second, the start is
        // 995,000 + 200 = 995,200. If the uptime cannot be read, the gauge keeps its value.
        mm.startTime.Set(now - up + at(22) / ticks);
    }
    std::error_code ec;
    std::size_t fds = 0;
    // The error code form does not throw when a directory cannot be read; the loop then ends with
    // what it has counted. The count includes the descriptors held here, for the directory and for
    // the two streams above, which are still open.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++fds;
    mm.openFds.Set(static_cast<double>(fds));
    rlimit lim{};
    // rlim_cur is the soft limit, the one at which opening a descriptor starts to fail.
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) mm.maxFds.Set(static_cast<double>(lim.rlim_cur));
}

}  // namespace

// Must be paired with exactly one ConnectionClosed, since the open gauge is kept purely by these
// steps up and down and is not recounted from anywhere.
void ConnectionOpened() {
    m().connectionsOpened.Increment();
    m().connectionsOpen.Increment();
}
void ConnectionClosed(std::string_view reason) {
    m().connectionsOpen.Decrement();
    m().connectionsClosed.Add({{"reason", std::string(reason)}}).Increment();
}
// Reads the gauge back, so there is no second count to keep in step. A double holds whole numbers
// of this size exactly.
std::int64_t ConnectionsOpen() {
    return static_cast<std::int64_t>(m().connectionsOpen.Value());
}
// A refused connect was never opened: the open gauge is left alone, and no ConnectionClosed may
// follow.
void ConnectionRefused(std::string_view reason) {
    m().connectionsRefused.Add({{"reason", std::string(reason)}}).Increment();
}

void GatewayRequest(std::string_view type, bool ok, std::chrono::nanoseconds elapsed) {
    countTimed(m().gatewayRequests, m().gatewayLatency, "type", type, ok, elapsed);
}
void BusinessRequest(std::string_view name, bool ok, std::chrono::nanoseconds elapsed) {
    countTimed(m().businessRequests, m().businessLatency, "name", name, ok, elapsed);
}

std::string_view SqlKindLabel(SqlKind kind) {
    // There is no default case, so the compiler can warn when a new kind is added without a label.
    // A value outside the enum still falls through to "other".
    switch (kind) {
        case SqlKind::kSelect:
            return "select";
        case SqlKind::kInsert:
            return "insert";
        case SqlKind::kUpdate:
            return "update";
        case SqlKind::kDelete:
            return "delete";
        case SqlKind::kTransaction:
            return "transaction";
        case SqlKind::kOther:
            break;
    }
    return "other";
}

void SqlStatement(SqlKind sqlKind, bool failed, std::chrono::nanoseconds elapsed) {
    const std::string_view kind = SqlKindLabel(sqlKind);
    // Shared by the two counters. make captures by reference, which is sound because cachedChild
    // calls it, if at all, before returning and does not keep it.
    const auto byKind = [kind](Family<Counter>& family) -> Counter& {
        const auto make = [&]() -> Counter& { return family.Add({{"kind", std::string(kind)}}); };
        return cachedChild(family, kind, {}, make);
    };
    byKind(m().sqlStatements).Increment();
    if (failed) byKind(m().sqlFailures).Increment();
    // Failed statements are timed as well, in the same histogram as those that succeeded.
    cachedChild(m().sqlLatency, kind, {}, [&]() -> Histogram& {
        return m().sqlLatency.Add({{"kind", std::string(kind)}}, kLatency);
    }).Observe(seconds(elapsed));
}

void PushSent(std::size_t count) {
    m().pushesSent.Increment(static_cast<double>(count));
}
// Touches neither m() nor a lock: two atomic additions are the whole cost on the broadcast path.
// kind is one byte, so it cannot index past the 256 slots. The numbers reach the registry at the
// next scrape.
void PushFrame(std::uint8_t kind, std::size_t bytes) {
    g_kindFrames[kind].fetch_add(1, std::memory_order_relaxed);
    g_kindBytes[kind].fetch_add(bytes, std::memory_order_relaxed);
}
// Call this before the first scrape that could see frames, since readPushKinds fixes each kind's
// label then. The function is called during later scrapes too, so it must stay callable; an empty
// result means "other".
void SetPushKindNames(std::string_view (*name)(std::uint8_t kind)) {
    g_kindName.store(name, std::memory_order_release);
}
void ConnectSnapshotFrame(std::size_t bytes) {
    m().connectSnapshot.Observe(static_cast<double>(bytes));
}
void PushQueueStopped() {
    m().pushQueuesStopped.Increment();
}

void RoundStarted() {
    m().roundsStarted.Increment();
}
void RoundSettled(std::chrono::nanoseconds settlement) {
    m().roundsSettled.Increment();
    m().settlement.Observe(seconds(settlement));
}
void SettlementFailed() {
    m().settlementFailures.Increment();
}
void RoundAbandoned(std::string_view reason) {
    m().roundsAbandoned.Add({{"reason", std::string(reason)}}).Increment();
}

// The caller keeps the two pointers, so timing a lock needs no lookup and takes no family lock.
// They stay good because children are never removed. Asking again for the same name gives the same
// histograms.
LockTimers ForLock(std::string_view name) {
    const std::string n(name);
    return {&m().lockWait.Add({{"lock", n}}, kLockTimes), &m().lockHold.Add({{"lock", n}}, kLockTimes)};
}
void Observe(prometheus::Histogram* histogram, std::chrono::nanoseconds elapsed) {
    // A null histogram means the time is not recorded, so callers need no check of their own.
    if (histogram) histogram->Observe(seconds(elapsed));
}

// Like the other setters, this stores the last value given. Called from a scrape hook, it shows in
// that same scrape, as Text runs the hooks before it collects; setters do not take the scrape's
// lock.
void SetPlayersOnline(std::int64_t n) {
    m().playersOnline.Set(static_cast<double>(n));
}
// Each status is its own child and keeps its value until set again, so a status that has emptied
// must be set to 0 explicitly.
void SetRooms(std::string_view status, std::int64_t n) {
    m().rooms.Add({{"status", std::string(status)}}).Set(static_cast<double>(n));
}
void SetPushQueueBytes(std::int64_t total, std::int64_t largest) {
    m().pushQueueBytes.Set(static_cast<double>(total));
    m().pushQueueLargest.Set(static_cast<double>(largest));
}
void SetPushQueueFrames(std::int64_t total, std::int64_t deepest) {
    m().pushQueueFrames.Set(static_cast<double>(total));
    m().pushQueueDeepest.Set(static_cast<double>(deepest));
}
void SetChainDays(std::int64_t n) {
    m().chainDays.Set(static_cast<double>(n));
}
void SetReady(bool ready) {
    m().ready.Set(ready ? 1 : 0);
}
// The code stays until replaced, so the caller must pass 0 once the database answers again.
void SetReadyDatabaseError(std::int64_t code) {
    m().readyDatabaseError.Set(static_cast<double>(code));
}
void SetOverloaded(bool overloaded) {
    m().overloaded.Set(overloaded ? 1 : 0);
}
void SetExecutorLag(std::string_view pool, std::chrono::nanoseconds lag) {
    Family<Gauge>& family = m().executorLag;
    // The lambda runs only on the first lag of a pool; later calls go straight to the cached
    // gauge.
    cachedChild(family, pool, {}, [&]() -> Gauge& {
        return family.Add({{"pool", std::string(pool)}});
    }).Set(seconds(lag));
}
void OverloadRefused(std::string_view what) {
    m().overloadRefusals.Add({{"what", std::string(what)}}).Increment();
}

void SetDraining(bool draining) {
    m().draining.Set(draining ? 1 : 0);
}

std::size_t HeapAllocated() {
    // A weak function that nothing defines has a null address, and calling it would crash, so this
    // test must come first.
    if (mallctl == nullptr) return 0;
    // The allocator's statistics are a snapshot refreshed by advancing its epoch.
    std::uint64_t epoch = 1;
    std::size_t len = sizeof(epoch);
    // epoch is passed as both the old and the new value: writing it refreshes the statistics, and
    // len tells jemalloc the size on both sides. Without this step stats.allocated would repeat an
    // old snapshot.
    if (mallctl("epoch", &epoch, &len, &epoch, len) != 0) return 0;
    std::size_t allocated = 0;
    // len is both input and output, so it is set again for the new variable before the read.
    len = sizeof(allocated);
    if (mallctl("stats.allocated", &allocated, &len, nullptr, 0) != 0) return 0;
    return allocated;
}

// Takes only hooksMu, which Text has released by the time hooks run, so a hook may add another;
// that one first runs at the next scrape. fn runs on the thread that scrapes.
ScrapeHookId AddScrapeHook(std::function<void()> fn) {
    std::lock_guard lock(m().hooksMu);
    const ScrapeHookId id = ++m().lastHook;
    m().hooks.emplace_back(id, std::move(fn));
    return id;
}

void RemoveScrapeHook(ScrapeHookId id) {
    // Waits for a running scrape to finish, so once this returns the hook will not run again and
    // what it captured may be destroyed. It must not be called from inside a hook, whose thread
    // already holds this lock, nor while holding a lock some hook needs. An unknown id removes
    // nothing.
    std::lock_guard scrape(m().scrapeMu);
    std::lock_guard lock(m().hooksMu);
    std::erase_if(m().hooks, [id](const auto& hook) { return hook.first == id; });
}

std::string Text() {
    Metrics& mm = m();
    // The hooks are read under the scrape's lock, so a removed one never runs from a copy.
    std::lock_guard scrape(mm.scrapeMu);
    std::vector<std::pair<ScrapeHookId, std::function<void()>>> hooks;
    {
        std::lock_guard lock(mm.hooksMu);
        // Copied so that the hooks run without hooksMu.
        hooks = mm.hooks;
    }
    // Runs with scrapeMu held: a slow hook delays every other scrape and removal, and a hook that
    // called Text would wait for itself.
    for (const auto& hook : hooks) hook.second();
    readProcess(mm);
    mm.heapAllocated.Set(static_cast<double>(HeapAllocated()));
    // Relies on scrapeMu, since the seen values are plain integers; two scrapes at once could add
    // the same difference twice.
    readPushKinds(mm);
    std::ostringstream out;
    // Collect takes the values as they are now, so everything refreshed above must come before it.
    prometheus::TextSerializer().Serialize(out, mm.registry.Collect());
    return out.str();
}

}  // namespace qznn::lib::metrics
