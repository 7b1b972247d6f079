"""The UMAP embedding of the neighbourhood graph (scanpy's ``tl.umap``): the layout
is umap-learn's simplicial_set_embedding, called with scanpy's arguments."""

from __future__ import annotations

import warnings

import numpy as np

from .._compute import is_anndata
from .._errors import ArgumentError

__all__ = ["umap", "umap_layout"]


def umap_layout(points, connectivities, seed=0, min_dist: float = 0.5, spread: float = 1.0,
                *, n_components: int = 2, n_epochs: int | None = None, alpha: float = 1.0,
                gamma: float = 1.0, negative_sample_rate: int = 5, init="spectral",
                a: float | None = None, b: float | None = None, metric: str = "euclidean",
                metric_kwds=None):
    """(cells x n_components UMAP coordinates, (a, b)) from the graph, as scanpy's
    ``tl.umap`` makes them (spectral start, 500 epochs up to 10,000 cells and 200
    above unless ``n_epochs``); ``seed`` an int or a RandomState."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from umap.umap_ import find_ab_params, simplicial_set_embedding

    if a is None or b is None:
        a, b = find_ab_params(spread, min_dist)
    n = connectivities.shape[0]
    if n_epochs is None:
        n_epochs = 500 if n <= 10_000 else 200
    rng = seed if isinstance(seed, np.random.RandomState) else np.random.RandomState(seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # umap-learn's notes on threads and seeds
        coords, _ = simplicial_set_embedding(
            data=points, graph=connectivities.tocoo(copy=True), n_components=n_components,
            initial_alpha=alpha, a=a, b=b, gamma=gamma,
            negative_sample_rate=negative_sample_rate, n_epochs=n_epochs, init=init,
            random_state=rng, metric=metric, metric_kwds=dict(metric_kwds or {}),
            densmap=False, densmap_kwds={}, output_dens=False, verbose=False)
    return np.ascontiguousarray(coords, dtype=np.float32), (a, b)


def umap(adata, *, min_dist: float = 0.5, spread: float = 1.0, n_components: int = 2,
         maxiter: int | None = None, alpha: float = 1.0, gamma: float = 1.0,
         negative_sample_rate: int = 5, init_pos="spectral", random_state=0,
         a: float | None = None, b: float | None = None, method: str = "umap",
         key_added: str | None = None, neighbors_key: str = "neighbors", copy: bool = False):
    """UMAP coordinates of the cells from ``pp.neighbors``' graph, as scanpy's
    ``tl.umap``: ``obsm["X_umap"]`` and ``uns["umap"]["params"]`` (a, b, and
    random_state when not 0). ``init_pos``: "spectral", "random", a key of obsm
    or an array; ``maxiter``: epochs (500 up to 10,000 cells, else 200)."""
    from ..pp._neighbors import _representation

    if not is_anndata(adata):
        raise ArgumentError(f"umap takes an AnnData, not {type(adata).__name__}")
    if method != "umap":
        raise ArgumentError(f"method={method!r} is not computed by korva; pass method='umap'")
    if neighbors_key is None:
        neighbors_key = "neighbors"
    if neighbors_key not in adata.uns:
        raise ArgumentError(f"Did not find .uns[{neighbors_key!r}]; run pp.neighbors first")
    adata = adata.copy() if copy else adata
    neighbors = adata.uns[neighbors_key]
    conn = adata.obsp[neighbors["connectivities_key"]]
    key_obsm, key_uns = ("X_umap", "umap") if key_added is None else (key_added,) * 2
    if isinstance(init_pos, str) and init_pos in adata.obsm:
        init = np.asarray(adata.obsm[init_pos], dtype=np.float32)
    elif isinstance(init_pos, str) and init_pos == "paga":
        raise ArgumentError("init_pos='paga' needs scanpy's PAGA, which korva does not compute")
    else:
        init = init_pos if not hasattr(init_pos, "dtype") else np.asarray(init_pos, np.float32)
    params = neighbors.get("params", {})
    x = _representation(adata, params.get("use_rep"), params.get("n_pcs"))
    coords, (a, b) = umap_layout(
        x, conn, random_state, min_dist, spread, n_components=n_components, n_epochs=maxiter,
        alpha=alpha, gamma=gamma, negative_sample_rate=negative_sample_rate, init=init, a=a,
        b=b, metric=params.get("metric", "euclidean"), metric_kwds=params.get("metric_kwds"))
    adata.uns[key_uns] = dict(params=dict(a=a, b=b))
    if not (isinstance(random_state, (int, np.integer)) and random_state == 0):
        adata.uns[key_uns]["params"]["random_state"] = random_state
    adata.obsm[key_obsm] = coords
    return adata if copy else None
