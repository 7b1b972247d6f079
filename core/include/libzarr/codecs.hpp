// Bytes-to-bytes codecs of Zarr chunks: zstd, Blosc, gzip, zlib (decoded by
// the system's libzstd, libblosc and zlib) and the crc32c checksum that
// sharded arrays put after their shard index.
//
// Every decoder takes the encoded bytes and a limit on the decoded size, and
// never writes or reads outside either buffer: a stream that decodes to more
// than the limit, ends early, or carries bytes after its end is a zarr::error
// naming the chunk's key. Decoders keep no state between calls, so several
// threads may decode at once.
#pragma once

#include <blosc.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <new>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "store.hpp"
#include "types.hpp"

namespace zarr {

struct Codec {
    enum class Kind : uint8_t { zstd, blosc, gzip, zlib, crc32c };
    Kind kind;
};

inline const char* codec_name(Codec::Kind kind) {
    switch (kind) {
    case Codec::Kind::zstd: return "zstd";
    case Codec::Kind::blosc: return "blosc";
    case Codec::Kind::gzip: return "gzip";
    case Codec::Kind::zlib: return "zlib";
    case Codec::Kind::crc32c: return "crc32c";
    }
    return "?";
}

namespace detail {

[[noreturn]] inline void chunk_fail(std::string_view key, const std::string& what) {
    throw error("read_chunk: \"" + std::string(key) + "\": " + what);
}

inline Bytes zstd_decode(std::string_view key, const uint8_t* src, size_t n, size_t limit) {
    struct Ctx {
        ZSTD_DStream* s = ZSTD_createDStream();
        ~Ctx() { ZSTD_freeDStream(s); }
    } ctx;
    if (!ctx.s) throw std::bad_alloc();
    // A frame that states its size gets exactly that much room up front.
    const unsigned long long stated = ZSTD_getFrameContentSize(src, n);
    size_t room = std::min(limit, std::max<size_t>(n * 4, 4096));
    if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR) {
        if (stated > limit)
            chunk_fail(key, "zstd frame states " + std::to_string(stated) +
                                " decoded bytes, more than the " + std::to_string(limit) +
                                " expected");
        room = static_cast<size_t>(stated);
    }
    Bytes out(room);
    size_t written = 0;
    ZSTD_inBuffer in{src, n, 0};
    for (;;) {
        uint8_t probe = 0;
        ZSTD_outBuffer o{out.data() + written, out.size() - written, 0};
        const bool full = written == out.size();
        if (full && out.size() < limit) {
            out.resize(std::min(limit, std::max<size_t>(out.size() * 2, 4096)));
            continue;
        }
        // With the room used up, a one-byte probe tells whether more output follows.
        if (full) o = ZSTD_outBuffer{&probe, 1, 0};
        const size_t hint = ZSTD_decompressStream(ctx.s, &o, &in);
        if (ZSTD_isError(hint))
            chunk_fail(key, std::string("corrupt zstd data: ") + ZSTD_getErrorName(hint));
        if (full && o.pos != 0)
            chunk_fail(key, "zstd data decodes to more than the " + std::to_string(limit) +
                                " bytes expected");
        written += full ? 0 : o.pos;
        if (hint == 0 && in.pos == n) break;  // last frame complete, input used up
        if (in.pos == n && o.pos < o.size) chunk_fail(key, "truncated zstd data");
    }
    out.resize(written);
    return out;
}

// gzip (window bits 15 + 16) or zlib (15) streams; one stream, nothing after it.
inline Bytes inflate_decode(std::string_view key, const uint8_t* src, size_t n, size_t limit,
                            bool gzip) {
    const std::string name = gzip ? "gzip" : "zlib";
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, gzip ? 15 + 16 : 15) != Z_OK) throw std::bad_alloc();
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&zs};
    constexpr size_t kStep = size_t{1} << 30;  // zlib counts in 32 bits
    Bytes out(std::min(limit, std::max<size_t>(n * 4, 4096)));
    size_t written = 0, used = 0;
    for (;;) {
        uint8_t probe = 0;
        const bool full = written == out.size();
        if (full && out.size() < limit) {
            out.resize(std::min(limit, std::max<size_t>(out.size() * 2, 4096)));
            continue;
        }
        // With the room used up, a one-byte probe tells whether more output follows.
        const size_t room = full ? 1 : std::min(out.size() - written, kStep);
        const size_t in_now = std::min(n - used, kStep);
        zs.next_out = full ? &probe : out.data() + written;
        zs.avail_out = static_cast<uInt>(room);
        zs.next_in = const_cast<Bytef*>(src + used);
        zs.avail_in = static_cast<uInt>(in_now);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const size_t produced = room - zs.avail_out;
        used += in_now - zs.avail_in;
        if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR)
            chunk_fail(key, "corrupt " + name + " data" +
                                (zs.msg ? std::string(": ") + zs.msg : std::string()));
        if (full && produced != 0)
            chunk_fail(key, name + " data decodes to more than the " + std::to_string(limit) +
                                " bytes expected");
        written += full ? 0 : produced;
        if (rc == Z_STREAM_END) break;
        if (used == n && zs.avail_out != 0) chunk_fail(key, "truncated " + name + " data");
    }
    if (used != n)
        chunk_fail(key, std::to_string(n - used) + " bytes after the end of the " + name + " data");
    out.resize(written);
    return out;
}

inline Bytes blosc_decode(std::string_view key, const uint8_t* src, size_t n, size_t limit) {
    size_t nbytes = 0;
    if (n < BLOSC_MIN_HEADER_LENGTH || blosc_cbuffer_validate(src, n, &nbytes) != 0)
        chunk_fail(key, "corrupt or truncated blosc data (" + std::to_string(n) + " bytes)");
    size_t nb = 0, cb = 0, bs = 0;
    blosc_cbuffer_sizes(src, &nb, &cb, &bs);
    if (cb != n)
        chunk_fail(key, "blosc header states " + std::to_string(cb) + " compressed bytes, the chunk has " +
                            std::to_string(n));
    if (nbytes > limit)
        chunk_fail(key, "blosc data states " + std::to_string(nbytes) +
                            " decoded bytes, more than the " + std::to_string(limit) + " expected");
    Bytes out(nbytes);
    if (nbytes == 0) return out;
    const int got = blosc_decompress_ctx(src, out.data(), out.size(), 1);
    if (got < 0 || static_cast<size_t>(got) != nbytes) {
        const char* lib = blosc_cbuffer_complib(src);
        chunk_fail(key, std::string("cannot decode blosc data (inner compressor ") +
                            (lib ? lib : "unknown") + ", error " + std::to_string(got) + ")");
    }
    return out;
}

// CRC-32C (Castagnoli), reflected, as the crc32c codec stores it.
inline uint32_t crc32c(const uint8_t* p, size_t n) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

inline Bytes crc32c_decode(std::string_view key, const uint8_t* src, size_t n) {
    if (n < 4) chunk_fail(key, "too short for its crc32c checksum (" + std::to_string(n) + " bytes)");
    uint32_t stored;
    std::memcpy(&stored, src + n - 4, 4);
    if (crc32c(src, n - 4) != stored) chunk_fail(key, "crc32c checksum does not match");
    return Bytes(src, src + n - 4);
}

}  // namespace detail

// Decodes the chain `codecs` (in the order they were applied when writing,
// so decoded last to first) of one chunk under `key`. The result must be
// exactly `expected` bytes.
inline Bytes decode_chain(std::string_view key, const std::vector<Codec>& codecs, Bytes encoded,
                          size_t expected) {
    // A checksum adds 4 bytes; no other codec of the chain may exceed the
    // final size by more than what later checksums add.
    size_t slack = 0;
    for (const Codec& c : codecs)
        if (c.kind == Codec::Kind::crc32c) slack += 4;
    Bytes cur = std::move(encoded);
    size_t later_crc = slack;
    for (size_t i = codecs.size(); i-- > 0;) {
        const Codec& c = codecs[i];
        if (c.kind == Codec::Kind::crc32c) later_crc -= 4;
        const size_t limit = expected + later_crc;
        switch (c.kind) {
        case Codec::Kind::zstd: cur = detail::zstd_decode(key, cur.data(), cur.size(), limit); break;
        case Codec::Kind::blosc: cur = detail::blosc_decode(key, cur.data(), cur.size(), limit); break;
        case Codec::Kind::gzip:
            cur = detail::inflate_decode(key, cur.data(), cur.size(), limit, true);
            break;
        case Codec::Kind::zlib:
            cur = detail::inflate_decode(key, cur.data(), cur.size(), limit, false);
            break;
        case Codec::Kind::crc32c: cur = detail::crc32c_decode(key, cur.data(), cur.size()); break;
        }
    }
    if (cur.size() != expected)
        detail::chunk_fail(key, "decodes to " + std::to_string(cur.size()) + " bytes, expected " +
                                    std::to_string(expected));
    return cur;
}

}  // namespace zarr
