// gzip streams (RFC 1952) on zlib. Pure functions, safe from any thread.
#pragma once

#include "lib/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qznn::lib {

// The whole gzip stream of `data` at `level` (0 to 9, or -1 for zlib's default): header, deflate
// data, one sync flush, the final block, CRC-32 and length. An error for a bad level or a zlib
// failure.
Result<std::string> Gzip(std::string_view data, int level);

// The push channel's compressor: Gzip at level 9.
Result<std::string> GZIPEn(std::string_view data);

// One piece of a gzip stream spliced from parts compressed apart: raw deflate data at level 9 that
// ends byte-aligned with a sync flush, sets no final bit and refers to nothing before it, so that
// it can follow any other piece and be reused in any stream.
struct DeflatePiece {
    std::string deflated;
    std::uint32_t crc = 0;  // CRC-32 of the data
    std::size_t size = 0;   // length of the data
};

// The piece of `data`, or a zlib failure.
Result<DeflatePiece> DeflateAlone(std::string_view data);

// Appends to `out` the gzip stream whose data is the pieces' data in order: the header Gzip writes
// at level 9, the pieces, a final empty block, the combined CRC-32 and the length.
void AppendSplicedGzip(std::string& out, std::span<const DeflatePiece* const> pieces);

// The data of one gzip stream. An Invalid error for anything that is not exactly one complete, intact
// stream (bad header, corrupt data, CRC or length mismatch, truncation, trailing bytes) or whose
// data would exceed `maxSize`.
Result<std::string> Gunzip(std::string_view stream, std::size_t maxSize = std::size_t(64) << 20);

}  // namespace qznn::lib
