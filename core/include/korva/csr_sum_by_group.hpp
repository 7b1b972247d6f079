// Per-group sums, sums of squares and stored entries per column of a matrix
// stored by rows, CSR or dense (the forms, and what every row-major kernel
// keeps to: csr.hpp).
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
#pragma once

#include <cstdint>
#include <vector>

#include <omp.h>

#include "detail/csr_groups.hpp"
#include "sparse.hpp"

namespace korva {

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

// Dense kernels: X[nrows * ncols], C order. They give the CSR kernels' results
// on the CSR matrix of X's nonzero elements (NaN is nonzero, -0.0 is zero), bit
// for bit: the same entries in the same order.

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
