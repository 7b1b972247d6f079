// Per-gene kernels over a cells-by-genes matrix stored by rows: CSR (cell-major)
// and dense C-order. They compute what the CSC kernels of sparse.hpp compute,
// read straight from the row-major storage, with no conversion:
// - csr_mean_var.hpp: mean, variance and stored entries per column
//   (csr_col_mean_var, dense_col_mean_var);
// - csr_sum_by_group.hpp: sums, sums of squares and stored entries per group
//   and column (csr_col_sum_by_group, dense_col_sum_by_group).
//
// CSR form: data[nnz] stored values, indices[nnz] column of each value,
// indptr[nrows+1] offsets (row i owns positions indptr[i] .. indptr[i+1]-1),
// indices and indptr both int32 or both int64. Stored zeros are entries like
// any other. A dense matrix stands for the CSR matrix of its nonzero elements
// (NaN is nonzero): zeros are neither counted nor summed.
//
// Nothing depends on the thread count: the work is split in ways fixed by the
// matrix, and every result is added up in one fixed order.
//
// Kernels never read or write outside their arrays given the preconditions
// stated above each; column indices are never trusted.
#pragma once

#include "csr_mean_var.hpp"
#include "csr_sum_by_group.hpp"
