// Per-gene kernels over a cells-by-genes matrix stored by rows: CSR (cell-major)
// and dense C-order. They compute what the CSC kernels of sparse.hpp compute,
// read straight from the row-major storage, with no conversion.
//
// CSR form: data[nnz] stored values, indices[nnz] column of each value,
// indptr[nrows+1] offsets (row i owns positions indptr[i] .. indptr[i+1]-1),
// indices and indptr both int32 or both int64. Stored zeros are entries like
// any other. A dense matrix stands for the CSR matrix of its nonzero elements
// (NaN is nonzero): zeros are neither counted nor summed.
//
// Work split. Each thread owns one contiguous block of columns (the static
// partition of parallel_for_columns) and walks every row for the entries of
// its block, rows in order and a row's entries in storage order. So every
// column's additions happen in row order: exactly the storage order of the
// CSC form of the matrix (SciPy's tocsc(), or csc_to_csr on the transposed
// arrays), whatever the thread count. Results are bit-identical to the CSC
// kernels on that form, and to each other for every thread count. Nothing is
// allocated per thread; results are written in place.
//
// Finding a block's entries. When a row's column indices never decrease, a
// thread finds the start and end of its block by binary search and reads only
// its own part. While reading it checks that its part stays inside its block
// and never decreases; every thread's end is found with the same search as the
// next thread's start, so when all parts pass, the whole row is sorted and
// every index lies in 0..ncols-1. On the first failure, anywhere, the kernel
// switches to a checked scan: all indices are tested against 0..ncols-1 (the
// first bad one is reported and nothing further is computed), then every
// thread reads whole rows and keeps its block's entries. Both routes add the
// same values in the same order, so they give the same bits.
//
// Kernels never read or write outside their arrays given the preconditions
// stated above each; column indices are never trusted.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include <omp.h>

namespace korva {

namespace csr_detail {

// The static partition of columns: thread t of nthreads owns [lo, hi).
struct ColumnBlock {
    int64_t lo = 0;
    int64_t hi = 0;
};

inline ColumnBlock column_block(int64_t ncols, int nthreads, int t) {
    const int64_t n = nthreads, i = t;
    const int64_t q = ncols / n, r = ncols % n;
    ColumnBlock b;
    b.lo = i < r ? i * (q + 1) : i * q + r;
    b.hi = b.lo + (i < r ? q + 1 : q);
    return b;
}

// First position k in [a, b) with idx[k] >= key, for indices that never
// decrease over [a, b); any other input gives some position in [a, b].
template <class I>
int64_t lower_bound(const I* idx, int64_t a, int64_t b, int64_t key) {
    while (a < b) {
        const int64_t m = a + (b - a) / 2;
        if (static_cast<int64_t>(idx[m]) < key)
            a = m + 1;
        else
            b = m;
    }
    return a;
}

// Calls f(row, k, column) for the entries of columns [lo, hi) of every row,
// rows in order, entries in storage order, assuming sorted rows. Returns
// false (having called f for some entries) on the first entry that shows a
// row is not sorted or holds an index outside [lo, hi) where it should not.
template <class I, class F>
bool walk_sorted(const I* indices, const I* indptr, int64_t nrows, int64_t ncols, ColumnBlock blk,
                 F&& f) {
    for (int64_t r = 0; r < nrows; ++r) {
        const int64_t a = indptr[r], b = indptr[r + 1];
        const int64_t s = blk.lo == 0 ? a : lower_bound(indices, a, b, blk.lo);
        const int64_t e = blk.hi == ncols ? b : lower_bound(indices, a, b, blk.hi);
        int64_t prev = blk.lo;
        for (int64_t k = s; k < e; ++k) {
            const int64_t c = indices[k];
            if (c < prev || c >= blk.hi) return false;
            prev = c;
            f(r, k, c);
        }
    }
    return true;
}

// The same visits for rows in any order: every entry is read and those of
// columns [lo, hi) are kept. Indices must have been checked.
template <class I, class F>
void walk_scan(const I* indices, const I* indptr, int64_t nrows, ColumnBlock blk, F&& f) {
    for (int64_t r = 0; r < nrows; ++r) {
        const int64_t b = indptr[r + 1];
        for (int64_t k = indptr[r]; k < b; ++k) {
            const int64_t c = indices[k];
            if (c >= blk.lo && c < blk.hi) f(r, k, c);
        }
    }
}

// Runs job over one OpenMP team under the thread-count rule of
// parallel_for_columns (a positive n_threads becomes the calling thread's
// default; exactly 1 runs on the calling thread alone). Each thread, for its
// column block blk:
//   job.start(blk)                 zero the block's result slots
//   job.first(r, k, c)             entry k (row r, column c) in the first pass
//   job.between(blk)               after the first pass (two-pass jobs only)
//   job.second(r, k, c)            entry k in the second pass (Job::kPasses == 2)
//   job.finish(blk)                at the end
// writing only its own columns' slots. Returns the position of the first
// column index outside 0..ncols-1 in [indptr[0], indptr[nrows]), or -1; then
// finish is not called and the results are not meaningful.
template <class I, class Job>
int64_t run_column_blocks(const I* indices, const I* indptr, int64_t nrows, int64_t ncols,
                          int n_threads, const Job& job) {
    constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
    if (n_threads > 0) omp_set_num_threads(n_threads);
    int unsorted = 0;
    int64_t bad = kNone;
#pragma omp parallel if (n_threads != 1) default(none) \
    shared(indices, indptr, nrows, ncols, job, unsorted, bad)
    {
        const ColumnBlock blk = column_block(ncols, omp_get_num_threads(), omp_get_thread_num());
        auto visit0 = [&](int64_t r, int64_t k, int64_t c) { job.first(r, k, c); };
        job.start(blk);
        // The first pass of the sorted route is also the check of row order
        // and index range.
        if (!walk_sorted(indices, indptr, nrows, ncols, blk, visit0)) {
#pragma omp atomic write
            unsorted = 1;
        }
#pragma omp barrier
        int scan;
#pragma omp atomic read
        scan = unsorted;
        if (scan) {
            int64_t first = kNone;
            const uint64_t bound = static_cast<uint64_t>(ncols);
#pragma omp for schedule(static)
            for (int64_t r = 0; r < nrows; ++r) {
                const int64_t b = indptr[r + 1];
                for (int64_t k = indptr[r]; k < b; ++k) {
                    if (static_cast<uint64_t>(static_cast<int64_t>(indices[k])) >= bound) {
                        if (k < first) first = k;
                        break;
                    }
                }
            }
            if (first != kNone) {
#pragma omp critical(korva_csr_first_bad)
                if (first < bad) bad = first;
            }
#pragma omp barrier
            int64_t found;
#pragma omp atomic read
            found = bad;
            if (found == kNone) {
                job.start(blk);
                walk_scan(indices, indptr, nrows, blk, visit0);
            }
        }
        if (bad == kNone) {
            if constexpr (Job::kPasses == 2) {
                job.between(blk);
                auto visit1 = [&](int64_t r, int64_t k, int64_t c) { job.second(r, k, c); };
                if (scan)
                    walk_scan(indices, indptr, nrows, blk, visit1);
                else
                    walk_sorted(indices, indptr, nrows, ncols, blk, visit1);
            }
            job.finish(blk);
        }
    }
    return bad == kNone ? -1 : bad;
}

// A stored value as the statistics use it: widened, then log1p when asked.
template <class T>
inline double transformed(T x, bool lognorm) {
    const double v = static_cast<double>(x);
    return lognorm ? std::log1p(v) : v;
}

// 64-bit differences that wrap instead of overflowing, as in csc_col_mean_var.
inline int64_t wrapping_minus(int64_t x, int64_t y) {
    return static_cast<int64_t>(static_cast<uint64_t>(x) - static_cast<uint64_t>(y));
}

// Mean and variance per column, the arithmetic of csc_col_mean_var: the first
// pass sums into mean[] and counts into nnz[], the second sums squared
// deviations from the mean into var[], and the implicit zeros add
// (mean * mean) * z at the end.
template <class T>
struct MeanVarJob {
    static constexpr int kPasses = 2;
    const T* data;
    int64_t nrows;
    bool lognorm;
    double* mean;
    double* var;
    int64_t* nnz;

    void start(ColumnBlock b) const {
        for (int64_t j = b.lo; j < b.hi; ++j) {
            mean[j] = 0.0;
            var[j] = 0.0;
            nnz[j] = 0;
        }
    }
    void first(int64_t, int64_t k, int64_t c) const {
        mean[c] += transformed(data[k], lognorm);
        ++nnz[c];
    }
    void between(ColumnBlock b) const {
        const double rows = static_cast<double>(nrows);
        for (int64_t j = b.lo; j < b.hi; ++j) mean[j] = mean[j] / rows;
    }
    void second(int64_t, int64_t k, int64_t c) const {
        const double d = transformed(data[k], lognorm) - mean[c];
        var[c] += d * d;
    }
    void finish(ColumnBlock b) const {
        const double divisor = static_cast<double>(wrapping_minus(nrows, 1));
        for (int64_t j = b.lo; j < b.hi; ++j) {
            const double m = mean[j];
            const double zero_part = (m * m) * static_cast<double>(wrapping_minus(nrows, nnz[j]));
            var[j] = divisor > 0 ? (zero_part + var[j]) / divisor : 0.0;
        }
    }
};

// Per-group sums, sums of squares and stored counts, as csc_col_sum_by_group.
template <class T>
struct SumByGroupJob {
    static constexpr int kPasses = 1;
    const T* data;
    int64_t ncols;
    const int32_t* group_of_cell;
    int ngroups;
    bool lognorm;
    double* sum;
    double* sumsq;
    double* n_expr;

    void start(ColumnBlock b) const {
        for (int64_t g = 0; g < ngroups; ++g) {
            const int64_t base = g * ncols;
            for (int64_t j = b.lo; j < b.hi; ++j) {
                sum[base + j] = 0.0;
                sumsq[base + j] = 0.0;
                n_expr[base + j] = 0.0;
            }
        }
    }
    void first(int64_t r, int64_t k, int64_t c) const {
        const int g = group_of_cell[r];
        if (g < 0 || g >= ngroups) return;
        const double v = transformed(data[k], lognorm);
        const int64_t at = static_cast<int64_t>(g) * ncols + c;
        sum[at] += v;
        sumsq[at] += v * v;
        n_expr[at] += 1.0;
    }
    void between(ColumnBlock) const {}
    void second(int64_t, int64_t, int64_t) const {}
    void finish(ColumnBlock) const {}
};

}  // namespace csr_detail

// ---------------------------------------------------------------------------
// CSR kernels

// Per-column mean, sample variance (divisor nrows - 1; 0 when nrows < 2) and
// stored-entry count of a CSR matrix, cells without a stored entry counting as
// zeros: csc_col_mean_var (no depth scaling) on the same matrix, bit for bit.
//
//   data[indptr[nrows]], indices[indptr[nrows]]  column of each value
//   indptr[nrows+1] with 0 <= indptr[0] <= ... <= indptr[nrows]
//   mean[ncols], var[ncols], nnz[ncols]          results, written in place
//   lognorm                                      use log1p of each value
//
// Rows in any order (sorted rows are read faster). Returns -1, or the position
// of the first column index outside 0..ncols-1; then the results are not
// meaningful. Cost O(nnz + nrows log(row length) * threads + ncols).
template <class T, class I>
int64_t csr_col_mean_var(const T* data, const I* indices, const I* indptr, int64_t nrows,
                         int64_t ncols, int n_threads, bool lognorm, double* mean, double* var,
                         int64_t* nnz) {
    const csr_detail::MeanVarJob<T> job{data, nrows, lognorm, mean, var, nnz};
    return csr_detail::run_column_blocks(indices, indptr, nrows, ncols, n_threads, job);
}

// Per group g and column j: sum, sum of squares and count of the stored entries
// of column j in rows whose code is g; rows with a code outside 0..ngroups-1
// belong to no group. csc_col_sum_by_group on the same matrix, bit for bit.
//
//   data, indices, indptr      as csr_col_mean_var
//   group_of_cell[nrows]       code of each row
//   sum, sumsq, n_expr         [ngroups * ncols] each, element g * ncols + j,
//                              written in place; ngroups >= 0
//
// Returns -1 or the position of the first bad column index, as csr_col_mean_var.
template <class T, class I>
int64_t csr_col_sum_by_group(const T* data, const I* indices, const I* indptr, int64_t nrows,
                             int64_t ncols, const int32_t* group_of_cell, int ngroups,
                             bool lognorm, int n_threads, double* sum, double* sumsq,
                             double* n_expr) {
    const csr_detail::SumByGroupJob<T> job{data,    ncols, group_of_cell, ngroups,
                                           lognorm, sum,   sumsq,         n_expr};
    return csr_detail::run_column_blocks(indices, indptr, nrows, ncols, n_threads, job);
}

// ---------------------------------------------------------------------------
// Dense kernels: X[nrows * ncols], C order (row i is X[i*ncols .. i*ncols+ncols-1]).
// Results equal the CSR kernels' on the CSR matrix of X's nonzero elements, bit
// for bit: a zero element adds exactly nothing (a sum that starts at +0.0 and
// only ever receives nonzero terms is never -0.0, so adding +0.0 leaves it as
// it is).

// Mean, variance and count of nonzero elements per column, as csr_col_mean_var.
template <class T>
void dense_col_mean_var(const T* X, int64_t nrows, int64_t ncols, int n_threads, bool lognorm,
                        double* mean, double* var, int64_t* nnz) {
    if (n_threads > 0) omp_set_num_threads(n_threads);
#pragma omp parallel if (n_threads != 1) default(none) \
    shared(X, nrows, ncols, lognorm, mean, var, nnz)
    {
        const csr_detail::ColumnBlock b =
            csr_detail::column_block(ncols, omp_get_num_threads(), omp_get_thread_num());
        for (int64_t j = b.lo; j < b.hi; ++j) {
            mean[j] = 0.0;
            var[j] = 0.0;
            nnz[j] = 0;
        }
        for (int64_t i = 0; i < nrows; ++i) {
            const T* row = X + i * ncols;
            for (int64_t j = b.lo; j < b.hi; ++j) {
                const bool stored = row[j] != T(0);
                mean[j] += stored ? csr_detail::transformed(row[j], lognorm) : 0.0;
                nnz[j] += stored;
            }
        }
        const double rows = static_cast<double>(nrows);
        for (int64_t j = b.lo; j < b.hi; ++j) mean[j] = mean[j] / rows;
        for (int64_t i = 0; i < nrows; ++i) {
            const T* row = X + i * ncols;
            for (int64_t j = b.lo; j < b.hi; ++j) {
                if (row[j] == T(0)) continue;
                const double d = csr_detail::transformed(row[j], lognorm) - mean[j];
                var[j] += d * d;
            }
        }
        const double divisor = static_cast<double>(csr_detail::wrapping_minus(nrows, 1));
        for (int64_t j = b.lo; j < b.hi; ++j) {
            const double m = mean[j];
            const double zero_part =
                (m * m) * static_cast<double>(csr_detail::wrapping_minus(nrows, nnz[j]));
            var[j] = divisor > 0 ? (zero_part + var[j]) / divisor : 0.0;
        }
    }
}

// Per-group sums, sums of squares and counts of nonzero elements, as
// csr_col_sum_by_group; group_of_cell[nrows], results [ngroups * ncols].
template <class T>
void dense_col_sum_by_group(const T* X, int64_t nrows, int64_t ncols,
                            const int32_t* group_of_cell, int ngroups, bool lognorm,
                            int n_threads, double* sum, double* sumsq, double* n_expr) {
    if (n_threads > 0) omp_set_num_threads(n_threads);
#pragma omp parallel if (n_threads != 1) default(none) \
    shared(X, nrows, ncols, group_of_cell, ngroups, lognorm, sum, sumsq, n_expr)
    {
        const csr_detail::ColumnBlock b =
            csr_detail::column_block(ncols, omp_get_num_threads(), omp_get_thread_num());
        for (int64_t g = 0; g < ngroups; ++g) {
            for (int64_t j = b.lo; j < b.hi; ++j) {
                sum[g * ncols + j] = 0.0;
                sumsq[g * ncols + j] = 0.0;
                n_expr[g * ncols + j] = 0.0;
            }
        }
        for (int64_t i = 0; i < nrows; ++i) {
            const int g = group_of_cell[i];
            if (g < 0 || g >= ngroups) continue;
            const T* row = X + i * ncols;
            const int64_t base = static_cast<int64_t>(g) * ncols;
            for (int64_t j = b.lo; j < b.hi; ++j) {
                if (row[j] == T(0)) continue;
                const double v = csr_detail::transformed(row[j], lognorm);
                sum[base + j] += v;
                sumsq[base + j] += v * v;
                n_expr[base + j] += 1.0;
            }
        }
    }
}

}  // namespace korva
