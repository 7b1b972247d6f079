"""The UMAP embedding of the neighbourhood graph (scanpy's ``tl.umap``): umap-learn's
method with scanpy's arguments. The starting layout is umap-learn's (its spectral
layout of the graph, scaled with a little noise, as its simplicial_set_embedding
makes it); the optimisation runs in korva's native kernel (``_native.umap_layout``),
umap-learn's optimiser on every core, deterministic for a seed whatever the
thread count."""

from __future__ import annotations

import inspect
import warnings

import numpy as np

from .. import _native
from .._compute import is_anndata
from .._errors import ArgumentError

__all__ = ["umap", "umap_layout"]

#: umap-learn's bounds of its random seeds.
_INT32 = np.iinfo(np.int32)


#: From this many cells on, a connected graph's spectral start is computed here
#: with LANCZOS_VECTORS Lanczos vectors; umap-learn keeps sqrt(n) of them
#: (316 at 100,000 cells: 15 s and 250 MB there, against 2.6 s for the same
#: eigenvectors with 32).
OWN_SPECTRAL_FROM = 10_000
LANCZOS_VECTORS = 32


def _spectral_start(points, graph, dim: int, rng, metric, metric_kwds):
    """umap-learn's spectral layout: the eigenvectors of the normalised Laplacian
    I - D^-1/2 A D^-1/2 of the 2nd to (dim + 1)-th smallest eigenvalues (ARPACK,
    umap-learn's tolerance and start), with fewer Lanczos vectors for a large
    connected graph; a small or disconnected graph goes to umap-learn itself
    (its layout of the components)."""
    import scipy.sparse as sp
    from scipy.sparse.csgraph import connected_components
    from scipy.sparse.linalg import ArpackError, eigsh

    n = graph.shape[0]
    k = dim + 1
    if n < OWN_SPECTRAL_FROM or connected_components(graph)[0] > 1:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            from umap.spectral import spectral_layout
        extra = ({"compatibility_layout": True}
                 if "compatibility_layout" in inspect.signature(spectral_layout).parameters
                 else {})
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # umap-learn's notes on disconnected graphs
            return spectral_layout(points, graph, dim, rng, metric=metric,
                                   metric_kwds=metric_kwds, **extra)
    sqrt_deg = np.sqrt(np.asarray(graph.sum(axis=0), dtype=np.float64).ravel())
    scale = sp.diags(1.0 / sqrt_deg)
    laplacian = (sp.identity(n, format="csr") - scale @ sp.csr_matrix(graph) @ scale).tocsr()
    # umap-learn draws a start for LOBPCG even when ARPACK runs: the same draws
    # keep the RandomState where umap-learn leaves it.
    rng.normal(size=(n, k))
    try:
        values, vectors = eigsh(laplacian, k, which="SM", ncv=min(n, max(2 * k + 1,
                                                                          LANCZOS_VECTORS)),
                                tol=1e-4, v0=np.ones(n), maxiter=n * 5)
    except ArpackError:
        warnings.warn("Spectral initialisation failed (the eigensolver did not converge); "
                      "falling back to a random start, as umap-learn does", UserWarning,
                      stacklevel=4)
        return rng.uniform(low=-10.0, high=10.0, size=(n, dim))
    return vectors[:, np.argsort(values)[1:k]]


def _starting_layout(points, graph, n_components: int, init, rng, metric, metric_kwds):
    """The layout umap-learn starts from, scaled to [0, 10] on each axis."""
    n = graph.shape[0]
    if isinstance(init, str) and init == "random":
        emb = rng.uniform(low=-10.0, high=10.0, size=(n, n_components)).astype(np.float32)
    elif isinstance(init, str) and init == "spectral":
        emb = _spectral_start(points, graph, n_components, rng, metric, metric_kwds)
        # A little noise against local minima, umap-learn's.
        emb = (emb * (10.0 / np.abs(emb).max())).astype(np.float32)
        emb = emb + rng.normal(scale=0.0001, size=emb.shape).astype(np.float32)
    else:
        emb = np.array(init)
        if emb.ndim != 2 or emb.shape != (n, n_components):
            raise ArgumentError(f"init_pos must be an array of shape ({n}, {n_components}), "
                                f"got shape {emb.shape}")
        if np.unique(emb, axis=0).shape[0] < n:
            # umap-learn's jitter of repeated points, on the scale of the nearest ones.
            from sklearn.neighbors import KDTree

            dist, _ = KDTree(emb).query(emb, k=2)
            emb = emb + rng.normal(scale=0.001 * np.mean(dist[:, 1]),
                                   size=emb.shape).astype(np.float32)
    lo, hi = np.min(emb, 0), np.max(emb, 0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return (10.0 * (emb - lo) / (hi - lo)).astype(np.float32, order="C")


def umap_layout(points, connectivities, seed=0, min_dist: float = 0.5, spread: float = 1.0,
                *, n_components: int = 2, n_epochs: int | None = None, alpha: float = 1.0,
                gamma: float = 1.0, negative_sample_rate: int = 5, init="spectral",
                a: float | None = None, b: float | None = None, metric: str = "euclidean",
                metric_kwds=None, n_threads: int = 0):
    """(cells x n_components UMAP coordinates, (a, b)) from the graph, as scanpy's
    ``tl.umap`` makes them (spectral start, 500 epochs up to 10,000 cells and 200
    above unless ``n_epochs``); ``seed`` an int or a RandomState."""
    import scipy.sparse as sp

    if a is None or b is None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            from umap.umap_ import find_ab_params
        a, b = find_ab_params(spread, min_dist)
    rng = seed if isinstance(seed, np.random.RandomState) else np.random.RandomState(seed)
    graph = sp.coo_matrix(connectivities, dtype=np.float32, copy=True)
    graph.sum_duplicates()
    n = graph.shape[0]
    default_epochs = 500 if n <= 10_000 else 200
    if n_epochs is None:
        n_epochs = default_epochs
    if n_epochs < 0:
        raise ArgumentError(f"maxiter={n_epochs} must not be negative")
    # Edges too weak to be sampled once in the run are dropped, as umap-learn does.
    if graph.nnz:
        graph.data[graph.data < graph.data.max() / float(n_epochs if n_epochs > 10
                                                          else default_epochs)] = 0.0
    graph.eliminate_zeros()
    start = _starting_layout(points, graph, n_components, init, rng, metric,
                             dict(metric_kwds or {}))
    # The optimiser's seed: umap-learn's three draws, so the RandomState moves on as
    # umap-learn moves it.
    d0, d1, d2 = (int(v) for v in rng.randint(_INT32.min, _INT32.max, 3))
    seed64 = ((d0 << 40) ^ (d1 << 20) ^ d2) & 0xFFFF_FFFF_FFFF_FFFF
    csr = graph.tocsr()
    csr.sort_indices()
    coords = _native.umap_layout(csr.data, csr.indices, csr.indptr, start, n_epochs,
                                 float(a), float(b), float(gamma), float(alpha),
                                 float(negative_sample_rate), seed64, n_threads)
    return coords, (a, b)


def umap(adata, *, min_dist: float = 0.5, spread: float = 1.0, n_components: int = 2,
         maxiter: int | None = None, alpha: float = 1.0, gamma: float = 1.0,
         negative_sample_rate: int = 5, init_pos="spectral", random_state=0,
         a: float | None = None, b: float | None = None, method: str = "umap",
         key_added: str | None = None, neighbors_key: str = "neighbors", copy: bool = False,
         n_threads: int = 0):
    """UMAP coordinates of the cells from ``pp.neighbors``' graph, as scanpy's
    ``tl.umap``: ``obsm["X_umap"]`` and ``uns["umap"]["params"]`` (a, b, and
    random_state when not 0). ``init_pos``: "spectral", "random", a key of obsm
    or an array; ``maxiter``: epochs (500 up to 10,000 cells, else 200);
    ``n_threads``: threads of the layout (0: OpenMP's default), the same
    coordinates for every count."""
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
        b=b, metric=params.get("metric", "euclidean"), metric_kwds=params.get("metric_kwds"),
        n_threads=n_threads)
    adata.uns[key_uns] = dict(params=dict(a=a, b=b))
    if not (isinstance(random_state, (int, np.integer)) and random_state == 0):
        adata.uns[key_uns]["params"]["random_state"] = random_state
    adata.obsm[key_obsm] = coords
    return adata if copy else None
