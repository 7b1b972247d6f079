// Bindings of the row and column subsets of a compressed sparse matrix
// (subset.hpp): new data, indices and indptr arrays, the values copied as they
// are in their own dtype, the index arrays at the input's width.
#include <korva/subset.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rules.hpp"

namespace korva_bind {

namespace subset_bind {

// The stored values: a 1-D array of booleans or numbers (never objects, whose
// bytes cannot be copied), C order (a strided one is copied, in its dtype).
inline py::array stored_values(py::array data) {
    // Which checks come first matters: the conversion at the end keeps any dtype, so objects,
    // strings and dates have to be refused by kind here.
    const py::dtype dt = data.dtype();
    const char kind = dt.kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c')
        fail("data must hold booleans or numbers, got dtype " + std::string(py::str(dt)));
    if (data.ndim() != 1) fail("data must be a 1-D array");
    const py::ssize_t size = dt.itemsize();
    // visit_raw has a type for just these five sizes and takes its last case for anything else, so
    // a 32-byte complex long double must stop here. A float16 passes with 2 bytes, a complex128
    // with 16.
    if (size != 1 && size != 2 && size != 4 && size != 8 && size != 16)
        fail("data's dtype " + std::string(py::str(dt)) + " has " + std::to_string(size) +
             "-byte elements (supported: 1, 2, 4, 8, 16)");
    // No dtype is asked for, so the values are not cast; an array already in C order is used
    // without a copy.
    return py::array::ensure(data, py::array::c_style);
}

// keep: a 1-D boolean mask (a strided one is copied).
inline py::array_t<bool, kForced> mask(const py::array& keep) {
    // The kind is tested before the conversion, which would turn the positions [0, 2] into the
    // mask [false, true] without complaint.
    if (keep.dtype().kind() != 'b')
        fail("keep must be a boolean array, got dtype " + std::string(py::str(keep.dtype())));
    if (keep.ndim() != 1) fail("keep must be a 1-D boolean array");
    return py::array_t<bool, kForced>::ensure(keep);
}

// Calls f(Raw<N>*) for the values' element size.
template <class F>
decltype(auto) visit_raw(const py::array& data, F&& f) {
    // The kernels move values without computing on them, so the size alone picks the type: int32
    // and float32 both go through Raw<4>. This keeps the number of kernel instantiations at five
    // per index type.
    const void* p = data.data();
    switch (data.dtype().itemsize()) {
        case 1: return f(static_cast<const korva::Raw<1>*>(p));
        case 2: return f(static_cast<const korva::Raw<2>*>(p));
        case 4: return f(static_cast<const korva::Raw<4>*>(p));
        case 8: return f(static_cast<const korva::Raw<8>*>(p));
        // Reached with 16-byte elements alone, provided the array has been through stored_values.
        default: return f(static_cast<const korva::Raw<16>*>(p));
    }
}

// The indptr, indices and values a kernel reads, checked: returns indptr[-1].
template <class I>
int64_t check_matrix(const I* p, int64_t nrows, const IndexArray& idx, const py::array& data) {
    // p must have nrows + 1 elements. With indptr [0, 2, 5] there are two rows and end is 5, so
    // data and indices must each hold 5 entries before a kernel may follow the offsets.
    const int64_t end = check_offsets(p, nrows + 1, "indptr", true);
    check_holds(static_cast<int64_t>(data.size()), end, "data", "indptr");
    check_holds(idx.size(), end, "indices", "indptr");
    return end;
}

// The new arrays, allocated when the kernel asks (with the interpreter lock
// taken again for it), and returned as (data, indices, indptr).
template <class I>
struct Output {
    // The kernel sees raw elements, so the real dtype is kept here to label the new values array.
    py::dtype dtype;
    // Both stay empty until allocate runs, because the number of kept entries is not known when
    // the object is built.
    py::array data, indices;
    py::array_t<I> indptr;

    // The length of indptr depends only on the number of kept major slices, so it can be made up
    // front, while the caller still holds the interpreter lock.
    Output(py::dtype dt, int64_t n_major)
        : dtype(std::move(dt)), indptr(new_array<I>(n_major + 1)) {}

    // T must have the element size of dtype, which holds when it comes from visit_raw on the same
    // array. The returned pointers stay valid while this object lives, since the arrays are its
    // members.
    template <class T>
    std::pair<T*, I*> allocate(int64_t nnz) {
        // The lock is held until this function returns, after which the kernel goes on without it.
        // Creating a NumPy array without the lock would corrupt the interpreter's state.
        py::gil_scoped_acquire gil;
        data = py::array(dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(nnz)});
        indices = new_array<I>(nnz);
        return {static_cast<T*>(data.mutable_data()), static_cast<I*>(indices.mutable_data())};
    }

    py::tuple tuple() const { return py::make_tuple(data, indices, indptr); }
};

}  // namespace subset_bind

// All checks run with the interpreter lock held and before the kernel starts. Then the index width
// and the element size are turned into types, one inside the other, and the kernel runs unlocked,
// calling back into Output for its arrays.
static py::tuple csr_subset_columns(py::array data, py::array indices, py::array indptr,
                                    py::array keep, int n_threads) {
    // From here on data is the contiguous array; the size check and the raw pointer below both
    // rely on that.
    data = subset_bind::stored_values(data);
    IndexArray ptr(indptr);
    IndexArray idx(indices);
    // An empty indptr would make nrows -1. The smallest valid one is [0], a matrix with no rows.
    if (!ptr || ptr.ndim() != 1 || ptr.size() == 0)
        fail("indptr must be a 1-D integer array of length nrows+1");
    require_converted(idx, "indices", "an integer array (convertible to int64)");
    if (idx.ndim() != 1) fail("indices must be a 1-D integer array");
    auto kept = subset_bind::mask(keep);
    check_thread_request(n_threads);
    const int64_t nrows = ptr.size() - 1;
    // The mask is the only source of the column count, so its length also sets the range allowed
    // for the indices.
    const int64_t ncols = static_cast<int64_t>(kept.size());
    return visit_index_pair(ptr, idx, [&](const auto* p, const auto* ix) {
        using I = std::remove_const_t<std::remove_pointer_t<decltype(p)>>;
        const int64_t end = subset_bind::check_matrix(p, nrows, idx, data);
        // Every stored index is looked up in keep, so one outside it would read past the mask.
        // With len(keep) = 3, an index of 3 is refused.
        check_index_range(ix, 0, end, ncols, "indices", "len(keep)");
        // New column indices run up to (columns kept) - 1.
        if (ncols - 1 > static_cast<int64_t>(std::numeric_limits<I>::max()))
            fail("keep has " + std::to_string(ncols) + " elements, more columns than " +
                 (sizeof(I) == 4 ? "int32" : "int64") + " indices can number");
        // All rows remain, including those left with no entries, so the new indptr is as long as
        // the old one.
        subset_bind::Output<I> out(data.dtype(), nrows);
        subset_bind::visit_raw(data, [&](const auto* vals) {
            using T = std::remove_const_t<std::remove_pointer_t<decltype(vals)>>;
            without_gil([&] {
                korva::csr_subset_columns(vals, ix, p, nrows, kept.data(), ncols, n_threads,
                                          out.indptr.mutable_data(),
                                          [&](int64_t nnz) {
                                              // Runs in the middle of the kernel, once it knows
                                              // how many entries are kept.
                                              return out.template allocate<T>(nnz);
                                          });
            });
            return 0;
        });
        return out.tuple();
    });
}

// Follows the same path as csr_subset_columns, but the mask applies to the major slices, so the
// size of the new indptr has to be counted first.
static py::tuple csr_subset_rows(py::array data, py::array indices, py::array indptr,
                                 py::array keep, int n_threads) {
    data = subset_bind::stored_values(data);
    IndexArray ptr(indptr);
    IndexArray idx(indices);
    if (!ptr || ptr.ndim() != 1 || ptr.size() == 0)
        fail("indptr must be a 1-D integer array of length nrows+1");
    require_converted(idx, "indices", "an integer array (convertible to int64)");
    if (idx.ndim() != 1) fail("indices must be a 1-D integer array");
    auto kept = subset_bind::mask(keep);
    check_thread_request(n_threads);
    const int64_t nrows = ptr.size() - 1;
    // The count below and the kernel index keep by row, so a shorter mask would be read past its
    // end.
    if (static_cast<int64_t>(kept.size()) != nrows)
        fail("keep has " + std::to_string(kept.size()) +
             " elements but must have one per row (nrows = len(indptr) - 1 = " +
             std::to_string(nrows) + ")");
    // Each true adds 1: keep = [true, false, true] gives 2 kept rows and a new indptr of 3
    // offsets.
    int64_t n_kept = 0;
    for (int64_t r = 0; r < nrows; ++r) n_kept += kept.data()[r];
    return visit_index_pair(ptr, idx, [&](const auto* p, const auto* ix) {
        using I = std::remove_const_t<std::remove_pointer_t<decltype(p)>>;
        // The offsets must be valid because whole rows are copied by them. The indices are not
        // range-checked: no column count is given, and they are never used to address anything.
        subset_bind::check_matrix(p, nrows, idx, data);
        subset_bind::Output<I> out(data.dtype(), n_kept);
        subset_bind::visit_raw(data, [&](const auto* vals) {
            using T = std::remove_const_t<std::remove_pointer_t<decltype(vals)>>;
            without_gil([&] {
                korva::csr_subset_rows(vals, ix, p, nrows, kept.data(), n_threads,
                                       out.indptr.mutable_data(),
                                       [&](int64_t nnz) { return out.template allocate<T>(nnz); });
            });
            return 0;
        });
        return out.tuple();
    });
}

// The py::array parameters accept NumPy arrays only, so a plain list is rejected with a TypeError
// before either function body runs.
void register_subset(py::module_& m) {
    m.def("csr_subset_columns", &csr_subset_columns, py::arg("data"), py::arg("indices"),
          py::arg("indptr"), py::arg("keep"), py::arg("n_threads") = 0,
          "The columns j of a CSR matrix with keep[j] (len(keep) = ncols), as new arrays\n"
          "(data, indices, indptr): SciPy's X[:, keep] (with its index dtype), the same\n"
          "bytes. Each row's kept entries stay in stored order (unsorted rows, explicit\n"
          "zeros and duplicates as they are); kept column j becomes the number of kept\n"
          "columns before it. data keeps its dtype (booleans or numbers of 1 to 16\n"
          "bytes); indices and indptr are both int32 when both are int32, else int64.\n"
          "On a CSC matrix's arrays it keeps the rows. The same bits for every n_threads.");
    m.def("csr_subset_rows", &csr_subset_rows, py::arg("data"), py::arg("indices"),
          py::arg("indptr"), py::arg("keep"), py::arg("n_threads") = 0,
          "The rows r of a CSR matrix with keep[r] (len(keep) = len(indptr) - 1), as new\n"
          "arrays (data, indices, indptr): SciPy's X[keep], the same bytes, each row's\n"
          "entries copied as stored. Dtypes as csr_subset_columns; indices are copied,\n"
          "not read. On a CSC matrix's arrays it keeps the columns. The same bits for\n"
          "every n_threads.");
}

}  // namespace korva_bind
