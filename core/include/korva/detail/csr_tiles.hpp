// The tiled mean and variance behind csr_col_mean_var and dense_col_mean_var
// (csr_mean_var.hpp): row tiles fixed by the matrix, the two passes over a
// part's tiles and their merges, and the walk over a range of stored entries.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include <omp.h>

#include "../sparse.hpp"
#include "csr_common.hpp"

namespace korva {
namespace csr_detail {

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
}  // namespace korva
