/*
 * Supplies the gateway secret, looked up in the configuration on each call, with one random value
 * per process as the fallback.
 */
#include "wire/secret.hpp"

#include "lib/config.hpp"
#include "lib/hash.hpp"
#include "lib/log.hpp"

#include <openssl/rand.h>

#include <array>

namespace qznn::wire {
namespace {

std::string randomSecret() {
    std::array<uint8_t, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        QLOG_FATAL("cannot make the gateway secret: no random bytes from OpenSSL");
    }
    // The 32 random bytes become 64 hex digits, plain text that fits an HTTP header.
    return lib::HexEncode(bytes);
}

}  // namespace

std::string GatewaySecret() {
    std::string configured = lib::config::GetString("bs.secret");
    if (!configured.empty()) return configured;
    // Never destroyed: requests may still be served while the process exits.
    static const std::string* made = new std::string(randomSecret());
    return *made;
}

}  // namespace qznn::wire
