"""korva.dask against the in-memory kernels on the same matrix, for many chunkings."""

from __future__ import annotations

import dask
import dask.array as da
import numpy as np
import pytest
import scipy.sparse as sp
from numpy.testing import assert_allclose, assert_array_equal

from korva import _accel
from korva import dask as kd
import sparse_data
from sparse_data import as_dask
from zarr_csr import share_with_workers, write_zarr_csr, zarr_as_dask

RTOL = 1e-12


# ---------------------------------------------------------------------------
# Data

def random_csr(ncells, ngenes, density, kind, seed=0):
    """Cells x genes SciPy CSR from sparse_data, with an empty band of rows and
    a few explicit zeros.

    kind: "counts" (integer-valued float64), "float32" or "float64" (continuous).
    """
    data, indices, indptr, _ = sparse_data.random_csr(ncells, ngenes, density, seed=seed,
                                                      unsorted=False)
    X = sp.csr_matrix((data, indices, indptr), shape=(ncells, ngenes))
    if kind == "counts":
        X.data = np.ceil(X.data)
    # Rows 10..24 store nothing, so chunks inside that band have no entries.
    keep = np.ones(ncells)
    keep[10:25] = 0
    X = (sp.diags(keep) @ X).tocsr()
    X.eliminate_zeros()
    X.data[::17] = 0  # explicit zeros count as stored entries
    X.sort_indices()
    # Last: the float64 diagonal above would widen float32 values again.
    X = X.astype(np.float32 if kind == "float32" else np.float64)
    assert X.dtype == (np.float32 if kind == "float32" else np.float64)
    return X


NCELLS, NGENES = 97, 40

CHUNKINGS = {
    "one chunk": (97,),
    "equal, last smaller": (10,) * 9 + (7,),
    "uneven": (3, 40, 1, 25, 28),
    "empty chunk": (10, 15, 72),      # rows 10..24 store nothing
    "zero-row chunk": (30, 0, 67),
    "single rows": (1,) * 97,
}


@pytest.fixture(scope="module", params=["counts", "float32", "float64"])
def matrix(request):
    return random_csr(NCELLS, NGENES, 0.2, request.param, seed=7)


@pytest.fixture(scope="module")
def codes():
    rng = np.random.default_rng(3)
    # Groups 0..3; -1 and 4 (== ngroups) put a cell in no group.
    return rng.integers(-1, 5, size=NCELLS).astype(np.int32)


def exact_for(X):
    """Sums of integer-valued data are exact in any order."""
    return X.dtype == np.float64 and np.all(X.data == np.round(X.data))


def assert_matches(ours, ref, exact):
    if exact:
        assert_array_equal(ours, ref)
    else:
        assert_allclose(ours, ref, rtol=RTOL, atol=0)


def assert_difference_matches(ours, ref, scale):
    """A difference of two means, to RTOL of the means it was formed from."""
    assert_allclose(ours, ref, rtol=0, atol=RTOL * np.max(np.abs(scale), initial=0.0))


# ---------------------------------------------------------------------------
# Per-gene mean and variance

def in_memory_mean_var(X, lognorm):
    C = X.tocsc()
    return _accel.col_mean_var(C.data, C.indptr, X.shape[0], lognorm=lognorm)


@pytest.mark.parametrize("chunks", CHUNKINGS.values(), ids=CHUNKINGS.keys())
@pytest.mark.parametrize("lognorm", [False, True])
def test_col_mean_var_matches_in_memory(matrix, chunks, lognorm):
    mean, var, nnz = kd.col_mean_var(as_dask(matrix, chunks), lognorm=lognorm)
    rmean, rvar, rnnz = in_memory_mean_var(matrix, lognorm)
    assert mean.dtype == np.float64 and var.dtype == np.float64 and nnz.dtype == np.int64
    assert_allclose(mean, rmean, rtol=RTOL, atol=0)
    assert_allclose(var, rvar, rtol=RTOL, atol=0)
    assert_array_equal(nnz, rnnz)


def test_col_mean_var_worked_example_split_across_chunks():
    # Four cells, one gene storing 1 and 3: mean 1, sample variance 2, two entries;
    # each chunk holds one stored value and one empty cell.
    X = sp.csr_matrix(np.array([[1.0], [0.0], [0.0], [3.0]]))
    mean, var, nnz = kd.col_mean_var(as_dask(X, (2, 2)))
    assert_array_equal(mean, [1.0])
    assert_array_equal(var, [2.0])
    assert_array_equal(nnz, [2])


@pytest.mark.parametrize("nrows,chunks", [(0, (0,)), (1, (1,)), (2, (1, 1))])
def test_col_mean_var_few_cells(nrows, chunks):
    X = sp.csr_matrix(np.arange(1.0, 1.0 + 3 * nrows).reshape(nrows, 3))
    mean, var, nnz = kd.col_mean_var(as_dask(X, chunks))
    rmean, rvar, rnnz = in_memory_mean_var(X, False)
    assert_array_equal(mean, rmean)   # NaN for no cells, as in memory
    assert_array_equal(var, rvar)
    assert_array_equal(nnz, rnnz)


def test_merge_is_stable_for_a_large_offset():
    # Values 1e8 + small noise: a merge through sums of squares would lose every
    # digit of the variance; the pairwise merge keeps it.
    rng = np.random.default_rng(1)
    dense = 1e8 + rng.random((400, 3))
    X = sp.csr_matrix(dense)
    mean, var, _ = kd.col_mean_var(as_dask(X, (50,) * 8))
    assert_allclose(mean, dense.mean(axis=0), rtol=1e-15)
    assert_allclose(var, dense.var(axis=0, ddof=1), rtol=1e-7)


def test_thread_count_does_not_change_results(matrix):
    X = as_dask(matrix, CHUNKINGS["uneven"])
    one = kd.col_mean_var(X, lognorm=True, n_threads=1)
    two = kd.col_mean_var(X, lognorm=True, n_threads=2)
    for a, b in zip(one, two):
        assert_array_equal(a, b)


# ---------------------------------------------------------------------------
# Per-group sums and the statistics built on them

def in_memory_sum_by_group(X, codes, ngroups, lognorm):
    C = X.tocsc()
    return _accel.col_sum_by_group(C.data, C.indptr, C.indices, X.shape[0], X.shape[1],
                                   codes, ngroups, lognorm=lognorm)


@pytest.mark.parametrize("chunks", CHUNKINGS.values(), ids=CHUNKINGS.keys())
@pytest.mark.parametrize("lognorm", [False, True])
def test_col_sum_by_group_matches_in_memory(matrix, codes, chunks, lognorm):
    ours = kd.col_sum_by_group(as_dask(matrix, chunks), codes, 4, lognorm=lognorm)
    ref = in_memory_sum_by_group(matrix, codes, 4, lognorm)
    exact = exact_for(matrix) and not lognorm
    assert_matches(ours[0], ref[0], exact)
    assert_matches(ours[1], ref[1], exact)
    assert_array_equal(ours[2], ref[2])
    assert all(a.shape == (4, NGENES) for a in ours)


def test_codes_as_dask_array_with_other_chunks(matrix, codes):
    X = as_dask(matrix, CHUNKINGS["uneven"])
    from_numpy = kd.col_sum_by_group(X, codes, 4)
    from_dask = kd.col_sum_by_group(X, da.from_array(codes, chunks=20), 4)
    for a, b in zip(from_numpy, from_dask):
        assert_array_equal(a, b)


def in_memory_markers(X, codes, ngroups, lognorm):
    s, _, ne = in_memory_sum_by_group(X, codes, ngroups, lognorm)
    valid = codes[(codes >= 0) & (codes < ngroups)]
    group_sizes = np.bincount(valid, minlength=ngroups).astype(np.int64)
    return _accel.markers_one_vs_rest(s, ne, group_sizes, X.shape[0]), s, group_sizes


@pytest.mark.parametrize("chunks", [CHUNKINGS["equal, last smaller"], CHUNKINGS["empty chunk"]],
                         ids=["equal, last smaller", "empty chunk"])
@pytest.mark.parametrize("lognorm", [False, True])
def test_markers_match_in_memory(matrix, codes, chunks, lognorm):
    lfc, marker_score = kd.markers_one_vs_rest(as_dask(matrix, chunks), codes, 4, lognorm=lognorm)
    (rlfc, rmarker_score), s, group_sizes = in_memory_markers(matrix, codes, 4, lognorm)
    assert lfc.shape == marker_score.shape == (NGENES, 4)
    if exact_for(matrix) and not lognorm:
        # Exact sums and counts give exactly the in-memory scores.
        assert_array_equal(lfc, rlfc)
        assert_array_equal(marker_score, rmarker_score)
    else:
        group_means = (s / np.maximum(group_sizes, 1)[:, None]).T
        assert_difference_matches(lfc, rlfc, group_means)
        assert_allclose(marker_score, rmarker_score, rtol=RTOL, atol=0)


@pytest.mark.parametrize("chunks", CHUNKINGS.values(), ids=CHUNKINGS.keys())
@pytest.mark.parametrize("lognorm", [False, True])
def test_subsample_de_rank_matches_in_memory(matrix, codes, chunks, lognorm):
    membership = codes - 1  # -2, -1: neither; 0: A; 1..3: B
    ma, mb, lfc, na, nb = kd.subsample_de_rank(as_dask(matrix, chunks), membership,
                                               lognorm=lognorm)
    rma, rmb, rlfc, rna, rnb = _accel.subsample_de_rank(
        matrix.data, matrix.indptr, matrix.indices, NCELLS, NGENES, membership,
        lognorm=lognorm)
    assert (na, nb) == (rna, rnb)
    assert_allclose(ma, rma, rtol=RTOL, atol=0)
    assert_allclose(mb, rmb, rtol=RTOL, atol=0)
    assert_difference_matches(lfc, rlfc, np.maximum(np.abs(rma), np.abs(rmb)))


def test_overdispersion_matches_in_memory():
    # Enough genes (more than 10 usable) for a trend, with varied dispersion.
    rng = np.random.default_rng(11)
    ncells, ngenes = 300, 60
    mu = rng.lognormal(0.0, 1.0, ngenes)
    r = rng.choice([0.5, 2.0, 50.0], ngenes)
    dense = rng.negative_binomial(r, r / (r + mu), size=(ncells, ngenes)).astype(np.float64)
    X = sp.csr_matrix(dense)
    Xd = as_dask(X, (64, 64, 64, 64, 44))
    for lognorm in (False, True):
        rmean, rvar, _ = in_memory_mean_var(X, lognorm)
        ref = _accel.overdispersion(rmean, rvar, np.full(ngenes, ncells, np.int64))
        assert np.count_nonzero(ref) > 10
        assert_allclose(kd.overdispersion(Xd, lognorm=lognorm), ref, rtol=RTOL, atol=0)
        nobs = rng.integers(1, ncells, ngenes)
        ref = _accel.overdispersion(rmean, rvar, nobs)
        assert_allclose(kd.overdispersion(Xd, nobs=nobs, lognorm=lognorm), ref,
                        rtol=RTOL, atol=0)


# ---------------------------------------------------------------------------
# Bad input

def small():
    return random_csr(30, 6, 0.3, "float64", seed=2)


def test_dense_chunks_are_refused():
    X = da.from_array(small().toarray(), chunks=(10, 6))
    with pytest.raises(TypeError, match=r"chunk \d of X is a numpy.ndarray; korva.dask needs "
                                        "SciPy CSR chunks"):
        kd.col_mean_var(X)


def test_csc_chunks_are_refused():
    X = as_dask(small(), (15, 15)).map_blocks(lambda b: b.tocsc(), dtype=np.float64)
    with pytest.raises(TypeError, match="sparse CSC matrix; korva.dask needs CSR chunks"):
        kd.col_mean_var(X)


def test_chunks_split_along_genes_are_refused():
    X = as_dask(small(), (15, 15)).rechunk({1: 3})
    with pytest.raises(ValueError, match=r"X is chunked along genes \(2 column chunks\)"):
        kd.col_mean_var(X)


def test_chunk_of_another_shape_than_declared_is_refused():
    M = small()
    X = da.from_delayed(dask.delayed(M[:10]), shape=(30, 6), dtype=M.dtype,
                        meta=sp.csr_matrix((0, 6)))
    with pytest.raises(ValueError, match=r"chunk 0 of X has shape \(10, 6\), its place "
                                         r"in X says \(30, 6\)"):
        kd.col_mean_var(X)


@pytest.mark.parametrize("bad,exc,msg", [
    (np.zeros(29, np.int32), ValueError, r"X has 30 cells, group_of_cell has shape \(29,\)"),
    (np.zeros((30, 1), np.int32), ValueError, r"group_of_cell has shape \(30, 1\)"),
    (da.zeros(31, chunks=10, dtype=np.int32), ValueError, r"group_of_cell has shape \(31,\)"),
    (np.zeros(30), TypeError, "group_of_cell must hold integer codes, got dtype float64"),
])
def test_mismatched_group_codes_are_refused(bad, exc, msg):
    X = as_dask(small(), (15, 15))
    with pytest.raises(exc, match=msg):
        kd.col_sum_by_group(X, bad, 2)
    with pytest.raises(exc, match=msg):
        kd.markers_one_vs_rest(X, bad, 2)


def test_mismatched_membership_is_refused():
    with pytest.raises(ValueError, match="X has 30 cells, membership has shape"):
        kd.subsample_de_rank(as_dask(small(), (15, 15)), np.zeros(31, np.int32))


@pytest.mark.parametrize("X,exc,msg", [
    (small(), TypeError, "expects a dask.array.Array of CSR chunks, got csr_matrix"),
    (da.zeros(5, chunks=5), ValueError, "X must be 2-D"),
])
def test_other_inputs_are_refused(X, exc, msg):
    with pytest.raises(exc, match=msg):
        kd.col_mean_var(X)


def test_unknown_chunk_sizes_are_refused():
    X = as_dask(small(), (15, 15))
    X = da.Array(X.dask, X.name, ((np.nan, np.nan), (6,)), meta=X._meta)
    with pytest.raises(ValueError, match="unknown chunk sizes"):
        kd.col_mean_var(X)


def test_nobs_of_wrong_length_is_refused():
    with pytest.raises(ValueError, match="X has 6 genes, nobs has 5 values"):
        kd.overdispersion(as_dask(small(), (15, 15)), nobs=np.ones(5, np.int64))


def test_negative_ngroups_is_refused():
    with pytest.raises(ValueError, match="ngroups must be 0 or more"):
        kd.col_sum_by_group(as_dask(small(), (15, 15)), np.zeros(30, np.int32), -1)


# ---------------------------------------------------------------------------
# The API on Dask arrays: CSR or NumPy chunks of cells


def _api_calls(cats):
    """Every function of the API that reads a matrix, on a bare matrix."""
    import anndata
    import korva
    from korva.pp import NormalizeLog1p

    hvg, rgg = korva.pp.highly_variable_genes, korva.tl.rank_genes_groups
    groups = ["T", "B", "NK", "mono"]
    return {
        "hvg seurat": lambda M: hvg(M, flavor="seurat", transform="log1p"),
        "hvg cell_ranger": lambda M: hvg(M, flavor="cell_ranger", n_top_genes=10,
                                         transform="log1p"),
        "hvg seurat_v3": lambda M: hvg(M, flavor="seurat_v3", n_top_genes=10),
        "hvg overdispersion": lambda M: hvg(M, flavor="overdispersion", transform="log1p"),
        "hvg NormalizeLog1p": lambda M: hvg(M, transform=NormalizeLog1p(1e4)),
        "rank_genes_groups t-test": lambda M: rgg(M, cats, groups=groups, pts=True,
                                                  transform="log1p"),
        "rank_genes_groups wilcoxon": lambda M: rgg(M, cats, groups=groups, pts=True,
                                                    method="wilcoxon", tie_correct=True,
                                                    transform="log1p"),
        "rank_genes_groups marker_score": lambda M: rgg(M, cats, method="marker_score",
                                                        pts=True, transform="log1p"),
        "rank_two_groups": lambda M: korva.tl.rank_two_groups(M, cats, "T", max_cells=30,
                                                              transform="log1p"),
        "aggregate": lambda M: korva.get.aggregate(M, cats, korva.get.FUNCS),
        "calculate_qc_metrics": lambda M: korva.pp.calculate_qc_metrics(
            M, percent_top=(5, 10)),
        "normalize_total": lambda M: korva.pp.normalize_total(anndata.AnnData(M),
                                                              inplace=False)["X"],
        "log1p": lambda M: korva.pp.log1p(M, copy=True),
    }


def _assert_same_results(got, want, what):
    """Results of one call on two matrix kinds agree within RTOL; records of
    rank_genes_groups gene by gene (exactly tied scores may come in either order)."""
    import anndata
    import pandas as pd

    if isinstance(got, da.Array):
        got, want = got.compute(), want.compute()
    if sp.issparse(got) or sp.issparse(want):
        got, want = (m.toarray() if sp.issparse(m) else m for m in (got, want))
    if isinstance(got, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want, check_exact=False, rtol=RTOL, obj=what)
    elif isinstance(got, tuple):
        for g, w in zip(got, want, strict=True):
            _assert_same_results(g, w, what)
    elif isinstance(got, anndata.AnnData):
        assert list(got.obs_names) == list(want.obs_names)
        for key in want.layers:
            assert_allclose(got.layers[key], want.layers[key], rtol=RTOL, err_msg=what)
    elif isinstance(got, dict):
        assert list(got) == list(want), what
        for key in got:
            if key in ("params", "names"):
                continue
            if isinstance(got[key], pd.DataFrame):
                _assert_same_results(got[key], want[key], what)
                continue
            for group in want["names"].dtype.names:
                order = {n: i for i, n in enumerate(got["names"][group])}
                at = [order[n] for n in want["names"][group]]
                assert_allclose(np.asarray(got[key][group])[at], want[key][group],
                                rtol=RTOL, err_msg=f"{what}: {key} of {group}")
    else:
        assert_allclose(np.asarray(got), np.asarray(want), rtol=RTOL, err_msg=what)


API_CALLS = list(_api_calls(None))


def _dense_counts():
    """Counts of 240 cells x 300 genes of many different means, and labels with
    an empty group and some cells missing."""
    import pandas as pd

    rng = np.random.default_rng(11)
    means = np.exp(rng.uniform(-3, 2, 300))
    dense = rng.negative_binomial(2, 2 / (2 + means), (240, 300)).astype(np.float32)
    labels = rng.choice(["T", "B", "NK", "mono", None], 240, p=[0.3, 0.3, 0.2, 0.15, 0.05])
    return dense, pd.Categorical(labels, categories=["T", "B", "NK", "empty", "mono"])


@pytest.mark.parametrize("call", API_CALLS)
def test_api_takes_numpy_chunks(call):
    """A Dask array of NumPy chunks (da.from_array of a dense matrix) gives, for
    every function of the API, what the same chunks as CSR give (which give the
    matrix in memory's results, test_array_kinds): the kernels read the CSR of
    each chunk's nonzero values either way."""
    dense, cats = _dense_counts()
    chunks = (40, 0, 90, 110)
    numpy_chunks = da.from_array(dense, chunks=(chunks, (dense.shape[1],)))
    assert isinstance(numpy_chunks._meta, np.ndarray)
    fn = _api_calls(cats)[call]
    _assert_same_results(fn(numpy_chunks), fn(as_dask(sp.csr_matrix(dense), chunks)), call)


def _chunked_otherwise(case):
    """(Dask array, what the API says of it after its name) for chunks it cannot
    read."""
    dense, _ = _dense_counts()
    X = sp.csr_matrix(dense)
    rows = as_dask(X, (60, X.shape[0] - 60))
    return {
        "split along genes": (rows.rechunk({1: 100}),
                              "is a Dask array chunked along genes (3 column chunks); "
                              "chunks must span all genes: rechunk with X.rechunk({1: -1})"),
        "CSC chunks": (rows.map_blocks(lambda b: b.tocsc(), dtype=X.dtype),
                       "is a Dask array of sparse CSC chunks; korva reads CSR or NumPy "
                       "chunks: convert with X.map_blocks(lambda b: b.tocsr(), "
                       "dtype=X.dtype)"),
        "unknown chunk sizes": (da.Array(rows.dask, rows.name, ((np.nan, np.nan),
                                                                (X.shape[1],)),
                                         meta=rows._meta),
                                "is a Dask array of unknown chunk sizes; call "
                                "X.compute_chunk_sizes() first"),
    }[case]


@pytest.mark.parametrize("case", ["split along genes", "CSC chunks", "unknown chunk sizes"])
@pytest.mark.parametrize("call", API_CALLS)
def test_api_refuses_chunks_it_cannot_read(case, call):
    # Chunks split along genes gave the first column chunk's genes alone where the
    # blocks are read (the cells' totals, seurat's statistics): refused with the rest.
    from korva import ArgumentError

    if case == "unknown chunk sizes" and call == "normalize_total":
        pytest.skip("an AnnData holds no matrix of unknown shape")
    M, msg = _chunked_otherwise(case)
    with pytest.raises(ArgumentError) as info:
        _api_calls(_dense_counts()[1])[call](M)
    name = "adata.X" if call == "normalize_total" else "the matrix"
    assert str(info.value) == f"{name} {msg}"


# ---------------------------------------------------------------------------
# Two worker processes reading a Zarr store

def test_local_cluster_on_zarr_store(tmp_path, codes):
    from distributed import Client, LocalCluster, get_task_stream

    X = random_csr(NCELLS, NGENES, 0.2, "float32", seed=5)
    path = tmp_path / "matrix.zarr"
    write_zarr_csr(path, X, chunk_entries=64)
    Xd = zarr_as_dask(path, X.shape, X.dtype, rows_per_chunk=13)   # last chunk: 6 rows
    assert Xd.chunks[0][-1] == 6
    with share_with_workers():
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            membership = codes - 1
            jobs = (kd.col_mean_var(Xd, lognorm=True, compute=False),
                    kd.col_sum_by_group(Xd, codes, 4, compute=False),
                    kd.markers_one_vs_rest(Xd, codes, 4, lognorm=True, compute=False),
                    kd.subsample_de_rank(Xd, membership, compute=False))
            with get_task_stream(client) as stream:
                mean_var, sums, markers, two = dask.compute(*jobs)
            # The chunks were read and reduced in both worker processes.
            assert len({task["worker"] for task in stream.data}) == 2

    for ours, ref in zip(mean_var, in_memory_mean_var(X, True)):
        assert_allclose(ours, ref, rtol=RTOL, atol=0)
    for ours, ref in zip(sums, in_memory_sum_by_group(X, codes, 4, False)):
        assert_allclose(ours, ref, rtol=RTOL, atol=0)
    (rlfc, rmarker_score), s, group_sizes = in_memory_markers(X, codes, 4, True)
    assert_difference_matches(markers[0], rlfc, s / np.maximum(group_sizes, 1)[:, None])
    assert_allclose(markers[1], rmarker_score, rtol=RTOL, atol=0)
    rma, rmb, rlfc, rna, rnb = _accel.subsample_de_rank(
        X.data, X.indptr, X.indices, NCELLS, NGENES, membership)
    assert two[3:] == (rna, rnb)
    assert_allclose(two[0], rma, rtol=RTOL, atol=0)
    assert_allclose(two[1], rmb, rtol=RTOL, atol=0)
