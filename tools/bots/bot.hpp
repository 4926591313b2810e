// One simulated player: its own WebSocket connection to /connect, speaking encrypted frames, and
// a behaviour that plays whole rounds. Everything a bot does runs on its own strand of the shared
// io_context (a reader coroutine and a player coroutine), so a fixed number of threads carries
// any number of bots.
#pragma once

#include "round_watch.hpp"
#include "stats.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qznn::bots {

enum class Behaviour {
    kPrompt,     // acts at once
    kSlow,       // acts after a random delay within the phase's time limit
    kIdle,       // sits and readies, then lets every phase time out
    kReconnect,  // plays promptly, and in about half its rounds drops the connection mid-round
};

enum class Mode {
    kPlay,     // join rooms and play rounds
    kIdle,     // connect, then only ping
    kLatency,  // once a second a request that touches no database ("room/leave" while unseated)
    kCreate,   // creates a paid room and leaves it, again and again, as fast as the replies come
};

struct Account {
    uint32_t id = 0;
    std::string token;
};

struct BotPlan {
    Account account;
    Behaviour behaviour = Behaviour::kPrompt;
    uint32_t paidRoom = 0;  // the paid room to join; 0: random free rooms (unless in a created room)
    // Playing in a room its group creates: the group's index into Shared::createdRooms, and
    // whether this bot is the one that creates it.
    std::optional<std::size_t> group;
    bool creator = false;
};

// What every bot shares.
struct Shared {
    boost::asio::io_context& io;
    std::string host;
    std::string port;
    std::string target;  // "/connect"
    std::string aesKey;
    Mode mode = Mode::kPlay;
    bool tolerateDrops =
        false;  // the server may go away (fault runs): a lost connection is retried, not reported
    Stats& stats;
    std::atomic<bool>& stopping;
    std::chrono::seconds drain{60};  // how long a bot may take to finish its round once stopping
    // The server may be drained: its refusal, its Disconnect and its close stop a bot cleanly.
    bool drainAware = false;
    // The room each group of five created, 0 until its creator has it; read by the others.
    std::vector<std::atomic<uint32_t>>* createdRooms = nullptr;
    // The local addresses the connections come from, a bot's by its account id; empty: the
    // kernel's choice. Each address has its own local ports towards the server: from one address,
    // past about 14,000 connections to one server the kernel's search for a free port in every
    // connect() takes most of the bots' core.
    std::vector<boost::asio::ip::address> localAddresses;
};

// Connects `stream` to `remote` from `local`, the local port chosen at the connect (by the whole
// address pair) rather than reserved at the bind for every destination. Both are copied into the
// coroutine, which outlives the call.
boost::asio::awaitable<void> ConnectFrom(boost::beast::tcp_stream& stream,
                                         boost::asio::ip::tcp::endpoint remote,
                                         boost::asio::ip::address local);

class Bot : public std::enable_shared_from_this<Bot> {
  public:
    Bot(Shared& shared, BotPlan plan, uint64_t seed);
    // Runs until the run stops and the bot has finished its round; then `done` is set.
    void Start();
    bool Done() const { return done_.load(); }
    const BotPlan& Plan() const { return plan_; }

  private:
    class Session;
    boost::asio::awaitable<void> run();
    void NoteDrain();  // on the bot's strand

    Shared& shared_;
    BotPlan plan_;
    std::mt19937_64 rng_;
    RoundWatch watch_;
    std::atomic<bool> done_{false};
    bool drained_ = false;  // drain-aware: the server is draining, this bot stops
    bool joinAnyPaid_ = false;
    std::size_t abandonedSeen_ =
        0;  // abandoned rounds already counted  // the planned paid room refused us: take any paid chair
};

}  // namespace qznn::bots
