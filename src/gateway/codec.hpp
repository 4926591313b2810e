// Decoding of client frames: Base64 text of AES-128-CBC cipher text carrying a JSON object, or,
// on a debug connection, the JSON text itself.
#pragma once

#include "lib/error.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qznn::gateway {

// The member every client frame carries.
struct BaseReq {
    std::string Type;
};

// A frame that cannot be decoded but must not end the connection (cipher text not a whole number
// of blocks, nothing decrypted, a padding count past the text, as a frame sealed with another key
// gives): thrown to the per-frame guard, which logs it as a warning, without a stack, and drops
// the frame.
class FrameFault : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// AES-128-CBC decryption with the key as the initial vector. The last byte n of the plain text
// says how many bytes to cut; the cut bytes are not looked at and n = 0 cuts nothing. Returns the
// plain text, or the error for a key that is not 16 bytes; throws FrameFault as above.
lib::Result<std::string> AesDecrypt(std::string_view cipher, std::string_view key);

struct ParsedMsg {
    BaseReq req;
    std::string body;  // the whole plain JSON text
};

// Decodes one message with the connection's frame key (none: the message is the plain text).
// A Base64 or key error is logged here and returned; a JSON error is returned unlogged. `out.body`
// holds the plain text once it is decrypted, also when its JSON is refused.
lib::Error parseMsg(std::string_view message, const std::optional<std::string>& key, ParsedMsg& out);

// The frame key of a connection: none exactly when `debugAuthSetting` is not empty and equals the
// first "debug_auth" query value (compared in constant time); otherwise `aesKey`.
std::optional<std::string> ChooseFrameKey(std::string_view aesKey, std::string_view debugAuthSetting,
                                          std::string_view debugAuthQuery);

}  // namespace qznn::gateway
