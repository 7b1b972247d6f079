// Bindings of the sparse expression-matrix kernels.
#pragma once

#include <korva/sparse.hpp>

#include "binding_rules.hpp"

namespace korva_bind {

static py::tuple col_mean_var(py::array data, py::array indptr, int64_t nrows, int n_threads,
                              bool lognorm) {
    auto ptr = index_array(indptr);
    if (!ptr || ptr.ndim() != 1 || ptr.size() == 0)
        fail("indptr must be a 1-D integer array of length ncols+1");
    const int64_t ncols = static_cast<int64_t>(ptr.size()) - 1;
    check_thread_request(n_threads);

    const ValueArray values(data);
    const int64_t nnz_end = check_offsets(ptr.data(), ncols + 1, "indptr", false);
    check_holds(values.size(), nnz_end, "data", "indptr");

    return values.visit([&](const auto* vals) {
        korva::ColStats stats;
        stats = without_gil([&] {
            return korva::csc_col_mean_var(vals, ptr.data(), ncols, nrows, n_threads, lognorm);
        });
        return py::make_tuple(to_numpy(stats.mean), to_numpy(stats.var), to_numpy(stats.nnz));
    });
}

static void register_sparse(py::module_& m) {
    m.def("col_mean_var", &col_mean_var, py::arg("data"), py::arg("indptr"), py::arg("nrows"),
          py::arg("n_threads") = 0, py::arg("lognorm") = false);
}

}  // namespace korva_bind
