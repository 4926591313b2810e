#include "gateway/ws_session.hpp"

#include "gateway/actions.hpp"
#include "gateway/auth.hpp"
#include "gateway/codec.hpp"
#include "gateway/on_workers.hpp"
#include "lib/config.hpp"
#include "lib/detached.hpp"
#include "lib/log.hpp"
#include "lib/log_payload.hpp"
#include "lib/metrics.hpp"
#include "push/frame.hpp"
#include "push/ws_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qznn::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Stream = push::WsConnection::Stream;

// A step's outcome is the reason the read loop ends (a lib::Error), none while it goes on.

// The upgrade's write buffer, 5096 bytes as the protocol has it (not a typo for 4096). With the
// stream's auto-fragment on, it is only the largest frame a push is cut into; clients join the
// fragments of a message, so no round size would change anything they see.
constexpr std::size_t kWriteBufferBytes = 5096;

// The first read of a message asks for at most this much: an idle connection waits in that read,
// and the stream's own choice (a whole TCP frame, 1536 bytes) would be held by every idle
// connection on top of the stream's buffer. A client's frames are a few hundred bytes; the rest of
// a longer message is read in the stream's own sizes.
constexpr std::size_t kFirstReadBytes = 256;

std::mutex g_timeoutsMu;
WsTimeouts g_timeouts;

// One connection's read loop. An idle connection holds no coroutine frame: it waits in a plain
// read whose handler keeps the session alive, and a coroutine runs only while a message is handled
// (the frames of the handshake, the loop and the wait came to more than the stream itself). The
// next read begins once the message before it is handled, so frames are handled strictly in order;
// every handler runs on the stream's strand.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(std::shared_ptr<const Business> business, std::shared_ptr<Stream> ws,
            std::optional<std::string> key, WsTimeouts timeouts)
        : business_(std::move(business)),
          ws_(std::move(ws)),
          key_(std::move(key)),
          timeouts_(timeouts),
          conn_(std::make_shared<push::WsConnection>(ws_)) {}

    void Start() {
        lib::metrics::ConnectionOpened();
        readMessage(false);
    }

  private:
    // One whole message into buffer_, read by pieces. Until the connection has a user every wait
    // is bounded; once a message has begun its remainder must follow within the message
    // time-out. The deadlines are the TCP stream's, which closes the connection when one passes.
    void readMessage(bool begun) {
        auto& tcp = beast::get_lowest_layer(*ws_);
        if (!begun) {
            if (!ctx_) {
                tcp.expires_after(timeouts_.anonymousIdle);
            } else {
                tcp.expires_never();
            }
        }
        ws_->async_read_some(buffer_, begun ? 0 : kFirstReadBytes,
                             [self = shared_from_this(), begun](beast::error_code ec, std::size_t) {
                                 self->onRead(ec, begun);
                             });
    }

    void onRead(const beast::error_code& ec, bool begun) {
        if (ec) {
            // A close handshake is how every browser leaves: nothing an operator must look at.
            if (ec == websocket::error::closed) {
                QLOG_DEBUG("read:{}", ec.message());
                closeReason_ = "client_closed";
            } else {
                QLOG_ERROR("read:{}", ec.message());
                closeReason_ = "read_error";
            }
            spawn(finish(shared_from_this(), lib::Error::Other(ec.message())));
            return;
        }
        if (!ws_->is_message_done()) {
            if (!begun && ctx_) beast::get_lowest_layer(*ws_).expires_after(timeouts_.message);
            readMessage(true);
            return;
        }
        beast::get_lowest_layer(*ws_).expires_never();
        spawn(handle(shared_from_this()));
    }

    void spawn(asio::awaitable<void> task) {
        asio::co_spawn(ws_->get_executor(), std::move(task), lib::LogEscape{"websocket connection"});
    }

    // Plain function coroutines, so the session they keep alive lives in their frames.
    static asio::awaitable<void> handle(std::shared_ptr<Session> self) {
        lib::Error stop = co_await self->guardedStep();
        if (stop) {
            co_await finish(std::move(self), std::move(stop));
        } else {
            self->readMessage(false);
        }
    }

    static asio::awaitable<void> finish(std::shared_ptr<Session> self, lib::Error stop) {
        QLOG_INFO("close: {}, err:{}", DescribeContext(self->ctx_), stop.Message());
        std::string noBody;
        if (lib::Error err =
                co_await GameDisconnect(*self->business_, self->conn_, std::move(noBody), self->ctx_))
            QLOG_ERROR("{}", err.Message());
        self->conn_->Close();
        // Counted open until its disconnect is handled: who waits for no open connection (the
        // drain, tests) waits for the disconnects too.
        lib::metrics::ConnectionClosed(self->closeReason_);
    }

    // A fault escaping one frame drops that frame only; the loop reads the next one.
    asio::awaitable<lib::Error> guardedStep() {
        try {
            co_return co_await step();
        } catch (const FrameFault& e) {
            // A frame sealed with another key, or cut short: the client's fault, not the server's.
            QLOG_WARN("{}", e.what());
        } catch (const std::exception& e) {
            push::LogPanic(e.what());
        } catch (...) {
            push::LogPanic("unknown fault");
        }
        releaseBuffer();
        co_return lib::Error();
    }

    // Frames are small and most connections sit idle between them: the read buffer is given
    // back after each one rather than kept at its largest size.
    void releaseBuffer() {
        buffer_.clear();
        buffer_.shrink_to_fit();
    }

    asio::awaitable<lib::Error> step() {
        ParsedMsg msg;
        lib::Error parseErr = parseMsg(beast::buffers_to_string(buffer_.data()), key_, msg);
        releaseBuffer();
        if (parseErr) {
            QLOG_ERROR("{}", parseErr.Message());
            closeReason_ = "bad_frame";
            co_return parseErr;
        }
        const std::string& type = msg.req.Type;
        if (type != "ping") QLOG_INFO("new msg income:{}", type);

        lib::Error err;
        std::string body = msg.body;
        const auto start = std::chrono::steady_clock::now();
        std::string_view shownType = "unknown";
        if (type == "connect" || type == "perform" || type == "ping" || type == "disconnect")
            shownType = type;
        if (type == "connect") {
            HandleFunc handler = ConnectUnlessOverloaded(business_);
            AuthOutcome auth =
                co_await GameAuthMiddleware(*business_, conn_, std::move(body), std::move(handler));
            ctx_ = std::move(auth.ctx);
            err = std::move(auth.err);
        } else if (type == "perform") {
            err = co_await Perform(*business_, conn_, std::move(body), ctx_);
        } else if (type == "ping") {
            err = co_await GamePingMessage(*business_, conn_, std::move(body), ctx_);
        } else if (type == "disconnect") {
            co_await GameDisconnect(*business_, conn_, std::move(body), ctx_);
            lib::metrics::GatewayRequest(shownType, true, std::chrono::steady_clock::now() - start);
            closeReason_ = "disconnect";
            co_return lib::Error::Other("disconnect");
        }
        lib::metrics::GatewayRequest(shownType, !err, std::chrono::steady_clock::now() - start);
        if (err) {
            QLOG_ERROR("{} 消息:{}", err.Message(), lib::log::Payload(msg.body));
            co_return lib::Error();
        }
        if (ctx_ && !business_->userIsOnline(ctx_->userModel.ID)) {
            closeReason_ = "offline";
            co_return lib::Error::Other("用户掉线");
        }
        co_return lib::Error();
    }

    std::shared_ptr<const Business> business_;
    std::shared_ptr<Stream> ws_;
    std::optional<std::string> key_;
    WsTimeouts timeouts_;
    std::shared_ptr<push::WsConnection> conn_;
    beast::flat_buffer buffer_;
    ConnCtx ctx_;
    const char* closeReason_ = "read_error";  // the closed-connections counter's label
};

asio::awaitable<void> serve(std::shared_ptr<const Business> business, std::shared_ptr<Stream> ws,
                            http::HttpRequest request) {
    try {
        const WsTimeouts timeouts = Timeouts();
        beast::get_lowest_layer(*ws).expires_after(timeouts.handshake);
        ws->read_message_max(kReadLimit);
        ws->write_buffer_bytes(kWriteBufferBytes);
        websocket::permessage_deflate deflate;
        deflate.server_enable = false;
        ws->set_option(deflate);
        ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        beast::error_code ec;
        co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            lib::log::Plain("upgrade:" + ec.message());
            co_return;
        }
        std::optional<std::string> key =
            ChooseFrameKey(lib::config::GetString("ws.aes_key"), lib::config::GetString("ws.debug_auth"),
                           http::QueryValue(request.target(), "debug_auth").value_or(""));
        // The loop goes on without this coroutine, whose frame (the request among it) is freed.
        std::make_shared<Session>(std::move(business), ws, std::move(key), timeouts)->Start();
    } catch (const std::exception& e) {
        push::LogPanic(e.what());
    } catch (...) {
        push::LogPanic("unknown fault");
    }
}

// A plain function coroutine, so its parameters live in its frame (a capturing lambda coroutine
// would keep only a pointer to the lambda).
asio::awaitable<void> start(std::shared_ptr<const Business> business, beast::tcp_stream stream,
                            http::HttpRequest request) {
    auto ws = std::make_shared<Stream>(std::move(stream));
    // The loop runs on the stream's strand, where the connection's writes run too. It is not
    // awaited: the HTTP session that called us then ends, and its coroutine frame, read buffer
    // and moved-from stream are freed instead of living as long as the WebSocket.
    asio::awaitable<void> loop = serve(std::move(business), ws, std::move(request));
    asio::co_spawn(ws->get_executor(), std::move(loop), lib::LogEscape{"websocket connection"});
    co_return;
}

}  // namespace

http::UpgradeHandler Index(Business business) {
    auto shared = std::make_shared<const Business>(std::move(business));
    return [shared](beast::tcp_stream stream, http::HttpRequest request) {
        return start(shared, std::move(stream), std::move(request));
    };
}

lib::Error ValidateConfig() {
    const std::size_t size = lib::config::GetString("ws.aes_key").size();
    if (size != 16)
        return lib::Error::Invalid(fmt::format("ws.aes_key must be 16 bytes (an AES-128 key), not {}", size));
    return {};
}

void SetTimeouts(const WsTimeouts& timeouts) {
    std::lock_guard lock(g_timeoutsMu);
    g_timeouts = timeouts;
}

WsTimeouts Timeouts() {
    std::lock_guard lock(g_timeoutsMu);
    return g_timeouts;
}

}  // namespace qznn::gateway
