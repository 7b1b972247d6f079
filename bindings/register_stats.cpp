// Bindings of the statistical kernels.
#include <korva/stats.hpp>

#include <limits>

#include "rules.hpp"

namespace korva_bind {

// The per-gene inputs of an overdispersion score, converted and checked.
struct GeneSummaries {
    py::array_t<double, kForced> mean, var;
    py::array_t<int64_t, kForced> nobs;
    int64_t ngenes;

    GeneSummaries(const py::array& mean_in, const py::array& var_in, const py::array& nobs_in)
        : mean(real_array(mean_in)), var(real_array(var_in)), nobs(index_array(nobs_in)) {
        require_converted(mean, "mean", "an array of numbers (convertible to float64)");
        require_converted(var, "var", "an array of numbers (convertible to float64)");
        require_converted(nobs, "nobs", "an array of integers (convertible to int64)");
        ngenes = static_cast<int64_t>(mean.size());
        if (static_cast<int64_t>(var.size()) != ngenes || static_cast<int64_t>(nobs.size()) != ngenes)
            fail("mean/var/nobs length mismatch");
    }
};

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
    require_converted(expr, "NE", "an array of numbers (convertible to float64)");
    if (expr.ndim() != 2 || expr.shape(0) != ngroups || expr.shape(1) != ngenes)
        fail("NE must match S shape");
    require_converted(sizes, "nper", "an array of integers (convertible to int64)");
    if (static_cast<int64_t>(sizes.size()) != ngroups) fail("nper must have length ngroups");

    // The kernel writes every element of both results in place.
    py::array_t<double> lfc = new_array<double>(ngenes, ngroups);
    py::array_t<double> padj = new_array<double>(ngenes, ngroups);
    double* lfc_out = lfc.mutable_data();
    double* padj_out = padj.mutable_data();
    without_gil([&] {
        korva::markers_one_vs_rest_into(sums.data(), expr.data(), sizes.data(), ngroups, ngenes,
                                        ncells, lfc_out, padj_out);
    });
    return py::make_tuple(lfc, padj);
}

// Both modules' overdispersion: one check of the inputs, one kernel. Without
// a thread request (_accel's) it runs on the calling thread alone and leaves
// the OpenMP default as it is; with one, the trend's anchors and the genes
// are shared out over n_threads threads, with the same bits.
static py::array_t<double> overdispersion_scores(const py::array& mean, const py::array& var,
                                                 const py::array& nobs, const int* n_threads) {
    const GeneSummaries g(mean, var, nobs);
    if (n_threads) check_thread_request(*n_threads);
    // The trend is always fitted with span 0.3 at 200 anchors.
    std::vector<double> od = without_gil([&] {
        if (n_threads)
            return korva::overdispersion_threaded(g.mean.data(), g.var.data(), g.nobs.data(),
                                                  g.ngenes, 0.3, 200, *n_threads);
        return korva::overdispersion(g.mean.data(), g.var.data(), g.nobs.data(), g.ngenes, 0.3,
                                     200);
    });
    return to_numpy(od);
}

static py::array_t<double> overdispersion(py::array mean, py::array var, py::array nobs) {
    return overdispersion_scores(mean, var, nobs, nullptr);
}

static py::array_t<double> overdispersion_threaded(py::array mean, py::array var, py::array nobs,
                                                   int n_threads) {
    return overdispersion_scores(mean, var, nobs, &n_threads);
}

void register_stats(py::module_& m) {
    m.def("markers_one_vs_rest", &markers_one_vs_rest, py::arg("S"), py::arg("NE"),
          py::arg("nper"), py::arg("ncells"));
    m.def("overdispersion", &overdispersion, py::arg("mean"), py::arg("var"), py::arg("nobs"));
}

void register_overdispersion_threaded(py::module_& m) {
    m.def("overdispersion", &overdispersion_threaded, py::arg("mean"), py::arg("var"),
          py::arg("nobs"), py::arg("n_threads") = 0);
}

}  // namespace korva_bind
