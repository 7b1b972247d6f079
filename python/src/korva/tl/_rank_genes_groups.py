"""Markers of every group against the rest of the cells."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from .. import _accel
from .._compute import Matrix, gene_labels, group_codes, is_anndata, resolve
from .._docs import doc_params
from .._errors import ArgumentError
from ._ranking import markers_record

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["rank_genes_groups"]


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


@doc_params()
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
    {data}
    {groupby}
    key_added
        Key of ``adata.uns`` that receives the result.
    {layer_use_raw}
    log1p
        Take ``log1p`` of the values first (they must be counts).
    n_genes
        Genes kept per group, strongest first (default: all).
    {n_threads}
    {gene_names}
    {progress}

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
    m = resolve(data, layer=layer, use_raw=use_raw)
    codes, names, _ = group_codes(data, groupby, m.nrows)
    if n_genes is not None and (isinstance(n_genes, bool) or n_genes < 1):
        raise ArgumentError(f"n_genes must be None or at least 1, got {n_genes!r}")
    genes = gene_labels(data, m.ncols, use_raw=use_raw, gene_names=gene_names)
    lfc, marker_score, group_sizes, _, _ = one_vs_rest(m, codes, len(names), log1p=log1p,
                                                       n_threads=n_threads, progress=progress)
    result = markers_record(lfc, marker_score, group_sizes, names, genes, n_genes=n_genes,
                            groupby=groupby if isinstance(groupby, str) else "groupby",
                            use_raw=use_raw, layer=layer)
    if not is_anndata(data):
        return result
    data.uns[key_added] = result
    return None
