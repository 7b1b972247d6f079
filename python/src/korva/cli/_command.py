"""``korva``: the analysis a scientist runs on a data set of counts, with a report,
plots, an HTML page and an .h5ad file that scanpy continues from.

Quality control and filters, library-size normalisation and log1p, highly
variable genes, principal components, a kNN graph, Leiden clusters, a UMAP
embedding, each cluster's markers (Wilcoxon), one group against the rest, and
the order in which a viewer draws the cells. Without an input file the run
uses a generated data set whose groups and marker genes are known, and reports
how many it recovered.
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
import time
import warnings
from pathlib import Path

from .. import __version__
from ..io import InputError
from ._inputs import RunInput, generated, load
from ._pipeline import (
    DEFAULT_MAX_MT_PCT,
    DEFAULT_MIN_GENES,
    FIT_QUANTILE,
    GROUPS,
    HVG_FLAVORS,
    LOAD_STEP,
    Options,
    peak_memory_mib,
    run,
    steps_for,
)

PROG = "korva"
#: --threads refuses more than this many threads per CPU of the machine.
THREADS_PER_CPU = 4


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # one line, not the usage block
        raise InputError(f"{message} (see '{PROG} --help')")


def _whole(low: int, what: str = ""):
    def parse(text: str) -> int:
        try:
            v = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if v < low:
            raise argparse.ArgumentTypeError(f"must be {what or f'at least {low}'}: {v}")
        return v
    return parse


_positive = _whole(1)


def _threads(text: str) -> int:
    v = _whole(0, "0 (the default) or more")(text)
    most = THREADS_PER_CPU * (os.cpu_count() or 1)
    if v > most:
        raise argparse.ArgumentTypeError(
            f"{v} is more than {THREADS_PER_CPU} threads per CPU of this machine "
            f"({os.cpu_count()} CPUs): at most {most}")
    return v


def _number(low: float, high: float | None = None, low_open: bool = False):
    def parse(text: str) -> float:
        try:
            v = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if v != v or (v <= low if low_open else v < low) or (high is not None and v > high):
            bound = (f"above {low:g}" if low_open else f"at least {low:g}") + \
                (f" and at most {high:g}" if high is not None else "")
            raise argparse.ArgumentTypeError(f"must be {bound}: {text}")
        return v
    return parse


def _parser() -> argparse.ArgumentParser:
    ap = _Parser(prog=PROG, description=__doc__,
                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("input", nargs="?",
                    help="counts as Matrix Market (.mtx, .mtx.gz; 10x genes-by-cells or "
                         "cells-by-genes), a 10x matrix folder, a Cell Ranger .h5, "
                         "AnnData (.h5ad) or anndata's Zarr store (.zarr, streamed from "
                         "disk); default: generated data")
    ap.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    src = ap.add_argument_group("input file")
    src.add_argument("--obs", metavar="FILE",
                     help="cell table (CSV/TSV with a header, one row per cell in matrix "
                          "order) for a .mtx input")
    src.add_argument("--group-column", metavar="NAME",
                     help="column holding each cell's group (cell table or .h5ad obs), kept "
                          "in obs['group'] and ranked one against the rest")
    src.add_argument("--embedding", metavar="X,Y|KEY",
                     help="an embedding of the input kept in obsm['X_embedding']: two "
                          "cell-table columns 'X,Y' for .mtx, an obsm key for .h5ad (default "
                          "X_umap, X_tsne, X_pca)")
    src.add_argument("--layer", metavar="NAME",
                     help=".h5ad/.zarr layer with the counts (default: X when it holds "
                          "counts, else layers['counts'], else .raw when it holds counts)")
    src.add_argument("--orientation", choices=("auto", "genes-by-cells", "cells-by-genes"),
                     default="auto", help="axes of a .mtx matrix (default: the side that "
                                          "matches the cell table is the cells)")
    gen = ap.add_argument_group("generated data (no input file)")
    gen.add_argument("--n-cells", type=_positive, default=20_000, metavar="N")
    gen.add_argument("--n-genes", type=_positive, default=10_000, metavar="N")
    gen.add_argument("--n-groups", type=_positive, default=8, metavar="N")
    gen.add_argument("--seed", type=int, default=7)
    qc = ap.add_argument_group("quality control")
    qc.add_argument("--min-genes", type=_whole(0), default=None, metavar="N",
                    help=f"remove cells with fewer genes detected (default "
                         f"{DEFAULT_MIN_GENES}; where it would remove most cells, as on a "
                         f"targeted panel, the {100 * FIT_QUANTILE:g}th percentile of genes "
                         "per cell, with a warning)")
    qc.add_argument("--min-cells", type=_whole(0), default=0, metavar="N",
                    help="remove genes detected in fewer cells (default 0: keep every gene)")
    qc.add_argument("--max-mt-pct", type=_number(0, 100), default=None, metavar="PCT",
                    help=f"remove cells with a larger percentage of mitochondrial counts "
                         f"(genes named MT-/mt-; default {DEFAULT_MAX_MT_PCT:g}; where it would "
                         f"remove most cells, the {100 * (1 - FIT_QUANTILE):g}th percentile of "
                         "the cells' share, with a warning)")
    analysis = ap.add_argument_group("analysis")
    analysis.add_argument("--target-sum", type=_number(0, low_open=True), metavar="X",
                          help="counts per cell after normalisation (default: the median "
                               "of the cells' total counts)")
    analysis.add_argument("--hvg-flavor", choices=HVG_FLAVORS, default="seurat_v3",
                          help="highly variable genes as scanpy's flavor (default seurat_v3, "
                               "on the counts)")
    analysis.add_argument("--n-top-genes", type=_positive, default=2000, metavar="N",
                          help="highly variable genes selected (default 2000)")
    analysis.add_argument("--n-pcs", type=_whole(2), default=50, metavar="N",
                          help="principal components (default 50)")
    analysis.add_argument("--n-neighbors", type=_whole(2), default=15, metavar="N",
                          help="neighbours per cell in the kNN graph (default 15)")
    analysis.add_argument("--clusterer", choices=("leiden", "kmeans"), default="leiden",
                          help="Leiden on the kNN graph (default) or KMeans on the "
                               "principal components")
    analysis.add_argument("--resolution", type=_number(0, low_open=True), default=None,
                          metavar="R", help="Leiden resolution (default 1.0)")
    analysis.add_argument("--n-clusters", type=_positive, default=None, metavar="N",
                          help="KMeans clusters (--clusterer kmeans; default 8)")
    analysis.add_argument("--compare", metavar="GROUP",
                          help="group ranked against the rest (of the input's groups, else "
                               "the clusters; default: the largest)")
    analysis.add_argument("--max-cells", type=_positive, default=5_000, metavar="N",
                          help="subsample each side of that ranking to N cells (default 5000)")
    analysis.add_argument("--threads", type=_threads, default=0, metavar="N",
                          help="threads for the parallel kernels (default: OpenMP's default)")
    analysis.add_argument("--top", type=_positive, default=10, metavar="N",
                          help="genes listed per ranking in the report (default 10)")
    out = ap.add_argument_group("output")
    out.add_argument("--out", default="demo-out", metavar="DIR",
                     help="folder for adata.h5ad, markers.csv, report.html and the plots "
                          "(default demo-out)")
    out.add_argument("--no-plots", action="store_true", help="write no PNG plots")
    out.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                     help="draw progress on stderr while a step runs (default: when stderr "
                          "is a terminal)")
    return ap


def _options(args) -> Options:
    """The run's options; combinations the run cannot take are refused here."""
    if args.clusterer != "kmeans" and args.n_clusters is not None:
        raise InputError("--n-clusters applies to --clusterer kmeans; Leiden's number of "
                         "clusters follows --resolution")
    if args.clusterer == "kmeans" and args.resolution is not None:
        raise InputError("--resolution applies to --clusterer leiden")
    if args.input is None:
        for flag in ("obs", "group_column", "embedding", "layer"):
            if getattr(args, flag) is not None:
                raise InputError(f"--{flag.replace('_', '-')} needs an input file")
    return Options(min_genes=args.min_genes, min_cells=args.min_cells,
                   max_mt_pct=args.max_mt_pct, target_sum=args.target_sum,
                   hvg_flavor=args.hvg_flavor, n_top_genes=args.n_top_genes,
                   n_comps=args.n_pcs, n_neighbors=args.n_neighbors,
                   clusterer=args.clusterer,
                   resolution=1.0 if args.resolution is None else args.resolution,
                   n_clusters=8 if args.n_clusters is None else args.n_clusters,
                   compare=args.compare, max_cells=args.max_cells, n_threads=args.threads)


# ---------------------------------------------------------------------------
# Terminal output


class _Progress:
    """'  [k/n] step ... 0.42 s' lines on stdout, one per step, as the steps run.
    With ``bars``, stderr shows the step's progress after its name while it runs:
    a bar of blocks where the step streams blocks, else the seconds it has run
    (from two seconds on); then it is wiped, so that the time lands where it
    stood."""

    width = 30
    tick = 0.5      # seconds between redraws of the time a step has run
    after = 2.0     # a step shows its time from this many seconds on

    def __init__(self, total: int, bars: bool = False):
        self.total = total
        self.n = 0
        self.bars = bars
        self.line = ""
        self.shown = ""            # what stands after the name on stderr
        self.lock = threading.Lock()
        self.running: threading.Event | None = None
        self.barred = False

    def __call__(self, event: str, step: str, seconds: float | None) -> None:
        if event == "start":
            self.n += 1
            self.line = f"  [{self.n}/{self.total}] {step:<22}"
            print(self.line, end="", flush=True)
            if self.bars:
                self.barred = False
                self.running = threading.Event()
                threading.Thread(target=self._ticker, args=(self.running, time.perf_counter()),
                                 daemon=True).start()
        else:
            if self.running is not None:
                self.running.set()
                self.running = None
            self._show("")
            print(f" {seconds:7.2f} s", flush=True)

    def _show(self, text: str) -> None:
        """Puts ``text`` after the step's name on stderr, the cursor after the name."""
        with self.lock:
            if not text and not self.shown:
                return
            pad = " " * max(len(self.shown) - len(text), 0)
            print(f"\r{self.line}{text}{pad}\r{self.line}", end="", file=sys.stderr,
                  flush=True)
            self.shown = text

    def _ticker(self, stop: threading.Event, t0: float) -> None:
        while not stop.wait(self.tick):
            elapsed = time.perf_counter() - t0
            if elapsed >= self.after and not self.barred and not stop.is_set():
                self._show(f" ... {elapsed:.0f} s")

    def bar(self, step: str):
        """The (blocks done, blocks total) callback of the current step's stream."""
        if not self.bars:
            return None
        width = self.width

        def draw(done: int, total: int) -> None:
            self.barred = True
            filled = width * done // max(total, 1)
            self._show(f" [{'#' * filled}{'.' * (width - filled)}] {done}/{total} blocks")
        return draw


def _timed(label: str, fn):
    print(f"  {label:<28}", end="", flush=True)
    t0 = time.perf_counter()
    try:
        value = fn()
    except BaseException:
        print(" failed", flush=True)
        raise
    dt = time.perf_counter() - t0
    print(f" {dt:7.2f} s", flush=True)
    return value, dt


def _load(args) -> tuple[RunInput, float]:
    if args.input is None:
        label = f"generating {args.n_cells} x {args.n_genes}"
        return _timed(label, lambda: generated(args.n_cells, args.n_genes, args.n_groups,
                                               args.seed))
    return _timed(f"reading {Path(args.input).name}", lambda: load(
        args.input, cells=args.obs, group_column=args.group_column, layer=args.layer,
        embedding=args.embedding, orientation=args.orientation))


def _write_outputs(res, args, steps: _Progress) -> tuple[list[Path], list[tuple[str, float]]]:
    """adata.h5ad, markers.csv, the plots and report.html in --out, each timed."""
    from . import _html, _outputs

    out = Path(args.out)
    written: list[Path] = []
    timings: list[tuple[str, float]] = []

    def timed(step: str, fn):
        steps("start", step, None)
        t0 = time.perf_counter()
        value = fn()
        dt = time.perf_counter() - t0
        steps("done", step, dt)
        timings.append((step, dt))
        res.peaks[step] = peak_memory_mib()
        return value

    written.append(timed("writing adata.h5ad",
                         lambda: _outputs.write_h5ad(res, out / _outputs.H5AD)))
    written.append(_outputs.write_markers(res, out / _outputs.MARKERS))
    plots: list[Path] = []
    if not args.no_plots:
        from ._plots import write_all

        plots = timed("plots", lambda: write_all(res, out))
    written += plots
    written.append(_html.write(res, out / "report.html", plots, timings, args.top))
    return written, timings


def main(argv: list[str] | None = None) -> int:
    try:
        args = _parser().parse_args(argv)
        options = _options(args)
        from ._outputs import check_writable

        problem = check_writable(Path(args.out))
        if problem:
            raise InputError(problem)
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            if not args.no_plots:
                raise InputError("the plots need matplotlib (pip install 'korva[demo]'); "
                                 "or pass --no-plots") from None
        print(f"{PROG} {__version__}: analysis run")
        run_input, load_seconds = _load(args)
        load_peak = peak_memory_mib()
        ncells, ngenes = run_input.adata.shape
        print(f"  {ncells} cells x {ngenes} genes, {run_input.adata.X.nnz} stored counts")
        if run_input.counts_source is not None:
            print(f"  counts from {run_input.counts_source} of the input")
        bars = sys.stderr.isatty() if args.progress is None else args.progress
        steps = _Progress(len(steps_for(run_input.grouped)) + 1 + (not args.no_plots),
                          bars=bars)
        groupby = GROUPS if run_input.grouped else None

        def note(text: str) -> None:
            # On a terminal the warning starts below the step's line.
            steps._show("")
            print(f"{chr(10) if bars else ''}{PROG}: warning: {text}", file=sys.stderr,
                  flush=True)

        for text in run_input.notes:
            note(text)
        with warnings.catch_warnings():
            # The libraries' own notes (numba, anndata, umap-learn) are not the run's.
            warnings.simplefilter("ignore")
            res = run(run_input.adata, groupby=groupby, name=run_input.name,
                      options=options, progress=steps, bar=steps.bar, note=note)
            res.notes[:0] = run_input.notes
            res.counts_source = run_input.counts_source
            res.peaks[LOAD_STEP] = load_peak
            written, extra = _write_outputs(res, args, steps)
        from ._report import report

        report(res, load_seconds, args.top, written, extra)
        return 0
    except InputError as e:
        sys.stdout.flush()
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 2
    except RuntimeError as e:  # a kernel refused its arguments; the message says why
        sys.stdout.flush()
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        sys.stdout.flush()
        print(f"{PROG}: error: cannot write the outputs: {e}", file=sys.stderr)
        return 1
    except MemoryError:
        sys.stdout.flush()
        print(f"{PROG}: error: out of memory; try a smaller data set", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"\n{PROG}: interrupted", file=sys.stderr)
        return 130
