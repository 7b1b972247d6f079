// Display order of cells: Hilbert-curve keys and viewer positions.
//
// A viewer draws cells grouped by an integer code; inside a group it follows a
// Hilbert curve laid over a 2-D embedding, so that cells close together in the
// plane mostly stay close together in the stream; remaining ties go by index.
// Everything here runs on the calling thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace korva {

// Distance along the Hilbert curve of cell (x, y), 0 <= x, y < n, on an n x n
// grid (n a power of two for a true Hilbert curve; other sides halve by integer
// division and may give equal keys to different cells). The curve starts at
// (0, 0) and ends at (n - 1, 0); its first step goes to (1, 0) when log2(n) is
// even (n = 4: 0 1 14 15 along the bottom row), to (0, 1) when it is odd
// (n = 2: (0,0) (0,1) (1,1) (1,0)). The reflection of a level
// whose quadrant has rx = 1, ry = 0 is taken about the whole grid (n - 1 - x),
// which is what makes the curve continuous at every level.
//
// Keys lie in [0, n*n - 1]; they fit an int64_t for every n <= 2^31. The
// arithmetic is done in uint64_t so that larger sides wrap instead of
// overflowing a signed integer; callers that need exact keys keep n <= 2^31.
// n <= 1 runs no level and gives 0.
inline int64_t hilbert_xy2d(int64_t n, int64_t x, int64_t y) {
    const uint64_t last = static_cast<uint64_t>(n) - 1u;
    uint64_t ux = static_cast<uint64_t>(x);
    uint64_t uy = static_cast<uint64_t>(y);
    uint64_t d = 0;
    for (int64_t s = n / 2; s > 0; s /= 2) {
        const uint64_t us = static_cast<uint64_t>(s);
        const uint64_t rx = (ux & us) != 0 ? 1u : 0u;
        const uint64_t ry = (uy & us) != 0 ? 1u : 0u;
        d += us * us * ((3u * rx) ^ ry);
        if (ry == 0) {
            if (rx == 1) {
                ux = last - ux;
                uy = last - uy;
            }
            std::swap(ux, uy);
        }
    }
    return static_cast<int64_t>(d);
}

namespace detail {

// Grid cell of one coordinate: floor(((v - lo) / range) * scale), where
// scale = n - 1 as a double, then clamped into [0, n - 1] (n >= 2). NaN goes
// to 0; values beyond the int64 range are clamped before the conversion, which
// would otherwise be undefined.
inline int64_t hilbert_cell(double v, double lo, double range, double scale, int64_t last) {
    const double f = std::floor(((v - lo) / range) * scale);
    if (!(f > 0.0)) return 0;  // NaN, negative or zero
    if (f >= static_cast<double>(last)) return last;
    return static_cast<int64_t>(f);
}

}  // namespace detail

// Hilbert key of each of ncells points on an n x n grid laid over the points'
// bounding box.
//
//   emb[2*ncells]   packed (x, y) pairs: point i is (emb[2i], emb[2i+1])
//
// The box ignores NaN coordinates (finite sentinels +-1e300 start the running
// min/max, so an axis that is all NaN keeps them); an extent of exactly 0
// becomes 1. A point's cell on each axis is floor(((v - min) / extent) * (n - 1))
// clamped into [0, n - 1]: the smallest coordinate lands in cell 0, the largest
// in cell n - 1, and NaN in cell 0. Every key is 0 when n <= 1.
inline std::vector<int64_t> hilbert_index(const double* emb, int64_t ncells, int64_t n) {
    std::vector<int64_t> keys(static_cast<size_t>(ncells > 0 ? ncells : 0), 0);
    if (ncells <= 0 || n <= 1) return keys;  // no level of the curve runs

    double xmin = 1e300, xmax = -1e300, ymin = 1e300, ymax = -1e300;
    for (int64_t i = 0; i < ncells; ++i) {
        const double x = emb[2 * i];
        const double y = emb[2 * i + 1];
        if (x < xmin) xmin = x;
        if (x > xmax) xmax = x;
        if (y < ymin) ymin = y;
        if (y > ymax) ymax = y;
    }
    double xr = xmax - xmin;
    double yr = ymax - ymin;
    if (xr == 0.0) xr = 1.0;
    if (yr == 0.0) yr = 1.0;

    const int64_t last = n - 1;
    const double scale = static_cast<double>(last);
    for (int64_t i = 0; i < ncells; ++i) {
        const int64_t gx = detail::hilbert_cell(emb[2 * i], xmin, xr, scale, last);
        const int64_t gy = detail::hilbert_cell(emb[2 * i + 1], ymin, yr, scale, last);
        keys[static_cast<size_t>(i)] = hilbert_xy2d(n, gx, gy);
    }
    return keys;
}

// Position of every cell in display order: by primary_code ascending (signed),
// then by secondary key ascending when secondary is given, then by cell index.
// The three keys form a strict total order, so the order is unique.
//
//   primary_code[ncells]  any int32 values
//   secondary[ncells]     optional int64 keys (null: code, then index)
//
// Returns pos[ncells], a permutation of 0 .. ncells-1: pos[c] is the display
// position of cell c (the inverse of the sorted cell list).
inline std::vector<int64_t> cell_order_pos(const int32_t* primary_code, const int64_t* secondary,
                                           int64_t ncells) {
    const size_t n = static_cast<size_t>(ncells > 0 ? ncells : 0);
    // Sorting self-contained records keeps the comparisons in cache instead of
    // chasing two arrays through a permutation.
    struct Rec {
        int64_t key;
        int64_t cell;
        int32_t code;
    };
    std::vector<Rec> recs(n);
    for (size_t i = 0; i < n; ++i)
        recs[i] = Rec{secondary ? secondary[i] : 0, static_cast<int64_t>(i), primary_code[i]};
    std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) {
        if (a.code != b.code) return a.code < b.code;
        if (a.key != b.key) return a.key < b.key;
        return a.cell < b.cell;
    });
    std::vector<int64_t> pos(n, 0);
    for (size_t p = 0; p < n; ++p) pos[static_cast<size_t>(recs[p].cell)] = static_cast<int64_t>(p);
    return pos;
}

// Display positions of ncells cells: by code, then (when emb2d is given) along
// the Hilbert curve of an n = grid side over the packed (x, y) pairs emb2d, then
// by index. See hilbert_index and cell_order_pos.
inline std::vector<int64_t> viewer_cell_order(const int32_t* primary_code, const double* emb2d,
                                              int64_t ncells, int64_t grid) {
    if (emb2d) {
        const std::vector<int64_t> hil = hilbert_index(emb2d, ncells, grid);
        return cell_order_pos(primary_code, hil.data(), ncells);
    }
    return cell_order_pos(primary_code, nullptr, ncells);
}

}  // namespace korva
