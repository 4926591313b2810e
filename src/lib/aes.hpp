// AES-128-CBC for client frames, on OpenSSL EVP. The 16-byte key is also the initial vector (what
// the clients do). Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qznn::lib {

enum class AesErrc {
    kInvalidKey,       // the key is not 16 bytes
    kNotFullBlocks,    // cipher text length is not a multiple of 16
    kEmptyPlainText,   // nothing to read the padding count from
    kPaddingTooLarge,  // the padding count exceeds the plain text
    kCipherFailure,    // OpenSSL refused
};

struct AesError {
    AesErrc code;
    std::string text;
};

inline constexpr std::size_t kAesBlockSize = 16;

// Cipher text of `plain` with PKCS#7 padding (1 to 16 bytes, always added).
std::optional<std::string> AesEncrypt(std::string_view plain, std::string_view key,
                                      AesError* error = nullptr);

// Plain text of `cipher`. The last decrypted byte n says how many bytes to strip; the stripped bytes
// themselves are not checked, and n = 0 strips nothing.
std::optional<std::string> AesDecrypt(std::string_view cipher, std::string_view key,
                                      AesError* error = nullptr);

}  // namespace qznn::lib
