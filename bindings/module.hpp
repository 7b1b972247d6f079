// What every source of korva's extension modules starts with: pybind11, the
// weak CPython reference below, and the registration functions each module
// source calls.
#pragma once

#include <pybind11/pybind11.h>

// The only CPython 3.12 export these modules need that CPython 3.13 lacks. A
// weak reference lets the dynamic loader map a module under another
// interpreter, so that the module's own version check runs and reports the
// mismatch. A symbol stays weak in the linked module only if every object
// file refers to it weakly, so every source includes this header.
#pragma weak _PyThreadState_UncheckedGet

namespace korva_bind {

// korva._accel, in the order of its function table.
void register_sparse(pybind11::module_& m);  // col_mean_var, csc_to_csr, col_sum_by_group, subsample_de_rank
void register_stats(pybind11::module_& m);   // markers_one_vs_rest, overdispersion
void register_order(pybind11::module_& m);   // viewer_cell_order

// korva._native.
void register_csr(pybind11::module_& m);  // the CSR and dense per-gene statistics
void register_overdispersion_threaded(pybind11::module_& m);  // overdispersion(..., n_threads)
void register_zarr(pybind11::module_& m);  // ZarrSparse, ZarrError, read_array
void register_rank(pybind11::module_& m);  // csr_rank_sums, csc_rank_sums, dense_rank_sums
void register_qc(pybind11::module_& m);    // csr_qc_cells, dense_qc_cells, csc_row_sums, *_scale_rows
void register_pca(pybind11::module_& m);   // csr_gram, csc_gram, csr_project, csc_project
void register_umap(pybind11::module_& m);  // umap_layout
void register_col_stats(pybind11::module_& m);  // csr_col_stats, csc_col_stats, dense_col_stats
void register_subset(pybind11::module_& m);  // csr_subset_columns, csr_subset_rows

}  // namespace korva_bind
