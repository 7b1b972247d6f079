"""korva.pp / get / tl on the on-disk matrix of korva.read_zarr: the same results
as on the matrix anndata reads into memory, with X streamed and never loaded; the
matrix's own statistics, selections and row reads block by block."""

import anndata as ad
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import korva
from anndata_zarr import anndata_reads, write_sparse, write_with_anndata
from korva._errors import ArgumentError
from korva.io import _ondisk as ondisk
from korva.io import ZarrCSCMatrix, ZarrCSRMatrix, open_zarr_matrix
from korva.tl._rank_two_groups import subsample
from sparse_data import random_csc

def matrix(ncells, ngenes, density, dtype, seed, fmt="csr"):
    data, indices, indptr, _ = random_csc(ncells, ngenes, density, dtype=dtype, seed=seed,
                                          unsorted=False)
    X = sp.csc_matrix((data, indices, indptr), shape=(ncells, ngenes))
    return X.tocsr() if fmt == "csr" else X


LAYOUTS = [(f, fmt, dtype) for f in (2, 3) for fmt in ("csr", "csc")
           for dtype in (np.float32, np.float64)]
IDS = [f"v{f}-{fmt}-{np.dtype(d).name}" for f, fmt, d in LAYOUTS]


def store(tmp_path, zarr_format, fmt, dtype, shape=(203, 37), density=0.2, seed=5):
    """A store written by anndata, and the same AnnData with X read by anndata."""
    ncells, ngenes = shape
    X = matrix(ncells, ngenes, density, dtype, seed=seed, fmt=fmt)
    labels = np.array(["t", "b", "nk", "mono", "dc"], dtype=object)[np.arange(ncells) * 7 % 5]
    labels[::11] = None  # cells in no group
    obs = pd.DataFrame({"cell_type": pd.Categorical(labels)},
                       index=[f"c{i}" for i in range(ncells)])
    var = pd.DataFrame(index=[f"g{j}" for j in range(ngenes)])
    path = tmp_path / "a.zarr"
    write_with_anndata(ad.AnnData(X=X, obs=obs, var=var), path, zarr_format)
    disk = korva.read_zarr(path)
    mem = ad.AnnData(X=anndata_reads(path), obs=disk.obs.copy(), var=disk.var.copy())
    assert sp.issparse(mem.X) and mem.X.format == fmt
    return disk, mem


@pytest.fixture
def never_loaded(monkeypatch):
    """Reading the whole matrix, or any slice of it, through the AnnData-facing
    interface fails the test."""
    def refuse(*args, **kwargs):
        raise AssertionError("the on-disk matrix was loaded")

    for cls in (ZarrCSRMatrix, ZarrCSCMatrix):
        for name in ("to_memory", "__getitem__", "take"):
            monkeypatch.setattr(cls, name, refuse)


def assert_still_on_disk(disk, fmt):
    assert type(disk.X) is (ZarrCSRMatrix if fmt == "csr" else ZarrCSCMatrix)


ONE_EACH = [0, 3, 5, 6]  # each format and layout once, both dtypes


# Random values, not whole counts: transform= warns of them.
@pytest.mark.filterwarnings("ignore:`transform=.*expects raw count data:UserWarning")
@pytest.mark.parametrize("zarr_format,fmt,dtype", [LAYOUTS[i] for i in ONE_EACH],
                         ids=[IDS[i] for i in ONE_EACH])
def test_read_zarr_anndata_gives_the_in_memory_results(tmp_path, never_loaded, zarr_format,
                                                       fmt, dtype):
    """The AnnData of korva.read_zarr (groups from its obs) against the same AnnData
    with X in memory; the kinds themselves agree in test_array_kinds."""
    disk, mem = store(tmp_path, zarr_format, fmt, dtype)
    methods = ("t-test", "wilcoxon", "marker_score")
    for a in (disk, mem):
        korva.pp.highly_variable_genes(a, n_top_genes=10, n_threads=2, flavor="overdispersion",
                                       transform="log1p")
        for method in methods:
            korva.tl.rank_genes_groups(a, "cell_type", n_genes=12, method=method, pts=True,
                                       key_added=method, tie_correct=True)
    assert_still_on_disk(disk, fmt)
    # CSR's stream merges per-block sums of squared deviations: the variances and
    # the scores built on them agree within rounding (test_array_kinds).
    same = ("means", "n_stored") + (("variances", "overdispersion", "highly_variable")
                                    if fmt == "csc" else ())
    for col in same:
        np.testing.assert_array_equal(disk.var[col], mem.var[col], err_msg=col)
    assert disk.uns["hvg"] == mem.uns["hvg"]
    for method in methods:
        got, want = disk.uns[method], mem.uns[method]
        assert list(got) == list(want) and got["params"] == want["params"]
        for key in want:
            if key in ("pts", "pts_rest"):
                pd.testing.assert_frame_equal(got[key], want[key], check_exact=True)
            elif key != "params":
                assert got[key].dtype == want[key].dtype
                for field in want[key].dtype.names:
                    np.testing.assert_array_equal(got[key][field], want[key][field],
                                                  err_msg=f"{method} {key}[{field}]")
    got = korva.get.aggregate(disk, "cell_type", korva.get.FUNCS, transform="log1p")
    want = korva.get.aggregate(mem, "cell_type", korva.get.FUNCS, transform="log1p")
    pd.testing.assert_frame_equal(got.obs, want.obs)
    pd.testing.assert_frame_equal(got.var, want.var)
    for name in want.layers:
        np.testing.assert_array_equal(got.layers[name], want.layers[name], err_msg=name)


def record_spans(monkeypatch, m):
    """The spans [begin, end) of major slices ``m`` reads, in order, as it reads them."""
    spans = []
    read = m._read_span

    def recording(begin, end):
        spans.append((begin, end))
        return read(begin, end)

    monkeypatch.setattr(m, "_read_span", recording)
    return spans


@pytest.mark.parametrize("zarr_format,fmt,dtype", LAYOUTS[::3], ids=IDS[::3])
@pytest.mark.parametrize("block_nnz", [1, 40, 1 << 22])
def test_rank_two_groups_reads_blocks_of_the_sampled_cells(tmp_path, monkeypatch, never_loaded,
                                                           zarr_format, fmt, dtype, block_nnz):
    disk, mem = store(tmp_path, zarr_format, fmt, dtype, shape=(400, 23))
    # Two groups in two runs of cells, so the sampled cells sit in few spans.
    labels = np.full(400, None, dtype=object)
    labels[30:70], labels[250:280] = "a", "b"
    for a in (disk, mem):
        a.obs["cluster"] = pd.Categorical(labels)
    monkeypatch.setattr(ondisk, "DEFAULT_BLOCK_NNZ", block_nnz)
    spans = record_spans(monkeypatch, disk.X)
    got = korva.tl.rank_two_groups(disk, "cluster", "a", reference="b", max_cells=25, seed=3)
    want = korva.tl.rank_two_groups(mem, "cluster", "a", reference="b", max_cells=25, seed=3)
    pd.testing.assert_frame_equal(got, want)
    assert got.attrs == want.attrs == {"n_group": 25, "n_reference": 25}
    assert_still_on_disk(disk, fmt)
    X = mem.X
    if fmt == "csc":  # every gene once, in blocks of at most block_nnz entries (or one gene)
        ends = [b for _, b in spans]
        assert [a for a, _ in spans] == [0] + ends[:-1] and ends[-1] == 23
        for a, b in spans:
            assert b - a == 1 or X.indptr[b] - X.indptr[a] <= block_nnz
        return
    # CSR: spans in order, each from a sampled cell to a sampled cell, together
    # covering every sampled cell.
    codes = mem.obs["cluster"].cat.codes.to_numpy()
    sampled = np.flatnonzero(subsample(codes, 0, 1, 25, 3) >= 0)
    read = np.zeros(400, bool)
    last = 0
    for a, b in spans:
        assert last <= a < b and a in sampled and b - 1 in sampled
        assert b - a == 1 or X.indptr[b] - X.indptr[a] <= block_nnz
        read[a:b] = True
        last = b
    assert read[sampled].all() and sampled.size == 50
    if block_nnz < X.nnz // 4:  # small blocks do not reach across the gap between groups
        assert read.sum() <= 70 - 30 + 280 - 250
    if block_nnz == 1:  # a span per sampled cell
        assert len(spans) == 50


@pytest.mark.parametrize("bad", [np.nan, -1.5, -0.25])
@pytest.mark.parametrize("in_a_group", [True, False])
@pytest.mark.parametrize("fmt,dtype", [("csr", np.float32), ("csc", np.float64)])
@pytest.mark.parametrize("call", [
    lambda a: korva.pp.highly_variable_genes(a, flavor="overdispersion", transform="log1p"),
    lambda a: korva.get.aggregate(a, "cell_type", ["sum", "var"], transform="log1p"),
    lambda a: korva.tl.rank_genes_groups(a, "cell_type", transform="log1p"),
    lambda a: korva.tl.rank_genes_groups(a, "cell_type", method="wilcoxon", transform="log1p"),
], ids=["hvg", "aggregate", "rank_genes_groups", "rank_genes_groups wilcoxon"])
def test_log1p_of_values_that_are_not_counts_is_refused(tmp_path, bad, in_a_group, fmt, dtype,
                                                        call):
    """Whatever the value (a log1p in (-1, 0) is finite) and wherever it is (a cell
    of no group too), the stream refuses it with the in-memory matrix's error."""
    X = matrix(50, 6, 0.4, dtype, seed=2).tolil()
    cell = 1 if in_a_group else 0
    X[cell, 3] = bad
    X = X.tocsr() if fmt == "csr" else X.tocsc()
    labels = pd.Categorical(np.where(np.arange(50) == 0, None, np.arange(50) % 3))
    obs = pd.DataFrame({"cell_type": labels}, index=[str(i) for i in range(50)])
    write_with_anndata(ad.AnnData(X=X, obs=obs), tmp_path / "a.zarr", 3)
    disk = korva.read_zarr(tmp_path / "a.zarr")
    with pytest.raises(ArgumentError) as in_memory:
        call(ad.AnnData(X=X, obs=disk.obs.copy()))
    assert "holds negative or NaN values (smallest" in str(in_memory.value)
    with pytest.raises(ArgumentError) as streamed:
        call(disk)
    assert str(streamed.value) == str(in_memory.value)


def test_bare_on_disk_methods_refuse_non_counts_when_asked_with_log1p(tmp_path):
    X = matrix(40, 5, 0.5, np.float32, seed=4)
    X.data[[2, 7]] = [-0.5, -3.0]
    m = open_zarr_matrix(write_sparse(tmp_path / "m.zarr", X, 2, chunks=16))
    codes = np.zeros(40, np.int32)
    for call in (lambda **kw: m.mean_var(**kw), lambda **kw: m.sum_by_group(codes, 1, **kw),
                 lambda **kw: m.gene_stats(codes, 1, **kw)):
        for n_threads, block_nnz in ((1, 1 << 20), (3, 5)):
            with pytest.raises(ondisk.NotCountsError, match=r"smallest -3\.0\)") as e:
                call(lognorm=True, n_threads=n_threads, block_nnz=block_nnz, check_counts=True)
            assert e.value.smallest == -3.0 and e.value.smallest.dtype == np.float32
            for lognorm, check in ((False, True), (True, False)):  # the raw stream's results
                call(lognorm=lognorm, n_threads=n_threads, block_nnz=block_nnz,
                     check_counts=check)


# Random values, not whole counts: transform= warns of them.
@pytest.mark.filterwarnings("ignore:`transform=.*expects raw count data:UserWarning")
def test_progress_bar_on_stderr(tmp_path, capsys):
    disk, mem = store(tmp_path, 3, "csr", np.float32)
    korva.pp.highly_variable_genes(disk, progress=True, flavor="overdispersion",
                                   transform="log1p")
    korva.get.aggregate(disk, "cell_type", ["sum", "mean"], progress=True)
    korva.tl.rank_genes_groups(disk, "cell_type", progress=True)
    err = capsys.readouterr().err
    for label in ("mean/variance", "group sums"):
        assert f"\r{label} [{'#' * 30}] 1/1 blocks\n" in err
    assert err.count("group sums") == 2
    korva.pp.highly_variable_genes(disk, flavor="overdispersion", transform="log1p")
    # In memory: nothing to draw.
    korva.pp.highly_variable_genes(mem, progress=True, flavor="overdispersion",
                                   transform="log1p")
    assert capsys.readouterr().err == ""


# Random values, not whole counts: transform= warns of them.
@pytest.mark.filterwarnings("ignore:`transform=.*expects raw count data:UserWarning")
def test_bare_on_disk_matrix_and_errors(tmp_path, never_loaded):
    X = matrix(90, 12, 0.3, np.float32, seed=8)
    m = open_zarr_matrix(write_sparse(tmp_path / "m.zarr", X, 2, chunks=17))
    od = dict(n_top_genes=3, flavor="overdispersion", transform="log1p")
    table = korva.pp.highly_variable_genes(m, **od)
    np.testing.assert_array_equal(table["means"],
                                  korva.pp.highly_variable_genes(X, **od)["means"])
    codes = pd.Categorical(np.arange(90) % 4)
    for axis, labels in ((0, codes), (1, np.arange(12) % 5)):
        got = korva.get.aggregate(m, labels, korva.get.FUNCS, axis=axis)
        want = korva.get.aggregate(X, labels, korva.get.FUNCS, axis=axis)
        for f in want.layers:
            np.testing.assert_allclose(got.layers[f], want.layers[f], rtol=1e-12, err_msg=f)
    with pytest.raises(ArgumentError, match="layer= and use_raw= apply to an AnnData"):
        korva.pp.highly_variable_genes(m, layer="counts")
    with pytest.raises(ArgumentError, match="or an on-disk matrix from korva.read_zarr"):
        korva.pp.highly_variable_genes(object())


# ---------------------------------------------------------------------------
# Selections: block by block, keeping only what is selected

RNG = np.random.default_rng(21)
SCATTERED = np.sort(RNG.choice(400, size=9, replace=False))
SELECTIONS = {
    "scattered rows": (SCATTERED, slice(None)),
    "rows unsorted, repeated": (np.array([399, 3, 250, 3, 0, 399, 17]), slice(None)),
    "negative rows": (np.array([-1, -400, -7]), slice(None)),
    "row mask": (np.arange(400) % 37 == 5, slice(None)),
    "row slice with step": (slice(5, 390, 41), slice(None)),
    "first and last row": (np.array([0, 399]), slice(None)),
    "no rows": (np.array([], dtype=np.int64), slice(None)),
    "scattered genes": (slice(None), np.array([0, 7, 8, 22])),
    "genes unsorted, repeated": (slice(None), np.array([22, 1, 1, 9])),
    "gene mask": (slice(None), np.arange(23) % 3 == 0),
    "rows and genes": (SCATTERED, np.array([20, 2, 11])),
    "rows alone": (SCATTERED, None),
}


@pytest.mark.parametrize("zarr_format,fmt,dtype", LAYOUTS[::3], ids=IDS[::3])
@pytest.mark.parametrize("block_nnz", [1, 40, 1 << 22])
@pytest.mark.parametrize("name", list(SELECTIONS))
def test_selection_equals_scipy(tmp_path, monkeypatch, zarr_format, fmt, dtype, block_nnz,
                                name):
    disk, mem = store(tmp_path, zarr_format, fmt, dtype, shape=(400, 23))
    monkeypatch.setattr(ondisk, "DEFAULT_BLOCK_NNZ", block_nnz)
    rows, cols = SELECTIONS[name]
    index = rows if cols is None else (rows, cols)
    # Two arrays select rows and genes (outer), as anndata's backed matrices do.
    got, want = disk.X[index], mem.X[rows] if cols is None else mem.X[rows][:, cols]
    assert got.format == fmt and got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_array_equal(got.toarray(), want.toarray())
    got.check_format(full_check=True)


@pytest.mark.parametrize("zarr_format,fmt,dtype", LAYOUTS[::3], ids=IDS[::3])
def test_single_cell_and_gene(tmp_path, zarr_format, fmt, dtype):
    disk, mem = store(tmp_path, zarr_format, fmt, dtype)
    for index in [5, -1, (7, slice(None)), (slice(None), 4), (np.int64(30), 2)]:
        got, want = disk.X[index], mem.X[index]
        assert np.shape(got) == np.shape(want) and sp.issparse(got) == sp.issparse(want)
        dense = (lambda x: x.toarray()) if sp.issparse(want) else np.asarray
        np.testing.assert_array_equal(dense(got), dense(want), err_msg=str(index))


@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("block_nnz", [1, 60, 500])
def test_scattered_selection_reads_one_block_at_a_time(tmp_path, monkeypatch, fmt, block_nnz):
    """A selection from the first to the last slice reads blocks of at most
    block_nnz entries (or one slice), never the span between them."""
    disk, mem = store(tmp_path, 3, fmt, np.float32, shape=(400, 300), density=0.05)
    monkeypatch.setattr(ondisk, "DEFAULT_BLOCK_NNZ", block_nnz)
    spans = record_spans(monkeypatch, disk.X)
    major = 400 if fmt == "csr" else 300
    picks = np.array([0, 1, major // 2, major - 1])
    got = disk.X[picks] if fmt == "csr" else disk.X[:, picks]
    want = mem.X[picks] if fmt == "csr" else mem.X[:, picks]
    np.testing.assert_array_equal(got.toarray(), want.toarray())
    indptr = mem.X.indptr
    read = [int(indptr[b] - indptr[a]) for a, b in spans]
    largest = int(np.diff(indptr).max())
    assert max(read) <= max(block_nnz, largest)
    assert sum(read) <= 2 * max(block_nnz, largest) + int(np.diff(indptr)[picks].sum())
    assert sum(read) < mem.X.nnz // 4
    for a, b in spans:  # every span starts and ends at a selected slice
        assert a in picks and b - 1 in picks


def test_selection_errors(tmp_path):
    disk, _ = store(tmp_path, 3, "csr", np.float32)
    with pytest.raises(IndexError, match="index 203 is out of bounds"):
        disk.X[np.array([1, 203])]
    with pytest.raises(IndexError, match="a 2-D matrix takes two indices, not 3"):
        disk.X[1, 2, 3]
    with pytest.raises(IndexError, match="boolean index did not match"):
        disk.X[np.ones(5, dtype=bool)]
