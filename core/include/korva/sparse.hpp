// Kernels over a compressed sparse cells-by-genes expression matrix.
//
// CSC form: data[nnz] stored values, indices[nnz] row of each value,
// indptr[ncols+1] offsets (column j owns positions indptr[j] .. indptr[j+1]-1).
// Stored zeros are entries like any other. Values are widened to double before
// any arithmetic. Structural checks of the arrays are done once by the caller
// (the Python bindings); kernels assume well-formed input as documented above
// each of them.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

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

}  // namespace korva
