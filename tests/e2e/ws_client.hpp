// A game client for tests: one WebSocket connection to /connect on loopback that sends frames as
// the real client does (Base64 of AES-128-CBC with PKCS#7 padding, key as IV; or plain JSON on a
// debug connection) and reads the server's pushes.
//
// Single-threaded: each call runs the client's own io_context until its operation completes or
// the time-out passes. Not thread-safe.
#pragma once

#include "client/frame_codec.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qznn::e2e {

using namespace std::chrono_literals;

// The frame codec lives in tools/client, shared with the bots.
using client::EncryptFrame;
using client::EncryptRawBlocks;
using client::Push;

class WsClient {
  public:
    // Opens ws://127.0.0.1:port<target>. aesKey empty: frames go as plain text. Throws on failure.
    WsClient(std::uint16_t port, std::string aesKey, std::string target = "/connect");
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Sends the plain text as one frame, encrypted when the client has a key. False if the
    // connection is gone.
    bool Send(std::string_view plain);
    // Sends the payload exactly as given.
    bool SendRaw(std::string_view payload, bool binary = false);

    // Sends the payload as the first fragment of a message that is never finished.
    bool SendFragment(std::string_view payload);

    bool SendConnect(std::string_view token, std::string_view once = "c1");
    bool SendPing();
    bool SendPerform(std::string_view name, std::string_view body, std::string_view once);

    // The next push, or nullopt when none arrives in time or the connection closed.
    std::optional<Push> Next(std::chrono::milliseconds timeout = 5s);
    // Waits until the server ends the connection; frames arriving meanwhile are dropped. True when
    // it ended within the time-out.
    bool WaitClosed(std::chrono::milliseconds timeout = 5s);
    bool Closed() const { return closed_; }
    // Closes as a browser does, with a close frame (code 1000); true once the server has answered
    // it with its own.
    bool Close();

  private:
    bool write(std::string_view payload, bool binary, bool last = true);
    bool runUntil(const bool& done, std::chrono::milliseconds timeout);

    std::string key_;
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer buffer_;
    bool reading_ = false;
    bool readDone_ = false;
    boost::system::error_code readError_;
    bool closed_ = false;
};

}  // namespace qznn::e2e
