// Per-group, per-gene statistics of a function of the values of a block of a
// cells-by-genes matrix: the sum of f(value), the sum of squared deviations of
// f(value) about the group's mean (or about given centres), the sum of
// f(value)^2, the stored entries and the entries whose f(value) is positive.
// f(0) is 0, so cells without a stored entry add nothing but a deviation of
// -centre each. f is one of a few fixed maps (ValueMap), applied after an
// optional log1p; the values can also be tested for non-negative whole numbers.
//
// Blocks come in three forms: cells stored by rows (CSR, or a dense C-order
// block, where every element is stored), and genes stored by columns over
// every cell (CSC).
//
// Determinism: the rows of a row-major block are cut into chunks by their
// stored entries alone (never by the thread count); each chunk's sums are
// formed in storage order and its squared deviations about its own means, and
// the chunks are merged in order with Chan et al.'s pairwise update. Every
// gene is computed start to end by one thread. The results are the same bits
// for every thread count.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <omp.h>

#include "parallel.hpp"

namespace korva {

// The per-value maps; the codes are the binding's.
enum class ValueFn : int {
    identity = 0,    // f(v) = v
    expm1 = 1,       // f(v) = expm1(v * scale)
    clip = 2,        // f(v) = min(v, bound[group, gene]) (NaN in either gives NaN)
    drop_above = 3,  // f(v) = v > bound[group, gene] ? 0 : v
};

// The map as the binding describes it; visit() hands each kernel the map's
// own type, so that the per-value loops carry no switch.
struct ValueMap {
    ValueFn fn = ValueFn::identity;
    double scale = 1.0;
    const double* bound = nullptr;  // (ngroups, ncols) for clip and drop_above
    int64_t ncols = 0;
    bool lognorm = false;  // log1p of the value before anything else

    // The value as read (log1p applied when asked), the one tested for whole
    // numbers.
    template <class T>
    double read(T raw) const {
        const double v = static_cast<double>(raw);
        return lognorm ? std::log1p(v) : v;
    }

    // Each map: f(value, group, gene); kCostly maps are kept from the first pass
    // for the second rather than computed again.
    struct Same {
        static constexpr bool kCostly = false;
        double operator()(double v, int64_t, int64_t) const { return v; }
    };
    // Counts repeat a few values per cell (log1p of 1, 2, 3... times the cell's
    // factor), so each thread's copy keeps the last value seen in each of its
    // slots with its expm1: most values are looked up, not computed.
    struct Expm1 {
        static constexpr bool kCostly = true;
        static constexpr int kSlotBits = 8;
        double scale;
        mutable std::array<uint64_t, size_t(1) << kSlotBits> key;
        mutable std::array<double, size_t(1) << kSlotBits> value;

        explicit Expm1(double s) : scale(s) {
            key.fill(0);                          // the bits of +0.0
            value.fill(std::expm1(0.0 * scale));  // and its image
        }
        double operator()(double v, int64_t, int64_t) const {
            uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            const size_t slot = static_cast<size_t>((bits * 0x9E3779B97F4A7C15ULL) >>
                                                    (64 - kSlotBits));
            if (key[slot] != bits) {
                key[slot] = bits;
                value[slot] = std::expm1(v * scale);
            }
            return value[slot];
        }
    };
    struct Clip {
        static constexpr bool kCostly = false;
        const double* bound;
        int64_t ncols;
        double operator()(double v, int64_t g, int64_t j) const {
            const double b = bound[g * ncols + j];
            return (v != v || b != b) ? v + b : (b < v ? b : v);
        }
    };
    struct DropAbove {
        static constexpr bool kCostly = false;
        const double* bound;
        int64_t ncols;
        double operator()(double v, int64_t g, int64_t j) const {
            return v > bound[g * ncols + j] ? 0.0 : v;
        }
    };

    template <class F>
    decltype(auto) visit(F&& f) const {
        switch (fn) {
            case ValueFn::expm1: return f(Expm1(scale));
            case ValueFn::clip: return f(Clip{bound, ncols});
            case ValueFn::drop_above: return f(DropAbove{bound, ncols});
            default: return f(Same{});
        }
    }
};

// A non-negative whole number: not negative, not -0.0, not NaN or infinite.
inline bool whole_number(double v) {
    if (std::signbit(v)) return false;
    if (v < 0x1p52) return static_cast<double>(static_cast<int64_t>(v)) == v;
    return v < HUGE_VAL;  // from 2^52 up every double is whole; NaN fails both tests
}

// Results, (ngroups, ncols) arrays in row-major order, overwritten; sqdev
// null: the squared deviations are not wanted (one pass instead of two).
struct ColStatsOut {
    double* sum;
    double* sqdev;
    double* sumsq;
    int64_t* stored;
    int64_t* positive;
};

namespace col_stats_detail {

// The running sums of one (group, gene).
struct Acc {
    double sum = 0.0, sumsq = 0.0;
    int64_t stored = 0, positive = 0;
};

// One chunk's statistics over the genes [lo, lo + width) of one thread.
struct Part {
    int64_t width;
    std::vector<int64_t> n;     // cells per group
    std::vector<Acc> acc;       // (ngroups, width)
    std::vector<double> c, sq;  // centres and squared deviations, (ngroups, width)
    std::vector<double> f;      // the chunk's f(values) of these genes, in storage order
    std::vector<int64_t> at;    // and the (group, gene) slot of each

    Part(int ngroups, int64_t width_)
        : width(width_), n(static_cast<size_t>(ngroups)),
          acc(static_cast<size_t>(ngroups) * static_cast<size_t>(width_)), c(acc.size()),
          sq(acc.size()) {}

    void clear(int64_t entries) {
        std::fill(n.begin(), n.end(), int64_t(0));
        std::fill(acc.begin(), acc.end(), Acc{});
        std::fill(sq.begin(), sq.end(), 0.0);
        if (f.size() < static_cast<size_t>(entries)) {
            f.resize(static_cast<size_t>(entries));
            at.resize(static_cast<size_t>(entries));
        }
    }
};

// The statistics of rows [r0, r1) of a row-major block over the genes [lo, lo
// + p.width): row r has len(r) values values(r)[k] in columns col(r, k), those
// of the genes between first(r, lo) and last(r, hi). Returns false when some
// value read is not a non-negative whole number (tested with check_integral).
template <class Rows, class Map>
bool chunk_stats(const Rows& rows, int64_t r0, int64_t r1, const int32_t* codes, int ngroups,
                 const ValueMap& read, const Map& map, const double* centre, int64_t ncols,
                 bool check_integral, bool deviations, int64_t lo, Part& p) {
    const int64_t w = p.width;
    const bool keep = deviations && Map::kCostly;
    p.clear(keep ? rows.offset(r1) - rows.offset(r0) : 0);
    bool integral = true;
    int64_t nf = 0;
    for (int64_t r = r0; r < r1; ++r) {
        const auto* vals = rows.values(r);
        const int64_t kb = rows.first(r, lo), ke = rows.last(r, lo + w);
        const int32_t g = codes[r];
        const bool in_group = g >= 0 && g < ngroups;
        if (!in_group) {
            if (check_integral)
                for (int64_t k = kb; k < ke; ++k) {
                    const int64_t j = rows.col(r, k) - lo;
                    if (static_cast<uint64_t>(j) < static_cast<uint64_t>(w))
                        integral &= whole_number(read.read(vals[k]));
                }
            continue;
        }
        ++p.n[g];
        const int64_t base = static_cast<int64_t>(g) * w;
        for (int64_t k = kb; k < ke; ++k) {
            const int64_t j = rows.col(r, k) - lo;
            if (static_cast<uint64_t>(j) >= static_cast<uint64_t>(w)) continue;
            const double v = read.read(vals[k]);
            if (check_integral) integral &= whole_number(v);
            const double x = map(v, g, lo + j);
            Acc& a = p.acc[base + j];
            a.sum += x;
            a.sumsq += x * x;
            ++a.stored;
            a.positive += x > 0.0;
            if (keep) {
                p.f[nf] = x;
                p.at[nf] = base + j;
                ++nf;
            }
        }
    }
    if (!deviations) return integral;
    // The centres: given, or the chunk's own means.
    for (int g = 0; g < ngroups; ++g) {
        const double n = static_cast<double>(p.n[g]);
        for (int64_t j = 0; j < w; ++j) {
            const int64_t i = static_cast<int64_t>(g) * w + j;
            p.c[i] = centre ? centre[g * ncols + lo + j] : (n > 0 ? p.acc[i].sum / n : 0.0);
        }
    }
    if (keep) {
        for (int64_t k = 0; k < nf; ++k) {
            const double d = p.f[k] - p.c[p.at[k]];
            p.sq[p.at[k]] += d * d;
        }
    } else {
        for (int64_t r = r0; r < r1; ++r) {
            const int32_t g = codes[r];
            if (g < 0 || g >= ngroups) continue;
            const auto* vals = rows.values(r);
            const int64_t base = static_cast<int64_t>(g) * w;
            for (int64_t k = rows.first(r, lo), ke = rows.last(r, lo + w); k < ke; ++k) {
                const int64_t j = rows.col(r, k) - lo;
                if (static_cast<uint64_t>(j) >= static_cast<uint64_t>(w)) continue;
                const double d = map(read.read(vals[k]), g, lo + j) - p.c[base + j];
                p.sq[base + j] += d * d;
            }
        }
    }
    // Cells without a stored entry hold f(0) = 0: a deviation of -centre each.
    for (int g = 0; g < ngroups; ++g)
        for (int64_t j = 0; j < w; ++j) {
            const int64_t i = static_cast<int64_t>(g) * w + j;
            p.sq[i] += static_cast<double>(p.n[g] - p.acc[i].stored) * (p.c[i] * p.c[i]);
        }
    return integral;
}

// Adds chunk p to the running totals of its genes in out (group g's genes at
// g * ncols + lo ...): sums added, squared deviations combined with Chan et
// al.'s update (or added, about fixed centres); n: the cells merged so far.
inline void merge(ColStatsOut out, std::vector<int64_t>& n, const Part& p, int64_t ncols,
                  int64_t lo, bool centred) {
    const int64_t w = p.width;
    for (size_t g = 0; g < n.size(); ++g) {
        const int64_t na = n[g], nb = p.n[g];
        for (int64_t j = 0; j < w; ++j) {
            const int64_t i = static_cast<int64_t>(g) * ncols + lo + j;
            const Acc& a = p.acc[static_cast<int64_t>(g) * w + j];
            double extra = 0.0;
            if (out.sqdev && !centred && na > 0 && nb > 0) {
                const double delta = a.sum / static_cast<double>(nb) -
                                     out.sum[i] / static_cast<double>(na);
                extra = delta * delta *
                        (static_cast<double>(na * nb) / static_cast<double>(na + nb));
            }
            if (out.sqdev) out.sqdev[i] += p.sq[static_cast<int64_t>(g) * w + j] + extra;
            out.sum[i] += a.sum;
            out.sumsq[i] += a.sumsq;
            out.stored[i] += a.stored;
            out.positive[i] += a.positive;
        }
        n[g] = na + nb;
    }
}

// Chunks of rows of about `target` stored entries each (a row is never
// split), cut by the offsets alone.
template <class Rows>
std::vector<int64_t> chunk_bounds(const Rows& rows, int64_t nrows, int64_t target) {
    std::vector<int64_t> b{0};
    for (int64_t r = 0; r < nrows;) {
        const int64_t start = rows.offset(r);
        int64_t e = r + 1;
        while (e < nrows && rows.offset(e) - start < target) ++e;
        b.push_back(e);
        r = e;
    }
    return b;
}

// The row-major driver. Each thread owns a range of genes and reads every
// chunk for them in order, so a gene's statistics never depend on which
// thread, or how many, computed them; no thread waits for another.
template <class Rows>
bool row_major_stats(const Rows& rows, int64_t nrows, int64_t ncols, const int32_t* codes,
                     int ngroups, const ValueMap& map, const double* centre, bool check_integral,
                     int n_threads, ColStatsOut out) {
    const int64_t size = static_cast<int64_t>(ngroups) * ncols;
    std::fill(out.sum, out.sum + size, 0.0);
    if (out.sqdev) std::fill(out.sqdev, out.sqdev + size, 0.0);
    std::fill(out.sumsq, out.sumsq + size, 0.0);
    std::fill(out.stored, out.stored + size, int64_t(0));
    std::fill(out.positive, out.positive + size, int64_t(0));
    // Chunks of at least 2^18 entries, and several times the per-chunk arrays,
    // so that clearing and merging them stays a small part of the work.
    const int64_t target = std::max<int64_t>(int64_t(1) << 18, 4 * size);
    const std::vector<int64_t> bounds = chunk_bounds(rows, nrows, target);
    int failed = 0;
    parallel_for_column_blocks(ncols, n_threads, [&](int64_t lo, int64_t hi) {
        Part p(ngroups, hi - lo);
        std::vector<int64_t> n(static_cast<size_t>(ngroups), 0);
        bool integral = true;
        map.visit([&](const auto& f) {
            for (size_t b = 0; b + 1 < bounds.size(); ++b) {
                integral &= chunk_stats(rows, bounds[b], bounds[b + 1], codes, ngroups, map, f,
                                        centre, ncols, check_integral, out.sqdev != nullptr, lo,
                                        p);
                merge(out, n, p, ncols, lo, centre != nullptr);
            }
            return 0;
        });
        if (!integral) {
#pragma omp atomic write
            failed = 1;
        }
    });
    return !failed;
}

template <class T, class I>
struct CsrRows {
    const T* vals;
    const I* idx;
    const I* ptr;
    int64_t offset(int64_t r) const { return static_cast<int64_t>(ptr[r]); }
    const T* values(int64_t r) const { return vals + ptr[r]; }
    int64_t col(int64_t r, int64_t k) const { return static_cast<int64_t>(idx[ptr[r] + k]); }
    // Every stored entry of the row is looked at (rows need not be sorted).
    int64_t first(int64_t, int64_t) const { return 0; }
    int64_t last(int64_t r, int64_t) const { return static_cast<int64_t>(ptr[r + 1] - ptr[r]); }
};

template <class T>
struct DenseRows {
    const T* vals;
    int64_t ncols;
    int64_t offset(int64_t r) const { return r * ncols; }
    const T* values(int64_t r) const { return vals + r * ncols; }
    int64_t col(int64_t, int64_t k) const { return k; }
    int64_t first(int64_t, int64_t lo) const { return lo; }
    int64_t last(int64_t, int64_t hi) const { return hi; }
};

}  // namespace col_stats_detail

// CSR block: nrows cells, indptr from 0, column indices in [0, ncols); codes:
// one per cell, a code outside [0, ngroups) puts the cell in no group (its
// values are still tested for whole numbers). centre: null (deviations about
// each group's mean) or (ngroups, ncols). Returns whether every value read is
// a non-negative whole number (true when not asked).
template <class T, class I>
bool csr_col_stats(const T* vals, const I* idx, const I* ptr, int64_t nrows, int64_t ncols,
                   const int32_t* codes, int ngroups, const ValueMap& map, const double* centre,
                   bool check_integral, int n_threads, ColStatsOut out) {
    const col_stats_detail::CsrRows<T, I> rows{vals, idx, ptr};
    return col_stats_detail::row_major_stats(rows, nrows, ncols, codes, ngroups, map, centre,
                                             check_integral, n_threads, out);
}

// A dense C-order block of nrows x ncols: every element is a stored value.
template <class T>
bool dense_col_stats(const T* vals, int64_t nrows, int64_t ncols, const int32_t* codes,
                     int ngroups, const ValueMap& map, const double* centre, bool check_integral,
                     int n_threads, ColStatsOut out) {
    const col_stats_detail::DenseRows<T> rows{vals, ncols};
    return col_stats_detail::row_major_stats(rows, nrows, ncols, codes, ngroups, map, centre,
                                             check_integral, n_threads, out);
}

// CSC block: ncols genes over nrows cells, indptr from 0, row indices in
// [0, nrows); codes, centre and the result as csr_col_stats, over the block's
// ncols genes (map.bound too). Each gene is summed in storage order by one
// thread, its deviations about its groups' means over every cell.
template <class T, class I>
bool csc_col_stats(const T* vals, const I* idx, const I* ptr, int64_t ncols, int64_t nrows,
                   const int32_t* codes, int ngroups, const ValueMap& map, const double* centre,
                   bool check_integral, int n_threads, ColStatsOut out) {
    std::vector<int64_t> n(static_cast<size_t>(ngroups), 0);
    for (int64_t r = 0; r < nrows; ++r)
        if (codes[r] >= 0 && codes[r] < ngroups) ++n[codes[r]];
    const bool deviations = out.sqdev != nullptr;
    int failed = 0;  // some thread saw a value that is not a whole number
    if (n_threads > 0) omp_set_num_threads(n_threads);
#pragma omp parallel if (n_threads != 1) reduction(| : failed)
    {
        int64_t lo, hi;
        static_block(ncols, omp_get_num_threads(), omp_get_thread_num(), &lo, &hi);
        std::vector<double> f, sum(static_cast<size_t>(ngroups)), sumsq(sum.size()),
            dev(sum.size()), c(sum.size());
        std::vector<int64_t> stored(sum.size()), positive(sum.size());
        map.visit([&](const auto& fn) {
            for (int64_t j = lo; j < hi; ++j) {
                const int64_t b = static_cast<int64_t>(ptr[j]);
                const int64_t e = static_cast<int64_t>(ptr[j + 1]);
                if (deviations) f.resize(static_cast<size_t>(e - b));
                std::fill(sum.begin(), sum.end(), 0.0);
                std::fill(sumsq.begin(), sumsq.end(), 0.0);
                std::fill(dev.begin(), dev.end(), 0.0);
                std::fill(stored.begin(), stored.end(), int64_t(0));
                std::fill(positive.begin(), positive.end(), int64_t(0));
                for (int64_t k = b; k < e; ++k) {
                    const double v = map.read(vals[k]);
                    if (check_integral) failed |= !whole_number(v);
                    const int32_t g = codes[idx[k]];
                    if (g < 0 || g >= ngroups) continue;
                    const double x = fn(v, g, j);
                    if (deviations) f[k - b] = x;
                    sum[g] += x;
                    sumsq[g] += x * x;
                    ++stored[g];
                    positive[g] += x > 0.0;
                }
                for (int g = 0; g < ngroups; ++g) {
                    const int64_t i = g * ncols + j;
                    out.sum[i] = sum[g];
                    out.sumsq[i] = sumsq[g];
                    out.stored[i] = stored[g];
                    out.positive[i] = positive[g];
                }
                if (!deviations) continue;
                for (int g = 0; g < ngroups; ++g)
                    c[g] = centre ? centre[g * ncols + j]
                                  : (n[g] > 0 ? sum[g] / static_cast<double>(n[g]) : 0.0);
                for (int64_t k = b; k < e; ++k) {
                    const int32_t g = codes[idx[k]];
                    if (g < 0 || g >= ngroups) continue;
                    const double d = f[k - b] - c[g];
                    dev[g] += d * d;
                }
                for (int g = 0; g < ngroups; ++g)
                    out.sqdev[g * ncols + j] =
                        dev[g] + static_cast<double>(n[g] - stored[g]) * (c[g] * c[g]);
            }
            return 0;
        });
    }
    return !(check_integral && failed);
}

}  // namespace korva
