"""Markers of groups of cells: scanpy's ``rank_genes_groups`` tests on korva's
kernels, and korva's marker score."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from .. import _accel
from .._compute import (TRANSFORM_OPTION, Matrix, apply_transform, gene_labels, group_codes,
                        is_anndata, resolve, warn_raw_counts)
from .._compute._transform import NormalizeLog1p
from .._docs import SHARED, doc_params
from .._errors import ArgumentError
from . import _marker_statistics as ms
from ._ranking import records, top_order

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["rank_genes_groups", "one_vs_rest", "METHODS"]

#: The tests korva runs, scanpy's names first.
METHODS = ("t-test", "t-test_overestim_var", "wilcoxon", "marker_score")
CORR_METHODS = ("benjamini-hochberg", "bonferroni")


def one_vs_rest(m: Matrix, codes: np.ndarray, ngroups: int, *, log1p: bool, n_threads: int,
                progress: bool = False):
    """(lfc, marker_score, group_sizes, sums, n_stored): every group against the
    other grouped cells; lfc and marker_score of shape (genes, groups), the sums and
    stored entries of shape (groups, genes)."""
    sums, _, n_stored = m.col_sum_by_group(codes, ngroups, lognorm=log1p, n_threads=n_threads,
                                           progress=progress, sumsq=False)
    grouped = codes[(codes >= 0) & (codes < ngroups)]
    group_sizes = np.bincount(grouped, minlength=ngroups).astype(np.int64)
    # The rest of a group is every other grouped cell; cells of no group take no part.
    lfc, marker_score = _accel.markers_one_vs_rest(sums, n_stored, group_sizes,
                                                   int(group_sizes.sum()))
    return lfc, marker_score, group_sizes, sums, n_stored


# ---------------------------------------------------------------------------
# Arguments, checked as scanpy checks them


def _method(method) -> str:
    if method is None:
        return "t-test"
    if method == "logreg":
        raise ArgumentError(
            "method='logreg' is not run by korva: scanpy's logistic regression is "
            "scikit-learn's; call scanpy.tl.rank_genes_groups(..., method='logreg')")
    if not isinstance(method, str) or method not in METHODS:
        raise ArgumentError(f"Method must be one of {', '.join(map(repr, METHODS))}; "
                            f"got {method!r}")
    return method


def _selected(names: list[str], groups, reference) -> list[int]:
    """Codes of the groups to rank, in the order given (the reference added last
    when a subset leaves it out)."""
    if isinstance(groups, str) and groups == "all":
        return list(range(len(names)))
    if isinstance(groups, (str, int, np.integer)):
        raise ArgumentError("Specify a sequence of groups")
    wanted = [str(g) for g in groups]
    if reference != "rest" and str(reference) not in wanted:
        wanted.append(str(reference))
    unknown = [g for g in wanted if g not in names]
    if unknown:
        raise ArgumentError(f"groups = {unknown} need to be of groupby = {names}.")
    if not wanted:
        raise ArgumentError("groups is empty; pass the groups to rank, or 'all'")
    return list(dict.fromkeys(names.index(g) for g in wanted))


def _mask_var(adata, mask_var, ngenes: int):
    """The genes to test as a boolean mask over the matrix's genes, or None."""
    if mask_var is None:
        return None
    if isinstance(mask_var, str):
        if not is_anndata(adata):
            raise ArgumentError("Cannot refer to mask with string without providing "
                                "anndata object as argument")
        if mask_var not in adata.var.columns:
            raise ArgumentError(f"Did not find `adata.var[{mask_var!r}]`. Either add the "
                                "mask first to `adata.var`or consider using the mask "
                                "argument with an array.")
        mask = adata.var[mask_var].to_numpy()
    else:
        mask = np.asarray(mask_var)
    if mask.shape != (ngenes,):
        raise ArgumentError(f"The shape of the mask do not match the data: {mask.shape} "
                            f"for {ngenes} genes.")
    if mask.dtype != bool:
        raise ArgumentError("Mask array must be boolean.")
    return mask


def _log1p_base(adata, transformed: bool):
    """The base of the log of the values (None: natural), for the fold changes:
    ``adata.uns["log1p"]["base"]`` for values as given; e for values transformed
    here."""
    if transformed or not is_anndata(adata):
        return None
    return adata.uns.get("log1p", {}).get("base")


# ---------------------------------------------------------------------------
# The record scanpy's readers expect


def _orders(score: np.ndarray, k: int, rankby_abs: bool, tie=None, n_threads: int = 1):
    """(groups, k): per row of ``score`` the first ``k`` genes by decreasing score
    (by its size with ``rankby_abs``), ties by ``tie`` (ascending) then gene
    order; rows on up to ``n_threads`` threads."""
    key = -np.abs(score) if rankby_abs else -score
    if tie is None:
        tie = np.zeros_like(key)

    def rows(part):
        return (np.stack([top_order(key[i], tie[i], k)
                          for i in range(score.shape[0])[part]]).reshape(-1, k),)

    return ms.in_parts(rows, score.shape[0], n_threads, axis=0, least=1)[0]


def _record(names, genes, orders, fields) -> dict:
    """{field: record array of one column per group}: ``fields`` maps a field to
    (values of shape (tested groups, genes), dtype); row i of the records holds
    each group's i-th gene of ``orders``."""
    at = orders                                            # (groups, genes kept)
    out = {"names": records(names, genes[at.T], "O")}
    for field, (values, dtype) in fields.items():
        out[field] = records(names, np.take_along_axis(values, at, axis=1).T, dtype)
    return out


def _pts_frames(nnz_frac, nnz_frac_rest, names, genes_index):
    import pandas as pd

    out = {}
    if nnz_frac is not None:
        out["pts"] = pd.DataFrame(nnz_frac.T, index=genes_index, columns=names)
    if nnz_frac_rest is not None:
        out["pts_rest"] = pd.DataFrame(nnz_frac_rest.T, index=genes_index,
                                       columns=names[:nnz_frac_rest.shape[0]])
    return out


# ---------------------------------------------------------------------------
# The statistics


class _Groups:
    """The cells' groups as a test sees them: ``sel`` the selected groups' codes,
    ``kcodes`` each cell's position among them, or ``k`` (a last group, the
    remainder) for the cells in none of them; ``n`` cells per group of
    ``kcodes``. Against the rest the remainder is part of every rest; against
    a reference it takes no part."""

    def __init__(self, codes: np.ndarray, sel: list[int], reference: int | None):
        self.sel = sel
        self.k = len(sel)
        self.ref = None if reference is None else sel.index(reference)
        lookup = np.full(max(int(codes.max(initial=-1)) + 1, 1), self.k, dtype=np.int32)
        lookup[np.asarray(sel, dtype=np.int64)] = np.arange(self.k, dtype=np.int32)
        self.kcodes = np.where(codes >= 0, lookup[np.maximum(codes, 0)],
                               self.k).astype(np.int32)
        self.ngroups = self.k + 1
        self.n = np.bincount(self.kcodes, minlength=self.ngroups).astype(np.float64)
        self.tested = [g for g in range(self.k) if g != self.ref]


def _group_stats(m: Matrix, grp: _Groups, mask, *, lognorm, need_var, pts, n_threads,
                 progress):
    """(GroupStats of the selected genes, stored entries per gene of every gene)."""
    sums, sumsq, n_stored = m.col_sum_by_group(grp.kcodes, grp.ngroups, lognorm=lognorm,
                                               n_threads=n_threads, progress=progress,
                                               sumsq=need_var)
    nnz_per_gene = n_stored.sum(axis=0)
    nnz = None
    if pts:
        nnz = np.asarray(n_stored, dtype=np.float64)
        zeros = m.explicit_zeros_by_group(grp.kcodes, grp.ngroups)
        if zeros is not None:  # scanpy counts nonzero values
            nnz = nnz - zeros
    if mask is not None:
        sums = sums[:, mask]
        sumsq = sumsq[:, mask] if sumsq is not None else None
        nnz = nnz[:, mask] if nnz is not None else None
    st = ms.GroupStats.from_sums(grp.n, sums, sumsq if need_var else None, nnz)
    return st, nnz_per_gene


def _t_test(m, grp: _Groups, st: ms.GroupStats, mask, *, method, lognorm, ncells,
            n_threads):
    """(scores, p-values, the rest's means) of scanpy's t-test from the one-pass
    statistics, by slices of genes on ``n_threads`` threads; the genes whose
    p-values the rounding of those variances may move are read again and tested
    again."""
    tested, ref = grp.tested, grp.ref
    n_g = st.n[tested]
    n_r = ncells - n_g if ref is None else np.full(len(tested), st.n[ref])
    nobs_r = n_g if method == "t-test_overestim_var" else n_r

    def test(cols):
        sub = ms.GroupStats(n=st.n, mean=st.mean[:, cols], m2=st.m2[:, cols],
                            sumsq=st.sumsq[:, cols])
        var = sub.var()
        if ref is None:
            mean_r, var_r, _ = ms.rest_stats(sub, grp.k, ncells, need_var=True)
        else:
            mean_r, var_r = sub.mean[ref][None, :], var[ref][None, :]
        scores, pvals = ms.welch_t_test(sub.mean[tested], var[tested], n_g, mean_r, var_r,
                                        nobs_r)
        risky = ms.risky_variances(sub, tested, ref, var[tested], n_g, var_r, n_r, nobs_r,
                                   scores, pvals)
        return scores, pvals, mean_r, risky

    scores, pvals, mean_r, risky = ms.in_parts(test, st.mean.shape[1], n_threads)
    risky = np.flatnonzero(risky)
    if risky.size:
        at = risky if mask is None else np.flatnonzero(mask)[risky]
        ms.refine_m2(st, risky, m.gene_columns(at), grp.kcodes, lognorm)
        scores[:, risky], pvals[:, risky] = test(risky)[:2]
    return scores, pvals, mean_r


def _rest_means(grp: _Groups, st: ms.GroupStats, ncells: int):
    """The means of each tested group's rest (or of the reference)."""
    if grp.ref is None:
        return ms.rest_stats(st, grp.k, ncells, need_var=False)[0]
    return st.mean[grp.ref][None, :]


def _pts(grp: _Groups, st: ms.GroupStats, ncells: int):
    """(fraction of each selected group's cells storing the gene, of its rest's)."""
    with np.errstate(invalid="ignore", divide="ignore"):
        frac = st.nnz[:grp.k] / st.n[:grp.k, None]
    if grp.ref is not None:
        return frac, None
    _, _, frac_rest = ms.rest_stats(st, grp.k, ncells, need_var=False)
    return frac, frac_rest


def _wilcoxon(m: Matrix, grp: _Groups, mask, nnz_per_gene, *, tie_correct, n_threads,
              progress):
    rank_sum, tie_sum, _ = m.rank_sums(grp.kcodes, grp.k, reference=grp.ref,
                                       genes=None if mask is None else np.flatnonzero(mask),
                                       nnz_per_gene=nnz_per_gene, n_threads=n_threads,
                                       progress=progress)
    tested = grp.tested
    if grp.ref is None:
        return ms.wilcoxon_rest(rank_sum[tested], grp.n[tested], m.nrows,
                                tie_sum if tie_correct else None, n_threads=n_threads)
    return ms.wilcoxon_reference(rank_sum[tested], grp.n[tested], grp.n[grp.ref],
                                 tie_sum[tested] if tie_correct else None, n_threads=n_threads)


def _marker_score(m, codes, names, sel, reference, mask, *, lognorm, pts, n_threads,
                  progress, base):
    """(scores, log2 fold changes, marker scores, differences of the means, pts,
    pts_rest), each (tested groups, genes): the marker score of
    ``_accel.markers_one_vs_rest`` against the other grouped cells, or against the
    reference's cells."""
    lfc, marker, sizes, sums, n_stored = one_vs_rest(m, codes, len(names), log1p=lognorm,
                                                     n_threads=n_threads, progress=progress)
    nnz = np.asarray(n_stored, dtype=np.float64)
    if pts:
        zeros = m.explicit_zeros_by_group(codes, len(names))
        if zeros is not None:  # nonzero values, as scanpy counts them
            nnz = nnz - zeros
    if mask is not None:
        sums, n_stored, nnz = sums[:, mask], n_stored[:, mask], nnz[:, mask]
        lfc, marker = lfc[mask], marker[mask]
    n = sizes.astype(np.float64)
    tested = [g for g in sel if g != reference]
    frac_rest = None
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = sums / n[:, None]
        if reference is None:
            n_rest = (n.sum() - n[tested])[:, None]
            mean_r = (sums.sum(axis=0) - sums[tested]) / n_rest
            lfc_t, marker_t = lfc[:, tested].T, marker[:, tested].T
            if pts:
                frac_rest = (nnz.sum(axis=0) - nnz[tested]) / n_rest
        else:
            # Each group against the reference alone: the kernel on those two groups.
            pairs = [_accel.markers_one_vs_rest(
                np.ascontiguousarray(sums[[g, reference]]),
                np.ascontiguousarray(n_stored[[g, reference]]), sizes[[g, reference]],
                int(sizes[g] + sizes[reference])) for g in tested]
            lfc_t = np.stack([d[:, 0] for d, _ in pairs])
            marker_t = np.stack([s[:, 0] for _, s in pairs])
            mean_r = mean[reference][None, :]
        frac = nnz[sel] / n[sel, None] if pts else None
    log2fc = ms.log2_fold_change(mean[tested], mean_r, base)
    with np.errstate(divide="ignore"):
        score = -np.log(marker_t) * np.sign(lfc_t)
    return score, log2fc, marker_t, lfc_t, frac, frac_rest


# ---------------------------------------------------------------------------


_ADATA = SHARED["data"].replace("data\n", "adata\n", 1)


@doc_params(adata=_ADATA)
def rank_genes_groups(
    adata: "AnnData | Any",
    groupby: "str | Any",
    *,
    mask_var: "np.ndarray | str | None" = None,
    use_raw: bool | None = None,
    groups: "str | Any" = "all",
    reference: str = "rest",
    n_genes: int | None = None,
    rankby_abs: bool = False,
    pts: bool = False,
    key_added: str | None = None,
    copy: bool = False,
    method: str | None = None,
    corr_method: str = "benjamini-hochberg",
    tie_correct: bool = False,
    layer: str | None = None,
    transform: "str | NormalizeLog1p | None" = None,
    n_threads: int = 0,
    gene_names: "Any | None" = None,
    progress: bool = False,
    **kwds,
) -> "AnnData | dict | None":
    """Rank genes for characterising groups: scanpy's ``rank_genes_groups``.

    The same signature, defaults, tests and results as
    ``scanpy.tl.rank_genes_groups`` (scanpy 1.12): replace ``sc.`` by ``korva.``
    and the scores and p-values agree within rounding. The values are taken as
    given, which scanpy expects to be log-normalised (``transform=`` takes log1p
    of counts, or of normalised counts, on the fly instead).

    Methods:

    - ``"t-test"`` (default): Welch's t-test of each group against the rest (or
      the reference), from the per-group means and variances of one pass over
      the matrix; p-values from Student's t (SciPy, as scanpy).
    - ``"t-test_overestim_var"``: the same with the rest's variance divided by
      the group's size, as scanpy overestimates it for small groups.
    - ``"wilcoxon"``: the Wilcoxon rank-sum test, z-scores from the rank sums
      of each group's cells (mid-ranks for ties) with ``tie_correct`` as scanpy
      corrects them; two-sided normal p-values. Against the rest, every cell is
      ranked (labelled or not); against a reference, the group's and the
      reference's cells.
    - ``"marker_score"``: korva's marker score (``scores`` is
      ``-ln(exp(-|sqrt(1 + n_expr) * d|))`` clamped at 1e-12, with the sign of
      ``d``, where ``d`` is the difference of the mean values and ``n_expr`` the
      group's cells storing the gene). It is **not a test**: ``pvals`` and
      ``pvals_adj`` hold NaN (no p-value; scanpy's readers and plots need the
      fields, and a p-value cutoff keeps no gene), and the marker score itself
      is in ``marker_score``. Its rest is the other cells **with a group** (cells with
      no label take no part); groups without cells are left out of ``"all"``,
      and a group of one cell is ranked.
    - ``"logreg"`` is not run: scanpy's own implementation fits scikit-learn's
      ``LogisticRegression``; call scanpy for it.

    Where korva is more exact than scanpy: the variances of the t-tests come
    from one pass of sums and sums of squares; wherever the rounding of that
    formula could show in a p-value (a group's values nearly or exactly
    constant), the genes concerned are read again and their variances computed
    from the values (as exact as two passes; 0 for equal values). scanpy's
    one-value-at-a-time variance agrees within its own rounding.

    Parameters
    ----------
    {adata}
    {groupby}
    mask_var
        The genes to test: a boolean mask over the genes, or the name of a
        boolean column of ``adata.var``.
    use_raw
        Use ``adata.raw``; None (default): when ``adata.raw`` is set, as in
        scanpy. Give ``use_raw=False`` with ``layer``.
    groups
        The groups to rank (a sequence of names), or ``"all"``. Against
        ``"rest"``, every other cell is still the rest, in a selected group or
        not.
    reference
        ``"rest"``: each group against every other cell; or a group name: each
        group against that group's cells.
    n_genes
        Genes kept per group, highest scores first (default: all).
    rankby_abs
        Rank genes by the size of the score; the scores stored keep their sign.
    pts
        Also store ``pts`` (fraction of each group's cells with a nonzero value,
        a DataFrame of genes by groups) and, against the rest, ``pts_rest``.
    key_added
        The key of ``adata.uns`` for the result (default ``"rank_genes_groups"``).
    copy
        Return a copy of ``adata`` holding the result instead of writing to it.
    method
        ``"t-test"`` (None), ``"t-test_overestim_var"``, ``"wilcoxon"`` or
        ``"marker_score"``; see above.
    corr_method
        ``"benjamini-hochberg"`` (statsmodels' ``fdr_bh``, over every tested
        gene of a group) or ``"bonferroni"``.
    tie_correct
        Correct the Wilcoxon z-scores for ties, as scanpy does.
    layer
        Use ``adata.layers[layer]``.
    {transform}
    {n_threads}
    {gene_names}
    {progress}
    kwds
        scanpy passes these to scikit-learn's logistic regression; korva refuses
        them (``only_positive``, scanpy's old name for ``not rankby_abs``, is
        taken).

    Returns
    -------
    For an AnnData: None (``copy=True``: the copy), with ``adata.uns[key_added]``
    laid out as scanpy lays it out: ``params`` (groupby, reference, method,
    use_raw, layer, corr_method; and ``transform`` when given), ``pts`` and
    ``pts_rest`` with ``pts=True``, and record arrays of one field per tested
    group (genes by decreasing score, equal scores by gene position, where
    scanpy's order among them is that of NumPy's unstable sorts and so of the
    CPU; ``marker_score``: equal scores by the difference of the means, larger
    first, then gene position): ``names``, ``scores`` (float32),
    ``pvals`` and ``pvals_adj`` (float64), ``logfoldchanges`` (float32; scanpy's
    log2 of the ratio of ``expm1`` of the group's and the rest's means, each
    plus 1e-9, in the base of ``adata.uns["log1p"]`` when it names one and
    ``transform`` is None, else natural). For a
    bare matrix that dict is returned. ``scanpy.get.rank_genes_groups_df`` and
    scanpy's plots read it.

    Examples
    --------
    >>> import korva, scanpy as sc
    >>> adata = sc.datasets.pbmc68k_reduced()
    >>> korva.tl.rank_genes_groups(adata, "bulk_labels", method="wilcoxon")
    >>> sc.get.rank_genes_groups_df(adata, group="CD14+ Monocyte").head()
    """
    if "only_positive" in kwds:
        rankby_abs = not kwds.pop("only_positive")
    if kwds:
        raise ArgumentError(
            f"unexpected keyword arguments {sorted(kwds)}: scanpy passes these to "
            "scikit-learn's logistic regression (method='logreg'), which korva does not run")
    method = _method(method)
    if corr_method not in CORR_METHODS:
        raise ArgumentError(f"Correction method must be one of {set(CORR_METHODS)}.")
    if n_genes is not None and (isinstance(n_genes, bool) or not isinstance(
            n_genes, (int, np.integer)) or n_genes < 1):
        raise ArgumentError(f"n_genes must be None or at least 1, got {n_genes!r}")
    is_ad = is_anndata(adata)
    if is_ad:
        if use_raw is None:
            use_raw = adata.raw is not None
        elif use_raw and adata.raw is None:
            raise ArgumentError("Received `use_raw=True`, but `adata.raw` is empty.")
        if layer is not None and use_raw:
            raise ArgumentError("Cannot specify `layer` and have `use_raw=True`.")
        if copy:
            adata = adata.copy()
    elif use_raw is None:
        use_raw = False
    m = resolve(adata, layer=layer, use_raw=use_raw)
    m.log1p_option = TRANSFORM_OPTION
    m, lognorm = apply_transform(m, transform)
    mask = _mask_var(adata, mask_var, m.ncols)
    genes = gene_labels(adata, m.ncols, use_raw=use_raw, gene_names=gene_names)
    codes, names, _ = group_codes(adata, groupby, m.nrows)
    if reference != "rest" and str(reference) not in names:
        raise ArgumentError(f"reference = {reference} needs to be one of groupby = {names}.")
    ref_code = None if reference == "rest" else names.index(str(reference))
    sizes = np.bincount(codes[codes >= 0], minlength=len(names))
    sel = _selected(names, groups, reference)
    if method == "marker_score" and isinstance(groups, str) and groups == "all":
        sel = [g for g in sel if sizes[g] > 0 or g == ref_code]
        if not sel:
            raise ArgumentError("no cell belongs to a group (every label is missing); pass "
                                "a groupby column that gives cells a group")
    small = [names[g] for g in sel if sizes[g] < (1 if method == "marker_score" else 2)]
    if small:
        raise ArgumentError(f"Could not calculate statistics for groups {', '.join(small)} "
                            "since they only contain one sample.")
    if ref_code is not None and sel == [ref_code]:
        raise ArgumentError(f"groups hold only the reference {reference!r}: pass other "
                            "groups to compare against it")
    if transform is None:
        # scanpy's check of the values tested; transformed values are not counts.
        warn_raw_counts(m, mask, "rank_genes_groups")
    genes_index = _genes_index(adata, genes, use_raw)
    if mask is not None:
        genes, genes_index = genes[mask], genes_index[mask]
    ngenes = genes.size
    k = ngenes if n_genes is None else min(int(n_genes), ngenes)
    base = _log1p_base(adata, transform is not None)
    sel_names = [names[g] for g in sel]
    tested_names = [names[g] for g in sel if g != ref_code]

    fields: dict[str, tuple[np.ndarray, Any]] = {}
    frames = {}
    if method == "marker_score":
        score, log2fc, marker, lfc_means, frac, frac_rest = _marker_score(
            m, codes, names, sel, ref_code, mask, lognorm=lognorm, pts=pts,
            n_threads=n_threads, progress=progress, base=base)
        # Ties (scores stop at the clamp) by the difference of means, larger first.
        orders = _orders(score, k, rankby_abs,
                         -np.abs(lfc_means) if rankby_abs else -lfc_means, n_threads)
        # No test is made: the p-value fields, which scanpy's readers and plots
        # need, hold NaN (no p-value).
        nan = np.full(score.shape, np.nan)
        fields = {"scores": (score, np.float32), "pvals": (nan, np.float64),
                  "pvals_adj": (nan, np.float64), "logfoldchanges": (log2fc, np.float32),
                  "marker_score": (marker, np.float64)}
        if pts:
            frames = _pts_frames(frac, frac_rest, sel_names, genes_index)
    else:
        grp = _Groups(codes, sel, ref_code)
        need_var = method != "wilcoxon"
        st, nnz_per_gene = _group_stats(m, grp, mask, lognorm=lognorm, need_var=need_var,
                                        pts=pts, n_threads=n_threads, progress=progress)
        if need_var:
            score, pvals, mean_r = _t_test(m, grp, st, mask, method=method, lognorm=lognorm,
                                           ncells=m.nrows, n_threads=n_threads)
        else:
            score, pvals = _wilcoxon(m, grp, mask, nnz_per_gene, tie_correct=tie_correct,
                                     n_threads=n_threads, progress=progress)
            mean_r = _rest_means(grp, st, m.nrows)
        adjusted = (ms.benjamini_hochberg(pvals, n_threads)
                    if corr_method == "benjamini-hochberg" else ms.bonferroni(pvals))
        log2fc = ms.log2_fold_change(st.mean[grp.tested], mean_r, base)
        orders = _orders(score, k, rankby_abs, n_threads=n_threads)
        fields = {"scores": (score, np.float32), "pvals": (pvals, np.float64),
                  "pvals_adj": (adjusted, np.float64),
                  "logfoldchanges": (log2fc, np.float32)}
        if pts:
            frac, frac_rest = _pts(grp, st, m.nrows)
            frames = _pts_frames(frac, frac_rest, sel_names, genes_index)

    params = {"groupby": groupby if isinstance(groupby, str) else "groupby",
              "reference": reference, "method": method, "use_raw": bool(use_raw),
              "layer": layer, "corr_method": corr_method}
    if transform is not None:
        # A string, as anndata writes them.
        params["transform"] = repr(transform) if isinstance(transform, NormalizeLog1p) \
            else transform
    result = {"params": params, **frames, **_record(tested_names, genes, orders, fields)}
    if not is_ad:
        return result
    adata.uns["rank_genes_groups" if key_added is None else key_added] = result
    return adata if copy else None


def _genes_index(adata, genes: np.ndarray, use_raw: bool):
    """The genes as a pandas Index (an AnnData's own ``var_names``)."""
    import pandas as pd

    if is_anndata(adata):
        return (adata.raw.var_names if use_raw else adata.var_names).copy()
    return pd.Index(genes)
