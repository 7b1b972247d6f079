// The sums by group behind csr_col_sum_by_group and dense_col_sum_by_group
// (csr_sum_by_group.hpp): rows grouped by code, the per-entry job of the
// column-block schedule, and whole groups as units of work.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include <omp.h>

#include "../sparse.hpp"
#include "csr_column_blocks.hpp"
#include "csr_common.hpp"

namespace korva {
namespace csr_detail {

// A stored value as the statistics use it: widened, then its log1p when a
// table (detail::log1p_table()) is given; std::log1p's bits either way.
template <class T>
inline double transformed(T x, const double* log1p_table) {
    const double v = static_cast<double>(x);
    return log1p_table ? detail::log1p_lookup(v, log1p_table) : v;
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
}  // namespace korva
