"""The korva command end to end: its outputs on generated data with planted groups
(the .h5ad that scanpy continues from, markers.csv, the plots, the HTML page in
headless Chromium), every kind of input, progress on stderr, and one error line
with exit code 2 for every bad option and every input it cannot use."""

from __future__ import annotations

import gzip
import os
import re
import shutil
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from korva import cli
from korva.cli import _html
from korva.datasets import synthetic
from anndata_zarr import write_with_anndata
from references import scanpy_reference
from run_files import (
    counts,
    panel,
    write_10x_folder,
    write_10x_h5,
    write_h5ad,
    write_mtx,
    write_store,
)

h5py = pytest.importorskip("h5py")
anndata = pytest.importorskip("anndata")

PLOTS = ("qc.png", "umap.png", "mean_variance.png", "markers_dotplot.png")
OUTPUTS = ("adata.h5ad", "markers.csv", *PLOTS, "report.html")
#: Small data sets have few genes per cell: the filter of cells by genes is lowered.
SMALL = ["--min-genes", "5", "--n-top-genes", "200"]


@pytest.fixture(scope="module")
def planted():
    """Counts with three groups (the generator's markers)."""
    return synthetic(ncells=900, ngenes=300, ngroups=3, markers_per_group=15,
                     n_overdispersed=5, seed=4)


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    """One run of the command on generated data: (output folder, stdout, stderr)."""
    out = tmp_path_factory.mktemp("demo")
    argv = ["--n-cells", "1200", "--n-genes", "1000", "--n-groups", "4", "--seed", "4",
            "--min-genes", "20", "--n-top-genes", "500", "--resolution", "0.5",
            "--out", str(out)]
    proc = subprocess.run([sys.executable, "-m", "korva", *argv], capture_output=True,
                          text=True, timeout=900)
    assert proc.returncode == 0, proc.stderr
    return out, proc.stdout, proc.stderr


def test_command_writes_every_output_and_reports_each_step(demo):
    out, text, err = demo
    for name in OUTPUTS:
        assert (out / name).is_file(), name
    for name in PLOTS:
        png = (out / name).read_bytes()
        assert png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 10_000, name
    steps = ["quality control", "normalisation", "highly variable genes",
             "principal components", "neighbours", "clusters", "UMAP", "markers",
             "two-group ranking", "viewer order", "writing adata.h5ad", "plots"]
    for k, step in enumerate(steps, 1):
        assert re.search(rf"^  \[{k}/12\] {re.escape(step)} +\d+\.\d\d s$", text, re.M), step
    table = text[text.index("== time per step"):text.index("== 500 highly variable")]
    for step in ["read / generate data", *steps, "total"]:
        assert re.search(rf"^  {re.escape(step)} +\d+\.\d{{3}} s", table, re.M), step
    # Each step's line ends with the run's peak memory so far: never falling.
    peaks = [int(p.replace(",", "")) for p in re.findall(r"s +([\d,]+) MiB$", table, re.M)]
    assert len(peaks) == len(steps) + 1 and peaks == sorted(peaks) and peaks[0] > 50
    X = synthetic(ncells=1200, ngenes=1000, ngroups=4, seed=4).X
    kept = int((np.diff(X.tocsr().indptr) >= 20).sum())
    assert 1100 < kept < 1200
    assert f"  1200 cells x 1000 genes in; {kept} cells x 1000 genes analysed" in text
    assert re.search(rf"^  cells with fewer than 20 genes +{1200 - kept} cells +0 genes "
                     "removed$", text, re.M)
    assert "Leiden (igraph, modularity, resolution 0.5)" in text
    assert f"== written to {out.resolve()}/\n  adata.h5ad\n  markers.csv\n" in text


# scanpy 1.11's plotting calls a Matplotlib function that newer Matplotlib marks
# for deprecation: scanpy's warning, not the file's.
@pytest.mark.filterwarnings("ignore:The set_bad function:PendingDeprecationWarning")
def test_h5ad_is_what_scanpy_continues_from(demo):
    """Read back by anndata: X the normalised log values of layers['counts'] (as
    scanpy's normalize_total and log1p give them), the clusters categorical, and
    scanpy's own plot, table and Wilcoxon ranking run on it."""
    sc = pytest.importorskip("scanpy")
    import matplotlib

    matplotlib.use("Agg")
    out, text, _ = demo
    adata = anndata.read_h5ad(out / "adata.h5ad")
    assert adata.shape[1] == 1000 and 1100 < adata.n_obs < 1200
    assert isinstance(adata.obs["leiden"].dtype, pd.CategoricalDtype)
    for key in ("X_pca", "X_umap"):
        assert adata.obsm[key].shape[0] == adata.n_obs and np.isfinite(adata.obsm[key]).all()
    for column in ("highly_variable", "highly_variable_rank", "variances_norm",
                   "overdispersion", "mt", "n_cells_by_counts"):
        assert column in adata.var, column
    assert adata.var["highly_variable"].sum() == 500
    assert sorted(adata.obs["viewer_order"]) == list(range(adata.n_obs))
    # X is normalize_total + log1p of the counts, the target the report names.
    target = float(re.search(r"counts scaled to (\S+) per cell", text).group(1))
    ref = anndata.AnnData(X=adata.layers["counts"].astype(np.float32).copy())
    sc.pp.normalize_total(ref, target_sum=target)
    sc.pp.log1p(ref)
    np.testing.assert_allclose(adata.X.toarray(), ref.X.toarray(), rtol=2e-6, atol=1e-6)
    # scanpy's plot and table.
    ax = sc.pl.umap(adata, color="leiden", show=False)
    assert len(ax.collections) > 0
    for group in adata.obs["leiden"].cat.categories:
        df = sc.get.rank_genes_groups_df(adata, group)
        assert len(df) == 1000 and {"names", "scores", "logfoldchanges", "pvals",
                                    "pvals_adj", "pct_nz_group"} <= set(df.columns)
    # scanpy's Wilcoxon ranking of the same values gives the record's scores.
    theirs = adata.copy()
    sc.tl.rank_genes_groups(theirs, "leiden", method="wilcoxon", pts=True)
    for group in adata.obs["leiden"].cat.categories:
        ours = sc.get.rank_genes_groups_df(adata, group).set_index("names")
        want = sc.get.rank_genes_groups_df(theirs, group).set_index("names").loc[ours.index]
        np.testing.assert_allclose(ours["scores"], want["scores"], rtol=1e-5, atol=1e-4)
        np.testing.assert_allclose(ours["pvals_adj"], want["pvals_adj"], rtol=1e-4,
                                   atol=1e-300)
        np.testing.assert_allclose(ours["pct_nz_group"], want["pct_nz_group"])


def test_markers_csv_holds_every_cluster_ranking(demo):
    sc = pytest.importorskip("scanpy")
    out, _, _ = demo
    table = pd.read_csv(out / "markers.csv", dtype={"group": str})
    assert list(table.columns) == ["group", "gene", "score", "log2_fold_change", "pvalue",
                                   "pvalue_adj", "fraction_in_group", "fraction_rest"]
    adata = anndata.read_h5ad(out / "adata.h5ad")
    groups = list(adata.obs["leiden"].cat.categories)
    assert list(table["group"].unique()) == groups
    for group in groups:
        want = sc.get.rank_genes_groups_df(adata, group)
        got = table[table["group"] == group]
        assert list(got["gene"]) == list(want["names"])
        np.testing.assert_allclose(got["log2_fold_change"], want["logfoldchanges"], rtol=1e-5)
        np.testing.assert_allclose(got["pvalue_adj"], want["pvals_adj"], rtol=1e-5)
        np.testing.assert_allclose(got["fraction_in_group"], want["pct_nz_group"], rtol=1e-5)


def test_report_page_is_self_contained(demo):
    out, _, _ = demo
    page = (out / "report.html").read_text()
    # No address outside the page: images are data: URIs, no script or style loads.
    assert not re.search(r"""(src|href)\s*=\s*['"]?(https?:|//)""", page)
    assert page.count("src='data:image/png;base64,") == len(PLOTS)
    for step in ("quality control", "principal components", "UMAP", "markers"):
        assert f"<td>{step}</td>" in page
    assert "Top markers per cluster" in page and "Adjusted Rand index" in page


def _chromium():
    return shutil.which("chromium") or shutil.which("chromium-browser")


def screenshot(page: Path, png: Path, width=1200, height=900) -> np.ndarray:
    from matplotlib.image import imread

    proc = subprocess.run(
        [_chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
         "--force-device-scale-factor=1", f"--screenshot={png}",
         f"--window-size={width},{height}", "--virtual-time-budget=20000", page.as_uri()],
        capture_output=True, text=True, timeout=180)
    assert png.is_file(), proc.stderr
    return imread(png)[..., :3]


# Chromium inherits the sanitizer build's preloaded runtime and does not finish
# loading the page under it; the page is the same in either build.
_NOT_UNDER_ASAN = pytest.mark.no_sanitizer("Chromium runs under the preloaded sanitizer")


@_NOT_UNDER_ASAN
@pytest.mark.skipif(_chromium() is None, reason="chromium is not installed "
                    "(make test installs it: apt-get install chromium)")
def test_report_page_draws_every_cluster_in_chromium(demo, tmp_path):
    """The canvas box of the screenshot (only cells are drawn there) shows every
    cluster's colour, each over about as many pixels as the cluster has cells."""
    out, _, _ = demo
    adata = anndata.read_h5ad(out / "adata.h5ad", backed="r")
    colours = list(adata.uns["leiden_colors"])
    sizes = adata.obs["leiden"].value_counts(sort=False).to_numpy()
    image = screenshot(out / "report.html", tmp_path / "page.png")
    m, w, h = _html.MARGIN, _html.WIDTH, _html.HEIGHT
    canvas = np.round(image[m:m + h, m:m + w] * 255).astype(int)
    for colour, size in zip(colours, sizes):
        rgb = np.array([int(colour[i:i + 2], 16) for i in (1, 3, 5)])
        pixels = int((np.abs(canvas - rgb).max(axis=2) <= 2).sum())
        # Points of 3 x 3 pixels overlap; a quarter of them seen is plenty.
        assert pixels >= size, (colour, pixels, size)
    # The rest of the canvas is white: nothing else is drawn there.
    drawn = (canvas != 255).any(axis=2)
    assert 0.01 < drawn.mean() < 0.6


@_NOT_UNDER_ASAN
@pytest.mark.skipif(_chromium() is None, reason="chromium is not installed")
def test_report_page_draws_progressively_coarse_to_fine(demo, tmp_path):
    """One animation frame of 300 cells, the first pass cut to about 256 cells (as
    4096 are of a large data set): it has drawn cells of every cluster of 8 cells
    or more, the first pass striding through the whole viewer order."""
    out, _, _ = demo
    page = (out / "report.html").read_text()
    first = tmp_path / "first.html"
    cut = (page.replace(f"let budget = {_html.BATCH};", "let budget = 300;")
           .replace(f"while (n / stride > {_html.FIRST_PASS})", "while (n / stride > 256)")
           .replace("if (pass < stride) requestAnimationFrame(frame);", "if (false) {}"))
    assert cut.count("budget = 300") == cut.count("> 256)") == cut.count("if (false)") == 1
    first.write_text(cut)
    adata = anndata.read_h5ad(out / "adata.h5ad", backed="r")
    sizes = adata.obs["leiden"].value_counts(sort=False).to_numpy()
    image = screenshot(first, tmp_path / "first.png")
    m, w, h = _html.MARGIN, _html.WIDTH, _html.HEIGHT
    canvas = np.round(image[m:m + h, m:m + w] * 255).astype(int)
    for colour, size in zip(adata.uns["leiden_colors"], sizes):
        rgb = np.array([int(colour[i:i + 2], 16) for i in (1, 3, 5)])
        if size >= 8:
            assert (np.abs(canvas - rgb).max(axis=2) <= 2).any(), colour
    drawn = int((canvas != 255).any(axis=2).sum())
    assert 0 < drawn <= 300 * 9


# ---------------------------------------------------------------------------
# Inputs and terminal output


def _folder(tmp_path, name):
    folder = tmp_path / name
    folder.mkdir()
    return folder


@pytest.fixture(scope="module")
def inputs(tmp_path_factory, planted):
    """(argv, whether the input carries groups) for each kind of input."""
    tmp_path, adata = tmp_path_factory.mktemp("inputs"), planted
    mtx, table = write_mtx(_folder(tmp_path, "mtx"), adata, column="cluster")
    zpath, hpath = write_store(_folder(tmp_path, "store"), adata)
    return {
        "10x folder, gzipped": ([str(write_10x_folder(tmp_path / "gz", adata))], False),
        "10x folder, plain genes.tsv": ([str(write_10x_folder(tmp_path / "plain", adata,
                                                              gz=False, features="genes.tsv"))],
                                        False),
        "gzipped matrix file": ([str(write_10x_folder(tmp_path / "file", adata)
                                     / "matrix.mtx.gz")], False),
        "Cell Ranger .h5": ([str(write_10x_h5(tmp_path / "filtered_feature_bc_matrix.h5",
                                              adata))], False),
        "mtx with a cell table": ([str(mtx), "--obs", str(table), "--group-column", "cluster",
                                   "--embedding", "x,y"], True),
        ".h5ad": ([str(hpath), "--group-column", "cluster"], True),
        ".zarr": ([str(zpath), "--group-column", "cluster"], True),
    }


@pytest.mark.parametrize("kind", ["10x folder, gzipped", "10x folder, plain genes.tsv",
                                  "gzipped matrix file", "Cell Ranger .h5",
                                  "mtx with a cell table", ".h5ad", ".zarr"])
def test_command_runs_on_every_kind_of_input(inputs, planted, tmp_path, capsys, kind):
    argv, grouped = inputs[kind]
    assert cli.main(argv + SMALL + ["--no-plots", "--out", str(tmp_path)]) == 0
    text = capsys.readouterr().out
    assert f"  900 cells x 300 genes, {planted.X.nnz} stored counts\n" in text
    assert "clusters: Leiden" in text
    # The input's groups are ranked against the rest; else the largest cluster.
    assert ("== group group" if grouped else "== leiden 0 against the rest") in text
    adata = anndata.read_h5ad(tmp_path / "adata.h5ad")
    assert ("group" in adata.obs) == grouped
    assert (tmp_path / "report.html").is_file()


@pytest.mark.parametrize("max_cells,subsampled", [(100, True), (5000, False)])
def test_subsampled_only_when_cells_were_left_out(inputs, tmp_path, capsys, max_cells,
                                                  subsampled):
    argv, _ = inputs[".h5ad"]
    assert cli.main(argv + SMALL + ["--no-plots", "--out", str(tmp_path), "--max-cells",
                                    str(max_cells)]) == 0
    line = next(t for t in capsys.readouterr().out.splitlines()
                if t.startswith("== group ") and "against the rest" in t)
    assert ("(subsampled)" in line) == subsampled, line
    if not subsampled:
        n_group, n_rest = map(int, re.search(r"(\d+) vs (\d+) cells", line).groups())
        assert n_group + n_rest == 900 - len(range(0, 900, 13))  # every 13th: no group


def _without_times(text: str) -> str:
    """The report without its measurements: times, and the peak memory after each step."""
    return re.sub(r"[\d,]+ MiB$", "M MiB", re.sub(r"\d+\.\d+ s\b", "T s", text), flags=re.M)


def test_progress_on_stderr_only_when_asked(inputs, tmp_path, capsys):
    """The same report with and without progress; with it, the streamed steps draw
    their bars of blocks after the step's name and wipe them."""
    argv, _ = inputs[".zarr"]
    args = argv + SMALL + ["--no-plots", "--out", str(tmp_path)]
    assert cli.main(args + ["--no-progress"]) == 0
    quiet = capsys.readouterr()
    assert all(t.startswith("korva: warning: ") for t in quiet.err.splitlines())
    assert cli.main(args + ["--progress"]) == 0
    loud = capsys.readouterr()
    assert _without_times(loud.out) == _without_times(quiet.out)
    for k, step in ((1, "quality control"), (3, "highly variable genes"),
                    (4, "principal components")):
        name = f"  [{k}/11] {step:<22}"
        assert re.search(re.escape(f"\r{name} [") + r"#+\.*\] \d+/\d+ blocks", loud.err), step
        # Wiped at the end: spaces over the bar, the cursor after the name.
        assert re.search(re.escape(f"\r{name}") + r" +" + re.escape(f"\r{name}"),
                         loud.err), step


def test_a_step_without_blocks_shows_the_seconds_it_has_run(capsys, monkeypatch):
    """Progress for a step that streams nothing: the seconds so far after its name on
    stderr, wiped when it ends; no bar, no seconds, without --progress."""
    import time

    from korva.cli._command import _Progress

    monkeypatch.setattr(_Progress, "after", 0.0)
    monkeypatch.setattr(_Progress, "tick", 0.01)
    for bars in (True, False):
        steps = _Progress(3, bars=bars)
        steps("start", "UMAP", None)
        time.sleep(0.2)
        steps("done", "UMAP", 0.2)
        cap = capsys.readouterr()
        assert cap.out == f"  [1/3] {'UMAP':<22}    0.20 s\n"
        name = f"  [1/3] {'UMAP':<22}"
        if bars:
            assert re.search(re.escape(f"\r{name} ... ") + r"0 s\r" + re.escape(name), cap.err)
            assert cap.err.endswith(f"\r{name}{' ' * len(' ... 0 s')}\r{name}")
        else:
            assert cap.err == ""


def test_warnings_for_small_and_odd_inputs(tmp_path, capsys):
    """Genes without names, too few cells to cluster: a warning line each on stderr
    and in the report, and a run that still writes its outputs."""
    X = sp.csr_matrix(np.array([[5, 0, 3, 1], [0, 2, 8, 1]], dtype=np.float32))
    path = tmp_path / "tiny.h5ad"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        anndata.AnnData(X=X, var=pd.DataFrame(index=["A", "", "C", "nan"])).write_h5ad(path)
    out = tmp_path / "out"
    assert cli.main([str(path), "--min-genes", "0", "--out", str(out), "--no-plots"]) == 0
    cap = capsys.readouterr()
    warned = [t for t in cap.err.splitlines() if t.startswith("korva: warning: ")]
    assert any("2 genes have no name" in t for t in warned), cap.err
    assert any("too few cells (2) to cluster" in t for t in warned), cap.err
    assert "== warnings" in cap.out
    adata = anndata.read_h5ad(out / "adata.h5ad")
    assert list(adata.var_names) == ["A", "gene1", "C", "gene3"]
    assert list(adata.obs["leiden"]) == ["0", "0"]


def test_more_clusters_than_cells_support_are_refused_with_a_warning(inputs, tmp_path,
                                                                     capsys):
    argv, _ = inputs["10x folder, gzipped"]
    assert cli.main(argv + SMALL + ["--no-plots", "--out", str(tmp_path), "--clusterer",
                                    "kmeans", "--n-clusters", "5000"]) == 0
    cap = capsys.readouterr()
    assert ("korva: warning: --n-clusters 5000 is more than 900 cells support (clusters of "
            "10 cells on average): 90 clusters made") in cap.err
    adata = anndata.read_h5ad(tmp_path / "adata.h5ad")
    sizes = adata.obs["leiden"].value_counts()
    assert len(sizes) <= 90 and sizes.min() >= 2


def test_python_m_korva_and_the_console_script_run_the_command(tmp_path):
    missing = tmp_path / "absent.h5ad"
    out = subprocess.run([sys.executable, "-m", "korva", str(missing), "--group-column", "x",
                          "--out", str(tmp_path / "o")],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 2
    assert out.stderr == f"korva: error: no such file: {missing}\n"
    # The installed console script runs the same command.
    script = Path(sys.executable).with_name("korva")
    out = subprocess.run([str(script), "--version"], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0 and out.stdout.startswith("korva ")


# ---------------------------------------------------------------------------
# Bad options: one line, exit code 2, before any work


def _choices(*names) -> str:
    """argparse's own list of choices (quoted or not, by Python version)."""
    import argparse

    class Parser(argparse.ArgumentParser):
        def error(self, message):
            raise ValueError(message)

    parser = Parser()
    parser.add_argument("--x", choices=names)
    try:
        parser.parse_args(["--x", "?"])
    except ValueError as e:
        return str(e).split("(choose from ", 1)[1][:-1]
    raise AssertionError("argparse took a value outside its choices")


def _bad_options(tmp_path) -> dict:
    a_file = tmp_path / "a_file"
    a_file.write_text("")
    cpus = os.cpu_count()
    return {
        "threads far too many": (["--threads", "100000"],
                                 f"argument --threads: 100000 is more than 4 threads per CPU "
                                 f"of this machine ({cpus} CPUs): at most {4 * cpus} "
                                 "(see 'korva --help')"),
        "threads below 0": (["--threads", "-2"], "argument --threads: must be 0 (the default) "
                                                 "or more: -2 (see 'korva --help')"),
        "no cells asked for": (["--n-cells", "0"],
                               "argument --n-cells: must be at least 1: 0 (see 'korva --help')"),
        "resolution 0": (["--resolution", "0"],
                         "argument --resolution: must be above 0: 0 (see 'korva --help')"),
        "resolution of text": (["--resolution", "high"],
                               "argument --resolution: not a number: 'high' (see 'korva "
                               "--help')"),
        "mt share above 100": (["--max-mt-pct", "150"],
                               "argument --max-mt-pct: must be at least 0 and at most 100: "
                               "150 (see 'korva --help')"),
        "negative min genes": (["--min-genes", "-1"],
                               "argument --min-genes: must be at least 0: -1 (see 'korva "
                               "--help')"),
        "target sum 0": (["--target-sum", "0"],
                         "argument --target-sum: must be above 0: 0 (see 'korva --help')"),
        "one component": (["--n-pcs", "1"],
                          "argument --n-pcs: must be at least 2: 1 (see 'korva --help')"),
        "unknown flavor": (["--hvg-flavor", "seurat_v4"],
                           "argument --hvg-flavor: invalid choice: 'seurat_v4' (choose from "
                           f"{_choices('seurat_v3', 'seurat', 'cell_ranger')}) "
                           "(see 'korva --help')"),
        "n-clusters with leiden": (["--n-clusters", "5"],
                                   "--n-clusters applies to --clusterer kmeans; Leiden's "
                                   "number of clusters follows --resolution"),
        "resolution with kmeans": (["--clusterer", "kmeans", "--resolution", "2"],
                                   "--resolution applies to --clusterer leiden"),
        "cell table without input": (["--obs", "cells.tsv"], "--obs needs an input file"),
        "out is a file": (["--out", str(a_file)], f"--out {a_file} exists and is not a folder"),
        "out cannot be made": (["--out", str(a_file / "sub")],
                               f"--out {a_file / 'sub'} cannot be written: Not a directory"),
        "out checked before the input": ([str(tmp_path / "absent.h5ad"), "--out",
                                          str(a_file)],
                                         f"--out {a_file} exists and is not a folder"),
    }


BAD_OPTIONS = ["threads far too many", "threads below 0", "no cells asked for",
               "resolution 0", "resolution of text", "mt share above 100",
               "negative min genes", "target sum 0", "one component", "unknown flavor",
               "n-clusters with leiden", "resolution with kmeans", "cell table without input",
               "out is a file", "out cannot be made", "out checked before the input"]


def test_bad_option_table_is_complete(tmp_path):
    assert sorted(_bad_options(tmp_path)) == sorted(BAD_OPTIONS)


@pytest.mark.parametrize("case", BAD_OPTIONS)
def test_bad_option_gives_one_error_line_before_any_work(tmp_path, capsys, case):
    argv, message = _bad_options(tmp_path)[case]
    if "--out" not in argv:
        argv = argv + ["--out", str(tmp_path / "out")]
    assert cli.main(argv) == 2
    cap = capsys.readouterr()
    assert cap.out == ""                       # nothing was read or generated
    assert cap.err == f"korva: error: {message}\n"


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
    whole = (sp.random(20, 10, density=0.3, format="csr", random_state=0) * 10).ceil()
    write_h5ad(h5ad, whole, {"type": ["a", "b"] * 10})
    negative = tmp_path / "negative.h5ad"
    write_h5ad(negative, sp.random(20, 10, density=0.3, format="csr", random_state=0) * -1,
               {"type": ["a", "b"] * 10})
    unlabelled = tmp_path / "unlabelled.h5ad"
    write_h5ad(unlabelled, whole, {"type": ["NA", ""] * 10})
    logged = tmp_path / "logged.h5ad"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        anndata.AnnData(X=sp.random(20, 10, density=0.3, format="csr", random_state=0),
                        uns={"log1p": {"base": None}}).write_h5ad(logged)
    no_cells = tmp_path / "none.h5ad"
    write_h5ad(no_cells, sp.csr_matrix((0, 10)), {"type": np.array([], dtype=object)})
    missing = tmp_path / "nowhere.mtx"
    blank = tmp_path / "blank.tsv"
    blank.write_text("")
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
        "too few genes": (["--n-genes", "20"],
                          "a generated data set of 8 groups needs at least 260 genes (20 "
                          "planted markers per group and 100 overdispersed genes), not 20"),
        "every cell filtered": ([str(folder), "--min-genes", "1000"],
                                f"{folder / 'matrix.mtx.gz'}: the filters removed every cell "
                                "(cells with fewer than 1000 genes: 900); lower --min-genes"),
        "missing file": ([str(missing), "--obs", t, "--group-column", "cluster"],
                         f"no such file: {missing}"),
        "unknown format": ([str(text), "--group-column", "cluster"],
                           f"{text}: unknown input format; expected a Matrix Market file "
                           "(.mtx, .mtx.gz), a 10x matrix folder, a Cell Ranger .h5, an "
                           "AnnData file (.h5ad) or anndata's Zarr store (.zarr)"),
        "mtx: missing cell table": ([m, "--obs", str(tmp_path / "no.tsv"), "--group-column",
                                     "cluster"], f"no such file: {tmp_path / 'no.tsv'}"),
        "mtx: empty cell table": ([m, "--obs", str(blank), "--group-column", "cluster"],
                                  f"{blank} is empty; a header line with column names is "
                                  "expected"),
        "mtx: not Matrix Market": ([str(garbage), "--obs", t, "--group-column", "cluster"],
                                   f"cannot read {garbage} as a Matrix Market file: ..."),
        "mtx: no such column": ([m, "--obs", t, "--group-column", "celltype"],
                                f"no column 'celltype' in {t} (columns: barcode, cluster, x, y)"),
        "mtx: cell table without its column": ([m, "--obs", t],
                                               f"name the column of {t} that holds the cell "
                                               "groups (--group-column NAME), or leave out "
                                               "--obs to compute clusters"),
        "mtx: embedding of text": ([m, "--obs", t, "--group-column", "cluster", "--embedding",
                                    "barcode,x"],
                                   f"columns barcode,x of {t} are not all numbers"),
        "mtx: no cells": ([str(empty_mtx), "--obs", str(empty_table), "--group-column",
                           "cluster"], f"{empty_mtx}: the matrix has no cells"),
        "mtx: no such group": ([m, "--obs", t, "--group-column", "cluster", "--compare",
                                "nope"],
                               "no group 'nope' to compare (groups: group0, group1, group2)"),
        "h5ad: not HDF5": ([str(fake_h5ad), "--group-column", "type"],
                           f"cannot read {fake_h5ad} as an .h5ad file: ..."),
        "h5ad: no such column": ([str(h5ad), "--group-column", "celltype"],
                                 f"no column 'celltype' in the cells (obs) of {h5ad} "
                                 "(columns: type)"),
        "h5ad: no such layer": ([str(h5ad), "--layer", "counts"],
                                f"no layer 'counts' in {h5ad} (layers: none)"),
        "h5ad: no labels": ([str(unlabelled), "--group-column", "type"],
                            f"column 'type' of {unlabelled} holds no group labels"),
        "h5ad: not counts": ([str(negative), "--group-column", "type"],
                             f"{negative}: X holds negative or non-finite values, and no "
                             "counts were found (no layers['counts']; no .raw.X); name the "
                             "layer that holds the counts with --layer NAME (layers: none)"),
        "h5ad: log-normalised without counts": (
            [str(logged)], f"{logged}: X is marked log1p'd (uns['log1p'] is set), and no "
                           "counts were found (no layers['counts']; no .raw.X); name the layer "
                           "that holds the counts with --layer NAME (layers: none)"),
        "h5ad: no cells": ([str(no_cells), "--group-column", "type"],
                           f"{no_cells}: the matrix has no cells"),
        "10x: folder without matrix": ([str(empty_folder)],
                                       f"{empty_folder} is a folder without matrix.mtx or "
                                       "matrix.mtx.gz; a 10x matrix folder is expected"),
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
                                 "no group 'nope' to compare (groups: 0, ...)"),
        "zarr: not a store": ([str(empty_store)],
                              f"{empty_store} is not a Zarr store (no zarr.json or .zgroup)"),
        "zarr: no such layer": ([str(store), "--layer", "counts"],
                                f"no layer 'counts' in {store} (layers: none)"),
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
    }


BAD = ["too few genes", "every cell filtered", "missing file", "unknown format",
       "mtx: missing cell table", "mtx: empty cell table", "mtx: not Matrix Market",
       "mtx: no such column", "mtx: cell table without its column", "mtx: embedding of text",
       "mtx: no cells", "mtx: no such group", "h5ad: not HDF5", "h5ad: no such column",
       "h5ad: no such layer", "h5ad: no labels", "h5ad: not counts",
       "h5ad: log-normalised without counts", "h5ad: no cells",
       "10x: folder without matrix", "10x: h5 with a group column", "10x: not HDF5",
       "10x: h5 without a matrix", "10x: barcodes fit neither side", "10x: no such cluster",
       "zarr: not a store", "zarr: no such layer", "zarr: no such embedding",
       "zarr: embedding of one column", "zarr: not counts", "zarr: a chunk cut short",
       "zarr: no cells", "zarr: dense X"]


def test_bad_input_table_is_complete(bad_inputs):
    assert sorted(bad_inputs) == sorted(BAD)


@pytest.mark.parametrize("case", BAD)
def test_bad_input_gives_one_error_line(bad_inputs, tmp_path, capsys, case):
    argv, message = bad_inputs[case]
    if "--min-genes" not in argv:
        argv = argv + ["--min-genes", "0"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        code = cli.main(argv + ["--no-plots", "--out", str(tmp_path)])
    err = [t for t in capsys.readouterr().err.splitlines()
           if not t.startswith("korva: warning: ") and t]
    assert code == 2, err
    assert len(err) == 1 and err[0].startswith("korva: error: "), err
    line = err[0][len("korva: error: "):]
    # '...' stands for a library's own words, at least one character.
    assert re.fullmatch(".+".join(map(re.escape, message.split("..."))), line), line


# ---------------------------------------------------------------------------
# A targeted panel: Cell Ranger's filtered matrix of 507 genes, 306 of them without
# counts, about 19 genes per cell; the command with its defaults


@pytest.fixture(scope="module")
def panel_run(tmp_path_factory):
    """(counts, 10x folder, output folder, stdout, stderr, the run's Results) of the
    command with its defaults, run in this process."""
    import contextlib
    import io

    from korva.cli import _command

    tmp = tmp_path_factory.mktemp("panel")
    adata = panel()
    folder = write_10x_folder(tmp / "filtered_feature_bc_matrix", adata)
    write_10x_h5(tmp / "filtered_feature_bc_matrix.h5", adata)
    out = tmp / "out"
    kept = {}

    def run(*args, **kwargs):
        kept["res"] = real(*args, **kwargs)
        return kept["res"]

    real = _command.run
    text, err = io.StringIO(), io.StringIO()
    with pytest.MonkeyPatch.context() as m, contextlib.redirect_stdout(text), \
            contextlib.redirect_stderr(err):
        m.setattr(_command, "run", run)
        code = cli.main([str(folder), "--no-plots", "--out", str(out)])
    assert code == 0, err.getvalue()
    return counts(adata), folder, out, text.getvalue(), err.getvalue(), kept["res"]


def _genes_per_cell(X):
    return np.diff(sp.csr_matrix(X).indptr)


def test_panel_defaults_fit_the_panel(panel_run):
    """The default --min-genes 100 would remove every cell: lowered to the 5th
    percentile of genes per cell, with the warning."""
    X, folder, _, text, err, res = panel_run
    genes = _genes_per_cell(X)
    assert X.shape == (1107, 507) and np.median(genes) == 19
    low = int(np.quantile(genes, 0.05))
    kept = int((genes >= low).sum())
    assert 0.9 * 1107 < kept < 1107
    warning = (f"the default --min-genes 100 would remove 1107 of the 1107 cells (median 19 "
               f"genes per cell: a targeted panel or shallow data); lowered to {low}, the "
               "5th percentile of genes per cell (set --min-genes to choose)")
    assert f"korva: warning: {warning}\n" in err
    assert f"  1107 cells x 507 genes in; {kept} cells x 507 genes analysed\n" in text
    assert re.search(rf"^  cells with fewer than {low} genes +{1107 - kept} cells", text, re.M)
    assert (res.min_genes, res.max_mt_pct) == (low, 20.0)


def test_panel_selects_only_genes_with_counts(panel_run):
    """--n-top-genes 2000 of 507 genes: the 201 with counts, said, and the report and
    the mean-variance plot count the same genes."""
    X, _, out, text, err, res = panel_run
    adata = anndata.read_h5ad(out / "adata.h5ad")
    rows = adata.obs_names.astype(int).to_numpy()
    with_counts = np.asarray(sp.csr_matrix(X)[rows].sum(axis=0)).ravel() > 0
    assert with_counts.sum() == 201
    selected = adata.var["highly_variable"].to_numpy()
    np.testing.assert_array_equal(selected, with_counts)
    assert ("korva: warning: --n-top-genes 2000 is more than the 201 genes with counts in "
            "the cells analysed (306 of the 507 genes have none): those 201 are selected\n"
            ) in err
    assert "\n== 201 highly variable genes (seurat_v3)" in text
    from korva.cli._plots import mean_variance_figure

    legend = [t.get_text() for t in mean_variance_figure(res).axes[0].get_legend().texts]
    assert legend == ["0 other genes", "201 highly variable (seurat_v3)",
                      "306 genes without counts (or of zero variance) not drawn"]


def test_panel_qc_columns_are_scanpys(panel_run):
    """adata.h5ad's QC columns are every one scanpy's calculate_qc_metrics gives on the
    same counts as scanpy reads Cell Ranger's .h5 (CSR, 32-bit offsets), in its
    dtypes and with its values."""
    sc = scanpy_reference()  # scanpy 1.11 gives other dtypes
    _, folder, out, _, _, _ = panel_run
    ref = sc.read_10x_h5(folder.with_suffix(".h5"))
    assert ref.X.indptr.dtype == np.int32
    ref.var = pd.DataFrame({"mt": ref.var_names.str.startswith("MT-")}, index=ref.var_names)
    sc.pp.calculate_qc_metrics(ref, qc_vars=["mt"], inplace=True)
    ours = anndata.read_h5ad(out / "adata.h5ad")
    rows = ours.obs_names.astype(int).to_numpy()
    assert len(ref.obs.columns) == 11 and len(ref.var.columns) == 7
    for frame, theirs, index in ((ours.obs, ref.obs, rows), (ours.var, ref.var, slice(None))):
        for column in theirs.columns:
            assert column in frame, column
            assert frame[column].dtype == theirs[column].dtype, column
            np.testing.assert_allclose(frame[column].to_numpy(dtype=np.float64),
                                       theirs[column].to_numpy(dtype=np.float64)[index],
                                       rtol=1e-6, err_msg=column)


def test_two_group_fold_change_is_scanpys_log2_fold_change(panel_run):
    """The largest cluster against the rest (no cell left out): the log2 fold change
    on stdout, in the page and in uns is markers.csv's for that cluster, and
    NumPy's from the normalised log values of adata.h5ad."""
    _, _, out, text, _, res = panel_run
    adata = anndata.read_h5ad(out / "adata.h5ad")
    assert res.compare_group == "0" and res.compare_sizes == res.compare_available
    table = res.compare_table
    markers = pd.read_csv(out / "markers.csv", dtype={"group": str})
    lfc = markers[markers["group"] == "0"].set_index("gene")["log2_fold_change"]
    np.testing.assert_allclose(table["log2_fold_change"], lfc.loc[table.index], rtol=1e-4,
                               atol=1e-4)
    inside = (adata.obs["leiden"] == "0").to_numpy()
    values = adata[:, table.index].X.toarray().astype(np.float64)
    mg, mr = values[inside].mean(axis=0), values[~inside].mean(axis=0)
    np.testing.assert_allclose(table["mean_group"], mg, rtol=1e-5, atol=1e-7)
    want = np.log2((np.expm1(mg) + 1e-9) / (np.expm1(mr) + 1e-9))
    np.testing.assert_allclose(table["log2_fold_change"], want, rtol=1e-5, atol=1e-5)
    # Genes by the difference of the means, largest first.
    assert np.all(np.diff(mg - mr) <= 1e-6)
    record = adata.uns["rank_two_groups"]
    assert "logfoldchange" not in record
    np.testing.assert_allclose(record["logfoldchanges"], table["log2_fold_change"])
    first = table.iloc[0]
    assert re.search(rf"^ +1  {re.escape(table.index[0])} +{first['mean_group']:.4f} +"
                     rf"{first['mean_reference']:.4f} +\+{first['mean_difference']:.4f} +"
                     rf"\+{first['log2_fold_change']:.2f}$", text, re.M)
    assert "log2 fold change as scanpy's rank_genes_groups gives it (logfoldchanges" in text


def _page_sections(page: str) -> dict:
    """Each <h2> section of the page: its table rows (cells' text) and list items."""
    from html.parser import HTMLParser

    class Sections(HTMLParser):
        def __init__(self):
            super().__init__()
            self.found, self.title, self.text, self.row = {}, None, None, None

        def handle_starttag(self, tag, attrs):
            if tag in ("h2", "td", "th", "li"):
                self.text = ""
            elif tag == "tr":
                self.row = []

        def handle_endtag(self, tag):
            if tag == "h2":
                self.title = self.text
                self.found[self.title] = []
            elif tag in ("td", "th") and self.row is not None:
                self.row.append(self.text.strip())
            elif tag == "li" and self.title is not None:
                self.found[self.title].append([self.text.strip()])
            elif tag == "tr" and self.title is not None:
                self.found[self.title].append(self.row)
            if tag in ("h2", "td", "th", "li"):
                self.text = None

        def handle_data(self, data):
            if self.text is not None:
                self.text += data

    parser = Sections()
    parser.feed(page)
    return parser.found


def test_panel_report_page_holds_the_run(panel_run):
    """report.html: the parameters used, the software's versions, every warning the
    run printed, the highly variable genes and the two-group table of stdout."""
    from importlib import metadata

    import scipy

    import korva

    X, _, out, text, err, res = panel_run
    page = _page_sections((out / "report.html").read_text())
    low = int(np.quantile(_genes_per_cell(X), 0.05))
    parameters = dict(page["Parameters"][1:])
    assert parameters["--min-genes"] == f"{low} (default 100, fitted to the data)"
    assert parameters["--max-mt-pct"] == "20% (default)"
    assert parameters["--n-top-genes"] == "2000 (201 selected of 201 genes with counts)"
    assert parameters["--target-sum"] == (f"{res.target_sum:g} (the median of the cells' "
                                          "total counts)")
    software = dict(page["Software"][1:])
    want = {"korva": korva.__version__, "numpy": np.__version__, "scipy": scipy.__version__,
            "anndata": metadata.version("anndata")}
    try:
        want["scanpy"] = metadata.version("scanpy")
    except metadata.PackageNotFoundError:
        pass
    assert {k: software.get(k) for k in want} == want
    printed = [t[len("korva: warning: "):] for t in err.splitlines()
               if t.startswith("korva: warning: ")]
    assert len(printed) == 2 and [t for [t] in page["Warnings"]] == printed
    hvg = [row[1] for row in page["Highly variable genes"][1:]]
    listed = text[text.index("== 201 highly variable"):].splitlines()[2:12]
    assert hvg == [line.split()[1] for line in listed]
    two = page["leiden 0 against the rest"]
    assert two[0] == ["rank", "gene", "mean in group", "mean in rest", "difference",
                      "log2 fold change"]
    table = res.compare_table.head(10)
    assert [r[1] for r in two[1:]] == list(table.index)
    assert [r[5] for r in two[1:]] == [f"{v:+.2f}" for v in table["log2_fold_change"]]


def test_qc_plot_shows_removed_cells_and_thresholds(panel_run):
    from korva.cli._plots import qc_figure

    X, _, _, _, _, res = panel_run
    genes = _genes_per_cell(X)
    removed = int((genes < res.min_genes).sum())
    axes = qc_figure(res).axes
    assert [ax.get_xscale() for ax in axes] == ["linear", "log", "linear"]
    lines = [[line.get_xdata()[0] for line in ax.lines] for ax in axes]
    assert lines == [[res.min_genes], [], [res.max_mt_pct]]
    for ax, cut in zip(axes, lines):
        heights = [sum(p.get_height() for p in bars) for bars in ax.containers]
        assert heights == [1107 - removed, removed], ax.get_xlabel()
        assert sorted(t.get_text() for t in ax.get_legend().texts) == sorted(
            [f"kept ({1107 - removed:,})", f"removed ({removed:,})"]
            + [f"filter: {c:g}" for c in cut])


# ---------------------------------------------------------------------------
# An .h5ad whose X is log-normalised


def test_h5ad_of_log_values_runs_on_its_counts_layer(planted, tmp_path, capsys):
    """X log-normalised (uns['log1p'] set), the counts in layers['counts']: the run
    normalises the counts, says where they came from, and writes them as given."""
    counts_of = counts(planted).tocsr()
    totals = np.asarray(counts_of.sum(axis=1)).ravel()
    log = sp.csr_matrix(sp.diags(1e4 / totals) @ counts_of)
    log.data = np.log1p(log.data)
    path = tmp_path / "logged.h5ad"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        anndata.AnnData(X=log, layers={"counts": counts_of}, uns={"log1p": {"base": None}},
                        var=pd.DataFrame(index=planted.var_names)).write_h5ad(path)
    out = tmp_path / "out"
    assert cli.main([str(path), *SMALL, "--no-plots", "--out", str(out)]) == 0
    cap = capsys.readouterr()
    assert "\n  counts from layers['counts'] of the input\n" in cap.out
    assert ("korva: warning: X is marked log1p'd (uns['log1p'] is set): the counts are "
            f"taken from layers['counts'] of {path}\n") in cap.err
    adata = anndata.read_h5ad(out / "adata.h5ad")
    rows = adata.obs_names.astype(int).to_numpy()
    assert (adata.layers["counts"] != counts_of[rows]).nnz == 0
    assert f"counts scaled to {np.median(totals[rows]):g} per cell" in cap.out
    page = _page_sections((out / "report.html").read_text())
    assert ["counts from", "layers['counts']"] in page["Parameters"]
