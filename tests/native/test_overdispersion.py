"""overdispersion: -ln of the F(nobs, nobs) upper tail of each gene's variance
over the LOWESS trend of ln var against ln mean."""

import numpy as np
import pytest
from scipy import stats

from korva import _accel

LN2 = np.log(2.0)


def reference_trend(x, y, span=0.3, nanchor=200):
    """Local linear fit at evenly spaced anchors, each a weighted least-squares
    solve centred on the anchor (tricube weights over the win rank-neighbours
    around it), then linear interpolation between anchors."""
    n = len(x)
    order = np.argsort(x, kind="stable")
    sx, sy = x[order], y[order]
    win = max(2, int(n * span))
    ax = np.arange(nanchor) * (sx[-1] - sx[0]) / (nanchor - 1) + sx[0]
    ay = np.empty(nanchor)
    for a, x0 in enumerate(ax):
        lo = np.searchsorted(sx, x0, side="left")
        l = max(0, lo - win // 2)
        r = min(n, l + win)
        l = max(0, r - win)
        dist = np.abs(sx[l:r] - x0)
        w = (1.0 - (dist / max(1e-9, dist.max())) ** 3) ** 3
        sw = np.sqrt(w)
        A = np.stack([sw, sw * (sx[l:r] - x0)], axis=1)
        ay[a] = np.linalg.lstsq(A, sw * sy[l:r], rcond=None)[0][0]
    return np.interp(x, ax, ay)


def reference_scores(mean, var, nobs):
    """Selection, trend and -ln f.sf(var / trend, nobs, nobs) with SciPy."""
    od = np.zeros(len(mean))
    with np.errstate(invalid="ignore"):
        ok = (nobs > 2) & (mean > 0) & (var > 0)
    if ok.sum() <= 10:
        return od
    x, y = np.log(mean[ok]), np.log(var[ok])
    ratio = np.exp(y - reference_trend(x, y))
    d = nobs[ok].astype(np.float64)
    od[ok] = -np.log(stats.f.sf(ratio, d, d))
    return od


def twenty_genes():
    mean = np.arange(1, 21) / 10.0
    return mean, mean.copy(), np.full(20, 100, dtype=np.int64)


def test_genes_on_the_trend_score_ln2():
    mean, var, nobs = twenty_genes()
    od = _accel.overdispersion(mean, var, nobs)
    assert od.dtype == np.float64 and od.shape == (20,)
    np.testing.assert_allclose(od, LN2, rtol=0, atol=1e-9)


def test_outlier_bends_the_trend():
    mean, var, nobs = twenty_genes()
    var[10] *= 4
    od = _accel.overdispersion(mean, var, nobs)
    assert od[10] == pytest.approx(14.3, abs=0.05)
    np.testing.assert_allclose(od[[8, 9, 11, 12]], [0.36, 0.04, 0.05, 0.34], atol=0.006)
    rest = np.r_[0:8, 13:20]
    np.testing.assert_allclose(od[rest], LN2, rtol=0, atol=1e-9)
    np.testing.assert_allclose(od, reference_scores(mean, var, nobs), rtol=1e-8, atol=1e-10)


@pytest.mark.parametrize("ngenes", [11, 60, 2000])
@pytest.mark.parametrize("seed", [0, 1])
def test_against_scipy_f_tail(ngenes, seed):
    rng = np.random.default_rng(seed)
    mean = rng.lognormal(0.0, 1.5, size=ngenes)
    var = mean * (1 + mean / 3) * rng.lognormal(0.0, 0.3, size=ngenes)
    nobs = rng.integers(3, 400, size=ngenes)
    od = _accel.overdispersion(mean, var, nobs)
    ref = reference_scores(mean, var, nobs)
    assert np.all(od >= 0) and np.count_nonzero(od) > 0.9 * ngenes
    np.testing.assert_allclose(od, ref, rtol=1e-8, atol=1e-10)


def test_unusable_genes_score_zero():
    rng = np.random.default_rng(3)
    n = 300
    mean = rng.lognormal(0.0, 1.0, size=n)
    var = mean * rng.lognormal(0.0, 0.5, size=n)
    nobs = rng.integers(3, 200, size=n)
    nobs[::7] = 2
    mean[1::11] = 0.0
    var[2::13] = 0.0
    mean[3::17] = np.nan
    var[4::19] = np.nan
    mean[5::23] = -1.0
    od = _accel.overdispersion(mean, var, nobs)
    unusable = ~((nobs > 2) & (mean > 0) & (var > 0))
    assert unusable.sum() > 60
    assert np.all(od[unusable] == 0.0)
    assert np.all(od[~unusable] > 0.0)
    np.testing.assert_allclose(od, reference_scores(mean, var, nobs), rtol=1e-8, atol=1e-10)


@pytest.mark.parametrize("usable,scored", [(10, False), (11, True)])
def test_more_than_ten_usable_genes_needed(usable, scored):
    rng = np.random.default_rng(usable)
    mean = rng.uniform(0.5, 5.0, size=usable + 5)
    var = mean * rng.uniform(0.5, 2.0, size=usable + 5)
    nobs = np.full(usable + 5, 50)
    nobs[usable:] = 1  # five genes that never count
    od = _accel.overdispersion(mean, var, nobs)
    assert np.all(od[usable:] == 0.0)
    assert np.all(od[:usable] > 0.0) if scored else np.all(od == 0.0)


def test_scores_at_the_extremes():
    mean, var, nobs = twenty_genes()
    nobs[:] = 4000
    var[5] *= 1e3     # far above the trend: a tail below 1e-300, no floor on the score
    var[14] /= 1e3    # far below: the score tends to 0, never below
    od = _accel.overdispersion(mean, var, nobs)
    assert np.all(np.isfinite(od))
    assert od[5] > 700
    assert 0 <= od[14] < 1e-12


def test_infinite_mean_is_scored_against_the_end_of_the_trend():
    # The infinite-mean gene takes no part in the fit, so the other genes score
    # as without it; it meets the trend value at the largest finite mean.
    rng = np.random.default_rng(9)
    mean = rng.lognormal(0.0, 1.0, size=50)
    var = mean * rng.lognormal(0.0, 0.4, size=50)
    nobs = rng.integers(3, 100, size=50)
    top = np.argmax(mean)
    od = _accel.overdispersion(np.append(mean, np.inf), np.append(var, var[top]),
                               np.append(nobs, nobs[top]))
    np.testing.assert_array_equal(od[:50], _accel.overdispersion(mean, var, nobs))
    assert od[50] == od[top]


def test_empty_and_shapes():
    out = _accel.overdispersion(np.array([]), np.array([]), np.array([], dtype=np.int64))
    assert out.shape == (0,) and out.dtype == np.float64
    mean, var, nobs = twenty_genes()
    # Only element counts are compared; results are 1-D in row-major order.
    od2 = _accel.overdispersion(mean.reshape(4, 5), var.reshape(20, 1), nobs)
    np.testing.assert_array_equal(od2, _accel.overdispersion(mean, var, nobs))
    one = _accel.overdispersion(np.array(1.0), np.array([1.0]), np.array([[5]]))
    assert one.shape == (1,) and one[0] == 0.0


def test_dtypes_are_converted():
    mean, var, nobs = twenty_genes()
    var[10] *= 4
    want = _accel.overdispersion(mean, var, nobs)
    got = _accel.overdispersion(mean.astype(np.float32).astype(np.float64),
                                var.astype(np.float32).astype(np.float64),
                                nobs.astype(np.float64) + 0.9)  # truncated to 100
    np.testing.assert_array_equal(
        got, _accel.overdispersion(mean.astype(np.float32), var.astype(np.float32),
                                   nobs.astype(np.int32)))
    np.testing.assert_allclose(got, want, rtol=1e-5)
    strided = _accel.overdispersion(np.repeat(mean, 2)[::2], np.asfortranarray(var), nobs[::-1])
    np.testing.assert_array_equal(strided, want)


# ---------------------------------------------------------------------------
# Errors

LEN_MSG = "mean/var/nobs length mismatch"
text = np.array(["a", "b", "c", "d", "e"])


@pytest.mark.parametrize("mean,var,nobs,message", [
    (np.ones(5), np.ones(5), np.ones(4), LEN_MSG),
    (np.ones(5), np.ones(6), np.ones(5), LEN_MSG),
    (np.ones((2, 3)), np.ones(5), np.ones(6), LEN_MSG),
    (np.ones(0), np.ones(1), np.ones(0), LEN_MSG),
    (text, np.ones(5), np.ones(5), "mean must be an array of numbers"),
    (np.ones(5), text, np.ones(5), "var must be an array of numbers"),
    (np.ones(5), np.ones(5), text, "nobs must be an array of integers"),
    (np.ones(4), text, np.ones(5), "var must be an array of numbers"),
])
def test_errors(mean, var, nobs, message):
    with pytest.raises(RuntimeError, match="^" + message):
        _accel.overdispersion(mean, var, nobs)
