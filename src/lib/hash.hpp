// Digests and hexadecimal text on OpenSSL.
//
// The SHA-256 functions take OpenSSL's low-level path: OpenSSL 3's one-shot and EVP calls look the
// algorithm up or set up a provider context on every call, which costs several times the hash of a
// 32-byte block, and the daily chain hashes 100001 of them. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qznn::lib {

using Sha256Digest = std::array<uint8_t, 32>;
using Md5Digest = std::array<uint8_t, 16>;

// SHA-256 of the bytes.
Sha256Digest KeyDataSHA256(std::span<const uint8_t> data);
Sha256Digest KeyDataSHA256(std::string_view data);
// SHA-256 of the bytes written straight to `out` (32 bytes); the chain's inner loop. `out` may be
// the input itself.
void Sha256Into(const uint8_t* data, std::size_t size, uint8_t* out);

// SHA-256 of the concatenation of two buffers, without forming the joined buffer.
Sha256Digest Sha256Concat(std::span<const uint8_t> first, std::span<const uint8_t> second);

// MD5 of the text as 32 lower-case hexadecimal characters, and its raw 16 bytes.
std::string GetMD5HashString(std::string_view text);
Md5Digest Md5Bytes(std::string_view text);

// Lower-case hexadecimal text of the bytes.
std::string HexEncode(std::span<const uint8_t> data);
// Bytes of hexadecimal text (either case); nullopt for an odd length or a non-hex character.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);
// Whether the text is exactly `length` hexadecimal characters (either case).
bool IsHexOfLength(std::string_view text, std::size_t length);

// Equality of two secrets in time that depends on neither content nor length.
bool SecretEquals(std::string_view a, std::string_view b);

}  // namespace qznn::lib
