// The row tiles of csr_col_mean_var, which the Python tests reach only with
// large matrices: many small tiles (tile_entries below the default), tiles
// that end on empty rows, and the CSC kernel as the reference.
#include <korva/csr.hpp>
#include <korva/sparse.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

struct Csr {
    std::vector<double> data;
    std::vector<int64_t> indices;
    std::vector<int64_t> indptr;
    std::vector<double> dense;  // nrows x ncols, C order
    int64_t nrows = 0;
    int64_t ncols = 0;
};

// Sorted rows with values of all signs, explicit zeros (unless nonzero_only),
// a band of empty rows and an empty last column.
Csr random_csr(int64_t nrows, int64_t ncols, double density, unsigned seed,
               bool nonzero_only = false) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Csr m;
    m.nrows = nrows;
    m.ncols = ncols;
    m.dense.assign(static_cast<size_t>(nrows * ncols), 0.0);
    m.indptr.push_back(0);
    for (int64_t r = 0; r < nrows; ++r) {
        for (int64_t c = 0; c + 1 < ncols; ++c) {
            if (r % 17 < 3 || u(rng) >= density) continue;
            const double v = u(rng) < 0.1 && !nonzero_only ? 0.0 : 1e3 * (u(rng) - 0.3);
            m.indices.push_back(c);
            m.data.push_back(v);
            m.dense[static_cast<size_t>(r * ncols + c)] = v;
        }
        m.indptr.push_back(static_cast<int64_t>(m.indices.size()));
    }
    return m;
}

struct Stats {
    std::vector<double> mean, var;
    std::vector<int64_t> nnz;
    int64_t bad = -2;
};

Stats csr_stats(const Csr& m, int threads, int64_t tile_entries, bool lognorm = false) {
    Stats s;
    s.mean.resize(static_cast<size_t>(m.ncols));
    s.var.resize(static_cast<size_t>(m.ncols));
    s.nnz.resize(static_cast<size_t>(m.ncols));
    s.bad = korva::csr_col_mean_var(m.data.data(), m.indices.data(), m.indptr.data(), m.nrows,
                                    m.ncols, threads, lognorm, s.mean.data(), s.var.data(),
                                    s.nnz.data(), tile_entries);
    return s;
}

// The CSC kernel on the CSC form: the CSR arrays of X are the CSC arrays of X
// transposed, and re-compressing those by rows gives X's CSC arrays.
korva::ColStats csc_stats(const Csr& m, bool lognorm = false) {
    auto csc = korva::csc_to_csr(m.data.data(), m.indices.data(), m.indptr.data(), m.ncols,
                                 m.nrows);
    return korva::csc_col_mean_var(csc.data.data(), csc.indptr.data(), m.ncols, m.nrows, 1,
                                   lognorm);
}

TEST(CsrMeanVarTiles, ManyTilesStayWithinTheBoundOfTheCscKernel) {
    const Csr m = random_csr(3000, 7, 0.6, 1);  // tiles of 112 entries plus rows
    for (bool lognorm : {false, true}) {
        const auto ref = csc_stats(m, lognorm);
        const Stats got = csr_stats(m, 2, 1, lognorm);
        ASSERT_EQ(got.bad, -1);
        for (int64_t j = 0; j < m.ncols; ++j) {
            EXPECT_EQ(got.nnz[j], ref.nnz[j]);
            if (lognorm) continue;  // log1p of values below -1: NaN, as in the CSC kernel
            EXPECT_LE(std::abs(got.mean[j] - ref.mean[j]), 1e-12 * std::abs(ref.mean[j])) << j;
            EXPECT_LE(std::abs(got.var[j] - ref.var[j]), 1e-12 * ref.var[j]) << j;
        }
        // The empty last column: mean 0, variance 0, as the CSC kernel.
        EXPECT_EQ(got.mean[6], 0.0);
        EXPECT_EQ(got.var[6], 0.0);
    }
}

TEST(CsrMeanVarTiles, OneTileIsTheCscKernelBitForBit) {
    const Csr m = random_csr(300, 7, 0.6, 2);
    const auto ref = csc_stats(m);
    const Stats got = csr_stats(m, 2, korva::kTileEntries);
    EXPECT_EQ(got.mean, ref.mean);
    EXPECT_EQ(got.var, ref.var);
    EXPECT_EQ(got.nnz, ref.nnz);
}

TEST(CsrMeanVarTiles, EveryTileSizeAndThreadCountGivesTheSameBitsPerTileSize) {
    const Csr m = random_csr(700, 9, 0.5, 3, true);  // dense stands for its nonzeros
    for (int64_t tile : {int64_t(1), int64_t(150), int64_t(151), int64_t(1000)}) {
        const Stats one = csr_stats(m, 1, tile);
        for (int threads : {2, 3, 4, 16}) {
            const Stats other = csr_stats(m, threads, tile);
            EXPECT_EQ(one.mean, other.mean) << tile << " " << threads;
            EXPECT_EQ(one.var, other.var) << tile << " " << threads;
            EXPECT_EQ(one.nnz, other.nnz);
        }
        // Dense input with the same tiles: the same bits.
        std::vector<double> mean(9), var(9);
        std::vector<int64_t> nnz(9);
        korva::dense_col_mean_var(m.dense.data(), m.nrows, m.ncols, 3, false, mean.data(),
                                  var.data(), nnz.data(), tile);
        EXPECT_EQ(mean, one.mean);
        EXPECT_EQ(var, one.var);
    }
}

TEST(CsrMeanVarTiles, LargeOffsetKeepsTheVarianceDigits) {
    // One column of 1e8 + u over 2000 rows in tiles of 16 entries plus rows.
    Csr m;
    m.nrows = 2000;
    m.ncols = 1;
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    m.indptr.push_back(0);
    double sum = 0.0;
    for (int64_t r = 0; r < m.nrows; ++r) {
        m.data.push_back(1e8 + u(rng));
        m.indices.push_back(0);
        m.indptr.push_back(r + 1);
        sum += m.data.back() - 1e8;
    }
    double ss = 0.0;
    for (double v : m.data) ss += ((v - 1e8) - sum / 2000) * ((v - 1e8) - sum / 2000);
    const Stats got = csr_stats(m, 2, 1);
    EXPECT_NEAR(got.var[0], ss / 1999, 1e-11 * ss / 1999);
}

TEST(CsrIndices, FirstBadIndexIsReportedAndUnsortedRowsGiveTheSortedBits) {
    Csr m = random_csr(500, 6, 0.7, 5);
    const Stats sorted = csr_stats(m, 2, 1);
    // Shuffle every row: the checked scan adds each column's values in the same
    // order (a column appears once per row), so the bits are the same.
    Csr rev = m;
    std::mt19937_64 rng(6);
    for (int64_t r = 0; r < m.nrows; ++r) {
        std::vector<size_t> order(static_cast<size_t>(m.indptr[r + 1] - m.indptr[r]));
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t i = 0; i < order.size(); ++i) {
            rev.indices[m.indptr[r] + i] = m.indices[m.indptr[r] + order[i]];
            rev.data[m.indptr[r] + i] = m.data[m.indptr[r] + order[i]];
        }
    }
    for (int threads : {1, 2, 3}) {
        const Stats got = csr_stats(rev, threads, 1);
        ASSERT_EQ(got.bad, -1);
        EXPECT_EQ(got.mean, sorted.mean);
        EXPECT_EQ(got.var, sorted.var);
    }
    rev.indices[rev.indices.size() / 2] = 6;
    rev.indices[rev.indices.size() - 1] = -1;
    for (int threads : {1, 2, 3})
        EXPECT_EQ(csr_stats(rev, threads, 1).bad, static_cast<int64_t>(rev.indices.size() / 2));
}

TEST(CsrIndices, DisorderThatOnlyTheOrderCheckSees) {
    // Row 0 holds columns 0, 3, 1: with two threads (columns 0-1 and 2-3) the
    // search puts 3, 1 in the second thread's part, where only the order of
    // the indices shows that column 1 is out of place.
    Csr m;
    m.nrows = 2;
    m.ncols = 4;
    m.data = {1.0, 2.0, 3.0, 4.0};
    m.indices = {0, 3, 1, 2};
    m.indptr = {0, 3, 4};
    Csr sorted = m;
    sorted.indices = {0, 1, 3, 2};
    sorted.data = {1.0, 3.0, 2.0, 4.0};
    const Stats ref = csr_stats(sorted, 1, 1);
    for (int threads : {1, 2, 3, 4}) {
        const Stats got = csr_stats(m, threads, 1);
        EXPECT_EQ(got.mean, ref.mean) << threads;
        EXPECT_EQ(got.var, ref.var) << threads;
        EXPECT_EQ(got.nnz, ref.nnz) << threads;
    }
}

}  // namespace
