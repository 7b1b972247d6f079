"""The analysis run of the korva command (korva.cli._pipeline, ._analysis): the
principal components against dense NumPy, the clusters and markers against what
the generator planted, the filters against NumPy counts, and the run over a Zarr
store, which streams the counts and gives the run in memory's results."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from numpy.testing import assert_array_equal

from korva.cli import _analysis, _inputs, _pipeline
from korva.pp import _neighbors, _pca
from korva.datasets import synthetic
from korva.io import _ondisk
from run_files import write_store

#: Options for small generated data: few genes per cell, few genes in all.
SMALL = dict(min_genes=0, n_top_genes=500)


@pytest.fixture(scope="module")
def planted():
    return synthetic(ncells=1200, ngenes=1000, ngroups=4, markers_per_group=15,
                     n_overdispersed=5, seed=4)


@pytest.fixture(scope="module")
def planted_run(planted):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return _pipeline.run(planted, options=_pipeline.Options(resolution=0.5, **SMALL))


@pytest.mark.parametrize("ncells,ngenes,n_comps,dtype", [
    (700, 200, 5, np.float64), (700, 200, 50, np.float32), (300, 40, 39, np.float64),
    (50, 120, 60, np.float32)])
@pytest.mark.parametrize("dense_eigh_genes", [0, _pca.DENSE_EIGH_GENES],
                         ids=["lanczos", "lapack"])
def test_principal_components_match_dense_svd(ncells, ngenes, n_comps, dtype,
                                              dense_eigh_genes, monkeypatch):
    """The covariance route gives the components of the centred dense matrix (up to
    each component's sign), the eigenvalues its variances, in chunks of genes of
    any size (bounded by genes or by entries, down to one gene), from CSC or CSR,
    with the top eigenpairs by Lanczos or from the whole decomposition."""
    monkeypatch.setattr(_pca, "DENSE_EIGH_GENES", dense_eigh_genes)
    rng = np.random.default_rng(ncells + n_comps)
    X = sp.random(ncells, ngenes, density=0.1, format="csc", random_state=rng,
                  data_rvs=lambda k: rng.gamma(2.0, 1.0, k)).astype(dtype)
    Y = X.toarray().astype(np.float64)
    Y -= Y.mean(axis=0)
    u, s, _ = np.linalg.svd(Y, full_matrices=False)
    k = min(n_comps, ngenes, ncells - 1)
    want = u[:, :k] * s[:k]
    for genes, entries, layout in ((_pca.CHUNK_GENES, _pca.CHUNK_ENTRIES, "csc"),
                                   (16, _pca.CHUNK_ENTRIES, "csc"), (7, 10**9, "csr"),
                                   (1000, 200, "csc"), (1000, 1, "csc")):
        old = _pca.CHUNK_GENES, _pca.CHUNK_ENTRIES
        _pca.CHUNK_GENES, _pca.CHUNK_ENTRIES = genes, entries
        try:
            scores, loadings, values, total = _pca.covariance_pca(X.asformat(layout),
                                                                        n_comps)
        finally:
            _pca.CHUNK_GENES, _pca.CHUNK_ENTRIES = old
        assert scores.shape == (ncells, k) and scores.dtype == np.float32
        signs = np.sign(np.sum(scores * want, axis=0))
        np.testing.assert_allclose(scores, want * signs, rtol=1e-5, atol=2e-5 * s[0])
        np.testing.assert_allclose(values, s[:k] ** 2 / (ncells - 1), rtol=1e-9)
        np.testing.assert_allclose(total, (s ** 2).sum() / (ncells - 1), rtol=1e-12)
        # Each loading vector's largest entry is positive.
        assert np.all(loadings[np.argmax(np.abs(loadings), axis=0), np.arange(k)] > 0)


def test_principal_components_of_some_genes_are_those_of_their_columns():
    rng = np.random.default_rng(5)
    X = sp.random(300, 90, density=0.2, format="csc", random_state=rng)
    genes = np.array([3, 10, 11, 40, 41, 42, 77, 89])
    got = _pca.covariance_pca(X, 4, genes)
    want = _pca.covariance_pca(sp.csc_matrix(X[:, genes]), 4)
    for a, b in zip(got, want):
        np.testing.assert_allclose(a, b, rtol=1e-6, atol=1e-7)


def test_nearest_neighbours_are_exact_below_4096_cells():
    rng = np.random.default_rng(1)
    points = rng.normal(size=(500, 8)).astype(np.float32)
    points[7] = points[3]                     # a duplicate: each is its own first
    idx, dist = _neighbors.knn(points, 15)
    d = np.linalg.norm(points[:, None] - points[None], axis=2)
    assert_array_equal(idx[:, 0], np.arange(500))
    np.testing.assert_allclose(dist, np.sort(d, axis=1)[:, :15], rtol=1e-5, atol=1e-5)
    distances, connectivities = _neighbors.neighbour_graph(idx, dist)
    assert distances.shape == connectivities.shape == (500, 500)
    assert np.all(np.diff(distances.indptr) == 14)
    assert abs(connectivities - connectivities.T).max() < 1e-6  # symmetric


def test_single_cell_clusters_join_their_most_connected_cluster():
    """Cell 4 alone in cluster 2, linked to cluster 1 more strongly than to 0; cell
    5 alone with no edge stays."""
    labels = np.array([0, 0, 1, 1, 2, 3, 0, 1])
    rows = [4, 4, 4, 0, 2, 3]
    cols = [0, 2, 3, 4, 4, 4]
    weights = [0.2, 0.5, 0.4, 0.2, 0.5, 0.4]
    graph = sp.csr_matrix((weights, (rows, cols)), shape=(8, 8))
    merged, n = _analysis.merge_single_cells(labels, graph)
    assert n == 1
    # Cluster 1 now has 4 cells and comes first; cell 5 keeps its own cluster.
    assert_array_equal(merged, [1, 1, 0, 0, 0, 2, 1, 0])


def test_clusters_recover_the_planted_groups(planted, planted_run):
    """Leiden at resolution 0.5 on 1200 cells of 4 planted groups. Measured over
    the generator's seeds 0-7 at these sizes: adjusted Rand index 0.94-0.99 for
    seven seeds, 0.71 for one (a group split in two); at resolution 1.0 the
    groups split more often (0.50-0.99). This seed gives 0.96; 0.9 leaves room
    for library versions moving a few cells."""
    found = _pipeline.recovery(planted_run)
    assert found.ari > 0.9
    # Each planted group's markers lead its cluster's Wilcoxon ranking.
    assert sum(found.markers_found.values()) >= 0.9 * sum(found.markers_planted.values())
    assert len(set(found.cluster_of.values())) == 4


def test_output_anndata_holds_what_scanpy_needs(planted, planted_run):
    out = planted_run.adata
    counts = out.layers["counts"]
    # The counts as given; X a copy of their values sharing the index arrays.
    assert (counts != planted.X).nnz == 0
    assert out.X.indices is counts.indices and out.X.indptr is counts.indptr
    assert out.X.data is not counts.data
    assert out.uns["log1p"] == {"base": None}
    totals = np.asarray(counts.sum(axis=1)).ravel()
    want = np.log1p(counts.toarray() / totals[:, None] * planted_run.target_sum)
    np.testing.assert_allclose(out.X.toarray(), want, rtol=1e-6, atol=1e-7)
    assert planted_run.target_sum == np.median(totals)
    assert out.obsm["X_pca"].shape == (1200, 50) and out.varm["PCs"].shape == (1000, 50)
    hvg = out.var["highly_variable"].to_numpy()
    assert hvg.sum() == 500 and not out.varm["PCs"][~hvg].any()
    assert isinstance(out.obs["leiden"].dtype, pd.CategoricalDtype)
    assert len(out.uns["leiden_colors"]) == len(out.obs["leiden"].cat.categories)
    record = out.uns["rank_genes_groups"]
    assert record["params"]["method"] == "wilcoxon" and "pts" in record
    assert [s for s, _ in planted_run.timings] == list(_pipeline.STEPS)


def test_filters_remove_what_numpy_counts():
    """Cells with few genes, genes in few cells (counted over the cells kept), cells
    with a large share of mitochondrial counts: each filter's numbers are those of
    the counts, in scanpy's order."""
    adata = synthetic(ncells=600, ngenes=400, ngroups=3, seed=2)
    names = list(adata.var_names)
    for j in range(0, 400, 40):                # ten mitochondrial genes
        names[j] = f"MT-{j}"
    adata.var_names = names
    X = adata.X.toarray()
    genes_of_cell = (X > 0).sum(axis=1)
    min_genes = int(np.percentile(genes_of_cell, 10))
    keep = genes_of_cell >= min_genes
    cells_of_gene = (X[keep] > 0).sum(axis=0)
    mt = np.array([n.startswith("MT-") for n in names])
    share = 100 * X[:, mt].sum(axis=1) / X.sum(axis=1)
    max_mt = float(np.percentile(share[keep], 90))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = _pipeline.run(adata, options=_pipeline.Options(
            min_genes=min_genes, min_cells=3, max_mt_pct=max_mt, n_top_genes=200))
    by_mt = keep & (share > max_mt)
    assert [(f.cells, f.genes) for f in res.filters] == [
        (int((~keep).sum()), 0), (0, int((cells_of_gene < 3).sum())), (int(by_mt.sum()), 0)]
    assert res.n_mt == 10
    kept = keep & ~by_mt
    assert res.adata.shape == (int(kept.sum()), int((cells_of_gene >= 3).sum()))
    assert_array_equal(res.adata.obs_names, adata.obs_names[kept])
    np.testing.assert_allclose(res.adata.obs["pct_counts_mt"], share[kept], rtol=1e-5)


def test_names_missing_or_repeated_are_made_and_said():
    said = []
    names = _pipeline.gene_names(["A", "", None, "B", "A", "nan"], said.append)
    assert names == ["A", "gene1", "gene2", "B", "A-1", "gene5"]
    assert said == ["3 genes have no name; they are named by position (gene1, ...)",
                    "2 genes share a name with another; var_names made unique with -1, -2, "
                    "... (the names as given are in var['gene_symbol'])"]


# ---------------------------------------------------------------------------
# A Zarr store: the counts stay on disk


@pytest.fixture
def never_loaded(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("the on-disk matrix was loaded")

    monkeypatch.setattr(_ondisk._ZarrSparse, "to_memory", refuse)
    monkeypatch.setattr(_ondisk, "DEFAULT_BLOCK_NNZ", 4096)


@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_zarr_run_streams_and_gives_the_run_in_memory(tmp_path, planted, never_loaded, fmt):
    """The run on the store reads it a block at a time (never whole) and its
    normalised values, components, clusters and markers are those of the run on
    the same counts in memory, within float32 rounding."""
    from korva.cli import _outputs

    zpath, hpath = write_store(tmp_path, planted, fmt, 3, True, False, False)
    opts = _pipeline.Options(resolution=0.5, **SMALL)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = _pipeline.run(_inputs.load(zpath, group_column="cluster").adata, options=opts)
        want = _pipeline.run(_inputs.load(hpath, group_column="cluster").adata, options=opts)
    assert got.streamed and not want.streamed
    scale = np.abs(want.adata.obsm["X_pca"]).max()
    np.testing.assert_allclose(got.adata.obsm["X_pca"], want.adata.obsm["X_pca"],
                               atol=1e-5 * scale)
    assert_array_equal(got.adata.obs["leiden"], want.adata.obs["leiden"])
    assert_array_equal(got.adata.var["highly_variable"], want.adata.var["highly_variable"])
    # Values a rounding apart in memory may tie on disk (or the other way round):
    # the Wilcoxon scores move by a few thousandths, the leading markers stay.
    np.testing.assert_allclose(got.markers["score"], want.markers["score"], rtol=1e-2,
                               atol=1e-2)
    for group in want.cluster_names:
        lead = [set(r[r["group"] == group].head(15)["gene"]) for r in (got.markers,
                                                                       want.markers)]
        assert len(lead[0] & lead[1]) >= 14, group
    # The written file holds the same values, appended a block at a time.
    import anndata

    _outputs.write_h5ad(got, tmp_path / "got.h5ad")
    _outputs.write_h5ad(want, tmp_path / "want.h5ad")
    a, b = anndata.read_h5ad(tmp_path / "got.h5ad"), anndata.read_h5ad(tmp_path / "want.h5ad")
    assert a.X.format == fmt
    assert (a.layers["counts"] != b.layers["counts"]).nnz == 0
    np.testing.assert_allclose(a.X.toarray(), b.X.toarray(), rtol=1e-6, atol=1e-6)


def test_command_modules_import_one_another_in_one_direction():
    """No cycle among korva.cli's modules, counting imports inside functions."""
    import ast
    from pathlib import Path

    import korva.cli

    folder = Path(korva.cli.__file__).parent
    graph = {}
    for path in folder.glob("*.py"):
        names = set()
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                names |= ({node.module} if node.module else {a.name for a in node.names})
        graph[path.stem] = names & {p.stem for p in folder.glob("*.py")}
    state = {}

    def visit(name, trail):
        assert state.get(name) != "open", " -> ".join(trail + [name])
        if state.get(name) == "done":
            return
        state[name] = "open"
        for other in sorted(graph[name]):
            visit(other, trail + [name])
        state[name] = "done"

    for name in sorted(graph):
        visit(name, [])


LOWERED = ("the default --min-genes 100 would remove 99 of the 150 cells (median 75.5 genes "
           "per cell: a targeted panel or shallow data); lowered to 8, the 5th percentile of "
           "genes per cell (set --min-genes to choose)")
RAISED = ("the default --max-mt-pct 20 would remove 80 of the 100 cells (median 35% "
          "mitochondrial counts); raised to 57.5, the 95th percentile of the cells' share "
          "(set --max-mt-pct to choose)")


@pytest.mark.parametrize("genes, share, given, want, said", [
    (np.arange(100, 300), None, (None, None), (100, 20.0), []),     # the defaults fit
    (np.arange(1, 151), None, (None, None), (8, 20.0), [LOWERED]),  # 99 of 150 removed
    (np.arange(1, 151), None, (100, None), (100, 20.0), []),        # as the user set it
    (np.arange(1, 201), None, (None, None), (100, 20.0), []),       # 99 of 200: not most
    (np.full(100, 500), np.linspace(10, 60, 100), (None, None), (100, 57.5), [RAISED]),
    (np.full(100, 500), np.linspace(10, 60, 100), (None, 20.0), (100, 20.0), []),
])
def test_default_filters_that_would_remove_most_cells_are_fitted(genes, share, given, want,
                                                                 said):
    from types import SimpleNamespace

    obs = pd.DataFrame({"n_genes_by_counts": genes})
    if share is not None:
        obs["pct_counts_mt"] = share.astype(np.float32)
    notes = []
    got = _pipeline._thresholds(SimpleNamespace(obs=obs), _pipeline.Options(
        min_genes=given[0], max_mt_pct=given[1]), share is not None, notes.append)
    assert got == pytest.approx(want, rel=1e-6) and notes == said
