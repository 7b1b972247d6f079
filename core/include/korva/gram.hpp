// The genes x genes products of a cells-by-genes matrix that principal
// components need, restricted to a set of selected genes: the Gram matrix
// X_S^T X_S with the column sums of X_S (gram), and the projection X_S V of
// every cell onto loading vectors V (project). CSR (cell-major) and CSC
// (gene-major) matrices are read in place.
//
// Both go through blocks of cells gathered into a compact form: for each cell
// of the block, its selected entries as (position among the selected genes,
// value in double), in increasing position, entries of one gene in one cell
// added together (a non-canonical matrix stores some twice).
//
// gram accumulates into the caller's arrays: G[a * nsel + b] for a <= b only
// (the upper triangle; the caller mirrors it) and sums[a]. Each element is
// added to by one thread, cell after cell in row order, so the result is the
// same bits for every thread count and for every way the caller splits the
// cells into consecutive calls. The threads split the rows of G in tiles, so
// that a tile's part of G stays in cache while the block's cells pass over it.
//
// project writes scores[r * ncomp + c] = sum over the cell's selected entries,
// in increasing position, of value * V[position * ncomp + c]; one thread per
// cell, the same bits for every thread count.
//
// Cost: gram O(sum over cells of k^2 / 2) for k selected entries of a cell;
// project O(nnz_S * ncomp). Memory beyond the results: one block (<= 2^20
// entries, 12 bytes each) and a row pointer of the block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <omp.h>

namespace korva {

namespace gram_detail {

// Entries gathered per block, and rows of G per tile.
constexpr int64_t kBlockEntries = int64_t(1) << 20;
constexpr int64_t kTileRows = 32;

// A block of cells in compact form: cell i's entries are pos/val[start[i],
// start[i] + len[i]), positions increasing.
struct Block {
    std::vector<int32_t> pos;
    std::vector<double> val;
    std::vector<int64_t> start, len;
};

// Sorts one cell's gathered entries by position (insertion sort: they are
// usually sorted already) and adds the values of repeated positions; returns
// the number of entries kept.
inline int64_t sort_and_merge(int32_t* pos, double* val, int64_t k) {
    bool sorted = true;
    for (int64_t i = 1; i < k && sorted; ++i) sorted = pos[i - 1] < pos[i];
    if (!sorted) {
        std::vector<std::pair<int32_t, double>> pv(static_cast<size_t>(k));
        for (int64_t i = 0; i < k; ++i) pv[i] = {pos[i], val[i]};
        // Stable: repeated positions are added in stored order.
        std::stable_sort(pv.begin(), pv.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        int64_t out = 0;
        for (int64_t i = 0; i < k; ++i) {
            if (out > 0 && pos[out - 1] == pv[i].first) {
                val[out - 1] += pv[i].second;
            } else {
                pos[out] = pv[i].first;
                val[out] = pv[i].second;
                ++out;
            }
        }
        return out;
    }
    return k;
}

// Cells [r0, r1) of a CSR matrix: position[c] is column c's position among
// the selected genes or -1. Rows are gathered in parallel (each row by one
// thread, so the same bits whatever the team).
template <class T, class I>
void gather_csr(const T* values, const I* indices, const I* indptr, int64_t r0, int64_t r1,
                const int32_t* position, int n_threads, Block* b) {
    const int64_t n = r1 - r0;
    b->start.assign(static_cast<size_t>(n), 0);
    b->len.assign(static_cast<size_t>(n), 0);
    int64_t total = 0;
    for (int64_t i = 0; i < n; ++i) {
        b->start[i] = total;
        total += static_cast<int64_t>(indptr[r0 + i + 1]) - static_cast<int64_t>(indptr[r0 + i]);
    }
    b->pos.resize(static_cast<size_t>(total));
    b->val.resize(static_cast<size_t>(total));
    int32_t* pos = b->pos.data();
    double* val = b->val.data();
    int64_t* start = b->start.data();
    int64_t* len = b->len.data();
#pragma omp parallel for if (n_threads != 1) schedule(dynamic, 256) default(none) \
    shared(values, indices, indptr, r0, n, position, pos, val, start, len)
    for (int64_t i = 0; i < n; ++i) {
        int64_t k = 0;
        const int64_t s = start[i];
        // Written whether selected or not, kept only when selected: no branch
        // on the position (most columns of a row are usually not selected).
        for (int64_t e = indptr[r0 + i]; e < static_cast<int64_t>(indptr[r0 + i + 1]); ++e) {
            const int32_t p = position[indices[e]];
            pos[s + k] = p;
            val[s + k] = static_cast<double>(values[e]);
            k += p >= 0;
        }
        len[i] = sort_and_merge(pos + s, val + s, k);
    }
}

// Cells [r0, r1) of a CSC matrix whose selected columns genes[0..nsel) have
// their row indices in increasing order; cursor[a] is where column genes[a]
// is read from next, and is advanced past the block. Columns are taken in
// increasing position, so each cell's entries come out in that order.
template <class T, class I>
void gather_csc(const T* values, const I* indices, const I* indptr, const int64_t* genes,
                int64_t nsel, int64_t r0, int64_t r1, int64_t* cursor, Block* b) {
    const int64_t n = r1 - r0;
    b->len.assign(static_cast<size_t>(n), 0);
    b->start.assign(static_cast<size_t>(n), 0);
    int64_t total = 0;
    for (int64_t a = 0; a < nsel; ++a) {
        const int64_t end = indptr[genes[a] + 1];
        for (int64_t e = cursor[a]; e < end && static_cast<int64_t>(indices[e]) < r1; ++e) {
            ++b->len[static_cast<int64_t>(indices[e]) - r0];
            ++total;
        }
    }
    for (int64_t i = 0, s = 0; i < n; ++i) {
        b->start[i] = s;
        s += b->len[i];
        b->len[i] = 0;
    }
    b->pos.resize(static_cast<size_t>(total));
    b->val.resize(static_cast<size_t>(total));
    for (int64_t a = 0; a < nsel; ++a) {
        const int64_t end = indptr[genes[a] + 1];
        int64_t e = cursor[a];
        for (; e < end && static_cast<int64_t>(indices[e]) < r1; ++e) {
            const int64_t i = static_cast<int64_t>(indices[e]) - r0;
            const int64_t at = b->start[i] + b->len[i];
            const double v = static_cast<double>(values[e]);
            // A column that stores a row twice: the two values are one entry.
            if (b->len[i] > 0 && b->pos[at - 1] == static_cast<int32_t>(a)) {
                b->val[at - 1] += v;
                continue;
            }
            b->pos[at] = static_cast<int32_t>(a);
            b->val[at] = v;
            ++b->len[i];
        }
        cursor[a] = e;
    }
}

// Adds the block's products to G's upper triangle and its values to sums.
inline void accumulate(const Block& b, int64_t nsel, int n_threads, double* G, double* sums) {
    const int64_t ntiles = (nsel + kTileRows - 1) / kTileRows;
    const int64_t ncells = static_cast<int64_t>(b.len.size());
    const int32_t* pos = b.pos.data();
    const double* val = b.val.data();
    const int64_t* start = b.start.data();
    const int64_t* len = b.len.data();
    // Tile t owns rows [t * kTileRows, ...) of G and those entries of sums.
#pragma omp parallel for if (n_threads != 1) schedule(dynamic, 1) default(none) \
    shared(ntiles, ncells, pos, val, start, len, nsel, G, sums)
    for (int64_t t = 0; t < ntiles; ++t) {
        const int32_t lo = static_cast<int32_t>(t * kTileRows);
        const int32_t hi = static_cast<int32_t>(std::min(nsel, (t + 1) * kTileRows));
        for (int64_t i = 0; i < ncells; ++i) {
            const int32_t* p = pos + start[i];
            const double* v = val + start[i];
            const int64_t k = len[i];
            if (k == 0 || p[k - 1] < lo || p[0] >= hi) continue;
            int64_t j = std::lower_bound(p, p + k, lo) - p;
            for (; j < k && p[j] < hi; ++j) {
                const double vj = v[j];
                double* row = G + static_cast<int64_t>(p[j]) * nsel;
                sums[p[j]] += vj;
                for (int64_t q = j; q < k; ++q) row[p[q]] += vj * v[q];
            }
        }
    }
}

inline void project_block(const Block& b, int64_t r0, const double* V, int64_t ncomp,
                          int n_threads, double* scores) {
    const int64_t ncells = static_cast<int64_t>(b.len.size());
    const int32_t* pos = b.pos.data();
    const double* val = b.val.data();
    const int64_t* start = b.start.data();
    const int64_t* len = b.len.data();
#pragma omp parallel for if (n_threads != 1) schedule(static, 256) default(none) \
    shared(ncells, pos, val, start, len, r0, V, ncomp, scores)
    for (int64_t i = 0; i < ncells; ++i) {
        double* out = scores + (r0 + i) * ncomp;
        for (int64_t c = 0; c < ncomp; ++c) out[c] = 0.0;
        for (int64_t j = start[i]; j < start[i] + len[i]; ++j) {
            const double v = val[j];
            const double* w = V + static_cast<int64_t>(pos[j]) * ncomp;
            for (int64_t c = 0; c < ncomp; ++c) out[c] += v * w[c];
        }
    }
}

// The next block of a CSR matrix: rows from r0 holding about kBlockEntries
// stored entries (one row at least).
template <class I>
int64_t next_rows(const I* indptr, int64_t nrows, int64_t r0) {
    int64_t r1 = r0 + 1;
    const int64_t limit = static_cast<int64_t>(indptr[r0]) + kBlockEntries;
    while (r1 < nrows && static_cast<int64_t>(indptr[r1 + 1]) <= limit) ++r1;
    return r1;
}

// Cells per block of a CSC matrix: about kBlockEntries selected entries when
// they spread evenly over the cells.
inline int64_t csc_block_rows(int64_t nrows, int64_t selected_entries) {
    if (selected_entries <= 0) return std::max<int64_t>(nrows, 1);
    const int64_t per = static_cast<int64_t>(
        static_cast<double>(kBlockEntries) * static_cast<double>(nrows) /
        static_cast<double>(selected_entries));
    return std::max<int64_t>(per, 64);
}

inline void set_threads(int n_threads) {
    if (n_threads > 0) omp_set_num_threads(n_threads);
}

// Calls f(block, r0) for each block of a CSR matrix's cells in order.
template <class T, class I, class F>
void for_each_csr_block(const T* values, const I* indices, const I* indptr, int64_t nrows,
                        const int32_t* position, int n_threads, F&& f) {
    Block b;
    for (int64_t r0 = 0; r0 < nrows;) {
        const int64_t r1 = next_rows(indptr, nrows, r0);
        gather_csr(values, indices, indptr, r0, r1, position, n_threads, &b);
        f(b, r0);
        r0 = r1;
    }
}

// The same for a CSC matrix's selected columns genes[0..nsel).
template <class T, class I, class F>
void for_each_csc_block(const T* values, const I* indices, const I* indptr, int64_t nrows,
                        const int64_t* genes, int64_t nsel, F&& f) {
    std::vector<int64_t> cursor(static_cast<size_t>(nsel));
    int64_t selected = 0;
    for (int64_t a = 0; a < nsel; ++a) {
        cursor[a] = indptr[genes[a]];
        selected += static_cast<int64_t>(indptr[genes[a] + 1]) - cursor[a];
    }
    const int64_t step = csc_block_rows(nrows, selected);
    Block b;
    for (int64_t r0 = 0; r0 < nrows; r0 += step) {
        gather_csc(values, indices, indptr, genes, nsel, r0, std::min(nrows, r0 + step),
                   cursor.data(), &b);
        f(b, r0);
    }
}

}  // namespace gram_detail

// position: ncols entries, each -1 or a position in [0, nsel) (distinct
// columns distinct positions); indices within [0, ncols); indptr from 0,
// never decreasing. G: nsel * nsel, sums: nsel, both accumulated into.
template <class T, class I>
void csr_gram(const T* values, const I* indices, const I* indptr, int64_t nrows,
              const int32_t* position, int64_t nsel, int n_threads, double* G, double* sums) {
    using namespace gram_detail;
    set_threads(n_threads);
    for_each_csr_block(values, indices, indptr, nrows, position, n_threads,
                       [&](const Block& b, int64_t) { accumulate(b, nsel, n_threads, G, sums); });
}

// genes: nsel distinct columns in increasing order, each in [0, ncols), each
// column's row indices increasing and within [0, nrows).
template <class T, class I>
void csc_gram(const T* values, const I* indices, const I* indptr, int64_t nrows,
              const int64_t* genes, int64_t nsel, int n_threads, double* G, double* sums) {
    using namespace gram_detail;
    set_threads(n_threads);
    for_each_csc_block(values, indices, indptr, nrows, genes, nsel,
                       [&](const Block& b, int64_t) { accumulate(b, nsel, n_threads, G, sums); });
}

// scores: nrows * ncomp, written; V: nsel * ncomp (row-major).
template <class T, class I>
void csr_project(const T* values, const I* indices, const I* indptr, int64_t nrows,
                 const int32_t* position, const double* V, int64_t ncomp, int n_threads,
                 double* scores) {
    using namespace gram_detail;
    set_threads(n_threads);
    for_each_csr_block(values, indices, indptr, nrows, position, n_threads,
                       [&](const Block& b, int64_t r0) {
                           project_block(b, r0, V, ncomp, n_threads, scores);
                       });
}

template <class T, class I>
void csc_project(const T* values, const I* indices, const I* indptr, int64_t nrows,
                 const int64_t* genes, int64_t nsel, const double* V, int64_t ncomp,
                 int n_threads, double* scores) {
    using namespace gram_detail;
    set_threads(n_threads);
    for_each_csc_block(values, indices, indptr, nrows, genes, nsel,
                       [&](const Block& b, int64_t r0) {
                           project_block(b, r0, V, ncomp, n_threads, scores);
                       });
}

}  // namespace korva
