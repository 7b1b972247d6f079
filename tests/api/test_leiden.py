"""korva.tl.leiden against scanpy's flavor "igraph": the same labels, categories,
params and modularity on scanpy's pbmc68k_reduced for each way of naming the
graph and seeding it, restrict_to's relabelling, the natural order of the
categories, and every error."""

from __future__ import annotations

import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import korva
from korva._errors import ArgumentError
from korva.tl._leiden import natural_key
from references import scanpy_reference

sc = scanpy_reference()
pytest.importorskip("igraph")
anndata = pytest.importorskip("anndata")


@pytest.fixture(scope="module")
def pbmc():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return sc.datasets.pbmc68k_reduced()


def _scanpy_leiden(adata, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sc.tl.leiden(adata, flavor="igraph", directed=False, **kw)


def _same_clusters(got, want, key):
    assert got.obs[key].dtype == "category"
    assert list(got.obs[key].cat.categories) == list(want.obs[key].cat.categories)
    np.testing.assert_array_equal(got.obs[key].to_numpy(), want.obs[key].to_numpy())
    assert got.uns[key]["params"] == want.uns[key]["params"]
    assert got.uns[key]["modularity"] == want.uns[key]["modularity"]


CASES = {
    "defaults": {},
    "two iterations": dict(n_iterations=2),
    "resolution and seed": dict(resolution=0.6, random_state=7, n_iterations=2),
    "unweighted": dict(use_weights=False, key_added="plain"),
    "restrict_to": dict(restrict_to=("bulk_labels", ["CD14+ Monocyte", "Dendritic"])),
    "restrict_to, own key": dict(restrict_to=("bulk_labels", ["CD56+ NK"]), key_added="sub",
                                 resolution=2.0),
    "obsp": dict(obsp="connectivities", n_iterations=2),
    "CPM objective": dict(objective_function="CPM", resolution=0.05, n_iterations=2),
}


@pytest.mark.parametrize("case", list(CASES))
def test_same_clusters_as_scanpy(pbmc, case):
    kw = CASES[case]
    got, want = pbmc.copy(), pbmc.copy()
    assert korva.tl.leiden(got, **kw) is None
    _scanpy_leiden(want, **kw)
    key = kw.get("key_added", "leiden_R" if "restrict_to" in kw else "leiden")
    _same_clusters(got, want, key)
    assert got.obs[key].nunique() > 3


def test_graph_given_as_adjacency_or_neighbors_key_and_seeds(pbmc):
    """A sparse or dense adjacency of any format, a neighbors entry under another
    key, and a RandomState advanced in place as scanpy advances it."""
    want = pbmc.copy()
    _scanpy_leiden(want, n_iterations=2)
    C = pbmc.obsp["connectivities"]
    for adjacency in (C.tocsc(), sp.csr_array(C), C.toarray()):
        got = pbmc.copy()
        korva.tl.leiden(got, adjacency=adjacency, n_iterations=2)
        if isinstance(adjacency, np.ndarray) or adjacency.format == "csr":
            _same_clusters(got, want, "leiden")
        else:   # column order of the edges: scanpy given the same matrix agrees
            other = pbmc.copy()
            _scanpy_leiden(other, adjacency=adjacency, n_iterations=2)
            _same_clusters(got, other, "leiden")
    got = pbmc.copy()
    got.obsp["knn"] = C
    got.uns["knn"] = {"connectivities_key": "knn", "distances_key": "distances"}
    korva.tl.leiden(got, neighbors_key="knn", n_iterations=2)
    _same_clusters(got, want, "leiden")
    seeds = [np.random.RandomState(3), np.random.RandomState(3)]
    got, want = pbmc.copy(), pbmc.copy()
    korva.tl.leiden(got, random_state=seeds[0], n_iterations=2)
    _scanpy_leiden(want, random_state=seeds[1], n_iterations=2)
    np.testing.assert_array_equal(got.obs["leiden"], want.obs["leiden"])
    assert seeds[0].randint(1 << 30) == seeds[1].randint(1 << 30)


def test_copy_and_view(pbmc):
    base = pbmc.copy()
    out = korva.tl.leiden(base, copy=True, n_iterations=2)
    assert "leiden" not in base.obs and "leiden" in out.obs
    view = pbmc[:300]
    korva.tl.leiden(view, n_iterations=2)          # no warning about writing to a view
    want = pbmc[:300].copy()
    _scanpy_leiden(want, n_iterations=2)
    _same_clusters(view, want, "leiden")


def test_categories_in_natural_order():
    """natsort's order (scanpy sorts the categories with it): digits as numbers,
    a label before its restricted sub-clusters."""
    natsort = pytest.importorskip("natsort")
    labels = ["10", "2", "1", "0", "3,10", "3,2", "3,0", "3", "4", "CD14+ Mono,1",
              "CD4+ T", "CD14+ Mono,0", "CD8+ T", "B", "b", "NK-1,12", "NK-1,3", "x9y10",
              "x9y9", "x10y1", ""]
    assert sorted(labels, key=natural_key) == natsort.natsorted(labels)


def test_errors(pbmc):
    small = pbmc[:50].copy()
    del small.uns["neighbors"]
    cases = [
        (lambda: korva.tl.leiden(pbmc.copy(), flavor="leidenalg"),
         "flavor='leidenalg': korva.tl.leiden runs igraph's Leiden only; pass "
         "flavor='igraph' (or leave it None), or call scanpy.tl.leiden(adata, "
         "flavor='leidenalg') for leidenalg's"),
        (lambda: korva.tl.leiden(pbmc.copy(), flavor="louvain"),
         "flavor must be either 'igraph' or 'leidenalg', but 'louvain' was passed"),
        (lambda: korva.tl.leiden(pbmc.copy(), directed=True),
         "Cannot use igraph’s leiden implementation with a directed graph."),
        (lambda: korva.tl.leiden(pbmc.copy(), partition_type=object),
         "Do not pass in partition_type argument when using igraph."),
        (lambda: korva.tl.leiden(pbmc.copy(), obsp="connectivities", neighbors_key="x"),
         "You can't specify both obsp, neighbors_key. Please select only one."),
        (lambda: korva.tl.leiden(pbmc.copy(), obsp="knn"),
         "obsp='knn' is not in adata.obsp (keys: 'connectivities', 'distances')"),
        (lambda: korva.tl.leiden(small),
         "adata.uns has no 'neighbors': compute the neighbourhood graph first "
         "(scanpy.pp.neighbors), or pass adjacency= or obsp="),
        (lambda: korva.tl.leiden(pbmc.copy(), adjacency=sp.eye(5, format="csr")),
         "adjacency has shape (5, 5); the graph of 700 cells is 700 x 700"),
        (lambda: korva.tl.leiden(pbmc.copy(), adjacency=[[1]]),
         "adjacency is a list; pass a SciPy sparse or NumPy matrix of the cells' graph"),
        (lambda: korva.tl.leiden(pbmc.copy(), restrict_to=("louvain", [1])),
         "You need to use strings to label categories, e.g. '1' instead of 1."),
        (lambda: korva.tl.leiden(pbmc.copy(), restrict_to=("louvain", ["99"])),
         "'99' is not a valid category for 'louvain'"),
        (lambda: korva.tl.leiden(pbmc.copy(), restrict_to=("n_genes", ["1"])),
         "restrict_to: adata.obs['n_genes'] must be categorical; convert it with "
         ".astype('category')"),
        (lambda: korva.tl.leiden(pbmc.copy(), restrict_to=("nowhere", ["1"])),
         "restrict_to names 'nowhere', which is not a column of adata.obs"),
        (lambda: korva.tl.leiden(pbmc.copy(), restrict_to=("louvain", "1")),
         "restrict_to takes (key, [categories]): a list of category names"),
        (lambda: korva.tl.leiden(pbmc.copy(), random_state="seed"),
         "random_state='seed' must be an int, a numpy.random.RandomState or None"),
        (lambda: korva.tl.leiden(pbmc.X),
         "leiden takes an AnnData, not a ndarray; for a bare graph pass "
         "anndata.AnnData(obs=...) with adjacency="),
    ]
    for call, message in cases:
        with pytest.raises(ArgumentError) as e:
            call()
        assert str(e.value) == message
    assert "leiden" not in pbmc.obs
