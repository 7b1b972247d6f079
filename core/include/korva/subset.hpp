// Subsets of a compressed sparse matrix's rows or columns, copied into new
// arrays: what SciPy's fancy indexing with an ascending index array (or a
// boolean mask) gives, threaded.
//
// CSR form: values[nnz], indices[nnz] (column of each value), indptr[nrows+1]
// from 0, never decreasing. The same kernels subset a CSC matrix, whose columns
// are the CSR rows of its transpose: csr_subset_rows then keeps columns, and
// csr_subset_columns keeps rows.
//
// Values are copied as they are, bytes and all (T is any trivially copyable
// type of the value's size, see Raw); the stored entries of each kept row stay
// in their stored order, explicit zeros and duplicates included. Output
// positions come from a prefix sum over rows, so the arrays are the same bits
// for every thread count.
//
// The output arrays are sized by the kernel's first pass: alloc(nnz) is called
// once, on the calling thread between the passes (outside any parallel region,
// so it may throw), and returns the pair (T* values, I* indices) of nnz
// elements each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "parallel.hpp"

namespace korva {

// A stored value of N bytes, moved as it is, whatever its dtype.
template <size_t N>
struct Raw {
    unsigned char bytes[N];
};

// Keeps the columns j with keep[j] (ncols of them); kept column j becomes
// column (number of kept columns before j). indices must lie in 0..ncols-1.
// out_indptr: nrows+1 elements.
template <class T, class I, class Alloc>
void csr_subset_columns(const T* values, const I* indices, const I* indptr, int64_t nrows,
                        const bool* keep, int64_t ncols, int n_threads, I* out_indptr,
                        Alloc&& alloc) {
    static_assert(std::is_trivially_copyable_v<T>);
    // Old column -> new column, or -1 for a dropped one.
    std::vector<I> column(static_cast<size_t>(ncols));
    I next = 0;
    for (int64_t j = 0; j < ncols; ++j) column[static_cast<size_t>(j)] = keep[j] ? next++ : I(-1);
    const I* col = column.data();

    // Pass 1: kept entries per row.
    out_indptr[0] = 0;
    parallel_for_column_blocks(nrows, n_threads, [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r) {
            const int64_t b = static_cast<int64_t>(indptr[r + 1]);
            int64_t n = 0;
            for (int64_t k = static_cast<int64_t>(indptr[r]); k < b; ++k)
                n += col[indices[k]] >= 0;
            out_indptr[r + 1] = static_cast<I>(n);
        }
    });
    // At most indptr[nrows], so the sums fit in I.
    for (int64_t r = 0; r < nrows; ++r) out_indptr[r + 1] += out_indptr[r];

    const std::pair<T*, I*> out = alloc(static_cast<int64_t>(out_indptr[nrows]));
    T* const out_values = out.first;
    I* const out_indices = out.second;

    // Pass 2: copy. A row that keeps every entry takes its values in one block.
    parallel_for_column_blocks(nrows, n_threads, [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r) {
            const int64_t a = static_cast<int64_t>(indptr[r]);
            const int64_t b = static_cast<int64_t>(indptr[r + 1]);
            int64_t d = static_cast<int64_t>(out_indptr[r]);
            if (static_cast<int64_t>(out_indptr[r + 1]) - d == b - a) {
                if (b > a)
                    std::memcpy(out_values + d, values + a, static_cast<size_t>(b - a) * sizeof(T));
                for (int64_t k = a; k < b; ++k) out_indices[d + (k - a)] = col[indices[k]];
                continue;
            }
            for (int64_t k = a; k < b; ++k) {
                const I c = col[indices[k]];
                if (c < 0) continue;
                out_indices[d] = c;
                out_values[d] = values[k];
                ++d;
            }
        }
    });
}

// Keeps the rows r with keep[r] (nrows of them), in order; every column index
// is kept as it is. out_indptr: (number of kept rows)+1 elements.
template <class T, class I, class Alloc>
void csr_subset_rows(const T* values, const I* indices, const I* indptr, int64_t nrows,
                     const bool* keep, int n_threads, I* out_indptr, Alloc&& alloc) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::vector<int64_t> rows;
    for (int64_t r = 0; r < nrows; ++r)
        if (keep[r]) rows.push_back(r);
    const int64_t n = static_cast<int64_t>(rows.size());
    const int64_t* row = rows.data();

    // At most indptr[nrows], so the sums fit in I.
    out_indptr[0] = 0;
    for (int64_t i = 0; i < n; ++i)
        out_indptr[i + 1] = static_cast<I>(out_indptr[i] + (indptr[row[i] + 1] - indptr[row[i]]));

    const std::pair<T*, I*> out = alloc(static_cast<int64_t>(out_indptr[n]));
    T* const out_values = out.first;
    I* const out_indices = out.second;

    parallel_for_column_blocks(n, n_threads, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            const int64_t a = static_cast<int64_t>(indptr[row[i]]);
            const int64_t len = static_cast<int64_t>(indptr[row[i] + 1]) - a;
            const int64_t d = static_cast<int64_t>(out_indptr[i]);
            if (len == 0) continue;
            std::memcpy(out_values + d, values + a, static_cast<size_t>(len) * sizeof(T));
            std::memcpy(out_indices + d, indices + a, static_cast<size_t>(len) * sizeof(I));
        }
    });
}

}  // namespace korva
