// The _csr extension module: per-gene kernels that read cell-major (CSR) and
// dense matrices in place, and the threaded overdispersion score.
#include <pybind11/pybind11.h>

// As in _accel.cpp: the one CPython 3.12 export that CPython 3.13 lacks is a
// weak reference, so that the module loads under another interpreter far
// enough for pybind11's version check to report the mismatch.
#pragma weak _PyThreadState_UncheckedGet

#include "bind_csr.hpp"
#include "binding_rules.hpp"

PYBIND11_MODULE(_csr, m) {
    m.doc() =
        "Per-gene statistics of cell-major matrices (CSR or dense C order), read in place.\n"
        "\n"
        "Each function computes what its CSC counterpart in korva._accel computes\n"
        "(col_mean_var, col_sum_by_group) on the same matrix, with nrows = len(indptr) - 1\n"
        "(or X.shape[0]), for every thread count with the same bits. How close to the CSC\n"
        "functions on X.tocsc():\n"
        "- csr_col_sum_by_group, and the counts: bit-identical (every column's values are\n"
        "  added in row order, the CSC storage order);\n"
        "- csr_col_mean_var: bit-identical when nnz + nrows < max(2**18, 16 * ncols);\n"
        "  larger matrices are read in row tiles merged pairwise, and differ by rounding\n"
        "  only (tested: within 1e-12 relative).\n"
        "A dense X gives exactly the results of the CSR matrix of its nonzero elements\n"
        "(nnz and n_expr count nonzero elements).\n"
        "\n"
        "indices and indptr are read in place when both are int32 or both int64. Rows may\n"
        "be unsorted (sorted rows are read faster). Group codes outside 0..ngroups-1 put a\n"
        "cell in no group. A malformed matrix raises RuntimeError and nothing is returned.\n"
        "\n"
        "csr_col_sum_by_group and dense_col_sum_by_group with sumsq=False skip the sums of\n"
        "squares (None in their place); the sums and counts are the same bits. With\n"
        "check_counts=True the same pass tests every stored value (data[:indptr[-1]], or\n"
        "every element of X) and raises ValueError after it if one is negative or NaN.\n"
        "\n"
        "overdispersion is korva._accel.overdispersion over n_threads threads: the same\n"
        "checks, errors and bits for every thread count.";
    korva_bind::register_csr(m);
}
