"""``korva``: one analysis run over a data set, with a report and plots.

Without an input file the run uses a generated data set whose groups, marker
genes and overdispersed genes are known, and reports how many it recovered.
Without a group column (a 10x folder or .h5 straight from Cell Ranger) the run
clusters the cells itself (KMeans on principal components).
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

from .. import __version__
from ..io import InputError
from ._inputs import RunInput, generated, load
from ._pipeline import GROUPS, run, steps_for
from ._report import report

PROG = "korva"


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # one line, not the usage block
        raise InputError(f"{message} (see '{PROG} --help')")


def _positive(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if v < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {v}")
    return v


def _threads(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if v < 0:
        raise argparse.ArgumentTypeError(f"must be 0 (the default) or more: {v}")
    return v


def _parser() -> argparse.ArgumentParser:
    ap = _Parser(prog=PROG, description=__doc__,
                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("input", nargs="?",
                    help="counts as Matrix Market (.mtx, .mtx.gz; 10x genes-by-cells or "
                         "cells-by-genes), a 10x matrix folder, a Cell Ranger .h5, "
                         "AnnData (.h5ad) or anndata's Zarr store (.zarr); default: "
                         "generated data")
    ap.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    src = ap.add_argument_group("input file")
    src.add_argument("--obs", metavar="FILE",
                     help="cell table (CSV/TSV with a header, one row per cell in matrix "
                          "order) for a .mtx input")
    src.add_argument("--group-column", metavar="NAME",
                     help="column holding each cell's group (cell table or .h5ad obs); "
                          "default: clusters computed by the run")
    src.add_argument("--embedding", metavar="X,Y|KEY",
                     help="2-D embedding: two cell-table columns 'X,Y' for .mtx, an obsm key "
                          "for .h5ad (default X_umap, X_tsne, X_pca; else PCA is computed)")
    src.add_argument("--layer", metavar="NAME", help=".h5ad layer with the counts (default X)")
    src.add_argument("--orientation", choices=("auto", "genes-by-cells", "cells-by-genes"),
                     default="auto", help="axes of a .mtx matrix (default: the side that "
                                          "matches the cell table is the cells)")
    gen = ap.add_argument_group("generated data (no input file)")
    gen.add_argument("--n-cells", type=_positive, default=50_000, metavar="N")
    gen.add_argument("--n-genes", type=_positive, default=20_000, metavar="N")
    gen.add_argument("--n-groups", type=_positive, default=8, metavar="N")
    gen.add_argument("--seed", type=int, default=7)
    analysis = ap.add_argument_group("analysis")
    analysis.add_argument("--compare", metavar="GROUP",
                     help="group ranked against the rest (default: the largest)")
    analysis.add_argument("--max-cells", type=_positive, default=5_000, metavar="N",
                     help="subsample each side of that ranking to N cells (default 5000)")
    analysis.add_argument("--n-clusters", type=_positive, default=8, metavar="N",
                     help="KMeans clusters when the input has no groups (default 8)")
    analysis.add_argument("--threads", type=_threads, default=0, metavar="N",
                     help="threads for the parallel kernels (default: OpenMP's default)")
    analysis.add_argument("--top", type=_positive, default=10, metavar="N",
                     help="genes listed per ranking in the report (default 10)")
    out = ap.add_argument_group("output")
    out.add_argument("--out", default="demo-out", metavar="DIR",
                     help="folder for the PNG plots (default demo-out)")
    out.add_argument("--no-plots", action="store_true", help="write no plots")
    out.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                     help="draw a bar of blocks on stderr while a step streams a .zarr "
                          "store (default: when stderr is a terminal)")
    return ap


# ---------------------------------------------------------------------------
# Terminal output


class _Progress:
    """'  step ... 0.42 s' lines on stdout, one per step, as the steps run; with
    ``bars``, a step that streams draws its blocks on stderr after the step's
    name, then wipes the bar so that the time lands where it stood."""

    width = 30

    def __init__(self, total: int, bars: bool = False):
        self.total = total
        self.n = 0
        self.bars = bars
        self.line = ""

    def __call__(self, event: str, step: str, seconds: float | None) -> None:
        if event == "start":
            self.n += 1
            self.line = f"  [{self.n}/{self.total}] {step:<22}"
            print(self.line, end="", flush=True)
        else:
            print(f" {seconds:7.2f} s", flush=True)

    def bar(self, step: str):
        """The (blocks done, blocks total) callback of the current step's stream."""
        if not self.bars:
            return None
        line, width = self.line, self.width

        def draw(done: int, total: int) -> None:
            filled = width * done // max(total, 1)
            text = f" [{'#' * filled}{'.' * (width - filled)}] {done}/{total} blocks"
            if done < total:
                print(f"\r{line}{text}", end="", file=sys.stderr, flush=True)
            else:  # the finished bar: leave the step's name and the cursor after it
                print(f"\r{line}{text}\r{line}{' ' * len(text)}\r{line}", end="",
                      file=sys.stderr, flush=True)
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
        for flag in ("obs", "group_column", "embedding", "layer"):
            if getattr(args, flag) is not None:
                raise InputError(f"--{flag.replace('_', '-')} needs an input file")
        label = f"generating {args.n_cells} x {args.n_genes}"
        return _timed(label, lambda: generated(args.n_cells, args.n_genes, args.n_groups,
                                               args.seed))
    return _timed(f"reading {Path(args.input).name}", lambda: load(
        args.input, cells=args.obs, group_column=args.group_column, layer=args.layer,
        embedding=args.embedding, orientation=args.orientation))


def _plots(res, args) -> tuple[list[Path], str | None]:
    if args.no_plots:
        return [], None
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return [], "plots skipped: matplotlib is not installed (pip install 'korva[demo]')"
    from ._plots import write_all

    out = Path(args.out)
    if out.exists() and not out.is_dir():
        raise InputError(f"--out {out} exists and is not a folder")
    written, _ = _timed("plots", lambda: write_all(res, out))
    return written, None


def main(argv: list[str] | None = None) -> int:
    try:
        args = _parser().parse_args(argv)
        print(f"{PROG} {__version__}: analysis run")
        run_input, load_seconds = _load(args)
        ncells, ngenes = run_input.adata.shape
        print(f"  {ncells} cells x {ngenes} genes, {run_input.adata.X.nnz} stored counts")
        bars = sys.stderr.isatty() if args.progress is None else args.progress
        steps = _Progress(len(steps_for(run_input.grouped)), bars=bars)
        groupby = GROUPS if run_input.grouped else None
        res = run(run_input.adata, groupby=groupby, basis=run_input.basis,
                  embedding_source=run_input.embedding_source, name=run_input.name,
                  n_threads=args.threads, compare=args.compare, max_cells=args.max_cells,
                  n_clusters=args.n_clusters, progress=steps, bar=steps.bar)
        written, note = _plots(res, args)
        report(run_input.adata, run_input.name, res, load_seconds, args.top, written, note)
        return 0
    except InputError as e:
        sys.stdout.flush()
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 2
    except RuntimeError as e:  # a kernel refused its arguments; the message says why
        sys.stdout.flush()
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except MemoryError:
        sys.stdout.flush()
        print(f"{PROG}: error: out of memory; try a smaller data set", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"\n{PROG}: interrupted", file=sys.stderr)
        return 130
