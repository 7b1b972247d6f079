// The chunk store interface: the base class's default reads (against the
// in-memory store and a recording wrapper that shows which calls they make),
// one behaviour suite run against every concrete store, and the directory
// store's own rules (file layout, rejected keys, partial reads, atomic writes).
#include <libzarr/directory_store.hpp>
#include <libzarr/memory_store.hpp>
#include <libzarr/store.hpp>
#include <libzarr/types.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace fs = std::filesystem;
using zarr::ByteRange;
using zarr::Bytes;
using zarr::ReadRequest;

namespace {

// Adding anything to this wraps modulo 2^64, so as an offset or a length it exposes a bounds check
// that computes offset + length before comparing.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Copies by iterator, so a string built with an explicit length, such as std::string("\0END", 4),
// keeps its NUL bytes.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// std::mt19937 yields the same sequence for a given seed on every standard library, so a failing
// comparison can be repeated. Each draw keeps only its low 8 bits.
Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

// The message of the zarr::error that `f` throws (fails the test otherwise).
template <class F>
std::string error_of(F&& f) {
    // zarr::error derives from std::exception through std::runtime_error, so its clause has to
    // come first; the general one would otherwise take it and report a failure.
    try {
        f();
    } catch (const zarr::error& e) {
        return e.what();
    } catch (const std::exception& e) {
        // ADD_FAILURE records the failure without leaving the test. The empty string returned then
        // fails the caller's message comparison as well, and later checks still run.
        ADD_FAILURE() << "not a zarr::error: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no exception";
    return {};
}

// ---------------------------------------------------------------------------
// Types

static_assert(std::is_same_v<std::underlying_type_t<ByteRange::Kind>, uint8_t>);
// Reordering the enumerators or inserting one would still compile wherever they are used by name,
// but the stored numbers would change; the build stops here instead.
static_assert(static_cast<int>(ByteRange::Kind::full) == 0);
static_assert(static_cast<int>(ByteRange::Kind::slice) == 1);
static_assert(static_cast<int>(ByteRange::Kind::suffix) == 2);

// Handlers written for std::runtime_error also receive library errors, as long as this relation
// holds.
static_assert(std::is_base_of_v<std::runtime_error, zarr::error>);
static_assert(!std::is_default_constructible_v<zarr::error>);
static_assert(std::is_constructible_v<zarr::error, const std::string&>);
static_assert(std::is_constructible_v<zarr::error, const char*>);
// Constructible but not convertible means the constructors are explicit: a string passed where a
// zarr::error is expected does not silently become one.
static_assert(!std::is_convertible_v<const std::string&, zarr::error>);
static_assert(!std::is_convertible_v<const char*, zarr::error>);

static_assert(std::is_abstract_v<zarr::Store>);
// The tests own stores through std::unique_ptr<zarr::Store>, so deleting through the base must
// reach the concrete destructor; without a virtual one that is undefined behaviour.
static_assert(std::has_virtual_destructor_v<zarr::Store>);
static_assert(!std::is_copy_constructible_v<zarr::Store>);
static_assert(!std::is_copy_assignable_v<zarr::Store>);
static_assert(!std::is_move_constructible_v<zarr::Store>);
static_assert(!std::is_move_assignable_v<zarr::Store>);
// The concrete stores are checked too, because for an abstract class the constructible traits are
// false whatever its constructors are.
static_assert(!std::is_copy_constructible_v<zarr::MemoryStore>);
static_assert(!std::is_move_constructible_v<zarr::DirectoryStore>);

// Offset and length both accept plain integers, so swapping the two fields would compile without
// complaint. The brace-initialised objects with unequal values, 3 and 4, make such a swap fail.
TEST(ByteRangeTypes, FactoriesAndFieldOrder) {
    const ByteRange f = ByteRange::full();
    EXPECT_EQ(f.kind, ByteRange::Kind::full);
    const ByteRange s = ByteRange::slice(7, 9);
    EXPECT_EQ(s.kind, ByteRange::Kind::slice);
    EXPECT_EQ(s.offset, 7u);
    EXPECT_EQ(s.length, 9u);
    const ByteRange x = ByteRange::suffix(kMax);
    EXPECT_EQ(x.kind, ByteRange::Kind::suffix);
    EXPECT_EQ(x.length, kMax);

    const ByteRange agg{ByteRange::Kind::slice, 3, 4};  // kind, offset, length
    EXPECT_EQ(agg.offset, 3u);
    EXPECT_EQ(agg.length, 4u);
    const std::string key = "k";
    const ReadRequest req{key, ByteRange::suffix(2)};  // key, range
    EXPECT_EQ(req.key, "k");
    EXPECT_EQ(req.range.length, 2u);
    const zarr::DirListing listing{{"a"}, {"b/"}};  // keys, prefixes
    EXPECT_EQ(listing.keys, std::vector<std::string>{"a"});
    EXPECT_EQ(listing.prefixes, std::vector<std::string>{"b/"});
}

// Throws the derived type and catches the base by reference, so it covers both the inheritance and
// that what() carries the text with nothing added.
TEST(ZarrError, IsARuntimeErrorWithItsMessage) {
    try {
        throw zarr::error(std::string("read: x"));
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "read: x");
    }
}

#if defined(__GNUC__) && !defined(_WIN32)
// Under the Itanium C++ ABI a pointer to a virtual member function holds
// 1 + its byte offset in the vtable; the destructor takes the first two slots.
template <class M>
std::size_t vtable_slot(M member) {
    // The two words of a pointer to member function: the encoded function part, and the adjustment
    // applied to the object pointer, which the slot calculation does not use.
    struct Raw {
        std::uintptr_t ptr;
        std::ptrdiff_t adj;
    } raw;
    // Stops the build where such pointers have another size, since the copy below would then read
    // too much or too little.
    static_assert(sizeof(M) == sizeof(Raw));
    // Copying the bytes is the defined way to look at the representation; a cast from a member
    // pointer to an integer is not allowed.
    std::memcpy(&raw, &member, sizeof raw);
    // With 8-byte pointers, a stored value of 17 means byte offset 16, which is slot 2.
    return (raw.ptr - 1) / sizeof(void*);
}

// Callers compiled against the header reach virtual functions by slot number, so inserting or
// moving one shifts those after it and makes such callers run the wrong operation. The expected
// list starts at 2 because of the two destructor slots; a new operation keeps the existing numbers
// only if it is declared last.
TEST(StoreLayout, VirtualOperationsInDeclarationOrder) {
    using S = zarr::Store;
    const std::vector<std::size_t> slots{
        vtable_slot(&S::read),      vtable_slot(&S::read_range),  vtable_slot(&S::size),
        vtable_slot(&S::read_many), vtable_slot(&S::write),       vtable_slot(&S::exists),
        vtable_slot(&S::erase),     vtable_slot(&S::flush),       vtable_slot(&S::list_prefix),
        vtable_slot(&S::list_dir)};
    EXPECT_EQ(slots, (std::vector<std::size_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}
#endif

// ---------------------------------------------------------------------------
// Default reads

// A store that implements only the pure operations, over a MemoryStore, and
// logs every call it receives; read can be made to fail for one key.
class RecordingStore : public zarr::Store {
public:
    // Derived from std::logic_error, so it is neither a zarr::error nor its base
    // std::runtime_error. A default that caught and rewrapped library errors could not be mistaken
    // for one that lets this type through.
    struct ReadFailure : std::logic_error {
        using std::logic_error::logic_error;
    };

    std::vector<std::string> calls;
    // No test uses this key, so reads succeed until a test assigns another one.
    std::string failing_key = "\x01none";
    // Kept only for comparing addresses, never for access: the buffer belongs to whoever received
    // the value. It is null after reading an absent key.
    const uint8_t* last_read_data = nullptr;

    // Logs before it can throw, so a failed read still shows up in the call list. The buffer
    // address is taken before returning, which works because moving a vector hands over its buffer
    // rather than allocating a new one.
    std::optional<Bytes> read(std::string_view key) override {
        calls.push_back("read " + std::string(key));
        if (key == failing_key) throw ReadFailure("disk on fire");
        std::optional<Bytes> v = inner_.read(key);
        last_read_data = v ? v->data() : nullptr;
        return v;
    }
    // Not logged, unlike the other overrides, so a test can fill the store and still compare the
    // list with the reads alone.
    void write(std::string_view key, Bytes value) override {
        inner_.write(key, std::move(value));
    }
    bool exists(std::string_view key) override {
        calls.push_back("exists " + std::string(key));
        return inner_.exists(key);
    }
    void erase(std::string_view key) override {
        calls.push_back("erase " + std::string(key));
        inner_.erase(key);
    }
    std::vector<std::string> list_prefix(std::string_view prefix) override {
        calls.push_back("list_prefix " + std::string(prefix));
        return inner_.list_prefix(prefix);
    }
    zarr::DirListing list_dir(std::string_view prefix) override {
        calls.push_back("list_dir " + std::string(prefix));
        return inner_.list_dir(prefix);
    }

private:
    // Calls forwarded here leave no trace in the log; it shows only what arrives through the
    // overrides above.
    zarr::MemoryStore inner_;
};

// Also logs read_range, which it hands to the default.
class RangeRecordingStore : public RecordingStore {
public:
    // The qualified call skips virtual dispatch; an unqualified one would call this override again
    // without end. The base version then calls the virtual read, so one request logs two entries,
    // "read_range k" followed by "read k".
    std::optional<Bytes> read_range(std::string_view key, ByteRange range) override {
        calls.push_back("read_range " + std::string(key));
        return Store::read_range(key, range);
    }
};

// The default reads as seen through a MemoryStore (which keeps them).
class DefaultReads : public ::testing::Test {
protected:
    // In "ten" each byte is the digit of its own offset, so expected slices can be read off
    // directly: slice(2, 3) is "234". "empty" is present with zero bytes, which must stay distinct
    // from an absent key.
    void SetUp() override {
        store.write("ten", bytes_of("0123456789"));
        store.write("empty", Bytes{});
    }
    zarr::MemoryStore store;
};

TEST_F(DefaultReads, FullRangeEqualsRead) {
    for (const char* key : {"ten", "empty"}) {
        auto whole = store.read_range(key, ByteRange::full());
        ASSERT_TRUE(whole.has_value()) << key;
        EXPECT_EQ(*whole, *store.read(key)) << key;
    }
}

// Compares buffer addresses instead of contents: equality shows that the vector returned by read
// was moved out to the caller. A copy would hold equal bytes in another allocation while the first
// was still alive.
TEST_F(DefaultReads, FullRangeHandsBackTheValueReadWithoutCopying) {
    RecordingStore rec;
    rec.write("k", random_bytes(4096, 1));
    auto whole = rec.read_range("k", ByteRange::full());
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->data(), rec.last_read_data);
}

// Either `expected` or `message` is set, and the test branches on `expected`. An empty string
// there still means success with zero bytes; only null selects the error branch. The name becomes
// part of the test name, so it must be unique and use only letters, digits and underscores.
struct RangeCase {
    const char* name;
    ByteRange range;
    const char* expected;  // bytes of "0123456789", or null when out of bounds
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter to the existing fixture; TestWithParam would bring in a
// second ::testing::Test base.
class DefaultRangeCases : public DefaultReads, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(DefaultRangeCases, SliceAndSuffixBounds) {
    const RangeCase& c = GetParam();
    if (c.expected) {
        auto got = store.read_range("ten", c.range);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, bytes_of(c.expected));
    } else {
        EXPECT_EQ(error_of([&] { store.read_range("ten", c.range); }), c.message);
    }
}

// For 10 bytes a slice fits when offset <= 10 and length <= 10 - offset, a form that cannot wrap.
// So 7 with 3 passes, 7 with 4 fails, and offset 11 fails even with length 0. A suffix fits when
// its length is at most 10, and suffix(0) gives an empty value, not an absent one.
const RangeCase kRangeCases[] = {
    {"slice_middle", ByteRange::slice(2, 3), "234", nullptr},
    {"slice_whole", ByteRange::slice(0, 10), "0123456789", nullptr},
    {"slice_to_end", ByteRange::slice(7, 3), "789", nullptr},
    {"slice_empty_at_end", ByteRange::slice(10, 0), "", nullptr},
    {"slice_empty_at_start", ByteRange::slice(0, 0), "", nullptr},
    {"slice_one_past_end", ByteRange::slice(7, 4), nullptr,
     "read_range: slice at offset 7 of length 4 out of bounds for \"ten\" (10 bytes)"},
    {"slice_empty_past_end", ByteRange::slice(11, 0), nullptr,
     "read_range: slice at offset 11 of length 0 out of bounds for \"ten\" (10 bytes)"},
    {"slice_too_long", ByteRange::slice(0, 11), nullptr,
     "read_range: slice at offset 0 of length 11 out of bounds for \"ten\" (10 bytes)"},
    // offset + length wraps around to 1 and to 3: both must be out of bounds.
    {"slice_offset_wraps", ByteRange::slice(kMax, 2), nullptr,
     "read_range: slice at offset 18446744073709551615 of length 2 out of bounds for \"ten\" "
     "(10 bytes)"},
    {"slice_length_wraps", ByteRange::slice(5, kMax - 1), nullptr,
     "read_range: slice at offset 5 of length 18446744073709551614 out of bounds for \"ten\" "
     "(10 bytes)"},
    {"suffix_zero", ByteRange::suffix(0), "", nullptr},
    {"suffix_part", ByteRange::suffix(4), "6789", nullptr},
    {"suffix_whole", ByteRange::suffix(10), "0123456789", nullptr},
    {"suffix_one_more", ByteRange::suffix(11), nullptr,
     "read_range: suffix of length 11 out of bounds for \"ten\" (10 bytes)"},
    {"suffix_max", ByteRange::suffix(kMax), nullptr,
     "read_range: suffix of length 18446744073709551615 out of bounds for \"ten\" (10 bytes)"},
};

// The lambda replaces the default numeric suffix with the case name, giving names such as
// Ranges/DefaultRangeCases.SliceAndSuffixBounds/slice_whole that can be used in a filter.
INSTANTIATE_TEST_SUITE_P(Ranges, DefaultRangeCases, ::testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// At size 0 the start and the end coincide, so offset 0 with length 0 is the one slice that fits.
// has_value() is checked before empty() because both an absent key and an empty value could be
// taken for "nothing".
TEST_F(DefaultReads, EmptyValueBounds) {
    auto s = store.read_range("empty", ByteRange::slice(0, 0));
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->empty());
    auto x = store.read_range("empty", ByteRange::suffix(0));
    ASSERT_TRUE(x.has_value());
    EXPECT_TRUE(x->empty());
    EXPECT_EQ(error_of([&] { store.read_range("empty", ByteRange::slice(1, 0)); }),
              "read_range: slice at offset 1 of length 0 out of bounds for \"empty\" (0 bytes)");
    EXPECT_EQ(error_of([&] { store.read_range("empty", ByteRange::suffix(1)); }),
              "read_range: suffix of length 1 out of bounds for \"empty\" (0 bytes)");
}

// The quotes inside the key are not escaped, so the message holds the key exactly as the caller
// passed it.
TEST_F(DefaultReads, KeyAppearsUnchangedInTheMessage) {
    const std::string key = "a \"quoted\"/c/0.1";
    store.write(key, bytes_of("xy"));
    EXPECT_EQ(error_of([&] { store.read_range(key, ByteRange::suffix(3)); }),
              "read_range: suffix of length 3 out of bounds for \"a \"quoted\"/c/0.1\" (2 bytes)");
}

// Absence is settled before bounds: with no value there is no size to compare against, so even
// slice(kMax, kMax) returns an empty optional instead of throwing.
TEST_F(DefaultReads, AbsentKeyIsEmptyForEveryRange) {
    for (ByteRange r : {ByteRange::full(), ByteRange::slice(0, 0), ByteRange::slice(kMax, kMax),
                        ByteRange::slice(kMax, 2), ByteRange::suffix(0), ByteRange::suffix(kMax)}) {
        EXPECT_FALSE(store.read_range("missing", r).has_value());
    }
    EXPECT_FALSE(store.size("missing").has_value());
}

TEST_F(DefaultReads, SizeOfEmptyValueIsZero) {
    ASSERT_TRUE(store.size("empty").has_value());
    EXPECT_EQ(*store.size("empty"), 0u);
    EXPECT_EQ(*store.size("ten"), 10u);
}

// Results are matched to requests by position alone. Requests 0 and 4 are identical and each gets
// its own result, and an absent key takes up its place as an empty optional instead of shortening
// the list.
TEST_F(DefaultReads, ReadManyKeepsRequestOrderWithDuplicates) {
    EXPECT_TRUE(store.read_many({}).empty());

    const std::string ten = "ten";  // requests do not own their keys
    const std::vector<ReadRequest> reqs{
        {ten, ByteRange::suffix(2)},         {"missing", ByteRange::slice(kMax, kMax)},
        {"empty", ByteRange::full()},        {ten, ByteRange::slice(1, 2)},
        {ten, ByteRange::suffix(2)},         {"missing", ByteRange::full()},
    };
    auto got = store.read_many(reqs);
    ASSERT_EQ(got.size(), reqs.size());
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        // Comparing optionals covers the absent keys too, since two empty ones are equal. The
        // literal checks after the loop catch a mistake that both paths would share.
        EXPECT_EQ(got[i], store.read_range(reqs[i].key, reqs[i].range)) << i;
    }
    EXPECT_EQ(*got[0], bytes_of("89"));
    EXPECT_FALSE(got[1].has_value());
    EXPECT_TRUE(got[2].has_value() && got[2]->empty());
    EXPECT_EQ(*got[3], bytes_of("12"));
}

// The default size fetches the whole value just to count its bytes, which is why it logs a read.
// The log is cleared between steps so each comparison sees one operation, and the default flush
// touches no key.
TEST(DefaultCalls, EachDefaultReadsOnceThroughTheVirtualRead) {
    RecordingStore rec;
    rec.write("k", bytes_of("abcdef"));
    rec.read_range("k", ByteRange::slice(1, 2));
    EXPECT_EQ(rec.calls, std::vector<std::string>{"read k"});
    rec.calls.clear();
    EXPECT_EQ(*rec.size("k"), 6u);
    EXPECT_EQ(rec.calls, std::vector<std::string>{"read k"});
    rec.calls.clear();
    rec.flush();
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(*rec.read("k"), bytes_of("abcdef"));
}

// Each request logs its own pair in request order, and "b" is read twice: the default neither
// merges duplicates nor keeps values between requests.
TEST(DefaultCalls, ReadManyGoesThroughTheVirtualReadRange) {
    RangeRecordingStore rec;
    rec.write("a", bytes_of("aaaa"));
    rec.write("b", bytes_of("bb"));
    rec.read_many({{"b", ByteRange::full()}, {"a", ByteRange::suffix(1)}, {"b", ByteRange::full()}});
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"read_range b", "read b", "read_range a",
                                                   "read a", "read_range b", "read b"}));
}

// The override packs its arguments into the result, so {3, 9} proves that "abc" (3 characters) and
// the suffix length 9 arrived together. A store that overrides only read_range therefore changes
// read_many as well.
TEST(DefaultCalls, AnOverriddenReadRangeChangesReadMany) {
    struct Marked : RecordingStore {
        std::optional<Bytes> read_range(std::string_view key, ByteRange range) override {
            return Bytes{static_cast<uint8_t>(key.size()), static_cast<uint8_t>(range.length)};
        }
    } store;
    auto got = store.read_many({{"abc", ByteRange::suffix(9)}, {"x", ByteRange::slice(0, 4)}});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(*got[0], (Bytes{3, 9}));
    EXPECT_EQ(*got[1], (Bytes{1, 4}));
    EXPECT_TRUE(store.calls.empty());  // the default read is never reached
}

// Slice 3 with length 2 would end at 5 in a 4-byte value. The second read is still logged, because
// the size is known only once the value has been read; the third request is never started.
TEST(DefaultCalls, OutOfBoundsRequestLeavesReadManyAtOnce) {
    RangeRecordingStore rec;
    rec.write("a", bytes_of("aaaa"));
    const std::vector<ReadRequest> reqs{
        {"a", ByteRange::full()}, {"a", ByteRange::slice(3, 2)}, {"a", ByteRange::full()}};
    EXPECT_EQ(error_of([&] { rec.read_many(reqs); }),
              "read_range: slice at offset 3 of length 2 out of bounds for \"a\" (4 bytes)");
    EXPECT_EQ(rec.calls,
              (std::vector<std::string>{"read_range a", "read a", "read_range a", "read a"}));
}

// A failure inside read must come out with its own type and text, neither translated to
// zarr::error nor turned into an absent value.
TEST(DefaultCalls, ReadFailurePropagatesUnchanged) {
    RangeRecordingStore rec;
    rec.write("a", bytes_of("aaaa"));
    rec.write("bad", bytes_of("b"));
    rec.failing_key = "bad";
    EXPECT_THROW(rec.read_range("bad", ByteRange::full()), RecordingStore::ReadFailure);
    EXPECT_THROW(rec.size("bad"), RecordingStore::ReadFailure);
    // Drops the entries of the two calls above, so the final comparison covers read_many alone.
    rec.calls.clear();
    try {
        rec.read_many({{"a", ByteRange::full()}, {"bad", ByteRange::full()}, {"a", ByteRange::full()}});
        ADD_FAILURE() << "no exception";
    } catch (const RecordingStore::ReadFailure& e) {
        EXPECT_STREQ(e.what(), "disk on fire");
    }
    // "read bad" is the last entry: the exception ends the batch, and the results already gathered
    // are lost to the caller.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"read_range a", "read a", "read_range bad",
                                                   "read bad"}));
}

// ---------------------------------------------------------------------------
// Behaviour every concrete store shares

// A fresh, empty folder, removed with everything in it at the end.
class TempFolder {
public:
    // mkdtemp overwrites the six X characters in place and creates the folder, so it needs a
    // writable buffer, and every instance gets a name of its own. If it fails the constructor
    // throws, the destructor does not run, and nothing is removed.
    TempFolder() {
        std::string tmpl = (fs::path(::testing::TempDir()) / "zarr-store-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    // A destructor must not throw, so this uses the overload that reports through an error code
    // and leaves a failed cleanup unreported.
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Left undefined, so adding a store to StoreTypes without a matching specialisation is a compile
// error.
template <class S>
struct StoreMaker;

template <>
struct StoreMaker<zarr::MemoryStore> {
    std::unique_ptr<zarr::Store> make() { return std::make_unique<zarr::MemoryStore>(); }
};

template <>
struct StoreMaker<zarr::DirectoryStore> {
    // The folder lives as long as the maker, which the fixture keeps beside the store. The store's
    // root is a subfolder that does not exist yet, so the first write has to create it.
    TempFolder folder;
    std::unique_ptr<zarr::Store> make() {
        return std::make_unique<zarr::DirectoryStore>(folder.path() / "root");
    }
};

template <class S>
class StoreBehaviour : public ::testing::Test {
protected:
    // The order of these two members matters: the store's initialiser uses the maker, and
    // destruction runs in reverse, so the store is gone before its folder is deleted.
    StoreMaker<S> maker;
    std::unique_ptr<zarr::Store> store = maker.make();

    // A small Zarr-like hierarchy.
    void fill() {
        // The keys are not in sorted order, so a sorted listing cannot come from insertion order.
        // "a/" and "ab/" share a beginning, as do "a/bc" and the name filter "a/b", which
        // separates string matching from folder matching.
        for (const char* key : {"zarr.json", "a/zarr.json", "a/c/0/0", "a/c/0/1", "a/c/1/0",
                                "a/bc", "ab/x", ".zattrs", "b/deep/er/k"}) {
            store->write(key, bytes_of(std::string("value of ") + key));
        }
    }
};

using StoreTypes = ::testing::Types<zarr::MemoryStore, zarr::DirectoryStore>;
TYPED_TEST_SUITE(StoreBehaviour, StoreTypes);

TYPED_TEST(StoreBehaviour, AbsentKeys) {
    // The fixture is a template here, so its members are reachable only through `this->`.
    zarr::Store& s = *this->store;
    EXPECT_FALSE(s.read("zarr.json").has_value());
    EXPECT_FALSE(s.read_range("c/0", ByteRange::slice(kMax, kMax)).has_value());
    EXPECT_FALSE(s.read_range("c/0", ByteRange::suffix(5)).has_value());
    EXPECT_FALSE(s.size("c/0").has_value());
    EXPECT_FALSE(s.exists("c/0"));
    s.erase("c/0");  // nothing to erase is fine
    // For the directory store the root folder itself is still missing at this point, and listing
    // it has to give an empty result, not an error.
    EXPECT_TRUE(s.list_prefix("").empty());
    const zarr::DirListing root = s.list_dir("");
    EXPECT_TRUE(root.keys.empty());
    EXPECT_TRUE(root.prefixes.empty());
    auto many = s.read_many({{"x", ByteRange::full()}, {"y/z", ByteRange::suffix(3)}});
    ASSERT_EQ(many.size(), 2u);
    EXPECT_FALSE(many[0].has_value());
    EXPECT_FALSE(many[1].has_value());
}

TYPED_TEST(StoreBehaviour, WriteReadOverwriteErase) {
    zarr::Store& s = *this->store;
    const Bytes big = random_bytes(1 << 20, 7);
    s.write("c/0/0", big);
    s.write("empty", Bytes{});
    EXPECT_EQ(*s.read("c/0/0"), big);
    EXPECT_EQ(*s.size("c/0/0"), big.size());
    EXPECT_TRUE(s.exists("c/0/0"));
    ASSERT_TRUE(s.read("empty").has_value());
    EXPECT_TRUE(s.read("empty")->empty());
    EXPECT_EQ(*s.size("empty"), 0u);
    EXPECT_TRUE(s.exists("empty"));

    // Five bytes replace 1,048,576. A store that wrote over the old value without cutting it would
    // show the old tail in both the content and the size.
    s.write("c/0/0", bytes_of("short"));
    EXPECT_EQ(*s.read("c/0/0"), bytes_of("short"));
    EXPECT_EQ(*s.size("c/0/0"), 5u);

    s.erase("c/0/0");
    EXPECT_FALSE(s.read("c/0/0").has_value());
    EXPECT_FALSE(s.exists("c/0/0"));
    EXPECT_TRUE(s.exists("empty"));
    // flush may be called at any time and must not drop or alter what is stored.
    s.flush();
    EXPECT_TRUE(s.exists("empty"));
}

TYPED_TEST(StoreBehaviour, RangesMatchTheValue) {
    zarr::Store& s = *this->store;
    const Bytes v = random_bytes(100000, 3);
    s.write("c/1", v);
    const uint64_t n = v.size();
    // Start and length are written out by hand instead of being derived from the range, so the
    // expected bytes do not depend on the logic under test. With n = 100000, suffix(9) starts at
    // 99991.
    struct Case {
        ByteRange range;
        uint64_t start, length;
    };
    for (const Case& c : {Case{ByteRange::full(), 0, n}, Case{ByteRange::slice(0, 0), 0, 0},
                          Case{ByteRange::slice(123, 4567), 123, 4567},
                          Case{ByteRange::slice(n - 1, 1), n - 1, 1},
                          Case{ByteRange::slice(n, 0), n, 0}, Case{ByteRange::suffix(0), n, 0},
                          Case{ByteRange::suffix(9), n - 9, 9}, Case{ByteRange::suffix(n), 0, n}}) {
        auto got = s.read_range("c/1", c.range);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, Bytes(v.begin() + c.start, v.begin() + c.start + c.length))
            << c.start << "+" << c.length;
    }
    // A store may find the size without loading the value, but its error text must be the same as
    // that of the default read_range.
    EXPECT_EQ(error_of([&] { s.read_range("c/1", ByteRange::slice(n, 1)); }),
              "read_range: slice at offset 100000 of length 1 out of bounds for \"c/1\" "
              "(100000 bytes)");
    EXPECT_EQ(error_of([&] { s.read_range("c/1", ByteRange::slice(kMax, 2)); }),
              "read_range: slice at offset 18446744073709551615 of length 2 out of bounds for "
              "\"c/1\" (100000 bytes)");
    EXPECT_EQ(error_of([&] { s.read_range("c/1", ByteRange::suffix(n + 1)); }),
              "read_range: suffix of length 100001 out of bounds for \"c/1\" (100000 bytes)");

    s.write("d", bytes_of("dd"));
    auto many = s.read_many({{"d", ByteRange::full()}, {"c/1", ByteRange::slice(5, 2)},
                             {"nope", ByteRange::suffix(1)}, {"d", ByteRange::suffix(1)}});
    ASSERT_EQ(many.size(), 4u);
    EXPECT_EQ(*many[0], bytes_of("dd"));
    EXPECT_EQ(*many[1], Bytes(v.begin() + 5, v.begin() + 7));
    EXPECT_FALSE(many[2].has_value());
    EXPECT_EQ(*many[3], bytes_of("d"));
    // One request that does not fit fails the whole batch; no partial result comes back, although
    // the first request was valid.
    EXPECT_THROW(s.read_many({{"d", ByteRange::full()}, {"d", ByteRange::suffix(3)}}), zarr::error);
}

// A prefix is compared as a plain string, so "a" also matches "ab/x" and "a/c/0" matches whatever
// begins that way. The order is by bytes over the whole key: '/' sorts before 'b', which puts
// "a/zarr.json" ahead of "ab/x".
TYPED_TEST(StoreBehaviour, ListPrefixIsSortedAndMatchesStrings) {
    this->fill();
    zarr::Store& s = *this->store;
    EXPECT_EQ(s.list_prefix(""),
              (std::vector<std::string>{".zattrs", "a/bc", "a/c/0/0", "a/c/0/1", "a/c/1/0",
                                        "a/zarr.json", "ab/x", "b/deep/er/k", "zarr.json"}));
    EXPECT_EQ(s.list_prefix("a/"), (std::vector<std::string>{"a/bc", "a/c/0/0", "a/c/0/1",
                                                             "a/c/1/0", "a/zarr.json"}));
    EXPECT_EQ(s.list_prefix("a"),
              (std::vector<std::string>{"a/bc", "a/c/0/0", "a/c/0/1", "a/c/1/0", "a/zarr.json",
                                        "ab/x"}));
    EXPECT_EQ(s.list_prefix("a/c/0"), (std::vector<std::string>{"a/c/0/0", "a/c/0/1"}));
    EXPECT_EQ(s.list_prefix("a/b"), (std::vector<std::string>{"a/bc"}));
    EXPECT_EQ(s.list_prefix("a/c/0/1"), (std::vector<std::string>{"a/c/0/1"}));
    EXPECT_TRUE(s.list_prefix("a/c/2").empty());
    EXPECT_TRUE(s.list_prefix("q/").empty());
}

// After the prefix, a key with no further slash is listed whole; any other is cut just after its
// next slash and listed once, so the three keys under "a/c/" give a single entry. Results carry
// the full path, not the part relative to the prefix.
TYPED_TEST(StoreBehaviour, ListDirSplitsAtSlash) {
    this->fill();
    zarr::Store& s = *this->store;
    zarr::DirListing root = s.list_dir("");
    EXPECT_EQ(root.keys, (std::vector<std::string>{".zattrs", "zarr.json"}));
    EXPECT_EQ(root.prefixes, (std::vector<std::string>{"a/", "ab/", "b/"}));

    zarr::DirListing a = s.list_dir("a/");
    EXPECT_EQ(a.keys, (std::vector<std::string>{"a/bc", "a/zarr.json"}));
    EXPECT_EQ(a.prefixes, (std::vector<std::string>{"a/c/"}));

    zarr::DirListing partial = s.list_dir("a/c/");
    EXPECT_TRUE(partial.keys.empty());
    EXPECT_EQ(partial.prefixes, (std::vector<std::string>{"a/c/0/", "a/c/1/"}));

    // Without a trailing slash the prefix filters names: "a/zarr.json" is cut at the slash right
    // after "a" and gives "a/", while "ab/x" gives "ab/".
    zarr::DirListing by_name = s.list_dir("a");
    EXPECT_TRUE(by_name.keys.empty());
    EXPECT_EQ(by_name.prefixes, (std::vector<std::string>{"a/", "ab/"}));

    zarr::DirListing deep = s.list_dir("b/");
    EXPECT_TRUE(deep.keys.empty());
    EXPECT_EQ(deep.prefixes, (std::vector<std::string>{"b/deep/"}));

    EXPECT_EQ(s.list_dir("a/c/0/").keys, (std::vector<std::string>{"a/c/0/0", "a/c/0/1"}));
    EXPECT_TRUE(s.list_dir("nothing/").keys.empty());
    EXPECT_TRUE(s.list_dir("nothing/").prefixes.empty());
}

// Erasing the only key below "b/" must also remove "b/" from the listings, so a folder left empty
// on disk cannot appear as a prefix. The later write checks that the same prefix can be used
// again.
TYPED_TEST(StoreBehaviour, ErasedKeysLeaveListings) {
    this->fill();
    zarr::Store& s = *this->store;
    s.erase("b/deep/er/k");
    s.erase("a/c/1/0");
    EXPECT_EQ(s.list_dir("").prefixes, (std::vector<std::string>{"a/", "ab/"}));
    EXPECT_EQ(s.list_dir("a/c/").prefixes, (std::vector<std::string>{"a/c/0/"}));
    EXPECT_TRUE(s.list_prefix("b").empty());
    s.write("b/new", bytes_of("n"));
    EXPECT_EQ(s.list_prefix("b"), (std::vector<std::string>{"b/new"}));
}

// ---------------------------------------------------------------------------
// Directory store

class DirectoryStoreTest : public ::testing::Test {
protected:
    // Each member's initialiser uses the one before it, so the order must stay; on destruction the
    // store goes first and the folder last.
    TempFolder tmp;
    fs::path root = tmp.path() / "root";
    zarr::DirectoryStore store{root};

    // Goes straight to the file system, past the store's key checks, so tests can plant files that
    // the store itself would refuse to write.
    static void put_file(const fs::path& p, const std::string& content) {
        fs::create_directories(p.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before the next call.
        std::ofstream(p, std::ios::binary) << content;
    }
    // A missing file reads as an empty string, so the caller sees a mismatch instead of an
    // exception. Binary mode keeps the bytes untranslated.
    static std::string file_text(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(DirectoryStoreTest, OneFilePerKeyWithFoldersAtSlashes) {
    EXPECT_FALSE(fs::exists(root));  // nothing is created before the first write
    EXPECT_TRUE(store.list_prefix("").empty());
    store.write("a/c/0/1", bytes_of("chunk"));
    store.write("zarr.json", bytes_of("{}"));
    EXPECT_EQ(file_text(root / "a" / "c" / "0" / "1"), "chunk");
    EXPECT_EQ(file_text(root / "zarr.json"), "{}");

    // A file placed by another program is readable as a key at once: the folder tree itself is the
    // only index.
    put_file(root / "a" / "zarr.json", "written elsewhere");
    EXPECT_EQ(*store.read("a/zarr.json"), bytes_of("written elsewhere"));
    EXPECT_EQ(store.root(), fs::absolute(root));
}

// The store is built while the working directory is the temporary folder and written to after
// switching back. The file must land in the first place, so the relative path has to be resolved
// in the constructor. The working directory belongs to the whole process, hence the prompt return.
TEST_F(DirectoryStoreTest, RelativeRootIsFixedAtConstruction) {
    const fs::path before = fs::current_path();
    fs::current_path(tmp.path());
    zarr::DirectoryStore rel("rel");
    fs::current_path(before);
    rel.write("k", bytes_of("v"));
    EXPECT_EQ(file_text(tmp.path() / "rel" / "k"), "v");
}

// `key` is a std::string because some cases contain a NUL, which a C string would end at. `reason`
// is the text expected in parentheses at the end of the message.
struct BadKey {
    const char* name;
    std::string key;
    const char* reason;
};

// Some keys break two rules, and the table fixes which is reported: a backslash or a NUL wins over
// a ".." in the same key, and "/" counts as absolute, not as an empty name.
const BadKey kBadKeys[] = {
    {"empty", "", "empty key"},
    {"absolute", "/etc/passwd", "absolute path"},
    {"root_only", "/", "absolute path"},
    {"parent", "..", "'.' and '..' are not allowed"},
    {"parent_first", "../outside", "'.' and '..' are not allowed"},
    {"parent_inside", "a/../../outside", "'.' and '..' are not allowed"},
    {"parent_last", "a/..", "'.' and '..' are not allowed"},
    {"dot", ".", "'.' and '..' are not allowed"},
    {"dot_first", "./a", "'.' and '..' are not allowed"},
    {"dot_inside", "a/./b", "'.' and '..' are not allowed"},
    {"double_slash", "a//b", "empty name"},
    {"trailing_slash", "a/", "empty name"},
    {"backslash", "a\\b", "backslash"},
    {"backslash_parent", "..\\outside", "backslash"},
    {"nul", std::string("a\0b", 3), "NUL character"},
    {"nul_parent", std::string("..\0", 3), "NUL character"},
    {"temporary", "a/.zarr-tmp-1-2", "reserved name"},
};

void PrintTo(const BadKey& c, std::ostream* os) { *os << c.name; }

class DirectoryStoreBadKeys : public DirectoryStoreTest,
                              public ::testing::WithParamInterface<BadKey> {};

TEST_P(DirectoryStoreBadKeys, RejectedByEveryOperation) {
    const BadKey& c = GetParam();
    // Something to find if a key were followed outside the root.
    put_file(tmp.path() / "outside", "secret");
    // Gives the path walk a real folder to pass through: if followed, "a/../../outside" would
    // reach the file beside the root and "a/./b" would reach this one.
    put_file(root / "a" / "b", "inside");
    // Wrapping the literals in std::string compares text; comparing two const char* values would
    // compare addresses. A NUL appears in messages as the four characters \x00, while other keys
    // are shown as they are.
    const std::string shown = c.name == std::string("nul")          ? "a\\x00b"
                              : c.name == std::string("nul_parent") ? "..\\x00"
                                                                    : c.key;
    const std::string tail = " \"" + shown + "\" (" + c.reason + ")";
    // Each message begins with the operation the caller used, so a check shared between operations
    // has to be told which one it serves.
    EXPECT_EQ(error_of([&] { store.read(c.key); }), "read: invalid key" + tail);
    EXPECT_EQ(error_of([&] { store.read_range(c.key, ByteRange::suffix(1)); }),
              "read_range: invalid key" + tail);
    EXPECT_EQ(error_of([&] { store.size(c.key); }), "size: invalid key" + tail);
    EXPECT_EQ(error_of([&] { store.exists(c.key); }), "exists: invalid key" + tail);
    EXPECT_EQ(error_of([&] { store.write(c.key, bytes_of("x")); }), "write: invalid key" + tail);
    EXPECT_EQ(error_of([&] { store.erase(c.key); }), "erase: invalid key" + tail);
    EXPECT_THROW(store.read_many({{"a/b", ByteRange::full()}, {c.key, ByteRange::full()}}),
                 zarr::error);
    // Nothing was written, moved or removed.
    EXPECT_EQ(file_text(tmp.path() / "outside"), "secret");
    EXPECT_EQ(file_text(root / "a" / "b"), "inside");
    // Listing the whole tree also catches stray temporaries and newly made folders that the two
    // content checks would miss. Directory iteration order is unspecified, hence the sort.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
        names.push_back(fs::relative(e.path(), tmp.path()).generic_string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"outside", "root", "root/a", "root/a/b"}));
}

INSTANTIATE_TEST_SUITE_P(Keys, DirectoryStoreBadKeys, ::testing::ValuesIn(kBadKeys),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirectoryStoreTest, PrefixesAreCheckedBeforeListing) {
    put_file(tmp.path() / "outside", "secret");
    put_file(root / "a" / "b", "inside");
    // Backslash and NUL are refused anywhere in a prefix, even after the last slash, as "a/\\"
    // shows. The two strings with a NUL need explicit lengths, or they would be cut short at it.
    const std::vector<std::string> bad{"../",  "../x",  "/",
                                       "/etc/", "a//",   "./",
                                       "a/../", "a\\/", std::string("\0/", 2),
                                       "a/\\", std::string("a/\0", 3)};
    for (const std::string& p : bad) {
        // rfind with position 0 can match only at the start, so comparing with 0 is a "starts
        // with" test.
        EXPECT_EQ(error_of([&] { store.list_prefix(p); }).rfind("list_prefix: invalid prefix", 0),
                  0u)
            << p;
        EXPECT_EQ(error_of([&] { store.list_dir(p); }).rfind("list_dir: invalid prefix", 0), 0u)
            << p;
    }
    EXPECT_EQ(error_of([&] { store.list_dir("../"); }),
              "list_dir: invalid prefix \"../\" ('.' and '..' are not allowed)");
    // The part after the last slash only filters names, so ".." and "." are
    // plain name beginnings there.
    put_file(root / "..x", "dots");
    put_file(root / ".zarray", "v2");
    EXPECT_EQ(store.list_prefix(".."), std::vector<std::string>{"..x"});
    EXPECT_EQ(store.list_dir(".").keys, (std::vector<std::string>{"..x", ".zarray"}));
    EXPECT_EQ(*store.read("..x"), bytes_of("dots"));
}

// A path that exists but is a folder, or that runs through a file as if it were a folder, counts
// as absent for reads, exists and erase. Only write treats these cases as errors, since it cannot
// carry them out.
TEST_F(DirectoryStoreTest, FoldersAreNotKeys) {
    store.write("a/b/c", bytes_of("v"));
    EXPECT_FALSE(store.read("a/b").has_value());
    EXPECT_FALSE(store.read_range("a/b", ByteRange::slice(0, 0)).has_value());
    EXPECT_FALSE(store.size("a").has_value());
    EXPECT_FALSE(store.exists("a/b"));
    store.erase("a/b");  // not a key: left alone
    EXPECT_TRUE(store.exists("a/b/c"));
    // Below a file there is nothing.
    EXPECT_FALSE(store.read("a/b/c/d").has_value());
    EXPECT_FALSE(store.exists("a/b/c/d"));
    store.erase("a/b/c/d");
    EXPECT_TRUE(store.list_prefix("a/b/c/").empty());

    // The text after the last colon is left out of the comparison, so only the part with the
    // operation and the key is fixed.
    EXPECT_EQ(error_of([&] { store.write("a/b", bytes_of("x")); }).rfind("write: cannot replace \"a/b\": ", 0),
              0u);
    EXPECT_EQ(error_of([&] { store.write("a/b/c/d", bytes_of("x")); })
                  .rfind("write: cannot create its folder \"a/b/c/d\": ", 0),
              0u);
    EXPECT_EQ(*store.read("a/b/c"), bytes_of("v"));
    // Neither failed write left a file or a listed key behind.
    EXPECT_EQ(store.list_prefix(""), std::vector<std::string>{"a/b/c"});
}

TEST_F(DirectoryStoreTest, RangesReadOnlyTheBytesAsked) {
    // A sparse file of 1 TiB: reading it whole would need a buffer that size.
    const uint64_t huge = uint64_t{1} << 40;
    put_file(root / "c" / "0", "");
    // Extending a file with truncate allocates no data blocks where the file system supports
    // sparse files; the gap reads back as zeros.
    ASSERT_EQ(::truncate((root / "c" / "0").c_str(), static_cast<off_t>(huge)), 0);
    store.write("tail", bytes_of("END"));
    {
        // Opening for both input and output keeps the existing content; output alone would cut the
        // file to zero length.
        std::ofstream out(root / "c" / "0", std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(huge - 3));
        out << "END";
    }
    EXPECT_EQ(*store.size("c/0"), huge);
    EXPECT_TRUE(store.exists("c/0"));
    EXPECT_EQ(*store.read_range("c/0", ByteRange::suffix(3)), bytes_of("END"));
    // The first of the four bytes lies in the gap and reads as zero. The explicit length keeps
    // that leading NUL in the expected string.
    EXPECT_EQ(*store.read_range("c/0", ByteRange::slice(huge - 4, 4)), bytes_of(std::string("\0END", 4)));
    EXPECT_EQ(*store.read_range("c/0", ByteRange::slice(huge, 0)), Bytes{});
    // Starting 2 bytes before the end and asking for 3 goes one byte too far. The size in the
    // message has to come from the file's metadata, not from loading it.
    EXPECT_EQ(error_of([&] { store.read_range("c/0", ByteRange::slice(huge - 2, 3)); }),
              "read_range: slice at offset 1099511627774 of length 3 out of bounds for \"c/0\" "
              "(1099511627776 bytes)");
    EXPECT_EQ(error_of([&] { store.read_range("c/0", ByteRange::suffix(huge + 1)); }),
              "read_range: suffix of length 1099511627777 out of bounds for \"c/0\" "
              "(1099511627776 bytes)");
    // read_many must take the partial path as well; fetching whole values and cutting them
    // afterwards would fail on this file.
    auto many = store.read_many({{"c/0", ByteRange::suffix(1)}, {"tail", ByteRange::full()}});
    EXPECT_EQ(*many[0], bytes_of("D"));
    EXPECT_EQ(*many[1], bytes_of("END"));
}

TEST_F(DirectoryStoreTest, WritesLeaveNoTemporariesAndHideStrayOnes) {
    // Repeated overwrites of one key, with sizes from 1000 to 1004 bytes, give any leftover
    // temporary five chances to appear.
    for (int i = 0; i < 5; ++i) store.write("a/k", random_bytes(1000 + i, i));
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
        names.push_back(fs::relative(e.path(), root).generic_string());
    EXPECT_EQ(names.size(), 2u);  // a, a/k
    // What a write cut short by a crash leaves behind is never listed.
    put_file(root / "a" / ".zarr-tmp-99-0", "half");
    put_file(root / "b" / ".zarr-tmp-99-1", "half");
    // On POSIX systems a backslash is an ordinary character in a file name, so this file can
    // exist; as a key it would be rejected, so listings leave it out.
    put_file(root / "a\\b", "not a key name");
    EXPECT_EQ(store.list_prefix(""), std::vector<std::string>{"a/k"});
    zarr::DirListing top = store.list_dir("");
    EXPECT_TRUE(top.keys.empty());
    // "b/" is missing because the only file below it is a stray temporary: a folder counts as a
    // prefix only when it holds a valid key.
    EXPECT_EQ(top.prefixes, std::vector<std::string>{"a/"});
    EXPECT_EQ(store.list_dir("a/").keys, std::vector<std::string>{"a/k"});
}

// One thread rewrites a key while another reads it. Each read must return one of the two complete
// values, and the key must never be briefly absent or give an error.
TEST_F(DirectoryStoreTest, ReadersNeverSeeHalfAValue) {
    // The two values differ in length and in every byte, so a truncated or mixed read equals
    // neither.
    const Bytes small(1000, 0xAA);
    const Bytes large(300000, 0x55);
    store.write("c/0", small);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    // The value and the size come from separate calls, and a write may fall between them, so each
    // is checked against both candidates instead of against the other. Errors are caught and
    // counted because an exception leaving a thread function ends the process.
    std::thread reader([&] {
        while (!stop.load()) {
            try {
                auto v = store.read("c/0");
                auto n = store.size("c/0");
                if (!v || (*v != small && *v != large)) ++bad;
                if (!n || (*n != small.size() && *n != large.size())) ++bad;
            } catch (const zarr::error&) {
                ++bad;
            }
            ++reads;
        }
    });
    for (int i = 0; i < 60; ++i) store.write("c/0", i % 2 ? small : large);
    while (reads.load() < 10) std::this_thread::yield();
    // The wait above guarantees at least ten finished reads, so the test cannot pass merely
    // because the writer was done before the reader began.
    stop = true;
    // Joining comes before the final check so the count is complete, and before the thread object
    // is destroyed, which would end the process if it were still joinable.
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

// The link leads out of the root. Following it would list "link/k", a key whose file lies
// elsewhere, and a link to a parent folder could make the walk endless.
TEST_F(DirectoryStoreTest, FolderLinksAreNotListed) {
    put_file(tmp.path() / "elsewhere" / "k", "linked");
    store.write("own", bytes_of("o"));
    // Comes after the first write, because the root folder must exist before a link can be made in
    // it.
    fs::create_directory_symlink(tmp.path() / "elsewhere", root / "link");
    EXPECT_EQ(store.list_prefix(""), std::vector<std::string>{"own"});
    EXPECT_TRUE(store.list_dir("").prefixes.empty());
}

}  // namespace
