"""The analysis run of the korva command (korva.cli._pipeline): its results against
dense NumPy and what the generator planted, and the run over a Zarr store, which
streams the counts and gives the results of the same data in memory bit for bit."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_array_equal

from korva import _accel
from korva._compute import resolve
from korva.cli import _inputs, _pipeline
from korva.datasets import synthetic
from korva.io import _ondisk
from korva.tl._rank_genes_groups import one_vs_rest
from anndata_zarr import write_with_anndata
from run_files import write_store


@pytest.fixture(scope="module")
def small():
    return synthetic(ncells=3_000, ngenes=1_500, ngroups=5, markers_per_group=12,
                     n_overdispersed=40, seed=3)


@pytest.fixture(scope="module")
def small_run(small):
    return _pipeline.run(small, max_cells=800)


@pytest.fixture(scope="module")
def planted():
    return synthetic(ncells=900, ngenes=300, ngroups=3, markers_per_group=15,
                     n_overdispersed=5, seed=4)


def dense_log1p(adata) -> np.ndarray:
    return np.log1p(adata.X.toarray().astype(np.float64))


def with_groups(adata, codes):
    """A copy of ``adata`` whose groups are ``codes`` (-1: no group)."""
    out = adata.copy()
    out.obs["group"] = pd.Categorical.from_codes(
        codes, categories=adata.obs["group"].cat.categories)
    return out


def test_run_recovers_what_was_planted(small, small_run):
    found = _pipeline.recovery(small, small_run)
    assert (found.overdispersed_planted, found.window) == (40, 40 + 5 * 12)
    assert found.overdispersed_found >= 36
    assert found.markers_planted == {g: 12 for g in range(5)}
    for g in found.markers_found:
        assert found.markers_found[g] >= 11
    assert found.compared_planted == 12 and found.compared_found >= 11
    # Planted overdispersed genes score far above the typical gene.
    overdispersed = small.var["planted_overdispersed"].to_numpy()
    assert np.median(small_run.overdispersion[overdispersed]) > \
        10 * np.median(small_run.overdispersion)


def test_data_without_a_planted_record_has_nothing_to_recover(small, small_run):
    bare = small.copy()
    del bare.var["planted_marker"]
    assert _pipeline.recovery(bare, small_run) is None


def test_run_results_fit_together(small, small_run):
    res = small_run
    codes = small.obs["group"].cat.codes.to_numpy()
    assert res.group_names == [f"group{g}" for g in range(5)]
    assert_array_equal(res.groups, codes)
    assert_array_equal(res.group_sizes, np.bincount(codes, minlength=5))
    assert res.lfc.shape == res.marker_score.shape == (small.n_vars, 5)
    # The compared group is the largest; each side is subsampled to max_cells.
    assert res.compare_group == int(np.argmax(res.group_sizes))
    assert res.compare_sizes == (800, 800)
    assert_array_equal(np.sort(res.viewer_position), np.arange(small.n_obs))
    # Display order runs group by group.
    assert np.all(np.diff(codes[np.argsort(res.viewer_position)]) >= 0)
    record = res.adata.uns["rank_genes_groups"]
    for g, genes in res.markers.items():
        # Every gene up in the group, by marker score, ties by fold change.
        assert_array_equal(np.sort(genes), np.flatnonzero(res.lfc[:, g] > 0))
        key = np.stack([res.marker_score[genes, g], -res.lfc[genes, g]], axis=1)
        assert all(tuple(a) <= tuple(b) for a, b in zip(key[:-1], key[1:]))
        # The marker scores are those of the public record, whose fold changes are
        # scanpy's (log2 of the ratio of expm1 of the means, each plus 1e-9) of the
        # same sums, the rest being the other grouped cells.
        name = res.group_names[g]
        positions = record["names"][name].astype(np.int64)
        assert_array_equal(res.marker_score[positions, g], record["marker_score"][name])
        n = res.group_sizes.astype(np.float64)
        mean_rest = (res.group_sums.sum(axis=0) - res.group_sums[g]) / (n.sum() - n[g])
        log2fc = np.log2((np.expm1(res.group_sums[g] / n[g]) + 1e-9) /
                         (np.expm1(mean_rest) + 1e-9))
        assert_array_equal(log2fc[positions].astype(np.float32), record["logfoldchanges"][name])
    # The fold changes (float64), marker scores, sums and stored entries are
    # rank_genes_groups' own, bit for bit.
    lfc, marker_score, _, sums, n_stored = one_vs_rest(
        resolve(res.adata), codes.astype(np.int32), 5, log1p=True, n_threads=0)
    assert_array_equal(res.lfc, lfc)
    assert_array_equal(res.marker_score, marker_score)
    assert_array_equal(res.group_sums, sums)
    assert_array_equal(res.group_n_stored, n_stored)
    assert [step for step, _ in res.timings] == [s for s in _pipeline.STEPS
                                                 if s != "clusters"]
    assert res.groups_source == "the input's groups"
    assert list(res.genes[:2]) == ["g00000", "g00001"]
    assert_array_equal(res.embedding, small.obsm["X_embedding"])


def test_markers_go_by_marker_score_where_the_record_ties_them():
    """Two marker scores one ulp apart have the same score (-ln of it) in the uns
    record, which then lists them by fold change; the run lists them by marker
    score, as the report always has. Genes down in the group are left out."""
    low = np.nextafter(3e-10, 0)
    assert -np.log(low) == -np.log(3e-10)
    # The record of one group "a" over three genes, in its own order.
    record = {"names": np.rec.fromarrays([np.array(["0", "1", "2"], dtype=object)],
                                         names=["a"]),
              "marker_score": np.rec.fromarrays([np.array([3e-10, low, 0.5])], names=["a"])}
    lfc = np.array([[2.0], [1.5], [-0.1]])
    marker_score, markers = _pipeline._markers(record, lfc, ["a"])
    assert_array_equal(markers[0], [1, 0])
    assert_array_equal(marker_score[:, 0], [3e-10, low, 0.5])


def test_cells_without_group_take_no_part(small):
    """Cells of no group count in no group, in no rest and in neither side; the fold
    changes, sums and stored entries are those of dense NumPy."""
    codes = small.obs["group"].cat.codes.to_numpy().astype(np.int32)
    codes[::4] = -1
    adata = with_groups(small, codes)
    res = _pipeline.run(adata, max_cells=10_000)
    keep = codes >= 0
    assert res.group_sizes.sum() == keep.sum() == sum(res.compare_sizes)
    lg = dense_log1p(small)
    stored = small.X.toarray() != 0
    for g in range(5):
        rest = keep & (codes != g)
        want = lg[codes == g].mean(axis=0) - lg[rest].mean(axis=0)
        np.testing.assert_allclose(res.lfc[:, g], want, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(res.group_sums[g], lg[codes == g].sum(axis=0), rtol=1e-12)
        assert_array_equal(res.group_n_stored[g], stored[codes == g].sum(axis=0))
    g = res.compare_group
    np.testing.assert_allclose(res.compare_mean_group, lg[codes == g].mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(res.compare_mean_rest, lg[keep & (codes != g)].mean(axis=0),
                               rtol=1e-12, atol=1e-15)


def test_a_group_without_cells_lists_no_markers():
    """5 cells in 8 groups: the groups left empty have no markers and no score."""
    adata = synthetic(ncells=5, ngenes=300, ngroups=8, seed=1)
    res = _pipeline.run(adata)
    empty = np.flatnonzero(res.group_sizes == 0)
    assert empty.size > 0
    for g in empty:
        assert res.markers[g].size == 0 and np.all(np.isnan(res.marker_score[:, g]))
        assert np.all(res.group_sums[g] == 0)


def test_embedding_computed_when_input_has_none():
    adata = synthetic(ncells=1_500, ngenes=600, ngroups=3, seed=9)
    res = _pipeline.run(adata, basis=None)
    assert res.embedding.shape == (adata.n_obs, 2) and np.all(np.isfinite(res.embedding))
    assert res.embedding_source == "PCA over the 500 most overdispersed genes"
    # Planted groups separate along the first component.
    codes = res.groups
    centres = np.array([res.embedding[codes == g].mean(axis=0) for g in range(3)])
    spread = np.array([res.embedding[codes == g].std(axis=0) for g in range(3)])
    assert np.ptp(centres[:, 0]) > 2 * spread[:, 0].max()


@pytest.mark.parametrize("n_comps", [2, 5])
def test_principal_components_match_dense_svd(n_comps):
    """The Gram-matrix route gives the components of the centred dense log1p matrix
    (up to each component's sign)."""
    adata = synthetic(ncells=700, ngenes=200, ngroups=3, seed=8)
    genes = np.arange(0, 200, 3)
    got = _pipeline.principal_components(adata.X, genes, n_comps)
    Y = dense_log1p(adata)[:, genes]
    Y -= Y.mean(axis=0)
    u, s, _ = np.linalg.svd(Y, full_matrices=False)
    want = u[:, :n_comps] * s[:n_comps]
    signs = np.sign(np.sum(got * want, axis=0))
    np.testing.assert_allclose(got, want * signs, rtol=1e-7, atol=1e-8)


def test_clusters_find_the_planted_groups(planted):
    from sklearn.metrics import adjusted_rand_score

    truth = planted.obs["group"].cat.codes.to_numpy()
    res = _pipeline.run(planted, groupby=None, basis=None, n_clusters=3)
    assert res.groups_source.startswith("KMeans (scikit-learn, k = 3) on the first 20 "
                                        "principal components")
    assert [step for step, _ in res.timings] == list(_pipeline.STEPS)
    assert adjusted_rand_score(truth, res.groups) > 0.9
    assert res.group_names == ["cluster0", "cluster1", "cluster2"]
    # Cluster 0 is the largest.
    assert np.argmax(np.bincount(res.groups)) == 0
    assert res.adata.uns["rank_genes_groups"]["names"].dtype.names == tuple(res.group_names)
    # The input is left as it was.
    assert_array_equal(planted.obs["group"].cat.codes.to_numpy(), truth)


def test_two_group_ranking_reads_the_documented_subsample(planted):
    """Each side is numpy.random.default_rng(seed)'s sample of max_cells cells (the
    group's first, then the rest's); the run reads only those cells, and the
    ranking equals that of the whole cell-major matrix restricted to them, bit for
    bit."""
    res = _pipeline.run(planted, max_cells=100, seed=3)
    codes = planted.obs["group"].cat.codes.to_numpy()
    g = res.compare_group
    rng = np.random.default_rng(3)
    membership = np.full(planted.n_obs, -1, dtype=np.int32)
    membership[rng.choice(np.flatnonzero(codes == g), 100, replace=False)] = 0
    membership[rng.choice(np.flatnonzero((codes >= 0) & (codes != g)), 100,
                          replace=False)] = 1
    X = planted.X
    data, indices, indptr = _accel.csc_to_csr(X.data, X.indices.astype(np.int64),
                                              X.indptr.astype(np.int64), *X.shape)
    mean_group, mean_rest, lfc, n_group, n_rest = _accel.subsample_de_rank(
        data, indptr, indices, *X.shape, membership, lognorm=True)
    assert_array_equal(res.compare_mean_group, mean_group)
    assert_array_equal(res.compare_mean_rest, mean_rest)
    assert_array_equal(res.compare_lfc, lfc)
    assert res.compare_sizes == (n_group, n_rest) == (100, 100)
    assert_array_equal(res.compare_order, np.lexsort((np.arange(lfc.size), -lfc)))
    lg = dense_log1p(planted)
    np.testing.assert_allclose(mean_group, lg[membership == 0].mean(axis=0), rtol=1e-12)


# ---------------------------------------------------------------------------
# A Zarr store: the counts stay on disk


@pytest.fixture
def blockwise(monkeypatch):
    """Small blocks, and every read of the on-disk matrix from Python checked to be
    one block (at most BLOCK stored entries, or a single slice); loading it whole
    fails the test."""
    BLOCK = 700
    monkeypatch.setattr(_ondisk, "DEFAULT_BLOCK_NNZ", BLOCK)
    reads = []
    read_span = _ondisk._ZarrSparse._read_span

    def checked(self, begin, end):
        data, indices, indptr = read_span(self, begin, end)
        assert end - begin == 1 or data.size <= BLOCK, (begin, end, data.size)
        reads.append(data.size)
        return data, indices, indptr

    def refuse(*args, **kwargs):
        raise AssertionError("the on-disk matrix was loaded")

    monkeypatch.setattr(_ondisk._ZarrSparse, "_read_span", checked)
    monkeypatch.setattr(_ondisk._ZarrSparse, "to_memory", refuse)
    return reads


def assert_same_results(got, want):
    for name in _pipeline.Results.__dataclass_fields__:
        if name in ("adata", "timings"):
            continue
        a, b = getattr(got, name), getattr(want, name)
        if isinstance(b, np.ndarray):
            assert a.dtype == b.dtype, name
            assert_array_equal(a, b, err_msg=name)
        elif isinstance(b, dict):
            assert a.keys() == b.keys(), name
            for k in b:
                assert_array_equal(a[k], b[k], err_msg=f"{name}[{k}]")
        else:
            assert a == b, name


ZARR_CASES = [(3, "csr", True, True, False), (2, "csr", False, True, False),
              (3, "csc", False, False, False), (2, "csc", True, False, False),
              (3, "csr", True, False, True)]


@pytest.mark.parametrize("zarr_format,fmt,groups,embedding,layer", ZARR_CASES,
                         ids=[f"v{z}-{f}-{'groups' if g else 'clusters'}-"
                              f"{'emb' if e else 'pca'}{'-layer' if lay else ''}"
                              for z, f, g, e, lay in ZARR_CASES])
def test_zarr_run_streams_and_equals_the_run_in_memory(tmp_path, planted, blockwise,
                                                       zarr_format, fmt, groups, embedding,
                                                       layer):
    """Every result of the run on the store equals, bit for bit, the run on the same
    data read into memory from .h5ad; the matrix is never loaded."""
    zpath, hpath = write_store(tmp_path, planted, fmt, zarr_format, groups, embedding, layer)
    kw = dict(group_column="cluster" if groups else None, layer="counts" if layer else None)
    on_disk, in_memory = _inputs.load(zpath, **kw), _inputs.load(hpath, **kw)
    assert on_disk.adata.X.format == fmt
    kw = dict(max_cells=100, seed=3, n_clusters=3, embedding_genes=60)
    got, want = (_pipeline.run(data.adata, groupby="group" if data.grouped else None,
                               basis=data.basis, embedding_source=data.embedding_source, **kw)
                 for data in (on_disk, in_memory))
    assert_same_results(got, want)
    assert len(got.group_names) == 3
    # Reads from Python, each one block (see blockwise): the blocks of the sampled
    # cells, and the principal components' genes when there were no groups or no
    # embedding.
    assert blockwise
    if not (groups and embedding):
        top = want.overdispersed[:60]
        gathered = int(np.diff(in_memory.adata.X.indptr)[top].sum())
        assert sum(blockwise) >= gathered and gathered < on_disk.adata.X.nnz // 2


def test_run_on_a_zarr_store_holds_a_fraction_of_the_matrix(tmp_path, monkeypatch):
    """Peak of the interpreter's allocations (NumPy's arrays included) over reading
    and the whole run, against the matrix's bytes: the run on the store holds the
    offsets, a block, per-cell and per-gene results, the sampled cells and the
    principal components' genes; the same run on the .h5ad holds the matrix."""
    import tracemalloc

    import anndata as ad
    import scipy.sparse as sp
    import sklearn.cluster  # noqa: F401  (its import is not the run's memory)

    rng = np.random.default_rng(4)
    ncells, ngenes = 8_000, 2_000
    rows, cols = np.nonzero(rng.random((ncells, ngenes)) < 0.25)
    X = sp.csr_matrix((rng.integers(1, 30, rows.size).astype(np.float32), (rows, cols)),
                      shape=(ncells, ngenes))
    del rows, cols
    matrix_bytes = X.data.nbytes + X.indices.nbytes + X.indptr.nbytes
    a = ad.AnnData(X=X, obs=pd.DataFrame(index=[f"c{i}" for i in range(ncells)]),
                   var=pd.DataFrame(index=[f"g{j}" for j in range(ngenes)]))
    write_with_anndata(a, tmp_path / "m.zarr", 3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a.write_h5ad(tmp_path / "m.h5ad")
    del a, X
    monkeypatch.setattr(_ondisk, "DEFAULT_BLOCK_NNZ", 1 << 15)

    def peak(path):
        tracemalloc.start()
        try:
            data = _inputs.load(path)
            res = _pipeline.run(data.adata, groupby=None, basis=None, n_clusters=4,
                                max_cells=200, embedding_genes=50)
            return tracemalloc.get_traced_memory()[1], res
        finally:
            tracemalloc.stop()

    on_disk, got = peak(tmp_path / "m.zarr")
    in_memory, want = peak(tmp_path / "m.h5ad")
    assert_array_equal(got.lfc, want.lfc)
    assert_array_equal(got.embedding, want.embedding)
    assert in_memory > matrix_bytes            # the measure sees a matrix that is held
    assert on_disk < matrix_bytes / 3, (on_disk, matrix_bytes)
