// Bindings of the statistical kernels.
#pragma once

#include <korva/stats.hpp>

#include "binding_rules.hpp"

namespace korva_bind {

static void register_stats(py::module_& /*m*/) {}

}  // namespace korva_bind
