#include "e2e/ws_client.hpp"

#include "lib/aes.hpp"
#include "lib/encoding.hpp"
#include "lib/gzip.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>

namespace qznn::e2e {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

std::string jsonQuote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string encrypt(std::string_view plain, std::string_view key) {
    lib::AesError error;
    std::optional<std::string> cipher = lib::AesEncrypt(plain, key, &error);
    if (!cipher) throw std::invalid_argument("test frame encryption failed: " + error.text);
    return *cipher;
}

}  // namespace

std::string EncryptFrame(std::string_view plain, std::string_view key) {
    return lib::Base64Encode(encrypt(plain, key));
}

std::string EncryptRawBlocks(std::string_view plain, std::string_view key) {
    if (plain.size() % lib::kAesBlockSize != 0) throw std::invalid_argument("raw blocks must be whole blocks");
    // In CBC a block depends only on what precedes it, so dropping the padding block leaves the
    // cipher text of exactly the given blocks.
    std::string cipher = encrypt(plain, key);
    cipher.resize(plain.size());
    return lib::Base64Encode(cipher);
}

WsClient::WsClient(std::uint16_t port, std::string aesKey, std::string target)
    : key_(std::move(aesKey)), ws_(io_) {
    tcp::resolver resolver(io_);
    beast::get_lowest_layer(ws_).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    ws_.binary(false);
}

WsClient::~WsClient() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
}

bool WsClient::write(std::string_view payload, bool binary) {
    if (closed_) return false;
    ws_.binary(binary);
    bool done = false;
    beast::error_code result;
    ws_.async_write(boost::asio::buffer(payload.data(), payload.size()), [&](beast::error_code ec, std::size_t) {
        result = ec;
        done = true;
    });
    if (!runUntil(done, 5s) || result) {
        closed_ = closed_ || result.failed();
        return false;
    }
    return true;
}

bool WsClient::Send(std::string_view plain) {
    return key_.empty() ? write(plain, false) : write(EncryptFrame(plain, key_), false);
}

bool WsClient::SendRaw(std::string_view payload, bool binary) { return write(payload, binary); }

bool WsClient::SendConnect(std::string_view token, std::string_view once) {
    return Send(R"({"type":"connect","token":)" + jsonQuote(token) + R"(,"once":)" + jsonQuote(once) + "}");
}

bool WsClient::SendPing() { return Send(R"({"type":"ping"})"); }

bool WsClient::SendPerform(std::string_view name, std::string_view body, std::string_view once) {
    return Send(R"({"type":"perform","version":"1","name":)" + jsonQuote(name) + R"(,"body":)" + jsonQuote(body) +
                R"(,"token":"","once":)" + jsonQuote(once) + "}");
}

bool WsClient::runUntil(const bool& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        io_.restart();
        io_.run_one_for(deadline - now);
    }
    return true;
}

std::optional<Push> WsClient::Next(std::chrono::milliseconds timeout) {
    if (closed_) return std::nullopt;
    if (!reading_) {
        reading_ = true;
        readDone_ = false;
        buffer_.clear();
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            readError_ = ec;
            readDone_ = true;
        });
    }
    // A read that times out stays pending; the next call waits on it again.
    if (!runUntil(readDone_, timeout)) return std::nullopt;
    reading_ = false;
    if (readError_) {
        closed_ = true;
        return std::nullopt;
    }
    std::string frame = beast::buffers_to_string(buffer_.data());
    if (frame.empty()) throw std::runtime_error("empty push frame");
    Push push;
    push.dataType = static_cast<std::uint8_t>(frame[0]);
    std::string body = frame.substr(1);
    if (push.dataType == 2) {
        std::string err;
        auto plain = lib::Gunzip(body, &err);
        if (!plain) throw std::runtime_error("push frame is not gzip: " + err);
        body = std::move(*plain);
    }
    if (body.empty()) throw std::runtime_error("push frame without a kind byte");
    push.kind = static_cast<std::uint8_t>(body[0]);
    push.data = body.substr(1);
    return push;
}

bool WsClient::WaitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        Next(left);
    }
    return true;
}

}  // namespace qznn::e2e
