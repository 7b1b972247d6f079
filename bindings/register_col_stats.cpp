// Bindings of the per-gene statistics of a function of the values
// (col_stats.hpp): a CSR, CSC or dense block read in place.
#include <korva/col_stats.hpp>

#include <climits>
#include <cstdint>
#include <string>

#include "row_major_args.hpp"
#include "rules.hpp"

namespace korva_bind {

namespace col_stats_bind {

// Maps the Python name to the kernel's enum by exact, case-sensitive comparison: "Clip" is
// refused. Common calls this before it allocates results, so a misspelt name costs no memory.
inline korva::ValueFn value_fn(const std::string& name) {
    if (name == "identity") return korva::ValueFn::identity;
    if (name == "expm1") return korva::ValueFn::expm1;
    if (name == "clip") return korva::ValueFn::clip;
    if (name == "drop_above") return korva::ValueFn::drop_above;
    // fail does not return, so no fallback value is needed after it. A new function needs a branch
    // above, a place in this message and, if it reads a bound, a place in the bounded test of
    // Common.
    fail("fn must be 'identity', 'expm1', 'clip' or 'drop_above', got '" + name + "'");
}

// bound and centre: None (an empty array) or (ngroups, ncols) numbers, read
// as float64.
inline py::array_t<double, kForced> per_group_gene(py::handle h, const char* name, int ngroups,
                                                   int64_t ncols) {
    // The empty array stands for "not given". It holds no elements, so callers must decide from
    // their own flag whether to use its data pointer, as Common does with bounded and centred.
    if (h.is_none()) return {};
    auto a = real_array(h);
    require_converted(a, name, "a 2-D array of numbers (convertible to float64)");
    // ndim is tested first so that shape(1) is not asked of a 1-D array. With 3 groups and 2000
    // genes only (3, 2000) passes; the transposed (2000, 3) is refused instead of being read in
    // the wrong order.
    if (a.ndim() != 2 || a.shape(0) != ngroups || a.shape(1) != ncols)
        fail(std::string(name) + " must have shape (ngroups, ncols) = (" +
             std::to_string(ngroups) + ", " + std::to_string(ncols) + ")");
    // The result may be a converted copy of the caller's object, so it has to be kept for as long
    // as a pointer into it is in use.
    return a;
}

// The arguments shared by the three forms, checked; the results allocated.
struct Common {
    // The arrays are members because the kernel gets bare pointers into them: this object must
    // outlive the kernel call.
    py::array_t<int32_t, kForced> codes;
    py::array_t<double, kForced> bound, centre;
    // Whether centre was given. An absent centre is an empty array, which cannot itself say
    // whether its pointer is meant to be read.
    bool centred;
    bool deviations;
    // Holds a borrowed pointer into bound, not the numbers themselves.
    korva::ValueMap map;
    int ngroups;
    // sqdev stays an empty array when deviations is false.
    py::array_t<double> sum, sqdev, sumsq;
    py::array_t<int64_t> stored, positive;

    // Every check comes before the first result is allocated, so a bad argument is reported
    // without reserving memory for ngroups * ncols elements. The constructor creates Python
    // objects and therefore runs with the GIL held.
    Common(py::handle group_of_cell, int64_t ncells, int ngroups_, int64_t ncols,
           const std::string& fn, double scale, py::handle bound_, py::handle centre_,
           bool lognorm, int n_threads, bool sqdev_)
        : centred(!centre_.is_none()), deviations(sqdev_), ngroups(ngroups_) {
        // Comes first because ngroups and ncols are used below to compare shapes and to size the
        // results.
        csr_bind::check_group_shape(ngroups, ncols);
        // Keeps 2 * ngroups within an int: 1073741823 passes and doubles to 2147483646, while
        // 1073741824 is refused.
        if (ngroups > INT_MAX / 2) fail("ngroups is too large");
        codes = csr_bind::group_codes(group_of_cell, ncells);
        map.fn = value_fn(fn);
        map.scale = scale;
        map.ncols = ncols;
        map.lognorm = lognorm;
        // The functions that compare a value with bound[group, gene]. The same test decides
        // whether a bound is required, whether one is refused and whether the map gets a pointer.
        const bool bounded = map.fn == korva::ValueFn::clip || map.fn == korva::ValueFn::drop_above;
        if (bounded && bound_.is_none()) fail("fn='" + fn + "' needs a bound");
        // A bound given to identity or expm1 would have no effect, so it is an error and not
        // silently ignored.
        if (!bounded && !bound_.is_none()) fail("fn='" + fn + "' takes no bound");
        bound = per_group_gene(bound_, "bound", ngroups, ncols);
        centre = per_group_gene(centre_, "centre", ngroups, ncols);
        // Set only for the bounded functions; for the others bound is empty and the map keeps its
        // default.
        if (bounded) map.bound = bound.data();
        check_thread_request(n_threads);
        // Each result holds ngroups * ncols elements of 8 bytes: 3 groups by 2000 genes take
        // 48,000 bytes per array, for five arrays, or four without the squared deviations.
        sum = new_array<double>(ngroups, ncols);
        if (deviations) sqdev = new_array<double>(ngroups, ncols);
        sumsq = new_array<double>(ngroups, ncols);
        stored = new_array<int64_t>(ngroups, ncols);
        positive = new_array<int64_t>(ngroups, ncols);
    }

    // A null pointer makes the kernel take deviations about each group's own mean.
    const double* centre_data() const { return centred ? centre.data() : nullptr; }

    // The values are matched to the fields of ColStatsOut by position, and three of them are
    // double pointers, so a swapped pair would compile. A null second pointer asks the kernel to
    // skip the squared deviations. The callers run this with the GIL released, which works because
    // it only reads addresses of existing arrays.
    korva::ColStatsOut out() {
        return {sum.mutable_data(), deviations ? sqdev.mutable_data() : nullptr,
                sumsq.mutable_data(), stored.mutable_data(), positive.mutable_data()};
    }

    // Builds Python objects, so it must run after without_gil has returned. The tuple has six
    // places either way, with None in the second when deviations were skipped, so unpacking in
    // Python does not depend on sqdev.
    py::tuple result(bool integral) const {
        return py::make_tuple(sum, deviations ? py::object(sqdev) : py::object(py::none()),
                              sumsq, stored, positive, integral);
    }
};

}  // namespace col_stats_bind

static py::tuple csr_col_stats(py::array data, py::array indices, py::array indptr, int64_t ncols,
                               py::handle group_of_cell, int ngroups, const std::string& fn,
                               double scale, py::handle bound, py::handle centre, bool lognorm,
                               int n_threads, bool check_integral, bool sqdev) {
    // Fixes the number of cells from indptr; Common then needs that number to check the length of
    // group_of_cell.
    csr_bind::CsrArgs a(data, indices, indptr, ncols);
    col_stats_bind::Common c(group_of_cell, a.nrows, ngroups, ncols, fn, scale, bound, centre,
                             lognorm, n_threads, sqdev);
    bool integral = true;
    // The callback is compiled once for each index type and, through values.visit, for each value
    // type. Its p and ix point into arrays that a keeps alive.
    visit_index_pair(a.ptr, a.idx, [&](const auto* p, const auto* ix) {
        // Must come before the index check, which trusts p[a.nrows] as the number of entries to
        // read.
        a.check_offsets_of(p);
        // The whole index array is checked before the kernel runs: the kernel's return value is
        // the integral flag, which leaves no place to report a bad position as csr_col_mean_var
        // does.
        check_index_range(ix, 0, p[a.nrows], ncols, "indices", "ncols");
        a.values.visit([&](const auto* vals) {
            // Only raw pointers and plain numbers are used while the GIL is released. The checks
            // above can raise Python errors and so stay outside.
            without_gil([&] {
                integral = korva::csr_col_stats(vals, ix, p, a.nrows, ncols, c.codes.data(),
                                                ngroups, c.map, c.centre_data(), check_integral,
                                                n_threads, c.out());
            });
            // The visitors pass on the callback's return value; 0 is a filler, since the real
            // result is stored in integral.
            return 0;
        });
        return 0;
    });
    return c.result(integral);
}

static py::tuple csc_col_stats(py::array data, py::array indices, py::array indptr, int64_t nrows,
                               py::handle group_of_cell, int ngroups, const std::string& fn,
                               double scale, py::handle bound, py::handle centre, bool lognorm,
                               int n_threads, bool check_integral, bool sqdev) {
    // nrows comes from the caller and not from indptr, so it is checked before it serves as the
    // index limit and the expected number of group codes.
    check_not_negative(nrows, "nrows");
    // The CSR checks with rows and columns exchanged.
    csr_bind::CsrArgs a(data, indices, indptr, nrows);
    // In the exchanged view a "row" is a gene: an indptr of 2001 offsets gives a.nrows = 2000,
    // which is the gene count here.
    const int64_t ncols = a.nrows;
    col_stats_bind::Common c(group_of_cell, nrows, ngroups, ncols, fn, scale, bound, centre,
                             lognorm, n_threads, sqdev);
    bool integral = true;
    visit_index_pair(a.ptr, a.idx, [&](const auto* p, const auto* ix) {
        a.check_offsets_of(p);
        // The stored indices are cells, so their limit is nrows, while p[ncols] gives the number
        // of entries.
        check_index_range(ix, 0, p[ncols], nrows, "indices", "nrows");
        a.values.visit([&](const auto* vals) {
            without_gil([&] {
                // Takes ncols before nrows, the reverse of the CSR kernel. Both are int64_t, so
                // the compiler would not notice an exchange.
                integral = korva::csc_col_stats(vals, ix, p, ncols, nrows, c.codes.data(),
                                                ngroups, c.map, c.centre_data(), check_integral,
                                                n_threads, c.out());
            });
            return 0;
        });
        return 0;
    });
    return c.result(integral);
}

static py::tuple dense_col_stats(py::array X, py::handle group_of_cell, int ngroups,
                                 const std::string& fn, double scale, py::handle bound,
                                 py::handle centre, bool lognorm, int n_threads,
                                 bool check_integral, bool sqdev) {
    // Both dimensions come from X itself, and with no offsets or indices there is nothing to check
    // between here and the kernel except the arguments in Common.
    csr_bind::DenseArgs a(X);
    col_stats_bind::Common c(group_of_cell, a.nrows, ngroups, a.ncols, fn, scale, bound, centre,
                             lognorm, n_threads, sqdev);
    bool integral = true;
    a.values.visit([&](const auto* vals) {
        without_gil([&] {
            integral = korva::dense_col_stats(vals, a.nrows, a.ncols, c.codes.data(), ngroups,
                                              c.map, c.centre_data(), check_integral, n_threads,
                                              c.out());
        });
        return 0;
    });
    return c.result(integral);
}

void register_col_stats(py::module_& m) {
    // The py::arg names are matched to the C++ parameters by position, so the two lists must
    // change together. They are also the Python keywords, so renaming one breaks callers.
    m.def("csr_col_stats", &csr_col_stats, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("ncols"), py::arg("group_of_cell"), py::arg("ngroups"),
          py::arg("fn") = "identity", py::arg("scale") = 1.0, py::arg("bound") = py::none(),
          py::arg("centre") = py::none(), py::arg("lognorm") = false,
          py::arg("n_threads") = 0, py::arg("check_integral") = false, py::arg("sqdev") = true,
          "Per-group, per-gene statistics of f(value) over the cells of a CSR block, read in\n"
          "place. Returns (sum, sqdev, sumsq, stored, positive, integral): (ngroups, ncols)\n"
          "arrays of the sum of f, the sum of squared deviations of f about each group's\n"
          "mean (about centre[group, gene] when given), the sum of f^2, the stored entries\n"
          "and those with f > 0; integral: every value read is a non-negative whole number\n"
          "(True unless check_integral). Cells without an entry hold f(0) = 0.\n"
          "The value read is log1p(v) with lognorm, else v (as float64); then f is\n"
          "'identity' (v), 'expm1' (expm1(v * scale)), 'clip' (min(v, bound[group, gene]))\n"
          "or 'drop_above' (0 where v > bound[group, gene], else v).\n"
          "group_of_cell: one code per cell; a code outside 0..ngroups-1 puts the cell in no\n"
          "group. With sqdev=False the squared deviations are skipped (None in their\n"
          "place; one pass instead of two); the other results are the same bits.\n"
          "The same bits for every n_threads.");
    // Takes nrows where the CSR form takes ncols: each form asks for the dimension that indptr
    // cannot tell.
    m.def("csc_col_stats", &csc_col_stats, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("nrows"), py::arg("group_of_cell"), py::arg("ngroups"),
          py::arg("fn") = "identity", py::arg("scale") = 1.0, py::arg("bound") = py::none(),
          py::arg("centre") = py::none(), py::arg("lognorm") = false,
          py::arg("n_threads") = 0, py::arg("check_integral") = false, py::arg("sqdev") = true,
          "csr_col_stats of a CSC block (genes over every cell), ncols = len(indptr) - 1;\n"
          "each gene's values are added in storage order.");
    m.def("dense_col_stats", &dense_col_stats, py::arg("X"), py::arg("group_of_cell"),
          py::arg("ngroups"), py::arg("fn") = "identity", py::arg("scale") = 1.0,
          py::arg("bound") = py::none(), py::arg("centre") = py::none(),
          py::arg("lognorm") = false, py::arg("n_threads") = 0,
          py::arg("check_integral") = false, py::arg("sqdev") = true,
          "csr_col_stats of a dense (cells, genes) block (copied to C order when it is not):\n"
          "every element is a stored value.");
}

}  // namespace korva_bind
