// Rank sums per group and gene (korva/rank_sums.hpp): worked examples by hand,
// then random matrices in every layout against a plain ranking of the dense
// matrix (sort every ranked cell, mid-ranks for ties), with both value types,
// both index widths and several thread counts, all bit for bit.
#include <korva/rank_sums.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

using korva::RankSums;

// ---------------------------------------------------------------------------
// The reference: every ranked cell of a gene sorted, ties given their mean rank.

struct Expected {
    std::vector<double> rank_sum, tie_sum;
    std::vector<int64_t> n_ranked;
};

// Sum of mid-ranks of the cells `in_group` among `cells`, and the tie term.
void rank_cells(const std::vector<double>& value, const std::vector<int64_t>& cells,
                const std::vector<char>& in_group, double* rank_sum, double* tie_sum) {
    std::vector<int64_t> order(cells);
    std::sort(order.begin(), order.end(),
              [&](int64_t a, int64_t b) { return value[size_t(a)] < value[size_t(b)]; });
    double rs = 0, ts = 0;
    for (size_t i = 0; i < order.size();) {
        size_t e = i + 1;
        while (e < order.size() && value[size_t(order[e])] == value[size_t(order[i])]) ++e;
        const double t = double(e - i), mid = (double(i + 1) + double(e)) / 2;
        for (size_t q = i; q < e; ++q)
            if (in_group[size_t(order[q])]) rs += mid;
        ts += t * t * t - t;
        i = e;
    }
    *rank_sum = rs;
    *tie_sum = ts;
}

// dense[nrows * ncols] (C order), values as they are ranked.
Expected reference_sums(const std::vector<double>& dense, int64_t nrows, int64_t ncols,
                        const std::vector<int32_t>& code, int ngroups, int reference) {
    Expected x;
    const size_t cells = size_t(ngroups * ncols);
    x.rank_sum.assign(cells, 0.0);
    x.tie_sum.assign(reference < 0 ? size_t(ncols) : cells, 0.0);
    auto in = [&](int64_t i, int g) { return code[size_t(i)] == g; };
    std::vector<double> col(static_cast<size_t>(nrows));
    for (int64_t j = 0; j < ncols; ++j) {
        for (int64_t i = 0; i < nrows; ++i) col[size_t(i)] = dense[size_t(i * ncols + j)];
        if (reference < 0) {
            std::vector<int64_t> all(static_cast<size_t>(nrows));
            std::iota(all.begin(), all.end(), 0);
            for (int g = 0; g < ngroups; ++g) {
                std::vector<char> mine(static_cast<size_t>(nrows));
                for (int64_t i = 0; i < nrows; ++i) mine[size_t(i)] = in(i, g);
                rank_cells(col, all, mine, &x.rank_sum[size_t(g * ncols + j)], &x.tie_sum[size_t(j)]);
            }
            if (ngroups == 0) {
                double unused;
                rank_cells(col, all, std::vector<char>(size_t(nrows)), &unused, &x.tie_sum[size_t(j)]);
            }
        } else {
            for (int g = 0; g < ngroups; ++g) {
                if (g == reference) continue;
                std::vector<int64_t> both;
                std::vector<char> mine(static_cast<size_t>(nrows));
                for (int64_t i = 0; i < nrows; ++i) {
                    if (in(i, g) || in(i, reference)) both.push_back(i);
                    mine[size_t(i)] = in(i, g);
                }
                rank_cells(col, both, mine, &x.rank_sum[size_t(g * ncols + j)],
                           &x.tie_sum[size_t(g * ncols + j)]);
            }
        }
    }
    if (reference < 0) {
        x.n_ranked.assign(size_t(ngroups), nrows);
    } else {
        x.n_ranked.assign(size_t(ngroups), 0);
        for (int g = 0; g < ngroups; ++g)
            if (g != reference)
                for (int64_t i = 0; i < nrows; ++i)
                    x.n_ranked[size_t(g)] += in(i, g) || in(i, reference);
    }
    return x;
}

template <class A, class B>
void expect_same_bits(const std::vector<A>& got, const std::vector<B>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t k = 0; k < got.size(); ++k) {
        const double g = double(got[k]), w = double(want[k]);
        uint64_t gb, wb;
        std::memcpy(&gb, &g, 8);
        std::memcpy(&wb, &w, 8);
        ASSERT_EQ(gb, wb) << what << "[" << k << "]: " << g << " vs " << w;
    }
}

void expect_matches(const RankSums& got, const Expected& want) {
    EXPECT_FALSE(got.nan);
    EXPECT_EQ(got.bad_index, -1);
    expect_same_bits(got.rank_sum, want.rank_sum, "rank_sum");
    expect_same_bits(got.tie_sum, want.tie_sum, "tie_sum");
    expect_same_bits(got.n_ranked, want.n_ranked, "n_ranked");
}

// ---------------------------------------------------------------------------
// A matrix in every layout, from its dense form.

template <class T, class I>
struct Layouts {
    int64_t nrows = 0, ncols = 0;
    std::vector<T> dense;
    std::vector<T> csc_data, csr_data;
    std::vector<I> csc_indices, csc_indptr, csr_indices, csr_indptr;
};

// Stored entries: every nonzero element, plus the zeros where keep_zero says;
// within a row (CSR) or column (CSC) in random order when shuffle is set.
template <class T, class I>
Layouts<T, I> layouts(const std::vector<double>& dense, int64_t nrows, int64_t ncols,
                      uint64_t seed, bool shuffle, double stored_zero_share = 0.2) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    Layouts<T, I> m;
    m.nrows = nrows;
    m.ncols = ncols;
    for (double v : dense) m.dense.push_back(T(v));
    std::vector<char> stored(dense.size());
    for (size_t k = 0; k < dense.size(); ++k)
        stored[k] = dense[k] != 0 || u(rng) < stored_zero_share;
    m.csr_indptr.push_back(0);
    for (int64_t i = 0; i < nrows; ++i) {
        std::vector<int64_t> cols;
        for (int64_t j = 0; j < ncols; ++j)
            if (stored[size_t(i * ncols + j)]) cols.push_back(j);
        if (shuffle) std::shuffle(cols.begin(), cols.end(), rng);
        for (int64_t j : cols) {
            m.csr_indices.push_back(I(j));
            m.csr_data.push_back(m.dense[size_t(i * ncols + j)]);
        }
        m.csr_indptr.push_back(I(m.csr_indices.size()));
    }
    m.csc_indptr.push_back(0);
    for (int64_t j = 0; j < ncols; ++j) {
        std::vector<int64_t> rows;
        for (int64_t i = 0; i < nrows; ++i)
            if (stored[size_t(i * ncols + j)]) rows.push_back(i);
        if (shuffle) std::shuffle(rows.begin(), rows.end(), rng);
        for (int64_t i : rows) {
            m.csc_indices.push_back(I(i));
            m.csc_data.push_back(m.dense[size_t(i * ncols + j)]);
        }
        m.csc_indptr.push_back(I(m.csc_indices.size()));
    }
    return m;
}

struct Call {
    int ngroups;
    int reference;
    bool lognorm;
    int threads;
};

template <class T, class I>
RankSums csc_call(const Layouts<T, I>& m, const std::vector<int32_t>& code, Call c) {
    return korva::csc_rank_sums(m.csc_data.data(), m.csc_indices.data(), m.csc_indptr.data(),
                                m.nrows, m.ncols, code.data(), c.ngroups, c.reference, c.lognorm,
                                c.threads);
}

template <class T, class I>
RankSums csr_call(const Layouts<T, I>& m, const std::vector<int32_t>& code, Call c,
                  int64_t scratch = -1) {
    return korva::csr_rank_sums(m.csr_data.data(), m.csr_indices.data(), m.csr_indptr.data(),
                                m.nrows, m.ncols, code.data(), c.ngroups, c.reference, c.lognorm,
                                c.threads, scratch);
}

template <class T, class I>
RankSums dense_call(const Layouts<T, I>& m, const std::vector<int32_t>& code, Call c,
                    int64_t scratch = korva::kRankScratchBytes) {
    return korva::dense_rank_sums(m.dense.data(), m.nrows, m.ncols, code.data(), c.ngroups,
                                  c.reference, c.lognorm, c.threads, scratch);
}

// Every layout (and, for CSR and dense, a scratch so small that every gene is
// a range or block of its own) against the reference.
template <class T, class I>
void check_all_layouts(const std::vector<double>& dense, int64_t nrows, int64_t ncols,
                       const std::vector<int32_t>& code, Call c, uint64_t seed) {
    std::vector<double> ranked(dense.size());
    for (size_t k = 0; k < dense.size(); ++k) {
        const double v = double(T(dense[k]));
        ranked[k] = c.lognorm ? std::log1p(v) : v;
    }
    const Expected want = reference_sums(ranked, nrows, ncols, code, c.ngroups, c.reference);
    for (bool shuffle : {false, true}) {
        SCOPED_TRACE(shuffle ? "entries shuffled" : "entries sorted");
        const auto m = layouts<T, I>(dense, nrows, ncols, seed, shuffle);
        expect_matches(csc_call(m, code, c), want);
        expect_matches(csr_call(m, code, c), want);
        expect_matches(csr_call(m, code, c, 1), want);
        expect_matches(dense_call(m, code, c), want);
        expect_matches(dense_call(m, code, c, 1), want);
    }
}

// ---------------------------------------------------------------------------
// Worked examples

// 6 cells x 4 genes; groups: cells 0, 1 -> 0; 2, 3 -> 1; 4 -> none; 5 -> 0.
//   gene 0: 1 0 3 -1 0 1    sorted -1 | 0 0 | 1 1 | 3: ranks 1, 2.5, 4.5, 6
//   gene 1: all zero        one run of 6: mean rank 3.5
//   gene 2: -2 -2 0 5 -2 0  -2 x3 -> 2, 0 x2 -> 4.5, 5 -> 6
//   gene 3: 0 0 0 0 0 7     0 x5 -> 3, 7 -> 6
const std::vector<double> kExample = {
    1, 0, -2, 0,   //
    0, 0, -2, 0,   //
    3, 0, 0, 0,    //
    -1, 0, 5, 0,   //
    0, 0, -2, 0,   //
    1, 0, 0, 7,    //
};
const std::vector<int32_t> kExampleCodes = {0, 0, 1, 1, -1, 0};

TEST(RankSumsExample, AgainstTheRestByHand) {
    // group 0 = cells 0, 1, 5; group 1 = cells 2, 3; cell 4 ranked in no group.
    const Expected want{
        {4.5 + 2.5 + 4.5, 3.5 * 3, 2 + 2 + 4.5, 3 + 3 + 6,  //
         6 + 1, 3.5 * 2, 4.5 + 6, 3 + 3},
        {(8 - 2) + (8 - 2), 216 - 6, (27 - 3) + (8 - 2), 125 - 5},
        {6, 6}};
    const auto m = layouts<double, int64_t>(kExample, 6, 4, 1, false);
    for (int threads : {1, 2, 3}) {
        const Call c{2, -1, false, threads};
        expect_matches(csc_call(m, kExampleCodes, c), want);
        expect_matches(csr_call(m, kExampleCodes, c), want);
        expect_matches(dense_call(m, kExampleCodes, c), want);
    }
}

TEST(RankSumsExample, AgainstAReferenceByHand) {
    // Reference group 1 (cells 2, 3); group 0 (cells 0, 1, 5) ranked with it:
    //   gene 0: cells 0 1 2 3 5 = 1 0 3 -1 1 -> -1:1, 0:2, 1 1:3.5, 3:5
    //   gene 1: five zeros, mean rank 3
    //   gene 2: -2 -2 0 5 0 -> -2 -2:1.5, 0 0:3.5, 5:5
    //   gene 3: 0 0 0 0 7 -> 0 x4: 2.5, 7: 5
    const Expected want{{3.5 + 2 + 3.5, 9, 1.5 + 1.5 + 3.5, 2.5 + 2.5 + 5,  //
                         0, 0, 0, 0},
                        {6, 120, 6 + 6, 60,  //
                         0, 0, 0, 0},
                        {5, 0}};
    const auto m = layouts<float, int32_t>(kExample, 6, 4, 2, true);
    for (int threads : {1, 2, 3}) {
        const Call c{2, 1, false, threads};
        expect_matches(csc_call(m, kExampleCodes, c), want);
        expect_matches(csr_call(m, kExampleCodes, c), want);
        expect_matches(dense_call(m, kExampleCodes, c), want);
    }
}

TEST(RankSumsExample, OneGroupHoldingEveryCellAndAGroupOfOneCell) {
    const std::vector<double> x = {2, 0, 2, 1, -3};  // 5 cells x 1 gene
    const std::vector<int32_t> all = {0, 0, 0, 0, 0}, one = {1, 0, 0, 0, 0};
    // ranks: -3:1, 0:2, 1:3, 2 2:4.5 -> total 15; tie term 6.
    const auto m = layouts<double, int32_t>(x, 5, 1, 3, false);
    expect_matches(csr_call(m, all, {1, -1, false, 1}), {{15}, {6}, {5}});
    expect_matches(csc_call(m, one, {2, -1, false, 2}), {{10.5, 4.5}, {6}, {5, 5}});
    // Against the single cell: group 0 (cells 1-4, values 0 2 1 -3) with cell 0 (2),
    // every cell again.
    expect_matches(dense_call(m, one, {2, 1, false, 2}), {{2 + 4.5 + 3 + 1, 0}, {6, 0}, {5, 0}});
}

TEST(RankSumsExample, NoGroupsStillGivesTheTieTerms) {
    const auto m = layouts<double, int64_t>(kExample, 6, 4, 4, false);
    const std::vector<int32_t> none(6, -1);
    const RankSums got = csr_call(m, none, {0, -1, false, 2});
    EXPECT_TRUE(got.rank_sum.empty());
    expect_same_bits(got.tie_sum, std::vector<double>{12, 210, 30, 120}, "tie_sum");
}

TEST(RankSumsExample, InfinitiesAndSignedZeros) {
    const double inf = std::numeric_limits<double>::infinity();
    // -0.0 ties with 0.0 and the cells without an entry.
    const std::vector<double> x = {inf, -0.0, -inf, 0.0, 1e-300, -1e-300, inf};
    const std::vector<int32_t> code = {0, 0, 0, 1, 1, 1, 1};
    // sorted: -inf:1, -1e-300:2, {-0, 0}:3.5, 1e-300:5, inf inf:6.5
    const auto m = layouts<double, int64_t>(x, 7, 1, 5, true, 1.0);
    for (auto got : {csc_call(m, code, {2, -1, false, 2}), csr_call(m, code, {2, -1, false, 2}),
                     dense_call(m, code, {2, -1, false, 2})})
        expect_matches(got, {{6.5 + 3.5 + 1, 3.5 + 5 + 2 + 6.5}, {6 + 6}, {7, 7}});
}

// ---------------------------------------------------------------------------
// Random matrices against the reference

// Values drawn from a short list (many ties, negatives) or continuous ones;
// some rows and one column empty; codes with cells of no group.
std::vector<double> random_dense(int64_t nrows, int64_t ncols, double density, bool ties,
                                 uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    const double pool[] = {1, 2, 0.5, -1, 3, 1.25, -0.5, 7};
    std::vector<double> x(size_t(nrows * ncols), 0.0);
    for (int64_t i = 0; i < nrows; ++i)
        for (int64_t j = 0; j + 1 < ncols; ++j) {
            if (i % 11 == 3 || u(rng) >= density) continue;
            x[size_t(i * ncols + j)] = ties ? pool[rng() % 8] : std::ldexp(u(rng) - 0.1, 3);
        }
    return x;
}

std::vector<int32_t> random_codes(int64_t nrows, int ngroups, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<int32_t> code(static_cast<size_t>(nrows));
    for (auto& c : code) c = int32_t(rng() % uint64_t(ngroups + 2)) - 1;  // -1 and ngroups: none
    return code;
}

struct Shape {
    int64_t nrows, ncols;
    double density;
};

class RankSumsRandom : public ::testing::TestWithParam<Shape> {};

TEST_P(RankSumsRandom, EveryLayoutTypeAndThreadCountGivesTheReferenceBits) {
    const Shape s = GetParam();
    uint64_t seed = 11;
    for (bool ties : {true, false}) {
        const auto dense = random_dense(s.nrows, s.ncols, s.density, ties, seed++);
        for (int ngroups : {1, 3, 7}) {
            const auto code = random_codes(s.nrows, ngroups, seed++);
            for (int reference : {-1, 0, ngroups - 1}) {
                for (int threads : {1, 2, 3}) {
                    SCOPED_TRACE(::testing::Message() << "ties " << ties << " ngroups " << ngroups
                                                      << " reference " << reference << " threads "
                                                      << threads);
                    const Call c{ngroups, reference, false, threads};
                    check_all_layouts<float, int32_t>(dense, s.nrows, s.ncols, code, c, seed);
                    check_all_layouts<double, int64_t>(dense, s.nrows, s.ncols, code, c, seed);
                    check_all_layouts<double, int32_t>(dense, s.nrows, s.ncols, code, c, seed);
                    check_all_layouts<float, int64_t>(dense, s.nrows, s.ncols, code,
                                                      {ngroups, reference, true, threads}, seed);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RankSumsRandom,
                         ::testing::Values(Shape{1, 1, 1.0}, Shape{9, 5, 0.5},
                                           Shape{40, 13, 0.3}, Shape{97, 31, 0.05},
                                           Shape{300, 8, 0.9}, Shape{64, 3, 0.0}),
                         [](const auto& info) {
                             return std::to_string(info.param.nrows) + "x" +
                                    std::to_string(info.param.ncols);
                         });

// Longer genes: the radix sort of both key widths (short genes are sorted by
// insertion), values whose top digits are all alike, and many threads.
TEST(RankSumsRandom, LongGenesThroughTheRadixSort) {
    const int64_t nrows = 3000, ncols = 6;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> x(size_t(nrows * ncols), 0.0);
    for (int64_t i = 0; i < nrows; ++i) {
        x[size_t(i * ncols + 0)] = std::log1p(double(rng() % 50));   // counts' logs: ties
        x[size_t(i * ncols + 1)] = 1.0 + u(rng) * 1e-6;               // one exponent
        x[size_t(i * ncols + 2)] = u(rng) < 0.5 ? -u(rng) : u(rng);  // both signs
        x[size_t(i * ncols + 3)] = double(rng() % 3) - 1;           // three values
        x[size_t(i * ncols + 4)] = u(rng) < 0.05 ? u(rng) : 0.0;     // sparse
        x[size_t(i * ncols + 5)] = std::ldexp(u(rng), int(rng() % 200) - 100);
    }
    const auto code = random_codes(nrows, 5, 9);
    for (int reference : {-1, 2})
        for (int threads : {1, 4}) {
            const Call c{5, reference, false, threads};
            check_all_layouts<float, int32_t>(x, nrows, ncols, code, c, 1);
            check_all_layouts<double, int64_t>(x, nrows, ncols, code, c, 2);
        }
}

// ---------------------------------------------------------------------------
// Duplicates, NaN, bad indices

// Cells stored twice or three times: their value is the sum, as in SciPy.
TEST(RankSumsInput, DuplicateEntriesAreSummed) {
    // 4 cells x 3 genes. CSR rows with repeated columns; the summed matrix:
    //   cell 0: gene 0 = 1 + 2 = 3, gene 2 = 5
    //   cell 1: gene 0 = 1, gene 1 = 4 - 4 = 0 (stored, sums to zero)
    //   cell 2: gene 2 = 1 + 1 + 1 = 3
    //   cell 3: gene 0 = 2
    const std::vector<double> data = {1, 5, 2, 1, 4, -4, 1, 1, 1, 2};
    const std::vector<int64_t> indices = {0, 2, 0, 0, 1, 1, 2, 2, 2, 0};
    const std::vector<int64_t> indptr = {0, 3, 6, 9, 10};
    const std::vector<double> summed = {3, 0, 5, 1, 0, 0, 0, 0, 3, 2, 0, 0};
    const std::vector<int32_t> code = {0, 1, 0, 1};
    // The same entries by column: CSC with the repeats in storage order.
    const std::vector<double> cdata = {1, 2, 1, 2, 4, -4, 5, 1, 1, 1};
    const std::vector<int64_t> cindices = {0, 0, 1, 3, 1, 1, 0, 2, 2, 2};
    const std::vector<int64_t> cindptr = {0, 4, 6, 10};
    for (int reference : {-1, 1}) {
        const Expected want = reference_sums(summed, 4, 3, code, 2, reference);
        for (int threads : {1, 2}) {
            expect_matches(korva::csr_rank_sums(data.data(), indices.data(), indptr.data(), 4, 3,
                                                code.data(), 2, reference, false, threads),
                           want);
            expect_matches(korva::csc_rank_sums(cdata.data(), cindices.data(), cindptr.data(), 4,
                                                3, code.data(), 2, reference, false, threads),
                           want);
        }
    }
}

TEST(RankSumsInput, NaNInARankedCellIsReported) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> x = {1, 0, 2, nan, 3, 0};  // 3 cells x 2 genes; NaN in cell 1
    const auto m = layouts<double, int32_t>(x, 3, 2, 6, false);
    for (int threads : {1, 2}) {
        for (auto code : {std::vector<int32_t>{0, 0, 1}, std::vector<int32_t>{0, -1, 1}}) {
            EXPECT_TRUE(csc_call(m, code, {2, -1, false, threads}).nan);
            EXPECT_TRUE(csr_call(m, code, {2, -1, false, threads}).nan);
            EXPECT_TRUE(dense_call(m, code, {2, -1, false, threads}).nan);
        }
        // Against a reference, cell 1 of no group is not ranked: its NaN is not read.
        const std::vector<int32_t> code = {0, -1, 1};
        EXPECT_FALSE(csc_call(m, code, {2, 1, false, threads}).nan);
        EXPECT_FALSE(csr_call(m, code, {2, 1, false, threads}).nan);
        EXPECT_FALSE(dense_call(m, code, {2, 1, false, threads}).nan);
    }
    // log1p of a value below -1 is NaN too.
    const auto below = layouts<float, int64_t>({-2, 1}, 2, 1, 7, false);
    const std::vector<int32_t> code = {0, 1};
    EXPECT_TRUE(csr_call(below, code, {2, -1, true, 1}).nan);
    EXPECT_FALSE(csr_call(below, code, {2, -1, false, 1}).nan);
}

TEST(RankSumsInput, FirstBadColumnInStorageOrderIsReported) {
    auto m = layouts<double, int64_t>(random_dense(200, 9, 0.4, true, 3), 200, 9, 8, false);
    const auto code = random_codes(200, 3, 4);
    const size_t late = size_t(m.csr_indptr[150]), early = size_t(m.csr_indptr[40]) + 1;
    m.csr_indices[late] = 9;
    m.csr_indices[early] = -1;
    for (int reference : {-1, 1})
        for (int threads : {1, 2, 3})
            EXPECT_EQ(csr_call(m, code, {3, reference, false, threads}).bad_index, int64_t(early));
}

// The ranges of the CSR route: any scratch size gives the same bits, genes
// with no entry included; unsorted rows with duplicates across ranges.
TEST(RankSumsInput, CsrRangesOfEverySizeGiveTheSameBits) {
    const int64_t nrows = 120, ncols = 40;
    auto dense = random_dense(nrows, ncols, 0.2, true, 12);
    for (int64_t i = 0; i < nrows; ++i) dense[size_t(i * ncols + 17)] = 0;  // an empty gene
    const auto code = random_codes(nrows, 4, 13);
    for (bool shuffle : {false, true}) {
        const auto m = layouts<float, int32_t>(dense, nrows, ncols, 14, shuffle);
        for (int reference : {-1, 3}) {
            const Call c{4, reference, false, 2};
            const RankSums whole = csr_call(m, code, c);
            for (int64_t scratch : {1, 8 * 7, 8 * 100, 8 * 333})
                expect_matches(csr_call(m, code, c, scratch),
                               Expected{whole.rank_sum, whole.tie_sum, whole.n_ranked});
        }
    }
}

}  // namespace
