// The _native extension module: per-gene statistics of cell-major matrices
// read in place, rank sums per group, the threaded overdispersion score, and
// anndata's sparse matrices in Zarr stores.
#include "module.hpp"

// PYBIND11_MODULE defines the function the interpreter calls when the module is first imported.
// The name _native must equal the file name of the built extension, or the import finds no init
// function. The body only sets the docstring and runs the registration functions; a C++ exception
// thrown in it makes the import fail with ImportError.
PYBIND11_MODULE(_native, m) {
    // One string literal made of adjacent pieces, so each text line needs its own \n and a comma
    // between pieces would break it. Callers read the shared contract here: argument order, thread
    // counts, error types and how closely results agree. A change to a default or an error in a
    // register function has to be matched in this text.
    m.doc() =
        "Native statistics of cell-major matrices in memory and of sparse matrices on disk.\n"
        "\n"
        "Flags come in one order: lognorm=False, then n_threads=0 (0: OpenMP's current\n"
        "default team size). Results are the same bits for every thread count.\n"
        "\n"
        "In memory, CSR or dense C order, read in place: each function computes what its\n"
        "CSC counterpart in korva._accel computes (col_mean_var, col_sum_by_group) on the\n"
        "same matrix, with nrows = len(indptr) - 1 (or X.shape[0]). How close to the CSC\n"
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
        "csr_rank_sums, csc_rank_sums and dense_rank_sums give the rank sums and tie terms of\n"
        "the Wilcoxon rank-sum test per group and gene, each group against the rest or\n"
        "against a reference group: exact, the same bits for each layout of one matrix.\n"
        "\n"
        "csr_qc_cells and dense_qc_cells give per-cell sums (quality control, row totals);\n"
        "csr_scale_rows and dense_scale_rows divide each row's values in place.\n"
        "\n"
        "csr_gram and csc_gram add the Gram matrix and column sums of selected genes to\n"
        "arrays of the caller's; csr_project and csc_project project the cells onto\n"
        "loading vectors (principal components).\n"
        "\n"
        "csr_col_stats, csc_col_stats and dense_col_stats give per-group, per-gene sums\n"
        "and squared deviations of a function of the values (expm1, clipped values).\n"
        "\n"
        "csr_subset_columns and csr_subset_rows copy the kept columns or rows of a CSR (or\n"
        "CSC) matrix into new arrays, SciPy's subset byte for byte.\n"
        "\n"
        "umap_layout lays out a weighted graph as UMAP does, the same bits for every\n"
        "thread count.\n"
        "\n"
        "overdispersion is korva._accel.overdispersion over n_threads threads: the same\n"
        "checks, errors and bits for every thread count.\n"
        "\n"
        "On disk: ZarrSparse opens an anndata sparse matrix (CSR or CSC) in a Zarr store\n"
        "and streams it through the gene statistics in blocks, never loading it whole;\n"
        "read_array reads one whole 1-D array. A damaged or unsupported store raises\n"
        "ZarrError (a ValueError).";
    // Each call adds its functions to m, and a register function that is not called here leaves
    // its names out of the Python module without any build error.
    korva_bind::register_csr(m);
    korva_bind::register_overdispersion_threaded(m);
    // pybind11 writes a function's signature when def runs, so a class has to be registered before
    // functions whose signatures should show its Python name.
    korva_bind::register_zarr(m);
    korva_bind::register_rank(m);
    korva_bind::register_qc(m);
    // The two gram functions registered here return None and change arrays of the caller's, unlike
    // the projections beside them, which return a new array.
    korva_bind::register_pca(m);
    korva_bind::register_umap(m);
    korva_bind::register_col_stats(m);
    korva_bind::register_subset(m);
}
