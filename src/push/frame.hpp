// Framing and the one direct write of a push.
//
// Frame: byte 0 the data type, then the body. Body: the low 8 bits of the notify type, then the
// data. A body longer than kGzipAbove bytes is replaced by its gzip stream (level 9) and the data
// type becomes DataTypeGZip; otherwise it goes as it is with DataTypeNormal.
#pragma once

#include "lib/error.hpp"
#include "push/connection.hpp"
#include "push/msg.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qznn::push {

inline constexpr std::size_t kGzipAbove = 1024;

// The frame, or the compressor's error.
lib::Result<Connection::Frame> BuildFrame(std::uint32_t notifyType, std::string_view data);

struct SharedFrame {
    std::once_flag once;
    lib::Result<Connection::Frame> built;
};
// A message whose frame its recipients share (Msg::Frame): for one message fired to many users.
Msg SharedFrameMsg(std::uint32_t notifyType, std::string bytes);
// The message's frame: its shared one (built on the first call), or one of its own.
lib::Result<Connection::Frame> FrameOf(const Msg& msg);

// Frames `data` and hands it to `conn`. A compression or write failure is logged at error level
// (the write failure with the user id and the frame's bytes) and passed to `done`; a fault while
// framing is logged with its stack and counts as sent. Never blocks.
void SendMsg(const ConnectionPtr& conn, std::uint64_t userId, std::uint32_t notifyType, std::string_view data,
             Connection::SendDone done = {});

// Logs a caught fault, then "panic stack info" with the current stack as raw frame addresses, cut
// to 10240 bytes. Cheap enough for an I/O thread or a held lock: no symbol look-up.
void LogPanic(std::string_view what);

}  // namespace qznn::push
