// What the internals of both row-major kernel families (csr_mean_var.hpp,
// csr_sum_by_group.hpp) share.
#pragma once

#include <cstdint>
#include <limits>

namespace korva {
namespace csr_detail {

// No position: larger than every one, so that the first bad one is a minimum.
constexpr int64_t kNone = std::numeric_limits<int64_t>::max();

// Two doubles added lane by lane: each lane is one IEEE addition, so the bits
// are those of two scalar additions, done in one instruction.
typedef double Pair __attribute__((vector_size(16)));

}  // namespace csr_detail
}  // namespace korva
