// Kernels over a compressed sparse cells-by-genes expression matrix.
//
// CSC form: data[nnz] stored values, indices[nnz] row of each value,
// indptr[ncols+1] offsets (column j owns positions indptr[j] .. indptr[j+1]-1).
// Stored zeros are entries like any other. Values are widened to double before
// any arithmetic. Structural checks of the arrays are done once by the caller
// (the Python bindings); kernels assume well-formed input as documented above
// each of them. Kernels that read every index in a pass of their own anyway
// test it there and report the first bad one instead.
//
// Index arrays (indptr, indices) are read at their own width: every kernel is a
// template on the index type I (int32_t or int64_t); all index arithmetic is
// done in int64_t. Each kernel comes in two forms: *_into writes into buffers
// the caller owns (the bindings hand it freshly allocated NumPy arrays), and
// the plain form returns a record of vectors.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <math.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "parallel.hpp"

namespace korva {

// ---------------------------------------------------------------------------
// Shared pieces

namespace detail {

// X, in a context that does not take part in template argument deduction (so
// a null pointer can be passed for an optional index array).
template <class X>
struct same {
    using type = X;
};

// Count data are almost all small non-negative integers; their log1p comes
// from this table, filled once (thread-safe static initialisation) by the
// same std::log1p that every other value goes through.
constexpr int kLog1pTable = 2048;

inline const double* log1p_table() {
    static const std::array<double, kLog1pTable> table = [] {
        // Called through a volatile pointer: the compiler would otherwise
        // fill the table at compile time with its own, correctly rounded
        // log1p, which differs in the last bit from the library's for some
        // k (2, 13, 47, ...). The table must hold what the library returns.
        double (*volatile library_log1p)(double) = ::log1p;
        std::array<double, kLog1pTable> t{};
        for (int k = 0; k < kLog1pTable; ++k)
            t[static_cast<size_t>(k)] = library_log1p(static_cast<double>(k));
        return t;
    }();
    return table.data();
}

// Whether v is one of the exact integers 1 .. kLog1pTable-1 whose log1p the
// table holds, at position i (set either way, meaningful only when true).
// Everything else (0 and -0, whose sign the table's entry for 0 would lose,
// fractions, negatives, NaN, infinities, large values) is computed.
// The test needs no conversion to an integer: for 0 <= v < 2^52, t = v + 2^52
// is v rounded to an integer, held in the low bits of t's representation, and
// t - 2^52 == v exactly when v is that integer. Every other v (negative,
// NaN, infinite, 2^52 or more) leaves those bits outside 1 .. kLog1pTable-1.
inline bool log1p_in_table(double v, uint64_t& i) {
    constexpr double kShift = 4503599627370496.0;  // 2^52
    constexpr uint64_t kShiftBits = 0x4330000000000000;
    const double t = v + kShift;
    uint64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    i = bits - kShiftBits;
    return i - 1 < static_cast<uint64_t>(kLog1pTable - 1) && t - kShift == v;
}

// std::log1p(v), bit for bit. The table is the common case (counts).
inline double log1p_lookup(double v, const double* table) {
    uint64_t i;
    if (__builtin_expect(log1p_in_table(v, i), 1)) return table[i];
    return std::log1p(v);
}

// The element count of a result of n elements of E, refused the way a
// std::vector of that size would be refused (std::length_error), so that a
// size too large or negative fails alike whoever allocates the result.
template <class E>
size_t checked_length(int64_t n) {
    if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(PTRDIFF_MAX) / sizeof(E))
        throw std::length_error("cannot create std::vector larger than max_size()");
    return static_cast<size_t>(n);
}

// ngroups * ncols elements of double (the per-group results), with a product
// beyond 64 bits refused instead of wrapped into a small allocation.
inline size_t group_result_length(int64_t ngroups, int64_t ncols) {
    if ((ngroups < 0 || ncols < 0) && ngroups != 0 && ncols != 0)
        return checked_length<double>(-1);
    if (ngroups > 0 && ncols > INT64_MAX / ngroups)
        throw std::length_error("csc_col_sum_by_group: ngroups * ncols is too large");
    return checked_length<double>(ngroups * ncols);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Column mean and variance

struct ColStats {
    std::vector<double> mean;   // [ncols] mean over nrows cells
    std::vector<double> var;    // [ncols] variance (divisor nrows-1, or nrows)
    std::vector<int64_t> nnz;   // [ncols] stored entries, explicit zeros included
};

namespace detail {

// Value of stored position k as the column statistics see it.
template <class T, class I, bool Depth, bool Log>
struct ColValue {
    const T* data;
    const I* indices;
    const double* depth;
    double depthScale;
    const double* table;

    double operator()(int64_t k) const {
        double v = static_cast<double>(data[k]);
        if constexpr (Depth) v = v * depthScale / depth[indices[k]];
        if constexpr (Log) v = log1p_lookup(v, table);
        return v;
    }
};

// Which of two NaN operands an addition passes on (and so the NaN's sign) is
// the compiler's choice and differs between the W-wide and the single-column
// code; a NaN result is therefore stored as the one quiet NaN, so that it does
// not depend on the lane a column ran in (and so on the thread count).
inline double canonical_nan(double v) {
    return v == v ? v : std::numeric_limits<double>::quiet_NaN();
}

// Mean and variance of W columns cols[0..W-1] at once. Each column's sum is
// a chain of dependent additions in storage order; running W chains side by
// side (their common length first, then each column's tail) keeps the adder
// busy while every column keeps its own order of additions.
template <int W, class I, class Value>
void mean_var_columns(const Value& value, const I* indptr, const int64_t* cols, int64_t nrows,
                      double rows, double divisor, double* mean_out, double* var_out) {
    int64_t a[W], n[W];
    int64_t common = INT64_MAX;
    for (int c = 0; c < W; ++c) {
        a[c] = static_cast<int64_t>(indptr[cols[c]]);
        n[c] = static_cast<int64_t>(indptr[cols[c] + 1]) - a[c];
        common = std::min(common, n[c]);
    }
    double sum[W], mean[W], ss[W];
    for (int c = 0; c < W; ++c) sum[c] = 0.0;
    for (int64_t k = 0; k < common; ++k)
        for (int c = 0; c < W; ++c) sum[c] += value(a[c] + k);
    for (int c = 0; c < W; ++c) {
        for (int64_t k = common; k < n[c]; ++k) sum[c] += value(a[c] + k);
        mean[c] = sum[c] / rows;
        ss[c] = 0.0;
    }
    for (int64_t k = 0; k < common; ++k) {
        for (int c = 0; c < W; ++c) {
            const double d = value(a[c] + k) - mean[c];
            ss[c] += d * d;
        }
    }
    for (int c = 0; c < W; ++c) {
        for (int64_t k = common; k < n[c]; ++k) {
            const double d = value(a[c] + k) - mean[c];
            ss[c] += d * d;
        }
        // nrows is the caller's number and may be anything; the difference
        // wraps (two's complement) instead of overflowing.
        const int64_t z = static_cast<int64_t>(static_cast<uint64_t>(nrows) -
                                               static_cast<uint64_t>(n[c]));
        const double zero_part = (mean[c] * mean[c]) * static_cast<double>(z);
        const int64_t j = cols[c];
        mean_out[j] = canonical_nan(mean[c]);
        var_out[j] = canonical_nan(divisor > 0 ? (zero_part + ss[c]) / divisor : 0.0);
    }
}

// Columns per group in mean_var_columns.
constexpr int kColumnLanes = 8;

// The columns [lo, hi) of one thread. Neighbouring genes differ wildly in
// how many cells express them, so neighbouring columns have little common
// length; the block's columns are therefore grouped in order of length
// (nearly all of the work then runs W chains wide). The order is kept in
// nnz_out[lo, hi) itself, the block's own slots, which get their counts
// once every column is done.
template <class I, class Value>
void mean_var_block(const Value& value, const I* indptr, int64_t lo, int64_t hi, int64_t nrows,
                    double rows, double divisor, double* mean_out, double* var_out,
                    int64_t* nnz_out) {
    constexpr int W = kColumnLanes;
    int64_t* order = nnz_out + lo;
    const auto len = [indptr](int64_t j) {
        return static_cast<int64_t>(indptr[j + 1]) - static_cast<int64_t>(indptr[j]);
    };
    for (int64_t j = lo; j < hi; ++j) order[j - lo] = j;
    std::sort(order, order + (hi - lo), [&](int64_t x, int64_t y) {
        const int64_t lx = len(x), ly = len(y);
        return lx != ly ? lx < ly : x < y;
    });
    int64_t i = 0;
    for (; i + W <= hi - lo; i += W)
        mean_var_columns<W>(value, indptr, order + i, nrows, rows, divisor, mean_out, var_out);
    for (; i < hi - lo; ++i)
        mean_var_columns<1>(value, indptr, order + i, nrows, rows, divisor, mean_out, var_out);
    for (int64_t j = lo; j < hi; ++j) nnz_out[j] = len(j);
}

}  // namespace detail

// Per-column mean, variance and stored-entry count of a CSC matrix, counting
// cells without a stored entry as zeros.
//
//   data[indptr[ncols]], indptr[ncols+1] with 0 <= indptr[0] <= ... <= indptr[ncols]
//   indices[indptr[ncols]]  row of each value, read only when depth is given
//   depth[nrows]            optional per-row divisor: v * depthScale / depth[row]
//   lognorm                 use log1p of each (scaled) value
//   population              divisor nrows (true) or nrows - 1 (false)
//   mean_out, var_out, nnz_out  [ncols] each, every element written
//
// Two passes over each column's stored values (the transformed value is
// recomputed rather than buffered); implicit zeros add (mean*mean)*z in one
// term. Cost O(nnz + ncols), independent of nrows. Parallel over columns.
template <class T, class I>
void csc_col_mean_var_into(const T* data, const I* indptr, int64_t ncols, int64_t nrows,
                           int n_threads, bool lognorm, double* mean_out, double* var_out,
                           int64_t* nnz_out, const typename detail::same<I>::type* indices = nullptr,
                           const double* depth = nullptr, double depthScale = 1.0,
                           bool population = false) {
    const double rows = static_cast<double>(nrows);
    const double divisor =
        population ? rows
                   : static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(nrows) - 1u));
    const double* table = lognorm ? detail::log1p_table() : nullptr;

    auto run = [&](const auto& value) {
        parallel_for_column_blocks(ncols, n_threads, [&](int64_t lo, int64_t hi) {
            detail::mean_var_block(value, indptr, lo, hi, nrows, rows, divisor, mean_out,
                                   var_out, nnz_out);
        });
    };
    if (depth) {
        if (lognorm) run(detail::ColValue<T, I, true, true>{data, indices, depth, depthScale, table});
        else run(detail::ColValue<T, I, true, false>{data, indices, depth, depthScale, table});
    } else {
        if (lognorm) run(detail::ColValue<T, I, false, true>{data, indices, depth, depthScale, table});
        else run(detail::ColValue<T, I, false, false>{data, indices, depth, depthScale, table});
    }
}

template <class T, class I>
ColStats csc_col_mean_var(const T* data, const I* indptr, int64_t ncols, int64_t nrows,
                          int n_threads, bool lognorm, const typename detail::same<I>::type* indices = nullptr,
                          const double* depth = nullptr, double depthScale = 1.0,
                          bool population = false) {
    ColStats out;
    out.mean.assign(static_cast<size_t>(ncols), 0.0);
    out.var.assign(static_cast<size_t>(ncols), 0.0);
    out.nnz.assign(static_cast<size_t>(ncols), 0);
    csc_col_mean_var_into(data, indptr, ncols, nrows, n_threads, lognorm, out.mean.data(),
                          out.var.data(), out.nnz.data(), indices, depth, depthScale, population);
    return out;
}

// ---------------------------------------------------------------------------
// Per-group column sums

struct GroupStats {
    std::vector<double> sum;     // [ngroups * ngenes] sum of values, element g * ngenes + j
    std::vector<double> sumsq;   // [ngroups * ngenes] sum of squared values
    std::vector<double> n_expr;  // [ngroups * ngenes] stored entries (explicit zeros included)
    int64_t ngroups = 0;
    int64_t ngenes = 0;
};

namespace detail {

// Group counts up to this many are summed in per-thread accumulators on the
// stack (3 x kLocalGroupSlots doubles, a few columns at a time) and written
// out once per column; larger ones accumulate in the result itself.
constexpr int kLocalGroupSlots = 1024;
constexpr int kGroupLanes = 4;

// Sums of W columns cols[0..W-1] into accumulators s, q, n of W * ngroups
// slots (column c's group g at c * ngroups + g), then out to the results.
// A slot starts at 0.0 and gets its column's values in storage order, as the
// result element itself would; the count is kept as an integer, which is
// exact where 1.0 added again and again is (below 2^53).
template <int W, class T, class I, bool Log>
void group_sum_columns(const T* data, const I* indptr, const I* indices, const int* group_of_cell,
                       int ngroups, int64_t ncols, const int64_t* cols, const double* table,
                       double* s, double* q, int64_t* n, double* sum, double* sumsq,
                       double* n_expr) {
    const size_t slots = static_cast<size_t>(W) * static_cast<size_t>(ngroups);
    std::fill(s, s + slots, 0.0);
    std::fill(q, q + slots, 0.0);
    std::fill(n, n + slots, int64_t(0));
    int64_t a[W], len[W];
    int64_t common = INT64_MAX;
    for (int c = 0; c < W; ++c) {
        a[c] = static_cast<int64_t>(indptr[cols[c]]);
        len[c] = static_cast<int64_t>(indptr[cols[c] + 1]) - a[c];
        common = std::min(common, len[c]);
    }
    const auto add = [&](int c, int64_t p) {
        const int g = group_of_cell[indices[p]];
        if (static_cast<unsigned>(g) >= static_cast<unsigned>(ngroups)) return;
        double v = static_cast<double>(data[p]);
        if constexpr (Log) v = log1p_lookup(v, table);
        const size_t k = static_cast<size_t>(c) * static_cast<size_t>(ngroups) +
                         static_cast<size_t>(g);
        s[k] += v;
        q[k] += v * v;
        n[k] += 1;
    };
    for (int64_t k = 0; k < common; ++k)
        for (int c = 0; c < W; ++c) add(c, a[c] + k);
    for (int c = 0; c < W; ++c)
        for (int64_t k = common; k < len[c]; ++k) add(c, a[c] + k);
    for (int c = 0; c < W; ++c) {
        for (int g = 0; g < ngroups; ++g) {
            const size_t from = static_cast<size_t>(c) * static_cast<size_t>(ngroups) +
                                static_cast<size_t>(g);
            const int64_t to = static_cast<int64_t>(g) * ncols + cols[c];
            sum[to] = s[from];
            sumsq[to] = q[from];
            n_expr[to] = static_cast<double>(n[from]);
        }
    }
}

template <class T, class I, bool Log>
void group_sum_block(const T* data, const I* indptr, const I* indices, const int* group_of_cell,
                     int ngroups, int64_t ncols, int64_t lo, int64_t hi, const double* table,
                     double* sum, double* sumsq, double* n_expr) {
    if (static_cast<int64_t>(ngroups) * kGroupLanes <= kLocalGroupSlots) {
        double s[kLocalGroupSlots], q[kLocalGroupSlots];
        int64_t n[kLocalGroupSlots];
        constexpr int W = kGroupLanes;
        int64_t cols[W];
        int64_t j = lo;
        for (; j + W <= hi; j += W) {
            for (int c = 0; c < W; ++c) cols[c] = j + c;
            group_sum_columns<W, T, I, Log>(data, indptr, indices, group_of_cell, ngroups, ncols,
                                            cols, table, s, q, n, sum, sumsq, n_expr);
        }
        for (; j < hi; ++j)
            group_sum_columns<1, T, I, Log>(data, indptr, indices, group_of_cell, ngroups, ncols,
                                            &j, table, s, q, n, sum, sumsq, n_expr);
        return;
    }
    // Many groups: straight into the result slots of this block's columns.
    for (int64_t g = 0; g < ngroups; ++g) {
        std::fill(sum + g * ncols + lo, sum + g * ncols + hi, 0.0);
        std::fill(sumsq + g * ncols + lo, sumsq + g * ncols + hi, 0.0);
        std::fill(n_expr + g * ncols + lo, n_expr + g * ncols + hi, 0.0);
    }
    for (int64_t j = lo; j < hi; ++j) {
        const int64_t b = static_cast<int64_t>(indptr[j + 1]);
        for (int64_t p = static_cast<int64_t>(indptr[j]); p < b; ++p) {
            const int g = group_of_cell[indices[p]];
            if (static_cast<unsigned>(g) >= static_cast<unsigned>(ngroups)) continue;
            double v = static_cast<double>(data[p]);
            if constexpr (Log) v = log1p_lookup(v, table);
            const int64_t k = static_cast<int64_t>(g) * ncols + j;
            sum[k] += v;
            sumsq[k] += v * v;
            n_expr[k] += 1.0;
        }
    }
}

}  // namespace detail

// Per group g and column j: sum, sum of squares and count of the stored
// entries of column j whose row (cell) has group code g. Rows with a code
// outside 0..ngroups-1 belong to no group and are skipped.
//
//   data[indptr[ncols]], indices[indptr[ncols]]  row of each value
//   indptr[ncols+1] with 0 <= indptr[0] <= ... <= indptr[ncols]
//   group_of_cell[row]  for every row index stored in indices
//   nrows               accepted for symmetry with the other kernels, not read
//   lognorm             use log1p of each value
//   sum, sumsq, n_expr  [ngroups * ncols] each (element g * ncols + j), every
//                       element written; ngroups >= 0, ncols >= 0
//
// One pass over the stored entries, parallel over columns: each column's
// slots are written by one thread in storage order, so results do not depend
// on the team size.
template <class T, class I>
void csc_col_sum_by_group_into(const T* data, const I* indptr, const I* indices, int64_t nrows,
                               int64_t ncols, const int* group_of_cell, int ngroups, bool lognorm,
                               int n_threads, double* sum, double* sumsq, double* n_expr) {
    (void)nrows;
    const double* table = lognorm ? detail::log1p_table() : nullptr;
    parallel_for_column_blocks(ncols, n_threads, [&](int64_t lo, int64_t hi) {
        if (lognorm)
            detail::group_sum_block<T, I, true>(data, indptr, indices, group_of_cell, ngroups,
                                                ncols, lo, hi, table, sum, sumsq, n_expr);
        else
            detail::group_sum_block<T, I, false>(data, indptr, indices, group_of_cell, ngroups,
                                                 ncols, lo, hi, table, sum, sumsq, n_expr);
    });
}

// The same as a record. ngroups * ncols is checked first: a negative product
// or one beyond 64 bits fails with std::length_error before anything is read.
template <class T, class I>
GroupStats csc_col_sum_by_group(const T* data, const I* indptr, const I* indices, int64_t nrows,
                                int64_t ncols, const int* group_of_cell, int ngroups,
                                bool lognorm, int n_threads) {
    GroupStats out;
    out.ngroups = static_cast<int64_t>(ngroups);
    out.ngenes = ncols;
    const size_t sz = detail::group_result_length(out.ngroups, ncols);
    out.sum.resize(sz);
    out.sumsq.resize(sz);
    out.n_expr.resize(sz);
    csc_col_sum_by_group_into(data, indptr, indices, nrows, ncols, group_of_cell, ngroups,
                              lognorm, n_threads, out.sum.data(), out.sumsq.data(),
                              out.n_expr.data());
    return out;
}

// ---------------------------------------------------------------------------
// CSC to CSR conversion

namespace detail {

// Gives v room for n elements without touching it and, on Linux, asks for
// transparent huge pages over that room. A scatter to random positions of a
// large array then misses the TLB far less often (about twice as fast for
// gigabyte-sized results when huge pages are on "madvise", as is common).
// Purely advisory: nothing changes when the request is refused.
template <class V>
void reserve_huge(V& v, size_t n) {
    v.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t(1) << 21;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(v.data());
    const uintptr_t end = begin + n * sizeof(typename V::value_type);
    const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    if (n * sizeof(typename V::value_type) >= 2 * kHuge && first < end)
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
}

// Rows per block of the blocked scatter: the rows of one block keep one
// output cache line each of values and of column indices in flight, which
// then stay in the L2 cache instead of being evicted between two writes.
constexpr int64_t kScatterRows = 4096;

}  // namespace detail

// An owning compressed sparse matrix. nrows and ncols are the matrix's shape
// whichever axis is compressed; indptr has one element more than the
// compressed axis and indices index the other axis.
template <class T, class I>
struct CsxArrays {
    std::vector<T> data;
    std::vector<I> indices;
    std::vector<I> indptr;
    int64_t nrows = 0;
    int64_t ncols = 0;
};

// Re-compresses a CSC matrix by rows (a stable counting sort of the stored
// entries by row). Within a row, entries come in increasing column order and
// entries sharing a (row, column) keep their storage order; nothing is merged
// or dropped, and values are copied unchanged in their own type.
//
//   data[nnz], indices[nnz] row of each value (type I), nnz = indptr[ncols]
//   indptr[ncols+1] with indptr[0] == 0 and never decreasing; nrows, ncols >= 0
//   out_data[nnz], out_indices[nnz], out_indptr[nrows+1]  (index type O)
//
// The counting pass reads every row index and tests it against 0..nrows-1.
// On the first one outside, nothing further is read or written: its position
// is stored in *bad_entry and false is returned (the outputs then hold
// nothing of use); true otherwise, *bad_entry left alone.
//
// The scatter writes each entry to the next free slot of its row. When every
// column's rows never decrease (SciPy's canonical form), it goes one block of
// kScatterRows rows at a time, each column resuming where the previous block
// left it: the same writes in the same order per row, but only one block's
// rows are written to at a time. Otherwise it scatters in one sweep.
// Time O(nnz + nrows + ncols * blocks); working memory one cursor per row and,
// blocked, one per column.
template <class T, class I, class O>
bool csc_to_csr_into(const T* data, const I* indices, const I* indptr, int64_t nrows,
                     int64_t ncols, T* out_data, O* out_indices, O* out_indptr,
                     int64_t* bad_entry) {
    std::fill(out_indptr, out_indptr + nrows + 1, O(0));
    bool sorted = true;
    for (int64_t j = 0; j < ncols; ++j) {
        const int64_t b = static_cast<int64_t>(indptr[j + 1]);
        int64_t prev = 0;
        for (int64_t k = static_cast<int64_t>(indptr[j]); k < b; ++k) {
            const int64_t r = static_cast<int64_t>(indices[k]);
            if (r < 0 || r >= nrows) {
                *bad_entry = k;
                return false;
            }
            sorted &= r >= prev;
            prev = r;
            ++out_indptr[r + 1];
        }
    }
    for (int64_t i = 0; i < nrows; ++i) out_indptr[i + 1] += out_indptr[i];

    std::vector<int64_t> next(out_indptr, out_indptr + nrows);
    int64_t* cursor = next.data();
    auto scatter = [&](int64_t j, int64_t k) {
        const int64_t dst = cursor[indices[k]]++;
        out_data[dst] = data[k];
        out_indices[dst] = static_cast<O>(j);
    };
    if (!sorted || nrows <= detail::kScatterRows) {
        for (int64_t j = 0; j < ncols; ++j) {
            const int64_t b = static_cast<int64_t>(indptr[j + 1]);
            for (int64_t k = static_cast<int64_t>(indptr[j]); k < b; ++k) scatter(j, k);
        }
        return true;
    }
    std::vector<int64_t> pos(indptr, indptr + ncols);
    for (int64_t r1 = detail::kScatterRows;; r1 += detail::kScatterRows) {
        const bool last = r1 >= nrows;
        for (int64_t j = 0; j < ncols; ++j) {
            const int64_t b = static_cast<int64_t>(indptr[j + 1]);
            int64_t k = pos[static_cast<size_t>(j)];
            if (last) {
                for (; k < b; ++k) scatter(j, k);
            } else {
                for (; k < b && static_cast<int64_t>(indices[k]) < r1; ++k) scatter(j, k);
            }
            pos[static_cast<size_t>(j)] = k;
        }
        if (last) break;
    }
    return true;
}

// The same as a record, with index type I in and out. On a bad row index,
// its position goes to *bad_entry and an empty record is returned, or
// std::out_of_range is thrown when bad_entry is null.
template <class T, class I>
CsxArrays<T, I> csc_to_csr(const T* data, const I* indices, const I* indptr, int64_t nrows,
                           int64_t ncols, int64_t* bad_entry = nullptr) {
    const int64_t nnz = static_cast<int64_t>(indptr[ncols]);
    CsxArrays<T, I> out;
    out.nrows = nrows;
    out.ncols = ncols;
    detail::reserve_huge(out.data, static_cast<size_t>(nnz));
    detail::reserve_huge(out.indices, static_cast<size_t>(nnz));
    out.data.resize(static_cast<size_t>(nnz));
    out.indices.resize(static_cast<size_t>(nnz));
    out.indptr.resize(static_cast<size_t>(nrows) + 1);
    int64_t bad = -1;
    if (!csc_to_csr_into(data, indices, indptr, nrows, ncols, out.data.data(), out.indices.data(),
                         out.indptr.data(), &bad)) {
        if (!bad_entry) throw std::out_of_range("csc_to_csr: row index out of range");
        *bad_entry = bad;
        return CsxArrays<T, I>{};
    }
    return out;
}

// ---------------------------------------------------------------------------
// Two-group ranking

struct DERank {
    std::vector<double> meanA;  // [ngenes] mean over the cells of group A
    std::vector<double> meanB;  // [ngenes] mean over the cells of group B
    std::vector<double> lfc;    // [ngenes] meanA - meanB
    int64_t nA = 0;             // cells with code 0
    int64_t nB = 0;             // cells with a positive code
};

namespace detail {

// Position of the first index in idx[a..b) outside 0..bound-1, or -1. The
// common case (none) is a branch-free sweep.
template <class I>
int64_t first_out_of_range(const I* idx, int64_t a, int64_t b, uint64_t bound) {
    bool any = false;
    for (int64_t k = a; k < b; ++k)
        any |= static_cast<uint64_t>(static_cast<int64_t>(idx[k])) >= bound;
    if (!any) return -1;
    for (int64_t k = a; k < b; ++k)
        if (static_cast<uint64_t>(static_cast<int64_t>(idx[k])) >= bound) return k;
    return -1;
}

template <bool Log, class T, class I>
bool de_rank_sums(const T* data, const I* indptr, const I* indices, int64_t nrows,
                  int64_t ngenes, const int* membership, double* sumA, double* sumB,
                  int64_t* nA_out, int64_t* nB_out, int64_t* bad_entry) {
    const double* table = Log ? log1p_table() : nullptr;
    const uint64_t genes = static_cast<uint64_t>(ngenes);
    int64_t nA = 0, nB = 0;
    for (int64_t r = 0; r < nrows; ++r) {
        const int m = membership[r];
        const int64_t a = static_cast<int64_t>(indptr[r]), b = static_cast<int64_t>(indptr[r + 1]);
        const int64_t bad = first_out_of_range(indices, a, b, genes);
        if (bad >= 0) {
            *bad_entry = bad;
            return false;
        }
        if (m < 0) continue;
        double* target;
        if (m == 0) {
            ++nA;
            target = sumA;
        } else {
            ++nB;
            target = sumB;
        }
        for (int64_t k = a; k < b; ++k) {
            double v = static_cast<double>(data[k]);
            if constexpr (Log) v = log1p_lookup(v, table);
            target[indices[k]] += v;
        }
    }
    *nA_out = nA;
    *nB_out = nB;
    return true;
}

}  // namespace detail

// Per-gene means of two groups of cells of a CSR (cell-major) matrix and their
// difference. membership[r] == 0 puts cell r in group A, a positive code in
// group B, a negative code in neither. Means are over all cells of a group
// (cells without a stored entry count as 0), taken as sum * (1 / max(n, 1)),
// so an empty group has means 0.
//
//   data[indptr[nrows]], indices[indptr[nrows]]  gene of each value
//   indptr[nrows+1] with 0 <= indptr[0] <= ... <= indptr[nrows]
//   lognorm             use log1p of each value
//   meanA, meanB, lfc   [ngenes] each, every element written (the sums are
//                       gathered in meanA and meanB, then scaled in place)
//
// Every gene index, those of skipped cells included, is tested against
// 0..ngenes-1 row by row before the row is summed: on the first one outside,
// nothing further is read, its position is stored in *bad_entry and false is
// returned (the outputs then hold nothing of use); true otherwise, with the
// group sizes in *nA and *nB.
template <class T, class I>
bool subsample_de_rank_into(const T* data, const I* indptr, const I* indices, int64_t nrows,
                            int64_t ngenes, const int* membership, bool lognorm, double* meanA,
                            double* meanB, double* lfc, int64_t* nA, int64_t* nB,
                            int64_t* bad_entry) {
    std::fill(meanA, meanA + ngenes, 0.0);
    std::fill(meanB, meanB + ngenes, 0.0);
    const bool ok =
        lognorm ? detail::de_rank_sums<true>(data, indptr, indices, nrows, ngenes, membership,
                                             meanA, meanB, nA, nB, bad_entry)
                : detail::de_rank_sums<false>(data, indptr, indices, nrows, ngenes, membership,
                                              meanA, meanB, nA, nB, bad_entry);
    if (!ok) return false;
    const double invA = 1.0 / static_cast<double>(std::max<int64_t>(*nA, 1));
    const double invB = 1.0 / static_cast<double>(std::max<int64_t>(*nB, 1));
    for (int64_t g = 0; g < ngenes; ++g) {
        const double ma = meanA[g] * invA;
        const double mb = meanB[g] * invB;
        meanA[g] = ma;
        meanB[g] = mb;
        lfc[g] = ma - mb;
    }
    return true;
}

// The same as a record. A negative ngenes fails with std::length_error before
// any entry is read; a bad gene index goes to *bad_entry with an empty record
// returned, or std::out_of_range is thrown when bad_entry is null.
template <class T, class I>
DERank subsample_de_rank(const T* data, const I* indptr, const I* indices, int64_t nrows,
                         int64_t ngenes, const int* membership, bool lognorm,
                         int64_t* bad_entry = nullptr) {
    const size_t n = detail::checked_length<double>(ngenes);
    DERank out;
    out.meanA.resize(n);
    out.meanB.resize(n);
    out.lfc.resize(n);
    int64_t bad = -1;
    if (!subsample_de_rank_into(data, indptr, indices, nrows, ngenes, membership, lognorm,
                                out.meanA.data(), out.meanB.data(), out.lfc.data(), &out.nA,
                                &out.nB, &bad)) {
        if (!bad_entry) throw std::out_of_range("subsample_de_rank: gene index out of range");
        *bad_entry = bad;
        return DERank{};
    }
    return out;
}

}  // namespace korva
