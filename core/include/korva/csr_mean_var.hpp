// Per-column mean, variance and stored entries of a matrix stored by rows, CSR
// or dense (the forms, and what every row-major kernel keeps to: csr.hpp).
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
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <omp.h>

#include "detail/csr_tiles.hpp"

namespace korva {

// Stored entries plus rows per tile of csr_col_mean_var (at least 16 per
// column): a tile stays in the L2 cache of its thread between the passes.
constexpr int64_t kTileEntries = int64_t(1) << 18;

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

}  // namespace korva
