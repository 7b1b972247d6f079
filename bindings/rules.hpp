// Conventions shared by every binding of korva's native modules: argument
// conversion, structural checks, thread requests, the interpreter lock and
// result arrays. Each binding converts and checks with the GIL held and
// releases it only around one kernel call.
#pragma once

#include "module.hpp"

#include <pybind11/numpy.h>

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace korva_bind {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Array conversion. Each returns an empty (falsy) handle when NumPy cannot
// convert the object; conforming arrays are used in place, anything else is
// copied to a C-contiguous array of the target type with a forced cast.
//
// Conforming includes aligned: NumPy accepts buffers at any byte offset (a
// view into a bytes object, a frame received by a Dask worker), and a kernel
// reading an int or double through a misaligned pointer is undefined
// behaviour (and vectorised code may fault). Such arrays are copied.

constexpr int kAligned = py::detail::npy_api::NPY_ARRAY_ALIGNED_;
constexpr int kForced = py::array::c_style | py::array::forcecast | kAligned;

// Offsets, indices and counts: int64.
inline py::array_t<int64_t, kForced> index_array(py::handle h) {
    return py::array_t<int64_t, kForced>::ensure(h);
}

// Offsets and indices as a kernel reads them: an int32 or int64 array is used
// in place (an int32 one that is strided or misaligned is copied, still as
// int32); every other dtype becomes an int64 copy with a forced cast, like
// index_array. SciPy's usual int32 index arrays are therefore never widened.
class IndexArray {
public:
    explicit IndexArray(py::handle h) {
        if (py::isinstance<py::array>(h)) {
            const py::dtype dt = py::reinterpret_borrow<py::array>(h).dtype();
            if (dt.equal(py::dtype::of<int32_t>())) {
                array_ = py::array_t<int32_t, kForced>::ensure(h);
                narrow_ = static_cast<bool>(array_);
                return;
            }
        }
        array_ = index_array(h);
    }

    explicit operator bool() const { return static_cast<bool>(array_); }
    py::ssize_t ndim() const { return array_.ndim(); }
    int64_t size() const { return static_cast<int64_t>(array_.size()); }
    bool narrow() const { return narrow_; }

    // The int64 form, for a kernel that takes only int64 or an index array
    // that must match an int64 partner.
    void widen() {
        if (!narrow_) return;
        array_ = index_array(array_);
        narrow_ = false;
    }

    // Calls f(const int32_t*) or f(const int64_t*); both must return the same type.
    template <class F>
    decltype(auto) visit(F&& f) const {
        if (narrow_) return f(data<int32_t>());
        return f(data<int64_t>());
    }

    // The elements as I, which must be the array's width.
    template <class I>
    const I* data() const {
        static_assert(std::is_same_v<I, int32_t> || std::is_same_v<I, int64_t>);
        if (narrow_ != std::is_same_v<I, int32_t>) throw std::logic_error("index array read at the wrong width");
        return static_cast<const I*>(array_.data());
    }

private:
    py::array array_;
    bool narrow_ = false;
};

// Calls f(ptr, idx) with both index arrays of one width: int32 when both are
// int32 (SciPy's usual pair), else int64 for both.
template <class F>
decltype(auto) visit_index_pair(IndexArray& a, IndexArray& b, F&& f) {
    if (a.narrow() && b.narrow()) return f(a.data<int32_t>(), b.data<int32_t>());
    a.widen();
    b.widen();
    return f(a.data<int64_t>(), b.data<int64_t>());
}

// Per-cell integer labels: int32.
inline py::array_t<int32_t, kForced> code_array(py::handle h) {
    return py::array_t<int32_t, kForced>::ensure(h);
}

// Real-valued summaries and embeddings: float64.
inline py::array_t<double, kForced> real_array(py::handle h) {
    return py::array_t<double, kForced>::ensure(h);
}

// Stored matrix values: float32 input (either byte order) stays float32 and is
// never widened; every other dtype becomes float64.
class ValueArray {
public:
    explicit ValueArray(const py::array& data) {
        const py::dtype dt = data.dtype();
        single_ = dt.kind() == 'f' && dt.itemsize() == 4;
        if (single_)
            array_ = py::array_t<float, py::array::c_style | kAligned>::ensure(data);
        else
            array_ = py::array_t<double, kForced>::ensure(data);
        if (!array_)
            throw std::runtime_error("data must be an array of numbers (convertible to float64)");
    }

    int64_t size() const { return static_cast<int64_t>(array_.size()); }

    // Calls f(const float*) or f(const double*); both must return the same type.
    template <class F>
    decltype(auto) visit(F&& f) const {
        if (single_) return f(static_cast<const float*>(array_.data()));
        return f(static_cast<const double*>(array_.data()));
    }

private:
    py::array array_;
    bool single_ = false;
};

// ---------------------------------------------------------------------------
// Checks, all made with the GIL held and before any kernel runs.

[[noreturn]] inline void fail(const std::string& message) { throw std::runtime_error(message); }

// For an argument whose conversion no other check covers.
template <class A>
void require_converted(const A& array, const char* name, const char* what) {
    if (!array) fail(std::string(name) + " must be " + what);
}

// Validates compressed offsets ptr[0..count) (count >= 1): non-negative start
// (exactly 0 when from_zero), never decreasing. Returns ptr[count-1], the end
// of the stored entries.
template <class I>
int64_t check_offsets(const I* ptr, int64_t count, const char* name, bool from_zero) {
    if (from_zero ? ptr[0] != 0 : ptr[0] < 0)
        fail(std::string(name) + "[0] = " + std::to_string(ptr[0]) +
             (from_zero ? " must be 0" : " must not be negative"));
    for (int64_t i = 1; i < count; ++i) {
        if (ptr[i] < ptr[i - 1])
            fail(std::string(name) + " must not decrease: " + name + "[" + std::to_string(i - 1) +
                 "] = " + std::to_string(ptr[i - 1]) + " > " + name + "[" + std::to_string(i) +
                 "] = " + std::to_string(ptr[i]));
    }
    return ptr[count - 1];
}

// An array read at positions [.., end) must hold at least end elements.
inline void check_holds(int64_t size, int64_t end, const char* name, const char* offsets_name) {
    if (size < end)
        fail(std::string(name) + " has " + std::to_string(size) + " elements but " + offsets_name +
             " refers to " + std::to_string(end) + " stored entries");
}

// Every idx[k], begin <= k < end, must lie in [0, bound). Blocks without a
// bad index (the usual case) are passed by a branch-free sweep; the first
// bad one is then looked for only in the block that has one.
template <class I>
void check_index_range(const I* idx, int64_t begin, int64_t end, int64_t bound, const char* name,
                       const char* bound_name) {
    using U = std::make_unsigned_t<I>;
    // Compared at the array's own width: valid indices are 0 .. bound-1 and
    // fit in I, so bound can be capped at 2^(bits-1) without changing which
    // indices pass (a negative one, seen unsigned, is at least that).
    const uint64_t cap = static_cast<uint64_t>(std::numeric_limits<I>::max()) + 1;
    const U ubound = static_cast<U>(bound < 0 ? 0 : std::min(static_cast<uint64_t>(bound), cap));
    constexpr int64_t kBlock = 4096;
    for (int64_t b0 = begin; b0 < end; b0 += kBlock) {
        const int64_t b1 = std::min(end, b0 + kBlock);
        bool any = false;
        for (int64_t k = b0; k < b1; ++k) any |= static_cast<U>(idx[k]) >= ubound;
        if (!any) continue;
        for (int64_t k = b0; k < b1; ++k) {
            if (static_cast<U>(idx[k]) >= ubound)
                fail(std::string(name) + "[" + std::to_string(k) + "] = " +
                     std::to_string(idx[k]) + " is outside 0.." + bound_name + "-1 (" +
                     bound_name + " = " + std::to_string(bound) + ")");
        }
    }
}

// A size argument that must not be negative.
inline void check_not_negative(int64_t value, const char* name) {
    if (value < 0) fail(std::string(name) + " = " + std::to_string(value) + " must not be negative");
}

// ---------------------------------------------------------------------------
// Threads. A positive n_threads is handed to the OpenMP runtime as the calling
// thread's default team size; a size the runtime cannot create kills the
// process, so requests above this bound are refused up front.

inline int thread_limit() { return std::max(64, 8 * omp_get_num_procs()); }

inline void check_thread_request(int n_threads) {
    const int limit = thread_limit();
    if (n_threads > limit)
        fail("n_threads = " + std::to_string(n_threads) + " exceeds the limit of " +
             std::to_string(limit) + " (8 per processor, at least 64)");
}

// Runs f() with the interpreter lock released; the lock is held again on
// every exit, exceptional or not.
template <class F>
auto without_gil(F&& f) {
    py::gil_scoped_release release;
    return f();
}

// ---------------------------------------------------------------------------
// Results. Either a new array that a kernel fills in place (allocated with the
// lock held, before the kernel runs, so nothing is copied afterwards), or a
// new array owning a copy of a kernel's vector.

template <class T>
py::array_t<T> new_array(int64_t n) {
    return py::array_t<T>(static_cast<py::ssize_t>(n));
}

template <class T>
py::array_t<T> new_array(int64_t rows, int64_t cols) {
    return py::array_t<T>(
        std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

template <class T>
py::array_t<T> to_numpy(const std::vector<T>& v) {
    return py::array_t<T>(static_cast<py::ssize_t>(v.size()), v.data());
}

template <class T>
py::array_t<T> to_numpy(const std::vector<T>& v, int64_t rows, int64_t cols) {
    return py::array_t<T>(std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows),
                                                   static_cast<py::ssize_t>(cols)},
                          v.data());
}

}  // namespace korva_bind
