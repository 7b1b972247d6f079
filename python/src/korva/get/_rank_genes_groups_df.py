"""The markers of ``rank_genes_groups`` as one table (scanpy's ``rank_genes_groups_df``)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Iterable

import numpy as np

from .._errors import ArgumentError

if TYPE_CHECKING:
    import pandas as pd
    from anndata import AnnData

__all__ = ["rank_genes_groups_df"]


class MissingKeyError(ArgumentError, KeyError):
    """A name the result does not hold: scanpy raises KeyError, korva's errors are
    ValueErrors; this is both, and its message reads as written."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


def rank_genes_groups_df(
    adata: "AnnData",
    group: str | Iterable[str] | None,
    *,
    key: str = "rank_genes_groups",
    pval_cutoff: float | None = None,
    log2fc_min: float | None = None,
    log2fc_max: float | None = None,
    gene_symbols: str | None = None,
) -> "pd.DataFrame":
    """The genes ranked by ``rank_genes_groups`` (korva's or scanpy's) as a
    DataFrame, as ``scanpy.get.rank_genes_groups_df`` gives it.

    Parameters
    ----------
    adata
        The AnnData holding the result in ``adata.uns[key]``.
    group
        A tested group, a list of them, or None: every tested group.
    key
        The ``adata.uns`` key of the result.
    pval_cutoff
        Keep the rows whose adjusted p-value is below it (none of a
        ``"marker_score"`` result, whose p-values are NaN).
    log2fc_min, log2fc_max
        Keep the rows whose log2 fold change is above ``log2fc_min`` / below
        ``log2fc_max``.
    gene_symbols
        An ``adata.var`` column added to the table, matched by gene name.

    Returns
    -------
    One row per group and ranked gene, each group's genes in rank order, the
    groups in the order given: ``group`` (categorical; left out for a single
    group), ``names``, ``scores``, ``logfoldchanges``, ``pvals``,
    ``pvals_adj`` (of a ``"logreg"`` result ``names`` and ``scores`` only), the
    ``gene_symbols`` column, and with ``pts`` in the result ``pct_nz_group``
    and, against the rest, ``pct_nz_reference``. The filters apply to every
    method but ``"logreg"``, as in scanpy, which also leaves ``group`` as text
    instead of categorical when the result holds ``pts``.

    Examples
    --------
    >>> import korva, scanpy as sc
    >>> adata = sc.datasets.pbmc68k_reduced()
    >>> korva.tl.rank_genes_groups(adata, "bulk_labels")
    >>> korva.get.rank_genes_groups_df(adata, "CD14+ Monocyte", pval_cutoff=0.01).head()
    """
    import pandas as pd

    if key not in adata.uns:
        raise MissingKeyError(f"adata.uns has no {key!r}: run korva.tl.rank_genes_groups "
                              "first, or pass key= naming its result")
    result = adata.uns[key]
    tested = list(result["names"].dtype.names)
    groups = tested if group is None else [group] if isinstance(group, str) else list(group)
    missing = [g for g in groups if g not in tested]
    if missing:
        raise MissingKeyError(f"group {', '.join(map(repr, missing))} is not among the "
                              f"groups of adata.uns[{key!r}]: {', '.join(map(repr, tested))}")
    if gene_symbols is not None and gene_symbols not in adata.var.columns:
        raise MissingKeyError(f"gene_symbols={gene_symbols!r} is not a column of adata.var")
    method = result["params"]["method"]
    fields = ["names", "scores"] if method == "logreg" else \
        ["names", "scores", "logfoldchanges", "pvals", "pvals_adj"]

    per_group = len(result["names"])
    labels = np.repeat(np.array(groups, dtype=object), per_group)
    table = {"group": pd.Categorical(labels, categories=groups)}
    for field in fields:
        table[field] = np.concatenate([np.asarray(result[field][g]) for g in groups]) \
            if groups else np.zeros(0, dtype=result[field].dtype[0])
    keep = np.ones(labels.size, dtype=bool)
    if method != "logreg":
        with np.errstate(invalid="ignore"):
            if pval_cutoff is not None:
                keep &= table["pvals_adj"] < pval_cutoff
            if log2fc_min is not None:
                keep &= table["logfoldchanges"] > log2fc_min
            if log2fc_max is not None:
                keep &= table["logfoldchanges"] < log2fc_max
    # Filtered as a frame, so that an empty table keeps the columns' dtypes.
    frame = pd.DataFrame(table)[keep].copy()
    if gene_symbols is not None:
        frame = frame.join(adata.var[gene_symbols], on="names")
    if "pts" in result:
        codes = frame["group"].cat.codes.to_numpy()
        found = np.ones(len(frame), dtype=bool)
        for pts, column in (("pts", "pct_nz_group"), ("pts_rest", "pct_nz_reference")):
            if pts in result:
                share = result[pts]
                at = share.index.get_indexer(frame["names"])
                found &= at >= 0
                values = np.stack([share[g].to_numpy() for g in groups], axis=1)
                frame[column] = values[at, codes] if len(frame) else values[:0, 0]
        # As scanpy's merge with the shares: rows of genes they do not hold go,
        # and the groups of a table with rows are left as text.
        frame = frame[found].copy()
        if len(frame):
            frame["group"] = pd.Series(frame["group"].to_numpy(dtype=object),
                                       index=frame.index)
    if len(groups) == 1:
        frame = frame.drop(columns="group")
    return frame.reset_index(drop=True)
