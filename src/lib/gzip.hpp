// gzip streams (RFC 1952) on zlib. Pure functions, safe from any thread.
#pragma once

#include "lib/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace qznn::lib {

// The whole gzip stream of `data` at `level` (0 to 9, or -1 for zlib's default): header, deflate
// data, one sync flush, the final block, CRC-32 and length. An error for a bad level or a zlib
// failure.
Result<std::string> Gzip(std::string_view data, int level);

// The push channel's compressor: Gzip at level 9.
Result<std::string> GZIPEn(std::string_view data);

// The data of one gzip stream. An Invalid error for anything that is not exactly one complete, intact
// stream (bad header, corrupt data, CRC or length mismatch, truncation, trailing bytes) or whose
// data would exceed `maxSize`.
Result<std::string> Gunzip(std::string_view stream, std::size_t maxSize = std::size_t(64) << 20);

}  // namespace qznn::lib
