// The fast paths of the statistical kernels against the straightforward
// computations they replace: every result must be the same double, bit for
// bit. The reference functions below are the plain loops, with the library
// calls (std::pow, std::exp, od_betacf_, reg_incbeta_log) where the kernels
// avoid or batch them.
#include <korva/stats.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

using Vec = std::vector<double>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Same double, or both NaN.
bool same(double a, double b) { return bits_of(a) == bits_of(b) || (a != a && b != b); }

::testing::AssertionResult all_same(const Vec& got, const Vec& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "sizes " << got.size() << " vs " << want.size();
    for (size_t i = 0; i < want.size(); ++i)
        if (!same(got[i], want[i]))
            return ::testing::AssertionFailure()
                   << "element " << i << ": " << got[i] << " vs " << want[i] << " (bits "
                   << std::hex << bits_of(got[i]) << " vs " << bits_of(want[i]) << ")";
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// References

// The smoother for finite xs, weights by std::pow, points sorted by index.
Vec ref_lowess(const Vec& xs, const Vec& ys, double span, int nanchor) {
    const int64_t n = static_cast<int64_t>(xs.size());
    Vec out(static_cast<size_t>(n), 0.0);
    if (n < 3) {
        double my = 0.0;
        for (int64_t i = 0; i < n; ++i) my += ys[i];
        if (n > 0) my /= static_cast<double>(n);
        std::fill(out.begin(), out.end(), my);
        return out;
    }
    std::vector<int64_t> ord(static_cast<size_t>(n));
    std::iota(ord.begin(), ord.end(), int64_t{0});
    std::sort(ord.begin(), ord.end(), [&](int64_t a, int64_t b) { return xs[a] < xs[b]; });
    Vec sx(static_cast<size_t>(n)), sy(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        sx[i] = xs[ord[i]];
        sy[i] = ys[ord[i]];
    }
    const double wd = std::floor(static_cast<double>(n) * span);
    const int64_t win = wd >= static_cast<double>(n) ? n : wd < 2.0 ? 2 : static_cast<int64_t>(wd);
    const int64_t half = win / 2;
    Vec ax(static_cast<size_t>(nanchor)), ay(static_cast<size_t>(nanchor));
    const double first = sx[0], last = sx[n - 1];
    for (int a = 0; a < nanchor; ++a) {
        const double x0 =
            static_cast<double>(a) * (last - first) / static_cast<double>(nanchor - 1) + first;
        const int64_t lo = std::lower_bound(sx.begin(), sx.end(), x0) - sx.begin();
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
    for (int64_t i = 0; i < n; ++i) {
        const double x = xs[i];
        if (x <= ax[0]) {
            out[i] = ay[0];
        } else if (x >= ax[nanchor - 1]) {
            out[i] = ay[nanchor - 1];
        } else {
            const int64_t k = std::lower_bound(ax.begin(), ax.end(), x) - ax.begin();
            out[i] = ay[k - 1] + (x - ax[k - 1]) * (ay[k] - ay[k - 1]) / (ax[k] - ax[k - 1]);
        }
    }
    return out;
}

// Every tricube argument t = 1 - dd^3 the smoother forms for these points.
Vec window_arguments(const Vec& xs, double span, int nanchor) {
    Vec sx(xs);
    std::sort(sx.begin(), sx.end());
    const int64_t n = static_cast<int64_t>(sx.size());
    const double wd = std::floor(static_cast<double>(n) * span);
    const int64_t win = wd >= static_cast<double>(n) ? n : wd < 2.0 ? 2 : static_cast<int64_t>(wd);
    Vec ts;
    for (int a = 0; a < nanchor; ++a) {
        const double x0 = static_cast<double>(a) * (sx[n - 1] - sx[0]) /
                              static_cast<double>(nanchor - 1) + sx[0];
        const int64_t lo = std::lower_bound(sx.begin(), sx.end(), x0) - sx.begin();
        int64_t l = std::max<int64_t>(0, lo - win / 2);
        const int64_t r = std::min<int64_t>(n, l + win);
        l = std::max<int64_t>(0, r - win);
        double maxd = 1e-9;
        for (int64_t i = l; i < r; ++i) maxd = std::max(maxd, std::fabs(sx[i] - x0));
        for (int64_t i = l; i < r; ++i) {
            const double dd = std::fabs(sx[i] - x0) / maxd;
            ts.push_back(1.0 - dd * (dd * dd));
        }
    }
    return ts;
}

// overdispersion gene by gene with reg_incbeta_log and the reference smoother
// (finite means only).
Vec ref_overdispersion(const Vec& mean, const Vec& var, const std::vector<int64_t>& nobs) {
    Vec od(mean.size(), 0.0);
    std::vector<size_t> ok;
    Vec xs, ys;
    for (size_t j = 0; j < mean.size(); ++j) {
        if (nobs[j] > 2 && mean[j] > 0.0 && var[j] > 0.0) {
            ok.push_back(j);
            xs.push_back(std::log(mean[j]));
            ys.push_back(std::log(var[j]));
        }
    }
    if (ok.size() <= 10) return od;
    const Vec trend = ref_lowess(xs, ys, 0.3, 200);
    for (size_t k = 0; k < ok.size(); ++k) {
        const double f = std::exp(ys[k] - trend[k]);
        const double a = 0.5 * static_cast<double>(nobs[ok[k]]);
        const double v = -korva::reg_incbeta_log(a, a, 1.0 / (1.0 + f));
        od[ok[k]] = std::isfinite(v) ? v : 0.0;
    }
    return od;
}

// markers_one_vs_rest group by group over whole rows, exp from the library.
void ref_markers(const Vec& S, const Vec& NE, const std::vector<int64_t>& nper, int G, int64_t N,
                 int64_t ncells, Vec& lfc, Vec& padj) {
    lfc.assign(static_cast<size_t>(G) * N, 0.0);
    padj.assign(static_cast<size_t>(G) * N, 1.0);
    Vec grand(static_cast<size_t>(N), 0.0);
    for (int g = 0; g < G; ++g)
        for (int64_t j = 0; j < N; ++j) grand[j] += S[g * N + j];
    for (int g = 0; g < G; ++g) {
        const double ng1 = std::max(1.0, static_cast<double>(nper[g]));
        const double nr = std::max(1.0, static_cast<double>(ncells) - static_cast<double>(nper[g]));
        for (int64_t j = 0; j < N; ++j) {
            const double sg = S[g * N + j];
            const double d = sg / ng1 - (grand[j] - sg) / nr;
            lfc[j * G + g] = d;
            const double p = std::exp(-std::fabs(std::sqrt(1.0 + NE[g * N + j]) * d));
            padj[j * G + g] = p < 1e-12 ? 1e-12 : (p > 1.0 ? 1.0 : p);
        }
    }
}

// ---------------------------------------------------------------------------
// The tricube cube

// Arguments that sit at the edges of the exact path: zero, subnormals, the
// lower end 2^-200 and its neighbours, one and just below it, powers of two,
// and what lies outside [0, 1].
Vec edge_cube_arguments() {
    Vec v{0.0, -0.0, 1.0, 0.5, 0.25, 0x1p-100, 0x1p-200, 0x1p-201, 0x1p-199, 0x1p-600,
          std::numeric_limits<double>::denorm_min(), 0x1p-1030, 0x1p-1022, 1e-300,
          std::nextafter(0x1p-200, 0.0), std::nextafter(0x1p-200, 1.0), 1.0 / 3.0, 2.0 / 3.0,
          -0.5, -1.0, 1.5, 2.0, std::nextafter(1.0, 2.0), 1e300, kInf, -kInf, kNaN};
    double t = 1.0;
    for (int k = 0; k < 200; ++k) {  // the last 200 doubles below 1
        t = std::nextafter(t, 0.0);
        v.push_back(t);
    }
    for (int e = -200; e <= 0; ++e) {  // powers of two and their neighbours
        const double p = std::ldexp(1.0, e);
        v.push_back(std::nextafter(p, 0.0));
        v.push_back(p);
        v.push_back(std::nextafter(p, 2.0));
    }
    return v;
}

TEST(TricubeCube, EdgeArgumentsGivePowBits) {
    for (double t : edge_cube_arguments()) {
        EXPECT_TRUE(same(korva::detail::tricube_pow(t), std::pow(t, 3.0))) << std::hexfloat << t;
        double w;
        if (korva::detail::cube_near_pow(t, w)) {
            EXPECT_TRUE(t >= 0x1p-200 && t <= 1.0) << std::hexfloat << t;
            EXPECT_EQ(bits_of(w), bits_of(std::pow(t, 3.0))) << std::hexfloat << t;
        }
    }
    // Outside [2^-200, 1] the library decides.
    double w;
    for (double t : {0.0, 0x1p-201, 1e-300, 1.5, -0.5, kNaN, kInf})
        EXPECT_FALSE(korva::detail::cube_near_pow(t, w)) << t;
}

TEST(TricubeCube, MillionsOfRandomArgumentsGivePowBits) {
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> expo(-205, 0);
    std::uniform_int_distribution<int> ulps(1, 1 << 20);
    const int64_t kEach = 2'000'000;
    int64_t exact_uniform = 0, mismatches = 0;
    for (int64_t i = 0; i < kEach; ++i) {
        // uniform in [0, 1]; scaled over the whole exponent range; just below 1
        const double u = unit(rng);
        const double s = std::ldexp(0.5 + 0.5 * unit(rng), expo(rng));
        const double n1 = 1.0 - std::ldexp(static_cast<double>(ulps(rng)), -53);
        for (double t : {u, s, n1}) {
            double w;
            const bool exact = korva::detail::cube_near_pow(t, w);
            const double want = std::pow(t, 3.0);
            if (exact && bits_of(w) != bits_of(want)) ++mismatches;
            if (!same(korva::detail::tricube_pow(t), want)) ++mismatches;
        }
        double w;
        exact_uniform += korva::detail::cube_near_pow(u, w) ? 1 : 0;
    }
    EXPECT_EQ(mismatches, 0);
    // The exact path must carry the load: only arguments within 1/16 ulp of
    // a midpoint (one in eight) go to the library.
    EXPECT_GT(exact_uniform, kEach * 85 / 100);
    EXPECT_LT(exact_uniform, kEach * 90 / 100);
}

TEST(TricubeCube, EveryWindowWeightOfTheSmootherTestsGivesPowBits) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> gauss(0.0, 1.0);
    int64_t count = 0;
    for (int64_t n : {5, 40, 300, 4000}) {
        Vec xs(static_cast<size_t>(n));
        for (auto& x : xs) x = gauss(rng);
        for (double span : {0.04, 0.3, 1.0})
            for (int nanchor : {5, 50, 200})
                for (double t : window_arguments(xs, span, nanchor)) {
                    ASSERT_TRUE(same(korva::detail::tricube_pow(t), std::pow(t, 3.0)))
                        << std::hexfloat << t;
                    ++count;
                }
    }
    EXPECT_GT(count, 1'000'000);
}

// ---------------------------------------------------------------------------
// The smoother

TEST(LowessFast, MatchesStraightforwardFitBitForBit) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (int64_t n : {3, 4, 10, 57, 1000, 6000}) {
        for (bool ties : {false, true}) {
            Vec xs(static_cast<size_t>(n)), ys(static_cast<size_t>(n));
            for (int64_t i = 0; i < n; ++i) {
                // Ties: x on a coarse grid, so runs of equal x straddle window
                // edges and their order decides which y values enter.
                xs[i] = ties ? std::round(gauss(rng) * 4.0) / 4.0 : gauss(rng);
                ys[i] = 0.5 * xs[i] + 0.3 * gauss(rng);
            }
            for (double span : {0.01, 0.3, 1.0})
                for (int nanchor : {2, 17, 200})
                    EXPECT_TRUE(all_same(korva::lowess_predict(xs, ys, span, nanchor),
                                         ref_lowess(xs, ys, span, nanchor)))
                        << "n " << n << " ties " << ties << " span " << span << " nanchor "
                        << nanchor;
        }
    }
}

// ---------------------------------------------------------------------------
// The continued fractions, side by side

TEST(BetacfMany, EachLaneGivesTheScalarFraction) {
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Arguments of every kind: small and huge shapes (from about 10^6 on they
    // stop at MAXIT near x = 0.5), x at both ends, the FPMIN guard
    // (1 - (a+b) x / (a+1) = 0 at a = b = 1.5, x = 2.5/3), unequal a and b,
    // and NaN (which also runs to MAXIT).
    Vec a{1.5, 1.5, 50.0, 5e4, 5e4, 5e4, 2.0, 3.0, 0.5, 7.0, 1.5, 5e4, 1e6, 5e7, 5e7};
    Vec b{1.5, 1.5, 50.0, 5e4, 5e4, 5e4, 9.0, 0.7, 0.5, 7.0, 1.5, 5e4, 1e6, 5e7, 5e7};
    Vec x{0.1, 2.5 / 3.0, 0.49, 0.4999, 0.5, 1e-9, 0.3, 0.9, 1e-300, 0.999999, kNaN, 0.45,
          0.4999, 0.5, 0.49999};
    for (int i = 0; i < 2000; ++i) {
        const double s = std::ldexp(1.0, static_cast<int>(unit(rng) * 17.0)) * (0.75 + unit(rng));
        a.push_back(s);
        b.push_back(unit(rng) < 0.8 ? s : s * (0.5 + unit(rng)));
        x.push_back(unit(rng) < 0.5 ? 0.5 * unit(rng) : 0.45 + 0.05 * unit(rng));
    }
    Vec want(a.size());
    for (size_t k = 0; k < a.size(); ++k) want[k] = korva::od_betacf_(a[k], b[k], x[k]);
    // Batch sizes below, at and above the lane count, so lanes start idle,
    // refill and drain.
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{12}, a.size()}) {
        Vec got(n, -1.0);
        korva::detail::betacf_many(a.data(), b.data(), x.data(), got.data(),
                                   static_cast<int64_t>(n));
        EXPECT_TRUE(all_same(got, Vec(want.begin(), want.begin() + static_cast<int64_t>(n))))
            << "batch of " << n;
    }
}

// ---------------------------------------------------------------------------
// overdispersion: per-nobs log-gamma terms and batched fractions

struct GeneSet {
    Vec mean, var;
    std::vector<int64_t> nobs;
};

GeneSet random_genes(std::mt19937_64& rng, size_t n) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> gauss(0.0, 1.0);
    GeneSet s;
    for (size_t j = 0; j < n; ++j) {
        const double m = std::exp(4.0 * gauss(rng));
        s.mean.push_back(m);
        s.var.push_back(m * (1.0 + m * std::exp(0.8 * gauss(rng))));
    }
    s.nobs.assign(n, 0);
    return s;
}

TEST(OverdispersionFast, MatchesGeneByGeneScoresForEveryPatternOfNobs) {
    std::mt19937_64 rng(17);
    std::uniform_int_distribution<int64_t> any(3, 300000);
    const int64_t few[] = {3, 4, 100, 100000, 100000000};  // the last runs fractions to MAXIT
    for (size_t n : {size_t{11}, size_t{300}, size_t{3000}}) {
        GeneSet s = random_genes(rng, n);
        const std::vector<std::vector<int64_t>> patterns = [&] {
            std::vector<std::vector<int64_t>> p;
            p.emplace_back(n, 100000);  // one nobs shared by every gene
            p.emplace_back(n, 3);
            std::vector<int64_t> distinct(n), shared(n), runs(n);
            for (size_t j = 0; j < n; ++j) {
                distinct[j] = 3 + static_cast<int64_t>(j) * 37;  // every gene its own
                shared[j] = few[any(rng) % 5];                   // a few values, interleaved
                runs[j] = few[(j / 7) % 5];                      // runs of equal values
            }
            std::shuffle(distinct.begin(), distinct.end(), rng);
            p.push_back(distinct);
            p.push_back(shared);
            p.push_back(runs);
            return p;
        }();
        for (size_t pi = 0; pi < patterns.size(); ++pi) {
            s.nobs = patterns[pi];
            // Some genes unusable: nobs 2, zero mean or variance, NaN.
            if (n > 20) {
                s.nobs[1] = 2;
                s.mean[2] = 0.0;
                s.var[3] = 0.0;
                s.var[4] = kNaN;
            }
            const Vec got =
                korva::overdispersion(s.mean.data(), s.var.data(), s.nobs.data(),
                                      static_cast<int64_t>(n), 0.3, 200);
            EXPECT_TRUE(all_same(got, ref_overdispersion(s.mean, s.var, s.nobs)))
                << n << " genes, nobs pattern " << pi;
        }
    }
}

TEST(OverdispersionFast, ExtremeRatiosAndNaNTrendMatchGeneByGene) {
    // Variances far above and below the trend (x = 1/(1+f) rounding to 0 and
    // 1) and a window whose weights are all 0 (NaN trend), among ordinary genes.
    Vec mean, var;
    std::vector<int64_t> nobs;
    for (int j = 0; j < 40; ++j) {
        mean.push_back(std::exp(0.1 * j));
        var.push_back(mean.back() * (j == 5 ? 1e200 : j == 9 ? 1e-200 : j == 20 ? 1e9 : 1.0));
        nobs.push_back(j % 3 == 0 ? 5 : 50000);
    }
    const Vec got = korva::overdispersion(mean.data(), var.data(), nobs.data(), 40, 0.3, 200);
    EXPECT_TRUE(all_same(got, ref_overdispersion(mean, var, nobs)));
    // Two genes only per window and anchors midway: NaN anchors, floored scores.
    const Vec m2{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const Vec v2{1, 4, 2, 8, 3, 9, 4, 1, 5, 2, 6, 7};
    const std::vector<int64_t> n2(12, 20);
    const Vec got2 = korva::overdispersion(m2.data(), v2.data(), n2.data(), 12, 0.01, 23);
    Vec want2(12, 0.0);
    {
        Vec xs, ys;
        for (int j = 0; j < 12; ++j) {
            xs.push_back(std::log(m2[j]));
            ys.push_back(std::log(v2[j]));
        }
        const Vec trend = ref_lowess(xs, ys, 0.01, 23);
        for (int j = 0; j < 12; ++j) {
            const double v = -korva::reg_incbeta_log(10.0, 10.0, 1.0 / (1.0 + std::exp(ys[j] - trend[j])));
            want2[j] = std::isfinite(v) ? v : 0.0;
        }
    }
    EXPECT_TRUE(all_same(got2, want2));
}

// ---------------------------------------------------------------------------
// Markers: the small-argument exp and the blocked loops

TEST(ExpNegSmall, EdgeArgumentsGiveExpBits) {
    Vec v{0.0, -0.0, std::numeric_limits<double>::denorm_min(), 1e-300, 0x1p-60, 0x1p-54,
          0x1p-53, 0x1p-52, 1e-10, 0.03125, 0.0625, std::nextafter(0.0625, 0.0),
          std::nextafter(0.0625, 1.0), 0.1, 1.0, 27.9, 28.0, 700.0, 800.0, kInf, -1e-3, kNaN};
    for (double z : v) {
        double p;
        if (korva::detail::exp_neg_small(z, p)) {
            EXPECT_TRUE(z >= 0.0 && z <= 0.0625) << z;
            EXPECT_EQ(bits_of(p), bits_of(std::exp(-z))) << std::hexfloat << z;
        }
    }
    double p;
    for (double z : {std::nextafter(0.0625, 1.0), 0.1, 28.0, kInf, -1e-3, kNaN})
        EXPECT_FALSE(korva::detail::exp_neg_small(z, p)) << z;
}

TEST(ExpNegSmall, MillionsOfRandomArgumentsGiveExpBits) {
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> expo(-60, -4);
    const int64_t kEach = 3'000'000;
    int64_t exact_uniform = 0, mismatches = 0;
    for (int64_t i = 0; i < kEach; ++i) {
        const double u = 0.0625 * unit(rng);
        const double s = std::ldexp(0.5 + 0.5 * unit(rng), expo(rng));
        for (double z : {u, s}) {
            double p;
            const bool exact = korva::detail::exp_neg_small(z, p);
            if (exact && bits_of(p) != bits_of(std::exp(-z))) ++mismatches;
            if (z == u) exact_uniform += exact ? 1 : 0;
        }
    }
    EXPECT_EQ(mismatches, 0);
    // Only arguments within 1/32 ulp of a midpoint (one in sixteen) call exp.
    EXPECT_GT(exact_uniform, kEach * 92 / 100);
}

struct MarkerCase {
    int G;
    int64_t N;
};

class MarkersFast : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(MarkersFast, MatchesGroupByGroupLoopBitForBit) {
    const int G = GetParam().G;
    const int64_t N = GetParam().N;
    std::mt19937_64 rng(static_cast<uint64_t>(G * 1000 + N));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<int64_t> nper(static_cast<size_t>(G));
    int64_t total = 0;
    for (auto& c : nper) {
        c = static_cast<int64_t>(unit(rng) * 400.0);
        total += c;
    }
    if (G > 1) nper[0] = 0;               // an empty group divides by 1
    if (G > 2) nper[1] = total + 10;       // larger than ncells: the rest divides by 1
    const int64_t ncells = total + 7;
    Vec S(static_cast<size_t>(G) * N), NE(S.size());
    for (size_t i = 0; i < S.size(); ++i) {
        const double u = unit(rng);
        NE[i] = std::floor(unit(rng) * 60.0);
        // Mostly small differences (the small-argument exp), some large ones
        // (the library, and beyond 28 the floor), zeros (score 1), and
        // NE < -1 (NaN score).
        S[i] = u < 0.6 ? NE[i] * (1.0 + 0.01 * unit(rng))
             : u < 0.8 ? 1e3 * unit(rng)
             : u < 0.9 ? 0.0
                       : 1e7 * unit(rng);
        if (unit(rng) < 0.02) NE[i] = -2.0 - unit(rng);
    }
    Vec want_lfc, want_padj;
    ref_markers(S, NE, nper, G, N, ncells, want_lfc, want_padj);
    const korva::Markers got = korva::markers_one_vs_rest(S.data(), NE.data(), nper.data(), G, N,
                                                          ncells);
    EXPECT_EQ(got.ngroups, G);
    EXPECT_EQ(got.ngenes, N);
    EXPECT_TRUE(all_same(got.lfc, want_lfc));
    EXPECT_TRUE(all_same(got.padj, want_padj));
    // The in-place form writes every element, whatever the arrays held.
    Vec lfc(want_lfc.size(), kNaN), padj(want_padj.size(), -5.0);
    korva::markers_one_vs_rest_into(S.data(), NE.data(), nper.data(), G, N, ncells, lfc.data(),
                                    padj.data());
    EXPECT_TRUE(all_same(lfc, want_lfc));
    EXPECT_TRUE(all_same(padj, want_padj));
}

// Block edges (64 genes), odd counts (the two-at-a-time loop's tail), one
// group, no genes, many groups.
INSTANTIATE_TEST_SUITE_P(Shapes, MarkersFast,
                         ::testing::Values(MarkerCase{1, 1}, MarkerCase{1, 63}, MarkerCase{1, 64},
                                           MarkerCase{1, 65}, MarkerCase{2, 0}, MarkerCase{0, 9},
                                           MarkerCase{3, 129}, MarkerCase{20, 1000},
                                           MarkerCase{20, 20001}, MarkerCase{301, 67}));

TEST(MarkersFastValues, ArgumentsAtTheThresholdsMatchTheLoop) {
    // One group of one cell and no other cells: d = S and, with NE = 0,
    // z = |d| lands on and around 1/16 and 28.
    Vec zs{0.0, 0x1p-60, 0.0625, std::nextafter(0.0625, 0.0), std::nextafter(0.0625, 1.0),
           27.63102111592855, 27.9, std::nextafter(28.0, 0.0), 28.0, std::nextafter(28.0, 99.0),
           1e300, kInf};
    const int64_t N = static_cast<int64_t>(zs.size());
    Vec S(static_cast<size_t>(N)), NE(static_cast<size_t>(N), 0.0);
    for (int64_t j = 0; j < N; ++j) S[j] = zs[j];
    const std::vector<int64_t> nper{1};
    Vec want_lfc, want_padj;
    ref_markers(S, NE, nper, 1, N, 1, want_lfc, want_padj);
    const korva::Markers got = korva::markers_one_vs_rest(S.data(), NE.data(), nper.data(), 1, N, 1);
    EXPECT_TRUE(all_same(got.lfc, want_lfc));
    EXPECT_TRUE(all_same(got.padj, want_padj));
    EXPECT_EQ(got.padj[8], 1e-12);
    EXPECT_EQ(got.padj[0], 1.0);
}

}  // namespace
