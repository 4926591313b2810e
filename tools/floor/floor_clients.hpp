// The clients of the floor measurements: many idle WebSocket connections held open, and round
// trips (WebSocket echo and HTTP POST on keep-alive connections) at a fixed rate per client.
// Everything runs on one io_context with a fixed number of threads, whatever the number of
// connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qznn::floor {

// "ws://host:port/path" or "http://host:port/path" (the path defaults to "/").
struct Url {
    std::string scheme;
    std::string host;
    std::string port;
    std::string target;
};
bool ParseUrl(const std::string& text, Url& out);

// Nearest-rank quantile (q in 0..1) of ascending samples; 0 when there are none.
int64_t Quantile(const std::vector<int64_t>& sorted, double q);

struct IdleOptions {
    Url url;
    uint32_t connections = 10000;
    uint32_t inFlight = 200;  // handshakes under way at once
    // One text frame of this size sent on each connection once it is up (0: none), so that the
    // server's read buffer has been used once, as a real client's first request would.
    std::size_t helloBytes = 200;
    std::chrono::seconds hold{0};  // 0: until stop is set
    int threads = 2;
};

struct IdleResult {
    uint32_t up = 0;      // connections that completed their handshake
    uint32_t failed = 0;  // connections that could not be made, or that broke while held
};

// Opens the connections, prints a line when all are up, and holds them (each with a read
// pending, so pings, closes and the echo of the first frame are taken) until the hold ends or
// stop is set.
IdleResult RunIdle(const IdleOptions& o, const std::atomic<bool>& stop);

struct RttOptions {
    Url ws;
    Url http;  // scheme empty: echo only
    uint32_t clients = 1000;
    double rate = 1;  // round trips a second per client and kind; 0: back to back
    std::chrono::seconds duration{30};
    uint32_t serial = 0;           // > 0: one client, this many echoes back to back, then as many POSTs
    std::size_t frameBytes = 200;  // text of each echo frame
    std::size_t bodyBytes = 400;   // body of each POST
    int threads = 2;
};

struct RttSeries {
    uint64_t sent = 0;
    uint64_t answered = 0;    // round trips completed with the right answer
    uint64_t errors = 0;      // wrong answers, broken or refused connections
    std::vector<int64_t> ns;  // round trips of the answered, ascending
};

struct RttResult {
    RttSeries echo;
    RttSeries post;
};

// Connects every client first; the measured period starts once all are connected (or have
// failed), each client at its own random phase within the first period.
RttResult RunRtt(const RttOptions& o, const std::atomic<bool>& stop);

}  // namespace qznn::floor
