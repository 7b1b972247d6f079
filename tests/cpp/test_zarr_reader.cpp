// The Zarr array reader and anndata sparse groups: every codec, format and
// layout against the values written; every malformed input a named error.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "libzarr/anndata.hpp"
#include "libzarr/array.hpp"
#include "zarr_fixtures.hpp"

using zarr::Array;
using zarr::Bytes;
using zfix::Compressor;
using zfix::Layout;

namespace {

std::shared_ptr<zarr::MemoryStore> new_store() { return std::make_shared<zarr::MemoryStore>(); }

// Values 0.5 apart starting at -3.25, such as -3.25, -2.75 and -2.25. At the lengths used here
// each is exact in float as well as double, so tests compare with plain equality. A value depends
// on its index alone, so ramp(12) equals the first 12 values of ramp(24).
std::vector<double> ramp(size_t n) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = 0.5 * static_cast<double>(i) - 3.25;
    return v;
}

// Expects `f` to throw zarr::error whose message contains every piece.
template <class F>
void expect_error(F&& f, std::vector<std::string> pieces) {
    // Only zarr::error is caught. Another exception type, such as a JSON or standard library one,
    // leaves the test body and gtest reports it as a failure, so callers also check that errors
    // are wrapped in the library's own type.
    try {
        f();
    } catch (const zarr::error& e) {
        const std::string msg = e.what();
        for (const std::string& p : pieces)
            EXPECT_NE(msg.find(p), std::string::npos) << "message: " << msg << "\nmissing: " << p;
        // Without this return a correct throw would run on into the failure below, which is meant
        // for an `f` that came back normally.
        return;
    }
    ADD_FAILURE() << "no zarr::error thrown";
}

// One codec and layout combination, filled by position, so the order of the fields matters. An
// `inner` of 0 means no sharding, and `crc` and `at_end` then do not count: they describe the
// shard index.
struct Case {
    int format;
    Compressor comp;
    uint64_t chunk, inner;
    bool crc, at_end;
};

// Also the gtest parameter name, so it must be unique per case and hold only letters, digits and
// underscores. A sharded case reads like v3_blosc_lz4_shuffle1_shard4_crc_end. The chunk length is
// left out, so two cases that differ in nothing else would clash.
std::string case_name(const Case& c) {
    std::string s = "v" + std::to_string(c.format) + "_" + c.comp.name;
    if (c.comp.name == "blosc") s += "_" + c.comp.blosc_cname + "_shuffle" + std::to_string(c.comp.shuffle);
    if (c.inner) s += "_shard" + std::to_string(c.inner) + (c.crc ? "_crc" : "") + (c.at_end ? "_end" : "_start");
    return s;
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Failures then print the case name and not the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << case_name(c); }

// 15 compressors (three plain ones, then four blosc codecs with three shuffle settings each) times
// three layouts give 45 cases. The four added at the end cover zlib in format 2 and the other
// mixes of index position and checksum.
std::vector<Case> all_cases() {
    std::vector<Compressor> comps = {{"none"}, {"zstd"}, {"gzip"}};
    for (const char* cname : {"lz4", "zstd", "blosclz", "zlib"})
        for (int sh : {0, 1, 2}) comps.push_back({"blosc", cname, sh});
    std::vector<Case> out;
    for (const Compressor& c : comps) {
        out.push_back({2, c, 7, 0, false, true});
        out.push_back({3, c, 7, 0, false, true});
        // A shard of 12 elements holds three inner chunks of 4. In the unsharded cases 7 is the
        // length of the chunk itself.
        out.push_back({3, c, 12, 4, true, true});
    }
    out.push_back({2, {"zlib"}, 7, 0, false, true});
    out.push_back({3, {"zstd"}, 12, 3, false, true});
    out.push_back({3, {"zstd"}, 12, 3, true, false});
    out.push_back({3, {"none"}, 12, 4, false, false});
    return out;
}

class RoundTrip : public ::testing::TestWithParam<Case> {};

// Every value back, in whole and in ranges that start and end inside chunks,
// including absent chunks (fill value) and the partial last chunk.
TEST_P(RoundTrip, ValuesAndRanges) {
    const Case& c = GetParam();
    auto store = new_store();
    Layout l{c.format, c.chunk, c.inner, c.crc, c.at_end, {1, 4}};
    const std::vector<double> dv = ramp(50);  // 50 is not a multiple of 7, 12, 3 or 4
    std::vector<float> fv(dv.begin(), dv.end());
    std::vector<int32_t> iv(50);
    std::vector<int64_t> lv(50);
    for (size_t i = 0; i < 50; ++i) {
        // 37 and 101 share no factor, so the 50 values all differ and jump about between -50 and
        // 50, which gives negative numbers and no sorted order.
        iv[i] = static_cast<int32_t>(i * 37 % 101) - 50;
        // Starting at 2^40 puts every value beyond 32 bits, so a reader that narrowed to int32 on
        // the way would lose the high part and fail the comparison.
        lv[i] = (int64_t{1} << 40) + static_cast<int64_t>(i);
    }
    zfix::write_array(*store, "a/f8", dv, c.comp, l, 9.5);
    zfix::write_array(*store, "a/f4", fv, c.comp, l, -1.0f);
    zfix::write_array(*store, "a/i4", iv, c.comp, l, int32_t{7});
    zfix::write_array(*store, "a/i8", lv, c.comp, l, int64_t{-2});

    // Skipped chunks are counted in the smallest stored unit, which is the inner chunk when there
    // is sharding. Skipping 1 and 4 blanks elements 7..13 and 28..34 for chunks of 7, but 4..7 and
    // 16..19 for inner chunks of 4.
    const uint64_t unit = c.inner ? c.inner : c.chunk;
    // Works on its own copy of the written values and puts the fill value wherever a chunk was
    // left out. The check against v.size() keeps a skipped last chunk from running past the array.
    auto expected = [&](auto v, auto fill) {
        for (uint64_t k : l.skip)
            for (uint64_t i = k * unit; i < (k + 1) * unit && i < v.size(); ++i) v[i] = fill;
        return v;
    };
    const auto ed = expected(dv, 9.5);
    const auto ef = expected(fv, -1.0f);
    const auto ei = expected(iv, int32_t{7});
    const auto el = expected(lv, int64_t{-2});

    const Array af8 = Array::open(store, "a/f8");
    const Array af4 = Array::open(store, "a/f4");
    const Array ai4 = Array::open(store, "a/i4");
    const Array ai8 = Array::open(store, "a/i8");
    EXPECT_EQ(af8.dtype(), zarr::DType::float64);
    EXPECT_EQ(af4.dtype(), zarr::DType::float32);
    EXPECT_EQ(ai4.dtype(), zarr::DType::int32);
    EXPECT_EQ(ai8.dtype(), zarr::DType::int64);
    EXPECT_EQ(af8.read_all<double>(), ed);
    EXPECT_EQ(af4.read_all<float>(), ef);
    // Stored int32 read into an int64 buffer: the reader must widen each element and keep the sign
    // of the negative ones.
    const std::vector<int64_t> wide = ai4.read_all<int64_t>();
    EXPECT_EQ(wide, std::vector<int64_t>(ei.begin(), ei.end()));
    EXPECT_EQ(ai8.read_all<int64_t>(), el);
    // With chunks of 7, 5..30 starts inside chunk 0 and ends inside chunk 4, passing both absent
    // chunks, and 13..50 starts on the last element of an absent chunk. 49..50 is the single
    // element of the partial last chunk. 0..0 and 50..50 are empty and must be accepted, even at
    // the very end.
    for (auto [b, e] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {3, 4}, {5, 30}, {13, 50}, {49, 50}, {50, 50}}) {
        std::vector<double> out(e - b);
        af8.read(b, e, out.data());
        EXPECT_EQ(out, std::vector<double>(ed.begin() + b, ed.begin() + e)) << b << ".." << e;
    }
    // The end is exclusive, so 49..51 asks for one element too many. The buffer has room for both,
    // which leaves the range check as the thing under test.
    std::vector<double> out(2);
    expect_error([&] { af8.read(49, 51, out.data()); }, {"read_array", "a/f8", "49..51"});
}

INSTANTIATE_TEST_SUITE_P(Codecs, RoundTrip, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) { return case_name(info.param); });

// Two edge cases: an array of no elements reads as an empty vector, and an array of 10 elements
// whose chunks 0, 1 and 2 are all left out reads as ten fill values of 0 and not the 3 it was
// given.
TEST(ZarrArray, EmptyArrayAndAllChunksAbsent) {
    auto store = new_store();
    zfix::write_array(*store, "e", std::vector<double>{}, {"zstd"}, Layout{3, 4});
    EXPECT_TRUE(Array::open(store, "e").read_all<double>().empty());
    Layout l{2, 4, 0, false, true, {0, 1, 2}};
    zfix::write_array(*store, "z", std::vector<float>(10, 3.0f), {"zstd"}, l, 0.0f);
    EXPECT_EQ(Array::open(store, "z").read_all<float>(), std::vector<float>(10, 0.0f));
}

TEST(ZarrArray, V2DotSeparatorAndV2KeyEncodingInFormat3) {
    auto store = new_store();
    zfix::write_array(*store, "x", ramp(9), {"none"}, Layout{3, 4});
    // Rewrite as the "v2" chunk key encoding: keys "x/0", "x/1", ...
    auto j = nlohmann::json::parse(*store->read("x/zarr.json"));
    j["chunk_key_encoding"] = {{"name", "v2"}, {"configuration", {{"separator", "."}}}};
    store->write("x/zarr.json", zfix::to_bytes(j.dump()));
    // Nine elements in chunks of 4 make three chunks, the last holding one element. Each is copied
    // before its old key is erased. With the old keys gone, a reader that still looked under x/c/
    // would find no chunks and could not return the ramp.
    for (int c = 0; c < 3; ++c) {
        store->write("x/" + std::to_string(c), *store->read("x/c/" + std::to_string(c)));
        store->erase("x/c/" + std::to_string(c));
    }
    EXPECT_EQ(Array::open(store, "x").read_all<double>(), ramp(9));
}

TEST(ZarrArray, OwnMetadataWinsOverConsolidated) {
    auto store = new_store();
    // The array's own .zarray says five float64 values in one chunk. The document added next
    // disagrees in shape, chunk length and dtype, so following it could not give the ramp back.
    zfix::write_array(*store, "x", ramp(5), {"none"}, Layout{2, 5});
    // A stale consolidated document claiming another dtype and shape.
    store->write(".zmetadata", zfix::to_bytes(R"({"metadata":{"x/.zarray":{"zarr_format":2,"shape":[3],"chunks":[3],"dtype":"<i4","compressor":null,"fill_value":0,"filters":null,"order":"C"}},"zarr_consolidated_format":1})"));
    EXPECT_EQ(Array::open(store, "x").read_all<double>(), ramp(5));
}

// ---------------------------------------------------------------------------
// Unsupported metadata: each names what it does not support.

struct MetaCase {
    const char* name;
    int format;
    const char* patch;  // JSON merge-patch applied to the written metadata
    // Substrings that must all occur in the message. The test adds the key of the metadata
    // document, so that need not be listed.
    std::vector<std::string> pieces;
};

class BadMeta : public ::testing::TestWithParam<MetaCase> {};

// Writes a sound array, changes its metadata and expects the open itself to fail. No chunk is
// read, so an unsupported array is refused before any data is touched.
TEST_P(BadMeta, NamedError) {
    const MetaCase& c = GetParam();
    auto store = new_store();
    zfix::write_array(*store, "g/x", ramp(5), {"zstd"}, Layout{c.format, 2});
    const std::string doc = c.format == 2 ? "g/x/.zarray" : "g/x/zarr.json";
    auto j = nlohmann::json::parse(*store->read(doc));
    // This patch text is a marker, since broken JSON cannot be expressed as a merge patch. The
    // document is replaced by one that stops after its first member.
    if (std::string(c.patch) == "not json") {
        store->write(doc, zfix::to_bytes("{\"zarr_format\": 3,"));
    } else {
        // A merge patch joins objects member by member, replaces lists whole and deletes a member
        // whose value is null. So {"chunks":[0]} changes one field and leaves the rest valid, a
        // `codecs` list must be spelled out in full, and "chunk_shape":null takes the member away.
        j.merge_patch(nlohmann::json::parse(c.patch));
        store->write(doc, zfix::to_bytes(j.dump()));
    }
    std::vector<std::string> pieces = c.pieces;
    // Every message must also name the document at fault, such as g/x/.zarray, whatever else it
    // says.
    pieces.push_back(doc);
    expect_error([&] { Array::open(store, "g/x"); }, pieces);
}

// Each row should be wrong in one way only, so that the expected message is the first one reached.
// The arrays have 5 elements in chunks of 2: an inner chunk of 3 fails as no divisor of 2, while
// the nested shard uses 1, which divides, and fails for the nesting. The value in v2_format_huge
// is 2^64, more than a 64-bit integer can hold.
const MetaCase kBadMeta[] = {
    {"v2_big_endian", 2, R"({"dtype":">f8"})", {"big-endian", ">f8"}},
    {"v2_format_huge", 2, R"({"zarr_format":1.8446744073709552e19})", {"zarr_format must be 2"}},
    {"v2_format_3", 2, R"({"zarr_format":3})", {"zarr_format must be 2"}},
    {"v2_uint8", 2, R"({"dtype":"|u1"})", {"unsupported dtype", "|u1"}},
    {"v2_lz4", 2, R"({"compressor":{"id":"lz4"}})", {"unsupported compressor", "lz4"}},
    {"v2_filter", 2, R"({"filters":[{"id":"delta","dtype":"<f8"}]})", {"unsupported filter", "delta"}},
    {"v2_2d", 2, R"({"shape":[5,2],"chunks":[2,2]})", {"2 dimensions"}},
    {"v2_zero_chunk", 2, R"({"chunks":[0]})", {"chunks must be positive"}},
    {"v2_negative_shape", 2, R"({"shape":[-1]})", {"shape must not be negative"}},
    {"v3_big_endian", 3, R"({"codecs":[{"name":"bytes","configuration":{"endian":"big"}}]})", {"big-endian"}},
    {"v3_unknown_codec", 3, R"({"codecs":[{"name":"bytes","configuration":{"endian":"little"}},{"name":"lz4"}]})", {"unsupported codec", "lz4"}},
    {"v3_vlen", 3, R"({"codecs":[{"name":"vlen-utf8"}]})", {"unsupported codec", "vlen-utf8"}},
    {"v3_uint16", 3, R"({"data_type":"uint16"})", {"unsupported data_type", "uint16"}},
    {"v3_grid", 3, R"({"chunk_grid":{"name":"rectilinear"}})", {"unsupported chunk_grid"}},
    {"v3_keys", 3, R"({"chunk_key_encoding":{"name":"odd"}})", {"unsupported chunk_key_encoding", "odd"}},
    {"v3_transpose", 3, R"({"codecs":[{"name":"transpose","configuration":{"order":[1]}},{"name":"bytes","configuration":{"endian":"little"}}]})", {"transpose"}},
    {"v3_format", 3, R"({"zarr_format":4})", {"zarr_format must be 3"}},
    {"v3_not_array", 3, R"({"node_type":"group"})", {"node_type"}},
    {"v3_shard_not_multiple", 3, R"({"codecs":[{"name":"sharding_indexed","configuration":{"chunk_shape":[3],"codecs":[{"name":"bytes","configuration":{"endian":"little"}}]}}]})", {"not a multiple"}},
    {"v3_nested_shard", 3, R"({"codecs":[{"name":"sharding_indexed","configuration":{"chunk_shape":[1],"codecs":[{"name":"sharding_indexed","configuration":{"chunk_shape":[1],"codecs":[]}}]}}]})", {"nested sharding_indexed"}},
    {"v3_index_codec", 3, R"({"codecs":[{"name":"sharding_indexed","configuration":{"chunk_shape":[1],"codecs":[{"name":"bytes","configuration":{"endian":"little"}}],"index_codecs":[{"name":"bytes","configuration":{"endian":"little"}},{"name":"zstd"}]}}]})", {"unsupported index_codecs"}},
    {"v3_fill", 3, R"({"fill_value":"0x7fc00000"})", {"unsupported fill_value"}},
    {"v3_not_json", 3, "not json", {"not a JSON object"}},
    {"v3_transpose_without_order", 3, R"({"codecs":[{"name":"transpose"},{"name":"bytes","configuration":{"endian":"little"}}]})", {"transpose codec with order null"}},
    {"v3_separator_type", 3, R"({"chunk_key_encoding":{"name":"default","configuration":{"separator":5}}})", {"type"}},
    {"v2_format_type", 2, R"({"zarr_format":"2"})", {"type"}},
    {"v3_grid_without_shape", 3, R"({"chunk_grid":{"name":"regular","configuration":{"chunk_shape":null}}})", {"chunk_shape must be a list"}},
};

INSTANTIATE_TEST_SUITE_P(Unsupported, BadMeta, ::testing::ValuesIn(kBadMeta),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZarrArray, MissingArrayIsNamed) {
    auto store = new_store();
    // Nothing was written, so there is no metadata of either format. The message has to give the
    // path asked for and the .zarray key.
    expect_error([&] { Array::open(store, "nowhere"); }, {"open_array", "nowhere", ".zarray"});
}

// ---------------------------------------------------------------------------
// Malformed chunks: named by key, never a read outside a buffer.

TEST(ZarrChunks, TruncatedChunksOfEveryCodec) {
    // 40 doubles in chunks of 20 give x/0 and x/1 of 160 raw bytes each. Losing 3 bytes leaves 157
    // for "none", and for the others a stream cut off near its end.
    for (const char* name : {"none", "zstd", "gzip", "zlib", "blosc"}) {
        SCOPED_TRACE(name);
        auto store = new_store();
        zfix::write_array(*store, "x", ramp(40), {name}, Layout{2, 20});
        Bytes c = *store->read("x/1");
        c.resize(c.size() - 3);
        store->write("x/1", c);
        const Array a = Array::open(store, "x");
        std::vector<double> out(20);
        a.read(0, 20, out.data());  // chunk 0 intact
        expect_error([&] { a.read(20, 40, out.data()); }, {"read_chunk", "\"x/1\""});
    }
}

// The streams themselves are well formed; only their decoded length is wrong. A chunk here must
// give 20 * 8 = 160 bytes, while these give 80 and 240, and the message has to state the 160. The
// longer one matters as much as the shorter, since it would overrun a buffer sized for one chunk.
TEST(ZarrChunks, DecodedSizeMismatch) {
    for (const char* name : {"none", "zstd", "gzip", "blosc"}) {
        SCOPED_TRACE(name);
        auto store = new_store();
        zfix::write_array(*store, "x", ramp(40), {name}, Layout{2, 20});
        // A chunk of 10 values where 20 belong.
        store->write("x/0", zfix::encode({name}, zfix::raw_of(ramp(10), 0, 10, 0.0), 8));
        // One of 30 values.
        store->write("x/1", zfix::encode({name}, zfix::raw_of(ramp(30), 0, 30, 0.0), 8));
        const Array a = Array::open(store, "x");
        std::vector<double> out(20);
        expect_error([&] { a.read(0, 20, out.data()); }, {"\"x/0\"", "160"});
        expect_error([&] { a.read(20, 40, out.data()); }, {"\"x/1\"", "160"});
    }
}

TEST(ZarrChunks, TrailingBytesAfterStream) {
    auto store = new_store();
    zfix::write_array(*store, "x", ramp(20), {"gzip"}, Layout{2, 20});
    Bytes c = *store->read("x/0");
    // The stream still decodes to the full 160 bytes, so a check of the decoded length alone would
    // let this chunk pass. The reader must also notice that input is left over.
    c.push_back(0);
    store->write("x/0", c);
    std::vector<double> out(20);
    expect_error([&] { Array::open(store, "x").read(0, 20, out.data()); }, {"\"x/0\"", "after the end"});
}

TEST(ZarrShards, CorruptIndexEntries) {
    auto store = new_store();
    Layout l{3, 12, 4, false, true, {}};
    zfix::write_array(*store, "x", ramp(24), {"zstd"}, l);
    const Bytes good = *store->read("x/c/1");
    // The index is at the end without a checksum: three inner chunks with 16 bytes each, an 8-byte
    // offset followed by an 8-byte length. It therefore begins 48 bytes before the end of the
    // shard.
    const size_t ib = good.size() - 16 * 3;
    std::vector<double> out(12);
    // Starts from the good shard each time, so a call damages one entry and the damage of the call
    // before is gone.
    auto with_entry = [&](size_t entry, uint64_t off, uint64_t n) {
        Bytes b = good;
        std::memcpy(b.data() + ib + 16 * entry, &off, 8);
        std::memcpy(b.data() + ib + 16 * entry + 8, &n, 8);
        store->write("x/c/1", b);
    };
    const Array a = Array::open(store, "x");
    // Two bytes before the end plus a length of 5 reaches 3 bytes past the shard.
    with_entry(1, good.size() - 2, 5);
    expect_error([&] { a.read(12, 24, out.data()); }, {"\"x/c/1\"", "entry 1", "past the end"});
    // A length of 2^64-2 is one below the 2^64-1 that marks an absent inner chunk in the format,
    // so this entry counts as present and has to go through the range check.
    with_entry(2, 0, ~uint64_t{0} - 1);  // offset + length would wrap
    expect_error([&] { a.read(12, 24, out.data()); }, {"\"x/c/1\"", "entry 2", "past the end"});
    with_entry(0, 0, 3);  // a valid range that is not a whole chunk
    // The range passes the index check, so the error comes from the decoder and names the inner
    // chunk within the shard as well as the key.
    expect_error([&] { a.read(12, 24, out.data()); }, {"x/c/1 (chunk 0)", "zstd"});
    // 20 bytes cannot hold the 48 byte index, which must be found out before the start of the
    // index is computed as size minus 48.
    store->write("x/c/1", Bytes(good.begin(), good.begin() + 20));
    expect_error([&] { a.read(12, 24, out.data()); }, {"\"x/c/1\"", "too short for its index"});
    // Only the damaged shard fails.
    a.read(0, 12, out.data());
    EXPECT_EQ(out, std::vector<double>(ramp(12)));
}

TEST(ZarrShards, IndexChecksumMismatch) {
    auto store = new_store();
    // No compression makes the sizes easy to follow: three inner chunks of 4 doubles take 96
    // bytes, then come 48 bytes of index and a 4 byte checksum, 148 in all.
    zfix::write_array(*store, "x", ramp(12), {"none"}, Layout{3, 12, 4, true, true, {}});
    Bytes b = *store->read("x/c/0");
    // Byte 138 lies in the index, within the length of the last entry, and not in the checksum
    // behind it. Flipping its lowest bit adds 65536 to that length. The checksum must be compared
    // before entries are used, or the message would be about a range and not about crc32c.
    b[b.size() - 10] ^= 1;
    store->write("x/c/0", b);
    std::vector<double> out(12);
    expect_error([&] { Array::open(store, "x").read(0, 12, out.data()); }, {"\"x/c/0\"", "crc32c"});
}

// Random damage to chunks and shards of every codec: each read either gives
// the right length or throws zarr::error; the sanitizer build checks that no
// buffer is read or written out of bounds on the way.
TEST(ZarrFuzz, DamagedChunksThrowOrDecode) {
    // The fixed seed makes a failure repeatable. The generator runs on through all cases, so
    // adding or reordering cases changes the damage that later ones get.
    std::mt19937_64 rng(1234);
    std::vector<Case> cases = all_cases();
    for (const Case& c : cases) {
        SCOPED_TRACE(case_name(c));
        auto clean = new_store();
        zfix::write_array(*clean, "x", ramp(36), c.comp, Layout{c.format, c.chunk, c.inner, c.crc, c.at_end, {}});
        const std::vector<std::string> keys = clean->list_prefix("x/");
        for (int trial = 0; trial < 40; ++trial) {
            // Each trial damages a fresh copy, so damage never builds up from one trial to the
            // next.
            auto store = new_store();
            for (const std::string& k : keys) store->write(k, *clean->read(k));
            for (const std::string& k : keys) {
                // Metadata stays intact. Otherwise many trials would stop at the open and never
                // reach the chunk decoders.
                if (k.find("zarr.json") != std::string::npos || k.find(".zarray") != std::string::npos) continue;
                Bytes b = *store->read(k);
                // Four kinds of damage: cut to a shorter length, possibly 0; change up to three
                // bytes, with a mask of 1..255 so that each step alters its byte; append five
                // random bytes; or set eight bytes in a row to 0xFF, the width of an offset or
                // length in a shard index. The size checks keep the modulo from dividing by zero.
                switch (rng() % 4) {
                case 0: if (!b.empty()) b.resize(rng() % b.size()); break;
                case 1: for (int f = 0; f < 3 && !b.empty(); ++f) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255); break;
                case 2: for (int f = 0; f < 5; ++f) b.push_back(static_cast<uint8_t>(rng())); break;
                default: if (b.size() > 8) { const size_t at = rng() % (b.size() - 8); for (size_t q = 0; q < 8; ++q) b[at + q] = 0xFF; } break;
                }
                store->write(k, b);
            }
            std::vector<double> out(36);
            // The values are not compared, because damage to uncompressed data can decode without
            // any sign of it. An exception of another type is not caught and fails the test.
            try {
                Array::open(store, "x").read(0, 36, out.data());
            } catch (const zarr::error&) {
            }
        }
    }
}

// ---------------------------------------------------------------------------
// anndata sparse groups

TEST(SparseGroup, BlocksOfCsrAndCsc) {
    for (int format : {2, 3}) {
        for (bool csr : {true, false}) {
            SCOPED_TRACE(std::to_string(format) + (csr ? " csr" : " csc"));
            auto store = new_store();
            // Major 0..4: slices 1 and 3 empty.
            std::vector<int64_t> indptr = {0, 2, 2, 5, 5, 6};
            std::vector<int32_t> indices = {0, 3, 1, 2, 3, 0};
            std::vector<float> data = {1, 2, 3, 4, 5, 6};
            const int64_t major = 5, minor = 4;
            // The same three arrays serve both layouts. Only the shape is swapped: 5 by 4 for csr
            // and 4 by 5 for csc, so the major axis has 5 slices either way. Chunks of 4 split the
            // six entries in two.
            zfix::write_sparse(*store, "X", csr, csr ? major : minor, csr ? minor : major, data,
                               indices, indptr, {"zstd"}, Layout{format, 4});
            const auto m = zarr::SparseMatrix::open(store, "X");
            EXPECT_EQ(m.csr(), csr);
            EXPECT_EQ(m.major(), major);
            EXPECT_EQ(m.minor(), minor);
            EXPECT_EQ(m.nnz(), 6);
            EXPECT_EQ(m.value_type(), zarr::DType::float32);
            zarr::SparseBlock<float> b;
            // Slices 1, 2 and 3 cover entries 2..4, which cross from the first chunk into the
            // second. The block's indptr starts again from 0: the stored 2, 2, 5, 5 minus 2 gives
            // 0, 0, 3, 3. Empty slices at both ends of the block must keep their place.
            m.read_block(1, 4, b);
            EXPECT_EQ(b.indptr, (std::vector<int64_t>{0, 0, 3, 3}));
            EXPECT_EQ(b.indices, (std::vector<int64_t>{1, 2, 3}));
            EXPECT_EQ(b.data, (std::vector<float>{3, 4, 5}));
            // An empty block at the very end is valid. The block object is reused, so the read has
            // to clear the three entries left from the call before.
            m.read_block(5, 5, b);
            EXPECT_EQ(b.nnz(), 0);
        }
    }
}

struct SparseCase {
    const char* name;
    std::vector<int64_t> indptr;
    std::vector<int32_t> indices;
    int64_t nrows;
    std::vector<std::string> pieces;
    // Where the fault must show. Faults in indptr or in the array lengths are found by the open; a
    // bad index value only when a block containing it is read, as the open does not report it.
    bool at_open;
};

TEST(SparseGroup, MalformedGroupsAreNamed) {
    // All groups have 4 minor positions, hence "outside 0..3" for index 9. In "wrong length" the
    // indptr is fine in itself but belongs to 3 rows: 4 rows need 5 elements. In "past the data"
    // the last indptr value, 4, exceeds the 3 stored entries.
    const std::vector<SparseCase> cases = {
        {"decreasing", {0, 3, 2, 3}, {0, 1, 2}, 3, {"X/indptr", "decreases", "[1] = 3 > [2] = 2"}, true},
        {"nonzero start", {1, 2, 3, 3}, {0, 1, 2}, 3, {"X/indptr", "[0] = 1 must be 0"}, true},
        {"past the data", {0, 1, 2, 4}, {0, 1, 2}, 3, {"X/data", "3 elements", "refers to 4"}, true},
        {"wrong length", {0, 1, 2, 3}, {0, 1, 2}, 4, {"X/indptr", "4 elements, expected 5"}, true},
        {"index out of range", {0, 1, 2, 3}, {0, 9, 2}, 3, {"X/indices", "[1] = 9", "outside 0..3"}, false},
        {"negative index", {0, 1, 2, 3}, {0, 1, -2}, 3, {"X/indices", "[2] = -2"}, false},
    };
    for (const SparseCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = new_store();
        std::vector<double> data(c.indices.size(), 1.0);
        zfix::write_sparse(*store, "X", true, c.nrows, 4, data, c.indices, c.indptr, {"none"}, Layout{3, 2});
        if (c.at_open) {
            expect_error([&] { zarr::SparseMatrix::open(store, "X"); }, c.pieces);
        } else {
            const auto m = zarr::SparseMatrix::open(store, "X");
            zarr::SparseBlock<double> b;
            expect_error([&] { m.read_block(0, c.nrows, b); }, c.pieces);
        }
    }
}

// Four groups under separate names in one store: one of another encoding, one without an encoding,
// one with integer data and one with float indices. All must be refused by the open, each with its
// own reason.
TEST(SparseGroup, WrongGroupsAreNamed) {
    auto store = new_store();
    zfix::write_group_attrs(*store, "D", 3, {{"encoding-type", "array"}});
    expect_error([&] { zarr::SparseMatrix::open(store, "D"); }, {"open_sparse", "\"D\"", "encoding-type \"array\""});
    zfix::write_group_attrs(*store, "N", 2, nlohmann::json::object());
    expect_error([&] { zarr::SparseMatrix::open(store, "N"); }, {"\"N\"", "no encoding-type"});
    zfix::write_sparse(*store, "I", true, 1, 2, std::vector<int32_t>{1}, std::vector<int32_t>{0},
                       std::vector<int64_t>{0, 1}, {"none"}, Layout{3, 2});
    expect_error([&] { zarr::SparseMatrix::open(store, "I"); }, {"data has dtype int32"});
    zfix::write_sparse(*store, "F", true, 1, 2, std::vector<float>{1}, std::vector<float>{0},
                       std::vector<int64_t>{0, 1}, {"none"}, Layout{3, 2});
    expect_error([&] { zarr::SparseMatrix::open(store, "F"); }, {"F/indices", "float32"});
}

}  // namespace

// ---------------------------------------------------------------------------
// Range after range through one scratch and a cache shared by the reads: the
// way a stream reads, each chunk across two ranges decoded once.

namespace {

struct CacheCase {
    const char* name;
    Layout layout;
    Compressor comp;
};

void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }

// `layout` uses skip lists in some rows so that absent chunks, which have nothing to decode, also
// pass through the cache.
std::vector<CacheCase> cache_cases() {
    return {
        {"v3_zstd", Layout{3, 7, 0, false, true, {1, 4}}, {"zstd"}},
        {"v2_blosc", Layout{2, 7, 0, false, true, {4}}, {"blosc"}},
        {"v2_none", Layout{2, 7}, {"none"}},
        {"v3_sharded_zstd_crc", Layout{3, 12, 4, true, true, {1, 4}}, {"zstd"}},
        {"v3_sharded_none_start", Layout{3, 12, 4, false, false}, {"none"}},
    };
}

// Consecutive ranges of 0..50: chunks (7 or 4 elements) spanning three
// ranges, ranges ending exactly on chunk boundaries, ranges of one element,
// one range of everything.
std::vector<std::vector<uint64_t>> range_plans() {
    std::vector<uint64_t> threes, sevens, fours, ones;
    for (uint64_t b = 0; b < 50; b += 3) threes.push_back(b);
    for (uint64_t b = 0; b < 50; b += 7) sevens.push_back(b);
    for (uint64_t b = 0; b < 50; b += 4) fours.push_back(b);
    for (uint64_t b = 0; b < 50; ++b) ones.push_back(b);
    std::vector<std::vector<uint64_t>> plans = {threes, sevens, fours, ones, {0, 5, 7, 20, 21, 22, 35}, {0}};
    // The starts get the array length as the closing bound, so each neighbouring pair is a range
    // and a plan of n bounds has n - 1 ranges. {0} becomes 0..50, and the plan of sevens ends with
    // the one element range 49..50.
    for (auto& p : plans) p.push_back(50);
    return plans;
}

std::string describe(const std::vector<uint64_t>& bounds) {
    std::string s;
    for (uint64_t b : bounds) s += std::to_string(b) + " ";
    return s;
}

}  // namespace

class CachedReads : public ::testing::TestWithParam<CacheCase> {};

TEST_P(CachedReads, EqualPlainReadsAndDecodeEachChunkOnce) {
    const CacheCase& c = GetParam();
    auto store = std::make_shared<zfix::CountingStore>();
    std::vector<float> fv(50);
    std::vector<int32_t> iv(50);
    for (size_t i = 0; i < 50; ++i) {
        fv[i] = 0.25f * static_cast<float>(i) - 2.0f;
        iv[i] = static_cast<int32_t>(i * 37 % 101);
    }
    zfix::write_array(*store, "a/f4", fv, c.comp, c.layout, -1.0f);
    zfix::write_array(*store, "a/i4", iv, c.comp, c.layout, int32_t{7});
    const Array af4 = Array::open(store, "a/f4");
    const Array ai4 = Array::open(store, "a/i4");
    // The reference comes from reads without scratch or cache, so fill values for absent chunks
    // are already in it.
    const std::vector<float> want_f = af4.read_all<float>();
    const std::vector<int64_t> want_i = ai4.read_all<int64_t>();  // converted, as indices are
    for (const auto& bounds : range_plans()) {
        SCOPED_TRACE(describe(bounds));
        for (int order = 0; order < 2; ++order) {  // in order (as streams read), then backwards
            // The reads above and those of the last pass are cleared from the counts, or the check
            // for one read per key below could not hold.
            store->reset();
            // One scratch serves two arrays of different element types in turn, so nothing left in
            // it by one read may leak into the next. Each array has a cache of its own.
            zarr::ReadScratch scratch;
            zarr::ChunkCache cf(1), ci(1);
            // 99 occurs in neither array nor as a fill value, so an element that no read wrote
            // shows up in the comparison.
            std::vector<float> got_f(50, 99.0f);
            std::vector<int64_t> got_i(50, 99);
            for (size_t k = 0; k + 1 < bounds.size(); ++k) {
                // Backwards, k = 0 picks the last range, which starts at bounds.size() - 2. Each
                // range is written at its own offset, so the result must be the same in either
                // order.
                const size_t r = order == 0 ? k : bounds.size() - 2 - k;
                const uint64_t b = bounds[r], e = bounds[r + 1];
                af4.read(b, e, got_f.data() + b, &scratch, &cf);
                ai4.read(b, e, got_i.data() + b, &scratch, &ci);
            }
            EXPECT_EQ(got_f, want_f) << "order " << order;
            EXPECT_EQ(got_i, want_i) << "order " << order;
            // Going forward, only the last chunk a range touches can be needed again by the next
            // one. With chunks of 7, range 6..9 uses chunks 0 and 1, and 9..12 needs chunk 1
            // alone. The counts are not checked for the backward pass.
            if (order == 0) {
                for (const auto& [key, n] : store->reads()) EXPECT_EQ(n, 1) << key;
            }
        }
    }
}

// Threads reading the ranges of one plan in any order share the caches.
TEST_P(CachedReads, ThreadsSharingACacheReadTheSameValues) {
    const CacheCase& c = GetParam();
    auto store = std::make_shared<zfix::CountingStore>();
    std::vector<double> dv = ramp(50);
    zfix::write_array(*store, "a/f8", dv, c.comp, c.layout, 9.5);
    const Array a = Array::open(store, "a/f8");
    const std::vector<double> want = a.read_all<double>();
    for (const auto& bounds : range_plans()) {
        SCOPED_TRACE(describe(bounds));
        for (int round = 0; round < 20; ++round) {
            zarr::ChunkCache cache(2);
            std::vector<double> got(50, -99.0);
            std::atomic<size_t> next{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 3; ++t) {
                threads.emplace_back([&] {
                    zarr::ReadScratch scratch;
                    // The atomic counter hands each range to exactly one thread, and a thread
                    // stops once its number is no longer the start of a range. The ranges do not
                    // overlap, so the threads write to separate parts of `got` without a lock.
                    // Each has its own scratch; only the cache and the array are shared.
                    for (size_t k; (k = next++) + 1 < bounds.size();)
                        a.read(bounds[k], bounds[k + 1], got.data() + bounds[k], &scratch, &cache);
                });
            }
            for (std::thread& t : threads) t.join();
            ASSERT_EQ(got, want) << "round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CachedReads, ::testing::ValuesIn(cache_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A damaged chunk across three ranges fails each of them with its own
// message, also after a first read failed on it and when threads wait on one
// another for it; the ranges around it read as before.
TEST(CachedReads, DamagedSharedChunkFailsEveryRangeThatNeedsIt) {
    // The sharded layout has no index checksum and keeps its index at the end, so the damage below
    // hits chunk data at the front of the shard while the index stays readable.
    for (const Layout& l : {Layout{3, 7}, Layout{3, 12, 4, false, true}}) {
        SCOPED_TRACE(l.inner);
        auto store = new_store();
        const std::vector<double> v = ramp(50);
        zfix::write_array(*store, "x", v, {"zstd"}, l);
        // Elements 14..20 (chunk 2 of 7; inner chunk 3 of shard 1 when sharded:
        // elements 12..15 then)
        const std::string key = l.inner ? "x/c/1" : "x/c/2";
        Bytes raw = *store->read(key);
        if (l.inner) {
            // The first inner chunk of the shard begins at byte 0; flip a byte inside it.
            raw[8] ^= 0xFF;
            raw[9] ^= 0xFF;
        } else {
            raw.resize(raw.size() / 2);
        }
        store->write(key, raw);
        // The elements the damaged chunk holds, end exclusive: 12..16 for the first inner chunk of
        // shard 1, or 14..21 for chunk 2 of 7.
        const uint64_t lo = l.inner ? 12 : 14, hi = l.inner ? 16 : 21;
        const std::string where = l.inner ? "x/c/1 (chunk 0)" : "\"x/c/2\"";
        const Array a = Array::open(store, "x");
        zarr::ReadScratch scratch;
        zarr::ChunkCache cache(2);
        std::vector<double> out(50);
        // Stops one element before the damage, so only sound chunks are read and scratch and cache
        // are already in use when the first failure comes.
        a.read(0, lo - 1, out.data(), &scratch, &cache);
        // Steps of two from lo - 1 make the ranges 13..15, 15..17, 17..19 and 19..21 unsharded,
        // and 11..13, 13..15 and 15..17 sharded. Each needs the damaged chunk, the first also an
        // element of the sound one before it. A failed decode must not be kept as a usable chunk,
        // or the second range would succeed with wrong values.
        for (uint64_t b = lo - 1; b < hi; b += 2) {
            const uint64_t e = std::min(b + 2, uint64_t{50});
            SCOPED_TRACE(b);
            expect_error([&] { a.read(b, e, out.data(), &scratch, &cache); }, {"read_chunk", where});
        }
        // Same scratch and cache as the failed reads, which must leave both fit for use.
        a.read(hi + 1, 50, out.data() + hi + 1, &scratch, &cache);
        EXPECT_EQ(std::vector<double>(out.begin() + hi + 1, out.end()),
                  std::vector<double>(v.begin() + hi + 1, v.end()));
        for (int round = 0; round < 10; ++round) {
            // A new cache in each round, so the threads meet the damaged chunk with nothing known
            // about it and may ask for it at the same moment.
            zarr::ChunkCache shared(2);
            std::atomic<int> failed{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 3; ++t) {
                // `t` is captured by value because the loop changes it while the threads run. The
                // other captures outlive the threads, which are joined within the round.
                threads.emplace_back([&, t] {
                    zarr::ReadScratch s;
                    std::vector<double> o(4);
                    try {
                        // Threads 0 and 2 read the same two elements and thread 1 a pair shifted
                        // by one, all inside the damaged chunk.
                        a.read(lo + t % 2, lo + t % 2 + 2, o.data(), &s, &shared);
                    } catch (const zarr::error& e) {
                        // Failures are counted here and checked after the join. A read that
                        // succeeds, or one whose message names another chunk, leaves the count
                        // below 3, and so would a waiting thread that got no error of its own.
                        if (std::string(e.what()).find(where) != std::string::npos) ++failed;
                    }
                });
            }
            for (std::thread& t : threads) t.join();
            EXPECT_EQ(failed.load(), 3) << "round " << round;
        }
    }
}
