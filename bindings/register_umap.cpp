// Binding of the UMAP layout (umap_layout.hpp).
#include <korva/umap_layout.hpp>

#include <climits>
#include <cstdint>
#include <string>

#include "rules.hpp"

namespace korva_bind {

// The graph and the starting positions are checked first, then the kernel moves a private copy of
// the positions with the interpreter lock released.
static py::array_t<float> umap_layout(py::array data, py::array indices, py::array indptr,
                                      py::array embedding, int64_t n_epochs, double a, double b,
                                      double gamma, double initial_alpha,
                                      double negative_sample_rate, uint64_t seed, int n_threads) {
    // This can be the caller's own array when it is already float32 in C order, so it must be
    // treated as read-only.
    auto start = py::array_t<float, kForced>::ensure(embedding);
    require_converted(start, "embedding", "a 2-D array of numbers (convertible to float32)");
    if (start.ndim() != 2) fail("embedding must be a 2-D (vertices, dimensions) array");
    // The embedding decides the number of vertices, and the graph's arrays are measured against
    // it.
    const int64_t n = start.shape(0), dim = start.shape(1);
    ValueArray weights(data);
    IndexArray ptr(indptr);
    IndexArray idx(indices);
    // Comparing with n + 1 also rules out an empty indptr: with no vertices it must still be [0].
    if (!ptr || ptr.ndim() != 1 || ptr.size() != n + 1)
        fail("indptr must be a 1-D integer array of length n + 1 (n = " + std::to_string(n) +
             " vertices, the rows of embedding)");
    require_converted(idx, "indices", "an integer array (convertible to int64)");
    check_not_negative(n_epochs, "n_epochs");
    // The largest number of epochs accepted is 2147483646.
    if (n_epochs >= INT32_MAX) fail("n_epochs must be less than 2**31 - 1");
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // too.
    if (!(negative_sample_rate >= 0.0)) fail("negative_sample_rate must not be negative");
    check_thread_request(n_threads);
    // The result starts as a copy of the starting embedding and is moved in place.
    auto out = new_array<float>(n, dim);
    // Without this copy the kernel would overwrite the caller's embedding.
    std::copy(start.data(), start.data() + n * dim, out.mutable_data());
    visit_index_pair(ptr, idx, [&](const auto* p, const auto* ix) {
        // The number of stored edges; entries of data and indices beyond it are not part of the
        // graph.
        const int64_t end = check_offsets(p, n + 1, "indptr", true);
        check_holds(weights.size(), end, "data", "indptr");
        check_holds(idx.size(), end, "indices", "indptr");
        // An index names the vertex at the other end of an edge, so the graph is square and the
        // bound is n. With 4 vertices, an index of 4 is refused.
        check_index_range(ix, 0, end, n, "indices", "n");
        // Selects the kernel for the weights' type, inside the choice of index type, while the
        // lock is still held.
        weights.visit([&](const auto* w) {
            without_gil([&] {
                korva::umap_layout(w, ix, p, n, dim, out.mutable_data(), n_epochs, a, b, gamma,
                                   initial_alpha, negative_sample_rate, seed, n_threads);
            });
            return 0;
        });
        return 0;
    });
    // The visitors' zeros are dropped; the result is in out.
    return out;
}

void register_umap(py::module_& m) {
    // The seed is unsigned, so a negative Python integer is rejected during argument conversion.
    m.def("umap_layout", &umap_layout, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("embedding"), py::arg("n_epochs"), py::arg("a"),
          py::arg("b"), py::arg("gamma"), py::arg("initial_alpha"),
          py::arg("negative_sample_rate"), py::arg("seed"), py::arg("n_threads") = 0,
          "The UMAP layout (umap-learn's optimiser) of a weighted graph from a starting\n"
          "embedding (n, dim), returned as a new float32 array. The graph is CSR over the n\n"
          "vertices (data: the edges' weights; a symmetric graph, as the fuzzy union is);\n"
          "an edge is sampled every max(data) / weight epochs (never when its weight is not\n"
          "positive). Deterministic for a seed: the same bits for every n_threads.");
}

}  // namespace korva_bind
