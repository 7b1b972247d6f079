// The UMAP layout: stochastic gradient descent of the fuzzy set cross entropy
// between a weighted kNN graph and a low-dimensional embedding, umap-learn's
// method (its "compatibility" optimiser, the one scanpy's tl.umap runs):
//
// - edge e of weight w is sampled once every epochs_per_sample[e] epochs
//   (max weight / w): at epoch n when n = ceil(k * epochs_per_sample[e]) for
//   some k >= 1;
// - a sampled edge (i, j) pulls i towards j by clip(g * (y_i - y_j)) * alpha,
//   g = -2ab d^(2(b-1)) / (1 + a d^(2b)) with d^2 the squared distance, and j
//   towards i by the same amount (umap-learn moves both ends; here each end
//   moves when its own row is processed, so a vertex takes twice the pull of
//   each of its sampled edges, its reverse edge being sampled in the same
//   epochs in a symmetric graph);
// - each sampled edge then pushes i away from negative_sample_rate random
//   vertices per sample on average (umap-learn's running count of negative
//   samples, in closed form), by clip(2 gamma b / ((0.001 + d^2) (1 + a d^(2b)))
//   * (y_i - y_k)) * alpha;
// - clip bounds each coordinate's step to [-4, 4]; alpha falls linearly from
//   initial_alpha to 0 over the epochs.
//
// Determinism. umap-learn updates the embedding in place edge after edge, in
// one thread (its parallel mode races and is not reproducible). Here the
// vertices are cut into fixed blocks of kBlock vertices, independent of the
// thread count. Within a block the vertices are processed in order, updated in
// place as umap-learn does; a block reads the vertices of other blocks as they
// were at the start of the epoch. Random vertices come from a counter-based
// generator keyed by (seed, epoch, vertex, draw). The result is the same bits
// for every thread count and schedule.
#pragma once

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdint>
#include <vector>

#include <omp.h>

namespace korva {

namespace umap_detail {

constexpr int64_t kBlock = 1024;

inline double clip(double v) { return v > 4.0 ? 4.0 : (v < -4.0 ? -4.0 : v); }

// x^y in single precision, as umap-learn's float32 kernels take it: the layout
// moves in float32 steps, and libm's powf costs half its pow (the power is most
// of the layout's time).
inline double power(double x, double y) {
    return static_cast<double>(std::pow(static_cast<float>(x), static_cast<float>(y)));
}

// SplitMix64's finaliser: a well-mixed 64-bit value of a 64-bit key.
inline uint64_t mix(uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The epoch of the k-th sample of an edge sampled every p epochs: ceil(k p),
// or past every epoch (kNever) for an edge never sampled.
constexpr int32_t kNever = INT32_MAX;
inline int32_t sample_epoch(double p, int64_t k) {
    if (!(p > 0.0)) return kNever;
    const double at = std::ceil(static_cast<double>(k) * p);
    return at < static_cast<double>(kNever) ? static_cast<int32_t>(at) : kNever;
}

// A vertex drawn uniformly from [0, n) by the high half of a 64-bit value
// (multiply and shift: no division).
inline int64_t draw_vertex(uint64_t r, int64_t n) {
    return static_cast<int64_t>(((r >> 32) * static_cast<uint64_t>(n)) >> 32);
}

// Negative samples taken with sample k (at epoch n) of an edge sampled every
// p epochs: umap-learn's count, floor(n r / p) - 1 negatives by the first
// sample, floor(n_k r / p) - floor(n_(k-1) r / p) at each later one.
inline int64_t negatives_at(double p, int64_t k, int64_t n, double rate) {
    const double per = p / rate;
    const int64_t now = static_cast<int64_t>(std::floor(static_cast<double>(n) / per));
    if (k == 1) return std::max<int64_t>(now - 1, 0);
    const double prev_epoch = std::ceil(static_cast<double>(k - 1) * p);
    const int64_t before = static_cast<int64_t>(std::floor(prev_epoch / per));
    return std::max<int64_t>(now - before, 0);
}

}  // namespace umap_detail

// umap-learn's make_epochs_per_sample: edge e is sampled every
// n_epochs / (n_epochs * w_e / max w) epochs, the samples counted in the
// weights' own type; never (-1) for a weight that is not positive.
template <class T>
std::vector<double> epochs_per_sample(const T* weights, int64_t nedges, int64_t n_epochs) {
    std::vector<double> out(static_cast<size_t>(nedges), -1.0);
    T most = T(0);
    for (int64_t e = 0; e < nedges; ++e) most = std::max(most, weights[e]);
    if (!(most > T(0))) return out;
    for (int64_t e = 0; e < nedges; ++e) {
        const T samples = static_cast<T>(n_epochs) * (weights[e] / most);
        if (samples > T(0))
            out[e] = static_cast<double>(n_epochs) / static_cast<double>(samples);
    }
    return out;
}

// Y: n * dim, row-major, the starting embedding, changed in place. The graph:
// CSR over the n vertices, indptr[n + 1] from 0, indices in [0, n), weights
// the stored edges' weights (an edge of weight <= 0 or NaN is never sampled).
template <class T, class I>
void umap_layout(const T* weights, const I* indices, const I* indptr, int64_t n, int64_t dim,
                 float* Y, int64_t n_epochs, double a, double b, double gamma,
                 double initial_alpha, double negative_sample_rate, uint64_t seed,
                 int n_threads) {
    using namespace umap_detail;
    if (n_threads > 0) omp_set_num_threads(n_threads);
    if (n == 0 || dim == 0) return;
    const std::vector<double> schedule =
        korva::epochs_per_sample(weights, static_cast<int64_t>(indptr[n]), n_epochs);
    const double* epochs_per_sample = schedule.data();
    std::vector<float> start(Y, Y + n * dim);
    const int64_t nblocks = (n + kBlock - 1) / kBlock;
    const float* snap = start.data();
    // Each edge's next sample (its epoch, and how many it has had), kept by the
    // thread that owns the edge's row.
    const int64_t nedges = static_cast<int64_t>(indptr[n]);
    std::vector<int32_t> next_epoch(static_cast<size_t>(nedges)), taken(static_cast<size_t>(nedges), 0);
    for (int64_t e = 0; e < nedges; ++e) next_epoch[e] = sample_epoch(epochs_per_sample[e], 1);
    int32_t* next = next_epoch.data();
    int32_t* count = taken.data();
    for (int64_t epoch = 0; epoch < n_epochs; ++epoch) {
        const double alpha =
            initial_alpha * (1.0 - static_cast<double>(epoch) / static_cast<double>(n_epochs));
        const uint64_t epoch_key = mix(seed ^ mix(static_cast<uint64_t>(epoch)));
#pragma omp parallel for if (n_threads != 1) schedule(dynamic, 1) default(none) \
    shared(indptr, indices, epochs_per_sample, n, dim, Y, a, b, gamma, negative_sample_rate, \
           nblocks, snap, alpha, epoch, epoch_key, next, count)
        for (int64_t blk = 0; blk < nblocks; ++blk) {
            const int64_t lo = blk * kBlock, hi = std::min(n, lo + kBlock);
            // A vertex of this block as it is now, any other as the epoch began.
            auto at = [&](int64_t v) -> const float* {
                return (v >= lo && v < hi ? Y : snap) + v * dim;
            };
            for (int64_t i = lo; i < hi; ++i) {
                float* yi = Y + i * dim;
                uint64_t draw = mix(epoch_key ^ static_cast<uint64_t>(i));
                for (int64_t e = indptr[i]; e < static_cast<int64_t>(indptr[i + 1]); ++e) {
                    if (next[e] != epoch) continue;
                    const double p = epochs_per_sample[e];
                    const int64_t k = ++count[e];
                    // At most one sample an epoch (p < 1 samples every epoch).
                    next[e] = std::max(sample_epoch(p, k + 1), static_cast<int32_t>(epoch + 1));
                    const int64_t j = indices[e];
                    if (j != i) {
                        const float* yj = at(j);
                        double d2 = 0.0;
                        for (int64_t d = 0; d < dim; ++d) {
                            const double diff = static_cast<double>(yi[d]) - yj[d];
                            d2 += diff * diff;
                        }
                        double g = 0.0;
                        if (d2 > 0.0) {
                            // d^(2(b-1)) = d^(2b) / d^2: one power per edge.
                            const double pb = power(d2, b);
                            g = -2.0 * a * b * (pb / d2) / (a * pb + 1.0);
                        }
                        for (int64_t d = 0; d < dim; ++d) {
                            const double step =
                                clip(g * (static_cast<double>(yi[d]) - yj[d])) * alpha;
                            yi[d] = static_cast<float>(yi[d] + 2.0 * step);
                        }
                    }
                    const int64_t nneg = negatives_at(p, k, epoch, negative_sample_rate);
                    for (int64_t q = 0; q < nneg; ++q) {
                        draw = mix(draw);
                        const int64_t v = draw_vertex(draw, n);
                        if (v == i) continue;
                        const float* yk = at(v);
                        double d2 = 0.0;
                        for (int64_t d = 0; d < dim; ++d) {
                            const double diff = static_cast<double>(yi[d]) - yk[d];
                            d2 += diff * diff;
                        }
                        if (!(d2 > 0.0)) continue;
                        const double g =
                            2.0 * gamma * b / ((0.001 + d2) * (a * power(d2, b) + 1.0));
                        for (int64_t d = 0; d < dim; ++d) {
                            const double step =
                                clip(g * (static_cast<double>(yi[d]) - yk[d])) * alpha;
                            yi[d] = static_cast<float>(yi[d] + step);
                        }
                    }
                }
            }
        }
        std::copy(Y, Y + n * dim, start.begin());
    }
}

}  // namespace korva
