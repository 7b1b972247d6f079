"""The kNN graph and its fuzzy connectivities (scanpy's ``pp.neighbors``, method
"umap").

The neighbours are found as scanpy finds them: exactly below its threshold
(8192 cells for the euclidean metric, 4096 for others), else by pynndescent with
the trees and iterations scanpy asks for. The connectivities are umap-learn's
fuzzy simplicial set, computed here in NumPy/SciPy from its definition (the
smooth-kNN bandwidths by a binary search run for every cell at once, then the
fuzzy union w + w^T - w * w^T), with the float32 rounding umap-learn's kernels
use, so the weights do not depend on one umap-learn release's internals.
"""

from __future__ import annotations

import warnings
from types import MappingProxyType
from typing import Any, Mapping

import numpy as np

from .._compute import is_anndata
from .._errors import ArgumentError

__all__ = ["neighbors", "knn", "neighbour_graph", "fuzzy_simplicial_set"]

#: scanpy searches exactly below this many cells (euclidean), else below EXACT_BELOW.
EXACT_BELOW_EUCLIDEAN = 8192
EXACT_BELOW = 4096
#: umap-learn's smooth-kNN constants.
SMOOTH_K_TOLERANCE = 1e-5
MIN_K_DIST_SCALE = 1e-3
SEARCH_ITERATIONS = 64


def knn(points, n_neighbors: int, seed: int = 0, *, metric: str = "euclidean",
        metric_kwds: Mapping[str, Any] | None = None, transformer: str | None = None):
    """(indices int64, distances) of each point's ``n_neighbors`` nearest points,
    itself first: exact below scanpy's threshold (or with transformer="sklearn"),
    else pynndescent's graph with scanpy's trees and iterations."""
    import scipy.sparse as sp

    n = points.shape[0]
    k = min(n_neighbors, n)
    metric_kwds = dict(metric_kwds or {})
    exact = transformer == "sklearn" or (transformer is None and (
        (metric == "euclidean" and n < EXACT_BELOW_EUCLIDEAN) or n < EXACT_BELOW))
    if exact:
        if metric == "euclidean" and not sp.issparse(points):
            from scipy.spatial import cKDTree

            dist, idx = cKDTree(np.asarray(points, dtype=np.float64)).query(points, k=k)
        else:
            from sklearn.neighbors import NearestNeighbors

            nn = NearestNeighbors(n_neighbors=k, algorithm="brute", metric=metric,
                                  metric_params=metric_kwds or None)
            dist, idx = nn.fit(points).kneighbors(points)
        dist, idx = dist.reshape(n, k).astype(np.float64), idx.reshape(n, k)
    else:
        from pynndescent import NNDescent

        extra = {} if transformer is not None else dict(
            n_trees=min(64, 5 + round(n ** 0.5 / 20.0)), n_iters=max(5, round(np.log2(n))))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # pynndescent's notes on threads and seeds
            index = NNDescent(points, n_neighbors=min(k + 1, n), metric=metric,
                              metric_kwds=metric_kwds, random_state=seed, low_memory=True,
                              n_jobs=-1, verbose=False, **extra)
            idx, dist = index.neighbor_graph
        dist = dist.astype(np.float32)
    # A point that ties with itself (duplicates) may not come first: put it first.
    for i in np.flatnonzero(idx[:, 0] != np.arange(n)):
        j = np.flatnonzero(idx[i] == i)
        if j.size:
            idx[i, [0, j[0]]] = idx[i, [j[0], 0]]
            dist[i, [0, j[0]]] = dist[i, [j[0], 0]]
        else:
            idx[i, 1:] = idx[i, :-1].copy()
            dist[i, 1:] = dist[i, :-1].copy()
            idx[i, 0] = i
        dist[i, 0] = 0.0
    return idx[:, :k].astype(np.int64), dist[:, :k]


def _smooth_knn_dist(dist: np.ndarray, k: float, local_connectivity: float = 1.0):
    """(sigma, rho) per cell, umap-learn's smooth_knn_dist: rho the distance to the
    nearest neighbour at a nonzero distance; sigma such that
    sum_j exp(-(d_j - rho) / sigma) over the neighbours (the cell itself left out)
    is log2(k), found by a binary search run for every cell at once, in the
    float32 steps umap-learn takes."""
    f32 = np.float32
    dist = np.asarray(dist, dtype=f32)
    n = dist.shape[0]
    target = np.log2(k)
    finite = np.isfinite(dist)
    mean_all = dist[finite].mean(dtype=np.float64) if finite.any() else 0.0
    positive = finite & (dist > 0)
    npos = positive.sum(axis=1)
    # The nonzero finite distances of each row, in their order, left-aligned.
    order = np.argsort(~positive, axis=1, kind="stable")
    nonzero = np.take_along_axis(np.where(positive, dist, f32(0)), order, axis=1)
    rho = np.zeros(n, dtype=f32)
    index = int(np.floor(local_connectivity))
    interpolation = local_connectivity - index
    enough = npos >= local_connectivity
    if index > 0:
        r = nonzero[:, index - 1].copy()
        if interpolation > SMOOTH_K_TOLERANCE and nonzero.shape[1] > index:
            r = r + f32(interpolation) * (nonzero[:, index] - nonzero[:, index - 1])
    else:
        r = f32(interpolation) * nonzero[:, 0]
    rho[enough] = r[enough]
    some = ~enough & (npos > 0)
    rho[some] = nonzero[some].max(axis=1)

    fmax = np.finfo(np.float64).max
    lo = np.zeros(n, dtype=f32)
    hi = np.full(n, np.inf, dtype=f32)        # NPY_FLOATMAX rounded to float32
    mid = np.ones(n, dtype=f32)
    active = np.ones(n, dtype=bool)
    d = dist[:, 1:] - rho[:, None]
    for _ in range(SEARCH_ITERATIONS):
        rows = np.flatnonzero(active)
        if rows.size == 0:
            break
        dr, m = d[rows], mid[rows]
        psum = np.zeros(rows.size, dtype=f32)
        for j in range(dr.shape[1]):
            col = dr[:, j]
            with np.errstate(over="ignore", invalid="ignore"):
                term = np.where(col > 0, np.exp(-(col / m)), f32(1))
            psum = psum + term
        done = np.abs(psum.astype(np.float64) - target) < SMOOTH_K_TOLERANCE
        above = ~done & (psum > target)
        below = ~done & ~above
        r_above, r_below = rows[above], rows[below]
        hi[r_above] = mid[r_above]
        mid[r_above] = ((lo[r_above].astype(np.float64) + hi[r_above]) / 2.0).astype(f32)
        lo[r_below] = mid[r_below]
        unbounded = hi[r_below] >= fmax
        doubled, halved = r_below[unbounded], r_below[~unbounded]
        mid[doubled] = mid[doubled] * f32(2)
        mid[halved] = ((lo[halved].astype(np.float64) + hi[halved]) / 2.0).astype(f32)
        active[rows[done]] = False
    sigma = mid.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)   # rows of no finite distance
        mean_row = np.where(finite, dist, 0).sum(axis=1, dtype=np.float64) / finite.sum(axis=1)
    floor = np.where(rho > 0, MIN_K_DIST_SCALE * mean_row, MIN_K_DIST_SCALE * mean_all)
    low = sigma < floor
    sigma[low] = floor[low].astype(f32)
    return sigma, rho


def fuzzy_simplicial_set(idx: np.ndarray, dist: np.ndarray, *, set_op_mix_ratio: float = 1.0,
                         local_connectivity: float = 1.0):
    """umap-learn's fuzzy simplicial set of a kNN graph (each cell first among its
    own neighbours): float32 CSR, sorted indices, no stored zeros."""
    import scipy.sparse as sp

    n, k = idx.shape
    dist = np.asarray(dist, dtype=np.float32)
    sigma, rho = _smooth_knn_dist(dist, float(k), local_connectivity)
    gap = dist - rho[:, None]
    with np.errstate(over="ignore", divide="ignore", invalid="ignore"):
        vals = np.exp(-(gap / sigma[:, None])).astype(np.float32)
    vals[(gap <= 0) | (sigma[:, None] == 0)] = 1.0
    vals[idx == np.arange(n)[:, None]] = 0.0
    vals[idx == -1] = 0.0
    cols = np.where(idx == -1, 0, idx)
    w = sp.csr_matrix((vals.ravel(), cols.ravel(), np.arange(0, n * k + 1, k)), shape=(n, n))
    w.sum_duplicates()
    w.eliminate_zeros()
    wt = w.T.tocsr()
    prod = w.multiply(wt)
    if set_op_mix_ratio == 1.0:
        out = w + wt - prod
    elif set_op_mix_ratio == 0.0:
        out = prod
    else:
        out = set_op_mix_ratio * (w + wt - prod) + (1.0 - set_op_mix_ratio) * prod
    out = sp.csr_matrix(out, dtype=np.float32)
    out.eliminate_zeros()
    out.sort_indices()
    return out


def neighbour_graph(idx: np.ndarray, dist: np.ndarray):
    """(distances, connectivities) as scanpy's ``pp.neighbors`` stores them: the
    distances to the k - 1 nearest other cells (float64, nearest first), and the
    fuzzy simplicial set of the kNN (method "umap")."""
    import scipy.sparse as sp

    n, k = idx.shape
    indptr = np.arange(0, n * (k - 1) + 1, k - 1)
    distances = sp.csr_matrix((dist[:, 1:].astype(np.float64).ravel(),
                               idx[:, 1:].ravel().copy(), indptr), shape=(n, n))
    return distances, fuzzy_simplicial_set(idx, dist)


def _representation(adata, use_rep, n_pcs):
    """scanpy's choice: X with at most 50 genes, else obsm["X_pca"] (its first n_pcs),
    computed by pp.pca with a warning when missing; use_rep names one."""
    from ._pca import N_PCS, pca

    if use_rep is None and n_pcs == 0:
        use_rep = "X"
    if use_rep is None:
        if adata.n_vars <= N_PCS:
            return adata.X
        key = next((k for k in ("pca", "X_pca") if k in adata.obsm), None)
        if key is None:
            warnings.warn(f"You’re trying to run this on {adata.n_vars} dimensions of `.X`, "
                          "if you really want this, set `use_rep='X'`. Falling back to "
                          "preprocessing with `pp.pca` and default params.", UserWarning,
                          stacklevel=3)
            pca(adata, n_comps=n_pcs if n_pcs is not None else N_PCS)
            key = "X_pca"
        if n_pcs is not None and n_pcs > adata.obsm[key].shape[1]:
            raise ArgumentError(f"`{key}` does not have enough PCs ({adata.obsm[key].shape[1]}"
                                f" < n_pcs={n_pcs}); rerun pp.pca with a larger n_comps")
        return adata.obsm[key][:, :n_pcs]
    if use_rep in adata.obsm:
        rep = adata.obsm[use_rep]
        if n_pcs is not None:
            if n_pcs > rep.shape[1]:
                raise ArgumentError(f"obsm[{use_rep!r}] has {rep.shape[1]} dimensions, fewer "
                                    f"than n_pcs={n_pcs}; lower n_pcs")
            rep = rep[:, :n_pcs]
        return rep
    if use_rep == "X":
        return adata.X
    raise ArgumentError(f"use_rep={use_rep!r} is not in adata.obsm (keys: "
                        f"{', '.join(adata.obsm.keys()) or 'none'}); compute it first")


def neighbors(adata, n_neighbors: int = 15, n_pcs: int | None = None, *,
              use_rep: str | None = None, knn: bool = True, method: str = "umap",
              transformer: str | None = None, metric: str = "euclidean",
              metric_kwds: Mapping[str, Any] = MappingProxyType({}), random_state=0,
              key_added: str | None = None, copy: bool = False):
    """The neighbourhood graph of the cells, as scanpy's ``pp.neighbors`` (method
    "umap"): ``obsp["distances"]`` (distances to the n_neighbors - 1 nearest other
    cells), ``obsp["connectivities"]`` (umap-learn's fuzzy simplicial set) and
    ``uns["neighbors"]``.

    Parameters
    ----------
    adata
        The AnnData; the cells' representation is ``obsm["X_pca"]`` (X with at most
        50 genes), as in scanpy, or ``obsm[use_rep]``.
    n_neighbors
        Neighbours of each cell, itself included (1 + n_obs // 2 when it exceeds
        the cells, as scanpy).
    n_pcs
        First components of the representation used.
    use_rep
        A key of ``obsm``, or "X".
    knn, method
        True and "umap" (the only graph computed here).
    transformer
        None (exact below 8192 cells with the euclidean metric, 4096 otherwise, else
        pynndescent), "sklearn" (exact) or "pynndescent".
    metric, metric_kwds
        The distance, a name scikit-learn and pynndescent know, and its options.
    random_state
        Seed of pynndescent's search.
    key_added
        Store under ``uns[key_added]``, ``obsp[key_added + "_distances"]`` and
        ``obsp[key_added + "_connectivities"]``.
    copy
        Return a modified copy.
    """
    if not is_anndata(adata):
        raise ArgumentError(f"neighbors takes an AnnData, not {type(adata).__name__}; wrap "
                            "the matrix with anndata.AnnData(X)")
    if method not in ("umap", "gauss", "jaccard", "rapids"):
        raise ArgumentError(f"method={method!r} must be one of ('umap', 'gauss', 'jaccard', "
                            "'rapids')")
    if method != "umap":
        raise ArgumentError(f"method={method!r} is not computed by korva; pass method='umap'")
    if not knn:
        raise ArgumentError("method='umap' only with knn=True; pass knn=True")
    if transformer not in (None, "sklearn", "pynndescent"):
        raise ArgumentError(f"transformer={transformer!r}: korva takes None, 'sklearn' or "
                            "'pynndescent'")
    if not callable(metric) and not isinstance(metric, str):
        raise ArgumentError(f"metric must be a name such as 'euclidean', got {metric!r}")
    if isinstance(n_neighbors, bool) or not isinstance(n_neighbors, (int, np.integer)) \
            or n_neighbors < 2:
        raise ArgumentError(f"n_neighbors={n_neighbors!r} must be an integer of at least 2 "
                            "(the cell itself and one neighbour)")
    adata = adata.copy() if copy else adata
    n = adata.n_obs
    if n < 2:
        raise ArgumentError(f"neighbors needs at least 2 cells, adata has {n}")
    if n_neighbors > n:
        n_neighbors = 1 + int(0.5 * n)
    x = _representation(adata, use_rep, n_pcs)
    seed = random_state if isinstance(random_state, (int, np.integer)) else None
    idx, dist = knn_search(x, int(n_neighbors), seed, metric=metric, metric_kwds=metric_kwds,
                           transformer=transformer)
    distances, connectivities = neighbour_graph(idx, dist)
    params: dict[str, Any] = dict(n_neighbors=int(n_neighbors), method=method,
                                  random_state=random_state, metric=metric)
    if metric_kwds:
        params["metric_kwds"] = dict(metric_kwds)
    if use_rep is not None:
        params["use_rep"] = use_rep
    if n_pcs is not None:
        params["n_pcs"] = n_pcs
    if key_added is None:
        key_added, dkey, ckey = "neighbors", "distances", "connectivities"
    else:
        dkey, ckey = f"{key_added}_distances", f"{key_added}_connectivities"
    adata.uns[key_added] = dict(connectivities_key=ckey, distances_key=dkey, params=params)
    adata.obsp[dkey] = distances
    adata.obsp[ckey] = connectivities
    return adata if copy else None


knn_search = knn
