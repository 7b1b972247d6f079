// The checks of the rank-sum bindings (register_rank.cpp, and ZarrSparse.rank_sums
// in register_zarr.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "rules.hpp"

namespace korva_bind {

namespace rank_bind {

// Sums of ranks are formed in 64-bit integers: at most 2^32 - 1 cells.
constexpr int64_t kMostCells = (int64_t{1} << 32) - 1;

inline void check_cells(int64_t nrows) {
    if (nrows > kMostCells)
        fail("nrows = " + std::to_string(nrows) + " is more cells than rank sums take (at most " +
             std::to_string(kMostCells) + ")");
}

inline void check_reference(int reference, int ngroups) {
    if (reference != -1 && (reference < 0 || reference >= ngroups))
        fail("reference = " + std::to_string(reference) +
             " must be -1 (each group against the rest) or a group, 0..ngroups-1 (ngroups = " +
             std::to_string(ngroups) + ")");
}

// After the kernel: a ranked cell's value was NaN.
inline void refuse_nan(bool nan, bool lognorm, const char* what) {
    if (!nan) return;
    if (lognorm)
        throw py::value_error(std::string("log1p of ") + what +
                              " is NaN in a ranked cell (a value below -1, or NaN); rank sums "
                              "need ordered values");
    throw py::value_error(std::string(what) +
                          " holds NaN in a ranked cell; rank sums need ordered values");
}

}  // namespace rank_bind

}  // namespace korva_bind
