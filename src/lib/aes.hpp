// AES-128-CBC for client frames, on OpenSSL EVP. The 16-byte key is also the initial vector (what
// the clients do). Pure functions, safe from any thread.
#pragma once

#include "lib/error.hpp"

#include <string>
#include <string_view>

namespace qznn::lib {

// What failed, as the Code() of the error these functions return.
enum class AesErrc : unsigned {
    kInvalidKey = 1,   // the key is not 16 bytes
    kNotFullBlocks,    // cipher text length is not a multiple of 16
    kEmptyPlainText,   // nothing to read the padding count from
    kPaddingTooLarge,  // the padding count exceeds the plain text
    kCipherFailure,    // OpenSSL refused
};

inline AesErrc AesCode(const Error& error) {
    return static_cast<AesErrc>(error.Code());
}

inline constexpr std::size_t kAesBlockSize = 16;

// Cipher text of `plain` with PKCS#7 padding (1 to 16 bytes, always added). Errors are Invalid,
// with an AesErrc as their code.
Result<std::string> AesEncrypt(std::string_view plain, std::string_view key);

// Plain text of `cipher`. The last decrypted byte n says how many bytes to strip; the stripped bytes
// themselves are not checked, and n = 0 strips nothing.
Result<std::string> AesDecrypt(std::string_view cipher, std::string_view key);

}  // namespace qznn::lib
