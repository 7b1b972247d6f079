// Bindings of the principal-component products (gram.hpp): the Gram matrix of
// a set of selected genes with their sums, and the projection of the cells
// onto loading vectors, of a CSR or CSC matrix read in place.
#include <korva/gram.hpp>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "row_major_args.hpp"
#include "rules.hpp"

namespace korva_bind {

namespace pca_bind {

// genes: distinct columns in increasing order, each in [0, ncols).
inline py::array_t<int64_t, kForced> selected_genes(py::handle h, int64_t ncols) {
    // May be a converted copy, so the caller keeps the returned array while g.data() is in use.
    auto g = index_array(h);
    require_converted(g, "genes", "an integer array (convertible to int64)");
    if (g.ndim() != 1) fail("genes must be a 1-D integer array");
    // positions stores each place in the selection as int32_t; this limit keeps that cast exact.
    if (g.size() > INT_MAX) fail("genes has too many elements");
    const int64_t* p = g.data();
    for (py::ssize_t j = 0; j < g.size(); ++j) {
        // The range is tested for every element, because positions and check_columns use these
        // numbers as subscripts without testing them again.
        if (p[j] < 0 || p[j] >= ncols)
            fail("genes[" + std::to_string(j) + "] = " + std::to_string(p[j]) +
                 " is outside 0..ncols-1 (ncols = " + std::to_string(ncols) + ")");
        // Comparing neighbours is enough to prove that all are distinct: 2, 5, 9 passes, while 2,
        // 5, 5 stops at j = 2 because 5 <= 5. It follows that no more than ncols genes can be
        // selected.
        if (j > 0 && p[j] <= p[j - 1])
            fail("genes must be increasing: genes[" + std::to_string(j - 1) + "] = " +
                 std::to_string(p[j - 1]) + " >= genes[" + std::to_string(j) + "] = " +
                 std::to_string(p[j]));
    }
    return g;
}

// Each column's position among the selected genes, or -1.
inline std::vector<int32_t> positions(const py::array_t<int64_t, kForced>& genes, int64_t ncols) {
    // With ncols = 6 and genes 1 and 4 the table becomes -1, 0, -1, -1, 1, -1. It lets a row-major
    // kernel find in one lookup whether an entry's column is selected and where it belongs. ncols
    // must already be known not to be negative, as it sizes the vector.
    std::vector<int32_t> pos(static_cast<size_t>(ncols), -1);
    for (py::ssize_t j = 0; j < genes.size(); ++j) pos[genes.data()[j]] = static_cast<int32_t>(j);
    return pos;
}

// An accumulator changed in place: float64, C order, aligned, writeable, of
// the given shape; never copied.
inline double* accumulator(py::array a, const char* name, int64_t rows, int64_t cols) {
    // A negative cols asks for a 1-D array of length rows; csr_gram and csc_gram pass -1 for sums.
    const bool matrix = cols >= 0;
    // Another type is refused and not converted: a conversion would make a copy, and the additions
    // would go there while the caller's array stayed unchanged.
    if (!a.dtype().equal(py::dtype::of<double>()))
        fail(std::string(name) + " must be float64, got " + std::string(py::str(a.dtype())));
    // The number of dimensions is tested first, so shape(0) and shape(1) are read only where they
    // exist. For 5 genes the message asks for (5, 5) or, for the vector, (5,).
    if (a.ndim() != (matrix ? 2 : 1) || a.shape(0) != rows || (matrix && a.shape(1) != cols))
        fail(std::string(name) + " must have shape (" + std::to_string(rows) +
             (matrix ? ", " + std::to_string(cols) : std::string(",")) + ")");
    // The kernel gets a bare pointer without strides, so a transposed or stepped view would be
    // updated in the wrong places.
    if (!(a.flags() & py::array::c_style) || !(a.flags() & kAligned))
        fail(std::string(name) + " must be C-contiguous and aligned: it is added to in place");
    // Tested here to name the argument; mutable_data would also refuse a read-only array, but
    // without saying which one.
    if (!a.writeable()) fail(std::string(name) + " is read-only: it is added to in place");
    // The pointer belongs to the caller's array, which the binding's own parameter keeps alive
    // until the call returns.
    return static_cast<double*>(a.mutable_data());
}

// vectors: (len(genes), ncomp) float64 (copied to C order when it is not).
inline py::array_t<double, kForced> loadings(py::handle h, int64_t nsel) {
    // ensure returns an empty handle on failure and clears the Python error, so the next check has
    // to come before any use of v.
    auto v = py::array_t<double, kForced>::ensure(h);
    require_converted(v, "vectors", "a 2-D array of numbers (convertible to float64)");
    // The second dimension is free and sets the number of components: 50 genes with vectors of
    // shape (50, 10) give 10 scores per cell.
    if (v.ndim() != 2 || v.shape(0) != nsel)
        fail("vectors must be a 2-D array of shape (len(genes) = " + std::to_string(nsel) +
             ", ncomp)");
    return v;
}

// The CSC arrays of gram and project: offsets checked, and every selected
// column's row indices within [0, nrows) and never decreasing.
struct CscArgs {
    // Must stay declared before ncols: members are initialised in declaration order, and ncols is
    // read from a.nrows.
    csr_bind::CsrArgs a;  // the same checks with rows and columns exchanged
    int64_t ncols;
    CscArgs(py::array data, py::array indices, py::array indptr, int64_t nrows)
        : a(data, indices, indptr, checked(nrows)), ncols(a.nrows) {}

    // Static because it runs inside the initialiser of the first member, before the object is
    // complete. Returning its argument lets the sign test happen ahead of the CsrArgs constructor.
    static int64_t checked(int64_t nrows) {
        check_not_negative(nrows, "nrows");
        return nrows;
    }

    template <class I>
    void check_columns(const I* p, const I* ix, const py::array_t<int64_t, kForced>& genes,
                       int64_t nrows) const {
        // Needed before the loop, which reads p[c] and p[c + 1] and trusts them as limits within
        // indices.
        a.check_offsets_of(p);
        // Walks only the selected columns, so the cost follows their entries and not the whole
        // matrix.
        for (py::ssize_t j = 0; j < genes.size(); ++j) {
            const int64_t c = genes.data()[j];
            check_index_range(ix, p[c], p[c + 1], nrows, "indices", "nrows");
            // Starts at the column's second entry and compares each with the one before. For
            // offsets 4 and 7 it tests 5 against 4 and 6 against 5; a column with no entry or one
            // entry is skipped. Equal neighbours pass, so repeated rows are allowed. The offset is
            // widened before 1 is added, so an int32 offset cannot overflow.
            for (int64_t e = static_cast<int64_t>(p[c]) + 1; e < static_cast<int64_t>(p[c + 1]);
                 ++e)
                if (ix[e] < ix[e - 1])
                    fail("the row indices of column " + std::to_string(c) +
                         " are not sorted (indices[" + std::to_string(e) + "] = " +
                         std::to_string(ix[e]) + " < indices[" + std::to_string(e - 1) +
                         "] = " + std::to_string(ix[e - 1]) + "); sort them first");
        }
    }
};

}  // namespace pca_bind

// Adds to the caller's arrays, so all checks, including those inside the visit, come before the
// kernel: a call refused by one of them leaves gram and sums as they were.
static void csr_gram(py::array data, py::array indices, py::array indptr, int64_t ncols,
                     py::array genes, py::array gram, py::array sums, int n_threads) {
    csr_bind::CsrArgs a(data, indices, indptr, ncols);
    auto g = pca_bind::selected_genes(genes, ncols);
    // The size of the selection, which fixes the shapes that both accumulators must have.
    const int64_t nsel = g.size();
    double* G = pca_bind::accumulator(gram, "gram", nsel, nsel);
    double* S = pca_bind::accumulator(sums, "sums", nsel, -1);
    check_thread_request(n_threads);
    const auto pos = pca_bind::positions(g, ncols);
    visit_index_pair(a.ptr, a.idx, [&](const auto* p, const auto* ix) {
        a.check_offsets_of(p);
        // Every entry is checked, selected or not, since each column index may be looked up in
        // pos, which has exactly ncols elements.
        check_index_range(ix, 0, p[a.nrows], ncols, "indices", "ncols");
        a.values.visit([&](const auto* vals) {
            without_gil(
                [&] { korva::csr_gram(vals, ix, p, a.nrows, pos.data(), nsel, n_threads, G, S); });
            return 0;
        });
        return 0;
    });
}

// Needs no position table: the columns are already grouped by gene, so the kernel receives the
// gene list itself and goes straight to each selected column.
static void csc_gram(py::array data, py::array indices, py::array indptr, int64_t nrows,
                     py::array genes, py::array gram, py::array sums, int n_threads) {
    pca_bind::CscArgs c(data, indices, indptr, nrows);
    auto g = pca_bind::selected_genes(genes, c.ncols);
    const int64_t nsel = g.size();
    double* G = pca_bind::accumulator(gram, "gram", nsel, nsel);
    double* S = pca_bind::accumulator(sums, "sums", nsel, -1);
    check_thread_request(n_threads);
    visit_index_pair(c.a.ptr, c.a.idx, [&](const auto* p, const auto* ix) {
        // Checks offsets, row range and sorting together, and has to finish before gram and sums
        // are touched.
        c.check_columns(p, ix, g, nrows);
        c.a.values.visit([&](const auto* vals) {
            without_gil(
                [&] { korva::csc_gram(vals, ix, p, nrows, g.data(), nsel, n_threads, G, S); });
            return 0;
        });
        return 0;
    });
}

static py::array_t<double> csr_project(py::array data, py::array indices, py::array indptr,
                                       int64_t ncols, py::array genes, py::array vectors,
                                       int n_threads) {
    csr_bind::CsrArgs a(data, indices, indptr, ncols);
    auto g = pca_bind::selected_genes(genes, ncols);
    // Needs the number of genes, because row j of vectors belongs to genes[j].
    auto V = pca_bind::loadings(vectors, g.size());
    const int64_t ncomp = V.shape(1);
    check_thread_request(n_threads);
    // Built while the GIL is still held; the kernel then reads it as a plain array.
    const auto pos = pca_bind::positions(g, ncols);
    // One row per cell and one column per component, allocated only after every argument that can
    // be tested without reading the offsets and indices has passed.
    auto scores = new_array<double>(a.nrows, ncomp);
    visit_index_pair(a.ptr, a.idx, [&](const auto* p, const auto* ix) {
        a.check_offsets_of(p);
        check_index_range(ix, 0, p[a.nrows], ncols, "indices", "ncols");
        a.values.visit([&](const auto* vals) {
            without_gil([&] {
                korva::csr_project(vals, ix, p, a.nrows, pos.data(), V.data(), ncomp, n_threads,
                                   scores.mutable_data());
            });
            return 0;
        });
        return 0;
    });
    return scores;
}

static py::array_t<double> csc_project(py::array data, py::array indices, py::array indptr,
                                       int64_t nrows, py::array genes, py::array vectors,
                                       int n_threads) {
    // Refuses a negative nrows, which later sizes the scores.
    pca_bind::CscArgs c(data, indices, indptr, nrows);
    auto g = pca_bind::selected_genes(genes, c.ncols);
    const int64_t nsel = g.size();
    auto V = pca_bind::loadings(vectors, nsel);
    const int64_t ncomp = V.shape(1);
    check_thread_request(n_threads);
    auto scores = new_array<double>(nrows, ncomp);
    visit_index_pair(c.a.ptr, c.a.idx, [&](const auto* p, const auto* ix) {
        // nrows is the length of the result in cells, so a row index beyond it would address
        // memory outside scores.
        c.check_columns(p, ix, g, nrows);
        c.a.values.visit([&](const auto* vals) {
            without_gil([&] {
                korva::csc_project(vals, ix, p, nrows, g.data(), nsel, V.data(), ncomp,
                                   n_threads, scores.mutable_data());
            });
            return 0;
        });
        return 0;
    });
    return scores;
}

void register_pca(py::module_& m) {
    // The parameters gram and sums are plain py::array, which accept only real NumPy arrays. A
    // list is refused by pybind11 and not turned into a temporary that would swallow the sums.
    m.def("csr_gram", &csr_gram, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("ncols"), py::arg("genes"), py::arg("gram"), py::arg("sums"),
          py::arg("n_threads") = 0,
          "Adds the Gram matrix of the columns genes of a CSR (cell-major) matrix to gram,\n"
          "and their column sums to sums, in place; nrows = len(indptr) - 1.\n"
          "genes: increasing, each in 0..ncols-1; gram: float64 (len(genes), len(genes)),\n"
          "C order, writeable, of which only the upper triangle (a <= b) is added to;\n"
          "sums: float64 (len(genes),). Values are multiplied and added in float64, each\n"
          "element cell after cell in row order (a row's repeated columns added first):\n"
          "the same bits for every n_threads, and for the rows given in one call or in\n"
          "consecutive calls.");
    // Stricter than the CSR form about its input: unsorted row indices in a selected column are an
    // error here, while csr_gram does not test the order within a row.
    m.def("csc_gram", &csc_gram, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("nrows"), py::arg("genes"), py::arg("gram"), py::arg("sums"),
          py::arg("n_threads") = 0,
          "csr_gram of a CSC (gene-major) matrix, ncols = len(indptr) - 1: the same bits as\n"
          "csr_gram of the same matrix in CSR. The row indices of the columns genes must\n"
          "be sorted.");
    // Returns a new array, so repeated calls do not add up as they do with the gram functions.
    m.def("csr_project", &csr_project, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("ncols"), py::arg("genes"), py::arg("vectors"), py::arg("n_threads") = 0,
          "X[:, genes] @ vectors of a CSR matrix, float64 (nrows, ncomp); vectors: (len(genes),\n"
          "ncomp). Each cell's entries are added in increasing gene order: the same bits\n"
          "for every n_threads.");
    m.def("csc_project", &csc_project, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("nrows"), py::arg("genes"), py::arg("vectors"), py::arg("n_threads") = 0,
          "csr_project of a CSC matrix (sorted row indices in the columns genes): the same\n"
          "bits as csr_project of the same matrix in CSR.");
}

}  // namespace korva_bind
