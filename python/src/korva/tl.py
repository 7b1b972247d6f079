"""Tools on AnnData or bare matrices (scanpy's ``tl`` names): markers per group, one
group against another on a subsample, the order in which a viewer draws cells."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from . import _accel, _matrix
from ._groups import group_codes, pick_group
from ._matrix import ArgumentError

if TYPE_CHECKING:
    import pandas as pd
    from anndata import AnnData

__all__ = ["rank_genes_groups", "rank_two_groups", "viewer_order"]

#: Scores are -ln(marker score) with the sign of the fold change; the marker score
#: clamps at 1e-12, so |score| stops at this value.
SCORE_CAP = -np.log(1e-12)


def _marker_order(lfc: np.ndarray, padj: np.ndarray, group: int) -> np.ndarray:
    """Genes higher in ``group`` than in the rest, strongest first: by marker score
    (ascending), ties (scores clamp at 1e-12) by fold change (descending)."""
    up = np.flatnonzero(lfc[:, group] > 0)
    order = np.lexsort((-lfc[up, group], padj[up, group]))
    return up[order]


def _full_order(lfc: np.ndarray, score: np.ndarray, group: int) -> np.ndarray:
    """Every gene by decreasing signed score, ties by decreasing fold change, then
    gene order: the genes up in the group first, in :func:`_marker_order`'s order."""
    return _top_order(-score[:, group], -lfc[:, group], score.shape[0])


def _dense_rank(x: np.ndarray) -> np.ndarray:
    """0, 1, ... by ascending value, equal values (-0.0 and 0.0; NaN and NaN) one
    rank, NaN last: the comparisons NumPy's sorts make."""
    order = np.argsort(x)
    xs = x[order]
    nan = np.isnan(xs)
    step = np.zeros(x.size, dtype=np.int64)
    step[1:] = ~((xs[1:] == xs[:-1]) | (nan[1:] & nan[:-1]))
    rank = np.empty(x.size, dtype=np.int64)
    rank[order] = np.cumsum(step)
    return rank


def _top_order(key: np.ndarray, tie: np.ndarray, k: int) -> np.ndarray:
    """The first ``k`` of ``np.lexsort((tie, key))``: genes by ascending ``key``,
    ties by ascending ``tie``, then gene order (NaN after every number, as
    NumPy sorts it), for a fraction of the cost of two stable sorts.

    Beyond the k-th smallest key nothing can enter the top, so only the genes up
    to it (with every gene tied with it) are sorted, by one unstable sort of the
    key. The runs of equal keys it leaves (-0.0 and 0.0, NaN and NaN are equal)
    are then put in order all at once: (run, rank of tie, gene) packed in one
    integer per tied gene, whose plain sort is the stable sort by run and tie."""
    genes = None
    if k < key.size:
        kth = np.partition(key, k - 1)[k - 1]
        if kth == kth:  # NaN keys come last: a number as k-th leaves them all out
            genes = np.flatnonzero(key <= kth)
            key, tie = key[genes], tie[genes]
    m = key.size
    order = np.argsort(key)
    ks = key[order]
    nan = np.isnan(ks)
    same = (ks[1:] == ks[:-1]) | (nan[1:] & nan[:-1])
    if same.any():
        tied = np.zeros(m, dtype=bool)
        tied[1:] = same
        tied[:-1] |= same
        pos = np.flatnonzero(tied)
        run = np.cumsum(~same)[np.maximum(pos, 1) - 1]  # runs begin where keys differ
        run[pos == 0] = 0
        sub = order[pos]
        bits = max(1, int(m - 1).bit_length())
        if 3 * bits <= 63:
            packed = (run << (2 * bits)) | (_dense_rank(tie[sub]) << bits) | sub
            packed.sort()
            order[pos] = packed & ((1 << bits) - 1)
        else:
            order[pos] = sub[np.lexsort((sub, tie[sub], run))]
    order = order[:k]
    return order if genes is None else genes[order]


def _one_vs_rest(m: _matrix.Matrix, codes: np.ndarray, ngroups: int, *, log1p: bool,
                n_threads: int, progress: bool = False):
    """(lfc, padj, nper, S, NE): every group against the other grouped cells."""
    # With log1p the values must be counts: tested by the sums' own pass where it can.
    S, _, NE = _matrix.col_sum_by_group(m, codes, ngroups, lognorm=log1p,
                                        n_threads=n_threads, progress=progress, sumsq=False,
                                        counts=log1p)
    valid = codes[(codes >= 0) & (codes < ngroups)]
    nper = np.bincount(valid, minlength=ngroups).astype(np.int64)
    # The rest of a group is every other grouped cell; cells of no group take no part.
    lfc, padj = _accel.markers_one_vs_rest(S, NE, nper, int(nper.sum()))
    return lfc, padj, nper, S, NE


def _records(names: list[str], table: np.ndarray, dtype) -> np.recarray:
    """A record array of one field per group (``names``) from ``table`` (rows =
    records, one column per group), as ``np.rec.fromarrays`` builds it from the
    columns: numbers are the table's bytes seen as records, with no copy per field."""
    rec = np.dtype((np.record, [(n, dtype) for n in names]))
    if np.dtype(dtype).hasobject:  # references cannot be reinterpreted: field by field
        # (np.zeros lays out references far faster than np.empty's per-field None;
        # every field is overwritten.)
        out = np.zeros(table.shape[0], dtype=rec)
        for i, n in enumerate(names):
            out[n] = table[:, i]
        return out.view(np.recarray)
    flat = np.ascontiguousarray(table, dtype=dtype)
    return flat.view(rec).reshape(flat.shape[0]).view(np.recarray)


def _markers_record(lfc: np.ndarray, padj: np.ndarray, nper: np.ndarray, names: list[str],
                   genes: np.ndarray, *, n_genes: int | None, groupby: str, use_raw: bool,
                   layer: str | None) -> dict:
    """The ``uns`` entry scanpy's readers expect, from the (genes, groups) results."""
    with np.errstate(divide="ignore"):
        score = -np.log(padj) * np.sign(lfc)
    ngenes, ngroups = lfc.shape
    k = ngenes if n_genes is None else min(int(n_genes), ngenes)
    # Groups without cells have nothing to rank (and scanpy's plots find no cells
    # for them): they are left out, as scanpy's aggregate leaves them out.
    keep = [g for g in range(len(names)) if nper[g] > 0]
    if not keep:
        raise ArgumentError("no cell belongs to a group (every label is missing); pass a "
                            "groupby column that gives cells a group")
    # Genes by decreasing score, ties by decreasing fold change, then gene order.
    # C order: a group's genes side by side.
    neg_score, neg_lfc = np.negative(score.T, order="C"), np.negative(lfc.T, order="C")
    orders = np.stack([_top_order(neg_score[g], neg_lfc[g], k) for g in keep])
    names = [names[g] for g in keep]
    # at[i, j]: the flat (gene, group) position of the i-th gene of the j-th kept group.
    at = orders.T * ngroups + np.asarray(keep, dtype=np.int64)
    pvals = padj.ravel()[at]
    return {
        "params": {"groupby": groupby, "reference": "rest", "method": "korva_one_vs_rest",
                   "use_raw": bool(use_raw), "layer": layer, "corr_method": "none"},
        "names": _records(names, genes[orders.T], "O"),
        "scores": _records(names, score.ravel()[at], np.float32),
        "logfoldchanges": _records(names, lfc.ravel()[at], np.float32),
        "pvals": _records(names, pvals, np.float64),
        "pvals_adj": _records(names, pvals.copy(), np.float64),
    }


def rank_genes_groups(
    data: "AnnData | Any",
    groupby: "str | Any",
    *,
    key_added: str = "rank_genes_groups",
    layer: str | None = None,
    use_raw: bool = False,
    log1p: bool = True,
    n_genes: int | None = None,
    n_threads: int = 0,
    gene_names: "Any | None" = None,
    progress: bool = False,
) -> dict | None:
    """Rank genes for every group against the rest of the cells (one vs rest).

    For every group g and gene j: ``lfc`` is the mean of the (``log1p``) values in
    g minus their mean over the other grouped cells (cells with no group take no
    part), a log fold change when ``log1p`` is on. The **marker score** is
    ``exp(-|sqrt(1 + n_expr) * lfc|)`` clamped to ``[1e-12, 1]``, where ``n_expr``
    is the number of cells of g storing the gene: small for a strong marker. It
    is a score, **not a p-value and not a multiple-testing adjusted p-value**: no
    test is made and no correction across genes or groups. It is stored in both
    ``pvals`` and ``pvals_adj`` only so that scanpy's readers find the fields.

    Parameters
    ----------
    data
        An AnnData, or a bare cells x genes matrix (SciPy CSR/CSC, NumPy, Dask
        array of CSR chunks, or the on-disk matrix of :func:`korva.read_zarr`,
        streamed in blocks and never loaded whole).
    groupby
        The ``adata.obs`` column of groups (categorical); for a bare matrix a
        pandas Categorical of one label per cell. Cells with a missing label
        belong to no group.
    key_added
        Key of ``adata.uns`` that receives the result.
    layer, use_raw
        Which matrix of an AnnData to read, as in scanpy.
    log1p
        Take ``log1p`` of the values first (they must be counts).
    n_genes
        Genes kept per group, strongest first (default: all).
    n_threads
        OpenMP threads (0: OpenMP's default). Results do not depend on it.
    gene_names
        Gene names for a bare matrix (default "0", "1", ...).
    progress
        Draw a bar of blocks done over blocks total on stderr while an on-disk
        matrix streams; other matrices are read in one go and draw nothing.

    Returns
    -------
    None for AnnData input, which receives ``adata.uns[key_added]`` laid out as
    scanpy lays out its own: record arrays ``names``, ``scores``,
    ``logfoldchanges``, ``pvals``, ``pvals_adj`` with one field per group that
    has cells (genes of each group by decreasing score), and ``params``. For a bare matrix that
    dict is returned. ``scores`` is ``-ln(marker score)`` with the sign of
    ``lfc`` (so at most about 27.6 in size): genes up in the group come first,
    strongest first, ties by fold change. ``scanpy.get.rank_genes_groups_df``
    and ``scanpy.pl.rank_genes_groups_dotplot`` read it unchanged.

    Examples
    --------
    >>> import korva, scanpy as sc
    >>> korva.tl.rank_genes_groups(adata, groupby="leiden", layer="counts")
    >>> sc.get.rank_genes_groups_df(adata, group="0").head()
    """
    m = _matrix.resolve(data, layer=layer, use_raw=use_raw)
    codes, names, _ = group_codes(data, groupby, m.nrows)
    if n_genes is not None and (isinstance(n_genes, bool) or n_genes < 1):
        raise ArgumentError(f"n_genes must be None or at least 1, got {n_genes!r}")
    lfc, padj, nper, _S, _NE = _one_vs_rest(m, codes, len(names), log1p=log1p,
                                            n_threads=n_threads, progress=progress)
    if _matrix.is_anndata(data):
        genes = np.asarray((data.raw.var_names if use_raw else data.var_names), dtype=object)
    elif gene_names is not None:
        genes = np.asarray(gene_names, dtype=object)
        if genes.shape != (m.ncols,):
            raise ArgumentError(f"gene_names has shape {genes.shape}; pass one name per "
                                f"gene ({m.ncols})")
    else:
        genes = np.array([str(j) for j in range(m.ncols)], dtype=object)
    result = _markers_record(lfc, padj, nper, names, genes, n_genes=n_genes,
                            groupby=groupby if isinstance(groupby, str) else "groupby",
                            use_raw=use_raw, layer=layer)
    if not _matrix.is_anndata(data):
        return result
    data.uns[key_added] = result
    return None


def _subsample(codes: np.ndarray, group: int, reference: int | None, max_cells: int,
              seed: int) -> np.ndarray:
    """Membership per cell: 0 for the sampled cells of ``group``, 1 for the sampled
    cells of ``reference`` (None: every other grouped cell), -1 otherwise. Each side
    is a seeded random sample of at most ``max_cells`` cells."""
    rng = np.random.default_rng(seed)
    membership = np.full(codes.size, -1, dtype=np.int32)
    other = (np.flatnonzero((codes >= 0) & (codes != group)) if reference is None
             else np.flatnonzero(codes == reference))
    for side, cells in ((0, np.flatnonzero(codes == group)), (1, other)):
        if cells.size > max_cells:
            cells = rng.choice(cells, size=max_cells, replace=False)
        membership[cells] = side
    return membership


def _two_groups(m: _matrix.Matrix, membership: np.ndarray, *, log1p: bool):
    """(mean_a, mean_b, lfc, n_a, n_b) over the sampled cells only: just those rows
    are taken from the matrix, in cell order."""
    rows = np.flatnonzero(membership >= 0)
    data, indices, indptr = _matrix.rows_csr(m, rows)
    return _accel.subsample_de_rank(data, indptr, indices, rows.size, m.ncols,
                                    membership[rows], lognorm=log1p)


def rank_two_groups(
    data: "AnnData | Any",
    groupby: "str | Any",
    group: Any,
    *,
    reference: Any = "rest",
    max_cells: int = 5_000,
    seed: int = 0,
    layer: str | None = None,
    use_raw: bool = False,
    log1p: bool = True,
    key_added: str = "rank_two_groups",
    gene_names: "Any | None" = None,
) -> "pd.DataFrame":
    """Compare one group with another (or with the rest) on a seeded subsample.

    Each side is a random sample (``numpy.random.default_rng(seed)``) of at most
    ``max_cells`` cells; only the sampled cells are read from the matrix, so the
    cost does not grow with the data set. Per gene: the mean of the (``log1p``)
    values over the sampled cells of each side (cells without a stored entry
    count as 0) and their difference, the fold change.

    Parameters
    ----------
    data
        An AnnData, or a bare cells x genes matrix (SciPy CSR/CSC, NumPy, Dask
        array of CSR chunks, or the on-disk matrix of :func:`korva.read_zarr`, of
        which only the blocks holding sampled cells are read).
    groupby
        The ``adata.obs`` column of groups (categorical), or for a bare matrix a
        pandas Categorical of one label per cell.
    group
        The group to rank.
    reference
        The group it is compared with; ``"rest"`` is every other grouped cell.
    max_cells
        At most this many cells per side.
    seed
        Seed of the subsample.
    layer, use_raw
        Which matrix of an AnnData to read, as in scanpy.
    log1p
        Take ``log1p`` of the values first (they must be counts).
    key_added
        Key of ``adata.uns`` that receives the table's columns and the sample sizes.
    gene_names
        Gene names for a bare matrix (default "0", "1", ...).

    Returns
    -------
    DataFrame indexed by gene, genes by decreasing fold change (ties by gene
    order), with columns ``mean_group``, ``mean_reference`` and
    ``logfoldchange``; ``attrs`` holds ``n_group`` and ``n_reference``. For an
    AnnData the same goes to ``adata.uns[key_added]``.

    Examples
    --------
    >>> import korva
    >>> df = korva.tl.rank_two_groups(adata, "cell_type", "B cell", max_cells=2000)
    >>> df.head()
    """
    import pandas as pd

    if isinstance(max_cells, bool) or not isinstance(max_cells, (int, np.integer)) \
            or max_cells < 1:
        raise ArgumentError(f"max_cells must be a whole number of at least 1, "
                            f"got {max_cells!r}")
    m = _matrix.resolve(data, layer=layer, use_raw=use_raw)
    codes, names, _ = group_codes(data, groupby, m.nrows)
    g = pick_group(names, group, "group")
    ref = None if (isinstance(reference, str) and reference == "rest") \
        else pick_group(names, reference, "reference")
    if ref == g:
        raise ArgumentError(f"reference={reference!r} is the group itself; pass another "
                            "group or 'rest'")
    membership = _subsample(codes, g, ref, int(max_cells), seed)
    if log1p:
        _matrix.check_counts(m)
    mean_a, mean_b, lfc, n_a, n_b = _two_groups(m, membership, log1p=log1p)
    if _matrix.is_anndata(data):
        genes = np.asarray(data.raw.var_names if use_raw else data.var_names, dtype=object)
    elif gene_names is not None:
        genes = np.asarray(gene_names, dtype=object)
    else:
        genes = np.array([str(j) for j in range(m.ncols)], dtype=object)
    order = np.lexsort((np.arange(m.ncols), -lfc))
    df = pd.DataFrame({"mean_group": mean_a[order], "mean_reference": mean_b[order],
                       "logfoldchange": lfc[order]}, index=pd.Index(genes[order], name="gene"))
    df.attrs.update(n_group=int(n_a), n_reference=int(n_b))
    if _matrix.is_anndata(data):
        data.uns[key_added] = {
            "names": genes[order].astype(str), "mean_group": mean_a[order],
            "mean_reference": mean_b[order], "logfoldchange": lfc[order],
            "n_group": int(n_a), "n_reference": int(n_b),
            "params": {"groupby": groupby if isinstance(groupby, str) else "groupby",
                       "group": str(names[g]),
                       "reference": "rest" if ref is None else str(names[ref]),
                       "max_cells": int(max_cells), "seed": int(seed)},
        }
    return df


def viewer_order(
    adata: "AnnData",
    groupby: str,
    *,
    basis: str | None = "X_umap",
    key_added: str = "viewer_order",
) -> None:
    """The position at which a viewer draws or streams each cell.

    Cells go group by group (category order; cells of no group first), and
    inside a group along a Hilbert curve over the 2-D embedding
    ``adata.obsm[basis]`` (its first two columns), so that cells close in the
    embedding are mostly close in the order; remaining ties by cell order.

    Parameters
    ----------
    adata
        The AnnData.
    groupby
        Categorical column of ``adata.obs`` holding the groups.
    basis
        Key of ``adata.obsm`` with the embedding; None orders by group only.
    key_added
        Column of ``adata.obs`` that receives the positions.

    Returns
    -------
    None. ``adata.obs[key_added]`` holds, per cell, its 0-based position in the
    drawing order (a permutation of 0 .. n_cells - 1; sort by it to draw).

    Examples
    --------
    >>> import korva
    >>> korva.tl.viewer_order(adata, "leiden", basis="X_umap")
    >>> drawn = adata[adata.obs["viewer_order"].argsort()]
    """
    if not _matrix.is_anndata(adata):
        raise ArgumentError(f"adata must be an AnnData, not {type(adata).__name__}")
    codes, _names, _ = group_codes(adata, groupby, adata.n_obs)
    emb = None
    if basis is not None:
        if basis not in adata.obsm:
            have = ", ".join(map(str, adata.obsm.keys())) or "none"
            raise ArgumentError(f"basis={basis!r} is not in adata.obsm (obsm: {have}); "
                                "pass another key or basis=None")
        emb = np.asarray(adata.obsm[basis])
        if emb.ndim != 2 or emb.shape[1] < 2:
            raise ArgumentError(f"adata.obsm[{basis!r}] has shape {emb.shape}; it needs two "
                                "coordinates per cell")
        emb = emb[:, :2]
    adata.obs[key_added] = _accel.viewer_cell_order(codes, emb)
