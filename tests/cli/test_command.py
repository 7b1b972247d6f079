"""The korva command: its report and plots on every kind of input, the same report
from a Zarr store streamed from disk as from the same data in memory, progress
bars, and one error line (exit code 2) for every input it cannot use."""

from __future__ import annotations

import gzip
import re
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

import korva
from korva import cli
from korva.datasets import synthetic
from anndata_zarr import write_with_anndata
from run_files import (
    counts,
    write_10x_folder,
    write_10x_h5,
    write_h5ad,
    write_mtx,
    write_store,
)

h5py = pytest.importorskip("h5py")

PLOTS = ("mean_variance.png", "markers_dotplot.png", "embedding_order.png")


@pytest.fixture(scope="module")
def planted():
    """Counts with three well-separated groups (the generator's markers)."""
    return synthetic(ncells=900, ngenes=300, ngroups=3, markers_per_group=15,
                     n_overdispersed=5, seed=4)


def test_command_reports_and_plots_a_generated_data_set(tmp_path, capsys):
    out = tmp_path / "plots"
    assert cli.main(["--n-cells", "2000", "--n-genes", "800", "--n-groups", "4",
                     "--out", str(out)]) == 0
    text = capsys.readouterr().out
    assert text.startswith("korva ") and "  generating 2000 x 800" in text
    assert "  2000 cells x 800 genes, 51449 stored counts\n" in text
    assert "  generated (2000 cells, 800 genes, 4 groups, seed 7)\n" in text
    assert "(3.22% dense, float32)" in text
    for part in ("== time per step", "== top 10 overdispersed genes", "[planted overdispersed]",
                 "== top 5 markers per group", "against the rest: ", "== recovered",
                 "over the generated embedding (groups as clusters)",
                 f"== plots written to {out.resolve()}/\n  mean_variance.png"):
        assert part in text, part
    for name in PLOTS:
        png = (out / name).read_bytes()
        assert png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 10_000


#: The whole output of a small generated run, times and thread count left out: the
#: numbers, the ranks and the wording of every line of the report.
REPORT = """\
korva VERSION: analysis run
  generating 600 x 300            T s
  600 cells x 300 genes, 4044 stored counts
  [1/5] highly variable genes     T s
  [2/5] one-vs-rest markers       T s
  [3/5] two-group ranking         T s
  [4/5] embedding                 T s
  [5/5] viewer order              T s

== data
  generated (600 cells, 300 genes, 3 groups, seed 7)
  600 cells x 300 genes, 4044 stored counts (2.25% dense, float32)
  3 groups: group0 175, group1 224, group2 201
  groups: the input's groups

== time per step
  read / generate data        T s
  highly variable genes       T s
  one-vs-rest markers         T s
  two-group ranking           T s
  embedding                   T s
  viewer order                T s
  total                       T s   (N OpenMP threads)

== top 3 overdispersed genes (log1p counts, nobs = 600 cells)
  rank  gene                                   mean  variance      score
     1  g00012 [planted overdispersed]       0.0023    0.0032      35.87
     2  g00253 [planted overdispersed]       0.2317    0.4274      32.89
     3  g00222 [planted overdispersed]       0.1645    0.2678      23.28

== top 3 markers per group (one vs rest; lfc of mean log1p counts, score)
  group0 (175 cells): g00177 +0.79 (1e-04), g00036 +0.56 (2e-03), g00254 +0.27 (1e-01)
  group1 (224 cells): g00148 +0.26 (1e-01), g00052 +0.22 (1e-01), g00168 +0.19 (2e-01)
  group2 (201 cells): g00074 +0.63 (5e-04), g00002 +0.49 (6e-03), g00265 +0.35 (3e-02)

== group1 against the rest: 100 vs 100 cells (subsampled), genes by fold change of mean log1p counts
  rank  gene                                in group   in rest      lfc
     1  g00148 [planted marker of group1]     0.3154    0.0387  +0.2767
     2  g00168 [planted marker of group1]     0.2588    0.0139  +0.2450
     3  g00052 [planted marker of group1]     0.2652    0.0693  +0.1959

== recovered from what was planted
  overdispersed genes: 89 of 100 in the top 160 scores (the window adds the planted markers, which vary between groups too)
  markers, each group's top ranks: 43 of 60 (group0 12/20, group1 15/20, group2 16/20)
  group1 against the rest: 13 of 20 of its markers in the top 20 fold changes

== viewer order: cells by group, then along a Hilbert curve over the generated embedding (groups as clusters)
"""


def test_report_of_a_generated_run_line_by_line(capsys):
    assert cli.main(["--n-cells", "600", "--n-genes", "300", "--n-groups", "3", "--top", "3",
                     "--no-plots", "--max-cells", "100"]) == 0
    out = capsys.readouterr().out.replace(f"korva {korva.__version__}:", "korva VERSION:")
    out = re.sub(r"\d+\.\d+ s\b", "T s", out)
    assert re.sub(r"\(\d+ OpenMP threads\)", "(N OpenMP threads)", out) == REPORT


@pytest.fixture(scope="module")
def inputs(tmp_path_factory, planted):
    """(argv, how the groups were made) for each kind of input the command reads."""
    tmp_path, adata = tmp_path_factory.mktemp("inputs"), planted
    mtx, table = write_mtx(_folder(tmp_path, "mtx"), adata, column="cluster")
    zpath, hpath = write_store(_folder(tmp_path, "store"), adata)
    clusters = "KMeans (scikit-learn, k = 3)"
    return {
        "10x folder, gzipped": ([str(write_10x_folder(tmp_path / "gz", adata))], clusters),
        "10x folder, plain genes.tsv": ([str(write_10x_folder(tmp_path / "plain", adata,
                                                              gz=False, features="genes.tsv"))],
                                        clusters),
        "gzipped matrix file": ([str(write_10x_folder(tmp_path / "file", adata)
                                     / "matrix.mtx.gz")], clusters),
        "Cell Ranger .h5": ([str(write_10x_h5(tmp_path / "filtered_feature_bc_matrix.h5",
                                              adata))], clusters),
        "mtx with a cell table": ([str(mtx), "--obs", str(table), "--group-column", "cluster",
                                   "--embedding", "x,y"], "the input's groups"),
        ".h5ad": ([str(hpath), "--group-column", "cluster"], "the input's groups"),
        ".zarr": ([str(zpath), "--group-column", "cluster"], "the input's groups"),
    }


def _folder(tmp_path, name):
    folder = tmp_path / name
    folder.mkdir()
    return folder


INPUTS = ["10x folder, gzipped", "10x folder, plain genes.tsv", "gzipped matrix file",
          "Cell Ranger .h5", "mtx with a cell table", ".h5ad", ".zarr"]


@pytest.mark.parametrize("kind", INPUTS)
def test_command_runs_on_every_kind_of_input(inputs, planted, capsys, kind):
    argv, groups = inputs[kind]
    assert cli.main(argv + ["--no-plots", "--n-clusters", "3"]) == 0
    out = capsys.readouterr().out
    assert f"  900 cells x 300 genes, {planted.X.nnz} stored counts\n" in out
    assert f"  groups: {groups}" in out
    if groups.startswith("KMeans"):
        assert "[2/6] clusters" in out and "cluster0 against the rest" in out
    else:
        assert "clusters" not in out and " against the rest" in out


def test_repeated_gene_symbols_are_reported_as_written(tmp_path, planted, capsys):
    """10x features often repeat a symbol; the run goes by position and the report
    names each gene by its symbol, not a made-unique one."""
    genes = ["SAME"] * planted.n_vars
    folder = write_10x_folder(tmp_path / "dup", planted, genes=genes)
    assert cli.main([str(folder), "--no-plots", "--n-clusters", "2"]) == 0
    out = capsys.readouterr().out
    table = out[out.index("== top 10 overdispersed"):out.index("== top 5 markers")]
    assert table.count(" SAME ") == 10 and "SAME-" not in out


def _report(text: str, path) -> str:
    """The command's output without what differs between two inputs of the same
    data: the file's name and the times."""
    text = text.replace(str(path), "INPUT").replace(path.name, "INPUT")
    return re.sub(r"\d+\.\d+ s\b", "T s", text)


@pytest.mark.parametrize("zarr_format,fmt,groups", [(3, "csr", True), (2, "csc", False)])
def test_command_on_zarr_reports_as_on_h5ad(tmp_path, planted, capsys, zarr_format, fmt,
                                            groups):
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
    for name in PLOTS:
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


def test_python_m_korva_and_the_console_script_run_the_command(tmp_path):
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
# Inputs the command cannot use: one line on stderr, exit code 2


@pytest.fixture(scope="module")
def bad_inputs(tmp_path_factory, planted) -> dict:
    """name -> (argv, the error line after 'korva: error: '; '...' stands for the
    words of the library that refused the file)."""
    import anndata as ad

    tmp_path = tmp_path_factory.mktemp("bad")
    small = synthetic(ncells=60, ngenes=30, ngroups=3, markers_per_group=3, n_overdispersed=3,
                      seed=1)
    mtx, table = write_mtx(_folder(tmp_path, "mtx"), small)
    empty_mtx, empty_table = write_mtx(_folder(tmp_path, "empty"), small, cells_by_genes=True,
                                       empty=True)
    text = tmp_path / "counts.csv"
    text.write_text("a,b\n1,2\n")
    garbage = tmp_path / "broken.mtx"
    garbage.write_text("this is not a matrix\n")
    fake_h5ad = tmp_path / "broken.h5ad"
    fake_h5ad.write_bytes(b"\x00" * 64)
    h5ad = tmp_path / "ok.h5ad"
    write_h5ad(h5ad, sp.random(20, 10, density=0.3, format="csr", random_state=0) * 10,
               {"type": ["a", "b"] * 10})
    negative = tmp_path / "negative.h5ad"
    write_h5ad(negative, sp.random(20, 10, density=0.3, format="csr", random_state=0) * -1,
               {"type": ["a", "b"] * 10})
    unlabelled = tmp_path / "unlabelled.h5ad"
    write_h5ad(unlabelled, sp.random(20, 10, density=0.3, format="csr", random_state=0) * 10,
               {"type": ["NA", ""] * 10})
    no_cells = tmp_path / "none.h5ad"
    write_h5ad(no_cells, sp.csr_matrix((0, 10)), {"type": np.array([], dtype=object)})
    missing = tmp_path / "nowhere.mtx"
    blank = tmp_path / "blank.tsv"
    blank.write_text("")
    a_file = tmp_path / "a_file"
    a_file.write_text("")
    # 10x
    folder = write_10x_folder(tmp_path / "ok", planted)
    empty_folder = _folder(tmp_path, "nothing")
    h5 = write_10x_h5(tmp_path / "ok.h5", planted)
    not_h5 = tmp_path / "broken.h5"
    not_h5.write_bytes(b"\x00" * 64)
    odd = tmp_path / "odd.h5"
    with h5py.File(odd, "w") as f:
        f["something"] = np.zeros(3)
    short = write_10x_folder(tmp_path / "short", planted)
    with gzip.open(short / "barcodes.tsv.gz", "wt") as f:
        f.write("AAAC-1\n" * 7)
    # Zarr
    store, _ = write_store(_folder(tmp_path, "store"), planted)
    one_column, _ = write_store(_folder(tmp_path, "short_embedding"), planted,
                                obsm={"X_umap": planted.obsm["X_embedding"][:, :1]})
    with_nan = counts(small).copy()
    with_nan.data[7] = np.nan
    nan_store, _ = write_store(_folder(tmp_path, "nan"), small, X=with_nan)
    broken_store, _ = write_store(_folder(tmp_path, "broken"), planted, zarr_format=2)
    chunk = broken_store / "X" / "data" / "0"
    chunk.write_bytes(chunk.read_bytes()[:-40])
    empty_store = _folder(tmp_path, "empty.zarr")
    no_cells_store = tmp_path / "none.zarr"
    write_with_anndata(ad.AnnData(X=sp.csr_matrix((0, 4), dtype=np.float32)), no_cells_store)
    dense_store = tmp_path / "dense.zarr"
    write_with_anndata(ad.AnnData(X=np.ones((4, 3), dtype=np.float32)), dense_store)
    m, t = str(mtx), str(table)
    return {
        # the command's options
        "no cells asked for": (["--n-cells", "0"],
                               "argument --n-cells: must be at least 1: 0 (see 'korva --help')"),
        "too few genes": (["--n-genes", "20"],
                          "a generated data set of 8 groups needs at least 260 genes (20 "
                          "planted markers per group and 100 overdispersed genes), not 20"),
        "threads below 0": (["--threads", "-2"], "argument --threads: must be 0 (the default) "
                                                 "or more: -2 (see 'korva --help')"),
        "a cell table without input": (["--obs", t], "--obs needs an input file"),
        "plots into a file": (["--n-cells", "300", "--n-genes", "300", "--out", str(a_file)],
                              f"--out {a_file} exists and is not a folder"),
        # files of any kind
        "missing file": ([str(missing), "--obs", t, "--group-column", "cluster"],
                         f"no such file: {missing}"),
        "unknown format": ([str(text), "--group-column", "cluster"],
                           f"{text}: unknown input format; expected a Matrix Market file "
                           "(.mtx, .mtx.gz), a 10x matrix folder, a Cell Ranger .h5, an "
                           "AnnData file (.h5ad) or anndata's Zarr store (.zarr)"),
        # Matrix Market and its cell table
        "mtx: missing cell table": ([m, "--obs", str(tmp_path / "no.tsv"), "--group-column",
                                     "cluster"], f"no such file: {tmp_path / 'no.tsv'}"),
        "mtx: empty cell table": ([m, "--obs", str(blank), "--group-column", "cluster"],
                                  f"{blank} is empty; a header line with column names is "
                                  "expected"),
        "mtx: not Matrix Market": ([str(garbage), "--obs", t, "--group-column", "cluster"],
                                   f"cannot read {garbage} as a Matrix Market file: ..."),
        "mtx: no such column": ([m, "--obs", t, "--group-column", "celltype"],
                                f"no column 'celltype' in {t} (columns: barcode, cluster, x, y)"),
        "mtx: no such column, said before the matrix": (
            [str(garbage), "--obs", t, "--group-column", "celltype"],
            f"no column 'celltype' in {t} (columns: barcode, cluster, x, y)"),
        "mtx: cell table without its column": ([m, "--obs", t],
                                               f"name the column of {t} that holds the cell "
                                               "groups (--group-column NAME), or leave out "
                                               "--obs to compute clusters"),
        "mtx: column without the cell table": ([m, "--group-column", "cluster"],
                                               "a Matrix Market input needs its cell table "
                                               "(--obs FILE) for the groups"),
        "mtx: embedding without the cell table": ([m, "--embedding", "x,y"],
                                                  "--embedding X,Y names columns of the cell "
                                                  "table (--obs FILE)"),
        "mtx: embedding of one column": ([m, "--obs", t, "--group-column", "cluster",
                                          "--embedding", "x"],
                                         f"--embedding needs two columns of {t} as X,Y "
                                         "(columns: barcode, cluster, x, y)"),
        "mtx: embedding of text": ([m, "--obs", t, "--group-column", "cluster", "--embedding",
                                    "barcode,x"],
                                   f"columns barcode,x of {t} are not all numbers"),
        "mtx: no cells": ([str(empty_mtx), "--obs", str(empty_table), "--group-column",
                           "cluster"], f"{empty_mtx}: the matrix has no cells"),
        "mtx: no such group": ([m, "--obs", t, "--group-column", "cluster", "--compare",
                                "nope"],
                               "no group 'nope' to compare (groups: group0, group1, group2)"),
        # .h5ad
        "h5ad: not HDF5": ([str(fake_h5ad), "--group-column", "type"],
                           f"cannot read {fake_h5ad} as an .h5ad file: ..."),
        "h5ad: no such column": ([str(h5ad), "--group-column", "celltype"],
                                 f"no column 'celltype' in the cells (obs) of {h5ad} "
                                 "(columns: type)"),
        "h5ad: no such layer": ([str(h5ad), "--layer", "counts"],
                                f"no layer 'counts' in {h5ad} (layers: none)"),
        "h5ad: no such embedding": ([str(h5ad), "--embedding", "X_tsne"],
                                    f"no embedding 'X_tsne' in obsm of {h5ad} (obsm: none)"),
        "h5ad: no labels": ([str(unlabelled), "--group-column", "type"],
                            f"column 'type' of {unlabelled} holds no group labels"),
        "h5ad: not counts": ([str(negative), "--group-column", "type"],
                             f"{negative}: the matrix holds negative or non-finite values; "
                             "counts are expected"),
        "h5ad: no cells": ([str(no_cells), "--group-column", "type"],
                           f"{no_cells}: the matrix has no cells"),
        # what Cell Ranger writes
        "10x: folder without matrix": ([str(empty_folder)],
                                       f"{empty_folder} is a folder without matrix.mtx or "
                                       "matrix.mtx.gz; a 10x matrix folder is expected"),
        "10x: folder with a group column": ([str(folder), "--group-column", "x"],
                                            f"{folder} is a 10x matrix folder: --obs, "
                                            "--group-column and --embedding apply to a .mtx "
                                            "with its cell table"),
        "10x: h5 with a group column": ([str(h5), "--group-column", "x"],
                                        f"{h5} is a Cell Ranger .h5 file, which holds no cell "
                                        "groups; leave out --group-column and --obs (the run "
                                        "computes clusters)"),
        "10x: not HDF5": ([str(not_h5)], f"cannot read {not_h5} as a Cell Ranger .h5 file: ..."),
        "10x: h5 without a matrix": ([str(odd)], f"{odd} holds no Cell Ranger matrix (no "
                                                 "'matrix' group with data, indices, indptr, "
                                                 "shape)"),
        "10x: barcodes fit neither side": ([str(short)],
                                           f"{short / 'barcodes.tsv.gz'} has 7 rows but the "
                                           "matrix is 300 x 900: one side must be the cells"),
        "10x: no such cluster": ([str(folder), "--compare", "nope"],
                                 "no group 'nope' to compare (groups: " + ", ".join(
                                     f"cluster{g}" for g in range(8)) + ")"),
        # anndata's Zarr store
        "zarr: not a store": ([str(empty_store)],
                              f"{empty_store} is not a Zarr store (no zarr.json or .zgroup)"),
        "zarr: no such layer": ([str(store), "--layer", "counts"],
                                f"no layer 'counts' in {store} (layers: none)"),
        "zarr: no such column": ([str(store), "--group-column", "celltype"],
                                 f"no column 'celltype' in the cells (obs) of {store} "
                                 "(columns: cluster)"),
        "zarr: no such embedding": ([str(store), "--embedding", "X_tsne"],
                                    f"no embedding 'X_tsne' in obsm of {store} (obsm: X_umap)"),
        "zarr: embedding of one column": ([str(one_column)],
                                          f"{one_column}: the embedding must have one row of at "
                                          "least two coordinates per cell, not shape (900, 1)"),
        "zarr: not counts": ([str(nan_store)], f"{nan_store}: the matrix holds negative or "
                                               "non-finite values; counts are expected"),
        "zarr: a chunk cut short": ([str(broken_store), "--group-column", "cluster"],
                                    f"cannot read {broken_store} as anndata's Zarr store: ..."
                                    '"X/data/0"...'),
        "zarr: no cells": ([str(no_cells_store)], f"{no_cells_store}: the matrix has no cells"),
        "zarr: dense X": ([str(dense_store)],
                          f"cannot read {dense_store} as anndata's Zarr store: ..."
                          'encoding-type "array" is not csr_matrix or csc_matrix'),
        "zarr: no such group": ([str(store), "--group-column", "cluster", "--compare", "nope"],
                                "no group 'nope' to compare (groups: group0, group1, group2)"),
    }


BAD = ["no cells asked for", "too few genes", "threads below 0", "a cell table without input",
       "plots into a file", "missing file", "unknown format", "mtx: missing cell table",
       "mtx: empty cell table", "mtx: not Matrix Market", "mtx: no such column",
       "mtx: no such column, said before the matrix",
       "mtx: cell table without its column", "mtx: column without the cell table",
       "mtx: embedding without the cell table", "mtx: embedding of one column",
       "mtx: embedding of text", "mtx: no cells", "mtx: no such group", "h5ad: not HDF5",
       "h5ad: no such column", "h5ad: no such layer", "h5ad: no such embedding",
       "h5ad: no labels", "h5ad: not counts", "h5ad: no cells", "10x: folder without matrix",
       "10x: folder with a group column", "10x: h5 with a group column", "10x: not HDF5",
       "10x: h5 without a matrix", "10x: barcodes fit neither side", "10x: no such cluster",
       "zarr: not a store", "zarr: no such layer", "zarr: no such column",
       "zarr: no such embedding", "zarr: embedding of one column", "zarr: not counts",
       "zarr: a chunk cut short", "zarr: no cells", "zarr: dense X", "zarr: no such group"]


@pytest.mark.parametrize("case", BAD)
def test_bad_input_gives_one_error_line(bad_inputs, capsys, case):
    argv, message = bad_inputs[case]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        code = cli.main(argv + ["--no-plots"] if "--out" not in argv else argv)
    err = capsys.readouterr().err
    assert code == 2, err
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("korva: error: "), err
    line = lines[0][len("korva: error: "):]
    # '...' stands for a library's own words, at least one character.
    assert re.fullmatch(".+".join(map(re.escape, message.split("..."))), line), line


def test_bad_input_table_is_complete(bad_inputs):
    assert sorted(bad_inputs) == sorted(BAD)
