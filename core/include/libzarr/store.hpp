// Abstract key/value store holding a Zarr hierarchy: metadata documents and
// chunks, each a byte string under a string key.
//
// A concrete store implements read, write, exists, erase, list_prefix and
// list_dir. The base class gives it read_range, size and read_many built on its
// own virtual read (and read_range), and a flush that does nothing; a store that
// can read part of a value or learn its size more cheaply overrides them.
//
// An absent key is never an error: read, read_range, size and every element of
// read_many report it as an empty optional. A range that reaches past the end of
// an existing value throws zarr::error.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types.hpp"

namespace zarr {

using Bytes = std::vector<uint8_t>;

// Which part of a value to read.
struct ByteRange {
    enum class Kind : uint8_t {
        full = 0,    // the whole value
        slice = 1,   // `length` bytes starting at byte `offset`
        suffix = 2,  // the last `length` bytes
    };

    Kind kind;
    uint64_t offset;  // slice only
    uint64_t length;  // slice and suffix

    static ByteRange full() { return ByteRange{Kind::full, 0, 0}; }
    static ByteRange slice(uint64_t offset, uint64_t length) {
        return ByteRange{Kind::slice, offset, length};
    }
    static ByteRange suffix(uint64_t length) { return ByteRange{Kind::suffix, 0, length}; }
};

// One element of a batched read. The key does not own its characters.
struct ReadRequest {
    std::string_view key;
    ByteRange range;
};

// Result of a directory-style listing.
struct DirListing {
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
};

namespace detail {

// Where a range lies inside a value of `size` bytes.
struct Span {
    uint64_t start;
    uint64_t length;
};

// The part of a value of `size` bytes that `range` names, or zarr::error when
// the range reaches past its end. The slice test never adds offset and length,
// so it cannot wrap around.
inline Span resolve_range(std::string_view key, const ByteRange& range, uint64_t size) {
    switch (range.kind) {
    case ByteRange::Kind::full:
        return Span{0, size};
    case ByteRange::Kind::slice:
        if (range.length > size || range.offset > size - range.length) {
            throw error("read_range: slice at offset " + std::to_string(range.offset) +
                        " of length " + std::to_string(range.length) + " out of bounds for \"" +
                        std::string(key) + "\" (" + std::to_string(size) + " bytes)");
        }
        return Span{range.offset, range.length};
    case ByteRange::Kind::suffix:
        if (range.length > size) {
            throw error("read_range: suffix of length " + std::to_string(range.length) +
                        " out of bounds for \"" + std::string(key) + "\" (" +
                        std::to_string(size) + " bytes)");
        }
        return Span{size - range.length, range.length};
    }
    throw error("read_range: unknown range kind " +
                std::to_string(static_cast<unsigned>(range.kind)) + " for \"" + std::string(key) +
                "\"");
}

}  // namespace detail

class Store {
public:
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    Store(Store&&) = delete;
    Store& operator=(Store&&) = delete;

    virtual ~Store() = default;

    // The complete value, or an empty optional when the key is absent.
    virtual std::optional<Bytes> read(std::string_view key) = 0;

    // Part of a value (one read of the whole value, then a copy of the part;
    // a full range hands the value back without copying).
    virtual std::optional<Bytes> read_range(std::string_view key, ByteRange range) {
        std::optional<Bytes> value = read(key);
        if (!value) return std::nullopt;
        if (range.kind == ByteRange::Kind::full) return value;
        const detail::Span part = detail::resolve_range(key, range, value->size());
        const auto first = value->begin() + static_cast<std::ptrdiff_t>(part.start);
        return Bytes(first, first + static_cast<std::ptrdiff_t>(part.length));
    }

    // Length of a value in bytes (one read of the whole value).
    virtual std::optional<uint64_t> size(std::string_view key) {
        std::optional<Bytes> value = read(key);
        if (!value) return std::nullopt;
        return static_cast<uint64_t>(value->size());
    }

    // One read_range per request, in order; result i answers request i. The
    // first exception leaves at once, with no partial result.
    virtual std::vector<std::optional<Bytes>> read_many(const std::vector<ReadRequest>& requests) {
        std::vector<std::optional<Bytes>> out;
        out.reserve(requests.size());
        for (const ReadRequest& req : requests) out.push_back(read_range(req.key, req.range));
        return out;
    }

    virtual void write(std::string_view key, Bytes value) = 0;
    virtual bool exists(std::string_view key) = 0;
    virtual void erase(std::string_view key) = 0;

    // Makes held-back writes durable; a store that writes through has nothing to do.
    virtual void flush() {}

    virtual std::vector<std::string> list_prefix(std::string_view prefix) = 0;
    virtual DirListing list_dir(std::string_view prefix) = 0;

    // What read (full range) or read_range gives, into `buf`, which a reader
    // reuses from value to value: buf grows as needed, never shrinks, and the
    // value is its first N bytes; returns N, or an empty optional when the key
    // is absent.
    virtual std::optional<size_t> read_into(std::string_view key, ByteRange range, Bytes& buf) {
        std::optional<Bytes> value =
            range.kind == ByteRange::Kind::full ? read(key) : read_range(key, range);
        if (!value) return std::nullopt;
        const size_t n = value->size();
        if (buf.size() < n) {
            buf = std::move(*value);
        } else if (n > 0) {
            std::memcpy(buf.data(), value->data(), n);
        }
        return n;
    }
};

}  // namespace zarr
