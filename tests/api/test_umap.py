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
