// Kernels over a compressed sparse cells-by-genes expression matrix.
//
// CSC form: data[nnz] stored values, indices[nnz] row of each value,
// indptr[ncols+1] offsets (column j owns positions indptr[j] .. indptr[j+1]-1).
// Stored zeros are entries like any other. Values are widened to double before
// any arithmetic. Structural checks of the arrays are done once by the caller
// (the Python bindings); kernels assume well-formed input as documented above
// each of them. Kernels that read every index in a pass of their own anyway
// test it there and report the first bad one instead.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "parallel.hpp"

namespace korva {

// ---------------------------------------------------------------------------
// Column mean and variance

struct ColStats {
    std::vector<double> mean;   // [ncols] mean over nrows cells
    std::vector<double> var;    // [ncols] variance (divisor nrows-1, or nrows)
    std::vector<int64_t> nnz;   // [ncols] stored entries, explicit zeros included
};

// Per-column mean, variance and stored-entry count of a CSC matrix, counting
// cells without a stored entry as zeros.
//
//   data[indptr[ncols]], indptr[ncols+1] with 0 <= indptr[0] <= ... <= indptr[ncols]
//   indices[indptr[ncols]]  row of each value, read only when depth is given
//   depth[nrows]            optional per-row divisor: v * depthScale / depth[row]
//   lognorm                 use log1p of each (scaled) value
//   population              divisor nrows (true) or nrows - 1 (false)
//
// Two passes over each column's stored values (the transformed value is
// recomputed rather than buffered); implicit zeros add (mean*mean)*z in one
// term. Cost O(nnz + ncols), independent of nrows. Parallel over columns.
template <class T>
ColStats csc_col_mean_var(const T* data, const int64_t* indptr, int64_t ncols, int64_t nrows,
                          int n_threads, bool lognorm, const int64_t* indices = nullptr,
                          const double* depth = nullptr, double depthScale = 1.0,
                          bool population = false) {
    ColStats out;
    out.mean.assign(static_cast<size_t>(ncols), 0.0);
    out.var.assign(static_cast<size_t>(ncols), 0.0);
    out.nnz.assign(static_cast<size_t>(ncols), 0);

    // nrows is the caller's number and may be anything; the integer
    // differences below wrap (two's complement) instead of overflowing.
    auto minus = [](int64_t x, int64_t y) {
        return static_cast<int64_t>(static_cast<uint64_t>(x) - static_cast<uint64_t>(y));
    };
    const double rows = static_cast<double>(nrows);
    const double divisor = population ? rows : static_cast<double>(minus(nrows, 1));
    double* mean_out = out.mean.data();
    double* var_out = out.var.data();
    int64_t* nnz_out = out.nnz.data();

    auto value = [&](int64_t k) {
        double v = static_cast<double>(data[k]);
        if (depth) v = v * depthScale / depth[indices[k]];
        if (lognorm) v = std::log1p(v);
        return v;
    };

    parallel_for_columns(ncols, n_threads, [&](int64_t j) {
        const int64_t a = indptr[j], b = indptr[j + 1];
        double sum = 0.0;
        for (int64_t k = a; k < b; ++k) sum += value(k);
        const double mean = sum / rows;
        double ss = 0.0;
        for (int64_t k = a; k < b; ++k) {
            const double d = value(k) - mean;
            ss += d * d;
        }
        const int64_t z = minus(nrows, b - a);
        const double zero_part = (mean * mean) * static_cast<double>(z);
        mean_out[j] = mean;
        var_out[j] = divisor > 0 ? (zero_part + ss) / divisor : 0.0;
        nnz_out[j] = b - a;
    });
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

// Per group g and column j: sum, sum of squares and count of the stored
// entries of column j whose row (cell) has group code g. Rows with a code
// outside 0..ngroups-1 belong to no group and are skipped.
//
//   data[indptr[ncols]], indices[indptr[ncols]]  row of each value
//   indptr[ncols+1] with 0 <= indptr[0] <= ... <= indptr[ncols]
//   group_of_cell[row]  for every row index stored in indices
//   nrows               accepted for symmetry with the other kernels, not read
//   lognorm             use log1p of each value
//
// ngroups * ncols is taken as an unsigned size, so a negative product fails
// the allocation with std::length_error before anything is read (as does a
// product beyond 64 bits). One pass
// over the stored entries, parallel over columns: each column's slots are
// written by one thread in storage order, so results do not depend on the
// team size.
template <class T>
GroupStats csc_col_sum_by_group(const T* data, const int64_t* indptr, const int64_t* indices,
                                int64_t nrows, int64_t ncols, const int* group_of_cell,
                                int ngroups, bool lognorm, int n_threads) {
    (void)nrows;
    GroupStats out;
    out.ngroups = static_cast<int64_t>(ngroups);
    out.ngenes = ncols;
    if (out.ngroups > 0 && ncols > INT64_MAX / out.ngroups)
        throw std::length_error("csc_col_sum_by_group: ngroups * ncols is too large");
    const size_t sz = static_cast<size_t>(out.ngroups * ncols);
    out.sum.assign(sz, 0.0);
    out.sumsq.assign(sz, 0.0);
    out.n_expr.assign(sz, 0.0);

    double* sum = out.sum.data();
    double* sumsq = out.sumsq.data();
    double* n_expr = out.n_expr.data();

    parallel_for_columns(ncols, n_threads, [&](int64_t j) {
        const int64_t b = indptr[j + 1];
        for (int64_t p = indptr[j]; p < b; ++p) {
            const int g = group_of_cell[indices[p]];
            if (g < 0 || g >= ngroups) continue;
            double v = static_cast<double>(data[p]);
            if (lognorm) v = std::log1p(v);
            const int64_t k = static_cast<int64_t>(g) * ncols + j;
            sum[k] += v;
            sumsq[k] += v * v;
            n_expr[k] += 1.0;
        }
    });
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
//   data[nnz], indices[nnz] row of each value, nnz = indptr[ncols]
//   indptr[ncols+1] with indptr[0] == 0 and never decreasing; nrows, ncols >= 0
//
// The counting pass reads every row index and tests it against 0..nrows-1.
// On the first one outside, nothing further is read or written: its position
// is stored in *bad_entry and an empty record is returned, or std::out_of_range
// is thrown when bad_entry is null. *bad_entry is left alone otherwise.
// Time O(nnz + nrows + ncols); working memory one cursor per row.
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
    out.indptr.assign(static_cast<size_t>(nrows) + 1, I(0));

    I* rowptr = out.indptr.data();
    for (int64_t k = 0; k < nnz; ++k) {
        const int64_t r = static_cast<int64_t>(indices[k]);
        if (r < 0 || r >= nrows) {
            if (!bad_entry) throw std::out_of_range("csc_to_csr: row index out of range");
            *bad_entry = k;
            return CsxArrays<T, I>{};
        }
        ++rowptr[r + 1];
    }
    for (int64_t i = 0; i < nrows; ++i) rowptr[i + 1] += rowptr[i];

    std::vector<I> next(rowptr, rowptr + nrows);
    T* out_data = out.data.data();
    I* out_indices = out.indices.data();
    for (int64_t j = 0; j < ncols; ++j) {
        const int64_t b = static_cast<int64_t>(indptr[j + 1]);
        for (int64_t k = static_cast<int64_t>(indptr[j]); k < b; ++k) {
            const int64_t dst = static_cast<int64_t>(next[static_cast<size_t>(indices[k])]++);
            out_data[dst] = data[k];
            out_indices[dst] = static_cast<I>(j);
        }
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

// Per-gene means of two groups of cells of a CSR (cell-major) matrix and their
// difference. membership[r] == 0 puts cell r in group A, a positive code in
// group B, a negative code in neither. Means are over all cells of a group
// (cells without a stored entry count as 0), taken as sum * (1 / max(n, 1)),
// so an empty group has means 0.
//
//   data[indptr[nrows]], indices[indptr[nrows]]  gene of each value
//   indptr[nrows+1] with 0 <= indptr[0] <= ... <= indptr[nrows]
//   lognorm             use log1p of each value
//
// A negative ngenes fails the allocation with std::length_error before any
// entry is read. Every gene index, those of skipped cells included, is tested
// against 0..ngenes-1 in the same pass that sums the values: on the first one
// outside, nothing further is read or written, its position is stored in
// *bad_entry and an empty record is returned (std::out_of_range is thrown when
// bad_entry is null); *bad_entry is left alone otherwise.
template <class T>
DERank subsample_de_rank(const T* data, const int64_t* indptr, const int64_t* indices,
                         int64_t nrows, int64_t ngenes, const int* membership, bool lognorm,
                         int64_t* bad_entry = nullptr) {
    std::vector<double> sumA(static_cast<size_t>(ngenes), 0.0);
    std::vector<double> sumB(static_cast<size_t>(ngenes), 0.0);
    int64_t nA = 0, nB = 0;
    const uint64_t genes = static_cast<uint64_t>(ngenes);

    for (int64_t r = 0; r < nrows; ++r) {
        const int m = membership[r];
        const int64_t a = indptr[r], b = indptr[r + 1];
        if (m < 0) {
            for (int64_t k = a; k < b; ++k) {
                if (static_cast<uint64_t>(indices[k]) >= genes) {
                    if (!bad_entry) throw std::out_of_range("subsample_de_rank: gene index out of range");
                    *bad_entry = k;
                    return DERank{};
                }
            }
            continue;
        }
        double* target;
        if (m == 0) {
            ++nA;
            target = sumA.data();
        } else {
            ++nB;
            target = sumB.data();
        }
        for (int64_t k = a; k < b; ++k) {
            const int64_t g = indices[k];
            if (static_cast<uint64_t>(g) >= genes) {
                if (!bad_entry) throw std::out_of_range("subsample_de_rank: gene index out of range");
                *bad_entry = k;
                return DERank{};
            }
            double v = static_cast<double>(data[k]);
            if (lognorm) v = std::log1p(v);
            target[g] += v;
        }
    }

    DERank out;
    out.nA = nA;
    out.nB = nB;
    out.meanA.resize(static_cast<size_t>(ngenes));
    out.meanB.resize(static_cast<size_t>(ngenes));
    out.lfc.resize(static_cast<size_t>(ngenes));
    const double invA = 1.0 / static_cast<double>(std::max<int64_t>(nA, 1));
    const double invB = 1.0 / static_cast<double>(std::max<int64_t>(nB, 1));
    for (int64_t g = 0; g < ngenes; ++g) {
        const double ma = sumA[g] * invA;
        const double mb = sumB[g] * invB;
        out.meanA[g] = ma;
        out.meanB[g] = mb;
        out.lfc[g] = ma - mb;
    }
    return out;
}

}  // namespace korva
