// Bindings of the rank sums (korva/rank_sums.hpp): CSC, CSR and dense.
#include <korva/rank_sums.hpp>

#include <cstdint>
#include <string>

#include "rank_args.hpp"
#include "row_major_args.hpp"
#include "rules.hpp"

namespace korva_bind {

namespace rank_bind {

// The results, allocated before the kernel runs: rank_sum (ngroups, ncols),
// tie_sum (ncols,) against the rest or (ngroups, ncols) against a reference,
// n_ranked (ngroups,).
struct Results {
    // A caller runs check_groups before it builds this, so the group count, the gene count and the
    // reference are checked before they decide the shapes.
    py::array_t<double> rank_sum, tie_sum;
    py::array_t<int64_t> n_ranked;
    // The sign of reference picks the shape of tie_sum. With 3 groups and 2000 genes, reference =
    // -1 gives (2000,), as one ranking per gene serves all groups; reference = 1 gives (3, 2000),
    // as each group is ranked separately with the reference.
    Results(int ngroups, int64_t ncols, int reference)
        : rank_sum(new_array<double>(ngroups, ncols)),
          tie_sum(reference < 0 ? new_array<double>(ncols) : new_array<double>(ngroups, ncols)),
          n_ranked(new_array<int64_t>(ngroups)) {}
    py::tuple tuple() const { return py::make_tuple(rank_sum, tie_sum, n_ranked); }
};

// The checks common to every layout: codes, group count, reference, threads.
inline py::array_t<int32_t, kForced> check_groups(py::handle group_of_cell, int64_t nrows,
                                                  int ngroups, int64_t ncols, int reference,
                                                  int n_threads) {
    // The cell count is checked before the codes are compared with it, and everything here runs
    // before a result is allocated or the lock released.
    check_cells(nrows);
    auto codes = csr_bind::group_codes(group_of_cell, nrows);
    csr_bind::check_group_shape(ngroups, ncols);
    check_reference(reference, ngroups);
    check_thread_request(n_threads);
    // The caller has to keep this array: the kernels read codes.data() while they run, and the
    // array may be a converted copy of the argument.
    return codes;
}

}  // namespace rank_bind

// nrows is an argument because indptr gives just the number of columns. It bounds the row indices
// and is the expected length of group_of_cell.
static py::tuple csc_rank_sums(py::array data, py::array indices, py::array indptr, int64_t nrows,
                               py::array group_of_cell, int ngroups, int reference, bool lognorm,
                               int n_threads) {
    IndexArray ptr(indptr);
    IndexArray idx(indices);
    // The empty handle is tested first, then the shape; length 0 is refused because ncols below
    // would be -1.
    if (!ptr || ptr.ndim() != 1 || ptr.size() == 0)
        fail("indptr must be a 1-D integer array of length ncols+1");
    require_converted(idx, "indices", "an integer array (convertible to int64)");
    const ValueArray values(data);
    check_not_negative(nrows, "nrows");
    const int64_t ncols = ptr.size() - 1;
    auto codes =
        rank_bind::check_groups(group_of_cell, nrows, ngroups, ncols, reference, n_threads);
    rank_bind::Results out(ngroups, ncols, reference);
    // Declared outside the visitor so that the flag outlives it; the error is raised after the
    // kernel has returned and the lock is held again.
    bool nan = false;
    visit_index_pair(ptr, idx, [&](const auto* p, const auto* rows) {
        // Here the flag is false and the index check below starts at p[0]; csc_row_sums passes
        // true and starts at 0. The two choices belong together.
        const int64_t end = check_offsets(p, ncols + 1, "indptr", false);
        check_holds(values.size(), end, "data", "indptr");
        check_holds(idx.size(), end, "indices", "indptr");
        // Just the entries that the columns span are checked: with indptr [3, 5, 9] these are
        // positions 3 to 8, and indices[0..2] are not looked at. The kernel gets row numbers
        // already known to be below nrows.
        check_index_range(rows, static_cast<int64_t>(p[0]), end, nrows, "indices", "nrows");
        // The kernel's return value is the NaN flag, passed out through without_gil and the visit.
        nan = values.visit([&](const auto* vals) {
            return without_gil([&] {
                return korva::csc_rank_sums_into(vals, rows, p, nrows, ncols, codes.data(),
                                                 ngroups, reference, lognorm, n_threads,
                                                 out.rank_sum.mutable_data(),
                                                 out.tie_sum.mutable_data(),
                                                 out.n_ranked.mutable_data());
            });
        });
        return 0;
    });
    // lognorm is passed along because with it a value below -1 also gives NaN, through log1p.
    rank_bind::refuse_nan(nan, lognorm, "data");
    return out.tuple();
}

static py::tuple csr_rank_sums(py::array data, py::array indices, py::array indptr, int64_t ncols,
                               py::array group_of_cell, int ngroups, int reference, bool lognorm,
                               int n_threads) {
    // Supplies the row count, taken from indptr, and the views of the three arrays; the number of
    // columns can't be derived from a CSR matrix and stays an argument.
    csr_bind::CsrArgs a(data, indices, indptr, ncols);
    auto codes =
        rank_bind::check_groups(group_of_cell, a.nrows, ngroups, ncols, reference, n_threads);
    rank_bind::Results out(ngroups, ncols, reference);
    bool nan = false;
    visit_index_pair(a.ptr, a.idx, [&](const auto* p, const auto* ix) {
        a.check_offsets_of(p);
        // No separate pass checks the column indices here, unlike in csc_rank_sums. The kernel
        // returns the position of a bad one, or a negative number, so its NaN flag has to come
        // back through the last argument, &nan.
        const int64_t bad = a.values.visit([&](const auto* vals) {
            return without_gil([&] {
                return korva::csr_rank_sums_into(vals, ix, p, a.nrows, ncols, codes.data(),
                                                 ngroups, reference, lognorm, n_threads,
                                                 out.rank_sum.mutable_data(),
                                                 out.tie_sum.mutable_data(),
                                                 out.n_ranked.mutable_data(), &nan);
            });
        });
        // Checks the one reported entry again, now with the lock held, to raise the usual message:
        // bad = 17 checks the range 17 to 18. As this precedes refuse_nan, a matrix with both a
        // bad index and a NaN reports the index.
        if (bad >= 0) check_index_range(ix, bad, bad + 1, ncols, "indices", "ncols");
        return 0;
    });
    rank_bind::refuse_nan(nan, lognorm, "data");
    return out.tuple();
}

static py::tuple dense_rank_sums(py::array X, py::array group_of_cell, int ngroups, int reference,
                                 bool lognorm, int n_threads) {
    // Both dimensions come from X, so there are no offsets or indices to check; the group checks
    // are the ones the sparse layouts use.
    csr_bind::DenseArgs a(X);
    auto codes =
        rank_bind::check_groups(group_of_cell, a.nrows, ngroups, a.ncols, reference, n_threads);
    rank_bind::Results out(ngroups, a.ncols, reference);
    // As for CSC, the kernel returns the NaN flag itself: there is no bad position to report.
    const bool nan = a.values.visit([&](const auto* vals) {
        return without_gil([&] {
            return korva::dense_rank_sums_into(vals, a.nrows, a.ncols, codes.data(), ngroups,
                                               reference, lognorm, n_threads,
                                               out.rank_sum.mutable_data(),
                                               out.tie_sum.mutable_data(),
                                               out.n_ranked.mutable_data());
        });
    });
    // The last argument is the name of the array in the message, so it has to match the Python
    // argument: X here, data in the sparse functions.
    rank_bind::refuse_nan(nan, lognorm, "X");
    return out.tuple();
}

namespace rank_bind {

// Shared by the three functions; register_rank puts a few lines about the layout in front. A
// change here therefore has to hold for CSC, CSR and dense.
constexpr const char* kRankSumsDoc = R"doc(
Sums of mid-ranks per group and gene: the statistics of the Wilcoxon rank-sum
(Mann-Whitney U) test, as scanpy's rank_genes_groups(method="wilcoxon") forms them.

Returns (rank_sum, tie_sum, n_ranked):
- rank_sum: float64 (ngroups, ngenes), the sum of the ranks of group g's cells in
  gene j's ranking (ranks from 1, tied values get the mean of their ranks);
- tie_sum: float64, the sum over runs of t tied values of t**3 - t in the same
  ranking: (ngenes,) with reference=-1, (ngroups, ngenes) with a reference;
- n_ranked: int64 (ngroups,), the cells in group g's ranking.

reference=-1: each group against the rest. Every cell is ranked once per gene,
cells of no group (a code outside 0..ngroups-1) too: they belong to every
group's rest. n_ranked[g] = nrows.
reference=r (0..ngroups-1): each group g != r against group r. The cells of g
and r (only) are ranked together; n_ranked[g] = |g| + |r|. Row r of rank_sum
and tie_sum, and n_ranked[r], are 0. Cells of no group are not read.

Values are ranked as given (any sign), or their log1p with lognorm=True. Cells
without a stored entry have the value 0 and tie with stored zeros (and -0.0).
Several entries of one cell are summed first, as SciPy does. A NaN in a ranked
cell raises ValueError (with lognorm, a value below -1 too).

The sums are formed exactly in integers: the same bits for every thread count
and every layout of the same matrix (CSC, CSR, dense); a rank sum is exact
while twice it is below 2**53. At most 2**32 - 1 cells.
)doc";

}  // namespace rank_bind

void register_rank(py::module_& m) {
    // A std::string is needed so that literal + doc concatenates; two character pointers can't be
    // added.
    const std::string doc = rank_bind::kRankSumsDoc;
    // The joined docstring is a temporary that lives until the end of this statement. That is long
    // enough, as pybind11 copies the text during def.
    m.def("csr_rank_sums", &csr_rank_sums, py::arg("data"), py::arg("indices"),
          py::arg("indptr"), py::arg("ncols"), py::arg("group_of_cell"), py::arg("ngroups"),
          py::arg("reference") = -1, py::arg("lognorm") = false, py::arg("n_threads") = 0,
          ("Rank sums of a CSR (cell-major) matrix, read in place; nrows = len(indptr) - 1.\n"
           "Columns may be unsorted within a row (sorted rows are read faster).\n" +
           doc)
              .c_str());
    // Takes nrows where csr_rank_sums takes ncols: each sparse layout is given the dimension that
    // its indptr does not show. The defaults are the same for all three functions, so a call
    // without reference compares each group with the rest.
    m.def("csc_rank_sums", &csc_rank_sums, py::arg("data"), py::arg("indices"),
          py::arg("indptr"), py::arg("nrows"), py::arg("group_of_cell"), py::arg("ngroups"),
          py::arg("reference") = -1, py::arg("lognorm") = false, py::arg("n_threads") = 0,
          ("Rank sums of a CSC (gene-major) matrix, read in place; ngenes = len(indptr) - 1.\n"
           "Rows may be unsorted within a column.\n" +
           doc)
              .c_str());
    m.def("dense_rank_sums", &dense_rank_sums, py::arg("X"), py::arg("group_of_cell"),
          py::arg("ngroups"), py::arg("reference") = -1, py::arg("lognorm") = false,
          py::arg("n_threads") = 0,
          ("Rank sums of a dense (cells, genes) matrix (copied to C order when it is not).\n" +
           doc)
              .c_str());
}

}  // namespace korva_bind
