// Binding of the viewer cell order.
#pragma once

#include <korva/order.hpp>

#include "binding_rules.hpp"

namespace korva_bind {

static void register_order(py::module_& /*m*/) {}

}  // namespace korva_bind
