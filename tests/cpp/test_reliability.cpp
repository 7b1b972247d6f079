// Kernels at the edges of their arguments and under concurrent use. Most of
// these pass trivially in the plain build; their point is the checked build
// (make test-sanitize), where an overflow, an out-of-bounds access or a leak on
// an exception path ends the run.
#include <korva/korva.hpp>
#include <libzarr/memory_store.hpp>

#include <gtest/gtest.h>

#include "sparse_data.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Runs korva kernels and zarr::MemoryStore with extreme sizes, bad indices and several threads.
// The edge tests pass counts such as the smallest int64 and expect a fixed exception type or an
// empty result. The concurrency tests first compute a result with plain calls, then repeat the
// calls from six threads and compare exactly. The store tests check random reads against byte
// vectors kept beside the store, then mix writers, erasers and readers on the same keys. Worker
// threads are joined before their results or the final store contents are read.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

using korva_test::Csc;
using korva_test::random_csc;

// The row count acts as a number to divide by, not as the length of an array, so any int64 is
// accepted here. kMin would overflow when 1 is subtracted in int64, and kMin + 1 when column 0's
// two stored values are subtracted. The variance is computed on these paths but not compared.
TEST(Edges, ColMeanVarAnyRowCount) {
    const std::vector<double> d{1.0, 2.0, 3.0};
    const std::vector<int64_t> p{0, 2, 3};
    for (int64_t nrows : {kMin, kMin + 1, int64_t{-1}, int64_t{0}, int64_t{1}, kMax}) {
        for (bool population : {false, true}) {
            auto st = korva::csc_col_mean_var(d.data(), p.data(), 2, nrows, 1, false, nullptr,
                                              nullptr, 1.0, population);
            EXPECT_EQ(st.nnz, (std::vector<int64_t>{2, 1})) << nrows;
            // Column 0 sums to 1 + 2 = 3, so -1 rows give -3. With 0 rows both sides are +inf,
            // which compare equal.
            EXPECT_EQ(st.mean[0], 3.0 / static_cast<double>(nrows)) << nrows;
        }
    }
}

// A count of -1 converted to size_t exceeds what a std::vector can hold, and std::length_error is
// the exception vector raises for that. Two threads are requested, so the failure must still reach
// the caller as an ordinary exception.
TEST(Edges, NegativeColumnCountThrowsAndLeaksNothing) {
    const std::vector<double> d{1.0};
    const std::vector<int64_t> p{0, 1};
    EXPECT_THROW(korva::csc_col_mean_var(d.data(), p.data(), -1, 4, 2, false),
                 std::length_error);
}

// Every kernel given a negative size either throws before it reads anything
// or returns an empty result; in the checked build nothing leaks either way.
TEST(Edges, NegativeSizesEverywhere) {
    const std::vector<double> d{1.0, 2.0};
    const std::vector<int64_t> n{5, 5};
    const std::vector<int32_t> c{0, 1};
    for (int64_t neg : {int64_t{-1}, int64_t{-7}, kMin}) {
        EXPECT_THROW(korva::markers_one_vs_rest(d.data(), d.data(), n.data(), 1, neg, 10),
                     std::length_error);
        EXPECT_THROW(korva::overdispersion(d.data(), d.data(), n.data(), neg, 0.3, 200),
                     std::length_error);
        // The two ordering functions treat a negative count as nothing to order and return an
        // empty vector, unlike the kernels above, which throw.
        EXPECT_TRUE(korva::hilbert_index(d.data(), neg, 1024).empty());
        EXPECT_TRUE(korva::viewer_cell_order(c.data(), d.data(), neg, 1024).empty());
        EXPECT_TRUE(korva::viewer_cell_order(c.data(), nullptr, neg, 1024).empty());
    }
    // Here the fourth argument is the negative one, while the loop varied the fifth; both must be
    // rejected.
    EXPECT_THROW(korva::markers_one_vs_rest(d.data(), d.data(), n.data(), -1, 2, 10),
                 std::length_error);
    // No size is negative in this call. The arguments themselves are refused, hence a different
    // exception type.
    EXPECT_THROW(korva::lowess_predict({1, 2, 3}, {1, 2, 3}, 0.3, 1), std::invalid_argument);
}

// Failures found inside a kernel, after its result was allocated: the
// exception leaves nothing behind (LeakSanitizer in the checked build).
TEST(Edges, KernelFailuresAfterAllocationLeakNothing) {
    const std::vector<double> d{1.0, 2.0, 3.0};
    const std::vector<int64_t> rows{0, 5, 1};  // 5 is outside 3 rows
    const std::vector<int64_t> p{0, 2, 3};
    EXPECT_THROW(korva::csc_to_csr(d.data(), rows.data(), p.data(), 3, 2), std::out_of_range);
    // Starts at -1, which is no valid position, so a slot left unwritten would show. Passing the
    // slot turns the exception into an empty result plus the position of the bad entry: rows[1] is
    // 5, so 1 is expected.
    int64_t bad = -1;
    auto empty = korva::csc_to_csr(d.data(), rows.data(), p.data(), 3, 2, &bad);
    EXPECT_EQ(bad, 1);
    EXPECT_TRUE(empty.data.empty() && empty.indptr.empty());

    const std::vector<int32_t> member{0, 1};
    // Reads the same three values as 2 cells by 3 genes. The array rows now serves as gene
    // indices, and its 5 is again out of range.
    const std::vector<int64_t> rp{0, 2, 3};
    EXPECT_THROW(korva::subsample_de_rank(d.data(), rp.data(), rows.data(), 2, 3, member.data(),
                                          true),
                 std::out_of_range);
    // These labels are valid for the four-group call below, and rows still holds the bad index 5.
    // Expecting length_error therefore means the size is rejected before that entry matters.
    const std::vector<int32_t> groups{0, 1, 2};
    for (int ngroups : {-1, std::numeric_limits<int>::min()}) {
        EXPECT_THROW(korva::csc_col_sum_by_group(d.data(), p.data(), rows.data(), 3, 2,
                                                 groups.data(), ngroups, false, 2),
                     std::length_error);
    }
    // ngroups * ncols beyond 64 bits.
    EXPECT_THROW(korva::csc_col_sum_by_group(d.data(), p.data(), rows.data(), 3, kMax / 2,
                                             groups.data(), 4, false, 1),
                 std::length_error);
}

// Kernels called from several threads at once, each with its own thread
// request, give the serial results bit for bit.
TEST(Concurrency, ColMeanVarFromManyThreads) {
    const Csc m = random_csc(300, 257, 0.1, 7);
    // The reference uses a single thread; the workers must match it whatever thread count they
    // request.
    const auto want = korva::csc_col_mean_var(m.data.data(), m.indptr.data(), m.ncols, m.nrows,
                                              1, true);
    // Sized before the threads start, so the vector never reallocates under them and each thread
    // assigns only its own element.
    std::vector<korva::ColStats> got(6);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop variable changes while the thread runs. The
        // requests t % 4 are 0, 1, 2, 3, 0 and 1.
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 5; ++rep)
                got[t] = korva::csc_col_mean_var(m.data.data(), m.indptr.data(), m.ncols, m.nrows,
                                                 t % 4, true);
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& g : got) {
        EXPECT_EQ(g.mean, want.mean);
        EXPECT_EQ(g.var, want.var);
        EXPECT_EQ(g.nnz, want.nnz);
    }
}

// ---------------------------------------------------------------------------
// Store default reads: random ranges, the extremes of 64-bit offsets and
// lengths among them, against a plain reference. Out-of-bounds ranges throw
// (and, in the checked build, leak nothing); in-bounds ones copy exactly.

uint64_t pick(std::mt19937_64& rng, uint64_t size) {
    static const uint64_t edges[] = {0, 1, std::numeric_limits<uint64_t>::max(),
                                     std::numeric_limits<uint64_t>::max() - 1,
                                     uint64_t{1} << 63, uint64_t{1} << 32};
    // A quarter of the draws are fixed extremes, a quarter lie at or just below size, and the
    // remaining half are spread over 0 to size + 2.
    switch (rng() % 4) {
    case 0: return edges[rng() % 6];
    // The min stops the subtraction from wrapping: with size 1 and a draw of 2 it subtracts 1 and
    // gives 0.
    case 1: return size - std::min<uint64_t>(size, rng() % 3);
    default: return rng() % (size + 3);
    }
}

TEST(StoreFuzz, RandomRangesMatchReference) {
    zarr::MemoryStore store;
    std::mt19937_64 rng(42);
    std::vector<zarr::Bytes> values;
    for (int k = 0; k < 8; ++k) {
        // Lengths run from 0 to 39, so empty values can occur as well.
        zarr::Bytes v(static_cast<size_t>(rng() % 40));
        for (auto& b : v) b = static_cast<uint8_t>(rng());
        store.write("k" + std::to_string(k), v);
        values.push_back(v);
    }
    for (int round = 0; round < 20000; ++round) {
        const int k = static_cast<int>(rng() % 9);  // 8 is absent
        const std::string key = "k" + std::to_string(k);
        const uint64_t size = k < 8 ? values[k].size() : 0;
        const uint64_t offset = pick(rng, size), length = pick(rng, size);
        const int kind = static_cast<int>(rng() % 3);
        const zarr::ByteRange range = kind == 0   ? zarr::ByteRange::full()
                                      : kind == 1 ? zarr::ByteRange::slice(offset, length)
                                                  : zarr::ByteRange::suffix(length);
        // An absent key yields no value rather than an error, even when the range would be out of
        // bounds for an empty value.
        if (k == 8) {
            ASSERT_FALSE(store.read_range(key, range).has_value());
            continue;
        }
        const zarr::Bytes& v = values[k];
        bool inside = true;
        uint64_t start = 0, count = size;
        if (kind == 1) {
            // Length is tested first so that size - length cannot wrap. Adding instead would be
            // wrong: for size 10, offset 2^64 - 1 and length 2, the sum wraps to 1 and looks
            // inside, whereas 10 - 2 = 8 is below the offset.
            inside = length <= size && offset <= size - length;
            start = offset, count = length;
        } else if (kind == 2) {
            // A suffix longer than the value counts as out of bounds and is not shortened to fit.
            inside = length <= size;
            start = size - std::min(length, size), count = length;
        }
        if (!inside) {
            ASSERT_THROW(store.read_range(key, range), zarr::error) << offset << " " << length;
            // The first request is valid, so this checks that one bad range fails the whole batch.
            ASSERT_THROW(store.read_many({{key, zarr::ByteRange::full()}, {key, range}}),
                         zarr::error);
            continue;
        }
        const auto got = store.read_range(key, range);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(*got, zarr::Bytes(v.begin() + static_cast<std::ptrdiff_t>(start),
                                    v.begin() + static_cast<std::ptrdiff_t>(start + count)));
    }
}

TEST(StoreFuzz, ConcurrentReadersAndWriters) {
    zarr::MemoryStore store;
    for (int k = 0; k < 16; ++k) store.write("a/" + std::to_string(k), zarr::Bytes(64, 7));
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&store, t] {
            // Each thread owns its generator, since a shared one would itself be a data race.
            std::mt19937_64 rng(static_cast<uint64_t>(t));
            for (int i = 0; i < 3000; ++i) {
                const std::string key = "a/" + std::to_string(rng() % 16);
                switch (rng() % 4) {
                case 0: store.write(key, zarr::Bytes(rng() % 128, static_cast<uint8_t>(t))); break;
                case 1: store.erase(key); break;
                case 2: (void)store.list_dir("a/"); break;
                default:
                    // Both ranges need at least 8 bytes, while writers store 0 to 127. Any other
                    // exception type would leave the thread function and terminate the process.
                    try {
                        (void)store.read_many({{key, zarr::ByteRange::suffix(8)},
                                               {key, zarr::ByteRange::slice(4, 4)}});
                    } catch (const zarr::error&) {
                        // a value shorter than 8 bytes: a clear error, nothing else
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // No writer is left after the joins, so a listed key must exist.
    for (const std::string& key : store.list_prefix("a/")) EXPECT_TRUE(store.exists(key));
}

TEST(Concurrency, SparseKernelsFromManyThreads) {
    const Csc m = random_csc(300, 257, 0.1, 9);
    std::vector<int32_t> groups(static_cast<size_t>(m.nrows));
    // Labels run from -1 to 5. With five groups, -1 and 5 both fall outside, so skipped rows are
    // covered too.
    for (size_t i = 0; i < groups.size(); ++i) groups[i] = static_cast<int32_t>(i % 7) - 1;
    const auto sums = korva::csc_col_sum_by_group(m.data.data(), m.indptr.data(),
                                                  m.indices.data(), m.nrows, m.ncols,
                                                  groups.data(), 5, true, 1);
    const auto csr = korva::csc_to_csr(m.data.data(), m.indices.data(), m.indptr.data(),
                                       m.nrows, m.ncols);
    const auto rank = korva::subsample_de_rank(csr.data.data(), csr.indptr.data(),
                                               csr.indices.data(), m.nrows, m.ncols,
                                               groups.data(), true);
    std::vector<int> mismatches(6, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 4; ++rep) {
                const auto s = korva::csc_col_sum_by_group(m.data.data(), m.indptr.data(),
                                                           m.indices.data(), m.nrows, m.ncols,
                                                           groups.data(), 5, true, t % 4);
                const auto c = korva::csc_to_csr(m.data.data(), m.indices.data(),
                                                 m.indptr.data(), m.nrows, m.ncols);
                // Works on the CSR this thread has just built, so the conversion and the ranking
                // are exercised as a chain.
                const auto r = korva::subsample_de_rank(c.data.data(), c.indptr.data(),
                                                        c.indices.data(), m.nrows, m.ncols,
                                                        groups.data(), true);
                // Adds 1 for a repeat in which any array differs. Each thread touches its own int,
                // so no lock is needed.
                mismatches[t] += s.sum != sums.sum || s.sumsq != sums.sumsq ||
                                 s.n_expr != sums.n_expr || c.data != csr.data ||
                                 c.indices != csr.indices || c.indptr != csr.indptr ||
                                 r.meanA != rank.meanA || r.meanB != rank.meanB ||
                                 r.lfc != rank.lfc;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(6, 0));
}

}  // namespace
