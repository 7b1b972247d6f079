// The row tiles of csr_col_mean_var, which the Python tests reach only with
// large matrices: many small tiles (tile_entries below the default), tiles
// that end on empty rows, and the CSC kernel as the reference.
#include <korva/csr.hpp>
#include <korva/sparse.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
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


// csr_col_mean_var's arithmetic written plainly, one entry and one column at a
// time: the row tiles, the parts, per tile the sums, the means, the squared
// deviations and the merge into the part, then the parts merged per column. The
// kernel must give these bits for any way it arranges the work. A NaN result
// is the one quiet NaN (which NaN an addition passes on is the compiler's
// choice, not the arithmetic's).
template <class T, class I>
Stats plain_mean_var(const std::vector<T>& data, const std::vector<I>& indices,
                     const std::vector<I>& indptr, int64_t ncols, bool lognorm,
                     int64_t tile_entries) {
    const int64_t nrows = static_cast<int64_t>(indptr.size()) - 1;
    const auto cols = static_cast<size_t>(ncols);
    const auto value = [&](int64_t k) {
        const double v = static_cast<double>(data[static_cast<size_t>(k)]);
        return lognorm ? std::log1p(v) : v;
    };
    const int64_t budget = std::max(tile_entries, 16 * ncols);
    std::vector<int64_t> tb{0};
    for (int64_t r = 0, acc = 0; r < nrows; ++r) {
        acc += static_cast<int64_t>(indptr[r + 1] - indptr[r]) + 1;
        if (acc >= budget) {
            tb.push_back(r + 1);
            acc = 0;
        }
    }
    if (tb.back() != nrows) tb.push_back(nrows);
    const int64_t ntiles = static_cast<int64_t>(tb.size()) - 1;
    Stats out;
    out.bad = -1;
    out.mean.assign(cols, 0.0 / static_cast<double>(nrows));
    out.var.assign(cols, 0.0);
    out.nnz.assign(cols, 0);
    if (ntiles == 0) return out;
    const int64_t nparts = std::min<int64_t>(16, ntiles);
    const bool whole = ntiles == 1;
    std::vector<std::vector<double>> shift(nparts), mean(nparts), m2(nparts);
    for (int64_t p = 0; p < nparts; ++p) {
        const int64_t t0 = p * ntiles / nparts, t1 = (p + 1) * ntiles / nparts;
        shift[p].assign(cols, 0.0);
        mean[p].assign(cols, 0.0);
        m2[p].assign(cols, 0.0);
        for (int64_t t = t0; t < t1; ++t) {
            const int64_t r0 = tb[t], r1 = tb[t + 1];
            const int64_t a = indptr[r0], b = indptr[r1];
            std::vector<double> sum(cols, 0.0), cnt(cols, 0.0), q(cols, 0.0), ds(cols, 0.0);
            for (int64_t k = a; k < b; ++k) {
                sum[indices[k]] += value(k);
                cnt[indices[k]] += 1.0;
            }
            const double nb = static_cast<double>(r1 - r0);
            for (size_t j = 0; j < cols; ++j) sum[j] = sum[j] / nb;
            for (int64_t k = a; k < b; ++k) {
                const double d = value(k) - sum[indices[k]];
                q[indices[k]] += d * d;
                ds[indices[k]] += d;
            }
            const double n = static_cast<double>(r0 - tb[t0]);
            const double tot = static_cast<double>(r1 - tb[t0]);
            for (size_t j = 0; j < cols; ++j) {
                const double mb = sum[j], z = nb - cnt[j];
                double m2b = (mb * mb) * z + q[j];
                out.nnz[j] += static_cast<int64_t>(cnt[j]);
                if (whole) {
                    mean[p][j] = mb;
                    m2[p][j] = m2b;
                    continue;
                }
                const double dev = ds[j] - mb * z;
                m2b -= dev * (dev / nb);
                if (t == t0) {
                    shift[p][j] = mb;
                    mean[p][j] = dev / nb;
                    m2[p][j] = m2b;
                } else {
                    const double delta = ((mb - shift[p][j]) + dev / nb) - mean[p][j];
                    mean[p][j] += delta * (nb / tot);
                    m2[p][j] += m2b + (delta * delta) * ((n * nb) / tot);
                }
            }
        }
    }
    const auto canonical = [](double v) {
        return v == v ? v : std::numeric_limits<double>::quiet_NaN();
    };
    for (size_t j = 0; j < cols; ++j) {
        double n = static_cast<double>(tb[ntiles / nparts]);
        double m = mean[0][j], q = m2[0][j];
        for (int64_t p = 1; p < nparts; ++p) {
            const double nb = static_cast<double>(tb[(p + 1) * ntiles / nparts] -
                                                  tb[p * ntiles / nparts]);
            const double tot = n + nb;
            const double delta = ((shift[p][j] - shift[0][j]) + mean[p][j]) - m;
            m += delta * (nb / tot);
            q += m2[p][j] + (delta * delta) * ((n * nb) / tot);
            n = tot;
        }
        out.mean[j] = canonical(shift[0][j] + m);
        out.var[j] = canonical(nrows > 1 ? q / static_cast<double>(nrows - 1) : 0.0);
    }
    return out;
}

// Bits of a double, so that NaNs compare too.
std::vector<uint64_t> bits(const std::vector<double>& v) {
    std::vector<uint64_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * sizeof(double));
    return b;
}

// Values with the awkward parts of tests/sparse_data.py's AWKWARD_VALUES:
// small counts, both sides of the log1p table's edge, fractions, signed
// zeros, below -1, NaN, infinities, huge values.
const double kAwkward[] = {0.0,     -0.0,     1.0,  2.0,    3.0,    7.0,       0.5,
                           1.5,     1e-300,   -0.5, -1.0,   -2.0,   NAN,       INFINITY,
                           -INFINITY, 1e300,  3e9,  2046.0, 2047.0, 2048.0,    2049.0,
                           2047.5,  9007199254740992.0};

// Rows of every length 0 .. 3 * 8 + 5 (the reads go eight at a time), some
// longer than a tile, columns in random order with repeats (unsorted=true) or
// sorted, values mostly small counts and sometimes awkward.
template <class T, class I>
void awkward_csr(int64_t nrows, int64_t ncols, unsigned seed, bool unsorted, bool awkward,
                 std::vector<T>& data, std::vector<I>& indices, std::vector<I>& indptr) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int64_t> col(0, ncols - 1), len(0, 29), small(0, 5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::uniform_int_distribution<size_t> pick(0, std::size(kAwkward) - 1);
    data.clear();
    indices.clear();
    indptr.assign(1, 0);
    for (int64_t r = 0; r < nrows; ++r) {
        const int64_t n = r % 97 == 5 ? 20 * ncols + 3 : len(rng);  // now and then a long row
        std::vector<I> cols;
        for (int64_t i = 0; i < n; ++i) cols.push_back(static_cast<I>(col(rng)));
        if (!unsorted) {
            std::sort(cols.begin(), cols.end());
            cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
        }
        for (I c : cols) {
            indices.push_back(c);
            const double v = awkward && u(rng) < 0.3 ? kAwkward[pick(rng)]
                                                     : static_cast<double>(small(rng));
            data.push_back(static_cast<T>(v));
        }
        indptr.push_back(static_cast<I>(indices.size()));
    }
}

template <class T, class I>
Stats kernel_stats(const std::vector<T>& data, const std::vector<I>& indices,
                   const std::vector<I>& indptr, int64_t ncols, int threads, bool lognorm,
                   int64_t tile_entries) {
    Stats s;
    s.mean.assign(static_cast<size_t>(ncols), -7.0);
    s.var.assign(static_cast<size_t>(ncols), -7.0);
    s.nnz.assign(static_cast<size_t>(ncols), -7);
    s.bad = korva::csr_col_mean_var(data.data(), indices.data(), indptr.data(),
                                    static_cast<int64_t>(indptr.size()) - 1, ncols, threads,
                                    lognorm, s.mean.data(), s.var.data(), s.nnz.data(),
                                    tile_entries);
    return s;
}

// The kernel against plain_mean_var on one matrix: one tile, a few, many (the
// smallest give parts of one tile each), every thread count, with and without
// lognorm.
template <class T, class I>
void expect_plain_bits_of(const std::vector<T>& data, const std::vector<I>& indices,
                          const std::vector<I>& indptr, int64_t ncols, unsigned seed) {
    const int64_t nrows = static_cast<int64_t>(indptr.size()) - 1;
    for (int64_t tile : {int64_t(1), int64_t(40), int64_t(333), int64_t(5000), korva::kTileEntries}) {
        for (bool lognorm : {false, true}) {
            const Stats ref = plain_mean_var(data, indices, indptr, ncols, lognorm, tile);
            for (int threads : {1, 2, 3}) {
                const Stats got =
                    kernel_stats(data, indices, indptr, ncols, threads, lognorm, tile);
                const auto where = ::testing::Message()
                                   << nrows << "x" << ncols << " seed " << seed << " tile "
                                   << tile << " lognorm " << lognorm << " threads " << threads;
                ASSERT_EQ(got.bad, -1) << where;
                EXPECT_EQ(bits(got.mean), bits(ref.mean)) << where;
                EXPECT_EQ(bits(got.var), bits(ref.var)) << where;
                EXPECT_EQ(got.nnz, ref.nnz) << where;
            }
        }
    }
}

template <class T, class I>
void expect_plain_bits(int64_t nrows, int64_t ncols, unsigned seed, bool unsorted,
                       bool awkward) {
    std::vector<T> data;
    std::vector<I> indices, indptr;
    awkward_csr(nrows, ncols, seed, unsorted, awkward, data, indices, indptr);
    expect_plain_bits_of(data, indices, indptr, ncols, seed);
}

TEST(CsrMeanVarPlain, SortedRowsGiveThePlainArithmeticsBits) {
    // Odd and even column counts (columns are merged two at a time).
    for (int64_t ncols : {int64_t(1), int64_t(2), int64_t(7), int64_t(40)}) {
        expect_plain_bits<double, int64_t>(400, ncols, 11, false, false);
        expect_plain_bits<float, int32_t>(400, ncols, 12, false, false);
    }
}

TEST(CsrMeanVarPlain, UnsortedRowsWithRepeatsGiveThePlainArithmeticsBits) {
    for (int64_t ncols : {int64_t(3), int64_t(40)}) {
        expect_plain_bits<double, int32_t>(300, ncols, 13, true, false);
        expect_plain_bits<float, int64_t>(300, ncols, 14, true, false);
    }
}

TEST(CsrMeanVarPlain, AwkwardValuesGiveThePlainArithmeticsBits) {
    // NaN, infinities, -0, values below -1 (log1p NaN / -inf), table edges.
    for (int64_t ncols : {int64_t(5), int64_t(40)}) {
        expect_plain_bits<double, int64_t>(300, ncols, 15, true, true);
        expect_plain_bits<float, int32_t>(300, ncols, 16, false, true);
    }
}

// With lognorm, the first pass keeps each value's place in the log1p table for
// the second, or the value itself when the table lacks it. Runs of rows whose
// values are all in the table, all outside it, or mixed, so that tiles of
// every kind, and tiles across kinds, meet both. Values whose log1p is not
// finite (which would make every result they touch NaN or infinite, hiding
// the rest) go to column 0 only.
template <class T, class I>
void expect_log_bits_in_and_off_the_table(unsigned seed, bool unsorted) {
    const double in_table[] = {1.0, 2.0, 3.0, 7.0, 1023.0, 2046.0, 2047.0};
    const double off_table[] = {0.0,    -0.0,   0.5,    1e-300, -0.5,  -0.75,
                                2048.0, 2047.5, 2049.0, 3e9,    1e30,  0.125};
    const double not_finite[] = {-1.0, -2.0, NAN, INFINITY, -INFINITY, 1e300};
    std::vector<T> data;
    std::vector<I> indices, indptr;
    awkward_csr(300, 40, seed, unsorted, false, data, indices, indptr);
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<size_t> in(0, std::size(in_table) - 1),
        off(0, std::size(off_table) - 1), odd(0, std::size(not_finite) - 1);
    for (size_t r = 0; r + 1 < indptr.size(); ++r) {
        const size_t kind = (r / 7) % 3;  // runs of 7 rows
        for (auto k = static_cast<size_t>(indptr[r]); k < static_cast<size_t>(indptr[r + 1]);
             ++k) {
            const bool from_table = kind == 0 || (kind == 2 && (rng() & 1));
            double v = from_table ? in_table[in(rng)] : off_table[off(rng)];
            if (!from_table && indices[k] == 0 && rng() % 4 == 0) v = not_finite[odd(rng)];
            data[k] = static_cast<T>(v);
        }
    }
    expect_plain_bits_of(data, indices, indptr, 40, seed);
}

TEST(CsrMeanVarPlain, LogOfValuesInAndOffTheTableGivesThePlainArithmeticsBits) {
    expect_log_bits_in_and_off_the_table<double, int64_t>(18, false);
    expect_log_bits_in_and_off_the_table<float, int32_t>(19, true);
    expect_log_bits_in_and_off_the_table<double, int32_t>(20, true);
}

TEST(CsrMeanVarPlain, NoRowsAndNoColumns) {
    const std::vector<double> none;
    const std::vector<int64_t> no_index, one_offset{0}, offsets(6, 0);
    for (int threads : {1, 2}) {
        const Stats empty = kernel_stats(none, no_index, one_offset, 3, threads, false, 1);
        const Stats ref = plain_mean_var(none, no_index, one_offset, 3, false, 1);
        EXPECT_EQ(bits(empty.mean), bits(ref.mean));
        EXPECT_EQ(empty.var, ref.var);
        const Stats rows_only = kernel_stats(none, no_index, offsets, 0, threads, false, 1);
        EXPECT_EQ(rows_only.bad, -1);
        EXPECT_TRUE(rows_only.mean.empty());
    }
}

TEST(CsrIndices, FirstBadIndexAtEveryPlaceInABlockOfEight) {
    // The reads test eight indices at once; whichever of them is bad, and
    // whatever bad ones follow, the first by position is reported.
    std::vector<double> data;
    std::vector<int64_t> indices, indptr;
    awkward_csr(300, 9, 17, false, false, data, indices, indptr);
    const int64_t at = indptr[150];  // a row in the middle
    for (int64_t off = 0; off < 8; ++off) {
        for (int64_t bad_value : {int64_t(9), int64_t(-1), int64_t(1) << 40}) {
            std::vector<int64_t> broken = indices;
            broken[static_cast<size_t>(at + off)] = bad_value;
            broken[static_cast<size_t>(at + 7)] = 12;  // another in the same block
            broken.back() = -3;                        // and one far after
            for (int threads : {1, 2, 3})
                for (int64_t tile : {int64_t(1), int64_t(200), korva::kTileEntries})
                    EXPECT_EQ(kernel_stats(data, broken, indptr, 9, threads, false, tile).bad,
                              at + off)
                        << off << " " << bad_value << " " << threads << " " << tile;
        }
    }
}

}  // namespace
