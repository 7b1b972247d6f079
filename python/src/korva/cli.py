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

from . import __version__, _accel, datasets, pipeline
from .datasets import Dataset, InputError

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
    run = ap.add_argument_group("analysis")
    run.add_argument("--compare", metavar="GROUP",
                     help="group ranked against the rest (default: the largest)")
    run.add_argument("--max-cells", type=_positive, default=5_000, metavar="N",
                     help="subsample each side of that ranking to N cells (default 5000)")
    run.add_argument("--n-clusters", type=_positive, default=8, metavar="N",
                     help="KMeans clusters when the input has no groups (default 8)")
    run.add_argument("--threads", type=_threads, default=0, metavar="N",
                     help="threads for the parallel kernels (default: OpenMP's default)")
    run.add_argument("--top", type=_positive, default=10, metavar="N",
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


def _fmt_gene(ds: Dataset, j: int, tags: dict[int, str]) -> str:
    t = tags.get(int(j))
    return f"{ds.genes[j]}{' [' + t + ']' if t else ''}"


def _tags(ds: Dataset) -> dict[int, str]:
    """Planted role of each gene of a generated data set, for the report."""
    tags: dict[int, str] = {}
    if ds.truth is not None:
        for j in ds.truth.overdispersed:
            tags[int(j)] = "planted overdispersed"
        for g, genes in ds.truth.markers.items():
            for j in genes:
                tags[int(j)] = f"planted marker of {ds.group_names[g]}"
    return tags


def report(ds: Dataset, res: pipeline.Results, load_s: float, top: int,
           plots: list[Path], plot_note: str | None) -> None:
    tags = _tags(ds)
    ngroups = len(ds.group_names)
    print()
    print("== data")
    print(f"  {ds.name}")
    print(f"  {ds.nrows} cells x {ds.ncols} genes, {ds.nnz} stored counts "
          f"({100.0 * ds.nnz / (ds.nrows * ds.ncols):.2f}% dense, {ds.dtype})")
    sizes = ", ".join(f"{n} {c}" for n, c in zip(ds.group_names, res.nper))
    nogroup = ds.nrows - int(res.nper.sum())
    print(f"  {ngroups} groups: {sizes}" + (f"; {nogroup} cells in none" if nogroup else ""))
    print(f"  groups: {res.groups_source}")

    print()
    print("== time per step")
    total = load_s + sum(t for _, t in res.timings)
    print(f"  {'read / generate data':<24} {load_s:8.3f} s")
    for name, t in res.timings:
        print(f"  {name:<24} {t:8.3f} s")
    print(f"  {'total':<24} {total:8.3f} s   ({_accel.max_threads()} OpenMP threads)")

    print()
    print(f"== top {top} overdispersed genes (log1p counts, nobs = {ds.nrows} cells)")
    print(f"  {'rank':>4}  {'gene':<34} {'mean':>8} {'variance':>9} {'score':>10}")
    for r, j in enumerate(res.od_rank[:top], 1):
        print(f"  {r:4d}  {_fmt_gene(ds, j, tags):<34} {res.mean[j]:8.4f} {res.var[j]:9.4f} "
              f"{res.od[j]:10.2f}")

    k = min(5, top)
    print()
    print(f"== top {k} markers per group (one vs rest; lfc of mean log1p counts, score)")
    for g, name in enumerate(ds.group_names):
        genes = res.marker_rank[g][:k]
        cells = ", ".join(f"{ds.genes[j]} {res.lfc[j, g]:+.2f} ({res.padj[j, g]:.0e})"
                          for j in genes) or "(no gene higher than in the rest)"
        print(f"  {name} ({res.nper[g]} cells): {cells}")

    g = res.compare_group
    n_a, n_b = res.de_n
    print()
    print(f"== {ds.group_names[g]} against the rest: {n_a} vs {n_b} cells "
          f"(subsampled), genes by fold change of mean log1p counts")
    print(f"  {'rank':>4}  {'gene':<34} {'in group':>9} {'in rest':>9} {'lfc':>8}")
    for r, j in enumerate(res.de_rank[:top], 1):
        print(f"  {r:4d}  {_fmt_gene(ds, j, tags):<34} {res.de_mean_a[j]:9.4f} "
              f"{res.de_mean_b[j]:9.4f} {res.de_lfc[j]:+8.4f}")

    rec = pipeline.recovery(ds, res)
    if rec is not None:
        print()
        print("== recovered from what was planted")
        print(f"  overdispersed genes: {rec.od_found} of {rec.od_planted} in the top "
              f"{rec.od_window} scores (the window adds the planted markers, which vary "
              "between groups too)")
        found = sum(rec.markers_found.values())
        planted = sum(rec.markers_planted.values())
        per = ", ".join(f"{ds.group_names[g2]} {rec.markers_found[g2]}/{rec.markers_planted[g2]}"
                        for g2 in rec.markers_found)
        print(f"  markers, each group's top ranks: {found} of {planted} ({per})")
        print(f"  {ds.group_names[g]} against the rest: {rec.de_found} of {rec.de_planted} "
              f"of its markers in the top {rec.de_planted} fold changes")

    print()
    print(f"== viewer order: cells by group, then along a Hilbert curve over "
          f"{res.embedding_source}")
    if plots:
        print()
        print(f"== plots written to {plots[0].parent.resolve()}/")
        for p in plots:
            print(f"  {p.name}")
    elif plot_note:
        print()
        print(f"== {plot_note}")


# ---------------------------------------------------------------------------


def _load(args) -> tuple[Dataset, float]:
    if args.input is None:
        for flag in ("obs", "group_column", "embedding", "layer"):
            if getattr(args, flag) is not None:
                raise InputError(f"--{flag.replace('_', '-')} needs an input file")
        label = f"generating {args.n_cells} x {args.n_genes}"
        return _timed(label, lambda: datasets.synthetic(args.n_cells, args.n_genes,
                                                        args.n_groups, seed=args.seed))
    return _timed(f"reading {Path(args.input).name}", lambda: datasets.load(
        args.input, cells=args.obs, group_column=args.group_column, layer=args.layer,
        embedding=args.embedding, orientation=args.orientation))


def _plots(ds, res, args) -> tuple[list[Path], str | None]:
    if args.no_plots:
        return [], None
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return [], "plots skipped: matplotlib is not installed (pip install 'korva[demo]')"
    from . import plots

    out = Path(args.out)
    if out.exists() and not out.is_dir():
        raise InputError(f"--out {out} exists and is not a folder")
    written, _ = _timed("plots", lambda: plots.write_all(ds, res, out))
    return written, None


def main(argv: list[str] | None = None) -> int:
    try:
        args = _parser().parse_args(argv)
        print(f"{PROG} {__version__}: analysis run")
        ds, load_s = _load(args)
        print(f"  {ds.nrows} cells x {ds.ncols} genes, {ds.nnz} stored counts")
        bars = sys.stderr.isatty() if args.progress is None else args.progress
        steps = _Progress(len(pipeline.steps_for(ds)), bars=bars)
        res = pipeline.run(ds, n_threads=args.threads, compare=args.compare,
                           max_cells=args.max_cells, n_clusters=args.n_clusters,
                           progress=steps, bar=steps.bar)
        written, note = _plots(ds, res, args)
        report(ds, res, load_s, args.top, written, note)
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


if __name__ == "__main__":
    sys.exit(main())
