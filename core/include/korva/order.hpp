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
        // When ry = 0: reflect if rx = 1, then exchange x and y. Written with
        // masks, since rx and ry follow the data and branch unpredictably.
        const uint64_t rotate = ry - 1u;             // all ones when ry = 0
        const uint64_t reflect = rotate & (0u - rx);  // all ones when also rx = 1
        ux ^= (ux ^ (last - ux)) & reflect;
        uy ^= (uy ^ (last - uy)) & reflect;
        const uint64_t t = (ux ^ uy) & rotate;
        ux ^= t;
        uy ^= t;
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

namespace detail {

// A cell and the unsigned form of one of its sort keys.
struct OrderRec {
    uint64_t key;
    int64_t cell;
};

// Stable LSD radix sort of recs by the low `bytes` bytes of key, one byte per
// pass; tmp is scratch of the same size. A byte that is equal in every record
// (common: small codes, keys below 2^20) costs no pass. Records with equal
// keys keep their relative order.
inline void radix_sort_low_bytes(std::vector<OrderRec>& recs, std::vector<OrderRec>& tmp,
                                 int bytes) {
    const size_t n = recs.size();
    if (n < 2) return;
    // Byte histograms do not depend on the order, so one counting pass serves all.
    std::vector<size_t> count(static_cast<size_t>(bytes) * 256, 0);
    for (const OrderRec& r : recs)
        for (int b = 0; b < bytes; ++b) ++count[static_cast<size_t>(b) * 256 + ((r.key >> (8 * b)) & 255u)];
    for (int b = 0; b < bytes; ++b) {
        size_t* c = count.data() + static_cast<size_t>(b) * 256;
        if (c[(recs[0].key >> (8 * b)) & 255u] == n) continue;
        size_t start = 0;
        for (int v = 0; v < 256; ++v) {
            const size_t k = c[v];
            c[v] = start;
            start += k;
        }
        for (const OrderRec& r : recs) tmp[c[(r.key >> (8 * b)) & 255u]++] = r;
        recs.swap(tmp);
    }
}

}  // namespace detail

// Position of every cell in display order: by primary_code ascending (signed),
// then by secondary key ascending when secondary is given, then by cell index.
// The three keys form a strict total order, so the order is unique.
//
//   primary_code[ncells]  any int32 values
//   secondary[ncells]     optional int64 keys (null: code, then index)
//
// Returns pos[ncells], a permutation of 0 .. ncells-1: pos[c] is the display
// position of cell c (the inverse of the sorted cell list).
//
// Two stable radix sorts starting from index order: by secondary key, then by
// code. Signed keys are compared as unsigned after flipping the sign bit.
inline std::vector<int64_t> cell_order_pos(const int32_t* primary_code, const int64_t* secondary,
                                           int64_t ncells) {
    const size_t n = static_cast<size_t>(ncells > 0 ? ncells : 0);
    std::vector<int64_t> pos(n, 0);
    if (n == 0) return pos;
    constexpr uint64_t kSign64 = uint64_t{1} << 63;
    constexpr uint32_t kSign32 = uint32_t{1} << 31;
    auto code_key = [&](int64_t cell) {
        return uint64_t{static_cast<uint32_t>(primary_code[cell]) ^ kSign32};
    };

    std::vector<detail::OrderRec> recs(n), tmp(n);
    if (secondary) {
        for (size_t i = 0; i < n; ++i)
            recs[i] = {static_cast<uint64_t>(secondary[i]) ^ kSign64, static_cast<int64_t>(i)};
        detail::radix_sort_low_bytes(recs, tmp, 8);
        for (detail::OrderRec& r : recs) r.key = code_key(r.cell);
    } else {
        for (size_t i = 0; i < n; ++i)
            recs[i] = {code_key(static_cast<int64_t>(i)), static_cast<int64_t>(i)};
    }
    detail::radix_sort_low_bytes(recs, tmp, 4);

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
