// The per-cell kernels of qc.hpp: worked examples of the top sums (implicit
// zeros above negative values, ties, NaN), random rows against a full sort,
// the dense form against the CSR form, the same bits for every thread count,
// and the in-place row scaling.
#include <korva/qc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace {

struct QcOut {
    std::vector<int64_t> nnz;
    std::vector<double> total, top, mask_total;
};

template <class T, class I>
QcOut run_csr(const std::vector<T>& data, const std::vector<I>& indices,
              const std::vector<I>& indptr, int64_t ncols, const std::vector<int64_t>& ns,
              const std::vector<uint8_t>& masks, int threads) {
    const int64_t nrows = static_cast<int64_t>(indptr.size()) - 1;
    const int nmasks = ncols ? static_cast<int>(masks.size() / ncols) : 0;
    QcOut o{std::vector<int64_t>(nrows), std::vector<double>(nrows),
            std::vector<double>(nrows * ns.size()), std::vector<double>(nmasks * nrows)};
    korva::csr_qc_cells(data.data(), indices.data(), indptr.data(), nrows, ncols, ns.data(),
                        static_cast<int>(ns.size()), masks.data(), nmasks, threads, o.nnz.data(),
                        o.total.data(), o.top.data(), o.mask_total.data());
    return o;
}

template <class T>
QcOut run_dense(const std::vector<T>& X, int64_t nrows, int64_t ncols,
                const std::vector<int64_t>& ns, const std::vector<uint8_t>& masks, int threads) {
    const int nmasks = ncols ? static_cast<int>(masks.size() / ncols) : 0;
    QcOut o{std::vector<int64_t>(nrows), std::vector<double>(nrows),
            std::vector<double>(nrows * ns.size()), std::vector<double>(nmasks * nrows)};
    korva::dense_qc_cells(X.data(), nrows, ncols, ns.data(), static_cast<int>(ns.size()),
                          masks.data(), nmasks, threads, o.nnz.data(), o.total.data(),
                          o.top.data(), o.mask_total.data());
    return o;
}

// Reference: the n largest of the whole dense row, by a full sort.
std::vector<double> sorted_top(const std::vector<double>& row, const std::vector<int64_t>& ns) {
    std::vector<double> d(row);
    std::sort(d.begin(), d.end(), std::greater<double>());
    std::vector<double> out;
    for (int64_t n : ns) {
        double s = 0.0;
        for (int64_t k = 0; k < n; ++k) s += d[k];
        out.push_back(s);
    }
    return out;
}

TEST(QcCells, WorkedExample) {
    // 3 cells x 6 genes:
    //   [5, 0, 0, 2, 2, 0]            stored 5, 2, 2 and a stored zero
    //   [-1, -3, 0, 0, 0, 0]          negative: the zeros rank above them
    //   [-1, -2, -3, -4, -5, -6]      no zero at all
    const std::vector<double> data{5, 2, 0, 2, -1, -3, -1, -2, -3, -4, -5, -6};
    const std::vector<int32_t> indices{0, 3, 5, 4, 0, 1, 0, 1, 2, 3, 4, 5};
    const std::vector<int32_t> indptr{0, 4, 6, 12};
    const std::vector<int64_t> ns{1, 2, 5, 6};
    const std::vector<uint8_t> masks{1, 1, 0, 0, 0, 0,   // genes 0 and 1
                                     0, 0, 0, 1, 1, 1};  // genes 3, 4, 5
    const QcOut o = run_csr(data, indices, indptr, 6, ns, masks, 1);
    EXPECT_EQ(o.nnz, (std::vector<int64_t>{3, 2, 6}));
    EXPECT_EQ(o.total, (std::vector<double>{9, -4, -21}));
    EXPECT_EQ(o.top, (std::vector<double>{5, 7, 9, 9,       //
                                          0, 0, -1, -4,     // four zeros, then -1, -3
                                          -1, -3, -15, -21}));
    EXPECT_EQ(o.mask_total, (std::vector<double>{5, -4, -3, 4, 0, -15}));
}

TEST(QcCells, TiesNaNAndEmptyRows) {
    // Ties across bucket edges, a row of one value, a NaN (ranks largest), an
    // empty row, and a float32 row.
    const std::vector<float> data{3, 3, 3, 1, 1, 7, 7, 7, 7, std::nanf(""), 1, 2};
    const std::vector<int64_t> indices{0, 1, 2, 3, 4, 0, 1, 2, 3, 0, 1, 2};
    const std::vector<int64_t> indptr{0, 5, 9, 9, 12};
    const std::vector<int64_t> ns{1, 2, 4};
    const QcOut o = run_csr(data, indices, indptr, 5, ns, {}, 2);
    EXPECT_EQ(o.nnz, (std::vector<int64_t>{5, 4, 0, 3}));
    EXPECT_EQ(std::vector<double>(o.top.begin(), o.top.begin() + 9),
              (std::vector<double>{3, 6, 10, 7, 14, 28, 0, 0, 0}));
    for (int j = 0; j < 3; ++j) EXPECT_TRUE(std::isnan(o.top[9 + j]));
    EXPECT_TRUE(std::isnan(o.total[3]));
    EXPECT_EQ(o.total[2], 0.0);
}

TEST(QcCells, RandomRowsAgainstFullSortAndDense) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int64_t ncols : {1, 7, 40, 3000}) {
        const int64_t nrows = 57;
        std::vector<double> dense(nrows * ncols, 0.0), data;
        std::vector<int64_t> indices, indptr{0};
        for (int64_t r = 0; r < nrows; ++r) {
            const double density = r % 5 == 0 ? 1.0 : u(rng);
            for (int64_t c = 0; c < ncols; ++c) {
                if (u(rng) >= density) continue;
                // Counts with ties, some values of all signs, some stored zeros.
                double v = std::floor(u(rng) * 20.0);
                if (r % 3 == 1) v = (u(rng) - 0.6) * 1e3;
                if (u(rng) < 0.05) v = 0.0;
                data.push_back(v);
                indices.push_back(c);
                dense[r * ncols + c] = v;
            }
            indptr.push_back(static_cast<int64_t>(data.size()));
        }
        std::vector<int64_t> ns{1};
        for (int64_t n : {int64_t(3), ncols / 2, ncols})
            if (n > ns.back() && n <= ncols) ns.push_back(n);
        std::vector<uint8_t> masks(2 * ncols);
        for (int64_t c = 0; c < ncols; ++c) masks[c] = c % 3 == 0, masks[ncols + c] = c % 2;
        const QcOut o = run_csr(data, indices, indptr, ncols, ns, masks, 1);
        for (int64_t r = 0; r < nrows; ++r) {
            const std::vector<double> row(dense.begin() + r * ncols,
                                          dense.begin() + (r + 1) * ncols);
            const std::vector<double> want = sorted_top(row, ns);
            double scale = 0.0;
            for (double v : row) scale += std::fabs(v);
            for (size_t j = 0; j < ns.size(); ++j)
                EXPECT_NEAR(o.top[r * ns.size() + j], want[j], 1e-12 * scale)
                    << "row " << r << " n " << ns[j] << " ncols " << ncols;
        }
        for (int threads : {2, 3, 0}) {
            const QcOut again = run_csr(data, indices, indptr, ncols, ns, masks, threads);
            EXPECT_EQ(again.top, o.top);
            EXPECT_EQ(again.total, o.total);
            EXPECT_EQ(again.mask_total, o.mask_total);
            EXPECT_EQ(again.nnz, o.nnz);
        }
        // Dense: the zeros are stored values; the nonzero counts, the sums over
        // the masks and the top sums of counts agree with the CSR form.
        const QcOut d = run_dense(dense, nrows, ncols, ns, masks, 2);
        EXPECT_EQ(d.nnz, o.nnz);
        for (int64_t r = 0; r < nrows; ++r) {
            EXPECT_NEAR(d.total[r], o.total[r], 1e-9);
            for (size_t j = 0; j < ns.size(); ++j)
                EXPECT_NEAR(d.top[r * ns.size() + j], o.top[r * ns.size() + j], 1e-9);
        }
    }
}

TEST(QcCells, NoTopReadsNoKeysAndNoMaskReadsNoIndices) {
    // Without masks the column indices are not read: garbage there is harmless.
    const std::vector<float> data{1, 2, 3};
    const std::vector<int32_t> indices{-5, 1 << 30, 7};
    const std::vector<int32_t> indptr{0, 2, 3};
    const QcOut o = run_csr(data, indices, indptr, 2, {}, {}, 1);
    EXPECT_EQ(o.total, (std::vector<double>{3, 3}));
    EXPECT_EQ(o.nnz, (std::vector<int64_t>{2, 1}));
}

TEST(QcCells, TotalsAloneInterleaveRowsWithTheSameBits) {
    // Without top sums and masks the rows are summed four at a time; each row's
    // sum is still its values added one by one. Rows of every length (empty ones,
    // fewer rows than slots at the end of a block), values that round.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int64_t nrows : {1, 3, 5, 2049, 3001}) {
        std::vector<float> data;
        std::vector<int32_t> indices, indptr{0};
        for (int64_t r = 0; r < nrows; ++r) {
            const int64_t len = r % 7 == 0 ? 0 : static_cast<int64_t>(u(rng) * 60);
            for (int64_t k = 0; k < len; ++k) {
                data.push_back(u(rng) < 0.1 ? 0.0f : static_cast<float>(u(rng) * 3.7 - 1.0));
                indices.push_back(static_cast<int32_t>(k));
            }
            indptr.push_back(static_cast<int32_t>(data.size()));
        }
        for (int threads : {1, 2}) {
            const QcOut o = run_csr(data, indices, indptr, 60, {}, {}, threads);
            for (int64_t r = 0; r < nrows; ++r) {
                double sum = 0.0;
                int64_t nz = 0;
                for (int32_t k = indptr[r]; k < indptr[r + 1]; ++k) {
                    sum += static_cast<double>(data[k]);
                    nz += data[k] != 0.0f;
                }
                ASSERT_EQ(o.total[r], sum) << "row " << r << " of " << nrows;
                ASSERT_EQ(o.nnz[r], nz) << "row " << r << " of " << nrows;
            }
        }
    }
}

TEST(ScaleRows, DividesEachRowInItsOwnType) {
    std::vector<float> data{1, 2, 3, 10, 1};
    const std::vector<int64_t> indptr{0, 3, 3, 5};
    const std::vector<float> divisor{3.0f, 0.5f, 7.0f};
    std::vector<float> want(data);
    for (int k = 0; k < 3; ++k) want[k] = want[k] / 3.0f;
    for (int k = 3; k < 5; ++k) want[k] = want[k] / 7.0f;
    korva::csr_scale_rows(data.data(), indptr.data(), 3, divisor.data(), 2);
    EXPECT_EQ(data, want);
    std::vector<double> X{1, 2, 3, 4, 5, 6};
    const std::vector<double> d{2, 3};
    korva::dense_scale_rows(X.data(), 2, 3, d.data(), 1);
    EXPECT_EQ(X, (std::vector<double>{0.5, 1, 1.5, 4.0 / 3, 5.0 / 3, 2}));
}

}  // namespace
