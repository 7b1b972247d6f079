// Bindings of the sparse expression-matrix kernels.
//
// Index arrays are read at their own width (SciPy's int32 or int64, see
// IndexArray); results are NumPy arrays allocated with the lock held, before
// the kernel runs, and filled by it in place.
#include <korva/sparse.hpp>

#include <type_traits>

#include "rules.hpp"

namespace korva_bind {

// A 1-D result array of n elements of E, refused like the kernel's own
// vector of that size would be (std::length_error) before NumPy is asked.
template <class E>
py::array_t<E> result_array(int64_t n) {
    return new_array<E>(static_cast<int64_t>(korva::detail::checked_length<E>(n)));
}

template <class E>
E* out(py::array_t<E>& a) {
    return a.mutable_data();
}

static py::tuple col_mean_var(py::array data, py::array indptr, int64_t nrows, int n_threads,
                              bool lognorm) {
    IndexArray ptr(indptr);
    if (!ptr || ptr.ndim() != 1 || ptr.size() == 0)
        fail("indptr must be a 1-D integer array of length ncols+1");
    const int64_t ncols = ptr.size() - 1;
    check_thread_request(n_threads);

    const ValueArray values(data);
    const int64_t nnz_end =
        ptr.visit([&](const auto* p) { return check_offsets(p, ncols + 1, "indptr", false); });
    check_holds(values.size(), nnz_end, "data", "indptr");

    auto mean = result_array<double>(ncols);
    auto var = result_array<double>(ncols);
    auto nnz = result_array<int64_t>(ncols);
    double* m = out(mean);
    double* v = out(var);
    int64_t* n = out(nnz);
    values.visit([&](const auto* vals) {
        return ptr.visit([&](const auto* p) {
            without_gil([&] {
                korva::csc_col_mean_var_into(vals, p, ncols, nrows, n_threads, lognorm, m, v, n);
                return 0;
            });
            return 0;
        });
    });
    return py::make_tuple(mean, var, nnz);
}

// CSC -> CSR. The counting pass of the kernel tests every row index; a bad
// one comes back as its position and is reported here with the lock held.
// The result's indices and indptr are int64 whatever the input's width.
static py::tuple csc_to_csr(py::array data, py::array indices, py::array indptr, int64_t nrows,
                            int64_t ncols) {
    IndexArray idx(indices);
    IndexArray ptr(indptr);
    require_converted(idx, "indices", "an integer array (convertible to int64)");
    require_converted(ptr, "indptr", "an integer array (convertible to int64)");
    const ValueArray values(data);

    check_not_negative(nrows, "nrows");
    check_not_negative(ncols, "ncols");
    return visit_index_pair(idx, ptr, [&](const auto* rows, const auto* p) {
        const int64_t nptr = ptr.size();
        // ncols >= 0 here; ncols + 1 is formed unsigned, as INT64_MAX + 1 overflows.
        if (nptr <= ncols)
            fail("indptr has " + std::to_string(nptr) + " elements but needs ncols+1 = " +
                 std::to_string(static_cast<uint64_t>(ncols) + 1));
        const int64_t nnz = check_offsets(p, ncols + 1, "indptr", true);
        check_holds(values.size(), nnz, "data", "indptr");
        check_holds(idx.size(), nnz, "indices", "indptr");

        return values.visit([&](const auto* vals) -> py::tuple {
            using T = std::remove_cv_t<std::remove_pointer_t<decltype(vals)>>;
            auto out_data = result_array<T>(nnz);
            auto out_indices = result_array<int64_t>(nnz);
            // nrows + 1 in unsigned arithmetic: nrows may be INT64_MAX.
            auto out_indptr = new_array<int64_t>(static_cast<int64_t>(
                korva::detail::checked_length<int64_t>(static_cast<int64_t>(
                    std::min<uint64_t>(static_cast<uint64_t>(nrows) + 1, uint64_t(INT64_MAX))))));
            T* d = out(out_data);
            int64_t* i = out(out_indices);
            int64_t* q = out(out_indptr);
            int64_t bad = -1;
            const bool ok = without_gil([&] {
                return korva::csc_to_csr_into(vals, rows, p, nrows, ncols, d, i, q, &bad);
            });
            if (!ok) check_index_range(rows, bad, bad + 1, nrows, "indices", "nrows");
            return py::make_tuple(out_data, out_indices, out_indptr);
        });
    });
}

static py::tuple col_sum_by_group(py::array data, py::array indptr, py::array indices,
                                  int64_t nrows, int64_t ncols, py::array group_of_cell,
                                  int ngroups, bool lognorm, int n_threads) {
    IndexArray ptr(indptr);
    IndexArray idx(indices);
    auto groups = code_array(group_of_cell);
    if (!ptr || ptr.size() - 1 != ncols) fail("indptr must have length ncols+1");
    if (!groups || static_cast<int64_t>(groups.size()) != nrows)
        fail("group_of_cell must have length nrows");
    check_thread_request(n_threads);
    require_converted(idx, "indices", "an integer array (convertible to int64)");
    const ValueArray values(data);

    // An empty indptr passes the length check with ncols = -1. A negative
    // ngroups with ncols > 0 fails the allocation of the results
    // (std::length_error); with ncols = 0 it would ask for a result of
    // negative shape.
    check_not_negative(ncols, "ncols");
    if (ngroups < 0 && ncols == 0)
        fail("ngroups = " + std::to_string(ngroups) + " must not be negative");
    return visit_index_pair(ptr, idx, [&](const auto* p, const auto* rows) {
        const int64_t nnz_end = check_offsets(p, ncols + 1, "indptr", false);
        check_holds(values.size(), nnz_end, "data", "indptr");
        check_holds(idx.size(), nnz_end, "indices", "indptr");
        check_index_range(rows, static_cast<int64_t>(p[0]), nnz_end, nrows, "indices", "nrows");

        korva::detail::group_result_length(ngroups, ncols);
        auto sum = new_array<double>(ngroups, ncols);
        auto sumsq = new_array<double>(ngroups, ncols);
        auto n_expr = new_array<double>(ngroups, ncols);
        double* s = out(sum);
        double* ss = out(sumsq);
        double* ne = out(n_expr);
        values.visit([&](const auto* vals) {
            without_gil([&] {
                korva::csc_col_sum_by_group_into(vals, p, rows, nrows, ncols, groups.data(),
                                                 ngroups, lognorm, n_threads, s, ss, ne);
                return 0;
            });
            return 0;
        });
        return py::make_tuple(sum, sumsq, n_expr);
    });
}

// Two-group means of a CSR matrix. The kernel's summing pass tests every gene
// index; a bad one comes back as its position and is reported here.
static py::tuple subsample_de_rank(py::array data, py::array indptr, py::array indices,
                                   int64_t nrows, int64_t ngenes, py::array membership,
                                   bool lognorm) {
    IndexArray ptr(indptr);
    IndexArray idx(indices);
    auto member = code_array(membership);
    if (!ptr || ptr.size() - 1 != nrows) fail("indptr must have length nrows+1 (CSR cell-major)");
    if (!member || static_cast<int64_t>(member.size()) != nrows)
        fail("membership must have length nrows");
    require_converted(idx, "indices", "an integer array (convertible to int64)");
    const ValueArray values(data);

    return visit_index_pair(ptr, idx, [&](const auto* p, const auto* genes) {
        const int64_t nnz_end = check_offsets(p, nrows + 1, "indptr", false);
        check_holds(values.size(), nnz_end, "data", "indptr");
        check_holds(idx.size(), nnz_end, "indices", "indptr");

        auto meanA = result_array<double>(ngenes);
        auto meanB = result_array<double>(ngenes);
        auto lfc = result_array<double>(ngenes);
        double* a = out(meanA);
        double* b = out(meanB);
        double* l = out(lfc);
        int64_t nA = 0, nB = 0, bad = -1;
        const bool ok = values.visit([&](const auto* vals) {
            return without_gil([&] {
                return korva::subsample_de_rank_into(vals, p, genes, nrows, ngenes,
                                                     member.data(), lognorm, a, b, l, &nA, &nB,
                                                     &bad);
            });
        });
        if (!ok) check_index_range(genes, bad, bad + 1, ngenes, "indices", "ngenes");
        return py::make_tuple(meanA, meanB, lfc, nA, nB);
    });
}

void register_sparse(py::module_& m) {
    m.def("col_mean_var", &col_mean_var, py::arg("data"), py::arg("indptr"), py::arg("nrows"),
          py::arg("n_threads") = 0, py::arg("lognorm") = false);
    m.def("csc_to_csr", &csc_to_csr, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("nrows"), py::arg("ncols"));
    m.def("col_sum_by_group", &col_sum_by_group, py::arg("data"), py::arg("indptr"),
          py::arg("indices"), py::arg("nrows"), py::arg("ncols"), py::arg("group_of_cell"),
          py::arg("ngroups"), py::arg("lognorm") = false, py::arg("n_threads") = 0);
    m.def("subsample_de_rank", &subsample_de_rank, py::arg("data"), py::arg("indptr"),
          py::arg("indices"), py::arg("nrows"), py::arg("ngenes"), py::arg("membership"),
          py::arg("lognorm") = true);
}

}  // namespace korva_bind
