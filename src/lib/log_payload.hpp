// What the log shows of a client's frame or body (or any text a peer sent): secrets masked and
// the length bounded. Every line that logs such text goes through Payload, so no password or
// token reaches the log in the clear and no client can flood it.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace qznn::lib::log {

// What logs show in place of a secret.
inline constexpr std::string_view kMask = "******";
// Logged payloads are cut to this many bytes (then the original length is stated).
inline constexpr std::size_t kPayloadLimit = 1024;

// Masks, in place, the value of every member named "token" or "passwd" (in any letter case: the
// frame readers match keys so), at any depth and inside string values that hold JSON text
// themselves (a perform frame's body). An empty string stays empty: it shows nothing. Numbers too
// large for a double become null, so the document still serialises as JSON.
void MaskSecrets(boost::json::value& doc);

// text for a log line. JSON text is masked as MaskSecrets does and written back as JSON; any
// other text has the value after each "token" or "passwd" (followed by ':' or '=') masked. Past
// kPayloadLimit bytes the text is cut, on a character boundary, and ends
// "...(cut, N bytes)" with N the length of text.
std::string Payload(std::string_view text);

// Binary bytes for a log line: the hex digits of the first kPayloadLimit / 2 bytes, then, when
// there are more, "...(cut, N bytes)" with N the length of bytes.
std::string PayloadHex(std::string_view bytes);

}  // namespace qznn::lib::log
