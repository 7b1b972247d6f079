// The _zarr extension module: anndata's sparse matrices in Zarr stores, read
// and streamed natively.
#include <pybind11/pybind11.h>

// The only CPython 3.12 export this module needs that CPython 3.13 lacks. A weak
// reference lets the dynamic loader map the module under another interpreter,
// so that the module's own version check runs and reports the mismatch.
#pragma weak _PyThreadState_UncheckedGet

#include "bind_zarr.hpp"
#include "binding_rules.hpp"

PYBIND11_MODULE(_zarr, m) {
    m.doc() = "anndata sparse matrices in Zarr stores, streamed through the gene statistics";
    korva_bind::register_zarr(m);
}
