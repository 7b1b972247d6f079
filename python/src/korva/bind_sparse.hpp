// Bindings of the sparse expression-matrix kernels.
#pragma once

#include <korva/sparse.hpp>

#include <type_traits>

#include "binding_rules.hpp"

namespace korva_bind {

// Checks NumPy sparse-matrix arrays, runs the korva kernels on them with the interpreter lock
// released, and returns the results as tuples. Each binding follows one path: convert the index
// arrays, compare their lengths with the stated shape, test the offsets, then confirm that the
// data reach as far as the offsets claim. Only then does ValueArray::visit hand a typed pointer to
// the lambda that calls the kernel. The order matters, because each check relies on the ones
// before it and the kernels get raw pointers without array lengths. The bindings share no state,
// and register_sparse puts them in the module.
static py::tuple col_mean_var(py::array data, py::array indptr, int64_t nrows, int n_threads,
                              bool lognorm) {
    auto ptr = index_array(indptr);
    // The null test comes first because the other two tests use the array. Refusing an empty array
    // keeps ncols at 0 or more: an indptr of [0, 2, 5] has size 3 and gives ncols = 2.
    if (!ptr || ptr.ndim() != 1 || ptr.size() == 0)
        fail("indptr must be a 1-D integer array of length ncols+1");
    const int64_t ncols = static_cast<int64_t>(ptr.size()) - 1;
    check_thread_request(n_threads);

    const ValueArray values(data);
    const int64_t nnz_end = check_offsets(ptr.data(), ncols + 1, "indptr", false);
    check_holds(values.size(), nnz_end, "data", "indptr");

    return values.visit([&](const auto* vals) {
        korva::ColStats stats;
        // Only the kernel call runs without the lock. The result lands in a variable outside the
        // inner lambda, so that to_numpy creates its Python objects after the lock is held again.
        stats = without_gil([&] {
            return korva::csc_col_mean_var(vals, ptr.data(), ncols, nrows, n_threads, lognorm);
        });
        return py::make_tuple(to_numpy(stats.mean), to_numpy(stats.var), to_numpy(stats.nnz));
    });
}

// CSC -> CSR. The counting pass of the kernel tests every row index; a bad
// one comes back as its position and is reported here with the lock held.
static py::tuple csc_to_csr(py::array data, py::array indices, py::array indptr, int64_t nrows,
                            int64_t ncols) {
    auto idx = index_array(indices);
    auto ptr = index_array(indptr);
    // Both conversions must be confirmed before any size() or data() call below.
    require_converted(idx, "indices", "an integer array (convertible to int64)");
    require_converted(ptr, "indptr", "an integer array (convertible to int64)");
    const ValueArray values(data);

    check_not_negative(nrows, "nrows");
    check_not_negative(ncols, "ncols");
    const int64_t nptr = static_cast<int64_t>(ptr.size());
    // ncols >= 0 here; ncols + 1 is formed unsigned, as INT64_MAX + 1 overflows.
    if (nptr <= ncols)
        fail("indptr has " + std::to_string(nptr) + " elements but needs ncols+1 = " +
             std::to_string(static_cast<uint64_t>(ncols) + 1));
    const int64_t nnz = check_offsets(ptr.data(), ncols + 1, "indptr", true);
    check_holds(values.size(), nnz, "data", "indptr");
    check_holds(static_cast<int64_t>(idx.size()), nnz, "indices", "indptr");

    return values.visit([&](const auto* vals) -> py::tuple {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(vals)>>;
        // Stays -1 unless the kernel meets a bad row index. Zero is a valid position, hence the
        // test for bad >= 0 below.
        int64_t bad = -1;
        korva::CsxArrays<T, int64_t> csr;
        csr = without_gil([&] {
            return korva::csc_to_csr(vals, idx.data(), ptr.data(), nrows, ncols, &bad);
        });
        // Checks the single element at the reported position: bad = 7 gives the range 7 to 8.
        if (bad >= 0) check_index_range(idx.data(), bad, bad + 1, nrows, "indices", "nrows");
        return py::make_tuple(to_numpy(csr.data), to_numpy(csr.indices), to_numpy(csr.indptr));
    });
}

// Unlike csc_to_csr, this kernel has no way to report a bad index, so the row indices are checked
// in a separate pass before it starts.
static py::tuple col_sum_by_group(py::array data, py::array indptr, py::array indices,
                                  int64_t nrows, int64_t ncols, py::array group_of_cell,
                                  int ngroups, bool lognorm, int n_threads) {
    auto ptr = index_array(indptr);
    auto idx = index_array(indices);
    auto groups = code_array(group_of_cell);
    if (!ptr || static_cast<int64_t>(ptr.size()) - 1 != ncols)
        fail("indptr must have length ncols+1");
    if (!groups || static_cast<int64_t>(groups.size()) != nrows)
        fail("group_of_cell must have length nrows");
    check_thread_request(n_threads);
    require_converted(idx, "indices", "an integer array (convertible to int64)");
    const ValueArray values(data);

    // An empty indptr passes the length check with ncols = -1. A negative
    // ngroups with ncols > 0 fails the kernel's allocation (std::length_error);
    // with ncols = 0 it would ask for a result of negative shape.
    check_not_negative(ncols, "ncols");
    if (ngroups < 0 && ncols == 0)
        fail("ngroups = " + std::to_string(ngroups) + " must not be negative");
    const int64_t nnz_end = check_offsets(ptr.data(), ncols + 1, "indptr", false);
    check_holds(values.size(), nnz_end, "data", "indptr");
    check_holds(static_cast<int64_t>(idx.size()), nnz_end, "indices", "indptr");
    // Starts at the first offset, not at 0, since entries before it belong to no column. Reading
    // that offset is sound because ncols >= 0 and the exact length test leave at least one element
    // in indptr.
    check_index_range(idx.data(), ptr.data()[0], nnz_end, nrows, "indices", "nrows");

    return values.visit([&](const auto* vals) {
        korva::GroupStats stats;
        stats = without_gil([&] {
            return korva::csc_col_sum_by_group(vals, ptr.data(), idx.data(), nrows, ncols,
                                               groups.data(), ngroups, lognorm, n_threads);
        });
        return py::make_tuple(to_numpy(stats.sum, stats.ngroups, stats.ngenes),
                              to_numpy(stats.sumsq, stats.ngroups, stats.ngenes),
                              to_numpy(stats.n_expr, stats.ngroups, stats.ngenes));
    });
}

// Two-group means of a CSR matrix. The kernel's summing pass tests every gene
// index; a bad one comes back as its position and is reported here.
static py::tuple subsample_de_rank(py::array data, py::array indptr, py::array indices,
                                   int64_t nrows, int64_t ngenes, py::array membership,
                                   bool lognorm) {
    auto ptr = index_array(indptr);
    auto idx = index_array(indices);
    auto member = code_array(membership);
    if (!ptr || static_cast<int64_t>(ptr.size()) - 1 != nrows)
        fail("indptr must have length nrows+1 (CSR cell-major)");
    // Also rules out a negative nrows: an empty indptr passes the test above with nrows = -1, but
    // no array has size -1.
    if (!member || static_cast<int64_t>(member.size()) != nrows)
        fail("membership must have length nrows");
    require_converted(idx, "indices", "an integer array (convertible to int64)");
    const ValueArray values(data);

    const int64_t nnz_end = check_offsets(ptr.data(), nrows + 1, "indptr", false);
    check_holds(values.size(), nnz_end, "data", "indptr");
    check_holds(static_cast<int64_t>(idx.size()), nnz_end, "indices", "indptr");

    return values.visit([&](const auto* vals) {
        int64_t bad = -1;
        korva::DERank rank;
        rank = without_gil([&] {
            return korva::subsample_de_rank(vals, ptr.data(), idx.data(), nrows, ngenes,
                                            member.data(), lognorm, &bad);
        });
        if (bad >= 0) check_index_range(idx.data(), bad, bad + 1, ngenes, "indices", "ngenes");
        return py::make_tuple(to_numpy(rank.meanA), to_numpy(rank.meanB), to_numpy(rank.lfc),
                              rank.nA, rank.nB);
    });
}

static void register_sparse(py::module_& m) {
    m.def("col_mean_var", &col_mean_var, py::arg("data"), py::arg("indptr"), py::arg("nrows"),
          py::arg("n_threads") = 0, py::arg("lognorm") = false);
    // pybind11 pairs these names with the C++ parameters by position. Here indices precedes
    // indptr, while the other bindings that take both have them the other way round; a swap would
    // compile and exchange the two arrays for keyword callers.
    m.def("csc_to_csr", &csc_to_csr, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("nrows"), py::arg("ncols"));
    m.def("col_sum_by_group", &col_sum_by_group, py::arg("data"), py::arg("indptr"),
          py::arg("indices"), py::arg("nrows"), py::arg("ncols"), py::arg("group_of_cell"),
          py::arg("ngroups"), py::arg("lognorm") = false, py::arg("n_threads") = 0);
    // lognorm defaults to true here, but to false in col_mean_var and col_sum_by_group.
    m.def("subsample_de_rank", &subsample_de_rank, py::arg("data"), py::arg("indptr"),
          py::arg("indices"), py::arg("nrows"), py::arg("ngenes"), py::arg("membership"),
          py::arg("lognorm") = true);
}

}  // namespace korva_bind
