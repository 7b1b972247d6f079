// Statistical kernels over per-gene and per-group summaries: the special
// functions behind the F test, one-vs-rest marker scores, the LOWESS trend and
// the overdispersion score. All run on the calling thread, keep no state and
// never touch a Python object.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace korva {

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

    // Per-gene totals, needed only when there is a group: an S of shape
    // (0, ngenes) holds no element however large ngenes is, and must not cost
    // memory in proportion to it.
    std::vector<double> grand(ngroups > 0 ? static_cast<size_t>(ngenes) : 0, 0.0);
    for (int g = 0; g < ngroups; ++g) {
        const double* row = S + static_cast<int64_t>(g) * ngenes;
        for (int64_t j = 0; j < ngenes; ++j) grand[j] += row[j];
    }

    const double cells = static_cast<double>(ncells);
    for (int g = 0; g < ngroups; ++g) {
        const double group = static_cast<double>(nper[g]);
        const double ng1 = std::max(1.0, group);
        const double nr = std::max(1.0, cells - group);
        const double* srow = S + static_cast<int64_t>(g) * ngenes;
        const double* nrow = NE + static_cast<int64_t>(g) * ngenes;
        for (int64_t j = 0; j < ngenes; ++j) {
            const double sg = srow[j];
            const double d = sg / ng1 - (grand[j] - sg) / nr;
            const int64_t o = j * ngroups + g;
            out.lfc[o] = d;
            const double p = std::exp(-std::fabs(std::sqrt(1.0 + nrow[j]) * d));
            out.padj[o] = p < 1e-12 ? 1e-12 : (p > 1.0 ? 1.0 : p);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// LOWESS smoother

namespace detail {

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

// The smoother proper, for n >= 3 points whose x are all finite.
inline std::vector<double> lowess_finite(const std::vector<double>& xs,
                                         const std::vector<double>& ys, double span,
                                         int nanchor) {
    const int64_t n = static_cast<int64_t>(xs.size());
    std::vector<double> out(static_cast<size_t>(n), 0.0);

    std::vector<int64_t> ord(static_cast<size_t>(n));
    std::iota(ord.begin(), ord.end(), int64_t{0});
    std::sort(ord.begin(), ord.end(), [&](int64_t a, int64_t b) { return xs[a] < xs[b]; });
    std::vector<double> sx(static_cast<size_t>(n)), sy(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        sx[i] = xs[ord[i]];
        sy[i] = ys[ord[i]];
    }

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
    const double first = sx[0], last = sx[n - 1];
    for (int a = 0; a < nanchor; ++a) {
        const double x0 =
            static_cast<double>(a) * (last - first) / static_cast<double>(nanchor - 1) + first;
        const int64_t lo = lower_index(sx.data(), n, x0);
        int64_t l = std::max<int64_t>(0, lo - half);
        const int64_t r = std::min<int64_t>(n, l + win);
        l = std::max<int64_t>(0, r - win);

        double maxd = 1e-9;
        for (int64_t i = l; i < r; ++i) maxd = std::max(maxd, std::fabs(sx[i] - x0));
        double sw = 0.0, swx = 0.0, swy = 0.0, swxx = 0.0, swxy = 0.0;
        for (int64_t i = l; i < r; ++i) {
            const double dd = std::fabs(sx[i] - x0) / maxd;
            const double w = std::pow(1.0 - dd * (dd * dd), 3.0);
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
    }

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
// ys must hold at least xs.size() values.
inline std::vector<double> lowess_predict(const std::vector<double>& xs,
                                          const std::vector<double>& ys, double span,
                                          int nanchor) {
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
    if (finite == n) return detail::lowess_finite(xs, ys, span, nanchor);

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
    const std::vector<double> fit = lowess_predict(fx, fy, span, nanchor);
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

// Score per gene of how far its variance exceeds the trend of ln var against
// ln mean: genes with nobs > 2, mean > 0 and var > 0 are usable; with more than
// 10 of them the trend is the LOWESS fit (span, nanchor) and gene j scores
// -ln P(F(nobs, nobs) >= var/trend) = -reg_incbeta_log(nobs/2, nobs/2, 1/(1+f)).
// Genes not scored, and non-finite scores, are 0. An infinite mean is usable
// and meets the smoother's rule for infinite x (the trend at the largest
// finite mean).
inline std::vector<double> overdispersion(const double* mean, const double* var,
                                          const int64_t* nobs, int64_t ngenes, double span,
                                          int nanchor) {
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

    const std::vector<double> trend = lowess_predict(xs, ys, span, nanchor);
    for (size_t k = 0; k < ok.size(); ++k) {
        const int64_t j = ok[k];
        const double f = std::exp(ys[k] - trend[k]);
        const double a = 0.5 * static_cast<double>(nobs[j]);
        const double od_k = -reg_incbeta_log(a, a, 1.0 / (1.0 + f));
        od[j] = std::isfinite(od_k) ? od_k : 0.0;
    }
    return od;
}

}  // namespace korva
