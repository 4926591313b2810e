/*
 * Builds the frames a client sends and takes apart the pushes it receives. The JSON builders give
 * plain text, which the caller passes through EncryptFrame when the connection is encrypted;
 * DecodePush goes the other way for pushes, which are only unpacked, not decrypted. Bad arguments
 * to the encrypting functions throw, while a malformed push comes back as an error value.
 */
#include "frame_codec.hpp"

#include "lib/aes.hpp"
#include "lib/encoding.hpp"
#include "lib/gzip.hpp"

#include <cstdio>
#include <stdexcept>

namespace qznn::client {
namespace {

std::string encrypt(std::string_view plain, std::string_view key) {
    lib::Result<std::string> cipher = lib::AesEncrypt(plain, key);
    if (!cipher) throw std::invalid_argument("frame encryption failed: " + cipher.error().Message());
    return *cipher;
}

}  // namespace

std::string EncryptFrame(std::string_view plain, std::string_view key) {
    return lib::Base64Encode(encrypt(plain, key));
}

std::string EncryptRawBlocks(std::string_view plain, std::string_view key) {
    if (plain.size() % lib::kAesBlockSize != 0)
        throw std::invalid_argument("raw blocks must be whole blocks");
    // In CBC a block depends only on what precedes it, so dropping the padding block leaves the
    // cipher text of exactly the given blocks.
    std::string cipher = encrypt(plain, key);
    // Whole-block input gains a full padding block: 32 bytes encrypt to 48, and the cut back to 32
    // removes just that block.
    cipher.resize(plain.size());
    return lib::Base64Encode(cipher);
}

lib::Result<Push> DecodePush(std::string_view frame) {
    auto fail = [](std::string text) { return lib::Error::Invalid(std::move(text)); };
    if (frame.empty()) return fail("empty push frame");
    Push push;
    push.dataType = static_cast<std::uint8_t>(frame[0]);
    std::string body(frame.substr(1));
    if (push.dataType == 2) {
        lib::Result<std::string> plain = lib::Gunzip(body);
        if (!plain) return plain.error().Prefixed("push frame is not gzip: ");
        body = std::move(*plain);
    } else if (push.dataType != 0) {
        return fail("unknown data type " + std::to_string(push.dataType));
    }
    // Checked after unpacking, because a valid gzip body can expand to nothing. A kind byte alone
    // is accepted and leaves `data` empty.
    if (body.empty()) return fail("push frame without a kind byte");
    push.kind = static_cast<std::uint8_t>(body[0]);
    push.data = body.substr(1);
    return push;
}

std::string JsonQuote(std::string_view s) {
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

std::string ConnectFrame(std::string_view token, std::string_view once) {
    return R"({"type":"connect","token":)" + JsonQuote(token) + R"(,"once":)" + JsonQuote(once) + "}";
}

std::string PingFrame() {
    return R"({"type":"ping"})";
}

// The body is embedded as a JSON string, not as an object: {"a":1} is sent as "{\"a\":1}".
std::string PerformFrame(std::string_view name, std::string_view body, std::string_view once) {
    return R"({"type":"perform","version":"1","name":)" + JsonQuote(name) + R"(,"body":)" + JsonQuote(body) +
           R"(,"token":"","once":)" + JsonQuote(once) + "}";
}

}  // namespace qznn::client
