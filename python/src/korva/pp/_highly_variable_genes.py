"""Highly variable genes by an overdispersion score against the trend of all genes."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from .. import _native
from .._compute import Matrix, is_anndata, resolve
from .._docs import doc_params
from .._errors import ArgumentError

if TYPE_CHECKING:
    import pandas as pd
    from anndata import AnnData

__all__ = ["highly_variable_genes"]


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


@doc_params()
def highly_variable_genes(
    data: "AnnData | Any",
    *,
    n_top_genes: int = 2000,
    layer: str | None = None,
    use_raw: bool = False,
    log1p: bool = True,
    n_threads: int = 0,
    inplace: bool = True,
    progress: bool = False,
) -> "pd.DataFrame | None":
    """Score every gene by how far its variance exceeds that of genes of its mean.

    Per gene, the mean and sample variance (divisor ``n_cells - 1``) over all cells
    of ``log1p`` of the counts (cells without a stored entry count as 0), then an
    overdispersion score: the negative log of the upper-tail probability of an
    F test of the gene's variance against the LOWESS trend of log variance on
    log mean over all genes (about ``ln 2`` on the trend, large above it, 0 for
    genes that cannot be scored). The ``n_top_genes`` genes of highest score are
    flagged highly variable. This is the score of the ``korva`` command.

    Parameters
    ----------
    {data}
    n_top_genes
        How many genes to flag in ``highly_variable`` (all when larger than the
        number of genes).
    {layer_use_raw}
    log1p
        Take ``log1p`` of the values first (they must be counts: non-negative).
        Pass ``False`` for values already log-transformed.
    {n_threads}
    inplace
        Write to ``adata.var`` (AnnData input) and return None; otherwise return
        the table. A bare matrix always returns the table.
    {progress}

    Returns
    -------
    None, or a DataFrame with one row per gene. Columns (also the ``adata.var``
    columns written): ``means``, ``variances`` (as scanpy names them),
    ``n_stored`` (stored entries), ``overdispersion`` (the score),
    ``overdispersion_rank`` (0 = highest score; ties by gene order) and
    ``highly_variable``. ``adata.uns['hvg']`` records ``{'flavor': 'korva'}``.

    Examples
    --------
    >>> import korva
    >>> korva.pp.highly_variable_genes(adata, n_top_genes=2000, layer="counts")
    >>> adata.var.sort_values("overdispersion_rank").head()
    """
    import pandas as pd

    if isinstance(n_top_genes, bool) or not isinstance(n_top_genes, (int, np.integer)) \
            or n_top_genes < 1:
        raise ArgumentError(f"n_top_genes must be a whole number of at least 1, "
                            f"got {n_top_genes!r}")
    m = resolve(data, layer=layer, use_raw=use_raw)
    if inplace and use_raw and data.raw.n_vars != data.n_vars:
        raise ArgumentError(f"use_raw=True: adata.raw has {data.raw.n_vars} genes and adata "
                            f"{data.n_vars}; pass inplace=False to get the table")
    mean, var, nnz, score, rank = _gene_stats(m, log1p=log1p, n_threads=n_threads,
                                              progress=progress)
    table = pd.DataFrame({
        "means": mean,
        "variances": var,
        "n_stored": nnz,
        "overdispersion": score,
        "overdispersion_rank": rank,
        "highly_variable": rank < int(n_top_genes),
    })
    if not is_anndata(data):
        return table
    genes = data.raw.var_names if use_raw else data.var_names
    table.index = genes
    if not inplace:
        return table
    for col in table.columns:
        data.var[col] = table[col].to_numpy()
    data.uns["hvg"] = {"flavor": "korva"}
    return None
