#include "push/frame.hpp"

#include "game.pb.h"

#include "lib/gzip.hpp"
#include "lib/log.hpp"
#include "lib/log_payload.hpp"
#include "push/list_pieces.hpp"

#include <fmt/format.h>
#include <boost/stacktrace/stacktrace.hpp>
#include <boost/system/errc.hpp>

#include <exception>
#include <iterator>
#include <optional>

namespace qznn::push {

namespace {
constexpr std::size_t kStackCut = 10240;
}  // namespace

void LogPanic(std::string_view what) {
    QLOG_ERROR("{}", what);
    // Raw frame addresses only: resolving names runs addr2line for every frame, seconds per
    // report, and faults are reported on I/O threads (any client can cause one with a malformed
    // frame) and under the bus lock. The addresses resolve offline against the binary.
    const boost::stacktrace::stacktrace stack;
    std::string text;
    // The size is tested before a line is added, so the last line may run past the cut; the resize
    // below trims it.
    for (std::size_t i = 0; i < stack.size() && text.size() < kStackCut; ++i) {
        fmt::format_to(std::back_inserter(text), "{:2}# {}\n", i, stack[i].address());
    }
    if (text.size() > kStackCut) text.resize(kStackCut);
    QLOG_ERROR("panic stack info {}", text);
}

lib::Result<Connection::Frame> BuildFrame(std::uint32_t notifyType, std::string_view data) {
    const char kind = static_cast<char>(notifyType & 0xffu);
    if (data.size() + 1 > kGzipAbove) {
        std::string body;
        body.reserve(data.size() + 1);
        body.push_back(kind);
        body.append(data);
        std::string frame;
        if (std::optional<ListFields> lists = ListsOf(notifyType, body)) {
            // The lobby's lists: their compressed pieces are shared with the bodies before.
            frame.push_back(static_cast<char>(gameproto::DataTypeGZip));
            if (lib::Error err = ListPieceCache::Shared().AppendGzip(frame, body, *lists)) return err;
        } else {
            lib::Result<std::string> gz = lib::GZIPEn(body);
            if (!gz) return gz.error();
            frame.reserve(gz->size() + 1);
            frame.push_back(static_cast<char>(gameproto::DataTypeGZip));
            frame.append(*gz);
        }
        return Connection::Frame(std::make_shared<const std::string>(std::move(frame)));
    }
    std::string frame;
    frame.reserve(data.size() + 2);
    frame.push_back(static_cast<char>(gameproto::DataTypeNormal));
    frame.push_back(kind);
    frame.append(data);
    return Connection::Frame(std::make_shared<const std::string>(std::move(frame)));
}

Msg SharedFrameMsg(std::uint32_t notifyType, std::string bytes) {
    return Msg{0, 0, notifyType, MakeData(std::move(bytes)), std::make_shared<SharedFrame>()};
}

lib::Result<Connection::Frame> FrameOf(const Msg& msg) {
    if (!msg.Frame) return BuildFrame(msg.NotifyType, msg.View());
    // Concurrent callers wait here until the first has built the frame. An error result is kept
    // and returned to later callers too, whereas an exception leaves the flag unset, so the next
    // call builds again.
    std::call_once(msg.Frame->once, [&] { msg.Frame->built = BuildFrame(msg.NotifyType, msg.View()); });
    return msg.Frame->built;
}

namespace {

template <class Build>
void sendBuilt(const ConnectionPtr& conn, std::uint64_t userId, Build&& build, Connection::SendDone done) {
    try {
        lib::Result<Connection::Frame> built = build();
        if (!built) {
            QLOG_ERROR("gzip of a push for user {}: {}", userId, built.error().Message());
            // Runs on the calling thread before SendMsg returns, not on the connection's executor.
            if (done) done(boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
            return;
        }
        // A second reference to the same bytes, taken before `built` is moved from, keeps them
        // alive for the log line in the completion.
        Connection::Frame frame = *built;
        conn->Send(std::move(*built), [userId, frame = std::move(frame),
                                       done = std::move(done)](const boost::system::error_code& ec) {
            // A snapshot runs to megabytes: the line shows the frame's first bytes only.
            if (ec) QLOG_ERROR("{}_{}_{}", ec.message(), userId, lib::log::PayloadHex(*frame));
            if (done) done(ec);
        });
    } catch (const std::exception& e) {
        LogPanic(e.what());
        if (done) done({});
    } catch (...) {
        LogPanic("unknown failure");
        if (done) done({});
    }
}

}  // namespace

void SendMsg(const ConnectionPtr& conn, std::uint64_t userId, std::uint32_t notifyType, std::string_view data,
             Connection::SendDone done) {
    const auto build = [&] { return BuildFrame(notifyType, data); };
    sendBuilt(conn, userId, build, std::move(done));
}

}  // namespace qznn::push
