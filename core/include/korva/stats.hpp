// Statistical kernels over per-gene and per-group summaries: the special
// functions behind the F test, one-vs-rest marker scores, the LOWESS trend and
// the overdispersion score. They keep no state and never touch a Python
// object. All run on the calling thread, except that the LOWESS trend and the
// overdispersion score can share their work out over an OpenMP team (team =
// true, or overdispersion_threaded): what is split is only work whose pieces
// do not depend on each other (one anchor of the trend, one gene's score), each
// piece done by one thread with the serial code's operations, so the results
// are the same bits for every team size.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <omp.h>

namespace korva {

namespace detail {

// Two doubles side by side (GCC/Clang vector extension). Element-wise
// arithmetic on them rounds each element exactly as the scalar operation
// does, so a vector loop gives the scalar loop's bits; -ffp-contract=off keeps
// it free of fused multiply-adds like everything else.
typedef double Lanes __attribute__((vector_size(16)));
typedef int64_t LaneMask __attribute__((vector_size(16)));
constexpr int kLaneWidth = 2;

inline Lanes lanes_fabs(Lanes v) {
    return reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(v) &
                                   static_cast<int64_t>(0x7fffffffffffffff));
}
inline double lanes_fabs(double v) { return std::fabs(v); }

}  // namespace detail

// ---------------------------------------------------------------------------
// Special functions (Numerical Recipes gammln / betacf / betai, double
// precision, with the constants below; the beta routine returns a logarithm).
// Pure, allocation-free and thread-safe. Arguments a, b, xx are meant to be
// positive; for a, b or xx <= 0 no guard is made and the results are whatever
// the arithmetic gives (typically NaN): the only caller passes a = b >= 1.5.

// ln Gamma(xx), xx > 0, by the Lanczos series.
inline double od_gammln_(double xx) {
    static const double cof[6] = {76.18009172947146,     -86.50532032941678,
                                  24.01409824083091,     -1.231739572450155,
                                  0.001208650973866179, -5.395239384953e-6};
    double x = xx;
    double y = xx;
    double tmp = x + 5.5;
    tmp = tmp - (x + 0.5) * std::log(tmp);
    double ser = 1.000000000190015;
    for (int j = 0; j < 6; ++j) {
        y = y + 1.0;
        ser = ser + cof[j] / y;
    }
    // sqrt(2*pi) rounded one ulp up (0x1.40d931ff62706p+1), as a literal.
    return -tmp + std::log(2.5066282746310005 * ser / x);
}

// Continued fraction of the incomplete beta function (modified Lentz), for
// a, b > 0 and x in (0, 1). Returns the last value when MAXIT rounds end
// without convergence.
inline double od_betacf_(double a, double b, double x) {
    const int MAXIT = 300;
    const double EPS = 3e-12;
    const double FPMIN = 1e-300;
    const double qab = a + b;
    const double qap = a + 1.0;
    const double qam = a - 1.0;
    double c = 1.0;
    double d = 1.0 - qab * x / qap;
    if (std::fabs(d) < FPMIN) d = FPMIN;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= MAXIT; ++m) {
        const int m2 = 2 * m;
        const double md = static_cast<double>(m);
        double aa = md * (b - md) * x / ((qam + m2) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < FPMIN) d = FPMIN;
        c = 1.0 + aa / c;
        if (std::fabs(c) < FPMIN) c = FPMIN;
        d = 1.0 / d;
        h = h * (d * c);
        aa = -(a + md) * (qab + md) * x / ((a + m2) * (qap + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < FPMIN) d = FPMIN;
        c = 1.0 + aa / c;
        if (std::fabs(c) < FPMIN) c = FPMIN;
        d = 1.0 / d;
        const double del = d * c;
        h = h * del;
        if (std::fabs(del - 1.0) < EPS) break;
    }
    return h;
}

// ln I_x(a, b), the log of the regularized incomplete beta function: -700 for
// x <= 0, 0 for x >= 1. The direct branch has no floor; the symmetric branch
// (taken also for a NaN x) floors I at 1e-300, so it never returns less than
// ln(1e-300).
inline double reg_incbeta_log(double a, double b, double x) {
    if (x <= 0.0) return -700.0;
    if (x >= 1.0) return 0.0;
    const double bt_log = od_gammln_(a + b) - od_gammln_(a) - od_gammln_(b) + a * std::log(x) +
                          b * std::log1p(-x);
    if (x < (a + 1.0) / (a + b + 2.0)) return bt_log + std::log(od_betacf_(a, b, x) / a);
    double v = 1.0 - std::exp(bt_log) * od_betacf_(b, a, 1.0 - x) / b;
    if (!(v > 1e-300)) v = 1e-300;  // max(1e-300, v), and NaN becomes 1e-300
    return std::log(v);
}

// ---------------------------------------------------------------------------
// One-vs-rest markers

struct Markers {
    std::vector<double> lfc;   // [ngenes * ngroups] group mean - rest mean, at j*ngroups + g
    std::vector<double> padj;  // [ngenes * ngroups] marker score in [1e-12, 1] (NaN stays NaN)
    int64_t ngenes = 0;
    int ngroups = 0;
};

namespace detail {

// Genes per block of markers_into: the block's rows of lfc and padj (kBlock *
// ngroups doubles each) stay in cache while every group writes its column of
// them, instead of each group striding through the whole result.
constexpr int64_t kMarkerBlock = 64;

// -ln(1e-12) is 27.63...; exp(-z) for z >= 28 is at most exp(-28) = 6.9e-13
// (give or take an ulp), so its score is the floor whatever exp returns.
constexpr double kMarkerFloorArg = 28.0;

// Most marker arguments z are small, and exp is most of the kernel's time.
// exp_neg_small gives std::exp(-z) for z in [0, 1/16] without the library:
// exp(-z) = (1 - z) + z^2 Q(z), with 1 - z split exactly into s + e and Q the
// series through z^11 (truncation below 2^-76). The sum is rounded once and
// the rounded value y is taken only when the exact value lies at least 1/32
// ulp from a rounding midpoint: the error of the evaluation is below 2^-59.5
// (z^2 Q within 4 units of 2^-53 of itself, z^2 Q <= 2^-9, plus the final
// additions; under 1/90 ulp on [0.93, 1]), so y is then the nearest double, and
// glibc's exp, within 0.511 ulp of the exact value, returns it too. It
// returns false (call std::exp) for the rest: about 1 in 16 arguments of the
// range, every z outside it, NaN included. A value it gives lies in
// [0.93, 1], where the score's clamp to [1e-12, 1] changes nothing.

// The evaluation, for a double or for Lanes: returns y and sets r.
template <class T>
inline T exp_neg_small_eval(T z, T& r) {
    const T s = 1.0 - z;
    const T e = -z - (s - 1.0);  // 1 - z = s + e exactly (s - 1 is exact)
    // z^2 Q(z) with Q the series from 1/2! to -z^9/11!, in Estrin's form:
    // four short chains instead of one long one.
    const T z2 = z * z;
    const T z4 = z2 * z2;
    const T q01 = 1.0 / 2 + z * (-1.0 / 6);
    const T q23 = 1.0 / 24 + z * (-1.0 / 120);
    const T q45 = 1.0 / 720 + z * (-1.0 / 5040);
    const T q67 = 1.0 / 40320 + z * (-1.0 / 362880);
    const T q89 = 1.0 / 3628800 + z * (-1.0 / 39916800);
    const T q = z2 * ((q01 + z2 * q23) + z4 * ((q45 + z2 * q67) + z4 * q89));
    const T t = e + q;
    const T y = s + t;
    r = (s - y) + t;  // exact - y, up to the evaluation error
    return y;
}

// On [0.93, 1] the spacing of doubles below y is 2^-53 (also below 1, and the
// exact value never exceeds 1).
constexpr double kExpSmallMax = 0.0625;
constexpr double kExpSmallSlack = 0x1p-53 * (15.0 / 32.0);

inline bool exp_neg_small(double z, double& p) {
    double r;
    p = exp_neg_small_eval(z, r);
    return z >= 0.0 && z <= kExpSmallMax && std::fabs(r) < kExpSmallSlack;
}

}  // namespace detail

// markers_one_vs_rest written into caller-owned arrays lfc and padj of
// ngenes * ngroups doubles each (gene-major). Every element is written.
inline void markers_one_vs_rest_into(const double* S, const double* NE, const int64_t* nper,
                                     int ngroups, int64_t ngenes, int64_t ncells, double* lfc,
                                     double* padj) {
    if (ngroups <= 0 || ngenes <= 0) return;
    const size_t G = static_cast<size_t>(ngroups);
    // Per-group divisors, hoisted out of the gene loop.
    std::vector<double> ng1(G), nr(G);
    const double cells = static_cast<double>(ncells);
    for (size_t g = 0; g < G; ++g) {
        const double group = static_cast<double>(nper[g]);
        ng1[g] = std::max(1.0, group);
        nr[g] = std::max(1.0, cells - group);
    }
    double grand[detail::kMarkerBlock], zbuf[detail::kMarkerBlock];
    int64_t slow[detail::kMarkerBlock];
    for (int64_t j0 = 0; j0 < ngenes; j0 += detail::kMarkerBlock) {
        const int64_t nb = std::min(detail::kMarkerBlock, ngenes - j0);
        // grand[j] adds the groups in ascending order, as a whole-row pass would.
        std::fill(grand, grand + nb, 0.0);
        for (size_t g = 0; g < G; ++g) {
            const double* row = S + static_cast<int64_t>(g) * ngenes + j0;
            for (int64_t j = 0; j < nb; ++j) grand[j] += row[j];
        }
        double* lblock = lfc + j0 * ngroups;
        double* pblock = padj + j0 * ngroups;
        for (size_t g = 0; g < G; ++g) {
            const double a = ng1[g], b = nr[g];
            const double* srow = S + static_cast<int64_t>(g) * ngenes + j0;
            const double* nrow = NE + static_cast<int64_t>(g) * ngenes + j0;
            int64_t nslow = 0;
            int64_t j = 0;
#if defined(__SSE2__)
            // Two genes at a time: the divisions and square roots pair up, and
            // the small-argument exp runs on both.
            const __m128d va = _mm_set1_pd(a), vb = _mm_set1_pd(b), one = _mm_set1_pd(1.0);
            for (; j + 2 <= nb; j += 2) {
                const __m128d sg = _mm_loadu_pd(srow + j);
                const __m128d d = _mm_sub_pd(_mm_div_pd(sg, va),
                                             _mm_div_pd(_mm_sub_pd(_mm_loadu_pd(grand + j), sg), vb));
                _mm_storel_pd(lblock + static_cast<size_t>(j) * G + g, d);
                _mm_storeh_pd(lblock + static_cast<size_t>(j + 1) * G + g, d);
                const detail::Lanes z = detail::lanes_fabs(static_cast<detail::Lanes>(
                    _mm_mul_pd(_mm_sqrt_pd(_mm_add_pd(one, _mm_loadu_pd(nrow + j))), d)));
                detail::Lanes r;
                const detail::Lanes y = detail::exp_neg_small_eval(z, r);
                const detail::LaneMask ok = (z >= 0.0) & (z <= detail::kExpSmallMax) &
                                    (detail::lanes_fabs(r) < detail::kExpSmallSlack);
                _mm_storeu_pd(zbuf + j, z);
                _mm_storel_pd(pblock + static_cast<size_t>(j) * G + g, y);
                _mm_storeh_pd(pblock + static_cast<size_t>(j + 1) * G + g, y);
                slow[nslow] = j;
                nslow += ok[0] ? 0 : 1;
                slow[nslow] = j + 1;
                nslow += ok[1] ? 0 : 1;
            }
#endif
            for (; j < nb; ++j) {
                const double sg = srow[j];
                const double d = sg / a - (grand[j] - sg) / b;
                lblock[static_cast<size_t>(j) * G + g] = d;
                const double z = std::fabs(std::sqrt(1.0 + nrow[j]) * d);
                zbuf[j] = z;
                const bool ok = detail::exp_neg_small(z, pblock[static_cast<size_t>(j) * G + g]);
                slow[nslow] = j;
                nslow += ok ? 0 : 1;
            }
            // The rest from the library; far in the tail exp only confirms
            // the floor, so it is skipped there.
            for (int64_t k = 0; k < nslow; ++k) {
                const double z = zbuf[slow[k]];
                const double p = z >= detail::kMarkerFloorArg ? 0.0 : std::exp(-z);
                pblock[static_cast<size_t>(slow[k]) * G + g] =
                    p < 1e-12 ? 1e-12 : (p > 1.0 ? 1.0 : p);
            }
        }
    }
}

// For every group g and gene j, from per-group sums S and expressing-cell
// counts NE (both [ngroups * ngenes], row-major by group) and group sizes
// nper[ngroups]: d = S[g,j]/max(1,nper[g]) - (grand[j]-S[g,j])/max(1,ncells-nper[g])
// and the score exp(-|sqrt(1+NE[g,j]) * d|) clamped to [1e-12, 1]. The rest of
// a group is the grand total over all groups minus the group itself. Results
// are gene-major. Values are not validated.
inline Markers markers_one_vs_rest(const double* S, const double* NE, const int64_t* nper,
                                   int ngroups, int64_t ngenes, int64_t ncells) {
    Markers out;
    out.ngenes = ngenes;
    out.ngroups = ngroups;
    const size_t total = static_cast<size_t>(ngroups) * static_cast<size_t>(ngenes);
    out.lfc.assign(total, 0.0);
    out.padj.assign(total, 1.0);
    markers_one_vs_rest_into(S, NE, nper, ngroups, ngenes, ncells, out.lfc.data(),
                             out.padj.data());
    return out;
}

// ---------------------------------------------------------------------------
// LOWESS smoother

namespace detail {

// The tricube weight needs std::pow(t, 3.0) for t in [0, 1], and the library
// call is most of the smoother's time. The cube is formed exactly instead,
// t^3 = c + d + t b + (below 2^-104 c) with Dekker's exact products
// t t = a + b and t a = c + d, and rounded once to y, with r = t^3 - y known
// to within 2^-50 ulp. For t in [2^-200, 1] nothing overflows or underflows,
// so the products are exact. y is taken only when the exact cube lies at
// least 1/16 ulp away from the midpoint between two doubles: y is then
// provably the nearest double, and std::pow returns it too: glibc's pow is
// within 0.54 ulp of the exact power, so it cannot reach the other neighbour,
// which lies at least 0.5 + 1/16 ulp away. Otherwise (about 1 in 8 arguments,
// and every t outside the range, NaN included) the caller calls std::pow.
// Written for a double or for Lanes, so the smoother can do two at a time.
template <class T>
inline void two_product(T a, T b, T& p, T& e) {
    const double split = 134217729.0;  // 2^27 + 1
    p = a * b;
    const T ca = split * a, cb = split * b;
    const T ah = ca - (ca - a), al = a - ah;
    const T bh = cb - (cb - b), bl = b - bh;
    e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// Returns t^3 rounded once and sets r to what is left over.
template <class T>
inline T cube_eval(T t, T& r) {
    T a, b, c, d;
    two_product(t, t, a, b);
    two_product(t, a, c, d);
    const T tail = d + t * b;
    const T y = c + tail;
    r = (c - y) + tail;
    return y;
}

// The spacing of doubles just below y > 0, the smaller of its two.
inline double gap_below(double y) {
    uint64_t bits;
    std::memcpy(&bits, &y, sizeof y);
    --bits;
    double below;
    std::memcpy(&below, &bits, sizeof below);
    return y - below;
}
inline Lanes gap_below(Lanes y) {
    return y - reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(y) - 1);
}

// True, with std::pow(t, 3.0) in w, where the exact cube decides.
inline bool cube_near_pow(double t, double& w) {
    double r;
    w = cube_eval(t, r);
    return t >= 0x1p-200 && t <= 1.0 && std::fabs(r) < 0.4375 * gap_below(w);
}

// std::pow(t, 3.0), bit for bit, for every t.
inline double tricube_pow(double t) {
    double w;
    return cube_near_pow(t, w) ? w : std::pow(t, 3.0);
}

// First index k in [0, n) with v[k] >= x for an ascending v (n if none). Reads
// only v[0..n) whatever the values, NaN included.
inline int64_t lower_index(const double* v, int64_t n, double x) {
    int64_t lo = 0, hi = n;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (v[mid] < x)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// body(i) for i in [0, n): on the calling thread in order, or with team over
// the current OpenMP team, scratch(t) giving thread t its own scratch.
// body must not throw; nothing else must depend on which thread runs i.
template <class Body>
inline void for_each_index(int64_t n, bool team, const Body& body) {
    if (!team) {
        for (int64_t i = 0; i < n; ++i) body(i, 0);
        return;
    }
#pragma omp parallel for schedule(static) default(none) shared(n, body)
    for (int64_t i = 0; i < n; ++i) body(i, omp_get_thread_num());
}

// Threads for_each_index may use with team: the scratch to set aside.
inline int team_size(bool team) { return team ? std::max(1, omp_get_max_threads()) : 1; }

// The smoother proper, for n >= 3 points whose x are all finite. With team,
// the anchors (each a fit of its own window) and the predictions are shared
// out over the current OpenMP team: the same bits.
inline std::vector<double> lowess_finite(const std::vector<double>& xs,
                                         const std::vector<double>& ys, double span,
                                         int nanchor, bool team = false) {
    const int64_t n = static_cast<int64_t>(xs.size());
    std::vector<double> out(static_cast<size_t>(n), 0.0);

    // Sorting (x, index) pairs by x alone makes exactly the comparisons and
    // moves a sort of indices by xs[index] makes, so equal x values end in the
    // same order, without an indirect load per comparison.
    struct Keyed {
        double x;
        int64_t i;
    };
    std::vector<Keyed> ord(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) ord[i] = Keyed{xs[i], i};
    std::sort(ord.begin(), ord.end(), [](const Keyed& a, const Keyed& b) { return a.x < b.x; });
    std::vector<double> sx(static_cast<size_t>(n)), sy(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        sx[i] = ord[i].x;
        sy[i] = ys[ord[i].i];
    }
    std::vector<Keyed>().swap(ord);

    // win = max(2, floor(n * span)); any value >= n selects every point and
    // any value below 2 gives 2, so the value is brought into [2, n] before the
    // conversion to an integer (a huge or infinite span, either sign, would
    // not fit one).
    const double wd = std::floor(static_cast<double>(n) * span);
    const int64_t win = wd >= static_cast<double>(n) ? n
                        : wd < 2.0                   ? 2
                                                     : static_cast<int64_t>(wd);
    const int64_t half = win / 2;

    std::vector<double> ax(static_cast<size_t>(nanchor)), ay(static_cast<size_t>(nanchor));
    // One window's weights, and the places where the exact cube was too near a
    // rounding midpoint and std::pow decides: one of each per thread, set
    // aside here (an allocation inside the team could not report failure).
    const int threads = team_size(team);
    std::vector<double> wbufs(static_cast<size_t>(threads) * static_cast<size_t>(win));
    std::vector<int64_t> slows(static_cast<size_t>(threads) * static_cast<size_t>(win));
    const double first = sx[0], last = sx[n - 1];
    for_each_index(nanchor, team, [&](int64_t a, int thread) {
        double* wbuf = wbufs.data() + static_cast<size_t>(thread) * static_cast<size_t>(win);
        int64_t* slow = slows.data() + static_cast<size_t>(thread) * static_cast<size_t>(win);
        const double x0 =
            static_cast<double>(a) * (last - first) / static_cast<double>(nanchor - 1) + first;
        const int64_t lo = lower_index(sx.data(), n, x0);
        int64_t l = std::max<int64_t>(0, lo - half);
        const int64_t r = std::min<int64_t>(n, l + win);
        l = std::max<int64_t>(0, r - win);

        // The largest of 1e-9 and |sx[i] - x0| over the window: the window is
        // sorted and rounding keeps sx[i] - x0 in order, so the largest
        // distance is at one of its two ends (the same double the scan over
        // all of it finds; a NaN distance leaves 1e-9 either way).
        double maxd = std::max(1e-9, std::fabs(sx[l] - x0));
        maxd = std::max(maxd, std::fabs(sx[r - 1] - x0));
        const double* wx = sx.data() + l;
        const int64_t nw = r - l;
        // The tricube arguments (a loop the compiler vectorises), then their
        // cubes, exact where possible and from std::pow where not.
        for (int64_t k = 0; k < nw; ++k) {
            const double dd = std::fabs(wx[k] - x0) / maxd;
            wbuf[k] = 1.0 - dd * (dd * dd);
        }
        int64_t nslow = 0;
        int64_t k = 0;
        for (; k + 2 <= nw; k += 2) {
            Lanes t, r;
            std::memcpy(&t, wbuf + k, sizeof t);
            const Lanes y = cube_eval(t, r);
            const LaneMask exact =
                (t >= 0x1p-200) & (t <= 1.0) & (lanes_fabs(r) < 0.4375 * gap_below(y));
            if (exact[0]) wbuf[k] = y[0];
            slow[nslow] = k;
            nslow += exact[0] ? 0 : 1;
            if (exact[1]) wbuf[k + 1] = y[1];
            slow[nslow] = k + 1;
            nslow += exact[1] ? 0 : 1;
        }
        for (; k < nw; ++k) {
            double w;
            const bool exact = cube_near_pow(wbuf[k], w);
            if (exact) wbuf[k] = w;
            slow[nslow] = k;
            nslow += exact ? 0 : 1;
        }
        for (int64_t s = 0; s < nslow; ++s) wbuf[slow[s]] = std::pow(wbuf[slow[s]], 3.0);
        double sw = 0.0, swx = 0.0, swy = 0.0, swxx = 0.0, swxy = 0.0;
        for (int64_t i = l; i < r; ++i) {
            const double w = wbuf[i - l];
            const double x = sx[i], y = sy[i];
            sw += w;
            swx += x * w;
            swy += w * y;
            swxx += x * (x * w);
            swxy += y * (x * w);
        }
        const double den = swxx * sw - swx * swx;
        if (std::fabs(den) < 1e-12) {
            ay[a] = swy / sw;
        } else {
            const double b = (swxy * sw - swx * swy) / den;
            ay[a] = (swy - swx * b) / sw + b * x0;
        }
        ax[a] = x0;
    });

    // The predictions are cheap next to the anchors: on the calling thread, one
    // parallel region fewer to wait for on a busy machine.
    const int64_t na = nanchor;
    for (int64_t i = 0; i < n; ++i) {
        const double x = xs[i];
        if (x <= ax[0]) {
            out[i] = ay[0];
        } else if (x >= ax[na - 1]) {
            out[i] = ay[na - 1];
        } else {
            // 1 <= k <= na-1 for ordered anchors; kept there also when an x
            // range too wide for double makes the anchor positions NaN.
            const int64_t k = std::min(std::max<int64_t>(lower_index(ax.data(), na, x), 1), na - 1);
            out[i] = ay[k - 1] + (x - ax[k - 1]) * (ay[k] - ay[k - 1]) / (ax[k] - ax[k - 1]);
        }
    }
    return out;
}

}  // namespace detail

// Locally weighted linear regression of ys on xs (tricube weights, one pass,
// no robustness iterations), fitted at nanchor evenly spaced anchors between
// the smallest and largest x over windows of win = max(2, floor(n*span))
// rank-neighbours, and interpolated linearly between anchors. out[i] belongs
// to input point i. Fewer than 3 points: every output is the mean of ys.
//
// Out-of-contract arguments:
//   nanchor < 2 or a NaN span throw std::invalid_argument.
//   Points whose x is not finite take no part in the fit: the trend is fitted
//   to the points with finite x alone. A point at x = +inf gets the trend value
//   at the largest finite x, one at -inf that at the smallest (the ends of the
//   trend, where the prediction clamps anyway); a NaN x gets NaN, and so does
//   every non-finite x when no x is finite. The anchor vectors are never read
//   outside their bounds.
// ys must hold at least xs.size() values. team: share the fit out over the
// current OpenMP team (the same bits).
inline std::vector<double> lowess_predict(const std::vector<double>& xs,
                                          const std::vector<double>& ys, double span,
                                          int nanchor, bool team = false) {
    if (nanchor < 2) throw std::invalid_argument("lowess_predict: nanchor must be at least 2");
    if (std::isnan(span)) throw std::invalid_argument("lowess_predict: span is NaN");
    const size_t n = xs.size();
    std::vector<double> out(n, 0.0);
    if (n < 3) {
        double my = 0.0;
        for (size_t i = 0; i < n; ++i) my += ys[i];
        if (n > 0) my /= static_cast<double>(n);
        std::fill(out.begin(), out.end(), my);
        return out;
    }

    size_t finite = 0;
    for (size_t i = 0; i < n; ++i) finite += std::isfinite(xs[i]) ? 1 : 0;
    if (finite == n) return detail::lowess_finite(xs, ys, span, nanchor, team);

    // Fit the finite points alone, then give the infinite ones the end values.
    std::vector<double> fx, fy;
    std::vector<size_t> where;
    fx.reserve(finite);
    fy.reserve(finite);
    where.reserve(finite);
    for (size_t i = 0; i < n; ++i) {
        if (std::isfinite(xs[i])) {
            fx.push_back(xs[i]);
            fy.push_back(ys[i]);
            where.push_back(i);
        }
    }
    const std::vector<double> fit = lowess_predict(fx, fy, span, nanchor, team);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double at_min = nan, at_max = nan;
    if (finite > 0) {
        size_t imin = 0, imax = 0;
        for (size_t k = 0; k < finite; ++k) {
            out[where[k]] = fit[k];
            if (fx[k] < fx[imin]) imin = k;
            if (fx[k] > fx[imax]) imax = k;
        }
        at_min = fit[imin];
        at_max = fit[imax];
    }
    for (size_t i = 0; i < n; ++i) {
        const double x = xs[i];
        if (std::isnan(x))
            out[i] = nan;
        else if (x == std::numeric_limits<double>::infinity())
            out[i] = at_max;
        else if (x == -std::numeric_limits<double>::infinity())
            out[i] = at_min;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Overdispersion

namespace detail {

// od_betacf_(a[k], b[k], x[k]) for k in [0, n), into h[k], bit for bit. One
// fraction is a chain of dependent divisions; kLanes fractions advance side
// by side (as vectors, so their divisions overlap and pair up), and a lane
// whose fraction has converged takes the next one. Each lane performs exactly
// the operations of od_betacf_ in the same order: element-wise vector
// arithmetic rounds each element as the scalar operation does.
inline void betacf_many(const double* a_in, const double* b_in, const double* x_in, double* h_out,
                        int64_t n) {
    constexpr int kVecs = 4;
    constexpr int kLanes = kVecs * kLaneWidth;
    const double MAXIT = 300.0;
    const double EPS = 3e-12;
    const double FPMIN = 1e-300;
    Lanes a[kVecs], b[kVecs], x[kVecs], qab[kVecs], qap[kVecs], qam[kVecs];
    Lanes c[kVecs], d[kVecs], h[kVecs], md[kVecs];
    int64_t job[kLanes];
    int64_t next = 0;
    int live = 0;
    // Lane l takes fraction k (k < 0: idle, harmless values never read back).
    auto start = [&](int l, int64_t k) {
        const int v = l / kLaneWidth, e = l % kLaneWidth;
        job[l] = k;
        const double al = k >= 0 ? a_in[k] : 1.0;
        const double bl = k >= 0 ? b_in[k] : 1.0;
        const double xl = k >= 0 ? x_in[k] : 0.5;
        const double qabl = al + bl, qapl = al + 1.0;
        double dl = 1.0 - qabl * xl / qapl;
        if (std::fabs(dl) < FPMIN) dl = FPMIN;
        dl = 1.0 / dl;
        a[v][e] = al;
        b[v][e] = bl;
        x[v][e] = xl;
        qab[v][e] = qabl;
        qap[v][e] = qapl;
        qam[v][e] = al - 1.0;
        c[v][e] = 1.0;
        d[v][e] = dl;
        h[v][e] = dl;
        md[v][e] = 1.0;
    };
    for (int l = 0; l < kLanes; ++l) {
        if (next < n) {
            start(l, next++);
            ++live;
        } else {
            start(l, -1);
        }
    }
    const Lanes one = {1.0, 1.0};
    const Lanes fpmin = {FPMIN, FPMIN};
    while (live > 0) {
        LaneMask fin[kVecs];
        int64_t any = 0;
        for (int v = 0; v < kVecs; ++v) {
            const Lanes m = md[v];
            const Lanes m2 = m + m;  // the int 2m of od_betacf_, exactly
            Lanes aa = m * (b[v] - m) * x[v] / ((qam[v] + m2) * (a[v] + m2));
            Lanes dl = one + aa * d[v];
            dl = lanes_fabs(dl) < FPMIN ? fpmin : dl;
            Lanes cl = one + aa / c[v];
            cl = lanes_fabs(cl) < FPMIN ? fpmin : cl;
            dl = one / dl;
            Lanes hl = h[v] * (dl * cl);
            aa = -(a[v] + m) * (qab[v] + m) * x[v] / ((a[v] + m2) * (qap[v] + m2));
            dl = one + aa * dl;
            dl = lanes_fabs(dl) < FPMIN ? fpmin : dl;
            cl = one + aa / cl;
            cl = lanes_fabs(cl) < FPMIN ? fpmin : cl;
            dl = one / dl;
            const Lanes del = dl * cl;
            hl = hl * del;
            d[v] = dl;
            c[v] = cl;
            h[v] = hl;
            fin[v] = (lanes_fabs(del - one) < EPS) | (m == MAXIT);
            md[v] = m + one;
            for (int e = 0; e < kLaneWidth; ++e) any |= fin[v][e];
        }
        if (!any) continue;
        for (int l = 0; l < kLanes; ++l) {
            const int v = l / kLaneWidth, e = l % kLaneWidth;
            if (!fin[v][e] || job[l] < 0) continue;
            h_out[job[l]] = h[v][e];
            if (next < n) {
                start(l, next++);
            } else {
                start(l, -1);
                --live;
            }
        }
    }
}

}  // namespace detail

// Score per gene of how far its variance exceeds the trend of ln var against
// ln mean: genes with nobs > 2, mean > 0 and var > 0 are usable; with more than
// 10 of them the trend is the LOWESS fit (span, nanchor) and gene j scores
// -ln P(F(nobs, nobs) >= var/trend) = -reg_incbeta_log(nobs/2, nobs/2, 1/(1+f)).
// Genes not scored, and non-finite scores, are 0. An infinite mean is usable
// and meets the smoother's rule for infinite x (the trend at the largest
// finite mean).
//
// The scores are those of reg_incbeta_log gene by gene, bit for bit; the work
// is arranged differently: the log-gamma terms, which depend on nobs alone, are
// computed once per distinct nobs, and the continued fractions of
// all genes run together (betacf_many).
namespace detail {

// Genes per piece of the continued fractions shared out over a team.
constexpr int64_t kFractionsPerPiece = 256;

// overdispersion, on the calling thread alone (team false) or over the
// current OpenMP team: the trend's anchors, and the genes' scores, are
// independent of each other, so either way gives the same bits.
inline std::vector<double> overdispersion_on(const double* mean, const double* var,
                                             const int64_t* nobs, int64_t ngenes, double span,
                                             int nanchor, bool team) {
    std::vector<double> od(static_cast<size_t>(ngenes), 0.0);
    std::vector<int64_t> ok;
    std::vector<double> xs, ys;
    for (int64_t j = 0; j < ngenes; ++j) {
        if (nobs[j] > 2 && mean[j] > 0.0 && var[j] > 0.0) {
            ok.push_back(j);
            xs.push_back(std::log(mean[j]));
            ys.push_back(std::log(var[j]));
        }
    }
    if (ok.size() <= 10) return od;

    const std::vector<double> trend = lowess_predict(xs, ys, span, nanchor, team);
    const size_t nok = ok.size();

    // reg_incbeta_log(a, a, x) up to its continued fraction, per gene:
    // bt_log = gammln(2a) - gammln(a) - gammln(a) + a ln x + a ln(1 - x), and
    // the fraction's arguments for the branch x takes.
    enum : unsigned char { kLow, kHigh, kDirect, kSymmetric, kNaN };
    std::vector<unsigned char> kind(nok);
    std::vector<double> bt(nok), cfa(nok), cfx(nok), cfh(nok);
    std::vector<size_t> runs;  // genes whose fraction is evaluated
    runs.reserve(nok);
    // A few operations per gene: on the calling thread (a team is kept for the
    // trend's anchors and the continued fractions, where the time goes).
    std::unordered_map<int64_t, double> gamma_terms;
    int64_t last_nobs = -1;
    double last_terms = 0.0;
    for (size_t k = 0; k < nok; ++k) {
        const int64_t nj = nobs[ok[k]];
        const double f = std::exp(ys[k] - trend[k]);
        const double a = 0.5 * static_cast<double>(nj);
        const double x = 1.0 / (1.0 + f);
        cfa[k] = a;
        if (x <= 0.0) {
            kind[k] = kLow;
            continue;
        }
        if (x >= 1.0) {
            kind[k] = kHigh;
            continue;
        }
        if (nj != last_nobs) {
            auto it = gamma_terms.find(nj);
            if (it == gamma_terms.end())
                it = gamma_terms.emplace(nj, od_gammln_(a + a) - od_gammln_(a) - od_gammln_(a)).first;
            last_nobs = nj;
            last_terms = it->second;
        }
        bt[k] = last_terms + a * std::log(x) + a * std::log1p(-x);
        if (x < (a + 1.0) / (a + a + 2.0)) {
            kind[k] = kDirect;
            cfx[k] = x;
            runs.push_back(k);
        } else if (std::isnan(x)) {
            // 1 - exp(NaN) * h / a is NaN whatever the fraction h gives.
            kind[k] = kNaN;
        } else {
            kind[k] = kSymmetric;
            cfx[k] = 1.0 - x;
            runs.push_back(k);
        }
    }

    {
        const size_t nr = runs.size();
        std::vector<double> ra(nr), rx(nr), rh(nr);
        for (size_t i = 0; i < nr; ++i) {
            ra[i] = cfa[runs[i]];
            rx[i] = cfx[runs[i]];
        }
        // Each fraction is evaluated on its own (betacf_many only interleaves
        // them), so pieces of genes give the same bits as one run of all.
        // On one thread, one run of all keeps the lanes busy until the end.
        const int64_t n_run = static_cast<int64_t>(nr);
        const int64_t piece = team ? kFractionsPerPiece : std::max<int64_t>(1, n_run);
        for_each_index((n_run + piece - 1) / piece, team, [&](int64_t p, int) {
            const int64_t lo = p * piece;
            const int64_t hi = std::min(lo + piece, n_run);
            betacf_many(ra.data() + lo, ra.data() + lo, rx.data() + lo, rh.data() + lo, hi - lo);
        });
        for (size_t i = 0; i < nr; ++i) cfh[runs[i]] = rh[i];
    }

    for (size_t k = 0; k < nok; ++k) {
        const double a = cfa[k];
        double lg;
        switch (kind[k]) {
            case kLow:
                lg = -700.0;
                break;
            case kHigh:
                lg = 0.0;
                break;
            case kDirect:
                lg = bt[k] + std::log(cfh[k] / a);
                break;
            default: {  // kSymmetric, kNaN
                double v = kind[k] == kNaN ? std::numeric_limits<double>::quiet_NaN()
                                           : 1.0 - std::exp(bt[k]) * cfh[k] / a;
                if (!(v > 1e-300)) v = 1e-300;
                lg = std::log(v);
            }
        }
        const double od_k = -lg;
        od[ok[k]] = std::isfinite(od_k) ? od_k : 0.0;
    }
    return od;
}

}  // namespace detail

// On the calling thread alone.
inline std::vector<double> overdispersion(const double* mean, const double* var,
                                          const int64_t* nobs, int64_t ngenes, double span,
                                          int nanchor) {
    return detail::overdispersion_on(mean, var, nobs, ngenes, span, nanchor, false);
}

// The same scores, bit for bit, with the trend's anchors and the genes shared
// out over an OpenMP team under the thread rule of parallel_for_columns (a
// positive n_threads becomes the calling thread's default; exactly 1 runs on
// the calling thread alone; 0 or negative: the current default).
inline std::vector<double> overdispersion_threaded(const double* mean, const double* var,
                                                   const int64_t* nobs, int64_t ngenes,
                                                   double span, int nanchor, int n_threads) {
    if (n_threads > 0) omp_set_num_threads(n_threads);
    return detail::overdispersion_on(mean, var, nobs, ngenes, span, nanchor, n_threads != 1);
}

}  // namespace korva
