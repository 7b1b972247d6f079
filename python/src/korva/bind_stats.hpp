// Bindings of the statistical kernels.
#pragma once

#include <korva/stats.hpp>

#include <limits>

#include "binding_rules.hpp"

namespace korva_bind {

// Exposes two statistical kernels to Python: each wrapper converts and checks its NumPy inputs,
// runs the kernel with the GIL released, and returns NumPy arrays. The marker wrapper allocates
// its outputs first and lets the kernel fill them, while the overdispersion wrapper receives a
// vector and converts it afterwards. register_stats attaches both to the module under
// keyword-capable argument names.
static py::tuple markers_one_vs_rest(py::array S, py::array NE, py::array nper, int64_t ncells) {
    auto sums = real_array(S);
    auto expr = real_array(NE);
    auto sizes = index_array(nper);
    if (!sums || sums.ndim() != 2) fail("S must be a 2-D (ngroups, ngenes) array");
    // ngroups is a 32-bit count; a taller (necessarily empty) S cannot be described.
    if (sums.shape(0) > std::numeric_limits<int>::max())
        fail("S has more than 2147483647 groups");
    const int ngroups = static_cast<int>(sums.shape(0));
    const int64_t ngenes = static_cast<int64_t>(sums.shape(1));
    // Must precede the shape test, since a failed conversion has no dimensions to read.
    require_converted(expr, "NE", "an array of numbers (convertible to float64)");
    if (expr.ndim() != 2 || expr.shape(0) != ngroups || expr.shape(1) != ngenes)
        fail("NE must match S shape");
    require_converted(sizes, "nper", "an array of integers (convertible to int64)");
    if (static_cast<int64_t>(sizes.size()) != ngroups) fail("nper must have length ngroups");

    // The kernel writes every element of both results in place.
    py::array_t<double> lfc = new_array<double>(ngenes, ngroups);
    // Results are genes by groups, the transpose of S: a (3, 100) S gives two (100, 3) arrays.
    py::array_t<double> padj = new_array<double>(ngenes, ngroups);
    double* lfc_out = lfc.mutable_data();
    double* padj_out = padj.mutable_data();
    // The output pointers were taken while the GIL was still held, so the lambda needs no access
    // to the result array objects.
    without_gil([&] {
        korva::markers_one_vs_rest_into(sums.data(), expr.data(), sizes.data(), ngroups, ngenes,
                                        ncells, lfc_out, padj_out);
    });
    return py::make_tuple(lfc, padj);
}

static py::array_t<double> overdispersion(py::array mean, py::array var, py::array nobs) {
    const GeneSummaries g(mean, var, nobs);
    // The trend is always fitted with span 0.3 at 200 anchors.
    std::vector<double> od = without_gil([&] {
        return korva::overdispersion(g.mean.data(), g.var.data(), g.nobs.data(), g.ngenes, 0.3,
                                     200);
    });
    // Building the NumPy result needs the GIL, so it happens outside the lambda.
    return to_numpy(od);
}

static void register_stats(py::module_& m) {
    m.def("markers_one_vs_rest", &markers_one_vs_rest, py::arg("S"), py::arg("NE"),
          py::arg("nper"), py::arg("ncells"));
    m.def("overdispersion", &overdispersion, py::arg("mean"), py::arg("var"), py::arg("nobs"));
}

}  // namespace korva_bind
