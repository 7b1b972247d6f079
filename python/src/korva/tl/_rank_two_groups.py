"""One group against another (or the rest) on a seeded subsample of cells."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from .. import _accel
from .._compute import (TRANSFORM_OPTION, Matrix, apply_transform, gene_labels, group_codes,
                        is_anndata, pick_group, require_counts, resolve, smallest_stored)
from .._compute._transform import NormalizeLog1p
from .._docs import doc_params
from .._errors import ArgumentError

if TYPE_CHECKING:
    import pandas as pd
    from anndata import AnnData

__all__ = ["rank_two_groups"]


def subsample(codes: np.ndarray, group: int, reference: int | None, max_cells: int,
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


def two_groups(m: Matrix, membership: np.ndarray, *, log1p: bool):
    """(mean_a, mean_b, lfc, n_a, n_b) over the sampled cells only: just those rows
    are taken from the matrix, in cell order."""
    rows = np.flatnonzero(membership >= 0)
    data, indices, indptr = m.rows_csr(rows)
    if log1p:
        # The values log1p is taken of: on disk and on Dask the only ones read.
        require_counts(m.arg, smallest_stored(data), m.log1p_option)
    return _accel.subsample_de_rank(data, indptr, indices, rows.size, m.ncols,
                                    membership[rows], lognorm=log1p)


@doc_params(data="""\
data
    An AnnData, or a bare cells x genes matrix (SciPy CSR/CSC, NumPy, Dask
    array of CSR or NumPy chunks, or the on-disk matrix of :func:`korva.read_zarr`, of
    which only the blocks holding sampled cells are read).""")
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
    transform: "str | NormalizeLog1p | None" = None,
    key_added: str = "rank_two_groups",
    gene_names: "Any | None" = None,
) -> "pd.DataFrame":
    """Compare one group with another (or with the rest) on a seeded subsample.

    Each side is a random sample (``numpy.random.default_rng(seed)``) of at most
    ``max_cells`` cells; only the sampled cells are read from the matrix, so the
    cost does not grow with the data set (``NormalizeLog1p`` also reads every
    cell once for the totals). Per gene: the mean of the values (as
    ``transform`` takes them) over the sampled cells of each side (cells
    without a stored entry count as 0) and their difference, the fold change:
    a log fold change for log-normalised values.

    Parameters
    ----------
    {data}
    {groupby}
    group
        The group to rank.
    reference
        The group it is compared with; ``"rest"`` is every other grouped cell.
    max_cells
        At most this many cells per side.
    seed
        Seed of the subsample.
    {layer_use_raw}
    {transform}
    key_added
        Key of ``adata.uns`` that receives the table's columns and the sample sizes.
    {gene_names}

    Returns
    -------
    DataFrame indexed by gene, genes by decreasing fold change (ties by gene
    order), with columns ``mean_group``, ``mean_reference`` and
    ``logfoldchange``; ``attrs`` holds ``n_group`` and ``n_reference``. For an
    AnnData the same goes to ``adata.uns[key_added]`` (its ``params`` with
    ``transform`` when given).

    Examples
    --------
    >>> import korva
    >>> df = korva.tl.rank_two_groups(adata, "cell_type", "B cell", max_cells=2000)
    >>> df.head()
    >>> korva.tl.rank_two_groups(adata, "cell_type", "B cell", layer="counts",
    ...                          transform=korva.pp.NormalizeLog1p(target_sum=1e4))
    """
    import pandas as pd

    if isinstance(max_cells, bool) or not isinstance(max_cells, (int, np.integer)) \
            or max_cells < 1:
        raise ArgumentError(f"max_cells must be a whole number of at least 1, "
                            f"got {max_cells!r}")
    m = resolve(data, layer=layer, use_raw=use_raw)
    m.log1p_option = TRANSFORM_OPTION
    m, lognorm = apply_transform(m, transform)
    codes, names, _ = group_codes(data, groupby, m.nrows)
    g = pick_group(names, group, "group")
    ref = None if (isinstance(reference, str) and reference == "rest") \
        else pick_group(names, reference, "reference")
    if ref == g:
        raise ArgumentError(f"reference={reference!r} is the group itself; pass another "
                            "group or 'rest'")
    genes = gene_labels(data, m.ncols, use_raw=use_raw, gene_names=gene_names)
    membership = subsample(codes, g, ref, int(max_cells), seed)
    if lognorm:
        m.check_counts()
    mean_a, mean_b, lfc, n_a, n_b = two_groups(m, membership, log1p=lognorm)
    order = np.lexsort((np.arange(m.ncols), -lfc))
    df = pd.DataFrame({"mean_group": mean_a[order], "mean_reference": mean_b[order],
                       "logfoldchange": lfc[order]}, index=pd.Index(genes[order], name="gene"))
    df.attrs.update(n_group=int(n_a), n_reference=int(n_b))
    if is_anndata(data):
        params = {"groupby": groupby if isinstance(groupby, str) else "groupby",
                  "group": str(names[g]),
                  "reference": "rest" if ref is None else str(names[ref]),
                  "max_cells": int(max_cells), "seed": int(seed)}
        if transform is not None:
            # A string, as anndata writes them (rank_genes_groups' params too).
            params["transform"] = transform if isinstance(transform, str) else repr(transform)
        data.uns[key_added] = {
            "names": genes[order].astype(str), "mean_group": mean_a[order],
            "mean_reference": mean_b[order], "logfoldchange": lfc[order],
            "n_group": int(n_a), "n_reference": int(n_b), "params": params,
        }
    return df
