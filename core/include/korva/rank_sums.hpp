// Rank sums per group and gene: the statistics of the Wilcoxon rank-sum
// (Mann-Whitney) test of each group against the rest of the cells, or against
// a reference group, read from a cells-by-genes matrix in CSC, CSR or dense
// C order.
//
// For each gene the ranked cells are ranked by value, ties getting the mean
// of their ranks (ranks from 1). Cells without a stored value have the value
// 0 and tie with stored zeros, as in the dense matrix.
// - One against the rest (reference < 0): every cell of the matrix is ranked
//   once per gene, cells of no group too (a code outside 0..ngroups-1): they
//   are part of every group's rest. rank_sum[g * ncols + j] is the sum of the
//   ranks of group g's cells, tie_sum[j] the sum over runs of tied values of
//   t^3 - t, and n_ranked[g] = nrows cells are ranked for every group g.
// - Against reference group r: for each group g != r, the cells of g and r
//   (only) are ranked together; rank_sum[g * ncols + j] is the sum of g's
//   ranks in that ranking, tie_sum[g * ncols + j] its tie term, and
//   n_ranked[g] = |g| + |r|. Row r of each result, and n_ranked[r], are 0.
//   Cells of no group are not ranked (their values are not read).
//
// Only the stored values are sorted; the block of zeros gets its mean rank
// and its tie term in closed form wherever 0 falls among them (negative
// values rank below it). Every sum is formed exactly in integers (see
// detail/rank_gene.hpp), so the results are the same bits for every thread
// count and every layout, CSC, CSR or dense, of the same matrix; a rank sum
// is exact while twice it stays below 2^53. nrows must be below 2^32.
//
// Values: float or double, ranked as they are, or by their log1p (lognorm;
// std::log1p's value, float input then ranked as double). A ranked cell whose
// value is NaN (or, with lognorm, below -1) makes the results meaningless:
// the kernels say so (their NaN flag) and the caller must refuse them.
//
// Sparse matrices may hold several entries for one cell (duplicates): as in
// SciPy, the cell's value is their sum, added in storage order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include <omp.h>

#include "detail/rank_gene.hpp"
#include "sparse.hpp"

namespace korva {

// The scratch that csr_rank_sums gathers gene ranges into, in bytes, unless
// told otherwise: at least this, and rank_detail::kRangeEntriesPerRow
// entries per ranked row (so it grows with large matrices, staying about 1/30
// of a float32 CSR matrix's own size). A range always holds a whole gene.
constexpr int64_t kRankScratchBytes = int64_t{16} << 20;

namespace rank_detail {
// Rows ahead whose next entries a CSR range pass asks the cache for.
constexpr int64_t kAhead = 8;
// Every range pass visits every row: a range holds at least this many
// entries per row, so that the visits stay a small part of the work.
constexpr int64_t kRangeEntriesPerRow = 32;
}  // namespace rank_detail

struct RankSums {
    std::vector<double> rank_sum;   // [ngroups * ncols]
    std::vector<double> tie_sum;    // [ncols] against the rest, [ngroups * ncols] a reference
    std::vector<int64_t> n_ranked;  // [ngroups]
    bool nan = false;               // a ranked cell is NaN: the sums mean nothing
    int64_t bad_index = -1;         // CSR: position of the first column outside 0..ncols-1
};

namespace rank_detail {

template <class T>
struct Entry {
    T value;
    uint32_t slot;
};

// n_ranked as documented above.
inline void ranked_counts(const Slots& s, int64_t* n_ranked) {
    const int64_t r = s.reference < 0 ? 0 : s.size[static_cast<size_t>(s.reference)];
    for (int g = 0; g < s.ngroups; ++g)
        n_ranked[g] = s.reference < 0 ? s.nranked
                      : g == s.reference ? 0
                                         : s.size[static_cast<size_t>(g)] + r;
}

// f(V{}) with V the type values are ranked as: float values stay float unless
// their log1p is ranked.
template <class T, class F>
void with_rank_type(bool lognorm, F&& f) {
    if constexpr (std::is_same_v<T, float>) {
        if (!lognorm) {
            f(float{});
            return;
        }
    }
    f(double{});
}

template <class V, class T>
inline V ranked_value(T x, const double* log1p_table) {
    if constexpr (std::is_same_v<V, double>) {
        const double v = static_cast<double>(x);
        return log1p_table ? detail::log1p_lookup(v, log1p_table) : v;
    } else {
        return x;
    }
}

// The team size of a call, under parallel_for_columns' thread request rule.
inline int team_size(int n_threads) {
    if (n_threads > 0) omp_set_num_threads(n_threads);
    return n_threads == 1 ? 1 : omp_get_max_threads();
}

template <class V>
std::vector<GeneRanker<V>> make_rankers(const Slots& slots, int team, size_t capacity) {
    std::vector<GeneRanker<V>> rankers;
    rankers.reserve(static_cast<size_t>(team));
    for (int t = 0; t < team; ++t) rankers.emplace_back(slots, capacity);
    return rankers;
}

template <class V>
bool any_nan(const std::vector<GeneRanker<V>>& rankers) {
    for (const auto& r : rankers)
        if (r.saw_nan()) return true;
    return false;
}

// A CSC column's cells, when its row indices do not increase: whether one
// cell has several entries (stamp[row] == mark for a row seen before), and
// then the cells with their summed values. Buffers grow on first use, inside
// a parallel region: a failed allocation is reported, never thrown.
template <class T>
struct UnsortedColumn {
    std::vector<int64_t> stamp;  // [nrows]: mark of the last column that saw the row
    std::vector<std::pair<int64_t, int64_t>> cells;  // (row, position)
    int64_t marks = 0;                               // columns stamped so far

    bool ready(int64_t nrows, int64_t n) {
        try {
            if (stamp.empty()) stamp.assign(static_cast<size_t>(nrows), 0);
            if (cells.capacity() < static_cast<size_t>(n)) cells.reserve(static_cast<size_t>(n));
            return true;
        } catch (...) {
            return false;
        }
    }
};


// Adds CSC column entries [a, b) (rows in 0..nrows-1, any order) of ranked
// cells to rk; several entries of one cell are summed first. false: a
// buffer for an unsorted column could not be had (nothing added).
template <class V, class T, class I>
bool rank_column(GeneRanker<V>& rk, UnsortedColumn<T>& un, const T* data, const I* indices,
                 int64_t a, int64_t b, int64_t nrows, const int32_t* slot, const double* table) {
    bool increasing = true;
    for (int64_t k = a + 1; k < b && increasing; ++k) increasing = indices[k] > indices[k - 1];
    bool merge = false;
    if (!increasing) {
        if (!un.ready(nrows, b - a)) return false;
        const int64_t mark = ++un.marks;
        for (int64_t k = a; k < b && !merge; ++k) {
            int64_t& s = un.stamp[static_cast<size_t>(indices[k])];
            merge = s == mark;
            s = mark;
        }
    }
    if (!merge) {
        for (int64_t k = a; k < b; ++k) {
            const int32_t s = slot[indices[k]];
            if (s >= 0) rk.add(ranked_value<V>(data[k], table), static_cast<uint32_t>(s));
        }
        return true;
    }
    // Cells in row order, a cell's entries in storage order.
    auto& cells = un.cells;
    cells.clear();
    for (int64_t k = a; k < b; ++k)
        if (slot[indices[k]] >= 0) cells.emplace_back(indices[k], k);
    std::sort(cells.begin(), cells.end());
    for (size_t q = 0; q < cells.size();) {
        const int64_t row = cells[q].first;
        T sum = data[cells[q].second];
        size_t e = q + 1;
        for (; e < cells.size() && cells[e].first == row; ++e) sum += data[cells[e].second];
        rk.add(ranked_value<V>(sum, table), static_cast<uint32_t>(slot[row]));
        q = e;
    }
    return true;
}
}  // namespace rank_detail

// CSC: data[nnz], indices[nnz] (row of each entry, each in 0..nrows-1),
// indptr[ncols+1] (offsets from 0, never decreasing); rows may be in any
// order within a column. group_of_cell[nrows]; reference < 0 or in
// 0..ngroups-1. Writes rank_sum, tie_sum and n_ranked (sizes above). Returns
// whether a ranked cell is NaN.
template <class T, class I>
bool csc_rank_sums_into(const T* data, const I* indices, const I* indptr, int64_t nrows,
                        int64_t ncols, const int32_t* group_of_cell, int ngroups, int reference,
                        bool lognorm, int n_threads, double* rank_sum, double* tie_sum,
                        int64_t* n_ranked) {
    using namespace rank_detail;
    const Slots slots = make_slots(group_of_cell, nrows, ngroups, reference);
    ranked_counts(slots, n_ranked);
    const double* table = lognorm ? detail::log1p_table() : nullptr;
    int64_t longest = 0;
    for (int64_t j = 0; j < ncols; ++j)
        longest = std::max<int64_t>(longest, static_cast<int64_t>(indptr[j + 1] - indptr[j]));
    const int team = team_size(n_threads);
    bool nan = false;
    with_rank_type<T>(lognorm, [&](auto v) {
        using V = decltype(v);
        auto rankers = make_rankers<V>(slots, team, static_cast<size_t>(std::min(longest, nrows)));
        std::vector<UnsortedColumn<T>> unsorted(static_cast<size_t>(team));
        const int32_t* slot = slots.slot_of_cell.data();
        int failed = 0;
#pragma omp parallel if (n_threads != 1) default(none)                                        \
    shared(data, indices, indptr, nrows, ncols, table, rankers, unsorted, slot, failed,        \
               rank_sum, tie_sum)
        {
            GeneRanker<V>& rk = rankers[static_cast<size_t>(omp_get_thread_num())];
            UnsortedColumn<T>& un = unsorted[static_cast<size_t>(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 16)
            for (int64_t j = 0; j < ncols; ++j) {
                if (!rank_column(rk, un, data, indices, indptr[j], indptr[j + 1], nrows, slot,
                                 table)) {
#pragma omp atomic write
                    failed = 1;
                    continue;
                }
                rk.finish(j, ncols, rank_sum, tie_sum);
            }
        }
        if (failed) throw std::bad_alloc();
        nan = any_nan(rankers);
    });
    return nan;
}

// CSR: data[nnz], indices[nnz] (column of each entry, never trusted),
// indptr[nrows+1] (offsets from 0, never decreasing); columns in any order
// within a row. Other arguments and results as csc_rank_sums_into; *nan is
// set to whether a ranked cell is NaN. scratch_bytes: the bound on the gene
// ranges' buffer (negative: kRankScratchBytes' rule).
//
// Returns -1, or the position of the first column index outside 0..ncols-1
// in storage order (positions indptr[0] .. indptr[nrows]-1, rows of no group
// too); the results are then not written.
//
// One pass counts each gene's entries (and checks the indices); then genes
// are taken in ranges whose entries fit in scratch_bytes: each thread copies
// its rows' entries of the range into the genes' buckets (a sorted row is
// read from where the previous range left it, an unsorted one whole), and the
// genes of the range are ranked from their buckets.
template <class T, class I>
int64_t csr_rank_sums_into(const T* data, const I* indices, const I* indptr, int64_t nrows,
                           int64_t ncols, const int32_t* group_of_cell, int ngroups,
                           int reference, bool lognorm, int n_threads, double* rank_sum,
                           double* tie_sum, int64_t* n_ranked, bool* nan,
                           int64_t scratch_bytes = -1) {
    using namespace rank_detail;
    *nan = false;
    const Slots slots = make_slots(group_of_cell, nrows, ngroups, reference);
    const int32_t* slot = slots.slot_of_cell.data();
    const double* table = lognorm ? detail::log1p_table() : nullptr;
    const int team = team_size(n_threads);
    const size_t nblocks = static_cast<size_t>(team);
    const size_t width = static_cast<size_t>(ncols);

    // Row blocks of about equal numbers of entries, one per thread.
    std::vector<int64_t> block_row(nblocks + 1, nrows);
    const int64_t first = indptr[0], total = static_cast<int64_t>(indptr[nrows]) - first;
    block_row[0] = 0;
    for (size_t b = 1; b < nblocks; ++b) {
        const int64_t target =
            first + static_cast<int64_t>(static_cast<__int128>(total) * static_cast<int64_t>(b) /
                                         static_cast<int64_t>(nblocks));
        block_row[b] = std::lower_bound(indptr, indptr + nrows + 1, target,
                                        [](I p, int64_t t) { return static_cast<int64_t>(p) < t; }) -
                       indptr;
        block_row[b] = std::max(block_row[b], block_row[b - 1]);
    }

    // Pass 1: entries per (block, gene) of ranked rows; which rows are sorted
    // (strictly increasing columns: no cell twice); the first bad index.
    std::vector<int64_t> count(nblocks * width, 0);
    std::vector<uint8_t> sorted_row(static_cast<size_t>(nrows), 1);
    std::vector<int64_t> bad(nblocks, -1);
#pragma omp parallel if (n_threads != 1) default(none) \
    shared(indices, indptr, ncols, slot, nblocks, width, block_row, count, sorted_row, bad)
    {
        const size_t nt = static_cast<size_t>(omp_get_num_threads());
        for (size_t b = static_cast<size_t>(omp_get_thread_num()); b < nblocks; b += nt) {
            int64_t* cnt = count.data() + b * width;
            for (int64_t r = block_row[b]; r < block_row[b + 1] && bad[b] < 0; ++r) {
                const int64_t e = indptr[r + 1];
                const bool ranked = slot[r] >= 0;
                int64_t prev = -1;
                bool inc = true;
                for (int64_t k = indptr[r]; k < e; ++k) {
                    const int64_t c = indices[k];
                    if (static_cast<uint64_t>(c) >= static_cast<uint64_t>(ncols)) {
                        bad[b] = k;
                        break;
                    }
                    inc = inc && c > prev;
                    prev = c;
                    if (ranked) ++cnt[c];
                }
                sorted_row[static_cast<size_t>(r)] = inc;
            }
        }
    }
    for (size_t b = 0; b < nblocks; ++b)
        if (bad[b] >= 0) return bad[b];

    ranked_counts(slots, n_ranked);
    // Ranges of genes and each gene's bucket within its range; count becomes
    // each block's write position in the bucket.
    std::vector<int64_t> gene_start(width), gene_size(width);
    std::vector<int64_t> range_start{0};
    int64_t longest = 0;
    for (size_t j = 0; j < width; ++j) {
        int64_t n = 0;
        for (size_t b = 0; b < nblocks; ++b) n += count[b * width + j];
        gene_size[j] = n;
        longest = std::max(longest, n);
    }
    bool any_unsorted = false;
    for (int64_t r = 0; r < nrows && !any_unsorted; ++r)
        any_unsorted = !sorted_row[static_cast<size_t>(r)] && slot[r] >= 0;
    const int64_t entry_bytes = static_cast<int64_t>(sizeof(Entry<T>));
    int64_t room = scratch_bytes / entry_bytes;
    if (scratch_bytes < 0) {
        int64_t ranked_rows = 0;
        for (int64_t r = 0; r < nrows; ++r) ranked_rows += slot[r] >= 0;
        room = std::max(kRankScratchBytes / entry_bytes, kRangeEntriesPerRow * ranked_rows);
    }
    room = std::max(room, longest);
    int64_t used = 0, most = 0;
    for (size_t j = 0; j < width; ++j) {
        if (used > 0 && used + gene_size[j] > room) {
            range_start.push_back(static_cast<int64_t>(j));
            used = 0;
        }
        gene_start[j] = used;
        for (size_t b = 0; b < nblocks; ++b) {
            const int64_t c = count[b * width + j];
            count[b * width + j] = used;
            used += c;
        }
        most = std::max(most, used);
    }
    range_start.push_back(ncols);
    std::vector<Entry<T>> buf;
    detail::reserve_huge(buf, static_cast<size_t>(most));  // scattered writes: fewer TLB misses
    buf.resize(static_cast<size_t>(most));
    std::vector<int64_t> last_row(any_unsorted ? nblocks * width : 0, -1);
    std::vector<int64_t> cursor(static_cast<size_t>(nrows));
    for (int64_t r = 0; r < nrows; ++r) cursor[static_cast<size_t>(r)] = indptr[r];
    const int64_t nranges = static_cast<int64_t>(range_start.size()) - 1;

    with_rank_type<T>(lognorm, [&](auto v) {
        using V = decltype(v);
        auto rankers = make_rankers<V>(slots, team, static_cast<size_t>(std::min(longest, nrows)));
        Entry<T>* out = buf.data();
#pragma omp parallel if (n_threads != 1) default(none)                                       \
    shared(data, indices, indptr, ncols, slot, table, nblocks, width, block_row, count,       \
               sorted_row, gene_start, gene_size, range_start, nranges, last_row, cursor, rankers, out,     \
               rank_sum, tie_sum)
        {
            const size_t nt = static_cast<size_t>(omp_get_num_threads());
            GeneRanker<V>& rk = rankers[static_cast<size_t>(omp_get_thread_num())];
            for (int64_t q = 0; q < nranges; ++q) {
                const int64_t j0 = range_start[static_cast<size_t>(q)];
                const int64_t j1 = range_start[static_cast<size_t>(q) + 1];
                for (size_t b = static_cast<size_t>(omp_get_thread_num()); b < nblocks; b += nt) {
                    int64_t* pos = count.data() + b * width;
                    int64_t* last = last_row.empty() ? nullptr : last_row.data() + b * width;
                    const int64_t rend = block_row[b + 1];
                    for (int64_t r = block_row[b]; r < rend; ++r) {
                        // The range's part of a row a few rows on: its start is
                        // not where the previous row's part ended.
                        if (r + kAhead < rend) {
                            const int64_t k = cursor[static_cast<size_t>(r + kAhead)];
                            __builtin_prefetch(indices + k);
                            __builtin_prefetch(indices + k + 16);
                            __builtin_prefetch(data + k);
                            __builtin_prefetch(data + k + 16);
                        }
                        const int32_t s = slot[r];
                        if (s < 0) continue;
                        const uint32_t us = static_cast<uint32_t>(s);
                        const int64_t e = indptr[r + 1];
                        if (sorted_row[static_cast<size_t>(r)]) {
                            int64_t k = cursor[static_cast<size_t>(r)];
                            for (; k < e; ++k) {
                                const int64_t c = indices[k];
                                if (c >= j1) break;
                                out[pos[c]++] = Entry<T>{data[k], us};
                            }
                            cursor[static_cast<size_t>(r)] = k;
                            continue;
                        }
                        for (int64_t k = indptr[r]; k < e; ++k) {
                            const int64_t c = indices[k];
                            if (c < j0 || c >= j1) continue;
                            if (last[c] == r) {
                                // The cell's sum so far is the gene's last entry
                                // written; it moves on, a zero stays behind.
                                Entry<T>& before = out[pos[c] - 1];
                                out[pos[c]++] = Entry<T>{before.value + data[k], us};
                                before.value = T(0);
                            } else {
                                last[c] = r;
                                out[pos[c]++] = Entry<T>{data[k], us};
                            }
                        }
                    }
                }
#pragma omp barrier
#pragma omp for schedule(dynamic, 8)
                for (int64_t j = j0; j < j1; ++j) {
                    const Entry<T>* e = out + gene_start[static_cast<size_t>(j)];
                    const Entry<T>* end = e + gene_size[static_cast<size_t>(j)];
                    for (; e < end; ++e) rk.add(ranked_value<V>(e->value, table), e->slot);
                    rk.finish(j, ncols, rank_sum, tie_sum);
                }
            }
        }
        *nan = any_nan(rankers);
    });
    return -1;
}

// Dense: X[nrows * ncols], C order; each element is a stored value (a zero
// joins the zeros, NaN is NaN). Other arguments and results as
// csc_rank_sums_into. Each thread takes blocks of adjacent genes and copies
// their nonzero values of ranked cells, row by row, into one bucket per gene.
template <class T>
bool dense_rank_sums_into(const T* X, int64_t nrows, int64_t ncols,
                          const int32_t* group_of_cell, int ngroups, int reference, bool lognorm,
                          int n_threads, double* rank_sum, double* tie_sum, int64_t* n_ranked,
                          int64_t scratch_bytes = kRankScratchBytes) {
    using namespace rank_detail;
    const Slots slots = make_slots(group_of_cell, nrows, ngroups, reference);
    ranked_counts(slots, n_ranked);
    const int32_t* slot = slots.slot_of_cell.data();
    const double* table = lognorm ? detail::log1p_table() : nullptr;
    const int team = team_size(n_threads);
    // Genes per block: a cache line of each row when the buckets fit.
    const int64_t per_gene = std::max<int64_t>(nrows, 1) * static_cast<int64_t>(sizeof(Entry<T>));
    const int64_t span = std::clamp<int64_t>(scratch_bytes / team / per_gene, 1,
                                             64 / static_cast<int64_t>(sizeof(T)));
    const int64_t nspans = (ncols + span - 1) / span;
    std::vector<std::vector<Entry<T>>> buckets(static_cast<size_t>(team));
    for (auto& b : buckets) b.resize(static_cast<size_t>(span * nrows));
    bool nan = false;
    with_rank_type<T>(lognorm, [&](auto v) {
        using V = decltype(v);
        auto rankers = make_rankers<V>(slots, team, static_cast<size_t>(nrows));
#pragma omp parallel if (n_threads != 1) default(none) \
    shared(X, nrows, ncols, slot, table, span, nspans, buckets, rankers, rank_sum, tie_sum)
        {
            const size_t t = static_cast<size_t>(omp_get_thread_num());
            GeneRanker<V>& rk = rankers[t];
            Entry<T>* out = buckets[t].data();
            int64_t filled[64];
#pragma omp for schedule(dynamic, 1)
            for (int64_t q = 0; q < nspans; ++q) {
                const int64_t j0 = q * span, w = std::min(span, ncols - j0);
                for (int64_t c = 0; c < w; ++c) filled[c] = c * nrows;
                for (int64_t r = 0; r < nrows; ++r) {
                    const int32_t s = slot[r];
                    if (s < 0) continue;
                    const T* row = X + r * ncols + j0;
                    for (int64_t c = 0; c < w; ++c)
                        if (row[c] != T(0)) out[filled[c]++] = Entry<T>{row[c], static_cast<uint32_t>(s)};
                }
                for (int64_t c = 0; c < w; ++c) {
                    for (const Entry<T>* e = out + c * nrows; e < out + filled[c]; ++e)
                        rk.add(ranked_value<V>(e->value, table), e->slot);
                    rk.finish(j0 + c, ncols, rank_sum, tie_sum);
                }
            }
        }
        nan = any_nan(rankers);
    });
    return nan;
}

// The same kernels returning their results (sizes above); a CSR matrix with a
// bad column index gives bad_index >= 0 and no sums.
namespace rank_detail {
inline RankSums rank_sums_shaped(int64_t ncols, int ngroups, int reference) {
    RankSums out;
    const size_t cells = detail::group_result_length(ngroups, ncols);
    out.rank_sum.assign(cells, 0.0);
    out.tie_sum.assign(reference < 0 ? static_cast<size_t>(ncols) : cells, 0.0);
    out.n_ranked.assign(static_cast<size_t>(ngroups), 0);
    return out;
}
}  // namespace rank_detail

template <class T, class I>
RankSums csc_rank_sums(const T* data, const I* indices, const I* indptr, int64_t nrows,
                       int64_t ncols, const int32_t* group_of_cell, int ngroups, int reference,
                       bool lognorm, int n_threads) {
    RankSums out = rank_detail::rank_sums_shaped(ncols, ngroups, reference);
    out.nan = csc_rank_sums_into(data, indices, indptr, nrows, ncols, group_of_cell, ngroups,
                                 reference, lognorm, n_threads, out.rank_sum.data(),
                                 out.tie_sum.data(), out.n_ranked.data());
    return out;
}

template <class T, class I>
RankSums csr_rank_sums(const T* data, const I* indices, const I* indptr, int64_t nrows,
                       int64_t ncols, const int32_t* group_of_cell, int ngroups, int reference,
                       bool lognorm, int n_threads, int64_t scratch_bytes = -1) {
    RankSums out = rank_detail::rank_sums_shaped(ncols, ngroups, reference);
    out.bad_index = csr_rank_sums_into(data, indices, indptr, nrows, ncols, group_of_cell,
                                       ngroups, reference, lognorm, n_threads,
                                       out.rank_sum.data(), out.tie_sum.data(),
                                       out.n_ranked.data(), &out.nan, scratch_bytes);
    return out;
}

template <class T>
RankSums dense_rank_sums(const T* X, int64_t nrows, int64_t ncols, const int32_t* group_of_cell,
                         int ngroups, int reference, bool lognorm, int n_threads,
                         int64_t scratch_bytes = kRankScratchBytes) {
    RankSums out = rank_detail::rank_sums_shaped(ncols, ngroups, reference);
    out.nan = dense_rank_sums_into(X, nrows, ncols, group_of_cell, ngroups, reference, lognorm,
                                   n_threads, out.rank_sum.data(), out.tie_sum.data(),
                                   out.n_ranked.data(), scratch_bytes);
    return out;
}

}  // namespace korva
