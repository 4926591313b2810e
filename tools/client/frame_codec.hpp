// What a game client speaks on /connect, shared by the bots and the whole-server tests: its own
// frames (Base64 of AES-128-CBC with PKCS#7 padding, the key as IV; plain JSON on a debug
// connection) and the server's pushes (a data-type byte, then the kind byte and the message,
// gzip-compressed as a whole for data type 2). Pure functions, safe from any thread.
#pragma once

#include "lib/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qznn::client {

// One server push, with a gzip body already expanded.
struct Push {
    std::uint8_t dataType = 0;  // as sent: 0 plain, 2 gzip
    std::uint8_t kind = 0;      // the notify type's low 8 bits
    std::string data;           // the message bytes
};

// Base64(AES-128-CBC(PKCS#7(plain))) with the key as IV. Throws std::invalid_argument for a key
// that is not 16 bytes.
std::string EncryptFrame(std::string_view plain, std::string_view key);
// Base64(AES-128-CBC(plain)) of text whose length is a multiple of 16, with no padding added
// (for frames that test the server's padding rule).
std::string EncryptRawBlocks(std::string_view plain, std::string_view key);

// Decodes one binary push frame; an Invalid error says why it is malformed.
lib::Result<Push> DecodePush(std::string_view frame);

// A JSON string literal of s.
std::string JsonQuote(std::string_view s);

// The plain text of the frames a client sends.
std::string ConnectFrame(std::string_view token, std::string_view once);
std::string PingFrame();
std::string PerformFrame(std::string_view name, std::string_view body, std::string_view once);

}  // namespace qznn::client
