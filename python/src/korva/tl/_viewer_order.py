"""The order in which a viewer draws or streams cells."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from .. import _accel
from .._compute import group_codes, is_anndata
from .._docs import doc_params
from .._errors import ArgumentError

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["viewer_order"]


@doc_params(groupby="""\
groupby
    Column of ``adata.obs`` holding the groups: a categorical's categories, or
    labels of another type (strings, numbers) grouped as
    ``pandas.Categorical(labels)`` groups them, the sorted distinct labels.""")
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
    {groupby}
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
    if not is_anndata(adata):
        raise ArgumentError(f"adata must be an AnnData, not {type(adata).__name__}")
    codes, _names, _ = group_codes(adata, groupby, adata.n_obs)
    embedding = None
    if basis is not None:
        if basis not in adata.obsm:
            have = ", ".join(map(str, adata.obsm.keys())) or "none"
            raise ArgumentError(f"basis={basis!r} is not in adata.obsm (obsm: {have}); "
                                "pass another key or basis=None")
        embedding = np.asarray(adata.obsm[basis])
        if embedding.ndim != 2 or embedding.shape[1] < 2:
            raise ArgumentError(f"adata.obsm[{basis!r}] has shape {embedding.shape}; it needs "
                                "two coordinates per cell")
        embedding = embedding[:, :2]
    adata.obs[key_added] = _accel.viewer_cell_order(codes, embedding)
