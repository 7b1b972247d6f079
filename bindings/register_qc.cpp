// Bindings of the per-cell kernels (qc.hpp): quality-control sums of a CSR or
// dense matrix, and the in-place scaling of each row.
#include <korva/qc.hpp>

#include <climits>
#include <cstdint>
#include <string>

#include "row_major_args.hpp"
#include "rules.hpp"

namespace korva_bind {

namespace qc_bind {

// percent_top: ascending, each in 1..ncols.
inline py::array_t<int64_t, kForced> positions(py::handle h, int64_t ncols) {
    // The conversion gets its own check before any other use, since ns.ndim() on a failed
    // conversion would act on an empty handle.
    auto ns = index_array(h);
    require_converted(ns, "percent_top", "an integer array (convertible to int64)");
    if (ns.ndim() != 1) fail("percent_top must be a 1-D integer array");
    // csr_qc_cells and dense_qc_cells cast this size to int (nns); the bound keeps that cast from
    // changing the value.
    if (ns.size() > INT_MAX) fail("percent_top has too many elements");
    const int64_t* p = ns.data();
    // An empty percent_top passes: the loop does not run and the top result gets the shape (rows,
    // 0).
    for (py::ssize_t j = 0; j < ns.size(); ++j) {
        // With ncols = 80, [50, 100] passes at j = 0 and fails at j = 1, as 100 > 80. With ncols =
        // 0 every element fails, so just an empty list is accepted.
        if (p[j] < 1 || p[j] > ncols)
            fail("percent_top[" + std::to_string(j) + "] = " + std::to_string(p[j]) +
                 " is outside 1..ncols (ncols = " + std::to_string(ncols) + ")");
        // Equal neighbours are accepted: [50, 50, 100] passes, [100, 50] is refused at j = 1. The
        // test j > 0 keeps p[j - 1] inside the array.
        if (j > 0 && p[j] < p[j - 1])
            fail("percent_top must be ascending: percent_top[" + std::to_string(j - 1) + "] = " +
                 std::to_string(p[j - 1]) + " > percent_top[" + std::to_string(j) + "] = " +
                 std::to_string(p[j]));
    }
    // The array may be a converted copy, so the caller has to hold it for as long as the kernel
    // reads ns.data().
    return ns;
}

// qc_masks: (masks, ncols), booleans (any dtype, nonzero is true).
inline py::array_t<uint8_t, kForced> masks(py::handle h, int64_t ncols) {
    // ensure() clears the Python error and returns an empty handle when it can't convert; the next
    // line turns that into a message naming the argument, before m is used.
    auto m = py::array_t<uint8_t, kForced>::ensure(h);
    require_converted(m, "qc_masks", "a 2-D boolean array (convertible to uint8)");
    // The dimension test comes first because shape(1) of a 1-D array would itself throw. To ask
    // for no masks, the caller still passes a 2-D array, of shape (0, ncols).
    if (m.ndim() != 2 || static_cast<int64_t>(m.shape(1)) != ncols)
        fail("qc_masks must be a 2-D array of shape (masks, ncols = " + std::to_string(ncols) +
             ")");
    if (m.shape(0) > INT_MAX) fail("qc_masks has too many rows");
    return m;
}

// The results: nnz, total, top sums (rows x len(percent_top)), mask totals
// (masks x rows).
struct Results {
    // The constructor allocates all four arrays, which needs the interpreter lock. Callers build a
    // Results before the kernel runs; the kernel then writes through the raw pointers with the
    // lock released.
    py::array_t<int64_t> nnz;
    // The two matrices are laid out differently: top has one row per cell, mask_total one row per
    // mask. With 1000 cells, 4 entries in percent_top and 2 masks, they are (1000, 4) and (2,
    // 1000).
    py::array_t<double> total, top, mask_total;
    Results(int64_t nrows, int nns, int nmasks)
        : nnz(new_array<int64_t>(nrows)), total(new_array<double>(nrows)),
          top(new_array<double>(nrows, nns)), mask_total(new_array<double>(nmasks, nrows)) {}
    // The order is part of the Python interface: it matches the docstring of csr_qc_cells, where
    // mask_total appears as qc_totals.
    py::tuple tuple() const { return py::make_tuple(nnz, total, top, mask_total); }
};

// A value array changed in place: float32 or float64, C order, aligned and
// writeable; never copied.
inline py::array writable_values(py::array a, const char* name) {
    const py::dtype dt = a.dtype();
    // The item size picks the native dtype to compare with. A float16 array fails on its size; a
    // byte-swapped float32 has kind 'f' and size 4 but fails the comparison. visit_float relies on
    // this when it casts by item size alone.
    if (dt.kind() != 'f' || (dt.itemsize() != 4 && dt.itemsize() != 8) ||
        !dt.equal(dt.itemsize() == 4 ? py::dtype::of<float>() : py::dtype::of<double>()))
        fail(std::string(name) + " must be float32 or float64 (native byte order), got " +
             std::string(py::str(dt)));
    const int flags = a.flags();
    // A wrong layout is refused, not converted: a conversion would scale a new array and leave the
    // caller's unchanged. A strided view such as x[::2], or the transpose of a C-ordered matrix
    // with several rows and columns, is therefore an error.
    if (!(flags & py::array::c_style) || !(flags & kAligned))
        fail(std::string(name) + " must be C-contiguous and aligned: it is changed in place");
    if (!a.writeable()) fail(std::string(name) + " is read-only: it is changed in place");
    return a;
}

// divisor: one value per row, of the values' dtype.
inline py::array divisors(py::array d, const py::array& values, int64_t nrows) {
    // Equal dtypes let visit_float choose both pointer types from the values alone; a float64
    // divisor beside float32 values would otherwise be read as float32.
    if (!d.dtype().equal(values.dtype()))
        fail("divisor must have the values' dtype (" + std::string(py::str(values.dtype())) +
             "), got " + std::string(py::str(d.dtype())));
    if (d.ndim() != 1 || static_cast<int64_t>(d.size()) != nrows)
        fail("divisor must be 1-D with one value per row (nrows = " + std::to_string(nrows) +
             "), got " + std::to_string(d.size()) + " values");
    // Unlike the values, the divisor is only read, so a packed copy is acceptable here. A column
    // taken from a 2-D C-ordered array goes this way.
    if (!(d.flags() & py::array::c_style) || !(d.flags() & kAligned))
        d = py::array::ensure(d, kForced);
    // Callers assign the result back to their own divisor variable, which keeps a copy made here
    // alive during the kernel's run.
    return d;
}

// Calls f(T*, const T*) for float or double.
template <class F>
void visit_float(py::array& values, py::array& divisor, F&& f) {
    // Precondition: values came through writable_values and divisor through divisors. Nothing but
    // the item size is tested here, so any 8-byte dtype would be taken for double.
    if (values.dtype().itemsize() == 4)
        f(static_cast<float*>(values.mutable_data()), static_cast<const float*>(divisor.data()));
    else
        f(static_cast<double*>(values.mutable_data()), static_cast<const double*>(divisor.data()));
}

}  // namespace qc_bind

static py::tuple csr_qc_cells(py::array data, py::array indices, py::array indptr, int64_t ncols,
                              py::array percent_top, py::array qc_masks, int n_threads) {
    csr_bind::CsrArgs a(data, indices, indptr, ncols);
    auto ns = qc_bind::positions(percent_top, ncols);
    auto masks = qc_bind::masks(qc_masks, ncols);
    check_thread_request(n_threads);
    const int nns = static_cast<int>(ns.size());
    const int nmasks = static_cast<int>(masks.shape(0));
    // The sizes come from the checked arguments, and the allocation happens while the lock is
    // still held.
    qc_bind::Results out(a.nrows, nns, nmasks);
    visit_index_pair(a.ptr, a.idx, [&](const auto* p, const auto* ix) {
        // The offsets are checked first, because the next check uses p[a.nrows] as the end of the
        // range it reads.
        a.check_offsets_of(p);
        // The columns are read only for the masks.
        if (nmasks > 0) check_index_range(ix, 0, p[a.nrows], ncols, "indices", "ncols");
        // The visits nest: the outer one fixes the index types, this one the value type, so the
        // kernel is called with concrete pointers. Results travel through out; the zeros returned
        // by the lambdas are not used.
        a.values.visit([&](const auto* vals) {
            without_gil([&] {
                korva::csr_qc_cells(vals, ix, p, a.nrows, ncols, ns.data(), nns, masks.data(),
                                    nmasks, n_threads, out.nnz.mutable_data(),
                                    out.total.mutable_data(), out.top.mutable_data(),
                                    out.mask_total.mutable_data());
            });
            return 0;
        });
        return 0;
    });
    return out.tuple();
}

static py::tuple dense_qc_cells(py::array X, py::array percent_top, py::array qc_masks,
                                int n_threads) {
    csr_bind::DenseArgs a(X);
    // The column count comes from the matrix itself, so percent_top and the masks are checked
    // against X's real width and not against an argument.
    auto ns = qc_bind::positions(percent_top, a.ncols);
    auto masks = qc_bind::masks(qc_masks, a.ncols);
    check_thread_request(n_threads);
    const int nns = static_cast<int>(ns.size());
    const int nmasks = static_cast<int>(masks.shape(0));
    qc_bind::Results out(a.nrows, nns, nmasks);
    a.values.visit([&](const auto* vals) {
        without_gil([&] {
            korva::dense_qc_cells(vals, a.nrows, a.ncols, ns.data(), nns, masks.data(), nmasks,
                                  n_threads, out.nnz.mutable_data(), out.total.mutable_data(),
                                  out.top.mutable_data(), out.mask_total.mutable_data());
        });
        return 0;
    });
    return out.tuple();
}

static py::array_t<double> csc_row_sums(py::array data, py::array indices, py::array indptr,
                                        int64_t nrows, int n_threads) {
    IndexArray ptr(indptr);
    IndexArray idx(indices);
    ValueArray values(data);
    // A length of 0 is refused because ncols = size - 1 would become -1. The length [0, 3, 5]
    // gives ncols = 2.
    if (!ptr || ptr.ndim() != 1 || ptr.size() == 0)
        fail("indptr must be a 1-D integer array of length ncols+1");
    require_converted(idx, "indices", "an integer array (convertible to int64)");
    check_not_negative(nrows, "nrows");
    check_thread_request(n_threads);
    const int64_t ncols = ptr.size() - 1;
    auto out = new_array<double>(nrows);
    visit_index_pair(ptr, idx, [&](const auto* p, const auto* ix) {
        const int64_t end = check_offsets(p, ncols + 1, "indptr", true);
        check_holds(values.size(), end, "data", "indptr");
        check_holds(idx.size(), end, "indices", "indptr");
        // Each stored entry is added to the row its index names, so all indices from 0 to end are
        // checked against nrows before the kernel writes to out.
        check_index_range(ix, 0, end, nrows, "indices", "nrows");
        values.visit([&](const auto* vals) {
            without_gil([&] {
                korva::csc_row_sums(vals, ix, p, ncols, nrows, n_threads, out.mutable_data());
            });
            return 0;
        });
        return 0;
    });
    return out;
}

static void csr_scale_rows(py::array data, py::array indptr, py::array divisor, int n_threads) {
    // This comes first: it returns the caller's own array, so the scaling below is seen in Python
    // without a return value.
    data = qc_bind::writable_values(data, "data");
    if (data.ndim() != 1) fail("data must be a 1-D array");
    IndexArray ptr(indptr);
    if (!ptr || ptr.ndim() != 1 || ptr.size() == 0)
        fail("indptr must be a 1-D integer array of length nrows+1");
    const int64_t nrows = ptr.size() - 1;
    // Runs after the two steps above, since it needs the dtype of data and the row count from
    // indptr.
    divisor = qc_bind::divisors(divisor, data, nrows);
    check_thread_request(n_threads);
    ptr.visit([&](const auto* p) {
        // No column indices are needed: a row's values are the run between two offsets, whatever
        // their columns. The offsets are checked, and data tested against their end, before
        // anything is changed.
        check_holds(static_cast<int64_t>(data.size()), check_offsets(p, nrows + 1, "indptr", true),
                    "data", "indptr");
        // With indptr [0, 2, 5] and divisor [2, 4], data[0..1] is divided by 2 and data[2..4] by
        // 4.
        qc_bind::visit_float(data, divisor, [&](auto* vals, const auto* d) {
            without_gil([&] { korva::csr_scale_rows(vals, p, nrows, d, n_threads); });
        });
        return 0;
    });
}

static void dense_scale_rows(py::array X, py::array divisor, int n_threads) {
    X = qc_bind::writable_values(X, "X");
    if (X.ndim() != 2)
        fail("X must be a 2-D (cells, genes) array, got " + std::to_string(X.ndim()) +
             " dimensions");
    // The shape is enough to find each row: writable_values has required C order, so row i starts
    // at element i * ncols.
    const int64_t nrows = static_cast<int64_t>(X.shape(0));
    const int64_t ncols = static_cast<int64_t>(X.shape(1));
    divisor = qc_bind::divisors(divisor, X, nrows);
    check_thread_request(n_threads);
    qc_bind::visit_float(X, divisor, [&](auto* vals, const auto* d) {
        without_gil([&] { korva::dense_scale_rows(vals, nrows, ncols, d, n_threads); });
    });
}

void register_qc(py::module_& m) {
    // pybind11 pairs the py::arg names with the C++ parameters by position, so a reordered
    // parameter list needs the same change here.
    m.def("csr_qc_cells", &csr_qc_cells, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("ncols"), py::arg("percent_top"), py::arg("qc_masks"),
          py::arg("n_threads") = 0,
          "Per-cell sums of a CSR (cell-major) matrix, read in place; nrows = len(indptr) - 1.\n"
          "Returns (nnz, total, top, qc_totals): the stored values that are not 0 (NaN\n"
          "counts), the total, top[:, j] the sum of the percent_top[j] largest values of\n"
          "the cell's ncols (implicit zeros rank above negative values, NaN above all),\n"
          "and qc_totals[q] the total over the genes where qc_masks[q] is true.\n"
          "percent_top: ascending, each in 1..ncols; qc_masks: (masks, ncols) booleans.\n"
          "The values are added as float64, totals one by one in stored order (the same\n"
          "bits as scanpy's CSR row sums). indices are read, and checked, only for the\n"
          "masks. The same bits for every n_threads.");
    m.def("dense_qc_cells", &dense_qc_cells, py::arg("X"), py::arg("percent_top"),
          py::arg("qc_masks"), py::arg("n_threads") = 0,
          "csr_qc_cells of a dense (cells, genes) matrix (copied to C order when it is\n"
          "not): every element is a value of the cell, in column order.");
    m.def("csc_row_sums", &csc_row_sums, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("nrows"), py::arg("n_threads") = 0,
          "Each row's total of a CSC (gene-major) matrix read in place, float64 (nrows,):\n"
          "the stored values added in storage order, np.bincount(indices, weights=data)'s\n"
          "sum without its copies. The same bits for every n_threads.");
    // Returns None; the caller's data array holds the result.
    m.def("csr_scale_rows", &csr_scale_rows, py::arg("data"), py::arg("indptr"),
          py::arg("divisor"), py::arg("n_threads") = 0,
          "data[k] /= divisor[i] for each stored value k of row i, in place on data\n"
          "(float32 or float64, C order, writeable; never copied). divisor: one value per\n"
          "row, of data's dtype: the division is NumPy's of two arrays of that dtype.");
    m.def("dense_scale_rows", &dense_scale_rows, py::arg("X"), py::arg("divisor"),
          py::arg("n_threads") = 0,
          "csr_scale_rows of a dense (cells, genes) matrix, in place on X (C order).");
}

}  // namespace korva_bind
