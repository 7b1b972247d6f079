// Bindings of the row-major (CSR and dense) kernels.
#include <korva/csr.hpp>

#include <cstdint>
#include <limits>
#include <string>

#include "row_major_args.hpp"
#include "rules.hpp"

namespace korva_bind {

// Gets the column statistics in one kernel run that also tests the indices, so good input is not
// scanned twice. Mean and variance are float64 and nnz is int64, one element per column.
static py::tuple csr_col_mean_var(py::array data, py::array indices, py::array indptr,
                                  int64_t ncols, bool lognorm, int n_threads) {
    csr_bind::CsrArgs a(data, indices, indptr, ncols);
    // Tested before the arrays are allocated and before any matrix data is read.
    check_thread_request(n_threads);
    auto mean = new_array<double>(ncols);
    auto var = new_array<double>(ncols);
    auto nnz = new_array<int64_t>(ncols);
    visit_index_pair(a.ptr, a.idx, [&](const auto* p, const auto* ix) {
        // The kernel uses the offsets to address data and indices, so they are verified before it
        // starts.
        a.check_offsets_of(p);
        // The kernel's answer is the position of a stored entry whose column index is out of
        // range, or a negative number when there is none. The two inner lambdas return it outwards
        // through without_gil and visit.
        const int64_t bad = a.values.visit([&](const auto* vals) {
            return without_gil([&] {
                return korva::csr_col_mean_var(vals, ix, p, a.nrows, ncols, n_threads, lognorm,
                                               mean.mutable_data(), var.mutable_data(),
                                               nnz.mutable_data());
            });
        });
        // Looks at the one reported entry again, now with the GIL held, to raise the usual error
        // with its details: bad = 7 checks the range 7 to 8, which is entry 7 alone. The partly
        // filled results are dropped by the exception.
        if (bad >= 0) check_index_range(ix, bad, bad + 1, ncols, "indices", "ncols");
        return 0;
    });
    return py::make_tuple(mean, var, nnz);
}

namespace csr_bind {

// After a kernel run with check_counts: the stored values were not all counts.
inline void refuse_non_counts(int not_counts, const char* what) {
    // Raises ValueError, so that callers can tell unsuitable values from a malformed matrix, which
    // goes through fail.
    if (not_counts)
        throw py::value_error(std::string(what) +
                              " holds a negative or NaN value; check_counts=True needs counts");
}

// The per-group results (ngroups x ncols): the sums of squares only when asked
// for, None in their place otherwise.
struct GroupResults {
    // n_expr is float64 although it holds counts; csr_col_mean_var returns its counts as int64.
    py::array_t<double> sum, sumsq, n_expr;
    bool with_sumsq;
    // The parameter deliberately has the member's name: the initialisers read the parameter. The
    // member is declared last and so is set last; if the parameter were renamed, the choice for
    // sumsq would read a member that has no value yet.
    GroupResults(int ngroups, int64_t ncols, bool with_sumsq)
        : sum(new_array<double>(ngroups, ncols)),
          sumsq(with_sumsq ? new_array<double>(ngroups, ncols) : py::array_t<double>()),
          n_expr(new_array<double>(ngroups, ncols)), with_sumsq(with_sumsq) {}
    // A null pointer tells the kernel not to form the squares.
    double* sumsq_out() { return with_sumsq ? sumsq.mutable_data() : nullptr; }
    // Both branches are wrapped in py::object because the conditional operator needs one common
    // type. The tuple keeps three places with or without the squares.
    py::tuple tuple() const {
        return py::make_tuple(sum, with_sumsq ? py::object(sumsq) : py::object(py::none()), n_expr);
    }
};

}  // namespace csr_bind

// with_sumsq false: the sums of squares are not formed and None takes their place.
// check_counts: the same pass tests every stored value for a count (>= 0).
static py::tuple csr_col_sum_by_group(py::array data, py::array indices, py::array indptr,
                                      int64_t ncols, py::array group_of_cell, int ngroups,
                                      bool lognorm, int n_threads, bool with_sumsq,
                                      bool check_counts) {
    // Comes first since a.nrows is the number of codes that group_of_cell must supply.
    csr_bind::CsrArgs a(data, indices, indptr, ncols);
    auto codes = csr_bind::group_codes(group_of_cell, a.nrows);
    csr_bind::check_group_shape(ngroups, ncols);
    check_thread_request(n_threads);
    csr_bind::GroupResults out(ngroups, ncols, with_sumsq);
    // Set by the kernel when a value is negative or NaN. It stays 0 when check_counts is false,
    // because the kernel then gets a null pointer and the later test passes.
    int not_counts = 0;
    visit_index_pair(a.ptr, a.idx, [&](const auto* p, const auto* ix) {
        a.check_offsets_of(p);
        const int64_t bad = a.values.visit([&](const auto* vals) {
            return without_gil([&] {
                return korva::csr_col_sum_by_group(vals, ix, p, a.nrows, ncols, codes.data(),
                                                   ngroups, lognorm, n_threads,
                                                   out.sum.mutable_data(), out.sumsq_out(),
                                                   out.n_expr.mutable_data(),
                                                   check_counts ? &not_counts : nullptr);
            });
        });
        // An index out of range is reported before a bad value: this raises inside the visit,
        // ahead of refuse_non_counts. A matrix with both faults gives the index error.
        if (bad >= 0) check_index_range(ix, bad, bad + 1, ncols, "indices", "ncols");
        return 0;
    });
    // Runs after the whole pass with the GIL held again, and before the tuple is built, so sums
    // over non-counts do not reach the caller.
    csr_bind::refuse_non_counts(not_counts, "data");
    return out.tuple();
}

// The dense kernel has no indices to reject, so unlike the CSR form it reports nothing back, and
// the visitor's return value is a filler.
static py::tuple dense_col_mean_var(py::array X, bool lognorm, int n_threads) {
    csr_bind::DenseArgs a(X);
    check_thread_request(n_threads);
    auto mean = new_array<double>(a.ncols);
    auto var = new_array<double>(a.ncols);
    auto nnz = new_array<int64_t>(a.ncols);
    a.values.visit([&](const auto* vals) {
        without_gil([&] {
            korva::dense_col_mean_var(vals, a.nrows, a.ncols, n_threads, lognorm,
                                      mean.mutable_data(), var.mutable_data(),
                                      nnz.mutable_data());
        });
        return 0;
    });
    return py::make_tuple(mean, var, nnz);
}

static py::tuple dense_col_sum_by_group(py::array X, py::array group_of_cell, int ngroups,
                                        bool lognorm, int n_threads, bool with_sumsq,
                                        bool check_counts) {
    // Supplies both dimensions, so the code length and the group shape can only be checked after
    // it.
    csr_bind::DenseArgs a(X);
    auto codes = csr_bind::group_codes(group_of_cell, a.nrows);
    csr_bind::check_group_shape(ngroups, a.ncols);
    check_thread_request(n_threads);
    csr_bind::GroupResults out(ngroups, a.ncols, with_sumsq);
    int not_counts = 0;
    a.values.visit([&](const auto* vals) {
        without_gil([&] {
            // Takes the two dimensions and then the codes, with no index arrays; the two optional
            // outputs are switched off by null pointers as in the CSR form.
            korva::dense_col_sum_by_group(vals, a.nrows, a.ncols, codes.data(), ngroups, lognorm,
                                          n_threads, out.sum.mutable_data(), out.sumsq_out(),
                                          out.n_expr.mutable_data(),
                                          check_counts ? &not_counts : nullptr);
        });
        return 0;
    });
    csr_bind::refuse_non_counts(not_counts, "X");
    return out.tuple();
}

void register_csr(py::module_& m) {
    // Flags follow the module's common order, lognorm and then n_threads, so positional calls look
    // alike across functions.
    m.def("csr_col_mean_var", &csr_col_mean_var, py::arg("data"), py::arg("indices"),
          py::arg("indptr"), py::arg("ncols"), py::arg("lognorm") = false,
          py::arg("n_threads") = 0);
    // The keyword sumsq binds to the C++ parameter with_sumsq, since only the position counts. The
    // two later flags stand after n_threads, which leaves the common order intact for positional
    // callers.
    m.def("csr_col_sum_by_group", &csr_col_sum_by_group, py::arg("data"), py::arg("indices"),
          py::arg("indptr"), py::arg("ncols"), py::arg("group_of_cell"), py::arg("ngroups"),
          py::arg("lognorm") = false, py::arg("n_threads") = 0, py::arg("sumsq") = true,
          py::arg("check_counts") = false);
    m.def("dense_col_mean_var", &dense_col_mean_var, py::arg("X"), py::arg("lognorm") = false,
          py::arg("n_threads") = 0);
    m.def("dense_col_sum_by_group", &dense_col_sum_by_group, py::arg("X"),
          py::arg("group_of_cell"), py::arg("ngroups"), py::arg("lognorm") = false,
          py::arg("n_threads") = 0, py::arg("sumsq") = true, py::arg("check_counts") = false);
}

}  // namespace korva_bind
