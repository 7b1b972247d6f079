// Special functions and the LOWESS smoother, which have no Python face.
#include <korva/stats.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

// Checks three numerical routines against known values: the log-gamma function, the log of the
// regularized incomplete beta function, and the LOWESS smoother. The beta tests move from closed
// forms and exact edge results to a table of SciPy values, which one loop compares while counting
// how often each side of the branch point is hit. The smoother tests compare mostly through one
// helper that demands equal doubles and treats NaN as equal to NaN; a tolerance is used where
// rounding or noise enters. The tests share only constants, so they can run in any order.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Special functions

TEST(Gammln, KnownValues) {
    // ln Gamma is 0 at both 1 and 2, so the tolerance here has to be absolute; a relative one
    // would shrink to nothing.
    EXPECT_NEAR(korva::od_gammln_(1.0), 0.0, 1e-12);
    EXPECT_NEAR(korva::od_gammln_(2.0), 0.0, 1e-12);
    // Gamma(1/2) is sqrt(pi), so its log is 0.5 * ln(pi), about 0.572.
    const double ln_sqrt_pi = 0.5 * std::log(M_PI);
    EXPECT_NEAR(korva::od_gammln_(0.5), ln_sqrt_pi, 1e-10 * ln_sqrt_pi);
}

// The max() keeps the tolerance at 1e-9 where lgamma is small or negative, as at 1.5 (about
// -0.12), and makes it relative for large values: at 1e5 lgamma is about 1.05e6, so about 1e-3 is
// allowed.
TEST(Gammln, AgreesWithLgamma) {
    // The Lanczos series is good to about 2e-10 in Gamma, i.e. absolute in ln Gamma.
    for (double x : {0.25, 0.5, 1.5, 3.0, 7.5, 20.0, 150.0, 1000.0, 1e5})
        EXPECT_NEAR(korva::od_gammln_(x), std::lgamma(x), 1e-9 * std::max(1.0, std::lgamma(x)))
            << x;
}

TEST(IncBetaLog, UniformIsLogX) {
    // I_x(1, 1) is x itself. The branch point is (1+1)/(1+1+2) = 0.5, so 0.25 takes the direct
    // branch, while 0.5 and 0.9 take the symmetric one.
    for (double x : {0.25, 0.5, 0.9}) EXPECT_NEAR(korva::reg_incbeta_log(1, 1, x), std::log(x), 1e-12);
}

TEST(IncBetaLog, SymmetricBranchAtHalf) {
    // 0.5 is not below (a+1)/(2a+2) = 0.5: the symmetric branch.
    EXPECT_NEAR(korva::reg_incbeta_log(1.5, 1.5, 0.5), std::log(0.5), 1e-9);
}

TEST(IncBetaLog, Edges) {
    // Two shapes, one below and one above 1, show that the edge results do not depend on a.
    for (double a : {0.5, 3.0}) {
        // For x at or below 0 the result is the fixed value -700 in place of ln 0 = -inf, which
        // keeps it finite. The comparison is exact because the value is returned, not computed.
        EXPECT_EQ(korva::reg_incbeta_log(a, 2.0, 0.0), -700.0);
        EXPECT_EQ(korva::reg_incbeta_log(a, 2.0, -1.0), -700.0);
        EXPECT_EQ(korva::reg_incbeta_log(a, 2.0, -kInf), -700.0);
        // At x = 1 and beyond the integral is complete, so the log is exactly ln 1 = 0.
        EXPECT_EQ(korva::reg_incbeta_log(a, 2.0, 1.0), 0.0);
        EXPECT_EQ(korva::reg_incbeta_log(a, 2.0, 2.0), 0.0);
        EXPECT_EQ(korva::reg_incbeta_log(a, 2.0, kInf), 0.0);
        // NaN fails every test and takes the symmetric branch, floored at 1e-300.
        EXPECT_EQ(korva::reg_incbeta_log(a, 2.0, kNaN), std::log(1e-300));
    }
}

TEST(IncBetaLog, DirectBranchHasNoFloor) {
    // ln I_x(a, a) for tiny x is about a ln x: far below ln(1e-300) and -700.
    const double v = korva::reg_incbeta_log(200.0, 200.0, 1e-3);
    // 200 * ln(1e-3) is about -1382, and the factor 1/(a B(a, a)) raises that to roughly -1108.
    // The bound -1000 therefore lies between the true value and both ln(1e-300), about -691, and
    // -700.
    EXPECT_LT(v, -1000.0);
    // exp(-1108) underflows to 0 in a double, so a finite result shows that the log was formed
    // without first computing I_x itself.
    EXPECT_TRUE(std::isfinite(v));
}

// For F with d1 = d2 = 10 the tail beyond f = 2 uses x = d2/(d2 + d1 f) = 10/30 and shapes d2/2
// and d1/2. Since 1/3 is below 0.5, this is the direct branch.
TEST(IncBetaLog, FTail) {
    // P(F(10, 10) >= 2) = I_{1/3}(5, 5); reference: scipy.stats.f.logsf(2, 10, 10).
    EXPECT_NEAR(korva::reg_incbeta_log(5, 5, 1.0 / 3.0), -1.9320855091003153, 1e-9 * 1.93);
}

// Reference values produced once with SciPy 1.18.1:
//   for a, b in {0.5, 1.5, 5, 50, 500}^2, x in {1e-6, 0.01, 0.3, 0.5, 0.7, 0.99, 1-1e-6}:
//       v = scipy.special.betainc(a, b, x); keep (a, b, x, numpy.log(v)) when v > 1e-290
// Both branches (x below and above (a+1)/(a+b+2)) and tails down to 1e-271 are covered.
struct BetaCase {
    // Shapes a and b, the point x, and log_i, the natural log of I_x(a, b).
    double a, b, x, log_i;
};
// Combinations too small for the 1e-290 cut are absent, such as a = 50, b = 0.5, x = 1e-6. An
// entry of 0.0 means betainc rounded to 1; -1.11e-16 is one rounding step below that. Rows with a
// = b and x = 0.5 all hold ln 0.5, apart from the last digits.
const BetaCase kScipyBeta[] = {
    {0.5, 0.5, 1e-06, -7.359337817604864},
    {0.5, 0.5, 0.01, -2.752494986597868},
    {0.5, 0.5, 0.3, -0.9969312110207781},
    {0.5, 0.5, 0.5, -0.6931471805599451},
    {0.5, 0.5, 0.7, -0.46046545391587124},
    {0.5, 0.5, 0.99, -0.0658925690292164},
    {0.5, 0.5, 0.999999, -0.0006368226069318004},
    {0.5, 1.5, 1e-06, -6.666190970378352},
    {0.5, 1.5, 0.01, -2.062691187988236},
    {0.5, 1.5, 0.3, -0.4143858562111273},
    {0.5, 1.5, 0.5, -0.2005141801533443},
    {0.5, 1.5, 0.7, -0.08042326089457005},
    {0.5, 1.5, 0.99, -0.000425783919687235},
    {0.5, 1.5, 0.999999, -4.244132823862066e-10},
    {0.5, 5.0, 1e-06, -6.007214237409143},
    {0.5, 5.0, 0.01, -1.415344702148187},
    {0.5, 5.0, 0.3, -0.06748926622053077},
    {0.5, 5.0, 0.5, -0.010171110556001166},
    {0.5, 5.0, 0.7, -0.0006915424461303809},
    {0.5, 5.0, 0.99, -2.4712676350041643e-11},
    {0.5, 5.0, 0.999999, 0.0},
    {0.5, 50.0, 1e-06, -4.833477830202673},
    {0.5, 50.0, 0.01, -0.381706196462638},
    {0.5, 50.0, 0.3, -2.557193460256414e-09},
    {0.5, 50.0, 0.5, -1.1102230246251565e-16},
    {0.5, 50.0, 0.7, 0.0},
    {0.5, 50.0, 0.99, 0.0},
    {0.5, 50.0, 0.999999, 0.0},
    {0.5, 500.0, 1e-06, -3.6800853144109924},
    {0.5, 500.0, 0.01, -0.0015285254791452694},
    {0.5, 500.0, 0.3, 0.0},
    {0.5, 500.0, 0.5, 0.0},
    {0.5, 500.0, 0.7, 0.0},
    {0.5, 500.0, 0.99, 0.0},
    {0.5, 500.0, 0.999999, 0.0},
    {1.5, 0.5, 1e-06, -21.580313350343914},
    {1.5, 0.5, 0.01, -7.7617914555672},
    {1.5, 0.5, 0.3, -2.5603939791323977},
    {1.5, 0.5, 0.5, -1.705452714437199},
    {1.5, 0.5, 0.7, -1.081006039715147},
    {1.5, 0.5, 0.99, -0.13594736981189},
    {1.5, 0.5, 0.999999, -0.0012740505904359157},
    {1.5, 1.5, 1e-06, -20.194019589224236},
    {1.5, 1.5, 0.01, -6.381518634560871},
    {1.5, 1.5, 0.3, -1.3770738500477473},
    {1.5, 1.5, 0.5, -0.6931471805599457},
    {1.5, 1.5, 0.7, -0.29077456626452114},
    {1.5, 1.5, 0.99, -0.0016939846201343275},
    {1.5, 1.5, 0.999999, -1.6976521314248622e-09},
    {1.5, 5.0, 1e-06, -18.523442877910444},
    {1.5, 5.0, 0.01, -4.731960544141549},
    {1.5, 5.0, 0.3, -0.34503670997454244},
    {1.5, 5.0, 0.5, -0.06667318143320218},
    {1.5, 5.0, 0.7, -0.0057108717383280395},
    {1.5, 5.0, 0.99, -2.6957280855635915e-10},
    {1.5, 5.0, 0.999999, 0.0},
    {1.5, 50.0, 1e-06, -15.132493226690457},
    {1.5, 50.0, 0.01, -1.6035756931429659},
    {1.5, 50.0, 0.3, -8.095736131663767e-08},
    {1.5, 50.0, 0.5, -5.1070259132757335e-15},
    {1.5, 50.0, 0.7, 0.0},
    {1.5, 50.0, 0.99, 0.0},
    {1.5, 50.0, 0.999999, 0.0},
    {1.5, 500.0, 1e-06, -11.685586450980907},
    {1.5, 500.0, 0.01, -0.018267248157765512},
    {1.5, 500.0, 0.3, 0.0},
    {1.5, 500.0, 0.5, 0.0},
    {1.5, 500.0, 0.7, 0.0},
    {1.5, 500.0, 0.99, 0.0},
    {1.5, 500.0, 0.999999, 0.0},
    {5.0, 0.5, 1e-06, -70.47959509124256},
    {5.0, 0.5, 0.01, -24.42370876764336},
    {5.0, 0.5, 0.3, -7.27693177734969},
    {5.0, 0.5, 0.5, -4.593285120472944},
    {5.0, 0.5, 0.7, -2.7293415696396135},
    {5.0, 0.5, 0.99, -0.27818318460372365},
    {5.0, 0.5, 0.999999, -0.0024639672945580846},
    {5.0, 1.5, 1e-06, -68.08170065177788},
    {5.0, 1.5, 0.01, -22.03418275205586},
    {5.0, 1.5, 0.3, -5.168237675208506},
    {5.0, 1.5, 0.5, -2.74110386057602},
    {5.0, 1.5, 0.7, -1.231667298302816},
    {5.0, 1.5, 0.99, -0.008848213546543165},
    {5.0, 1.5, 0.999999, -9.023415944075213e-09},
    {5.0, 5.0, 1e-06, -64.2412742162045},
    {5.0, 5.0, 0.01, -18.223029902480988},
    {5.0, 5.0, 0.3, -2.3145700262476496},
    {5.0, 5.0, 0.5, -0.6931471805599453},
    {5.0, 5.0, 0.7, -0.10403767987989433},
    {5.0, 5.0, 0.99, -1.2185368677276478e-08},
    {5.0, 5.0, 0.999999, 0.0},
    {5.0, 50.0, 1e-06, -54.11071704908013},
    {5.0, 50.0, 0.01, -8.466582619366315},
    {5.0, 50.0, 0.3, -5.574196512233335e-05},
    {5.0, 50.0, 0.5, -1.9014789742935837e-11},
    {5.0, 50.0, 0.7, 0.0},
    {5.0, 50.0, 0.99, 0.0},
    {5.0, 50.0, 0.999999, 0.0},
    {5.0, 500.0, 1e-06, -42.77247960627475},
    {5.0, 500.0, 0.01, -0.5666780835771296},
    {5.0, 500.0, 0.3, 0.0},
    {5.0, 500.0, 0.5, 0.0},
    {5.0, 500.0, 0.7, 0.0},
    {5.0, 500.0, 0.99, 0.0},
    {5.0, 500.0, 0.999999, 0.0},
    {50.0, 0.5, 0.01, -232.7844595410256},
    {50.0, 0.5, 0.3, -62.55533854532409},
    {50.0, 0.5, 0.5, -36.85124123380507},
    {50.0, 0.5, 0.7, -19.784355275530494},
    {50.0, 0.5, 0.99, -1.1478937201858657},
    {50.0, 0.5, 0.999999, -0.00799063399640793},
    {50.0, 1.5, 0.01, -228.17919133947402},
    {50.0, 1.5, 0.3, -58.28855773436242},
    {50.0, 1.5, 0.5, -32.91002316087375},
    {50.0, 1.5, 0.7, -16.329343264761835},
    {50.0, 1.5, 0.99, -0.2246144915476461},
    {50.0, 1.5, 0.999999, -2.6794259081785385e-07},
    {50.0, 5.0, 0.01, -217.63362677782504},
    {50.0, 5.0, 0.3, -48.92717080135523},
    {50.0, 5.0, 0.5, -24.685801112687866},
    {50.0, 5.0, 0.7, -9.794805152229264},
    {50.0, 5.0, 0.99, -0.00021040476735470436},
    {50.0, 5.0, 0.999999, 0.0},
    {50.0, 50.0, 1e-06, -624.684881465995},
    {50.0, 50.0, 0.01, -164.65053275829135},
    {50.0, 50.0, 0.3, -11.071591423791272},
    {50.0, 50.0, 0.5, -0.693147180559944},
    {50.0, 50.0, 0.7, -1.554792062971993e-05},
    {50.0, 50.0, 0.99, 0.0},
    {50.0, 50.0, 0.999999, 0.0},
    {50.0, 500.0, 1e-06, -526.1504504937905},
    {50.0, 500.0, 0.01, -70.54424989803687},
    {50.0, 500.0, 0.3, 0.0},
    {50.0, 500.0, 0.5, 0.0},
    {50.0, 500.0, 0.7, 0.0},
    {50.0, 500.0, 0.99, 0.0},
    {50.0, 500.0, 0.999999, 0.0},
    {500.0, 0.5, 0.3, -605.4884109437859},
    {500.0, 0.5, 0.5, -349.90793121379227},
    {500.0, 0.5, 0.7, -181.41771986303715},
    {500.0, 0.5, 0.99, -6.48421591278366},
    {500.0, 0.5, 0.999999, -0.025544318809405865},
    {500.0, 1.5, 0.3, -598.9354764054299},
    {500.0, 1.5, 0.5, -343.690331566805},
    {500.0, 1.5, 0.7, -175.70830197771926},
    {500.0, 1.5, 0.99, -4.0117652610180485},
    {500.0, 1.5, 0.999999, -8.414263606227087e-06},
    {500.0, 5.0, 0.3, -581.7093584742947},
    {500.0, 5.0, 0.5, -327.6378603225548},
    {500.0, 5.0, 0.7, -161.4343289866106},
    {500.0, 5.0, 0.99, -0.8379583877070378},
    {500.0, 5.0, 0.999999, 0.0},
    {500.0, 50.0, 0.3, -457.0977155937899},
    {500.0, 50.0, 0.5, -218.11215790810033},
    {500.0, 50.0, 0.7, -74.75203322631695},
    {500.0, 50.0, 0.99, 0.0},
    {500.0, 50.0, 0.999999, 0.0},
    {500.0, 500.0, 0.3, -90.63864176607984},
    {500.0, 500.0, 0.5, -0.6931471805599453},
    {500.0, 500.0, 0.7, 0.0},
    {500.0, 500.0, 0.99, 0.0},
    {500.0, 500.0, 0.999999, 0.0},
};

TEST(IncBetaLog, AgreesWithScipyBetainc) {
    // The conditional in the loop picks one of these two counters and increments it. It restates
    // the branch rule rather than observing the function, so a changed switch point in the kernel
    // must be repeated there.
    int direct = 0, symmetric = 0;
    for (const BetaCase& c : kScipyBeta) {
        const double got = korva::reg_incbeta_log(c.a, c.b, c.x);
        // Absolute 1e-9 near zero, where the log of a value close to 1 has few significant digits
        // left, and relative beyond 1: for -624.68 about 6e-7 is allowed.
        EXPECT_NEAR(got, c.log_i, 1e-9 * std::max(1.0, std::fabs(c.log_i)))
            << "a=" << c.a << " b=" << c.b << " x=" << c.x;
        (c.x < (c.a + 1) / (c.a + c.b + 2) ? direct : symmetric) += 1;
    }
    // Guards the table rather than the function: if rows are removed, each branch must still be
    // tried more than 40 times.
    EXPECT_GT(direct, 40);
    EXPECT_GT(symmetric, 40);
}

// ---------------------------------------------------------------------------
// LOWESS smoother

using Vec = std::vector<double>;

// Compares element by element with no tolerance, so callers use it only where the result must be
// the same double. A NaN in want demands a NaN in got.
void expect_same(const Vec& got, const Vec& want) {
    // ASSERT leaves this function on a size mismatch, so the loop cannot index past the end of
    // got. The calling test still carries on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        // NaN never equals itself, so EXPECT_EQ would fail even when both sides are NaN.
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << i;
        else
            EXPECT_EQ(got[i], want[i]) << i;
    }
}

TEST(Lowess, SmallInputs) {
    EXPECT_TRUE(korva::lowess_predict({}, {}, 0.3, 200).empty());
    expect_same(korva::lowess_predict({7.0}, {-2.5}, 0.3, 200), {-2.5});
    // Both points get the mean (2 + 4) / 2 = 3, not a line through them.
    expect_same(korva::lowess_predict({5.0, 1.0}, {2.0, 4.0}, 0.3, 200), {3.0, 3.0});
    // Fewer than three points take the mean whatever their x.
    expect_same(korva::lowess_predict({kNaN, kInf}, {1.0, 2.0}, 0.3, 200), {1.5, 1.5});
}

TEST(Lowess, StraightLine) {
    const Vec xs{0, 1, 2, 3, 4}, ys{1, 3, 5, 7, 9};
    // Span 1 puts all five points in each window, and five anchors over 0 to 4 land on the points
    // themselves.
    const Vec wide = korva::lowess_predict(xs, ys, 1.0, 5);
    for (size_t i = 0; i < xs.size(); ++i) EXPECT_NEAR(wide[i], ys[i], 1e-12) << i;
    // win = 2: each anchor sits on a point whose neighbour has weight 0.
    expect_same(korva::lowess_predict(xs, ys, 0.3, 5), ys);
    // A line through unsorted, unevenly spaced points, predicted between anchors.
    const Vec ux{3.7, -1.2, 0.4, 9.9, 2.2, 6.5, 5.1, 8.0}, uy{
        2 * 3.7 - 1, 2 * -1.2 - 1, 2 * 0.4 - 1, 2 * 9.9 - 1, 2 * 2.2 - 1, 2 * 6.5 - 1,
        2 * 5.1 - 1, 2 * 8.0 - 1};
    // The window is floor(8 * 0.6) = 4 points and the anchors are 11.1/6 = 1.85 apart, so most
    // predictions are interpolated. Interpolating between anchors that lie on y = 2x - 1 gives the
    // same line, up to rounding.
    const Vec got = korva::lowess_predict(ux, uy, 0.6, 7);
    for (size_t i = 0; i < ux.size(); ++i) EXPECT_NEAR(got[i], uy[i], 1e-11) << i;
}

TEST(Lowess, ZeroWeightWindowsAreNaN) {
    // win = 2 and anchors at 0.5 .. 3.5 midway between their two window points.
    const Vec xs{0, 1, 2, 3, 4};
    // At anchor 0.5 the points 0 and 1 are equally far away, so both weights are 0 and the fit is
    // 0/0. The point x = 1 sits on a good anchor but is interpolated from its NaN left neighbour,
    // so it is NaN too. The two end points take their end anchor directly and survive.
    expect_same(korva::lowess_predict(xs, xs, 0.3, 9), {0.0, kNaN, kNaN, kNaN, 4.0});
}

TEST(Lowess, FollowsInputOrder) {
    // The seed fixes the generator's sequence, but the distributions may turn it into different
    // numbers under another standard library, so no literal results are expected here.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    std::normal_distribution<double> noise(0.0, 0.2);
    Vec xs(300), ys(300);
    for (size_t i = 0; i < xs.size(); ++i) {
        xs[i] = u(rng);
        ys[i] = std::sin(xs[i]) + noise(rng);
    }
    const Vec fwd = korva::lowess_predict(xs, ys, 0.3, 50);
    const Vec rx(xs.rbegin(), xs.rend()), ry(ys.rbegin(), ys.rend());
    const Vec rev = korva::lowess_predict(rx, ry, 0.3, 50);
    // Exact equality is fair because the points are sorted by x before fitting, and ties, which
    // could change the order of the sums, are not expected among these random x.
    expect_same(Vec(rev.rbegin(), rev.rend()), fwd);
    // The trend follows sin(x) within the noise.
    for (size_t i = 0; i < xs.size(); ++i) EXPECT_NEAR(fwd[i], std::sin(xs[i]), 0.2) << xs[i];
}

TEST(Lowess, SpanLimits) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.0, 10.0);
    Vec xs(40), ys(40);
    for (size_t i = 0; i < xs.size(); ++i) {
        xs[i] = u(rng);
        ys[i] = u(rng);
    }
    // Every window holds all points from span 1 on (huge and infinite spans included).
    const Vec all = korva::lowess_predict(xs, ys, 1.0, 20);
    // 40 * 3.5 = 140 points are asked for and the window is cut to the 40 that exist.
    expect_same(korva::lowess_predict(xs, ys, 3.5, 20), all);
    // 40 * 1e300 does not fit any integer type, so the limit has to be applied while the window
    // size is still a double.
    expect_same(korva::lowess_predict(xs, ys, 1e300, 20), all);
    expect_same(korva::lowess_predict(xs, ys, kInf, 20), all);
    // Non-positive spans give windows of two points, like floor(40 * 0.04) = 1.
    const Vec two = korva::lowess_predict(xs, ys, 0.04, 20);
    expect_same(korva::lowess_predict(xs, ys, 0.0, 20), two);
    expect_same(korva::lowess_predict(xs, ys, -kInf, 20), two);
}

TEST(Lowess, AllXEqualGivesMean) {
    // The x range is 0, so all anchors fall on 3 and every weight is 1. The slope's denominator is
    // 36 * 4 - 12 * 12 = 0, which selects the weighted mean, 16 / 4 = 4, instead of a line.
    const Vec got = korva::lowess_predict({3, 3, 3, 3}, {1, 2, 4, 9}, 1.0, 200);
    expect_same(got, {4.0, 4.0, 4.0, 4.0});
}

TEST(Lowess, NonFiniteX) {
    // Six finite points with span 0.5 give windows of three. Counting all ten points of the second
    // call would give five, so the two fits agree only if the window size comes from the finite
    // points.
    const Vec fx{0.5, 1.0, 2.0, 3.5, 4.0, 6.0}, fy{1.0, 0.2, 2.5, 1.1, 3.0, 2.0};
    const Vec fit = korva::lowess_predict(fx, fy, 0.5, 10);
    // The same points plus non-finite ones: those take no part in the fit.
    const Vec xs{kNaN, 0.5, 1.0, kInf, 2.0, 3.5, -kInf, 4.0, 6.0, kNaN};
    // The values paired with non-finite x are far off or NaN, so any that leaked into a sum would
    // show in the result.
    const Vec ys{100.0, 1.0, 0.2, -50.0, 2.5, 1.1, 7.0, 3.0, 2.0, kNaN};
    const Vec got = korva::lowess_predict(xs, ys, 0.5, 10);
    // +inf takes the trend at the largest finite x, -inf at the smallest.
    expect_same(got, {kNaN, fit[0], fit[1], fit[5], fit[2], fit[3], fit[0], fit[4], fit[5], kNaN});
    // Fewer than three finite x: their mean.
    expect_same(korva::lowess_predict({kInf, 1.0, kNaN, 2.0}, {5.0, 1.0, 6.0, 2.0}, 0.3, 200),
                {1.5, 1.5, kNaN, 1.5});
    // No finite x at all: nothing to fit.
    expect_same(korva::lowess_predict({kInf, -kInf, kNaN}, {1.0, 2.0, 3.0}, 0.3, 200),
                {kNaN, kNaN, kNaN});
}

TEST(Lowess, RangeBeyondDouble) {
    // The x range overflows to inf: anchor positions are NaN or infinite and
    // the predictions NaN, but nothing outside the anchors is read.
    const Vec xs{-1e308, 0.0, 1e308, 5.0, 1.0}, ys{1, 2, 3, 4, 5};
    // The range 2e308 exceeds the largest double, about 1.8e308. The first anchor is then 0 * inf
    // = NaN and the other three are infinite.
    const Vec got = korva::lowess_predict(xs, ys, 0.5, 4);
    ASSERT_EQ(got.size(), xs.size());
    for (double v : got) EXPECT_TRUE(std::isnan(v));
}

TEST(Lowess, RejectsBadParameters) {
    // The data are valid, so each throw below can only come from the parameter under test.
    const Vec xs{0, 1, 2}, ys{0, 1, 2};
    // Anchor spacing divides by nanchor - 1, so one anchor would divide by zero; two is the
    // smallest usable count.
    EXPECT_THROW(korva::lowess_predict(xs, ys, 0.3, 1), std::invalid_argument);
    EXPECT_THROW(korva::lowess_predict(xs, ys, 0.3, 0), std::invalid_argument);
    EXPECT_THROW(korva::lowess_predict(xs, ys, 0.3, -4), std::invalid_argument);
    // NaN fails every comparison and would slip past both window limits, so it has to be refused
    // before a window size is derived from it.
    EXPECT_THROW(korva::lowess_predict(xs, ys, kNaN, 200), std::invalid_argument);
    // Two anchors are the ends of the range.
    const Vec two = korva::lowess_predict(xs, ys, 1.0, 2);
    // The middle point x = 1 is interpolated halfway between the anchors at 0 and 2, which gives
    // 1.
    for (size_t i = 0; i < xs.size(); ++i) EXPECT_NEAR(two[i], ys[i], 1e-12);
}

}  // namespace
