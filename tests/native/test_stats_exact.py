"""markers_one_vs_rest and overdispersion bit for bit against plain Python
transcriptions of their formulas.

Python floats are IEEE doubles and ``math.exp``, ``math.log``, ``math.log1p``
and ``math.pow`` call the C library, so these loops give exactly the doubles
that the straightforward C++ loops give: one operation at a time, in the
documented order, each library function called where the formula names it.
The kernels avoid or batch most of those calls and must not change one bit.
"""

import math

import numpy as np
import pytest

from korva import _accel
from sparse_data import random_csc


def same_bits(got, want):
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    assert got.shape == want.shape
    bad = got.view(np.uint64) != want.view(np.uint64)
    bad &= ~(np.isnan(got) & np.isnan(want))
    assert not bad.any(), (f"{bad.sum()} of {bad.size} differ, first at "
                           f"{np.argwhere(bad)[0]}: {got[bad][0]!r} vs {want[bad][0]!r}")


# ---------------------------------------------------------------------------
# markers_one_vs_rest

def plain_markers(S, NE, nper, ncells):
    """Grand totals row by row, then each element as the formula reads; exp
    from the C library."""
    G, N = S.shape
    grand = np.zeros(N)
    for g in range(G):
        grand = grand + S[g]
    lfc = np.empty((N, G))
    padj = np.empty((N, G))
    for g in range(G):
        ng1 = max(1.0, float(nper[g]))
        nr = max(1.0, float(ncells) - float(nper[g]))
        d = S[g] / ng1 - (grand - S[g]) / nr        # element-wise IEEE operations
        with np.errstate(invalid="ignore"):
            z = np.abs(np.sqrt(1.0 + NE[g]) * d)
        p = np.array([math.exp(-v) if v == v else math.nan for v in z.tolist()])
        lfc[:, g] = d
        padj[:, g] = np.where(p < 1e-12, 1e-12, np.where(p > 1.0, 1.0, p))
    return lfc, padj


def marker_summaries(rng, G, N):
    """Per-group sums and counts whose scores spread over every regime: tiny
    differences (most genes), moderate ones, zeros, far tails, NaN."""
    nper = rng.integers(0, 500, size=G)
    ncells = int(nper.sum() + 13)
    NE = np.floor(rng.random((G, N)) * 80)
    u = rng.random((G, N))
    S = np.where(u < 0.6, NE * (1 + 0.02 * rng.random((G, N))),
                 np.where(u < 0.8, 50 * rng.random((G, N)),
                          np.where(u < 0.9, 0.0, 1e6 * rng.random((G, N)))))
    NE[rng.random((G, N)) < 0.01] = -3.0                      # sqrt of a negative: NaN
    if G > 1:
        nper[0] = 0
    return S, NE, nper, ncells


@pytest.mark.parametrize("G,N", [(1, 1), (1, 65), (2, 63), (3, 64), (5, 129), (20, 1001),
                                 (150, 33), (4, 0), (0, 6)])
def test_markers_bit_for_bit(G, N):
    rng = np.random.default_rng(G * 7919 + N)
    S, NE, nper, ncells = marker_summaries(rng, G, N)
    lfc, padj = _accel.markers_one_vs_rest(S, NE, nper, ncells)
    want_lfc, want_padj = plain_markers(S, NE, nper, ncells)
    same_bits(lfc, want_lfc)
    same_bits(padj, want_padj)


def test_markers_of_group_sums_bit_for_bit():
    """The summaries as the pipeline makes them: col_sum_by_group of log1p counts."""
    data, indices, indptr, _ = random_csc(600, 300, 0.1, np.float32, seed=3)
    groups = (np.arange(600) % 7).astype(np.int32)
    S, _, NE = _accel.col_sum_by_group(data, indptr, indices, 600, 300, groups, 7,
                                       lognorm=True)
    nper = np.bincount(groups, minlength=7)
    got = _accel.markers_one_vs_rest(S, NE, nper, 600)
    for a, b in zip(got, plain_markers(S, NE.astype(np.float64), nper, 600)):
        same_bits(a, b)


# ---------------------------------------------------------------------------
# overdispersion

def plain_lowess(xs, ys, span=0.3, nanchor=200):
    """The smoother for distinct finite xs (no ties, so any sort gives the
    same order), tricube weights by the C library's pow."""
    n = len(xs)
    order = sorted(range(n), key=lambda i: xs[i])
    sx = [xs[i] for i in order]
    sy = [ys[i] for i in order]
    wd = math.floor(n * span)
    win = n if wd >= n else (2 if wd < 2 else int(wd))
    half = win // 2
    ax, ay = [], []
    first, last = sx[0], sx[-1]
    for a in range(nanchor):
        x0 = a * (last - first) / (nanchor - 1) + first
        lo = int(np.searchsorted(sx, x0, side="left"))
        l = max(0, lo - half)
        r = min(n, l + win)
        l = max(0, r - win)
        maxd = 1e-9
        for i in range(l, r):
            maxd = max(maxd, abs(sx[i] - x0))
        sw = swx = swy = swxx = swxy = 0.0
        for i in range(l, r):
            dd = abs(sx[i] - x0) / maxd
            w = math.pow(1.0 - dd * (dd * dd), 3.0)
            x, y = sx[i], sy[i]
            sw += w
            swx += x * w
            swy += w * y
            swxx += x * (x * w)
            swxy += y * (x * w)
        den = swxx * sw - swx * swx
        if abs(den) < 1e-12:
            ay.append(swy / sw)
        else:
            b = (swxy * sw - swx * swy) / den
            ay.append((swy - swx * b) / sw + b * x0)
        ax.append(x0)
    out = []
    for x in xs:
        if x <= ax[0]:
            out.append(ay[0])
        elif x >= ax[-1]:
            out.append(ay[-1])
        else:
            k = int(np.searchsorted(ax, x, side="left"))
            out.append(ay[k - 1] + (x - ax[k - 1]) * (ay[k] - ay[k - 1]) / (ax[k] - ax[k - 1]))
    return out


COF = (76.18009172947146, -86.50532032941678, 24.01409824083091, -1.231739572450155,
       0.001208650973866179, -5.395239384953e-6)


def gammln(xx):
    x = y = xx
    tmp = x + 5.5
    tmp = tmp - (x + 0.5) * math.log(tmp)
    ser = 1.000000000190015
    for c in COF:
        y = y + 1.0
        ser = ser + c / y
    return -tmp + math.log(2.5066282746310005 * ser / x)


def betacf(a, b, x):
    qab, qap, qam = a + b, a + 1.0, a - 1.0
    c = 1.0
    d = 1.0 - qab * x / qap
    if abs(d) < 1e-300:
        d = 1e-300
    d = 1.0 / d
    h = d
    for m in range(1, 301):
        m2 = 2 * m
        md = float(m)
        aa = md * (b - md) * x / ((qam + m2) * (a + m2))
        d = 1.0 + aa * d
        if abs(d) < 1e-300:
            d = 1e-300
        c = 1.0 + aa / c
        if abs(c) < 1e-300:
            c = 1e-300
        d = 1.0 / d
        h = h * (d * c)
        aa = -(a + md) * (qab + md) * x / ((a + m2) * (qap + m2))
        d = 1.0 + aa * d
        if abs(d) < 1e-300:
            d = 1e-300
        c = 1.0 + aa / c
        if abs(c) < 1e-300:
            c = 1e-300
        d = 1.0 / d
        dl = d * c
        h = h * dl
        if abs(dl - 1.0) < 3e-12:
            break
    return h


def incbeta_log(a, b, x):
    if x <= 0.0:
        return -700.0
    if x >= 1.0:
        return 0.0
    bt = gammln(a + b) - gammln(a) - gammln(b) + a * math.log(x) + b * math.log1p(-x)
    if x < (a + 1.0) / (a + b + 2.0):
        return bt + math.log(betacf(a, b, x) / a)
    v = 1.0 - math.exp(bt) * betacf(b, a, 1.0 - x) / b
    return math.log(max(1e-300, v))


def plain_overdispersion(mean, var, nobs):
    od = [0.0] * len(mean)
    ok = [j for j in range(len(mean)) if nobs[j] > 2 and mean[j] > 0.0 and var[j] > 0.0]
    if len(ok) <= 10:
        return od
    xs = [math.log(mean[j]) for j in ok]
    ys = [math.log(var[j]) for j in ok]
    trend = plain_lowess(xs, ys)
    for k, j in enumerate(ok):
        f = math.exp(ys[k] - trend[k])
        a = 0.5 * float(nobs[j])
        v = -incbeta_log(a, a, 1.0 / (1.0 + f))
        od[j] = v if math.isfinite(v) else 0.0
    return od


def gene_summaries(rng, n):
    mean = np.exp(3.0 * rng.standard_normal(n))
    var = mean * (1.0 + mean * np.exp(0.7 * rng.standard_normal(n)))
    return mean, var


NOBS_PATTERNS = {
    "shared large": lambda rng, n: np.full(n, 100_000),
    "shared small": lambda rng, n: np.full(n, 3),
    "all distinct": lambda rng, n: rng.permutation(np.arange(n) * 53 + 3),
    # 10^8 observations: continued fractions that stop at 300 rounds
    "a few interleaved": lambda rng, n: rng.choice([3, 8, 250, 40_000, 10**8], size=n),
}


@pytest.mark.parametrize("pattern", sorted(NOBS_PATTERNS))
@pytest.mark.parametrize("n", [11, 400, 2500])
def test_overdispersion_bit_for_bit(pattern, n):
    rng = np.random.default_rng(n)
    mean, var = gene_summaries(rng, n)
    nobs = NOBS_PATTERNS[pattern](rng, n).astype(np.int64)
    if n > 20:  # unusable genes among them
        nobs[1], mean[2], var[3], var[4] = 2, 0.0, 0.0, np.nan
    got = _accel.overdispersion(mean, var, nobs)
    same_bits(got, plain_overdispersion(mean.tolist(), var.tolist(), nobs.tolist()))


def test_overdispersion_of_column_statistics_bit_for_bit():
    """mean and var as the pipeline makes them (col_mean_var of log1p counts),
    with genes of tied means dropped so the sort order is not in question."""
    data, _, indptr, _ = random_csc(3000, 900, 0.05, np.float32, seed=8)
    mean, var, _ = _accel.col_mean_var(data, indptr, 3000, lognorm=True)
    _, first = np.unique(mean, return_index=True)
    keep = np.sort(first)
    mean, var = mean[keep], var[keep]
    nobs = np.full(mean.size, 3000, dtype=np.int64)
    got = _accel.overdispersion(mean, var, nobs)
    assert np.count_nonzero(got) > 100
    same_bits(got, plain_overdispersion(mean.tolist(), var.tolist(), nobs.tolist()))
