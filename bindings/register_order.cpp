// Binding of the viewer cell order.
#include <korva/order.hpp>

#include "rules.hpp"

namespace korva_bind {

// Largest grid side whose Hilbert keys (up to side^2 - 1) fit a signed 64-bit
// integer; larger sides would wrap the keys and scramble the order.
constexpr int64_t kMaxHilbertGrid = int64_t{1} << 31;

static py::array_t<int64_t> viewer_cell_order(py::array primary_code, py::object emb,
                                              int64_t grid) {
    auto codes = code_array(primary_code);
    if (!codes || codes.ndim() != 1) fail("primary_code must be a 1-D int array");
    const int64_t ncells = static_cast<int64_t>(codes.size());

    if (emb.is_none()) {
        const std::vector<int64_t> pos = without_gil(
            [&] { return korva::viewer_cell_order(codes.data(), nullptr, ncells, grid); });
        return to_numpy(pos);
    }

    auto points = real_array(emb);
    if (!points || points.ndim() != 2 || points.shape(1) < 2) fail("emb must be (ncells, >=2)");
    if (static_cast<int64_t>(points.shape(0)) != ncells) fail("emb rows must equal ncells");
    if (grid > kMaxHilbertGrid)
        fail("grid = " + std::to_string(grid) + " exceeds 2^31 = " +
             std::to_string(kMaxHilbertGrid) +
             ": Hilbert keys of a larger grid do not fit a signed 64-bit integer");

    // Columns 0 and 1 as packed (x, y) pairs; further columns are ignored.
    const int64_t k = static_cast<int64_t>(points.shape(1));
    const double* src = points.data();
    std::vector<double> emb2(static_cast<size_t>(2 * ncells));
    for (int64_t i = 0; i < ncells; ++i) {
        emb2[static_cast<size_t>(2 * i)] = src[i * k];
        emb2[static_cast<size_t>(2 * i + 1)] = src[i * k + 1];
    }

    const std::vector<int64_t> pos = without_gil(
        [&] { return korva::viewer_cell_order(codes.data(), emb2.data(), ncells, grid); });
    return to_numpy(pos);
}

void register_order(py::module_& m) {
    m.def("viewer_cell_order", &viewer_cell_order, py::arg("primary_code"),
          py::arg("emb") = py::none(), py::arg("grid") = 1024);
}

}  // namespace korva_bind
