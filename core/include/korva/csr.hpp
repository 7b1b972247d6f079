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
// its block, rows in order and a row's entries in storage order; it writes
// only its own columns' results. Nothing depends on the thread count.
//
// Sums (csr_col_sum_by_group): every column's additions happen in row order,
// exactly the storage order of the CSC form of the matrix (SciPy's tocsc()),
// so the results are bit-identical to csc_col_sum_by_group on that form.
//
// Mean and variance (csr_col_mean_var): the rows are cut into tiles fixed by
// the matrix alone (about kTileEntries stored entries plus rows each, and at
// least 16 per column), so that the second pass reads a tile from cache
// instead of reading the matrix from memory twice. Per tile and column: the
// sum, the tile mean, the squared deviations from it plus the tile's implicit
// zeros, as csc_col_mean_var does for a whole column. A matrix of one tile
// gives exactly csc_col_mean_var's bits. With more tiles, each tile's mean and
// sum of squares get the corrected two-pass correction and the tiles are
// merged in row order with Chan, Golub and LeVeque's pairwise update: the
// results differ from csc_col_mean_var's by rounding only
// (tests/test_csr_kernels.py checks |difference| <= 1e-12 * |CSC result| on
// matrices of several tiles, and the variance of values far from zero).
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

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <omp.h>

namespace korva {

// Stored entries plus rows per tile of csr_col_mean_var (at least 16 per
// column): a tile's share of one thread stays in its L2 cache between passes.
constexpr int64_t kTileEntries = int64_t(1) << 18;

namespace csr_detail {

constexpr int64_t kNone = std::numeric_limits<int64_t>::max();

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

// lower_bound for a row of a matrix with ncols columns (0 < key < ncols),
// started where the key would fall if the row's columns were spread evenly and
// widened by doubling steps: it touches few cache lines besides those around
// the answer, which the caller reads next anyway. Any input gives a position
// in [a, b] that depends on the row and the key only.
template <class I>
int64_t find_column(const I* idx, int64_t a, int64_t b, int64_t key, int64_t ncols) {
    if (a >= b) return a;
    const double frac = static_cast<double>(key) / static_cast<double>(ncols);
    int64_t g = a + static_cast<int64_t>(static_cast<double>(b - a) * frac);
    g = std::min(std::max(g, a), b - 1);
    int64_t lo, hi;  // the answer lies in [lo, hi]
    if (static_cast<int64_t>(idx[g]) < key) {
        lo = g + 1;
        hi = lo;
        for (int64_t step = 1; hi < b && static_cast<int64_t>(idx[hi]) < key; step *= 2) {
            lo = hi + 1;
            hi = std::min(lo + step, b);
        }
    } else {
        hi = g;
        lo = g;
        for (int64_t step = 1; lo > a && static_cast<int64_t>(idx[lo - 1]) >= key; step *= 2) {
            hi = lo - 1;
            lo = std::max(hi - step, a);
        }
    }
    return lower_bound(idx, lo, hi, key);
}

// Calls f(row, k, column) for the entries of columns [lo, hi) of rows
// [r0, r1), rows in order, entries in storage order, assuming sorted rows.
// Returns false (having called f for some entries) on the first entry that
// shows a row is not sorted or holds an index outside [lo, hi) where it
// should not.
template <class I, class F>
bool walk_sorted(const I* indices, const I* indptr, int64_t r0, int64_t r1, int64_t ncols,
                 ColumnBlock blk, const F& f) {
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t a = indptr[r], b = indptr[r + 1];
        const int64_t s = blk.lo == 0 ? a : find_column(indices, a, b, blk.lo, ncols);
        const int64_t e = blk.hi == ncols ? b : find_column(indices, a, b, blk.hi, ncols);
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
void walk_scan(const I* indices, const I* indptr, int64_t r0, int64_t r1, ColumnBlock blk,
               const F& f) {
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t b = indptr[r + 1];
        for (int64_t k = indptr[r]; k < b; ++k) {
            const int64_t c = indices[k];
            if (c >= blk.lo && c < blk.hi) f(r, k, c);
        }
    }
}

// The nonzero elements of a C-order matrix as entries: k = r * ncols + c.
template <class T, class F>
void walk_dense(const T* X, int64_t r0, int64_t r1, int64_t ncols, ColumnBlock blk, const F& f) {
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t base = r * ncols;
        for (int64_t c = blk.lo; c < blk.hi; ++c)
            if (X[base + c] != T(0)) f(r, base + c, c);
    }
}

// Row tiles [bounds[t], bounds[t+1]) from the entries of each row: a tile
// closes once its entries plus rows reach max(tile_entries, 16 * ncols).
template <class Count>
std::vector<int64_t> row_tiles(int64_t nrows, int64_t ncols, int64_t tile_entries,
                               const Count& entries) {
    const int64_t budget = ncols > kNone / 16 ? kNone : std::max(tile_entries, 16 * ncols);
    std::vector<int64_t> bounds{0};
    int64_t acc = 0;
    for (int64_t r = 0; r < nrows; ++r) {
        acc += entries(r) + 1;
        if (acc >= budget) {
            bounds.push_back(r + 1);
            acc = 0;
        }
    }
    if (bounds.back() != nrows) bounds.push_back(nrows);
    return bounds;
}

// Runs job over one OpenMP team under the thread-count rule of
// parallel_for_columns (a positive n_threads becomes the calling thread's
// default; exactly 1 runs on the calling thread alone). Each thread, for its
// column block blk, writing only its own columns' slots:
//   job.start(blk)
//   per tile [r0, r1) of bounds, in order:
//     job.first(r, k, c)     every entry k (row r, column c) of the tile
//     two-pass jobs (Job::kPasses == 2):
//       job.middle(blk, r0, r1); job.second(r, k, c) for every entry; job.end(blk, r0, r1)
//   job.finish(blk)
// Returns the position of the first column index outside 0..ncols-1 in
// [indptr[0], indptr[nrows]), or -1; then finish is not called and the
// results are not meaningful.
template <class I, class Job>
int64_t run_csr(const I* indices, const I* indptr, int64_t nrows, int64_t ncols, int n_threads,
                const std::vector<int64_t>& bounds, const Job& job) {
    if (n_threads > 0) omp_set_num_threads(n_threads);
    const int64_t ntiles = static_cast<int64_t>(bounds.size()) - 1;
    const int64_t* tb = bounds.data();
    int unsorted = 0;
    int64_t bad = kNone;
#pragma omp parallel if (n_threads != 1) default(none) \
    shared(indices, indptr, nrows, ncols, ntiles, tb, job, unsorted, bad)
    {
        const ColumnBlock blk = column_block(ncols, omp_get_num_threads(), omp_get_thread_num());
        auto first = [&](int64_t r, int64_t k, int64_t c) { job.first(r, k, c); };
        auto second = [&](int64_t r, int64_t k, int64_t c) { job.second(r, k, c); };

        // Sorted route. Its first pass over each tile is also the check of
        // row order and index range; a failure anywhere stops every thread
        // at its next tile.
        job.start(blk);
        for (int64_t t = 0; t < ntiles; ++t) {
            int stop;
#pragma omp atomic read
            stop = unsorted;
            if (stop) break;
            const int64_t r0 = tb[t], r1 = tb[t + 1];
            if (!walk_sorted(indices, indptr, r0, r1, ncols, blk, first)) {
#pragma omp atomic write
                unsorted = 1;
                break;
            }
            if constexpr (Job::kPasses == 2) {
                job.middle(blk, r0, r1);
                walk_sorted(indices, indptr, r0, r1, ncols, blk, second);
                job.end(blk, r0, r1);
            }
        }
#pragma omp barrier
        int scan;
#pragma omp atomic read
        scan = unsorted;

        // Checked scan: every index tested first, the first bad one reported.
        if (scan) {
            int64_t mine = kNone;
            const uint64_t bound = static_cast<uint64_t>(ncols);
#pragma omp for schedule(static)
            for (int64_t r = 0; r < nrows; ++r) {
                const int64_t b = indptr[r + 1];
                for (int64_t k = indptr[r]; k < b; ++k) {
                    if (static_cast<uint64_t>(static_cast<int64_t>(indices[k])) >= bound) {
                        if (k < mine) mine = k;
                        break;
                    }
                }
            }
            if (mine != kNone) {
#pragma omp critical(korva_csr_first_bad)
                if (mine < bad) bad = mine;
            }
#pragma omp barrier
            int64_t found;
#pragma omp atomic read
            found = bad;
            if (found == kNone) {
                job.start(blk);
                for (int64_t t = 0; t < ntiles; ++t) {
                    const int64_t r0 = tb[t], r1 = tb[t + 1];
                    walk_scan(indices, indptr, r0, r1, blk, first);
                    if constexpr (Job::kPasses == 2) {
                        job.middle(blk, r0, r1);
                        walk_scan(indices, indptr, r0, r1, blk, second);
                        job.end(blk, r0, r1);
                    }
                }
            }
        }
        int64_t found;
#pragma omp atomic read
        found = bad;
        if (found == kNone) job.finish(blk);
    }
    return bad == kNone ? -1 : bad;
}

// The same schedule over the nonzero elements of a dense C-order matrix.
template <class T, class Job>
void run_dense(const T* X, int64_t ncols, int n_threads, const std::vector<int64_t>& bounds,
               const Job& job) {
    const int64_t ntiles = static_cast<int64_t>(bounds.size()) - 1;
    const int64_t* tb = bounds.data();
#pragma omp parallel if (n_threads != 1) default(none) shared(X, ncols, ntiles, tb, job)
    {
        const ColumnBlock blk = column_block(ncols, omp_get_num_threads(), omp_get_thread_num());
        auto first = [&](int64_t r, int64_t k, int64_t c) { job.first(r, k, c); };
        auto second = [&](int64_t r, int64_t k, int64_t c) { job.second(r, k, c); };
        job.start(blk);
        for (int64_t t = 0; t < ntiles; ++t) {
            const int64_t r0 = tb[t], r1 = tb[t + 1];
            walk_dense(X, r0, r1, ncols, blk, first);
            if constexpr (Job::kPasses == 2) {
                job.middle(blk, r0, r1);
                walk_dense(X, r0, r1, ncols, blk, second);
                job.end(blk, r0, r1);
            }
        }
        job.finish(blk);
    }
}

// A stored value as the statistics use it: widened, then log1p when asked.
template <class T>
inline double transformed(T x, bool lognorm) {
    const double v = static_cast<double>(x);
    return lognorm ? std::log1p(v) : v;
}

// Mean and variance per column. Per tile, the arithmetic of csc_col_mean_var
// on the tile's rows: sum, mean = sum / rows, squared deviations from it,
// zeros adding (mean * mean) * z. A matrix of one tile ends there, with
// csc_col_mean_var's bits. With several tiles, each tile's mean and sum of
// squared deviations are corrected by the sum of the deviations D (the
// corrected two-pass form: m + D / n and Q - D * D / n), and the tiles are
// merged in row order with Chan, Golub and LeVeque's pairwise update about a
// shift per column, the first tile's mean: the running mean is kept as
// shift[] + mean[], so that a merge's delta is formed from small numbers even
// for values far from zero (a mean near 1e8 carries an absolute rounding of
// 1e-8, which would enter every merge). var[] holds the running sum of
// squared deviations.
// tile[4 * ncols]: per column the tile's sum (then mean), count, squared
// deviations and deviations; four doubles keep one column in one cache line.
template <class T>
struct MeanVarJob {
    static constexpr int kPasses = 2;
    const T* data;
    int64_t nrows;
    bool lognorm;
    double* mean;
    double* var;
    int64_t* nnz;
    double* tile;
    double* shift;  // [ncols]

    void start(ColumnBlock b) const {
        for (int64_t j = b.lo; j < b.hi; ++j) {
            mean[j] = 0.0;
            var[j] = 0.0;
            nnz[j] = 0;
            shift[j] = 0.0;
            tile[4 * j] = tile[4 * j + 1] = tile[4 * j + 2] = tile[4 * j + 3] = 0.0;
        }
    }
    void first(int64_t, int64_t k, int64_t c) const {
        tile[4 * c] += transformed(data[k], lognorm);
        tile[4 * c + 1] += 1.0;
    }
    void middle(ColumnBlock b, int64_t r0, int64_t r1) const {
        const double rows = static_cast<double>(r1 - r0);
        for (int64_t j = b.lo; j < b.hi; ++j) tile[4 * j] = tile[4 * j] / rows;
    }
    void second(int64_t, int64_t k, int64_t c) const {
        double* t = tile + 4 * c;
        const double d = transformed(data[k], lognorm) - t[0];
        t[2] += d * d;
        t[3] += d;
    }
    void end(ColumnBlock b, int64_t r0, int64_t r1) const {
        const bool whole = r0 == 0 && r1 == nrows;
        const double n = static_cast<double>(r0), nb = static_cast<double>(r1 - r0);
        const double tot = static_cast<double>(r1);
        const double w_mean = nb / tot, w_m2 = (n * nb) / tot;
        for (int64_t j = b.lo; j < b.hi; ++j) {
            double* t = tile + 4 * j;
            const double mb = t[0];
            const double z = nb - t[1];
            double m2b = (mb * mb) * z + t[2];
            nnz[j] += static_cast<int64_t>(t[1]);
            if (whole) {
                mean[j] = mb;
                var[j] = m2b;
            } else {
                const double dev = t[3] - mb * z;  // zeros deviate by -mb each
                m2b -= dev * (dev / nb);
                if (r0 == 0) {
                    shift[j] = mb;
                    mean[j] = dev / nb;
                    var[j] = m2b;
                } else {
                    const double delta = ((mb - shift[j]) + dev / nb) - mean[j];
                    mean[j] += delta * w_mean;
                    var[j] += m2b + (delta * delta) * w_m2;
                }
            }
            t[0] = t[1] = t[2] = t[3] = 0.0;
        }
    }
    void finish(ColumnBlock b) const {
        const double rows = static_cast<double>(nrows);
        const double divisor = static_cast<double>(nrows - 1);
        for (int64_t j = b.lo; j < b.hi; ++j) {
            if (nrows == 0) mean[j] = 0.0 / rows;  // a mean over no cells: 0/0, as the CSC kernel
            mean[j] = shift[j] + mean[j];
            var[j] = divisor > 0 ? var[j] / divisor : 0.0;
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
    void middle(ColumnBlock, int64_t, int64_t) const {}
    void second(int64_t, int64_t, int64_t) const {}
    void end(ColumnBlock, int64_t, int64_t) const {}
    void finish(ColumnBlock) const {}
};

}  // namespace csr_detail

// ---------------------------------------------------------------------------
// CSR kernels

// Per-column mean, sample variance (divisor nrows - 1; 0 when nrows < 2) and
// stored-entry count of a CSR matrix, cells without a stored entry counting as
// zeros; csc_col_mean_var (no depth scaling) on the same matrix, up to the
// rounding of the tile merges (none for a matrix of one tile).
//
//   data[indptr[nrows]], indices[indptr[nrows]]  column of each value
//   indptr[nrows+1] with 0 <= indptr[0] <= ... <= indptr[nrows]; nrows, ncols >= 0
//   mean[ncols], var[ncols], nnz[ncols]          results, written in place
//   lognorm                                      use log1p of each value
//   tile_entries                                 tile size (tests use small ones;
//                                                at least 16 * ncols in any case)
//
// Rows in any order (sorted rows are read faster). Returns -1, or the position
// of the first column index outside 0..ncols-1; then the results are not
// meaningful. Working memory 5 * ncols doubles plus the tile bounds.
// Cost O(nnz + ncols * ntiles + nrows * log(row length) * threads).
template <class T, class I>
int64_t csr_col_mean_var(const T* data, const I* indices, const I* indptr, int64_t nrows,
                         int64_t ncols, int n_threads, bool lognorm, double* mean, double* var,
                         int64_t* nnz, int64_t tile_entries = kTileEntries) {
    std::vector<double> tile(static_cast<size_t>(ncols) * 5);
    const std::vector<int64_t> bounds =
        csr_detail::row_tiles(nrows, ncols, tile_entries, [&](int64_t r) {
            return static_cast<int64_t>(indptr[r + 1]) - static_cast<int64_t>(indptr[r]);
        });
    const csr_detail::MeanVarJob<T> job{data, nrows,       lognorm,
                                        mean, var,   nnz,  tile.data(),
                                        tile.data() + 4 * ncols};
    return csr_detail::run_csr(indices, indptr, nrows, ncols, n_threads, bounds, job);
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
    return csr_detail::run_csr(indices, indptr, nrows, ncols, n_threads,
                               std::vector<int64_t>{0, nrows}, job);
}

// ---------------------------------------------------------------------------
// Dense kernels: X[nrows * ncols], C order. They give the CSR kernels' results
// on the CSR matrix of X's nonzero elements (NaN is nonzero, -0.0 is zero), bit
// for bit: the same entries in the same order and the same tiles.

// Mean, variance and count of nonzero elements per column, as csr_col_mean_var.
// One extra pass counts each row's nonzero elements for the tiles.
template <class T>
void dense_col_mean_var(const T* X, int64_t nrows, int64_t ncols, int n_threads, bool lognorm,
                        double* mean, double* var, int64_t* nnz,
                        int64_t tile_entries = kTileEntries) {
    if (n_threads > 0) omp_set_num_threads(n_threads);
    std::vector<int64_t> count(static_cast<size_t>(nrows));
    int64_t* cnt = count.data();
#pragma omp parallel for if (n_threads != 1) schedule(static) default(none) \
    shared(X, nrows, ncols, cnt)
    for (int64_t r = 0; r < nrows; ++r) {
        int64_t c = 0;
        for (int64_t j = 0; j < ncols; ++j) c += X[r * ncols + j] != T(0);
        cnt[r] = c;
    }
    std::vector<double> tile(static_cast<size_t>(ncols) * 5);
    const std::vector<int64_t> bounds =
        csr_detail::row_tiles(nrows, ncols, tile_entries, [&](int64_t r) { return cnt[r]; });
    const csr_detail::MeanVarJob<T> job{X,    nrows, lognorm,
                                        mean, var,   nnz,    tile.data(),
                                        tile.data() + 4 * ncols};
    csr_detail::run_dense(X, ncols, n_threads, bounds, job);
}

// Per-group sums, sums of squares and counts of nonzero elements, as
// csr_col_sum_by_group; group_of_cell[nrows], results [ngroups * ncols].
template <class T>
void dense_col_sum_by_group(const T* X, int64_t nrows, int64_t ncols,
                            const int32_t* group_of_cell, int ngroups, bool lognorm,
                            int n_threads, double* sum, double* sumsq, double* n_expr) {
    if (n_threads > 0) omp_set_num_threads(n_threads);
    const csr_detail::SumByGroupJob<T> job{X,       ncols, group_of_cell, ngroups,
                                           lognorm, sum,   sumsq,         n_expr};
    csr_detail::run_dense(X, ncols, n_threads, std::vector<int64_t>{0, nrows}, job);
}

}  // namespace korva
