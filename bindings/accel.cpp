// The _accel extension module: compute kernels of the korva package.
#include "module.hpp"

#include <omp.h>

namespace korva_bind {

static int max_threads() { return omp_get_max_threads(); }

}  // namespace korva_bind

PYBIND11_MODULE(_accel, m) {
    m.doc() = "libkorva compute kernels (OpenMP) for the korva Python package";
    // Registration order is the module's function table order.
    korva_bind::register_sparse(m);  // col_mean_var, csc_to_csr, col_sum_by_group, subsample_de_rank
    korva_bind::register_stats(m);   // markers_one_vs_rest, overdispersion
    korva_bind::register_order(m);   // viewer_cell_order
    m.def("max_threads", &korva_bind::max_threads);
    m.attr("openmp") = true;
}
