// Writers of small Zarr arrays and anndata sparse groups into a MemoryStore,
// for the reader's tests: every codec encoded with the system library itself.
#pragma once

#include <blosc.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libzarr/memory_store.hpp"

namespace zfix {

using zarr::Bytes;
using json = nlohmann::json;

// The name picks the branch in encode and is repeated in the metadata by v2_compressor or
// v3_codec, so one Compressor has to be used for both the bytes and their description. The other
// two fields matter only for "blosc".
struct Compressor {
    std::string name;  // "none", "zstd", "gzip", "zlib", "blosc"
    std::string blosc_cname = "lz4";
    // Must stay within 0 to 2, because v3_codec uses it as an index into a table of three names.
    int shuffle = 1;   // blosc: 0 none, 1 byte, 2 bit
};

inline Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Allocates the codec's worst-case size, compresses in a single call, then shrinks the buffer to
// the bytes really produced. Only blosc uses typesize, for its shuffle. Codec failures and unknown
// names throw, so a broken fixture is never stored.
inline Bytes encode(const Compressor& c, const Bytes& raw, size_t typesize) {
    if (c.name == "none") return raw;
    if (c.name == "zstd") {
        Bytes out(ZSTD_compressBound(raw.size()));
        const size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
        if (ZSTD_isError(n)) throw std::runtime_error("zstd");
        out.resize(n);
        return out;
    }
    if (c.name == "gzip" || c.name == "zlib") {
        z_stream zs;
        // zlib reads the allocator fields during deflateInit2; zeroed, they select its default
        // allocators.
        std::memset(&zs, 0, sizeof zs);
        // Window bits of 15 give a zlib wrapper; adding 16, hence 31, gives a gzip header and
        // trailer instead.
        deflateInit2(&zs, 5, Z_DEFLATED, c.name == "gzip" ? 31 : 15, 8, Z_DEFAULT_STRATEGY);
        // The bound depends on the wrapper and settings chosen above, so it is asked for only
        // after deflateInit2.
        Bytes out(deflateBound(&zs, raw.size()) + 32);
        zs.next_in = const_cast<Bytef*>(raw.data());
        zs.avail_in = static_cast<uInt>(raw.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        // All input and enough output space are supplied at once, so one Z_FINISH call must reach
        // the end of the stream; any other result is an error.
        if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
        out.resize(zs.total_out);
        deflateEnd(&zs);
        return out;
    }
    if (c.name == "blosc") {
        Bytes out(raw.size() + BLOSC_MAX_OVERHEAD);
        // The ctx variant keeps no global state, so blosc_init is not needed. The last two
        // arguments let blosc choose the block size and use one thread.
        const int n = blosc_compress_ctx(5, c.shuffle, typesize, raw.size(), raw.data(), out.data(),
                                         out.size(), c.blosc_cname.c_str(), 0, 1);
        // Zero means the output did not fit and a negative value is an error, such as a cname the
        // linked library was not built with.
        if (n <= 0) throw std::runtime_error("blosc " + c.blosc_cname);
        out.resize(static_cast<size_t>(n));
        return out;
    }
    throw std::runtime_error("unknown compressor " + c.name);
}

inline json v2_compressor(const Compressor& c) {
    if (c.name == "none") return nullptr;
    if (c.name == "blosc")
        return {{"id", "blosc"}, {"cname", c.blosc_cname}, {"clevel", 5}, {"shuffle", c.shuffle},
                {"blocksize", 0}};
    return {{"id", c.name}, {"level", 3}};
}

// Not meant for "none": write_array leaves the compressor out of the codec list in that case.
// Unlike the v2 form, shuffle is written as a word and typesize is explicit.
inline json v3_codec(const Compressor& c, size_t typesize) {
    if (c.name == "blosc") {
        const char* shuf[] = {"noshuffle", "shuffle", "bitshuffle"};
        return {{"name", "blosc"},
                {"configuration",
                 {{"cname", c.blosc_cname}, {"clevel", 5}, {"shuffle", shuf[c.shuffle]},
                  {"typesize", typesize}, {"blocksize", 0}}}};
    }
    return {{"name", c.name}, {"configuration", {{"level", 3}}}};
}

// Any type other than the three tested is labelled as a 64-bit integer, so a new element type
// needs its own branch here and in v3_dtype.
template <class T>
const char* v2_dtype() {
    if (std::is_same_v<T, float>) return "<f4";
    if (std::is_same_v<T, double>) return "<f8";
    if (std::is_same_v<T, int32_t>) return "<i4";
    return "<i8";
}

template <class T>
const char* v3_dtype() {
    if (std::is_same_v<T, float>) return "float32";
    if (std::is_same_v<T, double>) return "float64";
    if (std::is_same_v<T, int32_t>) return "int32";
    return "int64";
}

struct Layout {
    int format;
    // Elements per stored object, which is a shard when inner is set. It is used as a divisor and
    // must not be zero.
    uint64_t chunk;
    // Has to divide chunk exactly, since the slots per shard come from an integer division.
    uint64_t inner;            // > 0: sharded, chunks of `inner` inside shards of `chunk`
    bool index_crc;
    bool index_at_end;
    // When sharded, the numbers run on across shards: with chunk 8 and inner 2, number 5 is slot 1
    // of shard 1.
    std::vector<uint64_t> skip;  // chunks (inner chunks when sharded) left unwritten

    Layout(int format_ = 3, uint64_t chunk_ = 7, uint64_t inner_ = 0, bool crc = true,
           bool at_end = true, std::vector<uint64_t> skip_ = {})
        : format(format_), chunk(chunk_), inner(inner_), index_crc(crc), index_at_end(at_end),
          skip(std::move(skip_)) {}
};

// Always yields len elements, padding past the end of v with fill, because edge chunks are stored
// at full size. With 10 values and chunks of 7, the second chunk holds 3 values and 4 fills. Bytes
// are copied in host order, which must be little-endian to match the metadata.
template <class T>
Bytes raw_of(const std::vector<T>& v, uint64_t first, uint64_t len, T fill) {
    std::vector<T> part(len, fill);
    for (uint64_t i = 0; i < len && first + i < v.size(); ++i) part[i] = v[first + i];
    Bytes b(len * sizeof(T));
    if (len) std::memcpy(b.data(), part.data(), b.size());
    return b;
}

inline bool skipped(const Layout& l, uint64_t c) {
    for (uint64_t s : l.skip)
        if (s == c) return true;
    return false;
}

// Computes the checksum one bit at a time with the reflected polynomial, so bits leave at the low
// end.
inline uint32_t crc32c(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

// Writes the 1-D array `v` at `path`; absent chunks read back as `fill`.
template <class T>
void write_array(zarr::MemoryStore& s, const std::string& path, const std::vector<T>& v,
                 const Compressor& comp, const Layout& l, T fill = T(0)) {
    const std::string base = path.empty() ? "" : path + "/";
    const uint64_t n = v.size();
    // Rounds up: 10 values in chunks of 7 give 2. An empty array gives 0, so only its metadata is
    // written.
    const uint64_t nchunks = (n + l.chunk - 1) / l.chunk;
    // The format 2 branch ignores the sharding fields of the layout.
    if (l.format == 2) {
        json meta = {{"zarr_format", 2},  {"shape", {n}},       {"chunks", {l.chunk}},
                     {"dtype", v2_dtype<T>()}, {"compressor", v2_compressor(comp)},
                     {"fill_value", fill}, {"order", "C"},      {"filters", nullptr}};
        s.write(base + ".zarray", to_bytes(meta.dump()));
        for (uint64_t c = 0; c < nchunks; ++c)
            if (!skipped(l, c))
                s.write(base + std::to_string(c),
                        encode(comp, raw_of(v, c * l.chunk, l.chunk, fill), sizeof(T)));
        return;
    }
    // Codecs apply in listed order when encoding, so "bytes" comes first to turn elements into the
    // byte string that the compressor takes.
    json codecs = json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}});
    if (comp.name != "none") codecs.push_back(v3_codec(comp, sizeof(T)));
    json top = codecs;
    // With sharding, the codecs above move inside the shard and apply to each inner chunk, while
    // the sharding codec becomes the only outer one.
    if (l.inner) {
        json idx = json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}});
        if (l.index_crc) idx.push_back({{"name", "crc32c"}});
        top = json::array({{{"name", "sharding_indexed"},
                            {"configuration",
                             {{"chunk_shape", {l.inner}},
                              {"codecs", codecs},
                              {"index_codecs", idx},
                              {"index_location", l.index_at_end ? "end" : "start"}}}}});
    }
    json meta = {{"zarr_format", 3},
                 {"node_type", "array"},
                 {"shape", {n}},
                 {"data_type", v3_dtype<T>()},
                 {"chunk_grid", {{"name", "regular"}, {"configuration", {{"chunk_shape", {l.chunk}}}}}},
                 {"chunk_key_encoding", {{"name", "default"}, {"configuration", {{"separator", "/"}}}}},
                 {"fill_value", fill},
                 {"codecs", top},
                 {"attributes", json::object()}};
    s.write(base + "zarr.json", to_bytes(meta.dump()));
    for (uint64_t c = 0; c < nchunks; ++c) {
        const std::string key = base + "c/" + std::to_string(c);
        if (!l.inner) {
            if (!skipped(l, c))
                s.write(key, encode(comp, raw_of(v, c * l.chunk, l.chunk, fill), sizeof(T)));
            continue;
        }
        const uint64_t per = l.chunk / l.inner;
        Bytes body;
        // Holds an offset and a length for each slot; a pair left at the maximum value marks an
        // absent inner chunk.
        std::vector<uint64_t> index(2 * per, std::numeric_limits<uint64_t>::max());
        const uint64_t index_bytes = 16 * per + (l.index_crc ? 4 : 0);
        // Offsets count from the start of the shard, so a leading index shifts them by its own
        // length. With 4 slots and a checksum, that is 64 + 4 = 68.
        const uint64_t base_off = l.index_at_end ? 0 : index_bytes;
        bool any = false;
        for (uint64_t i = 0; i < per; ++i) {
            const uint64_t g = c * per + i;
            // Slots starting at or past the end of the array are also left absent. With 10 values,
            // chunk 8 and inner 2, shard 1 stores slot 0 (starting at 8) but not slot 1 (starting
            // at 10).
            if (skipped(l, g) || g * l.inner >= n) continue;
            Bytes e = encode(comp, raw_of(v, g * l.inner, l.inner, fill), sizeof(T));
            // Must be taken before the append below, while body.size() is still where this chunk
            // will start.
            index[2 * i] = base_off + body.size();
            index[2 * i + 1] = e.size();
            body.insert(body.end(), e.begin(), e.end());
            any = true;
        }
        // A shard with no inner chunk gets no key at all, rather than an index full of absent
        // entries.
        if (!any) continue;
        Bytes ib(16 * per);
        std::memcpy(ib.data(), index.data(), ib.size());
        if (l.index_crc) {
            // The checksum covers the index entries only, not the chunk data.
            const uint32_t crc = crc32c(ib.data(), ib.size());
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&crc);
            ib.insert(ib.end(), p, p + 4);
        }
        Bytes shard;
        if (l.index_at_end) {
            shard = body;
            shard.insert(shard.end(), ib.begin(), ib.end());
        } else {
            shard = ib;
            shard.insert(shard.end(), body.begin(), body.end());
        }
        s.write(key, shard);
    }
}

inline void write_group_attrs(zarr::MemoryStore& s, const std::string& path, int format,
                              const json& attrs) {
    const std::string base = path.empty() ? "" : path + "/";
    if (format == 2) {
        s.write(base + ".zgroup", to_bytes(json{{"zarr_format", 2}}.dump()));
        s.write(base + ".zattrs", to_bytes(attrs.dump()));
    } else {
        s.write(base + "zarr.json",
                to_bytes(json{{"zarr_format", 3}, {"node_type", "group"}, {"attributes", attrs}}.dump()));
    }
}

// A sparse group (CSR when csr) at `path` with the given arrays.
template <class T, class I>
void write_sparse(zarr::MemoryStore& s, const std::string& path, bool csr, int64_t nrows,
                  int64_t ncols, const std::vector<T>& data, const std::vector<I>& indices,
                  const std::vector<int64_t>& indptr, const Compressor& comp, const Layout& l) {
    // The arrays are not checked against the shape or each other; consistent input is up to the
    // caller.
    write_group_attrs(s, path, l.format,
                      {{"encoding-type", csr ? "csr_matrix" : "csc_matrix"},
                       {"encoding-version", "0.1.0"},
                       {"shape", {nrows, ncols}}});
    // All three arrays share one layout, so a skipped chunk number is missing from each of them,
    // indptr included.
    write_array(s, path + "/data", data, comp, l);
    write_array(s, path + "/indices", indices, comp, l);
    write_array(s, path + "/indptr", indptr, comp, l);
}

// Counts the chunk reads (read_into) per key and byte offset.
class CountingStore : public zarr::MemoryStore {
public:
    // Counts before delegating, so a read of an absent key is counted too. The lock is released
    // first, which keeps parallel reads from being serialised by the counter.
    std::optional<size_t> read_into(std::string_view key, zarr::ByteRange range, Bytes& buf) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The length is not part of the key, so reads of different sizes at one offset share a
            // count.
            ++reads_[std::string(key) + "@" + std::to_string(range.offset)];
        }
        return MemoryStore::read_into(key, range, buf);
    }
    // Returns a copy made under the lock, so the caller can walk it while other threads keep
    // reading.
    std::map<std::string, int> reads() {
        std::lock_guard<std::mutex> lock(mu_);
        return reads_;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mu_);
        reads_.clear();
    }

private:
    std::mutex mu_;
    std::map<std::string, int> reads_;
};

}  // namespace zfix
