/*
 * Encrypts and decrypts short byte strings with AES-128-CBC through OpenSSL's EVP interface. Both
 * public functions check the key and the length first, then hand the bytes to one shared routine
 * that makes a fresh cipher context for each call. Encryption lets OpenSSL add the padding, while
 * decryption turns OpenSSL's padding off and strips it by hand from the last byte. Only the
 * fetched cipher is shared between calls.
 */
#include "lib/aes.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

namespace qznn::lib {
namespace {

using CipherPtr = std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)>;
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Fetched once: an implicit fetch on every init costs more than a short frame's decryption.
const EVP_CIPHER* aes128cbc() {
    static const CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr), &EVP_CIPHER_free);
    return cipher.get();
}

Error fail(AesErrc code, std::string text) {
    return Error::Invalid(std::move(text), static_cast<unsigned>(code));
}

// Returns an empty Error, which tests false, for a 16-byte key, so the callers' if statements fall
// through to the cipher work.
Error keyError(std::string_view key) {
    if (key.size() == kAesBlockSize) return {};
    return fail(AesErrc::kInvalidKey, "aes: invalid key size " + std::to_string(key.size()));
}

// Runs the cipher over `in` in one update and a final; `pad` turns PKCS#7 on or off. The key has
// been checked.
Result<std::string> run(std::string_view in, std::string_view key, bool encrypt, bool pad) {
    const EVP_CIPHER* cipher = aes128cbc();
    CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    // k is passed twice, as key and as initial vector. OpenSSL reads 16 bytes from it without
    // knowing its length, hence the key check before run.
    if (!cipher || !ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, k, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) != 1) {
        return fail(AesErrc::kCipherFailure, "aes: cipher set-up failed");
    }
    // The spare block holds the padding: 16 bytes in give 32 out when encrypting. The resize below
    // cuts to what was written.
    std::string out(in.size() + kAesBlockSize, '\0');
    int n1 = 0;
    int n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                         int(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) {
        return fail(AesErrc::kCipherFailure, "aes: cipher failed");
    }
    out.resize(std::size_t(n1) + std::size_t(n2));
    return out;
}

}  // namespace

Result<std::string> AesEncrypt(std::string_view plain, std::string_view key) {
    if (Error err = keyError(key)) return err;
    // EVP takes lengths as int; the block held back keeps the padded length within int too.
    if (plain.size() > std::size_t(INT32_MAX) - kAesBlockSize) {
        return fail(AesErrc::kCipherFailure, "aes: plain text too large");
    }
    return run(plain, key, true, true);
}

Result<std::string> AesDecrypt(std::string_view cipher, std::string_view key) {
    // The key first: an unusable key is a configuration fault, the rest are faults of one frame.
    if (Error err = keyError(key)) return err;
    // Empty input passes, as 0 is a multiple of 16, and ends as kEmptyPlainText below.
    if (cipher.size() % kAesBlockSize != 0) {
        return fail(AesErrc::kNotFullBlocks,
                    "aes: cipher text of " + std::to_string(cipher.size()) + " bytes is not whole blocks");
    }
    if (cipher.size() > std::size_t(INT32_MAX) - kAesBlockSize) {
        return fail(AesErrc::kCipherFailure, "aes: cipher text too large");
    }
    auto plain = run(cipher, key, false, false);
    if (!plain) return plain;
    if (plain->empty()) return fail(AesErrc::kEmptyPlainText, "aes: empty plain text");
    // Read as unsigned, so a byte of 240 counts as 240 and not as a negative number. With 32 bytes
    // decrypted, 5 leaves 27, 32 leaves an empty text and 33 is an error.
    std::size_t n = static_cast<unsigned char>(plain->back());
    if (n > plain->size()) {
        return fail(AesErrc::kPaddingTooLarge, "aes: padding of " + std::to_string(n) +
                                                   " bytes exceeds plain text of " +
                                                   std::to_string(plain->size()));
    }
    plain->resize(plain->size() - n);
    return plain;
}

}  // namespace qznn::lib
