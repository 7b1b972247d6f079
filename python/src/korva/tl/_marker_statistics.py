"""The statistics of scanpy's marker tests, from the per-group sums korva's kernels
give: Welch's t-test (and its variant that overestimates the variance), the
Wilcoxon rank-sum test's z-scores from rank sums, scanpy's log2 fold change, the
fraction of cells expressing each gene, and the corrections for multiple testing.

Every formula is written as scanpy 1.12 writes it, operation for operation, and
the distribution tails are SciPy's own calls, so that the p-values are scanpy's
(down to SciPy underflowing to 0 where scanpy's do). Arrays are (groups, genes).

One place differs on purpose: the variance. scanpy folds cells one at a time
(Welford) and merges groups pairwise (Chan); korva has each group's sum and sum
of squares from one pass. ``sumsq - sum**2 / n`` cancels where a group's values
are nearly constant, so wherever the bits it may lose could move a p-value by
more than :data:`P_VALUE_ROUNDING` relative (or a variance could be 0), the
genes concerned are read again and their per-group sums of squared deviations
computed from the values (:func:`refine_m2`): those variances are then as exact
as a two-pass computation, and a group whose values are all equal has variance
0 exactly, as in scanpy. On real data this reads no gene again (on 100,000
cells, the p-values are within 6e-12 of scanpy's without it).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

__all__ = ["GroupStats", "rest_stats", "welch_t_test", "wilcoxon_rest", "wilcoxon_reference",
           "benjamini_hochberg", "bonferroni", "log2_fold_change", "risky_variances",
           "refine_m2"]

_EPS = np.finfo(np.float64).eps

#: A gene's variances are recomputed from its values when rounding in the one-pass
#: sums may move a p-value by more than this, relative (the estimate is a few
#: times the rounding seen on real data).
P_VALUE_ROUNDING = 1e-10


@dataclass
class GroupStats:
    """Per-group cell counts ``n`` (groups,), and per group and gene the means,
    sums of squared deviations ``m2`` (None when not needed) and stored
    nonzero entries ``nnz`` (None when not needed)."""

    n: np.ndarray
    mean: np.ndarray
    m2: np.ndarray | None = None
    nnz: np.ndarray | None = None
    sumsq: np.ndarray | None = None

    @classmethod
    def from_sums(cls, n, sums, sumsq=None, nnz=None) -> "GroupStats":
        n = np.asarray(n, dtype=np.float64)
        with np.errstate(invalid="ignore", divide="ignore"):
            mean = np.where(n[:, None] > 0, sums / np.maximum(n, 1)[:, None], 0.0)
        m2 = None
        if sumsq is not None:
            m2 = np.maximum(sumsq - sums * mean, 0.0)
            m2[n <= 1] = 0.0
        return cls(n=n, mean=mean, m2=m2, nnz=nnz, sumsq=sumsq)

    def var(self) -> np.ndarray:
        """Variances with divisor n - 1 (NaN for a group of one cell or none)."""
        with np.errstate(invalid="ignore", divide="ignore"):
            return self.m2 / (self.n - 1.0)[:, None]


def _chan(a, b):
    """scanpy's pairwise merge of (count, mean, M2); counts are numbers, means and
    M2 arrays over genes."""
    n_a, mean_a, m2_a = a
    n_b, mean_b, m2_b = b
    if n_a == 0.0:
        return n_b, mean_b, m2_b
    if n_b == 0.0:
        return n_a, mean_a, m2_a
    n = n_a + n_b
    delta = mean_b - mean_a
    return n, (n_a * mean_a + n_b * mean_b) / n, m2_a + m2_b + delta * delta * n_a * n_b / n


def rest_stats(st: GroupStats, k: int, ncells: int, *, need_var: bool):
    """(mean, var, nnz) of the rest of each of the first ``k`` groups: every cell
    not in it. ``st`` holds every group the cells fall in (the selected ones and
    a remainder of the cells in none, so that the counts add up to ``ncells``).
    Means and counts are the total less the group's; variances are scanpy's
    leave-one-out merges: the groups before g merged with those after it."""
    n = st.n
    n_rest = (ncells - n[:k])[:, None]
    total = (n[:, None] * st.mean).sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean_rest = (total - n[:k, None] * st.mean[:k]) / n_rest
    var_rest = None
    if need_var:
        K = n.size
        zero = np.zeros(st.mean.shape[1])
        before = [None] * K
        acc = (0.0, zero, zero)
        for i in range(K):
            acc = _chan(acc, (n[i], st.mean[i], st.m2[i]))
            before[i] = acc
        after = [None] * (K + 1)
        acc = (0.0, zero, zero)
        after[K] = acc
        for i in range(K - 1, -1, -1):
            acc = _chan(acc, (n[i], st.mean[i], st.m2[i]))
            after[i] = acc
        var_rest = np.zeros((k, zero.size))
        for g in range(k):
            rest = after[g + 1] if g == 0 else _chan(before[g - 1], after[g + 1])
            with np.errstate(invalid="ignore", divide="ignore"):
                var_rest[g] = rest[2] / (rest[0] - 1.0)
    nnz_rest = None
    if st.nnz is not None:
        with np.errstate(invalid="ignore", divide="ignore"):
            nnz_rest = (st.nnz.sum(axis=0) - st.nnz[:k]) / n_rest
    return mean_rest, var_rest, nnz_rest


#: Fewer genes than this per thread are not worth a thread of their own.
_GENES_PER_THREAD = 2048


def in_parts(fn, n: int, n_threads: int, *, axis: int = -1, least: int | None = None):
    """``fn(part)`` for slices ``part`` of range(n) on up to ``n_threads`` threads
    (0: OpenMP's default; at least ``least`` items each), the outputs (a tuple of
    arrays over the items along ``axis``) joined. Every item is computed by the
    same elementwise or per-row calls, so the result is the same for every
    thread count; NumPy and SciPy's special functions release the GIL."""
    import threading

    from .. import _accel

    least = _GENES_PER_THREAD if least is None else least
    nt = _accel.max_threads() if n_threads == 0 else int(n_threads)
    nt = max(1, min(nt, n // max(least, 1)))
    if nt == 1:
        return fn(slice(None))
    cut = [n * i // nt for i in range(nt + 1)]
    parts = [None] * nt
    errors = []

    def part(i):
        try:
            parts[i] = fn(slice(cut[i], cut[i + 1]))
        except BaseException as e:  # raised on the calling thread below
            errors.append(e)

    helpers = [threading.Thread(target=part, args=(i,)) for i in range(1, nt)]
    for h in helpers:
        h.start()
    part(0)
    for h in helpers:
        h.join()
    if errors:
        raise errors[0]
    return tuple(np.concatenate([p[j] for p in parts], axis=axis) for j in range(len(parts[0])))


def welch_t_test(mean_g, var_g, n_g, mean_r, var_r, n_r, n_threads: int = 1):
    """scanpy's t-test: SciPy's Welch test from the statistics; NaN scores (equal
    means, no variance) become 0 and NaN p-values 1. ``n_g`` and ``n_r`` are
    counts per group, shape (groups,)."""
    from scipy import stats

    nobs1 = np.asarray(n_g, dtype=np.float64)[:, None]
    nobs2 = np.asarray(n_r, dtype=np.float64)[:, None]

    def test(cols):
        with np.errstate(invalid="ignore"):
            return stats.ttest_ind_from_stats(
                mean1=mean_g[:, cols], std1=np.sqrt(var_g[:, cols]), nobs1=nobs1,
                mean2=mean_r[:, cols], std2=np.sqrt(var_r[:, cols]), nobs2=nobs2,
                equal_var=False)

    scores, pvals = in_parts(test, mean_g.shape[-1], n_threads)
    scores = np.array(scores, dtype=np.float64)
    pvals = np.array(pvals, dtype=np.float64)
    scores[np.isnan(scores)] = 0
    pvals[np.isnan(pvals)] = 1
    return scores, pvals


def _normal_p(scores, n_threads: int = 1):
    from scipy import stats

    return in_parts(lambda cols: (2 * stats.distributions.norm.sf(np.abs(scores[..., cols])),),
                    scores.shape[-1], n_threads)[0]


def _tie_coefficient(tie_sum, size):
    """1 - sum(t**3 - t) / (size**3 - size) over the tie runs, as scanpy's
    tiecorrect: 1 for fewer than two values."""
    size = np.asarray(size, dtype=np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        tc = 1.0 - tie_sum / (size ** 3 - size)
    return np.where(size >= 2, tc, 1.0)


def wilcoxon_rest(rank_sum, n_g, ncells: int, tie_sum=None, n_threads: int = 1):
    """z-scores and p-values of each group against every other cell, from the
    rank sums of the groups' cells among all ``ncells`` cells; ``tie_sum`` (per
    gene, over all cells) for the tie correction, or None."""
    scores = np.empty_like(rank_sum, dtype=np.float64)
    tc = _tie_coefficient(tie_sum, ncells) if tie_sum is not None else None
    for g, n_active in enumerate(int(x) for x in n_g):
        coef = tc if tc is not None else 1
        with np.errstate(invalid="ignore", divide="ignore"):
            std_dev = np.sqrt(coef * n_active * (ncells - n_active) * (ncells + 1) / 12.0)
            scores[g] = (rank_sum[g] - (n_active * (ncells + 1) / 2.0)) / std_dev
    scores[np.isnan(scores)] = 0
    return scores, _normal_p(scores, n_threads)


def wilcoxon_reference(rank_sum, n_g, n_ref: int, tie_sum=None, n_threads: int = 1):
    """z-scores and p-values of each group against the reference group, from the
    rank sums of the group's cells among its cells and the reference's;
    ``tie_sum`` per group and gene over those cells, or None."""
    scores = np.empty_like(rank_sum, dtype=np.float64)
    m_active = int(n_ref)
    for g, n_active in enumerate(int(x) for x in n_g):
        coef = (_tie_coefficient(tie_sum[g], n_active + m_active) if tie_sum is not None
                else 1)
        with np.errstate(invalid="ignore", divide="ignore"):
            std_dev = np.sqrt(coef * n_active * m_active * (n_active + m_active + 1) / 12.0)
            scores[g] = (rank_sum[g] - (n_active * ((n_active + m_active + 1) / 2.0))) / std_dev
        scores[g][np.isnan(scores[g])] = 0
    return scores, _normal_p(scores, n_threads)


def benjamini_hochberg(pvals, n_threads: int = 1):
    """Benjamini-Hochberg adjusted p-values of each row, as statsmodels'
    ``multipletests(method="fdr_bh")`` computes them (NaN taken as 1)."""
    if pvals.ndim < 2:
        return _bh_rows(pvals)
    return in_parts(lambda rows: (_bh_rows(pvals[rows]),), pvals.shape[0], n_threads,
                    axis=0, least=1)[0]


def _bh_rows(pvals):
    """Benjamini-Hochberg along the last axis."""
    pvals = np.where(np.isnan(pvals), 1.0, pvals)
    n = pvals.shape[-1]
    if n == 0:
        return pvals.copy()
    order = np.argsort(pvals, axis=-1)
    ranked = np.take_along_axis(pvals, order, axis=-1)
    ecdf = np.arange(1, n + 1) / float(n)
    adjusted = np.minimum.accumulate((ranked / ecdf)[..., ::-1], axis=-1)[..., ::-1]
    adjusted[adjusted > 1] = 1
    out = np.empty_like(adjusted)
    np.put_along_axis(out, order, adjusted, axis=-1)
    return out


def bonferroni(pvals):
    """p-values times the number of genes, at most 1."""
    return np.minimum(pvals * pvals.shape[-1], 1.0)


def log2_fold_change(mean_g, mean_r, base=None):
    """scanpy's log2 fold change of the means of log values: log2 of the ratio of
    expm1 of the means (with ``base``, of the log in that base), each plus 1e-9."""
    if base is not None:
        expm1 = lambda x: np.expm1(x * np.log(base))  # noqa: E731
    else:
        expm1 = np.expm1
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        return np.log2((expm1(mean_g) + 1e-9) / (expm1(mean_r) + 1e-9))


# ---------------------------------------------------------------------------
# Variances that one pass cannot give exactly


def _m2_bound(st: GroupStats):
    """The expected rounding of each ``m2`` formed from one-pass sums: the sums of
    n values, and of their squares, each carry about sqrt(n) roundings of their
    size, and ``sumsq - sum * mean`` keeps them while it cancels."""
    return np.sqrt(np.maximum(st.n, 1.0))[:, None] * _EPS * (2.0 * st.sumsq - st.m2)


def risky_variances(st: GroupStats, tested, reference, var_g, n_g, var_r, n_r, nobs_r,
                    scores, pvals) -> np.ndarray:
    """Per gene, whether its one-pass variances may move a t-test's p-value by
    more than :data:`P_VALUE_ROUNDING`, or may be 0. Each tested group's
    variance ``var_g`` and its rest's ``var_r`` (the rest: every other group, or
    the ``reference``; divisors ``n_g`` and ``nobs_r``) carry the relative
    rounding of their ``m2`` (:func:`_m2_bound`), which moves the score by half
    their weighted sum, and the p-value by that times the tail's slope: about
    ``(df + 1) t**2 / (df + t**2)`` for Student's t with df degrees of freedom.
    A p-value of 0 (below the smallest double) stays 0."""
    bound = _m2_bound(st)
    bound_g = bound[tested]
    bound_r = (bound.sum(axis=0) - bound_g if reference is None
               else bound[reference][None, :])
    m2_g = st.m2[tested]
    n_g = np.asarray(n_g, dtype=np.float64)[:, None]
    n_r = np.asarray(n_r, dtype=np.float64)[:, None]
    nobs_r = np.asarray(nobs_r, dtype=np.float64)[:, None]
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        m2_r = var_r * (n_r - 1.0)
        vn_g, vn_r = var_g / n_g, var_r / nobs_r
        rel = 0.5 * (vn_g * bound_g / m2_g + vn_r * bound_r / m2_r) / (vn_g + vn_r)
        df = (vn_g + vn_r) ** 2 / (vn_g ** 2 / (n_g - 1.0) + vn_r ** 2 / (nobs_r - 1.0))
        t2 = scores * scores
        moves = (df + 1.0) * t2 / (df + t2) * rel
    risky = (moves > P_VALUE_ROUNDING) & (pvals > 0)
    # A variance within its rounding of 0 may be 0.
    risky |= (m2_g <= bound_g) & (bound_g > 0)
    risky |= (m2_r <= bound_r) & (bound_r > 0)
    return risky.any(axis=0)


def refine_m2(st: GroupStats, genes: np.ndarray, columns, codes: np.ndarray,
              log1p: bool) -> None:
    """Replace ``st.m2`` of ``genes`` by sums of squared deviations from the
    values themselves: ``columns`` are the CSC arrays (data, rows, offsets) of
    those genes over every cell, ``codes`` the group of each cell (outside
    0..groups-1: none). Deviations are taken from the group's one-pass mean and
    corrected by their own sum (the corrected two-pass formula). A group whose
    values are all equal gets 0 exactly: its deviations are one number, a few
    units in the last place of the value, whose sums are exact."""
    data, rows, indptr = columns
    K = st.mean.shape[0]
    ng = genes.size
    vals = np.asarray(data, dtype=np.float64)
    if log1p:
        vals = np.log1p(vals)
    col = np.repeat(np.arange(ng), np.diff(indptr))
    grp = codes[rows]
    keep = (grp >= 0) & (grp < K)
    vals, col, grp = vals[keep], col[keep], grp[keep].astype(np.int64)
    cell = grp * ng + col                      # (group, gene of the block)
    mean = st.mean[:, genes]                   # (K, ng)
    n = st.n[:, None]
    dev = vals - mean.ravel()[cell]
    stored = np.bincount(cell, minlength=K * ng).reshape(K, ng)
    zeros = n - stored                         # cells that store nothing: value 0
    s1 = np.bincount(cell, weights=dev, minlength=K * ng).reshape(K, ng) - zeros * mean
    s2 = (np.bincount(cell, weights=dev * dev, minlength=K * ng).reshape(K, ng)
          + zeros * mean * mean)
    with np.errstate(invalid="ignore", divide="ignore"):
        m2 = np.maximum(s2 - s1 * s1 / np.maximum(n, 1.0), 0.0)
    m2[st.n <= 1] = 0.0
    st.m2[:, genes] = m2
