"""overdispersion and markers_one_vs_rest against what a user would otherwise run.

Both kernels are serial, so they are timed with one thread only. As in every
comparison (common.compare), ours and the peer's calls alternate, one of each per
round: a burst of load from elsewhere on the machine then hits both sides alike.
"""

from __future__ import annotations

import numpy as np

from common import compare, shared_groups, shared_matrix
from korva import _accel


def gene_summaries(smoke: bool):
    """Per-gene mean and variance of log1p counts of the shared data set, as the
    analysis run feeds them to overdispersion (nobs = every cell)."""
    X = shared_matrix(smoke)
    mean, var, _ = _accel.col_mean_var(X.data, X.indptr, X.shape[0], lognorm=True)
    return mean, var, np.full(X.shape[1], X.shape[0], dtype=np.int64)


def group_summaries(smoke: bool):
    """Per-group sums and stored-entry counts of log1p counts of the shared data set."""
    X = shared_matrix(smoke)
    codes, _ = shared_groups(smoke)
    ngroups = int(codes.max()) + 1
    S, _, NE = _accel.col_sum_by_group(X.data, X.indptr, X.indices, *X.shape, codes, ngroups,
                                       lognorm=True)
    return S, NE, np.bincount(codes, minlength=ngroups).astype(np.int64), X.shape[0]


def statsmodels_overdispersion(mean, var, nobs, lowess, fdist, anchored=True):
    """LOWESS of ln var on ln mean (one pass, span 0.3; with anchored, local
    fits spaced like 200 anchors and interpolated between, else a fit at every
    gene), then -ln of the F(nobs, nobs) upper tail."""
    od = np.zeros(len(mean))
    ok = (nobs > 2) & (mean > 0) & (var > 0)
    x, y = np.log(mean[ok]), np.log(var[ok])
    delta = (x.max() - x.min()) / 199 if anchored else 0.0
    trend = lowess(y, x, frac=0.3, it=0, delta=delta, return_sorted=False)
    d = nobs[ok].astype(np.float64)
    od[ok] = -fdist.logsf(np.exp(y - trend), d, d)
    od[~np.isfinite(od)] = 0.0
    return od


# The timed peer route, vectorised as a user would write it (the tests'
# reference is tests/references.py:dense_markers).
def numpy_markers(S, NE, nper, ncells):
    """Vectorised NumPy: rest = grand total minus the group; group-major results."""
    grand = S.sum(axis=0)
    ng1 = np.maximum(1.0, nper.astype(np.float64))[:, None]
    nr = np.maximum(1.0, ncells - nper.astype(np.float64))[:, None]
    d = S / ng1 - (grand - S) / nr
    p = np.clip(np.exp(-np.abs(np.sqrt(1.0 + NE) * d)), 1e-12, 1.0)
    return d, p


def run(smoke: bool = False):
    rows = []
    repeat = 1 if smoke else 21

    mean, var, nobs = gene_summaries(smoke)
    ngenes, ncells = mean.size, int(nobs[0])
    try:
        from scipy.stats import f as fdist
        from statsmodels.nonparametric.smoothers_lowess import lowess
    except ImportError:  # benchmark-only dependency
        lowess = None
    if lowess is not None:
        ours = _accel.overdispersion(mean, var, nobs)
        peer = statsmodels_overdispersion(mean, var, nobs, lowess, fdist)
        case = f"{ngenes} genes, nobs {ncells}"
        c = compare("overdispersion", case,
                    lambda t: _accel.overdispersion(mean, var, nobs),
                    "statsmodels lowess + f.logsf",
                    lambda: statsmodels_overdispersion(mean, var, nobs, lowess, fdist),
                    threads=(1,), repeat=repeat)
        c.notes.append(f"max |score - peer score| = {np.max(np.abs(ours - peer)):.3g} "
                       "(the fits differ: rank windows vs distance windows)")
        rows.append(c)
        if not smoke:  # a local fit at every gene: seconds, so timed once
            rows.append(compare(
                "overdispersion", case,
                lambda t: _accel.overdispersion(mean, var, nobs),
                "statsmodels lowess delta=0",
                lambda: statsmodels_overdispersion(mean, var, nobs, lowess, fdist, False),
                threads=(1,), repeat=1))

    S, NE, nper, ncells = group_summaries(smoke)
    ngroups, ngenes = S.shape
    rows.append(compare("markers_one_vs_rest", f"{ngroups} groups x {ngenes} genes",
                        lambda t: _accel.markers_one_vs_rest(S, NE, nper, ncells),
                        "numpy (group-major)",
                        lambda: numpy_markers(S, NE, nper, ncells),
                        threads=(1,), repeat=4 * repeat))
    return rows
