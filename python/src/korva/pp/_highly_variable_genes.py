"""Highly variable genes: scanpy's flavors (``seurat``, ``cell_ranger``,
``seurat_v3``, ``seurat_v3_paper``) on korva's matrices, and korva's own
overdispersion score.

The per-gene statistics over cells are korva's: :meth:`Matrix.col_mean_var` for
means and variances of the values, :func:`korva._compute._block_stats.col_stats_of`
for statistics of a function of the values that no kernel has (``expm1`` of
log-normalised values, counts clipped per gene and batch) and for per-batch
statistics. What follows from them per gene (bins of means, normalised
dispersions, the loess trend, ranks, the selection) is scanpy's own procedure,
step by step, on the same pandas and scikit-misc calls, so that NaN and
column layout come out as scanpy gives them; genes of equal keys go by their
position (stable sorts), where scanpy leaves them in the order of NumPy's
unstable sort, which depends on the CPU.

Where korva is more exact than scanpy (the results then agree within scanpy's
rounding, not bit for bit):

- variances are computed about the mean (two-level, per block then merged),
  where scanpy subtracts ``E[x]^2`` from ``E[x^2]`` (``seurat``,
  ``cell_ranger``, ``seurat_v3`` without batches);
- ``seurat_v3``'s batch means and variances, and its normalised variance
  (the sum of ``(clipped - mean)^2``, which scanpy expands into ``n mean^2 +
  sum clipped^2 - 2 mean sum clipped``), are formed from exact sums of the
  counts, the same bits for every layout and order of the cells, where
  scanpy's differ in the last bits between layouts (which the loess trend
  makes up to 1e-3 relative in ``variances_norm``);
- float32 matrices are summed in float64, values squared in float64 and
  ``expm1`` taken in float64, where scanpy squares (and takes ``expm1`` of)
  float32 values in float32.
"""

from __future__ import annotations

import warnings
from typing import TYPE_CHECKING, Any

import numpy as np

from .. import _native
from .._compute import (TRANSFORM_OPTION, Matrix, apply_transform, gene_labels,
                        group_codes, is_anndata, resolve)
from .._compute._block_stats import (IDENTITY, clipped_at, col_stats_of, dropped_above,
                                     expm1_of)
from .._docs import doc_params
from .._errors import ArgumentError

if TYPE_CHECKING:
    import pandas as pd
    from anndata import AnnData

__all__ = ["highly_variable_genes", "FLAVORS"]

#: scanpy's flavors, then korva's score.
FLAVORS = ("seurat", "cell_ranger", "seurat_v3", "seurat_v3_paper", "overdispersion")

#: The defaults of the cutoffs, to tell whether any was passed with n_top_genes.
_CUTOFF_DEFAULTS = dict(min_disp=0.5, max_disp=np.inf, min_mean=0.0125, max_mean=3)

#: n_top_genes of the flavors that need a number when none is passed.
_SEURAT_V3_TOP = 2000
_OVERDISPERSION_TOP = 2000


# ---------------------------------------------------------------------------
# korva's overdispersion score


def _gene_stats(m: Matrix, *, log1p: bool, n_threads: int, progress: bool = False):
    """Means, variances, stored entries, overdispersion score and its rank, per gene."""
    mean, var, nnz = m.col_mean_var(lognorm=log1p, n_threads=n_threads, progress=progress)
    nobs = np.full(m.ncols, m.nrows, dtype=np.int64)
    # _accel.overdispersion's scores, bit for bit, over n_threads threads.
    score = _native.overdispersion(mean, var, nobs, n_threads=n_threads)
    # Position of each gene when genes go by decreasing score, ties by gene number
    # (a stable sort keeps gene order among equal scores).
    order = np.argsort(-score, kind="stable")
    rank = np.empty(m.ncols, dtype=np.int64)
    rank[order] = np.arange(m.ncols)
    return mean, var, nnz, score, rank


def _overdispersion(m, lognorm, n_top_genes, genes, n_threads, progress):
    import pandas as pd

    mean, var, nnz, score, rank = _gene_stats(m, log1p=lognorm, n_threads=n_threads,
                                              progress=progress)
    n_top = _OVERDISPERSION_TOP if n_top_genes is None else int(n_top_genes)
    return pd.DataFrame({
        "means": mean,
        "variances": var,
        "n_stored": nnz,
        "overdispersion": score,
        "overdispersion_rank": rank,
        # A gene without counts is never flagged, however many genes are asked for.
        "highly_variable": (rank < n_top) & (mean != 0),
    }, index=genes)


# ---------------------------------------------------------------------------
# seurat and cell_ranger: normalised dispersions within bins of means


def _variance(sqdev: np.ndarray, n: np.ndarray) -> np.ndarray:
    """Variance with divisor n - 1, but 0 for one cell (scanpy's mean_var leaves its
    divisor n there)."""
    n = np.asarray(n)
    with np.errstate(invalid="ignore", divide="ignore"):
        return sqdev / np.where(n > 1, n - 1, n)


def _expm1_of(ln_base: float | None):
    """scanpy's seurat flavor takes the statistics of expm1 of the values (scaled
    by ln(base) when adata.uns['log1p'] records a base)."""
    return expm1_of(1.0 if ln_base is None else ln_base)


def _mad(a) -> float:
    """statsmodels' ``robust.mad`` (scanpy's): median(|a - median(a)| / c),
    c = Phi^-1(3/4)."""
    from scipy.stats import norm

    a = np.asarray(a, dtype=np.float64)
    if a.size == 0:
        return np.nan
    return float(np.median(np.abs(a - np.median(a)) / norm.ppf(0.75)))


def _mean_bins(means: "pd.Series", flavor: str, n_bins: int) -> "pd.Series":
    import pandas as pd

    if flavor == "seurat":
        bins = n_bins
    else:
        bins = np.r_[-np.inf, np.percentile(means, np.arange(10, 105, 5)), np.inf]
    rv = pd.cut(means, bins=bins)
    return rv.cat.set_categories(rv.cat.categories.astype("string"), rename=True)


def _disp_stats(df: "pd.DataFrame", flavor: str) -> "pd.DataFrame":
    grouped = df.groupby("mean_bin", observed=True)["dispersions"]
    if flavor == "seurat":
        stats = grouped.agg(avg="mean", dev="std")
        # A bin whose dispersions have no spread (one gene): normalised to 1.
        alone = stats["dev"].isnull()
        stats.loc[alone, "dev"] = stats.loc[alone, "avg"]
        stats.loc[alone, "avg"] = 0
    else:
        stats = grouped.agg(avg="median", dev=_mad)
    return stats.loc[df["mean_bin"]].set_index(df.index)


def _nth_highest(x: np.ndarray, n: int) -> float:
    x = x[~np.isnan(x)]
    if n > x.size:
        warnings.warn(f"`n_top_genes` (={n}) > number of normalized dispersions "
                      f"(={x.size}), returning all genes with normalized dispersions.",
                      UserWarning, stacklevel=5)
        n = x.size
    if n == 0:
        return np.inf   # no gene has a normalised dispersion: none is flagged
    x[::-1].sort()
    return x[n - 1]


def _selected(mean, dispersion_norm, cutoff) -> np.ndarray:
    if isinstance(cutoff, dict):
        d = np.nan_to_num(dispersion_norm)
        return _in_bounds(cutoff, mean, d)
    n_top = min(int(cutoff), dispersion_norm.size)
    cut = _nth_highest(dispersion_norm.copy(), n_top)
    return np.nan_to_num(dispersion_norm, nan=-np.inf) >= cut


def _in_bounds(c, mean, disp):
    return ((mean > c["min_mean"]) & (mean < c["max_mean"]) & (disp > c["min_disp"])
            & (disp < c["max_disp"]))


def _dispersion_table(mean, var, flavor, n_bins, cutoff, genes) -> "pd.DataFrame":
    """One batch: scanpy's table of means, dispersions, their bins and normalised
    dispersions, and the genes selected."""
    import pandas as pd

    mean = np.array(mean, dtype=np.float64)
    mean[mean == 0] = 1e-12
    with np.errstate(invalid="ignore", divide="ignore"):
        dispersion = np.asarray(var, dtype=np.float64) / mean
        if flavor == "seurat":       # log of the dispersion and of the mean, as Seurat
            dispersion[dispersion == 0] = np.nan
            dispersion = np.log(dispersion)
            mean = np.log1p(mean)
    df = pd.DataFrame({"means": mean, "dispersions": dispersion})
    df["mean_bin"] = _mean_bins(df["means"], flavor, n_bins)
    stats = _disp_stats(df, flavor)
    df["dispersions_norm"] = (df["dispersions"] - stats["avg"]) / stats["dev"]
    df["highly_variable"] = _selected(mean, df["dispersions_norm"].to_numpy(), cutoff)
    df.index = genes
    return df


def _dispersion_flavor(m, lognorm, flavor, n_bins, cutoff, genes, ln_base, n_threads,
                       progress, filter_unexpressed=False):
    expressed = None
    if flavor != "seurat":
        mean, var, _ = m.col_mean_var(lognorm=lognorm, n_threads=n_threads,
                                      progress=progress)
        if filter_unexpressed:
            expressed = col_stats_of(m, lognorm=lognorm, sqdev=False, n_threads=n_threads,
                                     progress=progress).n_positive[0] > 0
    else:
        st = col_stats_of(m, _expm1_of(None if lognorm else ln_base), lognorm=lognorm,
                          n_threads=n_threads, progress=progress)
        mean, var = st.mean[0], _variance(st.sqdev[0], st.n[0])
        if filter_unexpressed:  # expm1(v) > 0 exactly where v > 0
            expressed = st.n_positive[0] > 0
    if expressed is None or expressed.all():
        return _dispersion_table(mean, var, flavor, n_bins, cutoff, genes)
    # scanpy's filter_unexpressed_genes: the genes with a value above 0 in some cell
    # are binned and normalised among themselves, the others get rows of zeros.
    return _with_zero_rows(_dispersion_table(mean[expressed], var[expressed], flavor, n_bins,
                                             cutoff, genes[expressed]), genes, expressed)


def _with_zero_rows(df, genes, kept):
    """``df`` (rows of the genes ``kept``) with a row of zeros (False flags) for each
    other gene, in the order of ``genes``, as scanpy fills them in."""
    import pandas as pd

    missing = pd.DataFrame(np.zeros((int((~kept).sum()), len(df.columns))),
                           columns=df.columns, index=genes[~kept])
    missing["highly_variable"] = missing["highly_variable"].astype(bool)
    return pd.concat([df, missing]).loc[genes]


def _dispersion_batched(m, lognorm, flavor, n_bins, cutoff, genes, ln_base, codes,
                        names, label, n_threads):
    """Each batch on its genes with counts in it, then merged as scanpy merges."""
    import pandas as pd

    fn = _expm1_of(None if lognorm else ln_base) if flavor == "seurat" else IDENTITY
    nbatches = len(names)
    st = col_stats_of(m, fn, codes=codes, ngroups=nbatches, lognorm=lognorm,
                      n_threads=n_threads)
    dfs = []
    for b in range(nbatches):
        filt = st.n_positive[b] > 0
        if not filt.any():
            # scanpy fails here (no gene to bin); say which batch and why.
            raise ArgumentError(f"batch {names[b]!r} of {label} has no cell with a positive "
                                f"value (cells: {int(st.n[b])}); drop it, e.g. with "
                                ".cat.remove_unused_categories() for a batch without cells")
        var = _variance(st.sqdev[b], st.n[b])
        df = _dispersion_table(st.mean[b][filt], var[filt], flavor, n_bins, cutoff,
                               genes[filt]).drop(columns="mean_bin")
        if not filt.all():
            df = _with_zero_rows(df, genes, filt)
        dfs.append(df)
    df = pd.concat(dfs, axis=0)
    df["highly_variable"] = df["highly_variable"].astype(int)
    df = df.groupby(df.index, observed=True).agg(dict(
        means="mean", dispersions="mean", dispersions_norm="mean",
        highly_variable="sum"))
    df["highly_variable_nbatches"] = df["highly_variable"]
    df["highly_variable_intersection"] = df["highly_variable_nbatches"] == nbatches
    if not isinstance(cutoff, dict):
        # By how many batches select a gene, ties by the mean normalised dispersion.
        df = df.sort_values(["highly_variable_nbatches", "dispersions_norm"],
                            ascending=False, na_position="last")
        df["highly_variable"] = np.arange(df.shape[0]) < cutoff
        df = df.loc[genes]
    else:
        df["dispersions_norm"] = df["dispersions_norm"].fillna(0)
        df["highly_variable"] = _in_bounds(cutoff, df["means"], df["dispersions_norm"])
    return df


# ---------------------------------------------------------------------------
# seurat_v3: variance of standardised, clipped counts against a loess trend


#: scikit-misc's loess reads outside its arrays (the process dies) when the span
#: holds less than a point; fits with a few points more fail with its ValueError.
_LOESS_MIN_POINTS = 2


def _require_loess_points(npoints: int, span: float) -> None:
    """Refuse a seurat_v3 trend whose loess neighbourhood would hold under
    :data:`_LOESS_MIN_POINTS` genes, before scikit-misc is called."""
    if span * npoints < _LOESS_MIN_POINTS:
        raise ArgumentError(
            f"flavor='seurat_v3': the loess trend with span={span} over {npoints} genes of "
            f"nonzero variance takes fewer than {_LOESS_MIN_POINTS} genes per fit; pass a "
            "larger span, more genes, or another flavor")


def _seurat_v3(m, lognorm, flavor, n_top_genes, span, check_values, genes, codes,
               nbatches, n_threads, progress):
    import pandas as pd
    from skmisc.loess import loess

    # The trend's inputs: per batch (one batch without batch_key) means and
    # variances, the same bits for every layout (see _batch_variance).
    one = codes is None
    groups = dict(codes=codes, ngroups=1 if one else nbatches, lognorm=lognorm,
                  n_threads=n_threads, progress=progress)
    # Counts need no squared deviations (exact sums give the variances); other
    # values, out of the flavor's contract, take a second pass for them.
    st = col_stats_of(m, check_integral=True, sqdev=False, **groups)
    present = st.n > 0
    n = st.n[present]
    batch_mean = st.mean[present]
    exact = _exact_sums(st, present, n)
    if not exact:
        st = col_stats_of(m, check_integral=True, **groups)
    means_vars = _exact_mean_var(st, m.nrows) if exact else None
    if means_vars is None:
        means_vars = m.col_mean_var(lognorm=lognorm, n_threads=n_threads,
                                    progress=progress)[:2]
    means, variances = means_vars
    batch_var = _batch_variance(st, present, n, exact)
    positive = st.n_positive[present]
    if not one:
        remap = np.full(nbatches + 1, -1, dtype=np.int64)
        remap[np.flatnonzero(present)] = np.arange(int(present.sum()))
        codes = remap[np.where(codes >= 0, codes, nbatches)]
    _warn_not_counts(check_values, st.integral, flavor)
    nb = batch_mean.shape[0]
    reg_std = np.empty_like(batch_mean)
    for b in range(nb):
        estimat_var = np.zeros(m.ncols, dtype=np.float64)
        not_const = batch_var[b] > 0
        if not_const.any():
            _require_loess_points(int(not_const.sum()), span)
            model = loess(np.log10(batch_mean[b][not_const]),
                          np.log10(batch_var[b][not_const]), span=span, degree=2)
            model.fit()
            estimat_var[not_const] = model.outputs.fitted_values
        reg_std[b] = np.sqrt(10 ** estimat_var)
    # Counts clipped at the trend's sd times sqrt(cells) above the mean, as Seurat.
    clip = reg_std * np.sqrt(n)[:, None] + batch_mean
    if exact:
        sqdev = _clipped_sqdev_of_counts(m, clip, codes, nb, lognorm, batch_mean, n, positive,
                                         n_threads, progress)
    else:
        sqdev = col_stats_of(m, clipped_at(clip), codes=codes, ngroups=nb, lognorm=lognorm,
                             centre=batch_mean, n_threads=n_threads, progress=progress).sqdev
    with np.errstate(invalid="ignore", divide="ignore"):
        norm_gene_vars = (1 / ((n[:, None] - 1) * np.square(reg_std))) * sqdev

    # From here on scanpy's steps, with one rule for ties: genes of equal keys go
    # by their position (stable sorts), where scanpy's argsort leaves them in the
    # order of NumPy's unstable sort, which differs between CPUs.
    ranked = _stable_ranks(-norm_gene_vars).astype(np.float32)
    num_batches_high_var = np.sum((ranked < n_top_genes).astype(int), axis=0)
    ranked[ranked >= n_top_genes] = np.nan
    median_ranked = np.ma.median(np.ma.masked_invalid(ranked), axis=0).filled(np.nan)
    df = pd.DataFrame({"means": means, "variances": variances}, index=genes)
    df = df.assign(gene_name=df.index, highly_variable_nbatches=num_batches_high_var,
                   highly_variable_rank=median_ranked,
                   variances_norm=np.mean(norm_gene_vars, axis=0))
    # NaN ranks (outside the top in every batch) last, as pandas' na_position.
    if flavor == "seurat_v3":
        order = np.lexsort((-num_batches_high_var, median_ranked))
    else:
        order = np.lexsort((median_ranked, -num_batches_high_var))
    hv = np.zeros(df.shape[0], dtype=bool)
    hv[order[:int(n_top_genes)]] = True
    df["highly_variable"] = hv
    return df


def _stable_ranks(key: np.ndarray) -> np.ndarray:
    """Per row, each gene's place (0, 1, ...) by ascending key, equal keys by gene
    position, NaN last."""
    order = np.argsort(key, axis=-1, kind="stable")
    ranks = np.empty_like(order)
    np.put_along_axis(ranks, order, np.arange(key.shape[-1])[None, :], axis=-1)
    return ranks


def _exact_sums(st, present, n) -> bool:
    """Whether the per-batch sums of the counts and of their squares are exact
    (whole numbers whose sums stay below 2^53), so that statistics formed from
    them are the same bits for every layout and order of the cells."""
    nn = n[:, None].astype(np.float64)
    return bool(st.integral
                and float(np.max(nn * st.sumsq[present], initial=0.0)) < 2.0 ** 53)


def _exact_mean_var(st, ncells: int):
    """Every cell's means and variances (divisor n - 1) from the batches' exact sums
    of counts, or None when some cell is in no batch, there is one cell, or the
    variance's numerator would pass 2^53."""
    nn = float(ncells)
    if int(st.n.sum()) != ncells or ncells < 2:
        return None
    s1, s2 = st.sum.sum(axis=0), st.sumsq.sum(axis=0)
    if float(np.max(nn * s2, initial=0.0)) >= 2.0 ** 53:
        return None
    return s1 / nn, (nn * s2 - s1 * s1) / (nn * (nn - 1))


def _batch_variance(st, present, n, exact):
    """Per-batch variances (divisor n - 1; NaN for one cell, as scanpy's aggregate).

    The loess fit of the trend is ill-conditioned on counts (many genes share a
    mean): a change in the last bit of a mean or variance can move the trend by
    1e-3 (scanpy's own results differ that much between the CSR and dense
    layouts of one matrix). For whole numbers the sums are exact in any order,
    so means and variances are taken from them, the same bits for every
    layout: the variance's numerator ``n S2 - S1^2`` is exact while it stays
    below 2^53. Other values take the variance about the mean."""
    s1, s2 = st.sum[present], st.sumsq[present]
    nn = n[:, None].astype(np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        if exact:
            var = (nn * s2 - s1 * s1) / (nn * (nn - 1))
        else:
            var = st.sqdev[present] / (nn - 1)
        return np.where(nn > 1, var, np.nan)


def _clipped_sqdev_of_counts(m, clip, codes, nb, lognorm, mean, n, positive, n_threads,
                             progress):
    """Per batch and gene, the sum of ``(min(count, clip) - mean)^2`` over the
    cells, from exact sums: the counts kept (``n_u`` of them, sums ``S1`` and
    ``S2``) contribute ``(n_u S2 - S1^2) / n_u + n_u (S1 / n_u - mean)^2`` (the
    numerator exact), the ``k`` counts clipped ``k (clip - mean)^2``. Every
    layout and order of the cells gives the same bits, so genes of equal counts
    are tied in every layout; without a clipped count ``S1 / n_u`` is the mean's
    own bits and the second term 0. Every count clipped is positive (the clip
    is above 0): ``k`` is the positive counts less the positive counts kept."""
    kept = col_stats_of(m, dropped_above(clip), codes=codes, ngroups=nb, lognorm=lognorm,
                        sqdev=False, n_threads=n_threads, progress=progress)
    k = (positive - kept.n_positive).astype(np.float64)
    n_u = n[:, None] - k
    s1, s2 = kept.sum, kept.sumsq
    with np.errstate(invalid="ignore", divide="ignore"):
        within = np.where(n_u > 0, (n_u * s2 - s1 * s1) / n_u, 0.0)
        shift = np.where(n_u > 0, n_u * np.square(s1 / n_u - mean), 0.0)
    return within + shift + k * np.square(clip - mean)


def _warn_not_counts(check_values: bool, integral: bool, flavor: str) -> None:
    if check_values and not integral:
        warnings.warn(f"`{flavor=!r}` expects raw count data, but non-integers were found.",
                      UserWarning, stacklevel=4)


# ---------------------------------------------------------------------------
# Arguments


def _check_flavor(flavor) -> str:
    if not isinstance(flavor, str) or flavor not in FLAVORS:
        raise ArgumentError('`flavor` needs to be "seurat" or "cell_ranger" (or '
                            '"seurat_v3", "seurat_v3_paper", "overdispersion"), '
                            f"got {flavor!r}")
    return flavor


def _check_n_top(n_top_genes) -> int | None:
    if n_top_genes is None:
        return None
    if isinstance(n_top_genes, bool) or not isinstance(n_top_genes, (int, np.integer)) \
            or n_top_genes < 1:
        raise ArgumentError(f"n_top_genes must be None or a whole number of at least 1, "
                            f"got {n_top_genes!r}")
    return int(n_top_genes)


def _cutoff(n_top_genes, cutoffs: dict):
    """The cutoffs (a dict) or n_top_genes, warning as scanpy when both are given."""
    if n_top_genes is None:
        return cutoffs
    if cutoffs != _CUTOFF_DEFAULTS:
        warnings.warn("If you pass `n_top_genes`, all cutoffs are ignored.", UserWarning,
                      stacklevel=3)
    return n_top_genes


def _log_base(data, use_raw, layer, transform):
    """ln(base) when adata.uns['log1p'] records the base of the values read."""
    if transform is not None or not is_anndata(data):
        return None
    base = data.uns.get("log1p", {}).get("base")
    return None if base is None else float(np.log(base))


# ---------------------------------------------------------------------------


@doc_params()
def highly_variable_genes(
    adata: "AnnData | Any",
    *,
    layer: str | None = None,
    n_top_genes: int | None = None,
    min_disp: float = 0.5,
    max_disp: float = np.inf,
    min_mean: float = 0.0125,
    max_mean: float = 3,
    span: float = 0.3,
    n_bins: int = 20,
    flavor: str = "seurat",
    subset: bool = False,
    inplace: bool = True,
    batch_key: str | None = None,
    filter_unexpressed_genes: bool | None = None,
    check_values: bool = True,
    use_raw: bool = False,
    n_threads: int = 0,
    progress: bool = False,
    transform=None,
) -> "pd.DataFrame | None":
    """Annotate highly variable genes: scanpy's ``highly_variable_genes``.

    The flavors, as scanpy (>= 1.12) computes them:

    - ``"seurat"`` (log-normalised values): mean and variance of ``expm1`` of
      the values per gene, the log of their ratio (the dispersion) normalised
      by the mean and standard deviation of the dispersions of the genes in its
      bin of ``log1p`` mean (``n_bins`` bins of equal width);
    - ``"cell_ranger"`` (log-normalised values): mean and variance of the
      values themselves, their ratio normalised by the median and MAD of its
      bin (bins at the 10th, 15th, ..., 100th percentiles of the means);
    - ``"seurat_v3"``, ``"seurat_v3_paper"`` (counts): the variance of the
      standardised counts, clipped at ``sqrt(n_cells)``, against a loess trend
      (scikit-misc, ``span``) of log variance on log mean; genes ranked by it
      (in batches: by median rank over the batches, then by the number of
      batches where a gene is in the top; ``seurat_v3_paper`` the other way
      round);
    - ``"overdispersion"`` (korva's score): an F test of each gene's variance
      against the LOWESS trend of log variance on log mean over all genes; the
      score is the negative log of its upper-tail probability (about ``ln 2``
      on the trend, large above it, 0 for genes that cannot be scored). This is
      the score of the ``korva`` command.

    With ``batch_key`` the dispersion flavors select genes within each batch
    (on the genes with counts in it) and merge them as scanpy does (genes by
    the number of batches that select them, ties by the mean normalised
    dispersion); the ``seurat_v3`` flavors rank within each batch.

    The per-gene statistics are korva's: exact variances (about the mean, where
    scanpy subtracts squared means), float32 values taken in float64; the
    results agree with scanpy's within its rounding and are the same for every
    ``n_threads``. Genes of equal keys are ranked by their position (stable
    sorts), where scanpy's order among them is that of NumPy's unstable
    argsort, which differs between CPUs. For counts the ``seurat_v3`` keys are
    the same bits for every kind of matrix, so are the ranks. Where scanpy fails because no gene of a batch has a
    normalised dispersion (a batch of one cell, with ``n_top_genes``), korva
    flags none of that batch's genes.

    Parameters
    ----------
    adata
        An AnnData, or a bare cells x genes matrix: SciPy CSR or CSC (``sparray``
        or ``spmatrix``, 32- or 64-bit indices), a NumPy array, a Dask array of
        CSR or NumPy chunks, or the on-disk matrix of :func:`korva.read_zarr`. An on-disk
        matrix is streamed in blocks and never loaded whole. A bare matrix
        gives the table (as ``inplace=False``); genes are named "0", "1", ...
    layer
        Which matrix of an AnnData to read, as in scanpy: ``adata.layers[layer]``
        (else ``adata.X``; ``use_raw``: ``adata.raw.X``).
    n_top_genes
        How many genes to flag. Needed by the ``seurat_v3`` flavors (None: 2000)
        and by ``overdispersion`` (None: 2000; genes without counts are never
        flagged); the dispersion flavors use the cutoffs when None.
    min_disp, max_disp, min_mean, max_mean
        Bounds (exclusive) of the normalised dispersion and the mean of the
        genes flagged by the dispersion flavors without ``n_top_genes``.
    span
        The fraction of genes in each loess fit (``seurat_v3`` flavors).
    n_bins
        Bins of means (``seurat``); a bin of one gene gives it a normalised
        dispersion of 1.
    flavor
        ``"seurat"``, ``"cell_ranger"``, ``"seurat_v3"``, ``"seurat_v3_paper"``
        or ``"overdispersion"``.
    subset
        Keep only the genes flagged (in ``adata``, or in the table returned).
    inplace
        Write the columns to ``adata.var`` and ``adata.uns['hvg']`` and return
        None; else return the table, as scanpy lays it out.
    batch_key
        The ``adata.obs`` column of batches (for a bare matrix, the batch of
        each cell). Not taken by ``overdispersion``.
    filter_unexpressed_genes
        ``seurat``, ``cell_ranger``: bin and normalise only the genes with a value
        above 0 in some cell; the others get rows of zeros (scanpy's option, off by
        default; always so with ``batch_key``, where False gets scanpy's warning;
        ignored by the ``seurat_v3`` flavors, as in scanpy).
    check_values
        ``seurat_v3`` flavors: warn, as scanpy does, when the values are not
        non-negative whole numbers.
    use_raw
        Read ``adata.raw.X`` (korva's option; scanpy's function has none).
    {n_threads}
    {progress}
    {transform}

    Returns
    -------
    None (AnnData, ``inplace=True``) or a DataFrame with one row per gene (the
    flagged genes with ``subset``). The columns written to ``adata.var``:

    - ``seurat``, ``cell_ranger``: ``highly_variable`` (bool), ``means``,
      ``dispersions`` (float64), ``dispersions_norm`` (float32); with
      ``batch_key`` also ``highly_variable_nbatches`` (int64) and
      ``highly_variable_intersection`` (bool). The table returned has the
      normalised dispersions in float64, and the ``mean_bin`` of each gene
      without batches.
    - ``seurat_v3``, ``seurat_v3_paper``: ``highly_variable``,
      ``highly_variable_rank`` (float32, NaN outside the top), ``means``,
      ``variances``, ``variances_norm`` (float64); with ``batch_key`` also
      ``highly_variable_nbatches``. The table returned adds ``gene_name``.
    - ``overdispersion``: ``means``, ``variances``, ``n_stored`` (stored
      entries), ``overdispersion`` (the score), ``overdispersion_rank`` (0 =
      highest score; ties by gene order) and ``highly_variable``.

    ``adata.uns['hvg']`` records ``{'flavor': flavor}``.

    Examples
    --------
    >>> import korva
    >>> korva.pp.highly_variable_genes(adata, n_top_genes=2000, flavor="seurat_v3",
    ...                                layer="counts")
    >>> adata.var.sort_values("highly_variable_rank").head()
    >>> table = korva.pp.highly_variable_genes(adata, flavor="cell_ranger",
    ...                                        n_top_genes=1000, inplace=False)
    """
    import pandas as pd

    flavor = _check_flavor(flavor)
    n_top_genes = _check_n_top(n_top_genes)
    m = resolve(adata, layer=layer, use_raw=use_raw)
    m.log1p_option = TRANSFORM_OPTION
    m, lognorm = apply_transform(m, transform)
    anndata_in = is_anndata(adata)
    if anndata_in and inplace and use_raw and adata.raw.n_vars != adata.n_vars:
        raise ArgumentError(f"use_raw=True: adata.raw has {adata.raw.n_vars} genes and adata "
                            f"{adata.n_vars}; pass inplace=False to get the table")
    if anndata_in:
        genes = (adata.raw.var_names if use_raw else adata.var_names).copy()
    else:
        genes = pd.Index(gene_labels(adata, m.ncols))
    codes = nbatches = None
    if batch_key is not None:
        if flavor == "overdispersion":
            raise ArgumentError("batch_key is not taken by flavor='overdispersion'; "
                                "pass a flavor of scanpy's")
        codes, names, batch_label = group_codes(adata, batch_key, m.nrows, arg="batch_key")
        nbatches = len(names)

    if flavor == "overdispersion":
        df = _overdispersion(m, lognorm, n_top_genes, genes, n_threads, progress)
        columns = list(df.columns)
    elif flavor in ("seurat_v3", "seurat_v3_paper"):
        top = _SEURAT_V3_TOP if n_top_genes is None else n_top_genes
        df = _seurat_v3(m, lognorm, flavor, top, span, check_values, genes, codes,
                        nbatches, n_threads, progress)
        columns = ["highly_variable", "highly_variable_rank", "means", "variances",
                   "variances_norm"] + (["highly_variable_nbatches"] if codes is not None
                                        else [])
        if codes is None:
            df = df.drop(columns="highly_variable_nbatches")
    else:
        cutoff = _cutoff(n_top_genes, dict(min_disp=min_disp, max_disp=max_disp,
                                           min_mean=min_mean, max_mean=max_mean))
        ln_base = _log_base(adata, use_raw, layer, transform)
        if codes is None:
            df = _dispersion_flavor(m, lognorm, flavor, n_bins, cutoff, genes, ln_base,
                                    n_threads, progress, bool(filter_unexpressed_genes))
        else:
            if filter_unexpressed_genes is False:
                warnings.warn(f"filter_unexpressed_genes is set to False, but will ignored "
                              f"for batch-aware {flavor=!r} HVG computation", UserWarning,
                              stacklevel=2)
            df = _dispersion_batched(m, lognorm, flavor, n_bins, cutoff, genes, ln_base,
                                     codes, names, batch_label, n_threads)
        columns = ["highly_variable", "means", "dispersions", "dispersions_norm"] + (
            ["highly_variable_nbatches", "highly_variable_intersection"]
            if codes is not None else [])

    if not (anndata_in and inplace):
        if subset:
            df = df.loc[df["highly_variable"].to_numpy()]
        return df
    adata.uns["hvg"] = {"flavor": flavor}
    for col in columns:
        values = df[col]
        if col == "dispersions_norm":
            values = values.astype(np.float32)
        if isinstance(df.index, pd.Index) and df.index.equals(adata.var_names):
            adata.var[col] = values.to_numpy()
        else:
            adata.var[col] = values
    if subset:
        adata._inplace_subset_var(adata.var["highly_variable"].to_numpy())
    return None
