"""The korva command on what Cell Ranger writes (a matrix folder, gzipped or not, and
the .h5 file), with no group column: the run makes its own clusters; and on anndata's
Zarr store, streamed from disk, with the results of the same data in memory."""

from __future__ import annotations

import gzip
import re
import warnings

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp
from numpy.testing import assert_array_equal

from korva import _accel, cli, datasets, ondisk, pipeline

h5py = pytest.importorskip("h5py")


@pytest.fixture(scope="module")
def planted():
    """Counts with three well-separated groups (the generator's markers)."""
    return datasets.synthetic(ncells=900, ngenes=300, ngroups=3, markers_per_group=15,
                              n_overdispersed=5, seed=4)


def _cells_by_genes(ds):
    return sp.csc_matrix((ds.data, ds.indices, ds.indptr), shape=(ds.nrows, ds.ncols))


def _write(path, text, gz):
    if gz:
        with gzip.open(path.with_name(path.name + ".gz"), "wt") as f:
            f.write(text)
    else:
        path.write_text(text)


def write_10x_folder(folder, ds, gz=True, features="features.tsv"):
    """matrix.mtx (genes x cells), features/genes and barcodes, as Cell Ranger writes."""
    folder.mkdir()
    X = _cells_by_genes(ds).T.tocoo()
    X.data = X.data.astype(np.int64)
    mtx = folder / "matrix.mtx"
    scipy.io.mmwrite(str(mtx), X)
    if gz:
        with open(mtx, "rb") as src, gzip.open(folder / "matrix.mtx.gz", "wb") as dst:
            dst.write(src.read())
        mtx.unlink()
    _write(folder / features, "".join(f"ENSG{j:05d}\t{name}\tGene Expression\n"
                                      for j, name in enumerate(ds.genes)), gz)
    _write(folder / "barcodes.tsv", "".join(f"AAAC{i:06d}-1\n" for i in range(ds.nrows)), gz)
    return folder


def write_10x_h5(path, ds):
    """The 'matrix' group of a Cell Ranger 3 .h5: the cells x genes CSR arrays."""
    X = _cells_by_genes(ds).tocsr()
    with h5py.File(path, "w") as f:
        g = f.create_group("matrix")
        g["data"] = X.data.astype(np.int32)
        g["indices"] = X.indices.astype(np.int64)
        g["indptr"] = X.indptr.astype(np.int64)
        g["shape"] = np.array([ds.ncols, ds.nrows], dtype=np.int32)
        g["barcodes"] = np.array([f"AAAC{i:06d}-1".encode() for i in range(ds.nrows)])
        feat = g.create_group("features")
        feat["name"] = np.array([n.encode() for n in ds.genes])
        feat["id"] = np.array([f"ENSG{j:05d}".encode() for j in range(ds.ncols)])
    return path


def _inputs(tmp_path, ds):
    return {
        "10x folder, gzipped": write_10x_folder(tmp_path / "gz", ds),
        "10x folder, plain genes.tsv": write_10x_folder(tmp_path / "plain", ds, gz=False,
                                                        features="genes.tsv"),
        "gzipped matrix file": write_10x_folder(tmp_path / "file", ds) / "matrix.mtx.gz",
        "Cell Ranger .h5": write_10x_h5(tmp_path / "filtered_feature_bc_matrix.h5", ds),
    }


def test_readers_give_the_written_matrix(tmp_path, planted):
    want = _cells_by_genes(planted)
    for name, path in _inputs(tmp_path, planted).items():
        got = datasets.load(path)
        assert (got.nrows, got.ncols) == (planted.nrows, planted.ncols), name
        assert_array_equal(got.indptr, want.indptr, err_msg=name)
        assert_array_equal(got.indices, want.indices, err_msg=name)
        assert_array_equal(got.data, want.data, err_msg=name)
        assert_array_equal(got.genes, planted.genes, err_msg=name)
        assert got.group_names == [] and np.all(got.groups == -1), name
        assert got.indices.dtype == np.int32, name


def test_command_clusters_a_10x_output(tmp_path, planted, capsys):
    for name, path in _inputs(tmp_path, planted).items():
        assert cli.main([str(path), "--no-plots", "--n-clusters", "3"]) == 0, name
        out = capsys.readouterr().out
        assert "KMeans (scikit-learn, k = 3)" in out, name
        assert "[2/6] clusters" in out and "cluster0 against the rest" in out, name


def test_repeated_gene_symbols_are_read(tmp_path, planted, capsys):
    """10x features often repeat a symbol; the run goes by position."""
    import copy

    ds = copy.copy(planted)
    ds.genes = np.array(["SAME"] * ds.ncols)
    folder = write_10x_folder(tmp_path / "dup", ds)
    assert cli.main([str(folder), "--no-plots", "--n-clusters", "2"]) == 0
    assert "SAME" in capsys.readouterr().out


def test_clusters_find_the_planted_groups(planted):
    from sklearn.metrics import adjusted_rand_score

    ds = datasets.synthetic(ncells=900, ngenes=300, ngroups=3, markers_per_group=15,
                            n_overdispersed=5, seed=4)
    truth = ds.groups.copy()
    ds.groups, ds.group_names, ds.embedding = np.full(ds.nrows, -1, np.int32), [], None
    res = pipeline.run(ds, n_clusters=3)
    assert "KMeans" in res.groups_source
    assert [n for n, _ in res.timings] == list(pipeline.STEPS)
    assert adjusted_rand_score(truth, ds.groups) > 0.9
    assert ds.group_names == ["cluster0", "cluster1", "cluster2"]
    # Cluster 0 is the largest.
    assert np.argmax(np.bincount(ds.groups)) == 0
    assert res.adata.uns["rank_genes_groups"]["names"].dtype.names == tuple(ds.group_names)


def test_runs_two_group_ranking_equals_whole_matrix_restricted_to_the_sample(planted):
    """The run reads only the sampled cells; the same membership on the whole
    cell-major copy gives the same numbers, bit for bit."""
    res = pipeline.run(planted, max_cells=100, seed=3)
    m = res.de_membership
    assert np.count_nonzero(m == 0) == 100 and np.count_nonzero(m == 1) == 100
    assert np.all(planted.groups[m == 0] == res.compare_group)
    assert np.all(planted.groups[m == 1] != res.compare_group)
    ind, ptr = planted.indices.astype(np.int64), planted.indptr.astype(np.int64)
    r_data, r_ind, r_ptr = _accel.csc_to_csr(planted.data, ind, ptr, planted.nrows,
                                             planted.ncols)
    mean_a, mean_b, lfc, n_a, n_b = _accel.subsample_de_rank(
        r_data, r_ptr, r_ind, planted.nrows, planted.ncols, m, lognorm=True)
    assert_array_equal(res.de_mean_a, mean_a)
    assert_array_equal(res.de_mean_b, mean_b)
    assert_array_equal(res.de_lfc, lfc)
    assert res.de_n == (n_a, n_b) == (100, 100)


def _bad(tmp_path, planted):
    folder = write_10x_folder(tmp_path / "ok", planted)
    empty = tmp_path / "empty"
    empty.mkdir()
    h5 = write_10x_h5(tmp_path / "ok.h5", planted)
    not_h5 = tmp_path / "broken.h5"
    not_h5.write_bytes(b"\x00" * 64)
    odd = tmp_path / "odd.h5"
    with h5py.File(odd, "w") as f:
        f["something"] = np.zeros(3)
    short = write_10x_folder(tmp_path / "short", planted)
    with gzip.open(short / "barcodes.tsv.gz", "wt") as f:
        f.write("AAAC-1\n" * 7)
    return [
        ([str(empty)], ["without matrix.mtx"]),
        ([str(folder), "--group-column", "x"], ["10x matrix folder", "--group-column"]),
        ([str(h5), "--group-column", "x"], ["Cell Ranger .h5", "computes clusters"]),
        ([str(not_h5)], ["cannot read", "Cell Ranger .h5"]),
        ([str(odd)], ["no Cell Ranger matrix"]),
        ([str(short)], ["barcodes.tsv.gz has 7 rows", "one side must be the cells"]),
        ([str(folder), "--compare", "nope"], ["no group 'nope'", "cluster0"]),
    ]


def test_bad_10x_input_gives_one_error_line(tmp_path, planted, capsys):
    for argv, words in _bad(tmp_path, planted):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            code = cli.main(argv + ["--no-plots"])
        err = capsys.readouterr().err
        assert code == 2, (argv, err)
        lines = err.strip().splitlines()
        assert len(lines) == 1 and lines[0].startswith("korva: error: "), (argv, err)
        for w in words:
            assert w in lines[0], (argv, lines[0])


# ---------------------------------------------------------------------------
# anndata's Zarr store: the counts stay on disk


def write_store(tmp_path, ds, fmt="csr", zarr_format=3, groups=True, embedding=True,
                layer=False, obsm=None):
    """The data set as an AnnData in a Zarr store (anndata's writer) and in an .h5ad
    file: obs 'cluster' (every 13th cell in no group), obsm X_umap; with ``layer``,
    the counts go to layers['counts'] and X holds something else."""
    import anndata as ad
    import pandas as pd
    from test_zarr_reader import write_with_anndata

    X = _cells_by_genes(ds)
    X = X.tocsr() if fmt == "csr" else X.tocsc()
    labels = np.array(ds.group_names, dtype=object)[ds.groups]
    labels[::13] = None
    obs = pd.DataFrame({"cluster": pd.Categorical(labels)} if groups else {},
                       index=[f"c{i}" for i in range(ds.nrows)])
    if obsm is None:
        obsm = {"X_umap": ds.embedding} if embedding else {}
    a = ad.AnnData(X=X, obs=obs, var=pd.DataFrame(index=[str(g) for g in ds.genes]),
                   obsm=obsm)
    if layer:
        a.layers["counts"] = X
        a.X = X * 0.5
    zpath, hpath = tmp_path / "a.zarr", tmp_path / "a.h5ad"
    write_with_anndata(a, zpath, zarr_format)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a.write_h5ad(hpath)
    return zpath, hpath


@pytest.fixture
def blockwise(monkeypatch):
    """Small blocks, and every read of the on-disk matrix from Python checked to be
    one block (at most BLOCK stored entries, or a single slice); loading it whole
    fails the test."""
    BLOCK = 700
    monkeypatch.setattr(ondisk, "DEFAULT_BLOCK_NNZ", BLOCK)
    reads = []
    read_block = ondisk._zarr.ZarrSparse.read_block

    class Handle:
        def __init__(self, h):
            self._h = h

        def read_block(self, begin, end):
            data, indices, indptr = read_block(self._h, begin, end)
            assert end - begin == 1 or data.size <= BLOCK, (begin, end, data.size)
            reads.append(data.size)
            return data, indices, indptr

        def __getattr__(self, name):
            return getattr(self._h, name)

    init = ondisk._ZarrSparse.__init__

    def wrapped(self, handle, path, group):
        init(self, Handle(handle), path, group)

    def refuse(*args, **kwargs):
        raise AssertionError("the on-disk matrix was loaded")

    monkeypatch.setattr(ondisk._ZarrSparse, "__init__", wrapped)
    monkeypatch.setattr(ondisk._ZarrSparse, "to_memory", refuse)
    return reads


def assert_same_results(got, want):
    for name in pipeline.Results.__dataclass_fields__:
        a, b = getattr(got, name), getattr(want, name)
        if name in ("adata", "timings"):
            continue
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
    z, h = datasets.load(zpath, **kw), datasets.load(hpath, **kw)
    assert z.data is None and z.ondisk is not None and z.ondisk.format == fmt
    assert (z.nrows, z.ncols, z.nnz, z.dtype) == (h.nrows, h.ncols, h.nnz, h.dtype)
    assert_array_equal(z.genes, h.genes)
    assert z.group_names == h.group_names
    assert_array_equal(z.groups, h.groups)
    assert (z.embedding is None) == (not embedding) and z.embedding_source == h.embedding_source
    if embedding:
        assert_array_equal(z.embedding, h.embedding)
    kw = dict(max_cells=100, seed=3, n_clusters=3, embedding_genes=60)
    got, want = pipeline.run(z, **kw), pipeline.run(h, **kw)
    assert_same_results(got, want)
    assert z.group_names == h.group_names and len(z.group_names) == 3
    assert_array_equal(z.groups, h.groups)
    # Reads from Python, each one block (see blockwise): the blocks of the sampled
    # cells, and the principal components' genes when there were no groups or no
    # embedding.
    assert blockwise
    if not (groups and embedding):
        top = want.od_rank[:60]
        gathered = int(np.diff(h.indptr)[top].sum())
        assert sum(blockwise) >= gathered and gathered < z.nnz // 2


def _report(text: str, path) -> str:
    """The command's output without what differs between two inputs of the same
    data: the file's name and the times."""
    text = text.replace(str(path), "INPUT").replace(path.name, "INPUT")
    return re.sub(r"\d+\.\d+ s\b", "T s", text)


@pytest.mark.parametrize("zarr_format,fmt,groups", [(3, "csr", True), (2, "csc", False)])
def test_command_on_zarr_reports_as_on_h5ad(tmp_path, planted, blockwise, capsys,
                                           zarr_format, fmt, groups):
    zpath, hpath = write_store(tmp_path, planted, fmt, zarr_format, groups, embedding=False)
    args = ["--group-column", "cluster"] if groups else ["--n-clusters", "3"]
    args += ["--max-cells", "150", "--out", str(tmp_path / "plots")]
    assert cli.main([str(hpath), *args, "--no-plots"]) == 0
    want = capsys.readouterr()
    assert cli.main([str(zpath), *args]) == 0
    got = capsys.readouterr()
    assert got.err == want.err == ""   # no bars unless asked for (stderr is no terminal)
    report = _report(got.out, zpath)
    plots = report.index("  plots")
    assert report[:plots] + report[report.index("\n", plots) + 1:] \
        .replace(f"\n== plots written to {(tmp_path / 'plots').resolve()}/\n"
                 "  mean_variance.png\n  markers_dotplot.png\n  embedding_order.png\n", "") \
        == _report(want.out, hpath)
    for name in ("mean_variance.png", "markers_dotplot.png", "embedding_order.png"):
        assert (tmp_path / "plots" / name).read_bytes()[:4] == b"\x89PNG"


@pytest.mark.parametrize("groups", [True, False])
def test_progress_bars_of_the_streamed_steps(tmp_path, planted, capsys, groups):
    zpath, _ = write_store(tmp_path, planted, "csr", 3, groups, embedding=False)
    args = [str(zpath), "--no-plots"] + (["--group-column", "cluster"] if groups else [])
    assert cli.main(args + ["--no-progress"]) == 0
    quiet = capsys.readouterr()
    assert quiet.err == ""
    assert cli.main(args + ["--progress"]) == 0
    loud = capsys.readouterr()
    assert _report(loud.out, zpath) == _report(quiet.out, zpath)
    full = f" [{'#' * 30}] 1/1 blocks"
    streamed = (["[1/5] highly variable genes", "[2/5] one-vs-rest markers",
                 "[4/5] embedding"] if groups else
                ["[1/6] highly variable genes", "[2/6] clusters", "[3/6] one-vs-rest markers"])
    for step in streamed:
        # The full bar after the step's name, then wiped, the cursor left after the
        # name, where stdout writes the time.
        name = f"  {step:<28}"
        assert f"\r{name}{full}\r{name}{' ' * len(full)}\r{name}" in loud.err, step
    assert loud.err.count(full) == len(streamed)
    assert "two-group ranking" not in loud.err and "viewer order" not in loud.err


def _bad_zarr(tmp_path, planted):
    import anndata as ad
    import scipy.sparse as sp
    from test_zarr_reader import write_with_anndata

    ok, _ = write_store(tmp_path, planted)
    short = tmp_path / "short"
    short.mkdir()
    one_column, _ = write_store(short, planted, obsm={"X_umap": planted.embedding[:, :1]})
    nan = tmp_path / "nan"
    nan.mkdir()
    with_nan = datasets.synthetic(ncells=50, ngenes=200, ngroups=2, seed=1)
    with_nan.data = with_nan.data.copy()
    with_nan.data[7] = np.nan
    nan_store, _ = write_store(nan, with_nan)
    broken = tmp_path / "broken"
    broken.mkdir()
    broken_store, _ = write_store(broken, planted, zarr_format=2)
    chunk = broken_store / "X" / "data" / "0"
    chunk.write_bytes(chunk.read_bytes()[:-40])
    empty = tmp_path / "empty.zarr"
    empty.mkdir()
    none = tmp_path / "none.zarr"
    write_with_anndata(ad.AnnData(X=sp.csr_matrix((0, 4), dtype=np.float32)), none)
    dense = tmp_path / "dense.zarr"
    write_with_anndata(ad.AnnData(X=np.ones((4, 3), dtype=np.float32)), dense)
    return [
        ([str(empty)], ["is not a Zarr store (no zarr.json or .zgroup)"]),
        ([str(ok), "--layer", "counts"], ["no layer 'counts' in", "(layers: none)"]),
        ([str(ok), "--group-column", "celltype"],
         ["no column 'celltype' in the cells (obs)", "(columns: cluster)"]),
        ([str(ok), "--embedding", "X_tsne"], ["no embedding 'X_tsne' in obsm", "X_umap"]),
        ([str(one_column)], ["the embedding must have one row of at least two coordinates "
                             "per cell, not shape (900, 1)"]),
        ([str(nan_store)], ["nan/a.zarr: the matrix holds negative or non-finite values; "
                            "counts are expected"]),
        ([str(broken_store), "--group-column", "cluster"],
         ["cannot read", "as anndata's Zarr store", '"X/data/0"']),
        ([str(none)], ["none.zarr: the matrix has no cells"]),
        ([str(dense)], ["cannot read", 'encoding-type "array" is not csr_matrix or csc_matrix']),
        ([str(ok), "--group-column", "cluster", "--compare", "nope"],
         ["no group 'nope'", "group0"]),
    ]


def test_bad_zarr_input_gives_one_error_line(tmp_path, planted, capsys):
    for argv, words in _bad_zarr(tmp_path, planted):
        code = cli.main(argv + ["--no-plots"])
        err = capsys.readouterr().err
        assert code == 2, (argv, err)
        lines = err.strip().splitlines()
        assert len(lines) == 1 and lines[0].startswith("korva: error: "), (argv, err)
        for w in words:
            assert w in lines[0], (argv, lines[0])
