/*
 * Plays one account against the game server over a websocket and records a violation when the
 * server breaks the expected protocol. Bot::run opens one Session after another; what must outlive
 * a connection, such as the round watch and the random generator, sits on the Bot. In a Session
 * the reader coroutine only decodes pushes into an inbox, while the Run loop takes them out, feeds
 * the watch, schedules moves and does all the writing. Both coroutines share the bot's strand, so
 * their state needs no lock. Run must not return before the reader has ended, which close sees to.
 */
#include "bot.hpp"

#include "client/frame_codec.hpp"
#include "lib/overload.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>

#include <deque>
#include <map>
#include <optional>

namespace qznn::bots {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

// The gateway waits 3 s for the business side; a reply later than this was lost.
constexpr auto kReplyTimeout = 10s;
constexpr auto kPlayPing = 20s;  // presence lapses after 60 s without one
constexpr auto kIdlePing = 30s;
// The longest the Run loop sleeps. Limits that do not set the timer themselves, such as the reply
// time-outs, are noticed about this much late.
constexpr auto kTick = 250ms;

// kRefused: the server refused the connect for overload; the bot tries again a little later.
enum class End { kStop, kDrop, kLost, kRefused };

enum class Act { kJoin, kReady, kBid, kMul, kOpen, kLeave, kProbe };

// The server's refusal of a ready or a room creation once its drain has begun.
constexpr std::string_view kDrainingText = "服务器即将重启，请稍后再来";
// The password of the rooms the bots create (the server wants at least three bytes).
constexpr std::string_view kCreatedRoomPasswd = "bots";

// A player that sits down while a round starts may be taken out of the room by the start
// without a push of its own; after this long without a push it asks for the lobby to see.
constexpr auto kProbeAfter = 17s;

// Seconds a slow player waits before each move, inside the phase's time limit.
struct Window {
    double from, to;
};
Window slowWindow(Act a) {
    switch (a) {
        case Act::kBid:
        case Act::kMul:
            return {0.2, 5.5};  // 7 s phases
        case Act::kOpen:
            return {0.2, 12.0};  // 15 s
        default:
            return {0.0, 3.0};
    }
}

// The answer to a connect refused for overload: a failure reply with an empty once and the busy
// text.
bool isBusyRefusal(const client::Push& push) {
    // The empty once marks the reply as the one to the connect; replies to ordinary requests are
    // matched by their once in onReply.
    gameproto::MsgResp reply;
    return push.kind == gameproto::NotifyTypeMsgResp && reply.ParseFromString(push.data) &&
           reply.once().empty() && reply.status() != gameproto::RespStatusSucc &&
           reply.msg() == lib::overload::kBusyText;
}

}  // namespace

// One connection's life. The pending requests, the scheduled move and the ping times start afresh
// with the next Session, while drained_, joinAnyPaid_ and abandonedSeen_ are kept on the Bot.
class Bot::Session {
  public:
    // ex is the bot's strand: the session's two coroutines and its timer share it.
    // `reconnect`: the bot had a connection before this one, which the server may still hold.
    Session(Bot& bot, asio::any_io_executor ex, bool reconnect)
        : bot_(bot), shared_(bot.shared_), ws_(ex), wake_(ex), reconnect_(reconnect) {}

    awaitable<End> Run();

  private:
    struct Pending {
        std::string name;
        Clock::time_point sent;
    };
    struct Scheduled {
        Act act;
        Clock::time_point due;
    };

    awaitable<void> reader();
    awaitable<bool> send(const std::string& plain);
    awaitable<void> request(std::string name, std::string body);
    awaitable<void> perform(Act act);
    awaitable<End> close(End why, bool polite);
    void onPush(const client::Push& push);
    void onReply(const gameproto::MsgResp& reply);
    void onEvent(Event ev);
    void checkSeat(const gameproto::MsgResp& reply);
    void schedule(Act act);
    void decide(Clock::time_point now);
    double uniform(double from, double to) {
        return std::uniform_real_distribution<double>(from, to)(bot_.rng_);
    }
    void violation(const std::string& text) { shared_.stats.Violation(bot_.plan_.account.id, text); }
    bool playing() const { return shared_.mode == Mode::kPlay; }
    // The run is ending, or (drain-aware) the server is draining: no new round for this bot.
    bool stopping() const { return shared_.stopping.load() || bot_.drained_; }
    void onDrain() { bot_.NoteDrain(); }
    void noteRefused() {
        refused_ = true;
        shared_.stats.refused.fetch_add(1, std::memory_order_relaxed);
    }

    Bot& bot_;
    Shared& shared_;
    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer wake_;
    beast::flat_buffer buffer_;
    std::deque<client::Push> inbox_;
    bool readerDone_ = false;
    bool sawFirstPush_ = false;
    bool reconnect_ = false;
    bool sawSnapshot_ = false;
    // True from before the connect is sent until its reply is handled; outside that time a reply
    // with an empty once is a violation.
    bool connectPending_ = false;
    Clock::time_point connectSentAt_{};
    bool connected_ = false;
    bool refused_ = false;   // the connect was refused for overload
    bool finished_ = false;  // stopping, nothing left to do: say goodbye
    bool readyRequested_ = false;
    bool leaveTried_ = false;
    uint64_t seq_ = 0;
    std::map<std::string, Pending> pending_;
    std::optional<Scheduled> scheduled_;
    std::optional<Clock::time_point> dropAt_;
    // No move scheduled from now on falls due before this time; refusals push it forward so that
    // the bot does not repeat a request at once.
    Clock::time_point notBefore_{};
    Clock::time_point nextPing_{};
    Clock::time_point nextProbe_{};
    bool createNext_ = true;  // create mode: whether the next request creates or leaves
    Clock::time_point lastPush_ = Clock::now();
    std::optional<Clock::time_point> stopSeen_;
};

// The callback captures this, so the watch must not be used after the Bot is gone. It reads plan_,
// since the parameter has been moved from.
Bot::Bot(Shared& shared, BotPlan plan, uint64_t seed)
    : shared_(shared),
      plan_(std::move(plan)),
      rng_(seed),
      watch_(plan_.account.id, [this](std::string v) { shared_.stats.Violation(plan_.account.id, v); }) {}

// The lambda's self keeps the Bot alive until run has ended, so the Bot must already be owned by a
// shared_ptr here.
void Bot::Start() {
    asio::co_spawn(
        asio::make_strand(shared_.io), [self = shared_from_this()]() { return self->run(); }, asio::detached);
}

// Ends on a stop, on a drain, or when a session returns kStop; after any other end it waits and
// connects again. done_ is set on each of these ways out.
awaitable<void> Bot::run() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    int failedConnects = 0;
    bool connectedBefore = false;
    while (!shared_.stopping.load() && !drained_) {
        auto session = std::make_unique<Session>(*this, ex, connectedBefore);
        connectedBefore = true;
        End end = End::kLost;
        try {
            end = co_await session->Run();
            failedConnects = 0;
        } catch (const boost::system::system_error& e) {
            // A draining server refuses the upgrade with 503; once it has exited, nothing listens.
            if (shared_.drainAware &&
                (e.code() == websocket::error::upgrade_declined ||
                 (e.code() == asio::error::connection_refused && shared_.stats.drainSeen.load()))) {
                shared_.stats.drainRefusals.fetch_add(1);
                NoteDrain();
                break;
            }
            shared_.stats.connErrors.fetch_add(1);
            // Compared for equality so that a streak of failures is reported once, at the 30th;
            // the bot keeps trying afterwards. Any normal return of Run, even a refusal, starts
            // the count again.
            if (++failedConnects == 30 && !shared_.tolerateDrops)
                shared_.stats.Violation(plan_.account.id, fmt::format("cannot connect: {}", e.what()));
        } catch (const std::exception& e) {
            shared_.stats.connErrors.fetch_add(1);
            if (++failedConnects == 30 && !shared_.tolerateDrops)
                shared_.stats.Violation(plan_.account.id, fmt::format("cannot connect: {}", e.what()));
        }
        watch_.OnDisconnected();
        if (end == End::kStop) break;
        // Random waits keep bots that were dropped or refused together from coming back together:
        // 500 to 2499 ms after a drop, 2000 to 4999 ms after a refusal, and a fixed second after a
        // loss or a failed connect.
        std::chrono::milliseconds wait = end == End::kDrop ? std::chrono::milliseconds(500 + rng_() % 2000)
                                         : end == End::kRefused
                                             ? std::chrono::milliseconds(2000 + rng_() % 3000)
                                             : 1000ms;
        pause.expires_after(wait);
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    done_ = true;
}

// The socket is opened by hand because the option and the bind need a handle, and the option has
// to be set before the bind. With it Linux puts off choosing the port until the connect, when the
// remote end is known, so many connections can share one local address without each reserving a
// port at the bind. local must be of the same address family as remote.
awaitable<void> ConnectFrom(beast::tcp_stream& stream, tcp::endpoint remote, asio::ip::address local) {
    tcp::socket& socket = stream.socket();
    socket.open(remote.protocol());
    const int on = 1;
    if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "IP_BIND_ADDRESS_NO_PORT");
    socket.bind(tcp::endpoint(local, 0));
    co_await stream.async_connect(remote, use_awaitable);
}

// The flag makes repeated calls do nothing, so stats.drained counts bots and not refusals.
// drainSeen lets the other bots take a refused TCP connect as the end of the drain.
void Bot::NoteDrain() {
    if (drained_) return;
    drained_ = true;
    shared_.stats.drained.fetch_add(1);
    shared_.stats.drainSeen = true;
}

// Returns why the connection ended; resolve, connect and handshake errors leave as exceptions,
// which Bot::run counts. Each pass of the loop takes in the pushes first, then checks for an end,
// and only then sends, so moves rest on the newest state.
awaitable<End> Bot::Session::Run() {
    tcp::resolver resolver(ws_.get_executor());
    auto endpoints = co_await resolver.async_resolve(shared_.host, shared_.port, use_awaitable);
    // The 10 s cover both the TCP connect and the handshake. The limit is lifted afterwards
    // because a read may wait long between pushes.
    beast::get_lowest_layer(ws_).expires_after(10s);
    // With local addresses given, the account id picks one: id 1007 with 4 addresses gives 1007 %
    // 4 = 3, the fourth. Only the first resolved endpoint is tried on that path.
    if (const auto& from = shared_.localAddresses; from.empty())
        co_await beast::get_lowest_layer(ws_).async_connect(endpoints, use_awaitable);
    else
        co_await ConnectFrom(beast::get_lowest_layer(ws_), *endpoints.begin(),
                             from[bot_.plan_.account.id % from.size()]);
    co_await ws_.async_handshake(shared_.host + ":" + shared_.port, shared_.target, use_awaitable);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.binary(false);
    asio::co_spawn(ws_.get_executor(), reader(), asio::detached);

    connectPending_ = true;
    if (!co_await send(client::ConnectFrame(bot_.plan_.account.token, "connect")))
        co_return co_await close(End::kLost, false);
    const auto connectSent = Clock::now();
    connectSentAt_ = connectSent;

    for (;;) {
        while (!inbox_.empty() && !readerDone_) {
            client::Push push = std::move(inbox_.front());
            inbox_.pop_front();
            onPush(push);
        }
        const auto now = Clock::now();
        if (refused_) co_return co_await close(End::kRefused, false);
        if (readerDone_) {
            // The server ended the connection; after its drain's Disconnect that is the clean end.
            if (bot_.drained_) co_return co_await close(End::kStop, false);
            // A refusal for overload closes the connection right after its reply, which may
            // still wait in the inbox.
            if (connectPending_ && std::any_of(inbox_.begin(), inbox_.end(), isBusyRefusal)) {
                noteRefused();
                co_return co_await close(End::kRefused, false);
            }
            if (!shared_.stopping.load() && !shared_.tolerateDrops)
                violation("the server closed the connection");
            shared_.stats.connErrors.fetch_add(1);
            co_return co_await close(shared_.stopping.load() ? End::kStop : End::kLost, false);
        }
        if (connectPending_ && now - connectSent > kReplyTimeout) {
            if (!shared_.tolerateDrops) violation("no connect snapshot and reply within 10 s");
            co_return co_await close(End::kLost, false);
        }
        // Once an entry is erased, a reply that still comes is reported by onReply as one that is
        // not waited for.
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (now - it->second.sent > kReplyTimeout) {
                if (shared_.tolerateDrops) {
                    shared_.stats.Failure(it->second.name, "no reply");
                } else {
                    violation(
                        fmt::format("no reply to {} (once {}) within 10 s", it->second.name, it->first));
                }
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        // In play mode a stop does not end the session at once: decide lets the round finish and
        // leaves the room before it sets finished_. shared_.drain, counted from the first pass
        // that saw the stop, limits how long that may take.
        if (stopping()) {
            if (!stopSeen_) stopSeen_ = now;
            if (!playing()) finished_ = true;
            if (now - *stopSeen_ > shared_.drain) {
                const RoundWatch& w = bot_.watch_;
                violation(fmt::format("still in a round {} s after the stop (room {}, status {}, issue {})",
                                      shared_.drain.count(), w.RoomID(), w.RoomStatus(), w.Issue()));
                finished_ = true;
            }
        }
        // Replies still out are waited for; the sweep above removes overdue ones, so a lost reply
        // does not hold the session open.
        if (finished_ && pending_.empty()) co_return co_await close(End::kStop, true);
        if (dropAt_ && now >= *dropAt_) {
            shared_.stats.reconnects.fetch_add(1);
            co_return co_await close(End::kDrop, false);
        }
        if (connected_ && now >= nextPing_) {
            nextPing_ = now + (shared_.mode == Mode::kIdle ? kIdlePing : kPlayPing);
            if (!co_await send(client::PingFrame())) continue;
        }
        // A room/leave serves as the timed request, one at a time and at least 1 s apart. onReply
        // records its latency whether the leave succeeds or not.
        if (connected_ && shared_.mode == Mode::kLatency && now >= nextProbe_ && pending_.empty() &&
            !finished_) {
            nextProbe_ = now + 1s;
            co_await request("room/leave", "{}");
            continue;
        }
        if (connected_ && shared_.mode == Mode::kCreate && pending_.empty() && !finished_) {
            // Every creation is announced to everyone online: the lobby flood.
            const bool create = createNext_;
            createNext_ = !createNext_;
            if (create) {
                co_await request("room/create",
                                 R"({"name":"flood","passwd":"flood","base_amount":3,"room_type":1})");
            } else {
                co_await request("room/leave", "{}");
            }
            continue;
        }
        // Cleared before the move is made: left in place it would be made again on the next pass,
        // and schedule would turn down every new join, ready, leave or probe.
        if (scheduled_ && now >= scheduled_->due) {
            const Act act = scheduled_->act;
            scheduled_.reset();
            co_await perform(act);
            continue;
        }
        if (connected_ && playing()) decide(now);
        if (scheduled_ && scheduled_->due <= now) continue;

        // The timer is only an upper bound. The reader cancels it when a push arrives, and the
        // resulting error code is ignored because the next pass looks at the state anyway. A push
        // that comes in during a ping write finds nobody waiting on the timer, and kTick then
        // bounds the delay.
        auto deadline = now + kTick;
        if (scheduled_) deadline = std::min(deadline, scheduled_->due);
        if (dropAt_) deadline = std::min(deadline, *dropAt_);
        if (connected_) deadline = std::min(deadline, nextPing_);
        wake_.expires_at(deadline);
        boost::system::error_code ec;
        co_await wake_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
}

// Ends only on a read error, which closing the socket also causes. A malformed push is a violation
// but keeps the connection, and the buffer is cleared before the next read so that messages do not
// run together.
awaitable<void> Bot::Session::reader() {
    for (;;) {
        boost::system::error_code ec;
        co_await ws_.async_read(buffer_, asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        shared_.stats.pushes.fetch_add(1, std::memory_order_relaxed);
        shared_.stats.pushBytes.fetch_add(buffer_.size(), std::memory_order_relaxed);
        lib::Result<client::Push> push = client::DecodePush(beast::buffers_to_string(buffer_.data()));
        buffer_.clear();
        if (!push) {
            violation("malformed push: " + push.error().Message());
            continue;
        }
        inbox_.push_back(std::move(*push));
        wake_.cancel();
    }
    readerDone_ = true;
    wake_.cancel();
}

// The encrypted frame is a local of the coroutine, so the buffer stays valid until the write ends.
// A websocket stream allows one write at a time; that holds because only Run and the functions it
// awaits call this.
awaitable<bool> Bot::Session::send(const std::string& plain) {
    boost::system::error_code ec;
    const std::string frame = client::EncryptFrame(plain, shared_.aesKey);
    co_await ws_.async_write(asio::buffer(frame), asio::redirect_error(use_awaitable, ec));
    co_return !ec;
}

// The third request of account 1001 in a session gets the once "1001-3", by which onReply finds it
// again. A failed write takes the entry back, so that no missing reply is reported for it.
awaitable<void> Bot::Session::request(std::string name, std::string body) {
    const std::string once = fmt::format("{}-{}", bot_.plan_.account.id, ++seq_);
    pending_[once] = Pending{name, Clock::now()};
    shared_.stats.requests.fetch_add(1, std::memory_order_relaxed);
    if (!co_await send(client::PerformFrame(name, body, once))) pending_.erase(once);
}

// The state may have moved on since the move was scheduled, up to 12 s earlier for a slow bot, so
// the stop and InRound are checked again here.
awaitable<void> Bot::Session::perform(Act act) {
    const BotPlan& plan = bot_.plan_;
    if (stopping() && (act == Act::kJoin || act == Act::kReady)) co_return;  // no new rounds
    switch (act) {
        case Act::kJoin:
            if (plan.group) {
                // The group's room once its creator has it; until then the creator creates it
                // (and sits in it) and the others wait.
                const uint32_t room = (*shared_.createdRooms)[*plan.group].load();
                // Zero means no room yet. For room 42 the body is
                // {"room_id":42,"chair_id":-1,"passwd":"bots"}; doubled braces in the format
                // string stand for single ones.
                if (room != 0) {
                    co_await request("room/join",
                                     fmt::format(R"({{"room_id":{},"chair_id":-1,"passwd":"{}"}})", room,
                                                 kCreatedRoomPasswd));
                } else if (plan.creator) {
                    co_await request("room/create",
                                     fmt::format(R"({{"room_type":1,"name":"bots {}","passwd":"{}"}})",
                                                 *plan.group, kCreatedRoomPasswd));
                } else {
                    // No request goes out, so nothing is pending and decide schedules the join
                    // again; notBefore_ turns that into a poll about every 200 ms.
                    notBefore_ = Clock::now() + 200ms;
                }
            } else if (plan.paidRoom != 0 && !bot_.joinAnyPaid_) {
                co_await request("room/join",
                                 fmt::format(R"({{"room_id":{},"chair_id":-1,"passwd":""}})", plan.paidRoom));
            } else {
                co_await request("room/rnd_join",
                                 fmt::format(R"({{"room_type":{}}})", plan.paidRoom != 0 ? 1 : 0));
            }
            break;
        case Act::kReady:
            // Keeps decide from sending a second ready before the watch shows the first as
            // accepted. A refusal, a new snapshot, a seat change or the round's end clears it.
            readyRequested_ = true;
            co_await request("qznn/ready", "{}");
            break;
        case Act::kBid:
            if (bot_.watch_.InRound())
                co_await request("qznn/choose_master", fmt::format(R"({{"Mul":{}}})", bot_.rng_() % 4));
            break;
        case Act::kMul: {
            static constexpr int kMuls[] = {1, 4, 8, 11, 15};
            if (bot_.watch_.InRound())
                co_await request("qznn/choose_mul", fmt::format(R"({{"Mul":{}}})", kMuls[bot_.rng_() % 5]));
            break;
        }
        case Act::kOpen:
            if (bot_.watch_.InRound()) co_await request("qznn/open", "{}");
            break;
        case Act::kLeave:
            // One try only: even if the leave is refused, decide then sets finished_ and the
            // session ends.
            leaveTried_ = true;
            co_await request("room/leave", "{}");
            break;
        case Act::kProbe:
            co_await request("room/info", "{}");
            break;
    }
}

// The shared count goes down only if the connect reply had raised it, which connected_ records. A
// polite close says goodbye and gives the close handshake at most 2 s.
awaitable<End> Bot::Session::close(End why, bool polite) {
    if (connected_) shared_.stats.connected.fetch_sub(1);
    connected_ = false;
    boost::system::error_code ec;
    if (polite && !readerDone_) {
        co_await send(R"({"type":"disconnect"})");
        beast::get_lowest_layer(ws_).expires_after(2s);
        co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
    }
    // A dropped player just vanishes: no close handshake.
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    // Closing the socket makes the outstanding read fail, which ends the reader. It has to be
    // waited for because it uses this Session's members, and Bot::run destroys the Session after
    // Run returns. The reader's last cancel cuts the wait short; the 1 s only makes the flag be
    // looked at again.
    while (!readerDone_) {
        wake_.expires_after(1s);
        co_await wake_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    co_return why;
}

// Looks for the bot in the five chairs of the room the watch believes it is in. If the room is not
// listed or no chair has its id, the watch is told it left, and decide can then join again.
void Bot::Session::checkSeat(const gameproto::MsgResp& reply) {
    gameproto::TableInfo lobby;
    if (!reply.data().UnpackTo(&lobby)) {
        violation("room/info reply without a TableInfo");
        return;
    }
    RoundWatch& w = bot_.watch_;
    const uint32_t self = bot_.plan_.account.id;
    for (const gameproto::Room& r : lobby.roomlist()) {
        if (r.id() != w.RoomID()) continue;
        for (uint32_t u :
             {r.chairuserid1(), r.chairuserid2(), r.chairuserid3(), r.chairuserid4(), r.chairuserid5()})
            if (u == self) return;
    }
    w.OnLeftRoom();
}

void Bot::Session::onPush(const client::Push& push) {
    lastPush_ = Clock::now();
    // Tested before the snapshot rules below, because this reply comes without a snapshot and
    // would otherwise count as a wrong first push, or be skipped on a reconnect.
    if (connectPending_ && isBusyRefusal(push)) {
        // The server protects its seated players; its reply comes alone, and a real client tries
        // again later.
        connectPending_ = false;
        shared_.stats.replies.fetch_add(1, std::memory_order_relaxed);
        shared_.stats.connectLatency.Add(lastPush_ - connectSentAt_);
        noteRefused();
        return;
    }
    if (push.kind == gameproto::NotifyTypeConnect) sawSnapshot_ = true;
    if (!sawSnapshot_ && reconnect_) {
        // A reconnect that arrives before the server has seen the previous connection end takes
        // that connection's queue over, ready as it was: what it held comes first, and the
        // snapshot replaces it. A first connection gets a queue of its own, so it is checked.
        shared_.stats.preSnapshotPushes.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!sawFirstPush_) {
        sawFirstPush_ = true;
        if (push.kind != gameproto::NotifyTypeConnect)
            violation(fmt::format("first push is of kind {}, not the connect snapshot", push.kind));
    }
    // The watch takes the push in first, so onReply and onEvent see the state it leads to. Outside
    // play mode the round events lead to no move.
    const Event ev = bot_.watch_.OnPush(push.kind, push.data);
    if (ev == Event::kDisconnect) {
        // A drain ends every connection with it; otherwise it means another connection took the
        // account, which no bot does.
        if (shared_.drainAware) {
            shared_.stats.drainRefusals.fetch_add(1);
            onDrain();
        } else {
            violation("the server handed the account to another connection");
        }
    } else if (ev == Event::kReply) {
        onReply(bot_.watch_.LastReply());
    } else if (playing()) {
        onEvent(ev);
    }
}

void Bot::Session::onReply(const gameproto::MsgResp& reply) {
    const auto now = Clock::now();
    shared_.stats.replies.fetch_add(1, std::memory_order_relaxed);
    if (reply.once().empty()) {
        if (!connectPending_) {
            violation("a reply with an empty once, but no connect was waiting");
            return;
        }
        connectPending_ = false;
        shared_.stats.connectLatency.Add(now - connectSentAt_);
        if (reply.status() != gameproto::RespStatusSucc) {
            violation("connect refused: " + reply.msg());
            // Ends the session with kStop, so a bot whose connect is refused for a reason other
            // than overload does not try again.
            finished_ = true;
            return;
        }
        connected_ = true;
        shared_.stats.connected.fetch_add(1);
        shared_.stats.connects.fetch_add(1);
        nextPing_ = now;  // a ping at once restores presence a late disconnect of the old connection removed
        nextProbe_ = now + std::chrono::milliseconds(bot_.rng_() % 1000);
        return;
    }
    auto it = pending_.find(reply.once());
    if (it == pending_.end()) {
        violation(fmt::format("a reply for once {}, which is not waiting (a second reply, or a stray one)",
                              reply.once()));
        return;
    }
    const Pending p = it->second;
    pending_.erase(it);
    shared_.stats.latency.Add(now - p.sent);
    if (p.name == "room/create") shared_.stats.createLatency.Add(now - p.sent);
    if (reply.status() == gameproto::RespStatusSucc) {
        // The group's other bots wait in perform for the id stored here, and an id of 0 would read
        // as no room yet.
        if (p.name == "room/create" && bot_.plan_.group) {
            gameproto::Room made;
            if (!reply.data().UnpackTo(&made) || made.id() == 0)
                violation("room/create reply without the room");
            else
                (*shared_.createdRooms)[*bot_.plan_.group] = made.id();
        }
        if (p.name == "room/leave" && (playing() || shared_.mode == Mode::kCreate)) bot_.watch_.OnLeftRoom();
        if (p.name == "room/info" && playing()) checkSeat(reply);
        return;
    }
    if (shared_.drainAware && reply.msg() == kDrainingText) {
        shared_.stats.drainRefusals.fetch_add(1);
        onDrain();
        if (p.name == "qznn/ready") readyRequested_ = false;
        return;
    }
    shared_.stats.Failure(p.name, reply.msg());
    // Tested before the general room/join case, so that a group bot waits for its own room and
    // does not set joinAnyPaid_.
    if (bot_.plan_.group && (p.name == "room/join" || p.name == "room/create")) {
        notBefore_ = now + 500ms;  // its room, a moment later (a chair may free up)
    } else if (p.name == "room/join") {
        bot_.joinAnyPaid_ = true;  // full or taken: any paid chair will do
        notBefore_ = now + 200ms;
    } else if (p.name == "room/rnd_join") {
        notBefore_ = now + std::chrono::milliseconds(1000 + bot_.rng_() % 1000);
    } else if (p.name == "qznn/ready") {
        readyRequested_ = false;
        notBefore_ = now + 1s;
        // Too late for the countdown: a player not ready when it ends has been taken out.
        if (bot_.watch_.Countdown() || reply.msg() == "没进入房间") bot_.watch_.OnLeftRoom();
    }
}

void Bot::Session::onEvent(Event ev) {
    RoundWatch& w = bot_.watch_;
    switch (ev) {
        case Event::kConnected:
            readyRequested_ = false;
            if (!w.Participant()) break;
            // Back in a round after a drop: make the move that is still open.
            if (w.RoomStatus() == 3 && w.SnapshotStatus() == 2) schedule(Act::kBid);
            // A move is open while SnapshotStatus is one below RoomStatus: 3 and 2 call for the
            // bid, 4 and 3 for the multiplier, 5 and 4 for the opening, while 4 and 4 call for
            // nothing. The banker gets no multiplier move.
            if (w.RoomStatus() == 4 && w.SnapshotStatus() == 3 && !w.IsBanker()) schedule(Act::kMul);
            if (w.RoomStatus() == 5 && w.SnapshotStatus() == 4) schedule(Act::kOpen);
            break;
        case Event::kSeated: {
            readyRequested_ = false;
            // A creator seated by its creation knows its room even when the reply came too late.
            const BotPlan& plan = bot_.plan_;
            if (plan.group && plan.creator && (*shared_.createdRooms)[*plan.group].load() == 0)
                (*shared_.createdRooms)[*plan.group] = w.RoomID();
            break;
        }
        case Event::kUnseated:
            readyRequested_ = false;
            break;
        case Event::kRoundStarted:
            schedule(Act::kBid);
            // Taken in about half of the rounds. The drop falls 200 to 8199 ms after the start, so
            // it can hit different phases, and the next session's snapshot picks the round up
            // again under kConnected.
            if (bot_.plan_.behaviour == Behaviour::kReconnect && bot_.rng_() % 2 == 0)
                dropAt_ = Clock::now() + std::chrono::milliseconds(200 + bot_.rng_() % 8000);
            break;
        case Event::kChooseMul:
            schedule(Act::kMul);
            break;
        case Event::kOpen:
            schedule(Act::kOpen);
            break;
        case Event::kRoundOver:
            readyRequested_ = false;
            if (!w.LastIssue().empty() && w.LastParticipant()) {
                shared_.stats.Settled(w.LastIssue());
                shared_.stats.roundsPlayed.fetch_add(1, std::memory_order_relaxed);
            }
            // Compared with the count noted on the Bot, so a round already counted as abandoned is
            // not counted again at a later round's end, even after a reconnect.
            if (w.RoundsAbandoned() > bot_.abandonedSeen_) {
                bot_.abandonedSeen_ = w.RoundsAbandoned();
                shared_.stats.roundsAbandoned.fetch_add(1, std::memory_order_relaxed);
            }
            break;
        default:
            break;
    }
}

// The delay is added to the later of now and notBefore_: with notBefore_ 500 ms ahead and a delay
// of 2 s, the move falls due in 2.5 s. Behaviours other than kSlow get no delay.
void Bot::Session::schedule(Act act) {
    const Behaviour b = bot_.plan_.behaviour;
    const bool phaseMove = act == Act::kBid || act == Act::kMul || act == Act::kOpen;
    if (phaseMove && b == Behaviour::kIdle) return;  // the round's time-outs move for it
    double delay = 0;
    if (b == Behaviour::kSlow) {
        const Window w = slowWindow(act);
        delay = uniform(w.from, w.to);
    }
    // A phase move replaces a pending ready or join; those wait for the round anyway.
    if (scheduled_ && !phaseMove) return;
    scheduled_ =
        Scheduled{act, std::max(Clock::now(), notBefore_) +
                           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay))};
}

// Picks the next move outside the phases. It stays out while a move is held or a reply is awaited,
// so its requests go out one at a time.
void Bot::Session::decide(Clock::time_point now) {
    (void)now;
    const RoundWatch& w = bot_.watch_;
    if (scheduled_ || !pending_.empty() || finished_) return;
    const bool canReady = !w.InRound() || w.Countdown();
    if (w.InRound() && w.Resumed() && !w.Participant() && Clock::now() - lastPush_ > kProbeAfter) {
        // Starts the wait over, so that probes stay more than 17 s apart while no push comes.
        lastPush_ = Clock::now();
        schedule(Act::kProbe);
        return;
    }
    if (stopping()) {
        // During a countdown a bot whose ready was not accepted may go, since it is not bound to
        // that round; one whose ready was accepted plays on to the end.
        if (w.InRound() && !(w.Countdown() && !w.ReadyAccepted())) return;  // finish the round first
        if (w.RoomID() != 0 && !leaveTried_) {
            schedule(Act::kLeave);
            return;
        }
        finished_ = true;
        return;
    }
    if (w.RoomID() == 0) {
        schedule(Act::kJoin);
    } else if (canReady && !w.ReadyAccepted() && !readyRequested_) {
        schedule(Act::kReady);
    }
}

}  // namespace qznn::bots
