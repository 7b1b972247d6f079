"""korva.tl.umap against scanpy's sc.tl.umap on the same graph: the same outputs,
deterministic for a seed, and a layout as trustworthy as scanpy's."""

from __future__ import annotations

import numpy as np
import pytest
from numpy.testing import assert_array_equal

import korva
from references import scanpy_reference

sc = scanpy_reference()
ad = pytest.importorskip("anndata")
from sklearn.manifold import trustworthiness  # noqa: E402


@pytest.fixture(scope="module")
def graph():
    """pbmc68k_reduced (700 cells) with korva's neighbourhood graph."""
    a = sc.datasets.pbmc68k_reduced()
    a.obsm.pop("X_umap", None)
    a.uns.pop("umap", None)
    korva.pp.neighbors(a)
    return a


def test_matches_scanpy_and_is_deterministic(graph):
    got, again, want = graph.copy(), graph.copy(), graph.copy()
    korva.tl.umap(got)
    korva.tl.umap(again)
    sc.tl.umap(want)
    assert_array_equal(got.obsm["X_umap"], again.obsm["X_umap"])
    assert got.obsm["X_umap"].shape == want.obsm["X_umap"].shape == (700, 2)
    assert got.obsm["X_umap"].dtype == want.obsm["X_umap"].dtype
    assert got.uns["umap"] == want.uns["umap"]
    x = graph.obsm["X_pca"]
    mine = trustworthiness(x, got.obsm["X_umap"], n_neighbors=15)
    theirs = trustworthiness(x, want.obsm["X_umap"], n_neighbors=15)
    assert mine >= theirs - 0.01


def test_options(graph):
    """A seed other than 0 is recorded (as scanpy), and changes the layout; key_added,
    n_components, a and b given, copy."""
    a = graph.copy()
    korva.tl.umap(a, random_state=3, maxiter=30)
    assert a.uns["umap"]["params"]["random_state"] == 3
    b = korva.tl.umap(graph, n_components=3, a=1.0, b=1.0, key_added="u3", maxiter=30,
                      copy=True)
    assert "u3" not in graph.obsm
    assert b.obsm["u3"].shape == (700, 3)
    assert b.uns["u3"]["params"] == {"a": 1.0, "b": 1.0}
    c = graph.copy()
    korva.tl.umap(c, maxiter=30)
    assert not np.array_equal(a.obsm["X_umap"], c.obsm["X_umap"])


def test_errors(graph):
    bare = ad.AnnData(np.zeros((5, 3)))
    with pytest.raises(ValueError, match=r"Did not find .uns\['neighbors'\]; run pp.neighbors"):
        korva.tl.umap(bare)
    with pytest.raises(ValueError, match="method='rapids' is not computed by korva"):
        korva.tl.umap(graph.copy(), method="rapids")
    with pytest.raises(ValueError, match="umap takes an AnnData"):
        korva.tl.umap(graph.X)


def test_same_layout_for_every_thread_count(graph):
    """The native layout cuts the cells into fixed blocks: 1, 2 and 3 threads give
    the same bits."""
    layouts = []
    for n_threads in (1, 2, 3):
        a = graph.copy()
        korva.tl.umap(a, n_threads=n_threads, maxiter=60)
        layouts.append(a.obsm["X_umap"])
    for other in layouts[1:]:
        assert_array_equal(other, layouts[0])


@pytest.mark.parametrize("init_pos", ["random", "X_pca", "repeated"])
def test_starts_as_umap_learn(graph, init_pos):
    """Every start scanpy takes (random, a key of obsm, an array whose repeated points
    are jittered as umap-learn does) gives a layout as trustworthy as scanpy's from
    the same start."""
    a, want = graph.copy(), graph.copy()
    if init_pos == "repeated":
        start = graph.obsm["X_pca"][:, :2].copy()
        start[1] = start[0]
    else:
        start = init_pos if init_pos == "random" else graph.obsm["X_pca"][:, :2]
    korva.tl.umap(a, init_pos=start)
    sc.tl.umap(want, init_pos=start)
    x = graph.obsm["X_pca"]
    mine = trustworthiness(x, a.obsm["X_umap"], n_neighbors=15)
    theirs = trustworthiness(x, want.obsm["X_umap"], n_neighbors=15)
    assert np.isfinite(a.obsm["X_umap"]).all()
    assert mine >= theirs - 0.01


def test_as_trustworthy_as_umap_learn_on_planted_groups():
    """4,000 generated cells in 6 groups, 200 epochs (scanpy's count above 10,000
    cells): trustworthiness of the layout within 0.01 of scanpy's on the same graph."""
    from korva.datasets import synthetic

    a = synthetic(4000, 800, 6, seed=2)
    a.X = a.X.tocsr()
    korva.pp.normalize_total(a, target_sum=1e4)
    korva.pp.log1p(a)
    korva.pp.pca(a, n_comps=20)
    korva.pp.neighbors(a)
    want = a.copy()
    korva.tl.umap(a, maxiter=200)
    sc.tl.umap(want, maxiter=200)
    x = a.obsm["X_pca"]
    mine = trustworthiness(x, a.obsm["X_umap"], n_neighbors=15)
    theirs = trustworthiness(x, want.obsm["X_umap"], n_neighbors=15)
    assert mine >= theirs - 0.01


@pytest.mark.parametrize("change, message", [
    (dict(indptr=np.array([0, 1, 2])), "indptr must be a 1-D integer array of length n + 1 "
                                       "(n = 3 vertices, the rows of embedding)"),
    (dict(indices=np.array([0, 3, 1, 2])), "indices[1] = 3 is outside 0..n-1 (n = 3)"),
    (dict(data=np.ones(2)), "data has 2 elements but indptr refers to 4 stored entries"),
    (dict(n_epochs=-1), "n_epochs = -1 must not be negative"),
    (dict(embedding=np.zeros(3)), "embedding must be a 2-D (vertices, dimensions) array"),
    (dict(negative_sample_rate=-1.0), "negative_sample_rate must not be negative"),
])
def test_native_layout_errors(change, message):
    from korva import _native

    kwargs = dict(data=np.ones(4), indices=np.array([1, 2, 0, 0]),
                  indptr=np.array([0, 2, 3, 4]), embedding=np.zeros((3, 2)), n_epochs=5,
                  a=1.0, b=1.0, gamma=1.0, initial_alpha=1.0, negative_sample_rate=5.0, seed=1)
    kwargs.update(change)
    with pytest.raises(RuntimeError) as err:
        _native.umap_layout(**kwargs)
    assert message in str(err.value)


def test_spectral_start_of_a_large_graph_is_umap_learns(graph, monkeypatch):
    """Above OWN_SPECTRAL_FROM cells the start comes from fewer Lanczos vectors: the
    same eigenvectors as umap-learn's spectral layout (up to sign), and the
    RandomState left where umap-learn leaves it."""
    import scipy.sparse as sp
    from umap.spectral import spectral_layout

    from korva.tl import _umap

    conn = sp.coo_matrix(graph.obsp["connectivities"])
    want_rng, got_rng = np.random.RandomState(4), np.random.RandomState(4)
    want = spectral_layout(graph.obsm["X_pca"], conn, 2, want_rng)
    monkeypatch.setattr(_umap, "OWN_SPECTRAL_FROM", 0)
    got = _umap._spectral_start(graph.obsm["X_pca"], conn, 2, got_rng, "euclidean", {})
    for j in range(2):
        cos = abs(got[:, j] @ want[:, j]) / np.linalg.norm(got[:, j]) / np.linalg.norm(want[:, j])
        assert cos > 1 - 1e-4
    assert want_rng.randint(1 << 30) == got_rng.randint(1 << 30)
