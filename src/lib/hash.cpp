// The low-level SHA-256 calls are deprecated in OpenSSL 3 but remain its fastest path.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "lib/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>

namespace qznn::lib {
namespace {

// Fetched once: an implicit fetch per call is what makes OpenSSL 3's digest calls slow.
const EVP_MD* md5() {
    // Initialisation of a function-local static is thread-safe and happens once. A failed fetch is
    // stored as null and not retried, so later calls throw as well.
    static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "MD5", nullptr),
                                                                    &EVP_MD_free);
    if (!md) throw std::runtime_error("MD5 is not available in this OpenSSL");
    return md.get();
}

// Gives 0 to 15 for a digit of either case, and -1 for any other character, which callers must
// test before using the value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The caller provides at least 32 writable bytes at out; nothing here checks that.
void Sha256Into(const uint8_t* data, std::size_t size, uint8_t* out) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data, size);
    SHA256_Final(out, &ctx);
}

Sha256Digest KeyDataSHA256(std::span<const uint8_t> data) {
    Sha256Digest out;
    Sha256Into(data.data(), data.size(), out.data());
    return out;
}

Sha256Digest KeyDataSHA256(std::string_view data) {
    Sha256Digest out;
    Sha256Into(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out.data());
    return out;
}

// Feeds both parts into one running hash, which gives the digest of the joined bytes without
// allocating a buffer for them. The boundary leaves no trace: "ab" with "c" hashes the same as "a"
// with "bc".
Sha256Digest Sha256Concat(std::span<const uint8_t> first, std::span<const uint8_t> second) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, first.data(), first.size());
    SHA256_Update(&ctx, second.data(), second.size());
    Sha256Digest out;
    SHA256_Final(out.data(), &ctx);
    return out;
}

Md5Digest Md5Bytes(std::string_view text) {
    Md5Digest out;
    unsigned int length = 0;
    // The length check confirms that the digest filled the whole array.
    if (EVP_Digest(text.data(), text.size(), out.data(), &length, md5(), nullptr) != 1 ||
        length != out.size())
        throw std::runtime_error("MD5 digest failed");
    return out;
}

std::string GetMD5HashString(std::string_view text) {
    return HexEncode(Md5Bytes(text));
}

std::string HexEncode(std::span<const uint8_t> data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(data.size() * 2, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // High nibble first: 0xAF becomes "af".
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0f];
    }
    return out;
}

std::optional<std::vector<uint8_t>> HexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    // Empty text is valid and yields an empty vector, not nullopt.
    std::vector<uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hexValue(text[2 * i]);
        int lo = hexValue(text[2 * i + 1]);
        // Tested before the digits are combined, because -1 would otherwise blend into a plausible
        // byte.
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

// Accepts upper and lower case. A length of 0 matches only empty text.
bool IsHexOfLength(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (hexValue(c) < 0) return false;
    return true;
}

bool SecretEquals(std::string_view a, std::string_view b) {
    // Comparing digests keeps the time independent of the lengths as well.
    const Sha256Digest da = KeyDataSHA256(a);
    const Sha256Digest db = KeyDataSHA256(b);
    // CRYPTO_memcmp examines all the bytes wherever the first difference lies, while an ordinary
    // comparison may return early and reveal its position through timing.
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace qznn::lib
