"""Shared by the tests of korva.tl.rank_genes_groups: log-normalised data with the
awkward cases scanpy's tests meet, a reference Wilcoxon rank-sum computation
(scipy.stats.rankdata on dense values), and the comparison of two ``uns``
entries within the agreement korva promises with scanpy."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import scipy.sparse as sp
from scipy import stats

#: scores, p-values and adjusted p-values agree within this, relative.
RTOL = 1e-9


def lognorm_adata(ncells=300, ngenes=120, *, dtype=np.float32, index_dtype=np.int32, seed=0,
                  ngroups=5, unlabelled=0.08, tied=False, singleton=False, empty=False,
                  raw_counts=False):
    """An AnnData of log-normalised counts (scanpy's normalize_total to 1e4, then
    log1p) in CSR with ``index_dtype`` indices and ``dtype`` values, and a
    categorical ``obs["group"]`` of ``ngroups`` groups of unequal sizes; a
    fraction ``unlabelled`` of cells have no label. Genes 0 and 7 are zero in
    every cell; gene 1 is zero in every cell but one; gene 2 is the same value
    in every cell of group "g0". ``tied``: counts of 0..2 only, so that the
    values tie heavily. ``singleton``: one more group of one cell; ``empty``:
    one more category without cells. ``raw_counts``: the counts are kept in
    ``layers["counts"]``."""
    import anndata

    rng = np.random.default_rng(seed)
    names = [f"g{g}" for g in range(ngroups)]
    weights = np.linspace(1.0, 3.0, ngroups)
    labels = rng.choice(ngroups, size=ncells, p=weights / weights.sum())
    rate = rng.gamma(0.6, 1.5, size=(ngroups, ngenes))
    lam = rate[labels] * rng.uniform(0.5, 2.0, size=(ncells, 1))
    counts = rng.poisson(lam).astype(np.float64)
    if tied:
        counts = np.minimum(counts, 2)
    counts[:, [0, 7]] = 0
    counts[:, 1] = 0
    counts[rng.integers(ncells), 1] = 3
    counts[labels == 0, 2] = 4
    counts[counts.sum(axis=1) == 0, 3] = 1     # every cell has a count
    size = counts.sum(axis=1, keepdims=True)
    values = np.log1p(counts / size * 1e4)
    cats = list(names)
    lab = np.array(names, dtype=object)[labels]
    lab[rng.random(ncells) < unlabelled] = None
    if singleton:
        cats.append("solo")
        lab[np.flatnonzero(pd.isna(lab) == False)[0]] = "solo"  # noqa: E712
    if empty:
        cats.append("empty")
    X = sp.csr_matrix(values.astype(dtype))
    X.indices = X.indices.astype(index_dtype)
    X.indptr = X.indptr.astype(index_dtype)
    obs = pd.DataFrame({"group": pd.Categorical(lab, categories=cats)},
                       index=[f"c{i}" for i in range(ncells)])
    var = pd.DataFrame(index=[f"gene{j}" for j in range(ngenes)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = anndata.AnnData(X=X, obs=obs, var=var)
    if raw_counts:
        a.layers["counts"] = sp.csr_matrix(counts.astype(dtype))
    return a


def reference_rank_sums(values: np.ndarray, codes: np.ndarray, ngroups: int,
                        reference: int | None = None):
    """(rank_sum, tie_sum, n_ranked) by scipy.stats.rankdata on the dense values
    (cells x genes): against the rest every cell is ranked (tie_sum per gene),
    against ``reference`` the cells of each group and the reference's (tie_sum
    per group and gene)."""
    values = np.asarray(values, dtype=np.float64)
    ngenes = values.shape[1]

    def tie_term(v):
        out = np.zeros(v.shape[1])
        for j in range(v.shape[1]):
            _, t = np.unique(v[:, j], return_counts=True)
            out[j] = np.sum(t.astype(np.float64) ** 3 - t)
        return out

    rank_sum = np.zeros((ngroups, ngenes))
    if reference is None:
        ranks = stats.rankdata(values, axis=0)
        for g in range(ngroups):
            rank_sum[g] = ranks[codes == g].sum(axis=0)
        return rank_sum, tie_term(values), np.full(ngroups, values.shape[0])
    tie_sum = np.zeros((ngroups, ngenes))
    n_ranked = np.zeros(ngroups, dtype=np.int64)
    for g in range(ngroups):
        if g == reference:
            continue
        sub = values[(codes == g) | (codes == reference)]
        is_g = codes[(codes == g) | (codes == reference)] == g
        ranks = stats.rankdata(sub, axis=0)
        rank_sum[g] = ranks[is_g].sum(axis=0)
        tie_sum[g] = tie_term(sub)
        n_ranked[g] = sub.shape[0]
    return rank_sum, tie_sum, n_ranked


def close(got, want, rtol=RTOL, what=""):
    """Within rtol relative; exact zeros, infinities and NaN where the other has them."""
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    assert got.shape == want.shape, what
    same = (got == want) | (np.isnan(got) & np.isnan(want))
    with np.errstate(invalid="ignore", divide="ignore"):
        rel = np.abs(got - want) / np.abs(want)
    bad = ~same & ~(rel <= rtol)
    assert not bad.any(), (f"{what}: {bad.sum()} values differ, e.g. {got[bad][:3]} against "
                           f"{want[bad][:3]} (relative {rel[bad][:3]})")
    return float(np.nanmax(np.where(same, 0.0, rel), initial=0.0))


def close_float32(got, want, rtol=RTOL, atol=0.0, what=""):
    """float32 values stored from float64 ones within rtol (and atol): they may
    round to neighbouring float32 values."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == want.dtype == np.float32, what
    tol = np.maximum(np.maximum(rtol * np.abs(want), np.spacing(np.abs(want))), atol)
    same = (got == want) | (np.isnan(got) & np.isnan(want))
    bad = ~same & ~(np.abs(got.astype(np.float64) - want) <= tol)
    assert not bad.any(), f"{what}: {got[bad][:3]} against {want[bad][:3]}"


def compare_uns(got: dict, want: dict, *, rankby_abs=False, lfc_atol=1e-6) -> dict:
    """Assert that korva's ``uns`` entry ``got`` is scanpy's ``want`` within the
    promised agreement: the same keys in the same order, params, record dtypes
    and groups; per group the same genes in the same order wherever the stored
    scores (their size, with ``rankby_abs``) are not tied (tied runs hold the
    same genes); scores and fold changes
    within their float32 storage, p-values within RTOL, pts exactly. Returns the
    largest relative difference of each field."""
    assert list(got) == list(want)
    assert got["params"] == want["params"]
    worst = {}
    for key in ("names", "scores", "pvals", "pvals_adj", "logfoldchanges"):
        if key not in want:
            continue
        assert got[key].dtype == want[key].dtype, key
        assert got[key].shape == want[key].shape, key
        assert type(got[key]) is type(want[key]), key
    for g in want["names"].dtype.names:
        g_names = np.asarray(got["names"][g], dtype=object)
        w_names = np.asarray(want["names"][g], dtype=object)
        w_scores = np.abs(want["scores"][g]) if rankby_abs else want["scores"][g]
        # Runs of equal stored scores may come in any order; they hold the same
        # genes, except the last run, which n_genes may cut.
        run = np.r_[0, np.cumsum(w_scores[1:] != w_scores[:-1])]
        last = run == run[-1]
        for r in np.unique(run[~last]):
            at = run == r
            assert set(g_names[at]) == set(w_names[at]), (g, np.flatnonzero(at))
        pos = pd.Index(g_names).get_indexer(w_names)
        assert (pos[~last] >= 0).all()
        inside = pos >= 0
        for key in ("scores", "logfoldchanges"):
            if key in want:
                close_float32(got[key][g][pos[inside]], want[key][g][inside],
                              atol=lfc_atol if key == "logfoldchanges" else 0.0,
                              what=f"{key}[{g}]")
        for key in ("pvals", "pvals_adj"):
            if key in want:
                worst[key] = max(worst.get(key, 0.0),
                                 close(got[key][g][pos[inside]], want[key][g][inside],
                                       what=f"{key}[{g}]"))
    for key in ("pts", "pts_rest"):
        if key in want:
            pd.testing.assert_frame_equal(got[key], want[key], check_exact=True)
    return worst
