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
#include <memory>
#include <new>
#include <stdexcept>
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

// Where a decoder writes: a buffer reused from chunk to chunk that only grows
// (bytes past what is decoded keep whatever they held; nothing is zeroed), or
// a fixed destination with room for exactly the most the decoder may write.
class OutBuf {
public:
    explicit OutBuf(Bytes& own) : own_(&own) {}
    OutBuf(uint8_t* fixed, size_t room) : fixed_(fixed), room_(room) {}

    // The start of at least n bytes; the first bytes written so far are kept.
    uint8_t* room(size_t n) {
        if (!own_) {
            // Decoders never ask for more than their limit, which is this room.
            if (n > room_) throw std::logic_error("decoder output exceeds its destination");
            return fixed_;
        }
        if (own_->size() < n) resize_buffer(*own_, n);
        return own_->data();
    }

private:
    Bytes* own_ = nullptr;
    uint8_t* fixed_ = nullptr;
    size_t room_ = 0;
};

struct DStreamFree {
    void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};
using DStreamPtr = std::unique_ptr<ZSTD_DStream, DStreamFree>;

// Decodes into out; returns the bytes written. The room handed to libzstd
// grows as it did for a fresh buffer (the stated size, else 4x the input,
// doubling up to the limit), so results and messages do not depend on what
// the buffer held before. `ds` is reused, reset for each chunk.
inline size_t zstd_decode(std::string_view key, const uint8_t* src, size_t n, size_t limit, OutBuf& out,
                          DStreamPtr& ds) {
    if (!ds) {
        ds.reset(ZSTD_createDStream());
        if (!ds) throw std::bad_alloc();
    }
    ZSTD_DCtx_reset(ds.get(), ZSTD_reset_session_only);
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
    uint8_t* base = out.room(room);
    size_t written = 0;
    ZSTD_inBuffer in{src, n, 0};
    for (;;) {
        uint8_t probe = 0;
        ZSTD_outBuffer o{base + written, room - written, 0};
        const bool full = written == room;
        if (full && room < limit) {
            room = std::min(limit, std::max<size_t>(room * 2, 4096));
            base = out.room(room);
            continue;
        }
        // With the room used up, a one-byte probe tells whether more output follows.
        if (full) o = ZSTD_outBuffer{&probe, 1, 0};
        const size_t hint = ZSTD_decompressStream(ds.get(), &o, &in);
        if (ZSTD_isError(hint))
            chunk_fail(key, std::string("corrupt zstd data: ") + ZSTD_getErrorName(hint));
        if (full && o.pos != 0)
            chunk_fail(key, "zstd data decodes to more than the " + std::to_string(limit) +
                                " bytes expected");
        written += full ? 0 : o.pos;
        if (hint == 0 && in.pos == n) break;  // last frame complete, input used up
        if (in.pos == n && o.pos < o.size) chunk_fail(key, "truncated zstd data");
    }
    return written;
}

// gzip (window bits 15 + 16) or zlib (15) streams; one stream, nothing after it.
inline size_t inflate_decode(std::string_view key, const uint8_t* src, size_t n, size_t limit, bool gzip,
                             OutBuf& out) {
    const std::string name = gzip ? "gzip" : "zlib";
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, gzip ? 15 + 16 : 15) != Z_OK) throw std::bad_alloc();
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&zs};
    constexpr size_t kStep = size_t{1} << 30;  // zlib counts in 32 bits
    size_t size = std::min(limit, std::max<size_t>(n * 4, 4096));
    uint8_t* base = out.room(size);
    size_t written = 0, used = 0;
    for (;;) {
        uint8_t probe = 0;
        const bool full = written == size;
        if (full && size < limit) {
            size = std::min(limit, std::max<size_t>(size * 2, 4096));
            base = out.room(size);
            continue;
        }
        // With the room used up, a one-byte probe tells whether more output follows.
        const size_t room = full ? 1 : std::min(size - written, kStep);
        const size_t in_now = std::min(n - used, kStep);
        zs.next_out = full ? &probe : base + written;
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
    return written;
}

inline size_t blosc_decode(std::string_view key, const uint8_t* src, size_t n, size_t limit, OutBuf& out) {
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
    if (nbytes == 0) return 0;
    uint8_t* dst = out.room(nbytes);
    const int got = blosc_decompress_ctx(src, dst, nbytes, 1);
    if (got < 0 || static_cast<size_t>(got) != nbytes) {
        const char* lib = blosc_cbuffer_complib(src);
        chunk_fail(key, std::string("cannot decode blosc data (inner compressor ") +
                            (lib ? lib : "unknown") + ", error " + std::to_string(got) + ")");
    }
    return nbytes;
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

// Checks the checksum at the end of src[0 .. n); the value is the n - 4 bytes
// before it, in place.
inline size_t crc32c_check(std::string_view key, const uint8_t* src, size_t n) {
    if (n < 4) chunk_fail(key, "too short for its crc32c checksum (" + std::to_string(n) + " bytes)");
    uint32_t stored;
    std::memcpy(&stored, src + n - 4, 4);
    if (crc32c(src, n - 4) != stored) chunk_fail(key, "crc32c checksum does not match");
    return n - 4;
}

inline Bytes crc32c_decode(std::string_view key, const uint8_t* src, size_t n) {
    const size_t m = crc32c_check(key, src, n);
    return Bytes(src, src + m);
}

}  // namespace detail

// What one reader reuses from chunk to chunk: two buffers the steps of a
// chain decode into in turn, and a zstd context. Not for several threads.
struct DecodeScratch {
    Bytes a, b;
    detail::DStreamPtr zstd;
    size_t bytes() const { return a.capacity() + b.capacity(); }
};

// Bytes decoded from one chunk: in the caller's destination, in the scratch,
// or in the encoded bytes themselves (no codec but checksums).
struct Decoded {
    const uint8_t* data;
    size_t size;
};

// Decodes the chain `codecs` (in the order they were applied when writing,
// so decoded last to first) of the chunk src[0 .. n) under `key`. The result
// must be exactly `expected` bytes. When `dst` is given (room for `expected`
// bytes), the last step writes there if it can; the result says where the
// bytes are.
inline Decoded decode_into(std::string_view key, const std::vector<Codec>& codecs, const uint8_t* src,
                           size_t n, size_t expected, DecodeScratch& s, uint8_t* dst = nullptr) {
    // A checksum adds 4 bytes; no other codec of the chain may exceed the
    // final size by more than what later checksums add.
    size_t slack = 0;
    for (const Codec& c : codecs)
        if (c.kind == Codec::Kind::crc32c) slack += 4;
    Decoded cur{src, n};
    size_t later_crc = slack;
    for (size_t i = codecs.size(); i-- > 0;) {
        const Codec& c = codecs[i];
        if (c.kind == Codec::Kind::crc32c) {
            later_crc -= 4;
            cur.size = detail::crc32c_check(key, cur.data, cur.size);
            continue;
        }
        const size_t limit = expected + later_crc;
        // The last step (no checksum after it) into the destination; any
        // other into whichever scratch buffer does not hold its input.
        Bytes& spare = (!s.a.empty() && cur.data == s.a.data()) ? s.b : s.a;
        detail::OutBuf out = (dst && i == 0 && limit == expected) ? detail::OutBuf(dst, expected)
                                                                  : detail::OutBuf(spare);
        size_t got = 0;
        switch (c.kind) {
        case Codec::Kind::zstd: got = detail::zstd_decode(key, cur.data, cur.size, limit, out, s.zstd); break;
        case Codec::Kind::blosc: got = detail::blosc_decode(key, cur.data, cur.size, limit, out); break;
        case Codec::Kind::gzip:
            got = detail::inflate_decode(key, cur.data, cur.size, limit, true, out);
            break;
        case Codec::Kind::zlib:
            got = detail::inflate_decode(key, cur.data, cur.size, limit, false, out);
            break;
        case Codec::Kind::crc32c: break;
        }
        cur = Decoded{got == 0 ? nullptr : out.room(got), got};
    }
    if (cur.size != expected)
        detail::chunk_fail(key, "decodes to " + std::to_string(cur.size) + " bytes, expected " +
                                    std::to_string(expected));
    return cur;
}

// The same, into a new buffer.
inline Bytes decode_chain(std::string_view key, const std::vector<Codec>& codecs, Bytes encoded,
                          size_t expected) {
    DecodeScratch s;
    const Decoded d = decode_into(key, codecs, encoded.data(), encoded.size(), expected, s);
    return d.size == 0 ? Bytes() : Bytes(d.data, d.data + d.size);
}

}  // namespace zarr
