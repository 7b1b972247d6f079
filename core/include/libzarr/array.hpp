// One-dimensional Zarr arrays read from a zarr::Store: format 2 (.zarray) and
// format 3 (zarr.json), plain or sharded (sharding_indexed), with the codecs of
// codecs.hpp. Element types: little-endian float32, float64, int32, int64.
//
// The array's own metadata document is the only one read; consolidated copies
// at the root of a hierarchy are ignored, since a file edited after writing can
// leave them stale. Anything the reader does not know (another codec, data
// type, byte order, filter, chunk grid, key encoding, more than one dimension)
// is a zarr::error that names it and the document; it never guesses. A chunk
// that is absent holds the fill value.
//
// An Array is immutable after open; read() may run on several threads at
// once when the store allows it (DirectoryStore does).
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <type_traits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecs.hpp"
#include "store.hpp"
#include "types.hpp"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the Zarr reader decodes little-endian data in place and needs a little-endian host"
#endif

namespace zarr {

enum class DType : uint8_t { float32, float64, int32, int64 };

inline size_t itemsize(DType t) {
    return (t == DType::float32 || t == DType::int32) ? 4 : 8;
}

inline const char* dtype_name(DType t) {
    switch (t) {
    case DType::float32: return "float32";
    case DType::float64: return "float64";
    case DType::int32: return "int32";
    case DType::int64: return "int64";
    }
    return "?";
}

// What an array's metadata says, reduced to what reading needs.
struct ArrayMeta {
    std::string path;        // the array's key prefix in the store, "" for the root
    int zarr_format = 0;
    uint64_t length = 0;     // elements
    uint64_t chunk_len = 1;  // elements per chunk (per shard when sharded)
    DType dtype = DType::float64;
    double fill_float = 0.0;
    int64_t fill_int = 0;
    std::string chunk_prefix;   // key of chunk i: chunk_prefix + decimal i
    std::vector<Codec> codecs;  // bytes-to-bytes, in writing order
    // Sharded arrays: chunks of inner_len elements inside each shard.
    bool sharded = false;
    uint64_t inner_len = 0;
    std::vector<Codec> inner_codecs;
    bool index_at_end = true;
    bool index_crc = false;
};

namespace detail {

using json = nlohmann::json;

[[noreturn]] inline void meta_fail(const std::string& doc, const std::string& what) {
    throw error("open_array: \"" + doc + "\": " + what);
}

inline std::string join_key(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "/" + name;
}

inline json parse_doc(Store& store, const std::string& key) {
    std::optional<Bytes> raw = store.read(key);
    if (!raw) meta_fail(key, "no such document");
    json doc = json::parse(raw->begin(), raw->end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) meta_fail(key, "not a JSON object");
    return doc;
}

inline uint64_t json_count(const std::string& doc, const json& v, const char* what, bool positive) {
    if (!v.is_number_integer() && !v.is_number_unsigned())
        meta_fail(doc, std::string(what) + " must be an integer, got " + v.dump());
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0)
        meta_fail(doc, std::string(what) + " must not be negative, got " + v.dump());
    const uint64_t n = v.get<uint64_t>();
    if (positive && n == 0) meta_fail(doc, std::string(what) + " must be positive");
    return n;
}

// A one-element list of counts ([n]); the reader handles 1-D arrays only.
inline uint64_t one_dim(const std::string& doc, const json& v, const char* what, bool positive) {
    if (!v.is_array()) meta_fail(doc, std::string(what) + " must be a list, got " + v.dump());
    if (v.size() != 1)
        meta_fail(doc, std::string(what) + " has " + std::to_string(v.size()) +
                           " dimensions; only 1-D arrays are supported");
    return json_count(doc, v[0], what, positive);
}

inline void set_fill(const std::string& doc, const json& v, ArrayMeta& m) {
    const bool is_float = m.dtype == DType::float32 || m.dtype == DType::float64;
    if (v.is_null()) return;  // format 2: no fill value; absent chunks read as 0
    if (v.is_number()) {
        if (is_float) {
            m.fill_float = v.get<double>();
        } else {
            if (!v.is_number_integer()) meta_fail(doc, "fill_value " + v.dump() + " is not an integer");
            m.fill_int = v.get<int64_t>();
        }
        return;
    }
    if (v.is_string() && is_float) {
        const std::string s = v.get<std::string>();
        if (s == "NaN") { m.fill_float = std::numeric_limits<double>::quiet_NaN(); return; }
        if (s == "Infinity") { m.fill_float = std::numeric_limits<double>::infinity(); return; }
        if (s == "-Infinity") { m.fill_float = -std::numeric_limits<double>::infinity(); return; }
    }
    meta_fail(doc, "unsupported fill_value " + v.dump());
}

// Format 2 numcodecs compressor -> codec.
inline Codec v2_compressor(const std::string& doc, const json& c) {
    if (!c.is_object() || !c.contains("id") || !c["id"].is_string())
        meta_fail(doc, "compressor must be an object with an \"id\", got " + c.dump());
    const std::string id = c["id"].get<std::string>();
    if (id == "zstd") return Codec{Codec::Kind::zstd};
    if (id == "blosc") return Codec{Codec::Kind::blosc};
    if (id == "gzip") return Codec{Codec::Kind::gzip};
    if (id == "zlib") return Codec{Codec::Kind::zlib};
    meta_fail(doc, "unsupported compressor \"" + id + "\"");
}

inline DType v2_dtype(const std::string& doc, const json& v) {
    if (!v.is_string()) meta_fail(doc, "unsupported dtype " + v.dump());
    const std::string s = v.get<std::string>();
    if (s.size() == 3 && s[0] == '>' && (s[1] == 'f' || s[1] == 'i'))
        meta_fail(doc, "big-endian dtype \"" + s + "\" is not supported");
    if (s == "<f4") return DType::float32;
    if (s == "<f8") return DType::float64;
    if (s == "<i4") return DType::int32;
    if (s == "<i8") return DType::int64;
    meta_fail(doc, "unsupported dtype \"" + s + "\"");
}

inline DType v3_dtype(const std::string& doc, const json& v) {
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s == "float32") return DType::float32;
        if (s == "float64") return DType::float64;
        if (s == "int32") return DType::int32;
        if (s == "int64") return DType::int64;
        meta_fail(doc, "unsupported data_type \"" + s + "\"");
    }
    meta_fail(doc, "unsupported data_type " + v.dump());
}

inline const json& config_of(const json& c) {
    static const json empty = json::object();
    auto it = c.find("configuration");
    return it == c.end() ? empty : *it;
}

// The member `name` of an object, or null when absent (a const json's
// operator[] must not be used on a missing key).
inline const json& member(const json& obj, const char* name) {
    static const json null_value;
    if (!obj.is_object()) return null_value;
    auto it = obj.find(name);
    return it == obj.end() ? null_value : *it;
}

inline std::string codec_id(const std::string& doc, const json& c) {
    if (c.is_string()) return c.get<std::string>();
    if (!c.is_object() || !c.contains("name") || !c["name"].is_string())
        meta_fail(doc, "codec must have a \"name\", got " + c.dump());
    return c["name"].get<std::string>();
}

inline void check_bytes_codec(const std::string& doc, const json& c, DType dtype) {
    const json& cfg = config_of(c);
    auto e = cfg.find("endian");
    if (e == cfg.end()) {
        if (itemsize(dtype) > 1) meta_fail(doc, "bytes codec without an endian");
        return;
    }
    if (!e->is_string()) meta_fail(doc, "bytes codec endian " + e->dump());
    const std::string s = e->get<std::string>();
    if (s == "big") meta_fail(doc, "big-endian data (bytes codec endian \"big\") is not supported");
    if (s != "little") meta_fail(doc, "bytes codec endian \"" + s + "\" is not supported");
}

inline Codec v3_bb_codec(const std::string& doc, const std::string& id) {
    if (id == "zstd") return Codec{Codec::Kind::zstd};
    if (id == "blosc") return Codec{Codec::Kind::blosc};
    if (id == "gzip") return Codec{Codec::Kind::gzip};
    if (id == "crc32c") return Codec{Codec::Kind::crc32c};
    meta_fail(doc, "unsupported codec \"" + id + "\"");
}

// A format 3 codec list: optional identity transposes, one array-to-bytes
// codec (bytes, or sharding_indexed when allowed), then bytes-to-bytes codecs.
inline void v3_codecs(const std::string& doc, const json& list, ArrayMeta& m, bool outer) {
    if (!list.is_array() || list.empty()) meta_fail(doc, "codecs must be a non-empty list");
    size_t i = 0;
    for (; i < list.size(); ++i) {
        const std::string id = codec_id(doc, list[i]);
        if (id != "transpose") break;
        const json& order = member(config_of(list[i]), "order");
        if (!(order.is_array() && order.size() == 1 && order[0] == 0))
            meta_fail(doc, "transpose codec with order " + order.dump() + " on a 1-D array");
    }
    if (i == list.size()) meta_fail(doc, "codecs have no array-to-bytes codec");
    const std::string ab = codec_id(doc, list[i]);
    std::vector<Codec>& chain = outer ? m.codecs : m.inner_codecs;
    if (ab == "bytes") {
        check_bytes_codec(doc, list[i], m.dtype);
    } else if (ab == "sharding_indexed" && outer) {
        const json& cfg = config_of(list[i]);
        if (!cfg.contains("chunk_shape") || !cfg.contains("codecs"))
            meta_fail(doc, "sharding_indexed needs chunk_shape and codecs");
        m.sharded = true;
        m.inner_len = one_dim(doc, cfg["chunk_shape"], "sharding chunk_shape", true);
        if (m.chunk_len % m.inner_len != 0)
            meta_fail(doc, "shard of " + std::to_string(m.chunk_len) +
                               " elements is not a multiple of its chunks of " +
                               std::to_string(m.inner_len));
        v3_codecs(doc, cfg["codecs"], m, false);
        const std::string loc = cfg.value("index_location", std::string("end"));
        if (loc != "end" && loc != "start") meta_fail(doc, "index_location \"" + loc + "\"");
        m.index_at_end = loc == "end";
        const json idx = cfg.value("index_codecs", json::array({json{{"name", "bytes"}}}));
        if (!idx.is_array() || idx.empty() || codec_id(doc, idx[0]) != "bytes")
            meta_fail(doc, "unsupported index_codecs " + idx.dump());
        check_bytes_codec(doc, idx[0], DType::int64);
        for (size_t k = 1; k < idx.size(); ++k) {
            if (codec_id(doc, idx[k]) != "crc32c" || m.index_crc)
                meta_fail(doc, "unsupported index_codecs " + idx.dump());
            m.index_crc = true;
        }
    } else if (ab == "sharding_indexed") {
        meta_fail(doc, "nested sharding_indexed is not supported");
    } else {
        meta_fail(doc, "unsupported codec \"" + ab + "\"");
    }
    for (++i; i < list.size(); ++i) {
        const std::string id = codec_id(doc, list[i]);
        if (outer && m.sharded)
            meta_fail(doc, "codec \"" + id + "\" after sharding_indexed is not supported");
        chain.push_back(v3_bb_codec(doc, id));
    }
}

inline ArrayMeta read_v2(Store& store, const std::string& path, const std::string& doc) {
    const json j = parse_doc(store, doc);
    ArrayMeta m;
    m.path = path;
    m.zarr_format = 2;
    // A fractional number is compared as JSON: converting one too large for
    // an int is undefined.
    const json& fmt = member(j, "zarr_format");
    if (fmt.is_number_float() ? fmt != 2 : j.value("zarr_format", 0) != 2)
        meta_fail(doc, "zarr_format must be 2");
    if (!j.contains("shape") || !j.contains("chunks") || !j.contains("dtype"))
        meta_fail(doc, "missing shape, chunks or dtype");
    m.length = one_dim(doc, j["shape"], "shape", false);
    m.chunk_len = one_dim(doc, j["chunks"], "chunks", true);
    m.dtype = v2_dtype(doc, j["dtype"]);
    if (j.contains("fill_value")) set_fill(doc, j["fill_value"], m);
    if (j.contains("compressor") && !j["compressor"].is_null())
        m.codecs.push_back(v2_compressor(doc, j["compressor"]));
    if (j.contains("filters") && !j["filters"].is_null()) {
        const json& f = j["filters"];
        if (!f.is_array()) meta_fail(doc, "filters must be a list");
        if (!f.empty()) {
            const json& id = f[0].is_object() && f[0].contains("id") ? f[0]["id"] : f[0];
            meta_fail(doc, "unsupported filter " + id.dump());
        }
    }
    m.chunk_prefix = path.empty() ? "" : path + "/";
    return m;
}

inline ArrayMeta read_v3(const json& j, const std::string& path, const std::string& doc) {
    ArrayMeta m;
    m.path = path;
    m.zarr_format = 3;
    if (j.value("node_type", std::string()) != "array") meta_fail(doc, "node_type is not \"array\"");
    if (!j.contains("shape") || !j.contains("data_type") || !j.contains("chunk_grid") ||
        !j.contains("codecs"))
        meta_fail(doc, "missing shape, data_type, chunk_grid or codecs");
    m.length = one_dim(doc, j["shape"], "shape", false);
    m.dtype = v3_dtype(doc, j["data_type"]);
    const json& grid = j["chunk_grid"];
    if (codec_id(doc, grid) != "regular") meta_fail(doc, "unsupported chunk_grid " + grid.dump());
    m.chunk_len = one_dim(doc, member(config_of(grid), "chunk_shape"), "chunk_shape", true);
    if (j.contains("storage_transformers") && !j["storage_transformers"].empty())
        meta_fail(doc, "storage_transformers are not supported");
    if (j.contains("fill_value")) set_fill(doc, j["fill_value"], m);
    const std::string base = path.empty() ? "" : path + "/";
    const json enc = j.value("chunk_key_encoding", json{{"name", "default"}});
    const std::string enc_name = codec_id(doc, enc);
    const std::string sep = config_of(enc).value("separator", std::string(enc_name == "v2" ? "." : "/"));
    if (sep != "/" && sep != ".") meta_fail(doc, "chunk key separator \"" + sep + "\"");
    if (enc_name == "default")
        m.chunk_prefix = base + "c" + sep;
    else if (enc_name == "v2")
        m.chunk_prefix = base;
    else
        meta_fail(doc, "unsupported chunk_key_encoding \"" + enc_name + "\"");
    v3_codecs(doc, j["codecs"], m, true);
    return m;
}

}  // namespace detail

namespace detail {
inline ArrayMeta read_array_meta_unchecked(Store& store, const std::string& path);
}  // namespace detail

// Reads the metadata of the array at `path` ("X/data"; "" for the root):
// zarr.json when present, else .zarray.
inline ArrayMeta read_array_meta(Store& store, const std::string& path) {
    try {
        return detail::read_array_meta_unchecked(store, path);
    } catch (const nlohmann::json::exception& e) {
        // A member of the wrong JSON type somewhere in the document.
        const std::string v3 = detail::join_key(path, "zarr.json");
        const std::string doc = store.exists(v3) ? v3 : detail::join_key(path, ".zarray");
        throw error("open_array: \"" + doc + "\": " + e.what());
    }
}

namespace detail {
inline ArrayMeta read_array_meta_unchecked(Store& store, const std::string& path) {
    const std::string v3 = detail::join_key(path, "zarr.json");
    if (store.exists(v3)) {
        const detail::json j = detail::parse_doc(store, v3);
        const detail::json fmt = j.value("zarr_format", detail::json());
        if (fmt != 3) detail::meta_fail(v3, "zarr_format must be 3, got " + fmt.dump());
        return detail::read_v3(j, path, v3);
    }
    const std::string v2 = detail::join_key(path, ".zarray");
    if (store.exists(v2)) return detail::read_v2(store, path, v2);
    throw error("open_array: no array at \"" + path + "\" (neither zarr.json nor .zarray)");
}
}  // namespace detail


// The attributes of the group or array at `path`: zarr.json's "attributes"
// (format 3) or .zattrs (format 2); an empty object when there are none.
inline nlohmann::json read_attributes(Store& store, const std::string& path) {
    const std::string v3 = detail::join_key(path, "zarr.json");
    if (store.exists(v3)) {
        const detail::json j = detail::parse_doc(store, v3);
        auto it = j.find("attributes");
        if (it == j.end()) return detail::json::object();
        if (!it->is_object()) detail::meta_fail(v3, "attributes must be an object");
        return *it;
    }
    const std::string v2 = detail::join_key(path, ".zattrs");
    if (store.exists(v2)) return detail::parse_doc(store, v2);
    return detail::json::object();
}

// What one reader reuses from chunk to chunk: the encoded bytes and the
// decoder's buffers, grown to the largest chunk seen and never zeroed. Not for
// several threads at once.
struct ReadScratch {
    Bytes raw;
    DecodeScratch decode;
    size_t bytes() const { return raw.capacity() + decode.bytes(); }
};

// Decoded chunks shared by the reads of one array that a stream makes, one
// range after the next: a chunk across the boundary of two ranges is decoded
// by whichever read reaches it first and kept for the other (and for every
// range a chunk longer than them spans). Safe for several threads; a reader
// that finds a chunk being decoded waits for it rather than decode it twice.
// Holds at most `capacity` decoded chunks (the lowest-placed one goes first
// when full), and drops a chunk once the range holding its end has read it.
class ChunkCache {
public:
    struct Chunk {
        uint64_t first = 0, len = 0;  // elements of the array it holds
        bool pending = true;          // being decoded by the reader that added it
        bool absent = false;          // not in the store: the fill value
        Bytes plain;                  // decoded bytes
    };

    explicit ChunkCache(size_t capacity) : cap_(std::max<size_t>(1, capacity)) {}
    ChunkCache(const ChunkCache&) = delete;
    ChunkCache& operator=(const ChunkCache&) = delete;

    // The chunk at [first, first + len): decoded, or new and pending (mine
    // set), for the caller to fill and then publish() or abandon(). A chunk
    // whose reader abandoned it is added anew for the next one to try.
    std::shared_ptr<Chunk> acquire(uint64_t first, uint64_t len, bool& mine) {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            auto it = find(first, len);
            if (it == held_.end()) break;
            if (!(*it)->pending) {
                ++hits_;
                mine = false;
                return *it;
            }
            cv_.wait(lock);
        }
        auto c = std::make_shared<Chunk>();
        c->first = first;
        c->len = len;
        held_.push_back(c);
        if (held_.size() > cap_) {
            auto low = held_.end();
            for (auto it = held_.begin(); it != held_.end(); ++it)
                if (!(*it)->pending && (low == held_.end() || (*it)->first < (*low)->first)) low = it;
            if (low != held_.end()) retire(low);
        }
        mine = true;
        return c;
    }

    // A pending chunk is filled: other readers may use it.
    void publish(const std::shared_ptr<Chunk>& c) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            c->pending = false;
            note_bytes();
        }
        cv_.notify_all();
    }

    // A pending chunk could not be filled: it leaves the cache, and a reader
    // waiting for it decodes it itself (and meets the same error).
    void abandon(const std::shared_ptr<Chunk>& c) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = std::find(held_.begin(), held_.end(), c);
            if (it != held_.end()) held_.erase(it);
        }
        cv_.notify_all();
    }

    // No later read needs the chunk.
    void drop(uint64_t first, uint64_t len) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = find(first, len);
        if (it != held_.end() && !(*it)->pending) retire(it);
    }

    // A buffer of a chunk no longer held, for a reader to decode into (empty
    // when there is none).
    Bytes spare() {
        std::lock_guard<std::mutex> lock(mu_);
        Bytes b;
        if (!spares_.empty()) {
            b = std::move(spares_.back());
            spares_.pop_back();
        }
        return b;
    }

    size_t hits() const {
        std::lock_guard<std::mutex> lock(mu_);
        return hits_;
    }
    // Most bytes held at once by decoded chunks and spare buffers.
    size_t peak_bytes() const {
        std::lock_guard<std::mutex> lock(mu_);
        return peak_;
    }

private:
    std::vector<std::shared_ptr<Chunk>>::iterator find(uint64_t first, uint64_t len) {
        return std::find_if(held_.begin(), held_.end(), [&](const std::shared_ptr<Chunk>& c) {
            return c->first == first && c->len == len;
        });
    }

    // With mu_ held. The buffer is kept for reuse once no reader holds it.
    void retire(std::vector<std::shared_ptr<Chunk>>::iterator it) {
        std::shared_ptr<Chunk> c = std::move(*it);
        held_.erase(it);
        if (c.use_count() == 1 && spares_.size() < 2 && c->plain.capacity() > 0)
            spares_.push_back(std::move(c->plain));
    }

    void note_bytes() {
        size_t total = 0;
        for (const auto& c : held_) total += c->plain.capacity();
        for (const Bytes& b : spares_) total += b.capacity();
        peak_ = std::max(peak_, total);
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Chunk>> held_;
    std::vector<Bytes> spares_;
    size_t cap_;
    size_t hits_ = 0, peak_ = 0;
};

class Array {
public:
    Array(std::shared_ptr<Store> store, ArrayMeta meta)
        : store_(std::move(store)), meta_(std::move(meta)) {}

    static Array open(std::shared_ptr<Store> store, const std::string& path) {
        ArrayMeta m = read_array_meta(*store, path);
        return Array(std::move(store), std::move(m));
    }

    const ArrayMeta& meta() const { return meta_; }
    uint64_t length() const { return meta_.length; }
    DType dtype() const { return meta_.dtype; }

    // Elements [begin, end) converted to Out, written to out[0 .. end-begin).
    // A reader that reads range after range passes its own scratch (reused
    // buffers) and, to decode a chunk across two ranges once, a cache shared
    // by the reads of this array.
    template <class Out>
    void read(uint64_t begin, uint64_t end, Out* out, ReadScratch* scratch = nullptr,
              ChunkCache* cache = nullptr) const {
        if (begin > end || end > meta_.length)
            throw error("read_array: range " + std::to_string(begin) + ".." + std::to_string(end) +
                        " outside \"" + meta_.path + "\" of " + std::to_string(meta_.length) +
                        " elements");
        ReadScratch local;
        ReadScratch& s = scratch ? *scratch : local;
        if (!meta_.sharded) {
            for (uint64_t c = begin / meta_.chunk_len; c * meta_.chunk_len < end; ++c) {
                const std::string key = meta_.chunk_prefix + std::to_string(c);
                auto fetch = [&](Bytes& buf) { return store_->read_into(key, ByteRange::full(), buf); };
                copy_chunk(key, fetch, meta_.codecs, c * meta_.chunk_len, meta_.chunk_len, begin, end,
                           out, s, cache);
            }
            return;
        }
        for (uint64_t sh = begin / meta_.chunk_len; sh * meta_.chunk_len < end; ++sh)
            read_shard(sh, begin, end, out, s, cache);
    }

    template <class Out>
    std::vector<Out> read_all() const {
        std::vector<Out> v(static_cast<size_t>(meta_.length));
        read(0, meta_.length, v.data());
        return v;
    }

private:
    // Copies the part of the chunk starting at element `first` (`len`
    // elements) that lies in [begin, end); fetch(buf) reads its encoded bytes
    // into buf and returns their count, or nothing when the chunk is absent
    // (the fill value). A chunk wholly inside the range, stored as Out, is
    // decoded straight into out.
    template <class Out, class Fetch>
    void copy_chunk(const std::string& key, Fetch&& fetch, const std::vector<Codec>& codecs, uint64_t first,
                    uint64_t len, uint64_t begin, uint64_t end, Out* out, ReadScratch& s,
                    ChunkCache* cache) const {
        const uint64_t lo = std::max(begin, first);
        const uint64_t hi = std::min(end, len > end - first ? end : first + len);
        if (lo >= hi) return;
        Out* dst = out + (lo - begin);
        const uint64_t count = hi - lo;
        const size_t isz = itemsize(meta_.dtype);
        const size_t expected = static_cast<size_t>(len) * isz;
        // Reads of the ranges before and after need this chunk too.
        const uint64_t stop = len > meta_.length - first ? meta_.length : first + len;
        const bool shared_after = end < stop;
        if (cache && (first < begin || shared_after)) {
            bool mine = false;
            std::shared_ptr<ChunkCache::Chunk> c = cache->acquire(first, len, mine);
            if (mine) {
                try {
                    decode_whole(key, fetch, codecs, expected, s, *c, *cache);
                } catch (...) {
                    cache->abandon(c);
                    throw;
                }
                cache->publish(c);
            }
            if (!shared_after) cache->drop(first, len);
            if (c->absent) {
                std::fill(dst, dst + count, fill_value<Out>());
            } else {
                convert_from(c->plain.data() + (lo - first) * isz, count, dst);
            }
            return;
        }
        const std::optional<size_t> n = fetch(s.raw);
        if (!n) {
            std::fill(dst, dst + count, fill_value<Out>());
            return;
        }
        const uint8_t* src = s.raw.data();
        if (codecs.empty()) {
            check_stored_size(key, *n, expected);
        } else {
            uint8_t* direct = count == len && stored_as<Out>() ? reinterpret_cast<uint8_t*>(dst) : nullptr;
            const Decoded d = decode_into(key, codecs, s.raw.data(), *n, expected, s.decode, direct);
            if (direct && d.data == direct) return;
            src = d.data;
        }
        convert_from(src + (lo - first) * isz, count, dst);
    }

    // A chunk stored with no codec is its plain bytes.
    static void check_stored_size(const std::string& key, size_t n, size_t expected) {
        if (n != expected)
            detail::chunk_fail(key, "holds " + std::to_string(n) + " bytes, expected " +
                                        std::to_string(expected));
    }

    // Reads and decodes a whole chunk into c.plain (or marks it absent).
    template <class Fetch>
    void decode_whole(const std::string& key, Fetch& fetch, const std::vector<Codec>& codecs,
                      size_t expected, ReadScratch& s, ChunkCache::Chunk& c, ChunkCache& cache) const {
        const std::optional<size_t> n = fetch(s.raw);
        if (!n) {
            c.absent = true;
            return;
        }
        if (codecs.empty()) {
            check_stored_size(key, *n, expected);
            c.plain.assign(s.raw.begin(), s.raw.begin() + static_cast<std::ptrdiff_t>(*n));
            return;
        }
        const Decoded d = decode_into(key, codecs, s.raw.data(), *n, expected, s.decode);
        // The decoded bytes move to the cache with their buffer, and the
        // scratch takes a spare one of the cache's, if any.
        Bytes* holder = nullptr;
        if (!s.decode.a.empty() && d.data == s.decode.a.data()) holder = &s.decode.a;
        else if (!s.decode.b.empty() && d.data == s.decode.b.data()) holder = &s.decode.b;
        if (holder) {
            c.plain = std::move(*holder);
            c.plain.resize(expected);
            *holder = cache.spare();
        } else {
            c.plain.assign(d.data, d.data + d.size);
        }
    }

    template <class Out>
    bool stored_as() const {
        switch (meta_.dtype) {
        case DType::float32: return std::is_same_v<Out, float>;
        case DType::float64: return std::is_same_v<Out, double>;
        case DType::int32: return std::is_same_v<Out, int32_t>;
        case DType::int64: return std::is_same_v<Out, int64_t>;
        }
        return false;
    }

    template <class Out>
    void convert_from(const uint8_t* src, uint64_t count, Out* dst) const {
        switch (meta_.dtype) {
        case DType::float32: convert<float>(src, count, dst); break;
        case DType::float64: convert<double>(src, count, dst); break;
        case DType::int32: convert<int32_t>(src, count, dst); break;
        case DType::int64: convert<int64_t>(src, count, dst); break;
        }
    }

    template <class In, class Out>
    static void convert(const uint8_t* src, uint64_t count, Out* dst) {
        if constexpr (std::is_same_v<In, Out>) {
            std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(In));
        } else {
            for (uint64_t i = 0; i < count; ++i) {
                In v;
                std::memcpy(&v, src + i * sizeof(In), sizeof(In));
                dst[i] = static_cast<Out>(v);
            }
        }
    }

    template <class Out>
    Out fill_value() const {
        if (meta_.dtype == DType::float32 || meta_.dtype == DType::float64)
            return static_cast<Out>(meta_.fill_float);
        return static_cast<Out>(meta_.fill_int);
    }

    template <class Out>
    void read_shard(uint64_t s, uint64_t begin, uint64_t end, Out* out, ReadScratch& scratch,
                    ChunkCache* cache) const {
        const std::string key = meta_.chunk_prefix + std::to_string(s);
        const uint64_t first = s * meta_.chunk_len;
        const uint64_t n_inner = meta_.chunk_len / meta_.inner_len;
        const std::optional<uint64_t> shard_size = store_->size(key);
        if (!shard_size) {
            auto none = [](Bytes&) { return std::optional<size_t>(); };
            copy_chunk(key, none, meta_.inner_codecs, first, meta_.chunk_len, begin, end, out, scratch,
                       cache);
            return;
        }
        const uint64_t index_bytes = 16 * n_inner + (meta_.index_crc ? 4 : 0);
        if (index_bytes > *shard_size)
            detail::chunk_fail(key, "shard of " + std::to_string(*shard_size) +
                                        " bytes is too short for its index of " +
                                        std::to_string(index_bytes) + " bytes");
        std::optional<Bytes> index = store_->read_range(
            key, meta_.index_at_end ? ByteRange::suffix(index_bytes) : ByteRange::slice(0, index_bytes));
        if (!index || index->size() != index_bytes)
            detail::chunk_fail(key, "shard index could not be read");
        if (meta_.index_crc) *index = detail::crc32c_decode(key, index->data(), index->size());
        const uint64_t lo_inner = (std::max(begin, first) - first) / meta_.inner_len;
        for (uint64_t i = lo_inner; i < n_inner; ++i) {
            const uint64_t ifirst = first + i * meta_.inner_len;
            if (ifirst >= end) break;
            uint64_t off, nbytes;
            std::memcpy(&off, index->data() + 16 * i, 8);
            std::memcpy(&nbytes, index->data() + 16 * i + 8, 8);
            auto fetch = [&](Bytes& buf) -> std::optional<size_t> {
                const uint64_t none = std::numeric_limits<uint64_t>::max();
                if (off == none && nbytes == none) return std::nullopt;
                if (nbytes > *shard_size || off > *shard_size - nbytes)
                    detail::chunk_fail(key, "shard index entry " + std::to_string(i) +
                                                " (offset " + std::to_string(off) + ", " +
                                                std::to_string(nbytes) +
                                                " bytes) reaches past the end of the shard (" +
                                                std::to_string(*shard_size) + " bytes)");
                const std::optional<size_t> n = store_->read_into(key, ByteRange::slice(off, nbytes), buf);
                if (!n) detail::chunk_fail(key, "shard vanished while being read");
                return n;
            };
            copy_chunk(key + " (chunk " + std::to_string(i) + ")", fetch, meta_.inner_codecs, ifirst,
                       meta_.inner_len, begin, end, out, scratch, cache);
        }
    }

    std::shared_ptr<Store> store_;
    ArrayMeta meta_;
};

}  // namespace zarr
