"""korva.pp.neighbors against scanpy's sc.pp.neighbors: the same exact kNN graph
(distances within 1e-6) below scanpy's threshold, umap-learn's fuzzy simplicial
set computed by korva (against umap-learn's own), the same uns and keys; the
pynndescent graph above the threshold; the errors."""

from __future__ import annotations

import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from numpy.testing import assert_allclose, assert_array_equal

import korva
from korva.pp import _neighbors
from references import scanpy_reference

sc = scanpy_reference()
ad = pytest.importorskip("anndata")
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from umap.umap_ import fuzzy_simplicial_set, smooth_knn_dist


@pytest.fixture(scope="module")
def pbmc():
    return sc.datasets.pbmc68k_reduced()


def _umap_weights(idx, dist):
    x = sp.coo_matrix((idx.shape[0], 1))
    w, sigma, rho = fuzzy_simplicial_set(x, idx.shape[1], None, None, knn_indices=idx,
                                         knn_dists=dist)
    return w.tocsr(), sigma, rho


def test_matches_scanpy_on_pbmc68k(pbmc):
    """Below 8192 cells scanpy's search is exact: the same neighbours, distances
    within 1e-6; connectivities of the same edges as umap-learn's within its own
    float32 rounding (see the next test); uns as scanpy writes it."""
    got, want = pbmc.copy(), pbmc.copy()
    sc.pp.neighbors(want)
    assert korva.pp.neighbors(got) is None
    assert got.uns["neighbors"] == want.uns["neighbors"]
    for key in ("distances", "connectivities"):
        g, w = got.obsp[key], want.obsp[key]
        assert g.dtype == w.dtype and g.shape == w.shape and sp.isspmatrix_csr(g)
    gd, wd = got.obsp["distances"], want.obsp["distances"]
    assert_array_equal(gd.indptr, wd.indptr)
    # Nearest first in both; the same set of neighbours per cell (no ties here).
    assert_array_equal(np.sort(gd.indices.reshape(-1, 14), axis=1),
                       np.sort(wd.indices.reshape(-1, 14), axis=1))
    assert_allclose(gd.data, wd.data, rtol=1e-6)
    gc, wc = got.obsp["connectivities"], want.obsp["connectivities"]
    assert_array_equal(gc.indptr, wc.indptr)
    assert_array_equal(gc.indices, wc.indices)
    assert_allclose(gc.data, wc.data, rtol=0, atol=1e-5)
    assert abs(gc - gc.T).max() == 0


@pytest.mark.parametrize("ncells,k,dup", [(700, 15, False), (300, 30, True), (60, 5, False)])
def test_fuzzy_set_against_umap_learn(pbmc, ncells, k, dup):
    """rho exactly; sigma within 1e-6 for all but the few cells whose search stops one
    step apart (umap-learn sums in float32 under fastmath reassociation, which
    moves a sum across its 1e-5 tolerance); the weights of every other cell's
    edges within 1e-6, all within 1e-5. Duplicated cells (distance 0) included."""
    points = pbmc.obsm["X_pca"][:ncells].copy()
    if dup:
        points[10:20] = points[0]
    idx, dist = _neighbors.knn(points, k)
    d32 = dist.astype(np.float32)
    sigma, rho = _neighbors._smooth_knn_dist(d32, float(k))
    u_sigma, u_rho = smooth_knn_dist(d32, float(k), local_connectivity=1.0)
    assert_array_equal(rho, u_rho)
    agree = np.abs(sigma - u_sigma) <= 1e-6 * u_sigma
    assert agree.mean() > 0.97
    assert_allclose(sigma, u_sigma, rtol=2e-5)

    got = _neighbors.fuzzy_simplicial_set(idx, dist)
    want, _, _ = _umap_weights(idx, d32)
    assert got.dtype == np.float32
    assert_array_equal(got.indptr, want.indptr)
    assert_array_equal(got.indices, want.indices)
    assert_allclose(got.data, want.data, rtol=0, atol=1e-5)
    # Edges between two cells whose bandwidths agree.
    rows = np.repeat(np.arange(ncells), np.diff(got.indptr))
    both = agree[rows] & agree[got.indices]
    assert both.mean() > 0.9
    assert_allclose(got.data[both], want.data[both], rtol=1e-6, atol=1e-7)


def test_worked_example_of_the_fuzzy_union():
    """Three points on a line, k = 2 (itself and one neighbour): rho is the
    distance to that neighbour, so each directed edge weighs 1; 0 -> 1 and 1 -> 0
    join with weight 1 + 1 - 1, 2 -> 1 alone stays 1, symmetrised."""
    idx = np.array([[0, 1], [1, 0], [2, 1]])
    dist = np.array([[0.0, 1.0], [0.0, 1.0], [0.0, 3.0]], dtype=np.float32)
    got = _neighbors.fuzzy_simplicial_set(idx, dist).toarray()
    assert_array_equal(got, [[0, 1, 0], [1, 0, 1], [0, 1, 0]])


def test_options_match_scanpy(pbmc):
    """use_rep, key_added, metrics, n_pcs, and n_neighbors above the cells."""
    a = pbmc[:200].copy()
    a.obsm["rep"] = a.obsm["X_pca"][:, :10] * 2
    for kw in [dict(n_neighbors=10, key_added="nb"),
               dict(use_rep="rep", metric="manhattan")]:
        got, want = a.copy(), a.copy()
        sc.pp.neighbors(want, **kw)
        korva.pp.neighbors(got, **kw)
        key = kw.get("key_added", "neighbors")
        assert got.uns[key] == want.uns[key], kw
        for sub in (got.uns[key]["distances_key"], got.uns[key]["connectivities_key"]):
            g, w = got.obsp[sub], want.obsp[sub]
            assert_array_equal(g.indptr, w.indptr)
            assert_allclose(g.toarray(), w.toarray(), rtol=1e-5, atol=2e-5)
    # n_pcs: the first components (scanpy's own call fails on the sliced array
    # with umap-learn 0.6).
    a.obsm["first"] = np.ascontiguousarray(a.obsm["X_pca"][:, :20])
    b = a.copy()
    korva.pp.neighbors(a, n_pcs=20)
    korva.pp.neighbors(b, use_rep="first")
    assert a.uns["neighbors"]["params"]["n_pcs"] == 20
    assert (a.obsp["connectivities"] != b.obsp["connectivities"]).nnz == 0
    # More neighbours than cells: 1 + n_obs // 2, as scanpy (whose own umap call fails
    # there with umap-learn 0.6).
    korva.pp.neighbors(a, n_neighbors=500, use_rep="rep")
    assert a.uns["neighbors"]["params"]["n_neighbors"] == 101
    assert np.all(np.diff(a.obsp["distances"].indptr) == 100)


def test_pca_is_computed_when_missing():
    rng = np.random.default_rng(0)
    a = ad.AnnData(rng.normal(size=(80, 60)))
    with pytest.warns(UserWarning, match="Falling back to preprocessing with `pp.pca`"):
        korva.pp.neighbors(a, n_neighbors=5)
    assert a.obsm["X_pca"].shape == (80, 50)
    assert a.obsp["distances"].nnz == 80 * 4


def test_pynndescent_above_the_threshold(monkeypatch):
    """Above the exact threshold the graph is pynndescent's: nearly every true
    neighbour is found, the same graph for the same seed, and each cell first."""
    monkeypatch.setattr(_neighbors, "EXACT_BELOW_EUCLIDEAN", 100)
    rng = np.random.default_rng(3)
    points = (rng.normal(size=(600, 10)) + rng.integers(0, 5, (600, 1)) * 4).astype(np.float32)
    a = ad.AnnData(points)
    korva.pp.neighbors(a, use_rep="X", random_state=1)
    b = a.copy()
    korva.pp.neighbors(b, use_rep="X", random_state=1)
    assert (a.obsp["connectivities"] != b.obsp["connectivities"]).nnz == 0
    idx, dist = _neighbors.knn(points, 15, 1)
    assert_array_equal(idx[:, 0], np.arange(600))
    exact, _ = _neighbors.knn(points, 15, transformer="sklearn")
    recall = np.mean([np.isin(idx[i], exact[i]).mean() for i in range(600)])
    assert recall > 0.95


@pytest.mark.parametrize("kwargs,message", [
    (dict(method="gauss"), "method='gauss' is not computed by korva; pass method='umap'"),
    (dict(method="nope"), "method='nope' must be one of"),
    (dict(knn=False), "method='umap' only with knn=True"),
    (dict(transformer="rapids"), "transformer='rapids': korva takes None"),
    (dict(n_neighbors=1), "n_neighbors=1 must be an integer of at least 2"),
    (dict(use_rep="nope"), "use_rep='nope' is not in adata.obsm"),
    (dict(use_rep="X_pca", n_pcs=80), r"obsm\['X_pca'\] has 50 dimensions, fewer than n_pcs=80"),
    (dict(n_pcs=80), "`X_pca` does not have enough PCs"),
])
def test_errors(pbmc, kwargs, message):
    with pytest.raises(ValueError, match=message):
        korva.pp.neighbors(pbmc.copy(), **kwargs)
    with pytest.raises(ValueError, match="neighbors takes an AnnData"):
        korva.pp.neighbors(pbmc.X)
