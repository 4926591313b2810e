// Client frame decoding: Base64, AES-128-CBC with the key as IV, the padding-count rule and the
// JSON of the frame, through the gateway's own entry point. The first input byte picks the layer
// the rest of the input reaches, so that random bytes also get past Base64 and AES.
#include "gateway/codec.hpp"
#include "lib/aes.hpp"
#include "lib/encoding.hpp"
#include "lib/json_bind.hpp"
#include "lib/log.hpp"
#include "lib/log_payload.hpp"

#include <boost/json/value.hpp>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace qznn;

const std::optional<std::string> kKey = std::string("k9Qz7vN2mX4pL8sT");

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

// Decodes like the read loop does: a FrameFault is a dropped frame, anything else escaping is a bug.
std::string decode(std::string_view message, const std::optional<std::string>& key, gateway::ParsedMsg& out) {
    try {
        return gateway::parseMsg(message, key, out).Message();
    } catch (const gateway::FrameFault&) {
        return "frame fault";
    }
}

bool secretKey(std::string_view k) {
    auto lower = [](std::string_view t) {
        std::string out(t);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    return lower(k) == "token" || lower(k) == "passwd";
}

// No token or passwd member keeps a value other than the mask, an empty text or null, at any depth
// or inside string values that are JSON themselves (as deep as the masking looks).
bool allSecretsMasked(const boost::json::value& v, int nesting = 0) {
    if (v.is_object()) {
        for (const auto& m : v.get_object()) {
            if (secretKey(m.key())) {
                const auto& x = m.value();
                if (!x.is_null() &&
                    !(x.is_string() && (x.get_string().empty() || x.get_string() == lib::log::kMask)))
                    return false;
            } else if (!allSecretsMasked(m.value(), nesting)) {
                return false;
            }
        }
    } else if (v.is_array()) {
        for (const auto& item : v.get_array())
            if (!allSecretsMasked(item, nesting)) return false;
    } else if (v.is_string() && nesting < 4) {
        const lib::Result<boost::json::value> inner = lib::ParseJson(std::string_view(v.get_string()));
        if (inner && (inner->is_object() || inner->is_array())) return allSecretsMasked(*inner, nesting + 1);
    }
    return true;
}

// What the read loop logs for a decoded frame must never show a token or a password, and stays
// within the logged length.
void checkMasking(const std::string& body) {
    const std::string shown = lib::log::Payload(body);
    if (shown.size() > lib::log::kPayloadLimit + 40) fail("logged payload longer than the limit");
    lib::Result<boost::json::value> doc = lib::ParseJson(body);
    if (!doc) return;
    lib::log::MaskSecrets(*doc);
    if (!allSecretsMasked(*doc)) fail("a secret survived masking");
    if (shown.size() < lib::log::kPayloadLimit) {
        const lib::Result<boost::json::value> back = lib::ParseJson(shown);
        if (!back) fail("a short masked frame is not JSON");
        if (!allSecretsMasked(*back)) fail("a secret survived in the logged text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Decoding errors are logged; keep them off the fuzzer's output (stdout is closed by the runner).
    lib::log::Init({.json = false, .level = "error", .file = "", .console = false, .clock = {}});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    gateway::ParsedMsg out;
    switch (data[0] % 4) {
        case 0:  // the raw message of an encrypted connection
            decode(rest, kKey, out);
            break;
        case 1: {  // valid Base64 of arbitrary cipher text: reaches the block and padding rules
            const std::string cipher(rest);
            if (decode(lib::Base64Encode(cipher), kKey, out).empty() && out.body.size() > cipher.size())
                fail("decrypted text longer than its cipher text");
            break;
        }
        case 2: {  // a frame as a client sends it: the plain text must come back unchanged
            const lib::Result<std::string> cipher = lib::AesEncrypt(rest, *kKey);
            if (!cipher) fail("encryption refused a 16-byte key");
            const std::string message = lib::Base64Encode(*cipher);
            const lib::Result<std::string> back = lib::Base64Decode(message);
            if (!back || *back != *cipher) fail("Base64 round trip");
            const std::string err = decode(message, kKey, out);
            if (err == "frame fault") fail("a well-padded frame was dropped");
            if (out.body != rest) fail("decrypted frame differs from what was sent");
            if (err.empty()) checkMasking(out.body);
            break;
        }
        default:  // a debug connection: plain JSON
            if (decode(rest, std::nullopt, out).empty()) checkMasking(out.body);
            break;
    }
    return 0;
}
