"""The korva command on what Cell Ranger writes (a matrix folder, gzipped or not, and
the .h5 file), with no group column: the run makes its own clusters."""

from __future__ import annotations

import gzip
import warnings

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp
from numpy.testing import assert_array_equal

from korva import _accel, cli, datasets, pipeline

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
