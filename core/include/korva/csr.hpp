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
// Nothing depends on the thread count: the work is split in ways fixed by the
// matrix, and every result is added up in one fixed order.
//
// Sums (csr_col_sum_by_group): with at least two groups per thread, each
// group goes whole to one thread, which reads its rows in order
// (sum_by_whole_groups). With fewer groups, each thread owns one contiguous
// block of columns (the static partition of parallel_for_columns) and walks every row
// for the entries of its block, group by group (rows_by_group), the rows of
// a group in order and a row's entries in storage order. So every (group,
// column) slot gets its additions in row order, exactly the storage order of
// the CSC form of the matrix (SciPy's tocsc()), and the results are
// bit-identical to csc_col_sum_by_group on that form.
//
// Mean and variance (csr_col_mean_var): the rows are cut into tiles (about
// kTileEntries stored entries plus rows each, and at least 16 per column) and
// the tiles into at most 16 parts, both fixed by the matrix alone. One thread
// takes a whole part: for each tile, the sums in a first pass over its rows
// (from memory), then the squared deviations from the tile mean in a second
// pass (from cache), as csc_col_mean_var does for a whole column; the tiles
// are merged in row order, and at the end every column merges the parts in
// row order (Chan, Golub and LeVeque's pairwise update, see mean_var_part).
// A matrix of one tile gives exactly csc_col_mean_var's bits (a NaN result is
// the one quiet NaN in both, whichever NaN the additions passed on); with more tiles
// the results differ from it by rounding only (tests/test_csr_kernels.py
// checks |difference| <= 1e-12 * |CSC result| on matrices of several tiles,
// and the variance of values far from zero).
//
// Finding a block's entries (csr_col_sum_by_group). When a row's column indices never decrease, a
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
#include <memory>
#include <type_traits>
#include <vector>

#include <omp.h>

#include "sparse.hpp"

namespace korva {

// Stored entries plus rows per tile of csr_col_mean_var (at least 16 per
// column): a tile stays in the L2 cache of its thread between the passes.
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

// A stored value as the statistics use it: widened, then its log1p when a
// table (detail::log1p_table()) is given; std::log1p's bits either way.
template <class T>
inline double transformed(T x, const double* log1p_table) {
    const double v = static_cast<double>(x);
    return log1p_table ? detail::log1p_lookup(v, log1p_table) : v;
}

// Two doubles added lane by lane: each lane is one IEEE addition, so the bits
// are those of two scalar additions, done in one instruction.
typedef double Pair __attribute__((vector_size(16)));

// One column's accumulators for a tile, aligned so that every entry touches
// one cache line: sum_n = {sum, count} in the first pass ({mean, count} after
// it), dev = {sum of squared deviations, sum of deviations} in the second.
struct alignas(32) TileColumn {
    Pair sum_n;
    Pair dev;
};

// How a stored value enters the statistics: as it is (kPlain), its log1p
// computed in both passes (kLog), or computed in the first pass and kept for
// the second (kLogKept): as its position in the log1p table (two bytes; counts
// nearly always have one), else as the value itself in a list of the rest.
// The same bits every way.
enum class ValueMode { kPlain, kLog, kLogKept };

// Mean and variance per column over rows [tb[t0], tb[t1]) (tiles t0..t1-1) by
// one thread, into one part's state: shift[], mean[] (relative to the shift),
// m2[] (sum of squared deviations) and nnz[], all [ncols]. Per tile, the
// arithmetic of csc_col_mean_var on the tile's rows: sum, mean = sum / rows,
// squared deviations from it, zeros adding (mean * mean) * z. A matrix of one
// tile ends there, with csc_col_mean_var's bits (whole). Otherwise each tile's
// mean and sum of squares are corrected by the sum D of the deviations (the
// corrected two-pass form: m + D / n and Q - D * D / n) and the tiles are
// merged in row order with Chan, Golub and LeVeque's pairwise update about a
// shift per column, the part's first tile mean: a merge's delta is then formed
// from small numbers even for values far from zero (a mean near 1e8 carries an
// absolute rounding of 1e-8, which would otherwise enter every merge).
//
// walk(r0, r1, check, reads, f) calls f(k, c) for the entries of rows [r0, r1)
// and returns false when check is set and it met a bad column index; reads:
// whether f reads data[k] (else the walk need not fetch it ahead).
// acc[ncols]: room for the tile's accumulators.
// codes, rest: room for a tile's entries when Mode is kLogKept.
template <ValueMode Mode, class T, class Walk>
bool mean_var_part(const T* __restrict data, const double* __restrict table, int64_t ncols,
                   const int64_t* tb, int64_t t0, int64_t t1, bool whole,
                   TileColumn* __restrict acc, uint16_t* __restrict codes,
                   double* __restrict rest, double* __restrict shift, double* __restrict mean,
                   double* __restrict m2, int64_t* __restrict nnz, const Walk& walk) {
    static_assert(detail::kLog1pTable <= 65536, "table positions are kept in two bytes");
    for (int64_t j = 0; j < ncols; ++j) {
        acc[j] = TileColumn{};
        shift[j] = mean[j] = m2[j] = 0.0;
        nnz[j] = 0;
    }
    auto value = [data, table](int64_t k) {
        const double v = static_cast<double>(data[k]);
        if constexpr (Mode == ValueMode::kPlain)
            return v;
        else
            return detail::log1p_lookup(v, table);
    };
    const int64_t start = tb[t0];
    for (int64_t t = t0; t < t1; ++t) {
        const int64_t r0 = tb[t], r1 = tb[t + 1];
        int64_t i = 0, e = 0;
        const bool ok = walk(r0, r1, true, true, [&](int64_t k, int64_t c) {
            double v;
            if constexpr (Mode == ValueMode::kLogKept) {
                const double x = static_cast<double>(data[k]);
                uint64_t at;
                if (detail::log1p_in_table(x, at)) {
                    v = table[at];
                } else {  // as log1p_lookup computes it
                    at = 0;
                    v = std::log1p(x);
                    rest[e++] = v;
                }
                codes[i++] = static_cast<uint16_t>(at);
            } else {
                v = value(k);
            }
            acc[c].sum_n += Pair{v, 1.0};
        });
        if (!ok) return false;
        const double nb = static_cast<double>(r1 - r0);
        const Pair nbs = {nb, nb};
        int64_t j = 0;
        for (; j + 2 <= ncols; j += 2) {  // two divisions in one instruction
            const Pair m = Pair{acc[j].sum_n[0], acc[j + 1].sum_n[0]} / nbs;
            acc[j].sum_n[0] = m[0];
            acc[j + 1].sum_n[0] = m[1];
        }
        if (j < ncols) acc[j].sum_n[0] = acc[j].sum_n[0] / nb;
        i = e = 0;
        walk(r0, r1, false, Mode != ValueMode::kLogKept, [&](int64_t k, int64_t c) {
            double v;
            if constexpr (Mode == ValueMode::kLogKept) {
                const uint16_t at = codes[i++];
                v = at ? table[at] : rest[e++];
            } else {
                v = value(k);
            }
            const double d = v - acc[c].sum_n[0];
            acc[c].dev += Pair{d * d, d};
        });
        const double n = static_cast<double>(r0 - start);
        const double tot = static_cast<double>(r1 - start);
        const double w_mean = nb / tot, w_m2 = (n * nb) / tot;
        // Two columns at a time, lane by lane the arithmetic of one.
        const auto merge = [&](int64_t j, Pair mb, Pair cnt, Pair q, Pair dv, auto load,
                               auto store) {
            const Pair z = nbs - cnt;
            Pair m2b = (mb * mb) * z + q;
            if (whole) {
                store(mean + j, mb);
                store(m2 + j, m2b);
                return;
            }
            const Pair dev = dv - mb * z;  // zeros deviate by -mb each
            const Pair dn = dev / nbs;
            m2b -= dev * dn;
            if (t == t0) {
                store(shift + j, mb);
                store(mean + j, dn);
                store(m2 + j, m2b);
            } else {
                const Pair delta = ((mb - load(shift + j)) + dn) - load(mean + j);
                store(mean + j, load(mean + j) + delta * Pair{w_mean, w_mean});
                store(m2 + j, load(m2 + j) + (m2b + (delta * delta) * Pair{w_m2, w_m2}));
            }
        };
        const auto load2 = [](const double* at) { return Pair{at[0], at[1]}; };
        const auto store2 = [](double* at, Pair v) {
            at[0] = v[0];
            at[1] = v[1];
        };
        for (j = 0; j + 2 <= ncols; j += 2) {
            const TileColumn a = acc[j], b = acc[j + 1];
            acc[j] = acc[j + 1] = TileColumn{};
            nnz[j] += static_cast<int64_t>(a.sum_n[1]);
            nnz[j + 1] += static_cast<int64_t>(b.sum_n[1]);
            merge(j, Pair{a.sum_n[0], b.sum_n[0]}, Pair{a.sum_n[1], b.sum_n[1]},
                  Pair{a.dev[0], b.dev[0]}, Pair{a.dev[1], b.dev[1]}, load2, store2);
        }
        if (j < ncols) {  // the last column alone, in lane 0
            const TileColumn a = acc[j];
            acc[j] = TileColumn{};
            nnz[j] += static_cast<int64_t>(a.sum_n[1]);
            merge(j, Pair{a.sum_n[0], 0.0}, Pair{a.sum_n[1], 0.0}, Pair{a.dev[0], 0.0},
                  Pair{a.dev[1], 0.0}, [](const double* at) { return Pair{at[0], 0.0}; },
                  [](double* at, Pair v) { at[0] = v[0]; });
        }
    }
    return true;
}

// Rows are cut into tiles (row_tiles) and the tiles into at most kMaxParts
// parts of consecutive tiles, both fixed by the matrix alone. Each part is
// processed start to end by one thread (whole rows, read once from memory,
// the second pass from cache), then every column merges the parts in row
// order. The thread count changes only which thread does a part, never a
// result bit.
constexpr int64_t kMaxParts = 16;

// Entries of the largest tile whose transformed values are kept between the
// passes (8 MiB of table positions per thread, and up to 32 MiB of values
// the table lacks, touched only as far as they are used); larger tiles (rows
// of millions of entries) compute log1p twice instead.
constexpr int64_t kKeptValues = int64_t(1) << 22;

// walk_rows(r0, r1, check, reads, f, bad): as mean_var_part's walk; on a bad index
// stores its position in *bad. most: the stored entries of the largest tile.
template <class T, class WalkRows>
int64_t mean_var_by_parts(const T* data, int64_t nrows, int64_t ncols, int n_threads,
                          bool lognorm, const std::vector<int64_t>& bounds, int64_t most,
                          double* mean_out, double* var_out, int64_t* nnz_out,
                          const WalkRows& walk_rows) {
    if (n_threads > 0) omp_set_num_threads(n_threads);
    const int64_t ntiles = static_cast<int64_t>(bounds.size()) - 1;
    if (ntiles <= 0) {
        for (int64_t j = 0; j < ncols; ++j) {
            mean_out[j] = 0.0 / static_cast<double>(nrows);  // no cells: 0/0, as the CSC kernel
            var_out[j] = 0.0;
            nnz_out[j] = 0;
        }
        return -1;
    }
    const int64_t nparts = std::min(kMaxParts, ntiles);
    const int slots = n_threads == 1 ? 1 : omp_get_max_threads();
    const size_t cols = static_cast<size_t>(ncols);
    // Left uninitialised here: each part sets its own state and scratch when it
    // starts, on the thread that uses them.
    const std::unique_ptr<double[]> state(new double[static_cast<size_t>(nparts) * cols * 3]);
    const std::unique_ptr<int64_t[]> counts(new int64_t[static_cast<size_t>(nparts) * cols]);
    const std::unique_ptr<TileColumn[]> scratch(new TileColumn[static_cast<size_t>(slots) * cols]);
    const int64_t kept = lognorm && most <= kKeptValues ? most : 0;
    const size_t kept_room = static_cast<size_t>(slots) * static_cast<size_t>(kept);
    const std::unique_ptr<uint16_t[]> kept_codes(new uint16_t[kept_room]);
    const std::unique_ptr<double[]> kept_rest(new double[kept_room]);
    uint16_t* codes = kept > 0 ? kept_codes.get() : nullptr;
    double* rest = kept > 0 ? kept_rest.get() : nullptr;
    double* st = state.get();
    int64_t* cn = counts.get();
    TileColumn* sc = scratch.get();
    const int64_t* tb = bounds.data();
    const double* table = lognorm ? detail::log1p_table() : nullptr;
    const bool whole = ntiles == 1;
    // The weights of part p's merge, the same for every column.
    std::vector<double> merge_weights(2 * static_cast<size_t>(nparts));
    double* weights = merge_weights.data();
    for (int64_t p = 1, n = tb[ntiles / nparts]; p < nparts; ++p) {
        const int64_t r0 = tb[p * ntiles / nparts], r1 = tb[(p + 1) * ntiles / nparts];
        const double nb = static_cast<double>(r1 - r0), tot = static_cast<double>(n) + nb;
        weights[2 * p] = nb / tot;
        weights[2 * p + 1] = (static_cast<double>(n) * nb) / tot;
        n = r1;
    }
    int64_t bad = kNone;
#pragma omp parallel if (n_threads != 1) default(none) \
    shared(data, nrows, ncols, table, mean_out, var_out, nnz_out, walk_rows, ntiles, nparts, \
           slots, st, cn, sc, tb, whole, bad, codes, rest, kept, weights)
    {
        const int tid = omp_get_thread_num();
        const int64_t slot = tid < slots ? tid : 0;
        TileColumn* my_scratch = sc + slot * ncols;
        uint16_t* my_codes = codes ? codes + slot * kept : nullptr;
        double* my_rest = rest ? rest + slot * kept : nullptr;
#pragma omp for schedule(static)
        for (int64_t p = 0; p < nparts; ++p) {
            const int64_t t0 = p * ntiles / nparts, t1 = (p + 1) * ntiles / nparts;
            double* base = st + p * 3 * ncols;
            int64_t first_bad = kNone;
            const auto walk = [&](int64_t r0, int64_t r1, bool check, bool reads,
                                  const auto& f) {
                return walk_rows(r0, r1, check, reads, f, &first_bad);
            };
            const auto part = [&](auto mode) {
                return mean_var_part<decltype(mode)::value>(
                    data, table, ncols, tb, t0, t1, whole, my_scratch, my_codes, my_rest,
                    base, base + ncols, base + 2 * ncols, cn + p * ncols, walk);
            };
            using M = ValueMode;
            const bool ok = !table      ? part(std::integral_constant<M, M::kPlain>{})
                            : my_codes  ? part(std::integral_constant<M, M::kLogKept>{})
                                        : part(std::integral_constant<M, M::kLog>{});
            if (!ok) {
#pragma omp critical(korva_csr_first_bad)
                if (first_bad < bad) bad = first_bad;
            }
        }
        int64_t found;
#pragma omp atomic read
        found = bad;
        if (found == kNone) {
            const double divisor = static_cast<double>(nrows - 1);
#pragma omp for schedule(static)
            for (int64_t j = 0; j < ncols; ++j) {
                const double sh = st[j];
                double m = st[ncols + j], q = st[2 * ncols + j];
                int64_t c = cn[j];
                for (int64_t p = 1; p < nparts; ++p) {
                    const double* base = st + p * 3 * ncols;
                    const double delta = ((base[j] - sh) + base[ncols + j]) - m;
                    m += delta * weights[2 * p];
                    q += base[2 * ncols + j] + (delta * delta) * weights[2 * p + 1];
                    c += cn[p * ncols + j];
                }
                // Which NaN an addition passes on is the compiler's choice.
                mean_out[j] = detail::canonical_nan(sh + m);
                var_out[j] = detail::canonical_nan(divisor > 0 ? q / divisor : 0.0);
                nnz_out[j] = c;
            }
        }
    }
    return bad == kNone ? -1 : bad;
}

// The rows grouped by code, for csr_col_sum_by_group: a stable counting sort,
// so the rows of one group keep their order (every (group, column) slot still
// gets its additions in row order) while the slots in use at a time are one
// group's row of ncols, which stays in cache. Rows with a code outside
// 0..ngroups-1 come last, in order: they add nothing but are still read, so a
// bad column index anywhere is reported as before. bounds[g] .. bounds[g+1]
// are the positions of group g's rows (g = ngroups: the rows of no group);
// order is left empty (row order as it is) when the codes never decrease and
// are all in range.
struct RowsByGroup {
    std::vector<int64_t> order;
    std::vector<int64_t> bounds;
};

inline RowsByGroup rows_by_group(const int32_t* code, int64_t nrows, int ngroups) {
    RowsByGroup out;
    auto bucket = [&](int64_t r) -> size_t {
        const int32_t g = code[r];
        return g >= 0 && g < ngroups ? static_cast<size_t>(g) : static_cast<size_t>(ngroups);
    };
    std::vector<int64_t>& start = out.bounds;
    start.assign(static_cast<size_t>(ngroups) + 2, 0);
    bool in_order = true;
    for (int64_t r = 0; r < nrows; ++r) {
        const size_t g = bucket(r);
        ++start[g + 1];
        in_order = in_order && g < static_cast<size_t>(ngroups) && (r == 0 || code[r] >= code[r - 1]);
    }
    for (size_t g = 1; g < start.size(); ++g) start[g] += start[g - 1];
    if (in_order) return out;
    std::vector<int64_t> next(start.begin(), start.end() - 1);
    out.order.resize(static_cast<size_t>(nrows));
    for (int64_t r = 0; r < nrows; ++r) out.order[static_cast<size_t>(next[bucket(r)]++)] = r;
    return out;
}

// Per-group sums, sums of squares and stored counts, as csc_col_sum_by_group.
// Grouped (acc given, tiles = the groups of rows_by_group): a group's sums
// build up in acc, one slot of (sum, sum of squares, count) per column, and
// are stored as the group's results when its tile ends. Otherwise every entry
// goes straight to its group's results. Either way a result starts at 0 and
// gets its group's additions in row order. Without WithSq, sumsq is not
// written and its additions are not made; sums and counts keep their bits.
// With Check, every entry walked (rows of no group too) is also tested for a
// count: a value that is not >= 0 (negative, NaN) sets *not_counts.
template <class T, bool WithSq = true, bool Check = false>
struct SumByGroupJob {
    static constexpr int kPasses = 1;
    const T* data;
    int64_t ncols;
    const int32_t* group_of_cell;
    int ngroups;
    const double* table;  // log1p table, or null for the values themselves
    double* sum;
    double* sumsq;
    double* n_expr;
    double* acc = nullptr;  // [3 * ncols], each thread its own columns
    int* not_counts = nullptr;  // set (never cleared) by any thread, with Check

    void start(ColumnBlock b) const {
        for (int64_t g = 0; g < ngroups; ++g) {
            const int64_t base = g * ncols;
            for (int64_t j = b.lo; j < b.hi; ++j) {
                sum[base + j] = 0.0;
                if constexpr (WithSq) sumsq[base + j] = 0.0;
                n_expr[base + j] = 0.0;
            }
        }
        if (acc)
            for (int64_t j = 3 * b.lo; j < 3 * b.hi; ++j) acc[j] = 0.0;
    }
    void first(int64_t r, int64_t k, int64_t c) const {
        if constexpr (Check)
            if (!(data[k] >= T(0))) __atomic_store_n(not_counts, 1, __ATOMIC_RELAXED);
        const double v = transformed(data[k], table);
        if (acc) {
            double* s = acc + 3 * c;
            s[0] += v;
            if constexpr (WithSq) s[1] += v * v;
            s[2] += 1.0;
            return;
        }
        const int g = group_of_cell[r];
        if (g < 0 || g >= ngroups) return;
        const int64_t at = static_cast<int64_t>(g) * ncols + c;
        sum[at] += v;
        if constexpr (WithSq) sumsq[at] += v * v;
        n_expr[at] += 1.0;
    }
    void middle(ColumnBlock, int64_t, int64_t) const {}
    void second(int64_t, int64_t, int64_t) const {}
    void end(ColumnBlock b, int64_t t) const {
        if (!acc) return;
        if (t < ngroups) {
            const int64_t base = t * ncols;
            for (int64_t j = b.lo; j < b.hi; ++j) {
                sum[base + j] = acc[3 * j];
                if constexpr (WithSq) sumsq[base + j] = acc[3 * j + 1];
                n_expr[base + j] = acc[3 * j + 2];
            }
        }
        for (int64_t j = 3 * b.lo; j < 3 * b.hi; ++j) acc[j] = 0.0;
    }
    void finish(ColumnBlock) const {}
};

// Groups as units of work, for csr_col_sum_by_group with at least
// kGroupsPerThread groups per thread: each group goes whole to one thread,
// which reads its rows whole, in order (rows_by_group), into its own
// accumulator of (sum, sum of squares, count) per column, and stores the
// group's results when the group ends. Every (group, column) slot thus gets
// its additions in row order, as on the column-split route, with no search
// for a column block in every row (a chain of cache misses per row that cost
// the split route its second thread). Rows of no group are read only for
// their column indices. Groups are taken largest first (by stored entries)
// off a shared queue; which thread takes one changes no bit. On a column
// index outside 0..ncols-1 the threads stop and the first bad position in
// storage order is returned, as run_csr returns it. Without WithSq (sumsq
// unused) a column's slot is one Pair {sum, count}, updated by one vector
// addition per entry: half the accumulator, lane by lane the same additions.
// With Check, every value read (rows of no group too, whose values are then
// read as well) is tested for a count, as SumByGroupJob does.
constexpr int kGroupsPerThread = 2;

// f(with_sq, check) with each flag as a std::bool_constant: every combination
// is compiled with only the work it asks for.
template <class F>
decltype(auto) with_flags(bool with_sq, bool check, F&& f) {
    using Yes = std::true_type;
    using No = std::false_type;
    if (with_sq) return check ? f(Yes{}, Yes{}) : f(Yes{}, No{});
    return check ? f(No{}, Yes{}) : f(No{}, No{});
}
constexpr int64_t kLine = 64;  // bytes per cache line

template <bool WithSq, bool Check, class T, class I>
int64_t sum_by_whole_groups(const T* data, const I* indices, const I* indptr, int64_t nrows,
                            int64_t ncols, const RowsByGroup& rows, int ngroups,
                            const double* table, int n_threads, double* sum, double* sumsq,
                            double* n_expr, int* not_counts) {
    const int64_t* order = rows.order.empty() ? nullptr : rows.order.data();
    const int64_t* gb = rows.bounds.data();
    auto row_of = [&](int64_t p) { return order ? order[p] : p; };
    // Units 0..ngroups-1 are the groups, unit ngroups the rows of no group.
    const int nunits = ngroups + 1;
    std::vector<int64_t> entries(static_cast<size_t>(nunits), 0);
    for (int u = 0; u < nunits; ++u)
        for (int64_t p = gb[u]; p < gb[u + 1]; ++p) {
            const int64_t r = row_of(p);
            entries[static_cast<size_t>(u)] +=
                static_cast<int64_t>(indptr[r + 1]) - static_cast<int64_t>(indptr[r]);
        }
    std::vector<int> units(static_cast<size_t>(nunits));
    for (int u = 0; u < nunits; ++u) units[static_cast<size_t>(u)] = u;
    std::stable_sort(units.begin(), units.end(), [&](int a, int b) {
        return entries[static_cast<size_t>(a)] > entries[static_cast<size_t>(b)];
    });
    const int* unit = units.data();
    const uint64_t bound = static_cast<uint64_t>(ncols);
    int failed = 0;
#pragma omp parallel if (n_threads != 1) default(none) \
    shared(data, indices, indptr, ncols, ngroups, table, sum, sumsq, n_expr, gb, row_of, \
               nunits, unit, bound, failed, not_counts)
    {
        bool counts = true;  // every value this thread read is a count
        // Four doubles per column (two without sumsq), aligned to the slot's
        // size: a column's slot never straddles two cache lines.
        constexpr int kSlot = WithSq ? 4 : 2;
        std::vector<double> acc_buf(kSlot * static_cast<size_t>(ncols) + kSlot, 0.0);
        double* acc = acc_buf.data();
        while (reinterpret_cast<uintptr_t>(acc) % (kSlot * sizeof(double)) != 0) ++acc;
        Pair* pairs = reinterpret_cast<Pair*>(acc);
        const Pair one_entry_count = {0.0, 1.0};
#pragma omp for schedule(dynamic, 1)
        for (int i = 0; i < nunits; ++i) {
            const int g = unit[i];
            int stop;
#pragma omp atomic read
            stop = failed;
            if (stop) continue;
            const int64_t p0 = gb[g], p1 = gb[g + 1];
            bool ok = true;
            for (int64_t p = p0; p < p1 && ok; ++p) {
                // The next row lies anywhere in memory: ask for it while
                // this one is added up.
                if (p + 1 < p1) {
                    const int64_t q = row_of(p + 1);
                    const int64_t qa = indptr[q], qb = indptr[q + 1];
                    for (int64_t k = qa; k < qb; k += kLine / sizeof(I))
                        __builtin_prefetch(indices + k);
                    for (int64_t k = qa; k < qb; k += kLine / sizeof(T))
                        __builtin_prefetch(data + k);
                }
                const int64_t r = row_of(p);
                const int64_t b = indptr[r + 1];
                if constexpr (Check) {
                    // A loop of its own, which the compiler turns into vector
                    // compares; the row is read again from cache below.
                    int row_counts = 1;
                    for (int64_t k = indptr[r]; k < b; ++k) row_counts &= data[k] >= T(0);
                    counts = counts && row_counts;
                }
                if (g == ngroups) {
                    for (int64_t k = indptr[r]; k < b; ++k)
                        ok = ok && static_cast<uint64_t>(static_cast<int64_t>(indices[k])) < bound;
                    continue;
                }
                for (int64_t k = indptr[r]; k < b; ++k) {
                    const int64_t c = indices[k];
                    if (static_cast<uint64_t>(c) >= bound) {
                        ok = false;
                        break;
                    }
                    const double v = transformed(data[k], table);
                    if constexpr (WithSq) {
                        double* s = acc + 4 * c;
                        s[0] += v;
                        s[1] += v * v;
                        s[2] += 1.0;
                    } else {
                        Pair add = one_entry_count;
                        add[0] = v;
                        pairs[c] += add;
                    }
                }
            }
            if (!ok) {
#pragma omp atomic write
                failed = 1;
                continue;
            }
            if (g == ngroups) continue;
            const int64_t base = static_cast<int64_t>(g) * ncols;
            if constexpr (WithSq) {
                for (int64_t j = 0; j < ncols; ++j) {
                    sum[base + j] = acc[4 * j];
                    sumsq[base + j] = acc[4 * j + 1];
                    n_expr[base + j] = acc[4 * j + 2];
                    acc[4 * j] = acc[4 * j + 1] = acc[4 * j + 2] = 0.0;
                }
            } else {
                for (int64_t j = 0; j < ncols; ++j) {
                    sum[base + j] = acc[2 * j];
                    n_expr[base + j] = acc[2 * j + 1];
                    acc[2 * j] = acc[2 * j + 1] = 0.0;
                }
            }
        }
        if (Check && !counts) __atomic_store_n(not_counts, 1, __ATOMIC_RELAXED);
    }
    if (!failed) return -1;
    // The first bad index in storage order (rows lie in row order in storage).
    for (int64_t r = 0; r < nrows; ++r)
        for (int64_t k = indptr[r]; k < static_cast<int64_t>(indptr[r + 1]); ++k)
            if (static_cast<uint64_t>(static_cast<int64_t>(indices[k])) >= bound) return k;
    return -1;  // not reached: some unit met a bad index
}

}  // namespace csr_detail

// ---------------------------------------------------------------------------
// CSR kernels

namespace csr_detail {

// Entries read ahead of the one in hand: the stream of a tile's rows from
// memory is requested before the scattered updates of the columns need it.
constexpr int64_t kPrefetchAhead = 256;

// A hint only, never a read: the address is formed as an integer, so one
// beyond the end of the array is harmless.
template <class E>
inline void prefetch_ahead(const E* at) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(at) +
                                                     kPrefetchAhead * sizeof(E)));
}

// Calls f(k, c) for the stored entries k in [a, b), c = indices[k], in storage
// order. With check, stops at the first c outside 0..ncols-1, stores its
// position in *bad and returns false, before f sees it. Eight entries at a
// time: their indices are loaded and tested first, then the eight updates,
// independent of each other, are issued together. reads: whether f reads
// data[k], which is then requested ahead.
template <class T, class I, class F>
bool walk_entries(const T* data, const I* __restrict indices, int64_t a, int64_t b,
                  int64_t ncols, bool check, bool reads, const F& f, int64_t* bad) {
    const uint64_t bound = static_cast<uint64_t>(ncols);
    int64_t k = a;
    for (; k + 8 <= b; k += 8) {
        prefetch_ahead(indices + k);
        if (reads) prefetch_ahead(data + k);
        uint64_t c[8];
        for (int u = 0; u < 8; ++u)
            c[u] = static_cast<uint64_t>(static_cast<int64_t>(indices[k + u]));
        if (check) {
            bool out = false;
            for (int u = 0; u < 8; ++u) out |= c[u] >= bound;
            if (out) break;  // the loop below finds which
        }
        for (int u = 0; u < 8; ++u) f(k + u, static_cast<int64_t>(c[u]));
    }
    for (; k < b; ++k) {
        const int64_t c = indices[k];
        if (check && static_cast<uint64_t>(c) >= bound) {
            *bad = k;
            return false;
        }
        f(k, c);
    }
    return true;
}

}  // namespace csr_detail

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
// Rows in any order, read whole. Returns -1, or the position of the first
// column index outside 0..ncols-1; then the results are not meaningful.
// Working memory 4 * (threads + parts) * ncols doubles (parts <= 16) plus the
// tile bounds, and with lognorm 2 bytes per entry of the largest tile per
// thread (plus 8 per entry whose log1p is not in the table).
// Cost O(nnz + ncols * ntiles).
template <class T, class I>
int64_t csr_col_mean_var(const T* data, const I* indices, const I* indptr, int64_t nrows,
                         int64_t ncols, int n_threads, bool lognorm, double* mean, double* var,
                         int64_t* nnz, int64_t tile_entries = kTileEntries) {
    const std::vector<int64_t> bounds =
        csr_detail::row_tiles(nrows, ncols, tile_entries, [&](int64_t r) {
            return static_cast<int64_t>(indptr[r + 1]) - static_cast<int64_t>(indptr[r]);
        });
    int64_t most = 0;
    for (size_t t = 0; t + 1 < bounds.size(); ++t)
        most = std::max(most, static_cast<int64_t>(indptr[bounds[t + 1]]) -
                                  static_cast<int64_t>(indptr[bounds[t]]));
    auto walk = [&](int64_t r0, int64_t r1, bool check, bool reads, const auto& f,
                    int64_t* bad) {
        return csr_detail::walk_entries(data, indices, indptr[r0], indptr[r1], ncols, check,
                                        reads, f, bad);
    };
    return csr_detail::mean_var_by_parts(data, nrows, ncols, n_threads, lognorm, bounds, most,
                                         mean, var, nnz, walk);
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
// sumsq may be null: the sums of squares are then neither formed nor written,
// and sum and n_expr are the same bits. not_counts may be given: it is set to
// 1 when a stored entry's value (in positions indptr[0] .. indptr[nrows]-1,
// rows of no group too) is not a count (negative or NaN), else left as it is;
// the sums are formed either way.
//
// Returns -1 or the position of the first bad column index, as csr_col_mean_var.
template <class T, class I>
int64_t csr_col_sum_by_group(const T* data, const I* indices, const I* indptr, int64_t nrows,
                             int64_t ncols, const int32_t* group_of_cell, int ngroups,
                             bool lognorm, int n_threads, double* sum, double* sumsq,
                             double* n_expr, int* not_counts = nullptr) {
    const double* table = lognorm ? detail::log1p_table() : nullptr;
    const csr_detail::RowsByGroup rows = csr_detail::rows_by_group(group_of_cell, nrows, ngroups);
    if (n_threads > 0) omp_set_num_threads(n_threads);
    const int64_t team = n_threads == 1 ? 1 : omp_get_max_threads();
    auto whole = [&](auto with_sq, auto check) {
        return csr_detail::sum_by_whole_groups<decltype(with_sq)::value, decltype(check)::value>(
            data, indices, indptr, nrows, ncols, rows, ngroups, table, n_threads, sum, sumsq,
            n_expr, not_counts);
    };
    if (ngroups > 0 && ngroups >= csr_detail::kGroupsPerThread * team)
        return csr_detail::with_flags(sumsq != nullptr, not_counts != nullptr, whole);
    // No groups, no results: then no buffer either (ncols may be anything).
    std::vector<double> acc(ngroups > 0 ? 3 * static_cast<size_t>(ncols) : 0);
    const int64_t* order = rows.order.empty() ? nullptr : rows.order.data();
    double* grouped = ngroups > 0 ? acc.data() : nullptr;
    auto split = [&](auto with_sq, auto check) {
        const csr_detail::SumByGroupJob<T, decltype(with_sq)::value, decltype(check)::value> job{
            data, ncols, group_of_cell, ngroups, table, sum, sumsq, n_expr, grouped, not_counts};
        return csr_detail::run_csr(indices, indptr, order, nrows, ncols, n_threads, rows.bounds,
                                   job);
    };
    return csr_detail::with_flags(sumsq != nullptr, not_counts != nullptr, split);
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
    const std::vector<int64_t> bounds =
        csr_detail::row_tiles(nrows, ncols, tile_entries, [&](int64_t r) { return cnt[r]; });
    int64_t most = 0;
    for (size_t t = 0; t + 1 < bounds.size(); ++t) {
        int64_t entries = 0;
        for (int64_t r = bounds[t]; r < bounds[t + 1]; ++r) entries += cnt[r];
        most = std::max(most, entries);
    }
    auto walk = [&](int64_t r0, int64_t r1, bool, bool, const auto& f, int64_t*) {
        for (int64_t r = r0; r < r1; ++r) {
            const int64_t base = r * ncols;
            for (int64_t c = 0; c < ncols; ++c)
                if (X[base + c] != T(0)) f(base + c, c);
        }
        return true;
    };
    csr_detail::mean_var_by_parts(X, nrows, ncols, n_threads, lognorm, bounds, most, mean, var,
                                  nnz, walk);
}

// Per-group sums, sums of squares and counts of nonzero elements, as
// csr_col_sum_by_group; group_of_cell[nrows], results [ngroups * ncols];
// sumsq may be null (not formed); not_counts as there (every element is
// tested: zeros are counts).
template <class T>
void dense_col_sum_by_group(const T* X, int64_t nrows, int64_t ncols,
                            const int32_t* group_of_cell, int ngroups, bool lognorm,
                            int n_threads, double* sum, double* sumsq, double* n_expr,
                            int* not_counts = nullptr) {
    if (n_threads > 0) omp_set_num_threads(n_threads);
    const double* table = lognorm ? detail::log1p_table() : nullptr;
    const std::vector<int64_t> bounds{0, nrows};
    auto run = [&](auto with_sq, auto check) {
        const csr_detail::SumByGroupJob<T, decltype(with_sq)::value, decltype(check)::value> job{
            X, ncols, group_of_cell, ngroups, table, sum, sumsq, n_expr, nullptr, not_counts};
        csr_detail::run_dense(X, ncols, n_threads, bounds, job);
    };
    csr_detail::with_flags(sumsq != nullptr, not_counts != nullptr, run);
}

}  // namespace korva
