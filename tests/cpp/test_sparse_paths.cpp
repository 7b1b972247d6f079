// The fast paths of the sparse kernels (several columns at once, log1p from a
// table, blocked scatter, int32 index arrays) against straightforward loops
// that do the same additions in the same order: results must agree bit for bit.
#include <korva/sparse.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// Checks the sparse kernels against plain loops written here, on generated matrices. make_csc
// draws a matrix with 64-bit indices, narrowed copies it to 32-bit ones, and both versions go
// through the kernel. A reference loop computes the expected arrays, and expect_same_bits compares
// them. Floating-point addition depends on order, so a reference must keep its order of
// operations; regrouping a sum there can fail a correct kernel. Seeds are fixed or derived from
// the shape, so a failing case can be run again.
constexpr int K = korva::detail::kLog1pTable;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Equal bit for bit, or both NaN: which of two NaN operands an addition
// passes on is the compiler's choice (it may swap the operands of +), so a
// NaN's sign and payload are not part of any result.
bool same_bits(double a, double b) {
    // Comparing bytes tells 0.0 from -0.0, which == would treat as equal.
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// Sizes are compared first so the loop cannot read past the shorter vector. The cast to double is
// exact for float, so it hides no difference. A failed ASSERT returns from this helper only, and
// the calling test goes on.
template <class V>
void expect_same_bits(const V& got, const V& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE(same_bits(static_cast<double>(got[i]), static_cast<double>(want[i])))
            << what << "[" << i << "] = " << got[i] << ", want " << want[i];
}

TEST(Log1pLookup, EqualsLibraryLog1pAroundTheTable) {
    const double* table = korva::detail::log1p_table();
    // Groups whole numbers at the table's edge, values a hair away from whole numbers, and inputs
    // no index can represent. 2147483648 and 4294967296 lie just past the signed and unsigned
    // 32-bit ranges, where converting a double to such an index is undefined. At -1 log1p is -inf
    // and below it NaN.
    std::vector<double> vs{0.0, -0.0, 1.0, 2.0, K - 2.0, K - 1.0, K, K + 1.0, K - 0.5,
                           K - 1.0 + 1e-12, 0.5, 1.5, 1e-300, 5e-324, -5e-324, -0.5, -1.0,
                           -1.5, -2.0, -(K - 1.0), kNaN, -kNaN, kInf, -kInf, 1e300, 9007199254740992.0,
                           4294967296.0, 2147483648.0, std::nextafter(1.0, 2.0),
                           std::nextafter(3.0, 0.0)};
    // Covers each whole number from -5 to K + 4, hence each table position and a few on both
    // sides.
    for (int k = -5; k < K + 5; ++k) vs.push_back(k);
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-2.0, 3.0 * K);
    for (int i = 0; i < 100000; ++i) vs.push_back(u(rng));
    for (double v : vs)
        ASSERT_TRUE(same_bits(korva::detail::log1p_lookup(v, table), std::log1p(v))) << v;
    // A NaN comes back as the library returns it; -0.0 keeps its sign.
    EXPECT_TRUE(std::signbit(korva::detail::log1p_lookup(-0.0, table)));
}

// Values that stress the lookup: integers below and above the table's edge,
// fractions, signed zeros, negatives, NaN, infinities and huge values.
double awkward_value(std::mt19937_64& rng, bool edgy) {
    // Without edgy only cases 0 to 3 can occur, which give finite, non-negative values. The edgy
    // range reaches 12, which lands in the default branch.
    std::uniform_int_distribution<int> pick(0, edgy ? 12 : 3);
    switch (pick(rng)) {
        case 0: case 1: return std::uniform_int_distribution<int>(0, 9)(rng);
        case 2: return std::uniform_int_distribution<int>(K - 3, K + 3)(rng);
        case 3: return std::uniform_int_distribution<int>(0, 20)(rng) + 0.25;
        case 4: return -0.0;
        case 5: return 0.0;
        // Gives -0.5, -1.0 or -1.5, for which log1p is finite, -inf and NaN in turn.
        case 6: return -std::uniform_int_distribution<int>(1, 3)(rng) * 0.5;
        case 7: return kNaN;
        case 8: return kInf;
        case 9: return 1e300;
        case 10: return K - 1;
        // Larger than the biggest int32, 2147483647, yet a whole number.
        case 11: return 3e9;
        default: return std::uniform_int_distribution<int>(0, 3 * K)(rng);
    }
}

// A CSC matrix whose neighbouring columns have very unequal lengths, with
// empty columns among them and (optionally) rows in random order.
template <class I>
struct Csc {
    std::vector<double> data;
    // indptr has ncols + 1 entries starting at 0; column j occupies positions indptr[j] up to but
    // not including indptr[j + 1].
    std::vector<I> indices, indptr;
    int64_t nrows, ncols;
};

// Builds the matrix column by column, drawing a length, then distinct rows, then values. Distinct
// rows come from shuffling the list of all rows and taking a prefix, so a column holds no
// duplicates unless a test adds them later. The leading 0 in indptr must be there before the first
// column is appended.
template <class I>
Csc<I> make_csc(int64_t nrows, int64_t ncols, bool edgy, bool sorted_rows, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Csc<I> m{{}, {}, {0}, nrows, ncols};
    std::vector<I> rows(static_cast<size_t>(nrows));
    for (int64_t r = 0; r < nrows; ++r) rows[r] = static_cast<I>(r);
    for (int64_t j = 0; j < ncols; ++j) {
        const int kind = std::uniform_int_distribution<int>(0, 5)(rng);
        // Kind 0 is an empty column, 1 a single entry, 2 a full column, and 3 to 5 a random
        // length. The min matters when nrows is 0, as in the zero-gene case, where a single entry
        // would have no row to use.
        int64_t len = kind == 0 ? 0 : kind == 1 ? std::min<int64_t>(1, nrows) : kind == 2 ? nrows
                    : std::uniform_int_distribution<int64_t>(0, nrows)(rng);
        std::shuffle(rows.begin(), rows.end(), rng);
        std::vector<I> pick(rows.begin(), rows.begin() + len);
        if (sorted_rows) std::sort(pick.begin(), pick.end());
        for (I r : pick) {
            m.indices.push_back(r);
            m.data.push_back(awkward_value(rng, edgy));
        }
        m.indptr.push_back(static_cast<I>(m.indices.size()));
    }
    return m;
}

// Values are copied unchanged and only the index type differs, so both versions must produce the
// same results. The indices and offsets must fit I, as nothing here checks the conversion.
template <class I>
Csc<I> narrowed(const Csc<int64_t>& m) {
    return Csc<I>{m.data, std::vector<I>(m.indices.begin(), m.indices.end()),
                  std::vector<I>(m.indptr.begin(), m.indptr.end()), m.nrows, m.ncols};
}

double plain(double v, bool lognorm) { return lognorm ? std::log1p(v) : v; }

// One column at a time, two passes in storage order, library log1p.
korva::ColStats reference_mean_var(const Csc<int64_t>& m, bool lognorm) {
    korva::ColStats s;
    for (int64_t j = 0; j < m.ncols; ++j) {
        const int64_t a = m.indptr[j], b = m.indptr[j + 1];
        double sum = 0.0;
        for (int64_t k = a; k < b; ++k) sum += plain(m.data[k], lognorm);
        const double mean = sum / static_cast<double>(m.nrows);
        double ss = 0.0;
        for (int64_t k = a; k < b; ++k) {
            const double d = plain(m.data[k], lognorm) - mean;
            ss += d * d;
        }
        // Rows without a stored entry are zeros that each deviate by the mean. For stored values 1
        // and 3 in 4 rows the mean is 1, this term is 1 * 2 = 2, the stored part is 0 + 4, and the
        // variance is 6 / 3 = 2.
        const double zero = (mean * mean) * static_cast<double>(m.nrows - (b - a));
        const double div = static_cast<double>(m.nrows - 1);
        s.mean.push_back(mean);
        // One row makes the divisor 0, and the result is then set to 0 instead of dividing.
        s.var.push_back(div > 0 ? (zero + ss) / div : 0.0);
        s.nnz.push_back(b - a);
    }
    return s;
}

// The parameters are the number of columns, or of genes in the ranking test, and whether edgy
// values are drawn.
class SparsePaths : public ::testing::TestWithParam<std::tuple<int64_t, bool>> {};

TEST_P(SparsePaths, ColMeanVarEqualsOneColumnAtATime) {
    const auto [ncols, edgy] = GetParam();
    // Rows stay unsorted because this kernel is called without row indices and depends on storage
    // order alone.
    const auto m = make_csc<int64_t>(37, ncols, edgy, false, 11 + ncols);
    const auto m32 = narrowed<int32_t>(m);
    const std::vector<float> f(m.data.begin(), m.data.end());
    for (bool lognorm : {false, true}) {
        const auto want = reference_mean_var(m, lognorm);
        for (int threads : {1, 2, 3}) {
            const auto g64 = korva::csc_col_mean_var(m.data.data(), m.indptr.data(), ncols,
                                                     m.nrows, threads, lognorm);
            const auto g32 = korva::csc_col_mean_var(m.data.data(), m32.indptr.data(), ncols,
                                                     m.nrows, threads, lognorm);
            for (const auto* g : {&g64, &g32}) {
                expect_same_bits(g->mean, want.mean, "mean");
                expect_same_bits(g->var, want.var, "var");
                EXPECT_EQ(g->nnz, want.nnz);
            }
        }
        // float32 values through the same path: the widened values' results.
        Csc<int64_t> mf = m;
        // The reference must start from the values as already rounded to float, since those are
        // what the kernel reads. Widening them back to double is exact.
        for (size_t k = 0; k < f.size(); ++k) mf.data[k] = static_cast<double>(f[k]);
        const auto wantf = reference_mean_var(mf, lognorm);
        const auto gf = korva::csc_col_mean_var(f.data(), m32.indptr.data(), ncols, m.nrows, 2,
                                                lognorm);
        expect_same_bits(gf.mean, wantf.mean, "float mean");
        expect_same_bits(gf.var, wantf.var, "float var");
    }
}

TEST_P(SparsePaths, ColSumByGroupEqualsDirectAccumulation) {
    const auto [ncols, edgy] = GetParam();
    const auto m = make_csc<int64_t>(41, ncols, edgy, false, 5 + ncols);
    const auto m32 = narrowed<int32_t>(m);
    std::mt19937_64 rng(ncols);
    // Few groups take the per-thread accumulators, many the direct path.
    for (int ngroups : {0, 1, 3, 256, 257, 600}) {
        std::vector<int> codes(static_cast<size_t>(m.nrows));
        // Draws from -1 to ngroups inclusive, so both ends are invalid labels. With 0 groups no
        // cell is counted.
        for (auto& c : codes) c = std::uniform_int_distribution<int>(-1, ngroups)(rng);
        for (bool lognorm : {false, true}) {
            const size_t sz = static_cast<size_t>(ngroups * ncols);
            std::vector<double> s(sz, 0.0), q(sz, 0.0), n(sz, 0.0);
            for (int64_t j = 0; j < ncols; ++j) {
                for (int64_t p = m.indptr[j]; p < m.indptr[j + 1]; ++p) {
                    const int g = codes[m.indices[p]];
                    if (g < 0 || g >= ngroups) continue;
                    const double v = plain(m.data[p], lognorm);
                    // Results are laid out group by group: with 5 columns, group 2 and column 3
                    // land at 2 * 5 + 3 = 13.
                    s[g * ncols + j] += v;
                    q[g * ncols + j] += v * v;
                    // Counts stored entries, so an explicitly stored 0.0 adds 1 as well.
                    n[g * ncols + j] += 1.0;
                }
            }
            // A result cell receives values from one column only, so dividing the work by columns
            // can keep the order of additions for any thread count.
            for (int threads : {1, 2, 3}) {
                const auto g64 = korva::csc_col_sum_by_group(m.data.data(), m.indptr.data(),
                                                             m.indices.data(), m.nrows, ncols,
                                                             codes.data(), ngroups, lognorm,
                                                             threads);
                const auto g32 = korva::csc_col_sum_by_group(m.data.data(), m32.indptr.data(),
                                                             m32.indices.data(), m.nrows, ncols,
                                                             codes.data(), ngroups, lognorm,
                                                             threads);
                for (const auto* g : {&g64, &g32}) {
                    expect_same_bits(g->sum, s, "sum");
                    expect_same_bits(g->sumsq, q, "sumsq");
                    expect_same_bits(g->n_expr, n, "n_expr");
                }
            }
        }
    }
}

TEST_P(SparsePaths, SubsampleDeRankEqualsDirectAccumulation) {
    const auto [ngenes, edgy] = GetParam();
    // Read as CSR: 37 cells (the "columns" of make_csc) over ngenes genes.
    const auto m = make_csc<int64_t>(ngenes, 37, edgy, false, 17 + ngenes);
    const auto m32 = narrowed<int32_t>(m);
    std::mt19937_64 rng(ngenes);
    std::vector<int> member(37);
    // 0 puts a cell in group A, 1 and 2 both put it in group B, and -1 leaves it out of the sums
    // and of the counts.
    for (auto& c : member) c = std::uniform_int_distribution<int>(-1, 2)(rng);
    for (bool lognorm : {false, true}) {
        std::vector<double> sa(static_cast<size_t>(ngenes), 0.0), sb = sa;
        int64_t na = 0, nb = 0;
        for (int64_t r = 0; r < 37; ++r) {
            if (member[r] < 0) continue;
            auto& t = member[r] == 0 ? sa : sb;
            (member[r] == 0 ? na : nb) += 1;
            for (int64_t k = m.indptr[r]; k < m.indptr[r + 1]; ++k)
                t[m.indices[k]] += plain(m.data[k], lognorm);
        }
        std::vector<double> ma, mb, l;
        for (int64_t g = 0; g < ngenes; ++g) {
            // Multiplies by the reciprocal instead of dividing, because the two can differ in the
            // last bit: 49 * (1.0 / 49) is not exactly 1 in double. The max keeps an empty group
            // from dividing by zero, and its mean is then 0.
            ma.push_back(sa[g] * (1.0 / std::max<int64_t>(na, 1)));
            mb.push_back(sb[g] * (1.0 / std::max<int64_t>(nb, 1)));
            l.push_back(ma.back() - mb.back());
        }
        const auto g64 = korva::subsample_de_rank(m.data.data(), m.indptr.data(),
                                                  m.indices.data(), 37, ngenes, member.data(),
                                                  lognorm);
        const auto g32 = korva::subsample_de_rank(m.data.data(), m32.indptr.data(),
                                                  m32.indices.data(), 37, ngenes, member.data(),
                                                  lognorm);
        for (const auto* g : {&g64, &g32}) {
            expect_same_bits(g->meanA, ma, "meanA");
            expect_same_bits(g->meanB, mb, "meanB");
            expect_same_bits(g->lfc, l, "lfc");
            EXPECT_EQ(g->nA, na);
            EXPECT_EQ(g->nB, nb);
        }
    }
}

// Ten sizes with and without edgy values give 20 runs of each test above. Size 0 checks that empty
// inputs yield empty results.
INSTANTIATE_TEST_SUITE_P(Shapes, SparsePaths,
                         ::testing::Combine(::testing::Values<int64_t>(0, 1, 3, 4, 5, 8, 9, 31,
                                                                       64, 203),
                                            ::testing::Bool()));

// The plain counting sort, one cursor per row.
template <class I>
korva::CsxArrays<double, int64_t> reference_csr(const Csc<I>& m) {
    korva::CsxArrays<double, int64_t> out;
    out.indptr.assign(static_cast<size_t>(m.nrows) + 1, 0);
    // Counts are stored one place to the right so that the running sum below turns them into row
    // starts. Rows 0, 2, 2 of 3 give 0, 1, 0, 2 and then 0, 1, 1, 3.
    for (I r : m.indices) ++out.indptr[static_cast<size_t>(r) + 1];
    for (int64_t i = 0; i < m.nrows; ++i) out.indptr[i + 1] += out.indptr[i];
    // The cursors are a copy because they advance during the scatter, while indptr has to keep the
    // row starts.
    std::vector<int64_t> next(out.indptr.begin(), out.indptr.end() - 1);
    out.data.resize(m.indices.size());
    out.indices.resize(m.indices.size());
    // Visiting columns in ascending order leaves each output row sorted by column, with repeated
    // pairs in storage order.
    for (int64_t j = 0; j < m.ncols; ++j) {
        for (int64_t k = m.indptr[j]; k < m.indptr[j + 1]; ++k) {
            const int64_t dst = next[static_cast<size_t>(m.indices[k])]++;
            out.data[dst] = m.data[k];
            out.indices[dst] = j;
        }
    }
    return out;
}

TEST(CscToCsr, BlockedAndSweepScatterEqualTheCountingSort) {
    // Row counts below, at and above one scatter block; sorted rows (blocked
    // scatter), unsorted rows (one sweep), and sorted rows with repeats.
    const int64_t B = korva::detail::kScatterRows;
    // The last size, 3 * B + 7, ends in a partly filled block.
    for (int64_t nrows : {int64_t(1), B - 1, B, B + 1, 3 * B + 7}) {
        for (int layout = 0; layout < 3; ++layout) {
            auto m = make_csc<int64_t>(nrows, 23, false, layout != 1, 29 + nrows);
            if (layout == 2) {
                // Repeated (row, column) pairs, still non-decreasing per column.
                for (size_t k = 1; k < m.indices.size(); k += 3) {
                    // Finds the column holding position k. For indptr 0, 2, 2, 5 and k = 2 the
                    // first larger offset is at index 3, so the column is 2 and the empty column 1
                    // is passed over.
                    const size_t j = static_cast<size_t>(
                        std::upper_bound(m.indptr.begin(), m.indptr.end(), int64_t(k)) -
                        m.indptr.begin() - 1);
                    // Copies the row before it unless k opens its column, since a row taken from
                    // the previous column could break the sorted order.
                    if (int64_t(k) > m.indptr[j]) m.indices[k] = m.indices[k - 1];
                }
            }
            // Numbering the values by position makes them unique, so a swap between repeated pairs
            // shows up too.
            for (size_t k = 0; k < m.data.size(); ++k) m.data[k] = static_cast<double>(k);
            const auto want = reference_csr(m);
            const auto m32 = narrowed<int32_t>(m);
            const size_t nnz = m.data.size();
            std::vector<double> d(nnz);
            // The -7 fill is no valid offset, so an entry of p the kernel failed to write would be
            // noticed.
            std::vector<int64_t> i(nnz), p(static_cast<size_t>(nrows) + 1, -7);
            int64_t bad = -1;
            ASSERT_TRUE(korva::csc_to_csr_into(m.data.data(), m32.indices.data(),
                                               m32.indptr.data(), nrows, m.ncols, d.data(),
                                               i.data(), p.data(), &bad));
            EXPECT_EQ(bad, -1);
            EXPECT_EQ(d, want.data) << nrows << " " << layout;
            EXPECT_EQ(i, want.indices) << nrows << " " << layout;
            EXPECT_EQ(p, want.indptr) << nrows << " " << layout;
            const auto r64 = korva::csc_to_csr(m.data.data(), m.indices.data(), m.indptr.data(),
                                               nrows, m.ncols);
            EXPECT_EQ(r64.data, want.data);
            EXPECT_EQ(r64.indices, want.indices);
            EXPECT_EQ(r64.indptr, want.indptr);
        }
    }
}

// Places one bad row index at the very end of the storage, after many good ones, and expects the
// call to fail with the value output untouched. This requires the indices to be checked before any
// value is written, not block by block along with the scatter.
TEST(CscToCsr, BadRowIndexInLaterBlockStopsBeforeTheScatter) {
    const int64_t nrows = 3 * korva::detail::kScatterRows;
    auto m = make_csc<int32_t>(nrows, 5, false, true, 2);
    ASSERT_GT(m.indices.size(), 10u);
    // nrows is one past the last valid row, the smallest index that is too large. Being the final
    // entry, it also leaves its column sorted.
    m.indices.back() = static_cast<int32_t>(nrows);
    // Without edgy the matrix has no negative values, so -1 cannot be mistaken for a scattered
    // one.
    std::vector<double> d(m.data.size(), -1.0);
    std::vector<int64_t> i(m.data.size(), -1), p(static_cast<size_t>(nrows) + 1);
    int64_t bad = -1;
    EXPECT_FALSE(korva::csc_to_csr_into(m.data.data(), m.indices.data(), m.indptr.data(), nrows,
                                        m.ncols, d.data(), i.data(), p.data(), &bad));
    // The slot receives the position in storage, not the row number found there.
    EXPECT_EQ(bad, static_cast<int64_t>(m.indices.size()) - 1);
    for (double v : d) ASSERT_EQ(v, -1.0);  // nothing scattered
}

}  // namespace
