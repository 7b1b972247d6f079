// The _accel extension module: compute kernels of the korva package.
#include <pybind11/pybind11.h>

#include <omp.h>

// The only CPython 3.12 export this module needs that CPython 3.13 lacks. A weak
// reference lets the dynamic loader map the module under another interpreter,
// so that the module's own version check runs and reports the mismatch.
#pragma weak _PyThreadState_UncheckedGet

#include "bind_order.hpp"
#include "bind_sparse.hpp"
#include "bind_stats.hpp"
#include "binding_rules.hpp"

namespace korva_bind {

static int max_threads() { return omp_get_max_threads(); }

}  // namespace korva_bind

PYBIND11_MODULE(_accel, m) {
    namespace py = pybind11;
    m.doc() = "libkorva compute kernels (OpenMP) for the korva Python package";
    // Registration order is the module's function table order.
    korva_bind::register_sparse(m);  // col_mean_var, csc_to_csr, col_sum_by_group, subsample_de_rank
    korva_bind::register_stats(m);   // markers_one_vs_rest, overdispersion
    korva_bind::register_order(m);   // viewer_cell_order
    m.def("max_threads", &korva_bind::max_threads);
    m.attr("openmp") = true;
}
