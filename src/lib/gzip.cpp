#include "lib/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <initializer_list>

namespace qznn::lib {
namespace {

// windowBits 15 plus 16 selects the gzip wrapper instead of zlib's own; minus 15, no wrapper.
constexpr int kGzipWindow = 15 + 16;
constexpr int kRawWindow = -15;
// zlib counts in uInt; feed large inputs in pieces.
constexpr std::size_t kChunk = std::size_t(1) << 30;

// A fault of zlib itself, or of a caller's argument.
Error fail(std::string text) {
    return Error::Other(std::move(text));
}

// A stream that is not one intact gzip member.
Error refuse(std::string text) {
    return Error::Invalid(std::move(text));
}

std::string zlibText(const char* what, int rc, const z_stream& zs) {
    std::string out = std::string(what) + ": zlib error " + std::to_string(rc);
    if (zs.msg) out += std::string(" (") + zs.msg + ")";
    return out;
}

// A compressor kept per thread, level and wrapper: setting one up costs far more than compressing
// a push (its tables are allocated and cleared), while a reset only clears the hash heads.
class Deflater {
  public:
    ~Deflater() {
        if (ready_) deflateEnd(&zs_);
    }
    // The stream, reset for a new member; nullptr with `rc` on failure.
    z_stream* Acquire(int level, int windowBits, int& rc) {
        rc = ready_ ? deflateReset(&zs_)
                    : deflateInit2(&zs_, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
        ready_ = rc == Z_OK;
        return ready_ ? &zs_ : nullptr;
    }
    // After a failure the stream's state is unknown: set it up afresh next time.
    void Discard() {
        if (ready_) deflateEnd(&zs_);
        ready_ = false;
        zs_ = z_stream{};
    }

  private:
    z_stream zs_{};
    bool ready_ = false;
};

Deflater& deflaterFor(int level, bool raw) {
    thread_local Deflater perLevel[2][Z_BEST_COMPRESSION + 2];
    return perLevel[raw ? 1 : 0][level + 1];
}

// Runs `data` through a fresh stream of `deflater`, ending with each of `flushes` in turn after
// the last input, and returns everything written.
Result<std::string> deflateWith(Deflater& deflater, int level, int windowBits, std::string_view data,
                                std::initializer_list<int> flushes) {
    int rc = Z_OK;
    z_stream* stream = deflater.Acquire(level, windowBits, rc);
    if (!stream) return fail("gzip init: zlib error " + std::to_string(rc));
    z_stream& zs = *stream;

    std::string out;
    out.resize(deflateBound(&zs, uLong(std::min(data.size(), std::size_t(ULONG_MAX)))) + 16);
    std::size_t written = 0;
    std::size_t consumed = 0;
    for (int flush : flushes) {
        for (;;) {
            std::size_t in = std::min(data.size() - consumed, kChunk);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
            zs.avail_in = uInt(in);
            if (out.size() - written < 64) out.resize(out.size() * 2 + 64);
            std::size_t room = std::min(out.size() - written, kChunk);
            zs.next_out = reinterpret_cast<Bytef*>(out.data() + written);
            zs.avail_out = uInt(room);
            bool last = in == data.size() - consumed;
            rc = deflate(&zs, last ? flush : Z_NO_FLUSH);
            consumed += in - zs.avail_in;
            written += room - zs.avail_out;
            if (rc == Z_STREAM_ERROR) {
                std::string text = zlibText("gzip", rc, zs);
                deflater.Discard();
                return fail(text);
            }
            if (flush == Z_FINISH) {
                if (rc == Z_STREAM_END) break;
            } else if (consumed == data.size() && zs.avail_out != 0) {
                break;
            }
        }
    }
    zs.next_in = nullptr;  // the caller's buffers are not kept past this call
    zs.next_out = nullptr;
    out.resize(written);
    return out;
}

void putLE32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}

}  // namespace

Result<std::string> Gzip(std::string_view data, int level) {
    if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) {
        return fail("gzip: invalid compression level " + std::to_string(level));
    }
    // All input, then one sync flush, then finish: the same stream shape as a writer that is
    // written, flushed once and closed.
    return deflateWith(deflaterFor(level, false), level, kGzipWindow, data,
                       {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FINISH});
}

Result<DeflatePiece> DeflateAlone(std::string_view data) {
    Result<std::string> deflated = deflateWith(deflaterFor(Z_BEST_COMPRESSION, true), Z_BEST_COMPRESSION,
                                               kRawWindow, data, {Z_NO_FLUSH, Z_SYNC_FLUSH});
    if (!deflated) return deflated.error();
    DeflatePiece piece;
    piece.deflated = std::move(*deflated);
    piece.size = data.size();
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
        const std::size_t n = std::min(data.size() - at, kChunk);
        crc = static_cast<std::uint32_t>(
            crc32(crc, reinterpret_cast<const Bytef*>(data.data() + at), static_cast<uInt>(n)));
    }
    piece.crc = crc;
    return piece;
}

void AppendSplicedGzip(std::string& out, std::span<const DeflatePiece* const> pieces) {
    // Magic, deflate, no flags, no time stamp, "maximum compression", Unix: zlib's own at level 9.
    static constexpr char kHeader[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 2, 3};
    std::size_t total = sizeof kHeader + 2 + 8;
    for (const DeflatePiece* p : pieces) total += p->deflated.size();
    out.reserve(out.size() + total);
    out.append(kHeader, sizeof kHeader);
    uLong crc = 0;
    std::uint64_t size = 0;
    for (const DeflatePiece* p : pieces) {
        out.append(p->deflated);
        crc = crc32_combine(crc, p->crc, static_cast<z_off_t>(p->size));
        size += p->size;
    }
    // A final block of fixed codes holding only its end code.
    out.push_back('\x03');
    out.push_back('\x00');
    putLE32(out, static_cast<std::uint32_t>(crc));
    putLE32(out, static_cast<std::uint32_t>(size));  // the length modulo 2^32, as RFC 1952 has it
}

Result<std::string> GZIPEn(std::string_view data) {
    return Gzip(data, Z_BEST_COMPRESSION);
}

Result<std::string> Gunzip(std::string_view stream, std::size_t maxSize) {
    z_stream zs{};
    int rc = inflateInit2(&zs, kGzipWindow);
    if (rc != Z_OK) return fail(zlibText("gunzip init", rc, zs));

    std::string out;
    std::size_t consumed = 0;
    char buf[16384];
    for (;;) {
        std::size_t in = std::min(stream.size() - consumed, kChunk);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + consumed));
        zs.avail_in = uInt(in);
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        consumed += in - zs.avail_in;
        std::size_t got = sizeof buf - zs.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && got > 0)) {
            std::string text = rc == Z_BUF_ERROR ? "gunzip: truncated stream" : zlibText("gunzip", rc, zs);
            inflateEnd(&zs);
            return refuse(text);
        }
        if (out.size() + got > maxSize) {
            inflateEnd(&zs);
            return refuse("gunzip: data larger than " + std::to_string(maxSize) + " bytes");
        }
        out.append(buf, got);
        if (rc == Z_STREAM_END) break;
    }
    inflateEnd(&zs);
    if (consumed != stream.size()) return refuse("gunzip: trailing bytes after the stream");
    return out;
}

}  // namespace qznn::lib
