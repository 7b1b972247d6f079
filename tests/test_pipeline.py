"""The analysis run: generated data, the chain of kernels, the korva command."""

import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

from korva import cli, datasets, pipeline


@pytest.fixture(scope="module")
def small():
    return datasets.synthetic(ncells=3_000, ngenes=1_500, ngroups=5, markers_per_group=12,
                              n_overdispersed=40, seed=3)


@pytest.fixture(scope="module")
def small_run(small):
    return pipeline.run(small, max_cells=800)


# ---------------------------------------------------------------------------
# Generated data


@pytest.mark.parametrize("mu, size", [(0.05, 2.0), (1.0, 2.0), (6.0, 0.05), (25.0, 2.0)])
def test_generated_counts_are_negative_binomial(mu, size):
    """Stored positions (Bernoulli at P(count > 0)) and zero-truncated values make
    the same distribution as NumPy's negative binomial draws."""
    rng = np.random.default_rng(11)
    n = 400_000
    q = np.array([mu / (mu + size)])
    p_nz = -np.expm1(size * np.log1p(-q))
    seg, pos = datasets._bernoulli_positions(n, p_nz, rng)
    assert np.all(seg == 0) and np.all(np.diff(pos) > 0) and pos.min() >= 0 and pos.max() < n
    vals = datasets._zero_truncated_nb(np.zeros(pos.size, np.int64), q, np.array([size]), rng)
    assert vals.min() >= 1 and np.all(vals == np.round(vals))
    x = np.zeros(n)
    x[pos] = vals
    ref = rng.negative_binomial(size, 1 - q[0], n)
    # Means within 4 standard errors; zero fractions likewise; variances within 10%.
    se = np.sqrt(ref.var() / n)
    assert abs(x.mean() - mu) < 4 * se and abs(ref.mean() - mu) < 4 * se
    p0 = (1 - q[0]) ** size
    assert abs((x == 0).mean() - p0) < 4 * np.sqrt(p0 * (1 - p0) / n)
    assert x.var() == pytest.approx(mu + mu * mu / size, rel=0.1)


def test_generated_matrix_is_well_formed_and_deterministic(small):
    ds = small
    assert ds.indptr[0] == 0 and np.all(np.diff(ds.indptr) >= 0) and ds.indptr[-1] == ds.nnz
    # Index arrays are as wide as the data needs: 32-bit here.
    assert ds.indices.dtype == ds.indptr.dtype == np.int32 and ds.data.dtype == np.float32
    assert ds.indices.min() >= 0 and ds.indices.max() < ds.nrows
    for j in range(0, ds.ncols, 97):       # rows increase inside each column
        assert np.all(np.diff(ds.indices[ds.indptr[j]:ds.indptr[j + 1]]) > 0)
    assert ds.data.min() >= 1
    assert set(np.unique(ds.groups)) == set(range(5))
    assert ds.embedding.shape == (ds.nrows, 2)
    planted = np.concatenate(list(ds.truth.markers.values()) + [ds.truth.overdispersed])
    assert np.unique(planted).size == planted.size == 5 * 12 + 40
    again = datasets.synthetic(ncells=3_000, ngenes=1_500, ngroups=5, markers_per_group=12,
                               n_overdispersed=40, seed=3)
    for a in ("data", "indices", "indptr", "groups", "embedding"):
        np.testing.assert_array_equal(getattr(ds, a), getattr(again, a))
    other = datasets.synthetic(ncells=3_000, ngenes=1_500, ngroups=5, markers_per_group=12,
                               n_overdispersed=40, seed=4)
    assert other.nnz != ds.nnz or not np.array_equal(other.indices, ds.indices)


# ---------------------------------------------------------------------------
# The chain


def test_run_recovers_what_was_planted(small, small_run):
    rec = pipeline.recovery(small, small_run)
    assert rec.od_found >= 0.9 * rec.od_planted
    for g in rec.markers_found:
        assert rec.markers_found[g] >= 0.9 * rec.markers_planted[g]
    assert rec.de_found >= 0.9 * rec.de_planted
    # Planted overdispersed genes score far above the typical gene.
    assert np.median(small_run.od[small.truth.overdispersed]) > 10 * np.median(small_run.od)


def test_run_results_fit_together(small, small_run):
    res = small_run
    ngroups = len(small.group_names)
    np.testing.assert_array_equal(res.nper, np.bincount(small.groups, minlength=ngroups))
    assert res.lfc.shape == res.padj.shape == (small.ncols, ngroups)
    # The compared group is the largest; each side is subsampled to max_cells.
    assert res.compare_group == int(np.argmax(res.nper))
    assert res.de_n == (800, 800)
    assert sorted(res.display_pos) == list(range(small.nrows))
    # Display order runs group by group.
    order = np.argsort(res.display_pos)
    assert np.all(np.diff(small.groups[order]) >= 0)
    for g, genes in res.marker_rank.items():
        assert np.all(res.lfc[genes, g] > 0)
        assert np.all(np.diff(res.padj[genes, g]) >= 0)
    assert [name for name, _ in res.timings] == [s for s in pipeline.STEPS if s != "clusters"]
    assert res.groups_source == "the input's groups"


def test_cells_without_group_take_no_part(small):
    """Cells labelled -1 count in no group, in no rest and in neither side."""
    ds = datasets.synthetic(ncells=1_200, ngenes=400, ngroups=3, markers_per_group=5,
                            n_overdispersed=10, seed=5)
    ds.groups = ds.groups.copy()
    ds.groups[::4] = -1
    res = pipeline.run(ds, max_cells=10_000)
    assert res.nper.sum() == np.count_nonzero(ds.groups >= 0)
    assert sum(res.de_n) == np.count_nonzero(ds.groups >= 0)
    keep = ds.groups >= 0
    dense = np.zeros((ds.nrows, ds.ncols))
    dense[ds.indices, np.repeat(np.arange(ds.ncols), np.diff(ds.indptr))] = ds.data
    lg = np.log1p(dense)
    g = 1
    rest = keep & (ds.groups != g)
    want = lg[ds.groups == g].mean(axis=0) - lg[rest].mean(axis=0)
    np.testing.assert_allclose(res.lfc[:, g], want, rtol=1e-9, atol=1e-12)


def test_embedding_computed_when_input_has_none(small):
    ds = datasets.synthetic(ncells=1_500, ngenes=600, ngroups=3, seed=9)
    ds.embedding = None
    res = pipeline.run(ds)
    assert res.embedding.shape == (ds.nrows, 2) and np.all(np.isfinite(res.embedding))
    assert "PCA" in res.embedding_source
    # Planted groups separate along the first component.
    centres = np.array([res.embedding[ds.groups == g].mean(axis=0) for g in range(3)])
    spread = np.array([res.embedding[ds.groups == g].std(axis=0) for g in range(3)])
    assert np.ptp(centres[:, 0]) > 2 * spread[:, 0].max()


@pytest.mark.parametrize("n_comps", [2, 5])
def test_principal_components_match_dense_svd(n_comps):
    """The Gram-matrix route gives the components of the centred dense log1p matrix
    (up to each component's sign)."""
    ds = datasets.synthetic(ncells=700, ngenes=200, ngroups=3, seed=8)
    genes = np.arange(0, 200, 3)
    got = pipeline.principal_components(ds, genes, n_comps)
    dense = np.zeros((ds.nrows, ds.ncols))
    dense[ds.indices, np.repeat(np.arange(ds.ncols), np.diff(ds.indptr))] = ds.data
    Y = np.log1p(dense[:, genes])
    Y -= Y.mean(axis=0)
    u, s, _ = np.linalg.svd(Y, full_matrices=False)
    want = u[:, :n_comps] * s[:n_comps]
    signs = np.sign(np.sum(got * want, axis=0))
    np.testing.assert_allclose(got, want * signs, rtol=1e-7, atol=1e-8)


# ---------------------------------------------------------------------------
# The command


def test_command_reports_and_plots(tmp_path, capsys):
    out = tmp_path / "plots"
    assert cli.main(["--n-cells", "2000", "--n-genes", "800", "--n-groups", "4",
                     "--out", str(out)]) == 0
    text = capsys.readouterr().out
    for part in ("== data", "== time per step", "overdispersed genes", "markers per group",
                 "against the rest", "== recovered", "mean_variance.png"):
        assert part in text
    for name in ("mean_variance.png", "markers_dotplot.png", "embedding_order.png"):
        png = (out / name).read_bytes()
        assert png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 10_000


def _write_mtx(tmp_path, cells_by_genes=False, ncells=60, ngenes=30, column="cluster",
               empty=False):
    import scipy.io
    import scipy.sparse as sp

    ds = datasets.synthetic(ncells=ncells, ngenes=ngenes, ngroups=3, markers_per_group=3,
                            n_overdispersed=3, seed=1)
    X = sp.csc_matrix((ds.data, ds.indices, ds.indptr), shape=(ds.nrows, ds.ncols))
    if empty:
        X = sp.csc_matrix((0, ngenes))
    mtx = tmp_path / "matrix.mtx"
    scipy.io.mmwrite(str(mtx), X if cells_by_genes else X.T.tocoo())
    obs = tmp_path / "cells.tsv"
    labels = [] if empty else [ds.group_names[g] for g in ds.groups]
    obs.write_text(f"barcode\t{column}\tx\ty\n" + "".join(
        f"c{i}\t{lab}\t{ds.embedding[i, 0]}\t{ds.embedding[i, 1]}\n"
        for i, lab in enumerate(labels)))
    return ds, mtx, obs


@pytest.mark.parametrize("cells_by_genes", [False, True])
def test_mtx_input(tmp_path, cells_by_genes):
    ds, mtx, obs = _write_mtx(tmp_path, cells_by_genes)
    got = datasets.load(mtx, cells=obs, group_column="cluster", embedding="x,y")
    assert (got.nrows, got.ncols) == (ds.nrows, ds.ncols)
    np.testing.assert_array_equal(got.indptr, ds.indptr)
    np.testing.assert_array_equal(got.data, ds.data)
    np.testing.assert_array_equal(got.groups, ds.groups)
    np.testing.assert_allclose(got.embedding, ds.embedding)
    assert cli.main([str(mtx), "--obs", str(obs), "--group-column", "cluster",
                     "--no-plots"]) == 0


def _write_h5ad(path, X, obs):
    import anndata
    import pandas as pd

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        anndata.AnnData(X=X, obs=pd.DataFrame(obs, index=[f"c{i}" for i in range(X.shape[0])])
                        ).write_h5ad(path)


def test_h5ad_input(tmp_path):
    import scipy.sparse as sp

    ds = datasets.synthetic(ncells=80, ngenes=40, ngroups=3, markers_per_group=3,
                            n_overdispersed=3, seed=2)
    X = sp.csc_matrix((ds.data, ds.indices, ds.indptr), shape=(ds.nrows, ds.ncols)).tocsr()
    path = tmp_path / "cells.h5ad"
    labels = np.array(ds.group_names, dtype=object)[ds.groups]
    labels[0] = None
    _write_h5ad(path, X, {"type": labels})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = datasets.load(path, group_column="type")
    np.testing.assert_array_equal(got.indptr, ds.indptr)
    np.testing.assert_array_equal(got.indices, ds.indices)
    assert got.groups[0] == -1
    np.testing.assert_array_equal(got.groups[1:], ds.groups[1:])


def _bad_inputs(tmp_path):
    """(argv, words the error must contain) for each kind of bad input."""
    import scipy.sparse as sp

    _, mtx, obs = _write_mtx(tmp_path)
    text = tmp_path / "counts.csv"
    text.write_text("a,b\n1,2\n")
    garbage = tmp_path / "broken.mtx"
    garbage.write_text("this is not a matrix\n")
    fake_h5ad = tmp_path / "broken.h5ad"
    fake_h5ad.write_bytes(b"\x00" * 64)
    empty_dir = tmp_path / "empty"
    empty_dir.mkdir()
    _, empty_mtx, empty_obs = _write_mtx(empty_dir, cells_by_genes=True, empty=True)
    h5 = tmp_path / "ok.h5ad"
    _write_h5ad(h5, sp.random(20, 10, density=0.3, format="csr", random_state=0) * 10,
                {"type": ["a", "b"] * 10})
    no_cells = tmp_path / "none.h5ad"
    _write_h5ad(no_cells, sp.csr_matrix((0, 10)), {"type": np.array([], dtype=object)})
    missing = str(tmp_path / "nowhere.mtx")
    return [
        ([missing, "--obs", str(obs), "--group-column", "cluster"], ["no such file", "nowhere"]),
        ([str(mtx), "--obs", str(tmp_path / "no.tsv"), "--group-column", "cluster"],
         ["no such file", "no.tsv"]),
        ([str(text), "--group-column", "cluster"], ["unknown input format"]),
        ([str(garbage), "--obs", str(obs), "--group-column", "cluster"],
         ["cannot read", "Matrix Market"]),
        ([str(fake_h5ad), "--group-column", "type"], ["cannot read", ".h5ad"]),
        ([str(mtx), "--obs", str(obs), "--group-column", "celltype"],
         ["no column 'celltype'", "cluster"]),
        ([str(h5), "--group-column", "celltype"], ["no column 'celltype'", "type"]),
        ([str(mtx), "--obs", str(obs)], ["--group-column", "leave out --obs"]),
        ([str(mtx), "--group-column", "cluster"], ["cell table"]),
        ([str(empty_mtx), "--obs", str(empty_obs), "--group-column", "cluster"],
         ["no cells"]),
        ([str(no_cells), "--group-column", "type"], ["no cells"]),
        ([str(mtx), "--obs", str(obs), "--group-column", "cluster", "--compare", "nope"],
         ["no group 'nope'"]),
        (["--n-cells", "0"], ["at least 1"]),
        (["--n-genes", "20"], ["of 8 groups needs at least 260 genes", "not 20"]),
        (["--threads", "-2"], ["--threads"]),
    ]


def test_bad_input_gives_one_error_line(tmp_path, capsys):
    for argv, words in _bad_inputs(tmp_path):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            code = cli.main(argv + ["--no-plots"])
        err = capsys.readouterr().err
        assert code == 2, argv
        lines = err.strip().splitlines()
        assert len(lines) == 1 and lines[0].startswith("korva: error: "), (argv, err)
        for w in words:
            assert w in lines[0], (argv, lines[0])


def test_module_entry_point_exits_nonzero_without_traceback(tmp_path):
    missing = tmp_path / "absent.h5ad"
    out = subprocess.run([sys.executable, "-m", "korva", str(missing), "--group-column", "x"],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 2
    assert out.stderr == f"korva: error: no such file: {missing}\n"
    # The installed console script runs the same command.
    script = Path(sys.executable).with_name("korva")
    out = subprocess.run([str(script), "--version"], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0 and out.stdout.startswith("korva ")


# ---------------------------------------------------------------------------
# A Zarr store: the run holds its results, never the matrix


def test_run_on_a_zarr_store_holds_a_fraction_of_the_matrix(tmp_path, monkeypatch):
    """Peak of the interpreter's allocations (NumPy's arrays included) over reading
    and the whole run, against the matrix's bytes: the run on the store holds the
    offsets, a block, per-cell and per-gene results, the sampled cells and the
    principal components' genes; the same run on the .h5ad holds the matrix."""
    import tracemalloc

    import anndata as ad
    import pandas as pd
    import scipy.sparse as sp
    import sklearn.cluster  # noqa: F401  (its import is not the run's memory)

    from korva import ondisk
    from test_zarr_reader import write_with_anndata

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
    monkeypatch.setattr(ondisk, "DEFAULT_BLOCK_NNZ", 1 << 15)

    def peak(path):
        tracemalloc.start()
        try:
            res = pipeline.run(datasets.load(path), n_clusters=4, max_cells=200,
                               embedding_genes=50)
            return tracemalloc.get_traced_memory()[1], res
        finally:
            tracemalloc.stop()

    on_disk, got = peak(tmp_path / "m.zarr")
    in_memory, want = peak(tmp_path / "m.h5ad")
    np.testing.assert_array_equal(got.lfc, want.lfc)
    np.testing.assert_array_equal(got.embedding, want.embedding)
    assert in_memory > matrix_bytes            # the measure sees a matrix that is held
    assert on_disk < matrix_bytes / 3, (on_disk, matrix_bytes)
