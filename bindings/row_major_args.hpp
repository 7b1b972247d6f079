// The argument checks that every binding of a row-major kernel makes (CSR
// arrays, a dense matrix, per-cell group codes): register_csr.cpp and
// register_rank.cpp.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "rules.hpp"

namespace korva_bind {

namespace csr_bind {

// ncols and ngroups give results of ngroups * ncols elements.
inline void check_group_shape(int ngroups, int64_t ncols) {
    check_not_negative(ngroups, "ngroups");
    if (ngroups > 0 && ncols > std::numeric_limits<int64_t>::max() / 8 / ngroups)
        fail("ngroups * ncols = " + std::to_string(ngroups) + " * " + std::to_string(ncols) +
             " is too large");
}

inline py::array_t<int32_t, kForced> group_codes(py::handle h, int64_t nrows) {
    auto codes = code_array(h);
    require_converted(codes, "group_of_cell", "an integer array (convertible to int32)");
    if (static_cast<int64_t>(codes.size()) != nrows)
        fail("group_of_cell has " + std::to_string(codes.size()) +
             " elements but must have one code per row (nrows = " + std::to_string(nrows) + ")");
    return codes;
}

// The checks every CSR binding makes; returns nrows.
struct CsrArgs {
    IndexArray ptr;
    IndexArray idx;
    ValueArray values;
    int64_t nrows = 0;

    CsrArgs(py::array data, py::array indices, py::array indptr, int64_t ncols)
        : ptr(indptr), idx(indices), values(data) {
        if (!ptr || ptr.ndim() != 1 || ptr.size() == 0)
            fail("indptr must be a 1-D integer array of length nrows+1");
        require_converted(idx, "indices", "an integer array (convertible to int64)");
        check_not_negative(ncols, "ncols");
        nrows = ptr.size() - 1;
    }

    // Offsets from 0, never decreasing, within data and indices.
    template <class I>
    void check_offsets_of(const I* p) const {
        const int64_t end = check_offsets(p, nrows + 1, "indptr", true);
        check_holds(values.size(), end, "data", "indptr");
        check_holds(idx.size(), end, "indices", "indptr");
    }
};

// A dense cells x genes matrix, C order (copied when it is not).
struct DenseArgs {
    int64_t nrows = 0;
    int64_t ncols = 0;
    ValueArray values;

    explicit DenseArgs(py::array X) : values(convert(X)) {
        nrows = static_cast<int64_t>(X.shape(0));
        ncols = static_cast<int64_t>(X.shape(1));
    }

    static ValueArray convert(py::array X) {
        if (X.ndim() != 2)
            fail("X must be a 2-D (cells, genes) array, got " + std::to_string(X.ndim()) +
                 " dimensions");
        try {
            return ValueArray(X);
        } catch (const std::runtime_error&) {
            fail("X must be an array of numbers (convertible to float64)");
        }
    }
};

}  // namespace csr_bind

}  // namespace korva_bind
