// The column-block schedule of the sums by group (csr_sum_by_group.hpp) when
// there are too few groups to give each thread whole groups: each thread owns
// one contiguous block of columns and reads its block's entries of every row.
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
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <omp.h>

#include "csr_common.hpp"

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

// Calls f(row, k, column) for the entries of columns [lo, hi) of the rows at
// positions [r0, r1) of order (row order[p], or row p when order is null),
// entries in storage order, assuming sorted rows. Returns false (having
// called f for some entries) on the first entry that shows a row is not
// sorted or holds an index outside [lo, hi) where it should not.
template <class I, class F>
bool walk_sorted(const I* indices, const I* indptr, const int64_t* order, int64_t r0,
                 int64_t r1, int64_t ncols, ColumnBlock blk, const F& f) {
    for (int64_t p = r0; p < r1; ++p) {
        const int64_t r = order ? order[p] : p;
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
void walk_scan(const I* indices, const I* indptr, const int64_t* order, int64_t r0, int64_t r1,
               ColumnBlock blk, const F& f) {
    for (int64_t p = r0; p < r1; ++p) {
        const int64_t r = order ? order[p] : p;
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

// Runs job over one OpenMP team under the thread-count rule of
// parallel_for_columns (a positive n_threads becomes the calling thread's
// default; exactly 1 runs on the calling thread alone). Each thread, for its
// column block blk, writing only its own columns' slots:
//   job.start(blk)
//   per tile [r0, r1) of bounds, in order:
//     job.first(r, k, c)     every entry k (row r, column c) of the tile
//     two-pass jobs (Job::kPasses == 2):
//       job.middle(blk, r0, r1); job.second(r, k, c) for every entry
//     job.end(blk, t)
//   job.finish(blk)
// Rows are visited in the order of order[nrows] (a permutation of 0..nrows-1;
// bounds then cut positions in it), or in row order when order is null.
// Returns the position of the first column index outside 0..ncols-1 in
// [indptr[0], indptr[nrows]), or -1; then finish is not called and the
// results are not meaningful.
template <class I, class Job>
int64_t run_csr(const I* indices, const I* indptr, const int64_t* order, int64_t nrows,
                int64_t ncols, int n_threads, const std::vector<int64_t>& bounds,
                const Job& job) {
    if (n_threads > 0) omp_set_num_threads(n_threads);
    const int64_t ntiles = static_cast<int64_t>(bounds.size()) - 1;
    const int64_t* tb = bounds.data();
    int unsorted = 0;
    int64_t bad = kNone;
#pragma omp parallel if (n_threads != 1) default(none) \
    shared(indices, indptr, order, nrows, ncols, ntiles, tb, job, unsorted, bad)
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
            if (!walk_sorted(indices, indptr, order, r0, r1, ncols, blk, first)) {
#pragma omp atomic write
                unsorted = 1;
                break;
            }
            if constexpr (Job::kPasses == 2) {
                job.middle(blk, r0, r1);
                walk_sorted(indices, indptr, order, r0, r1, ncols, blk, second);
            }
            job.end(blk, t);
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
                    walk_scan(indices, indptr, order, r0, r1, blk, first);
                    if constexpr (Job::kPasses == 2) {
                        job.middle(blk, r0, r1);
                        walk_scan(indices, indptr, order, r0, r1, blk, second);
                    }
                    job.end(blk, t);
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
            }
            job.end(blk, t);
        }
        job.finish(blk);
    }
}

}  // namespace csr_detail
}  // namespace korva
