"""The record of a full benchmark run: docs/benchmarks.md (the whole table) and the
headline rows of README.md's performance section.

Both are rewritten from the rows of one run, so the figures a reader sees always
come from the same run on the same machine; nothing of an earlier run is kept.
"""

from __future__ import annotations

import datetime
import math
import re
import subprocess
from importlib.metadata import PackageNotFoundError, version
from pathlib import Path

from common import Comparison

ROOT = Path(__file__).resolve().parent.parent
DOC = ROOT / "docs" / "benchmarks.md"
README = ROOT / "README.md"
# README.md holds the headline rows between these two lines.
HEADLINE_BEGIN = "<!-- headline rows: written by `make bench` (bench/report.py) -->"
HEADLINE_END = "<!-- end of headline rows -->"

#: Distributions whose versions the record names: korva and every peer.
PACKAGES = ("korva", "numpy", "scipy", "anndata", "scanpy", "fast-array-utils", "numba",
            "scikit-learn", "scikit-misc", "umap-learn", "pynndescent", "igraph", "illico",
            "dask", "distributed", "zarr")

#: The README's rows, (function, peer, words the case must hold): what a scanpy
#: user calls, and the on-disk and cell-major routes against their usual peers.
HEADLINE = (
    ("notebook, all steps", "scanpy", ""),
    ("pp.highly_variable_genes", "scanpy.pp.highly_variable_genes", "flavor=seurat,"),
    ("pp.highly_variable_genes", "scanpy.pp.highly_variable_genes", "flavor=seurat_v3,"),
    ("pp.pca", "scanpy.pp.pca", ""),
    ("get.aggregate", "scanpy.get.aggregate", ""),
    ("tl.rank_genes_groups", "scanpy.tl.rank_genes_groups", "method=t-test,"),
    ("tl.rank_genes_groups", "scanpy.tl.rank_genes_groups", "method=wilcoxon"),
    ("tl.rank_genes_groups", "illico.asymptotic_wilcoxon (2 thr)", ""),
    ("csr_col_mean_var", "fast_array_utils.mean_var", ""),
    ("col_mean_var", "fast_array_utils.mean_var", "float32"),
    ("dask col_mean_var", "fast_array_utils.mean_var", ""),
    ("zarr gene_stats", "anndata lazy + fau (2 thr)", ""),
)

#: The functions a scanpy user calls (the first table); the rest are kernels.
SCANPY_PREFIXES = ("pp.", "tl.", "get.", "notebook")


def versions() -> str:
    out = []
    for name in PACKAGES:
        try:
            out.append(f"{name} {version(name)}")
        except PackageNotFoundError:
            out.append(f"{name} (not installed)")
    return ", ".join(out)


def commit() -> str:
    """The source's commit, with '+' when the tree has changes not committed."""
    try:
        head = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain",
                                "--untracked-files=no"],
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return head + ("+" if dirty else "")


def _time(s: float | None) -> str:
    if s is None or not math.isfinite(s):
        return "-"
    return f"{s:.2f} s" if s >= 1.0 else f"{1e3 * s:.1f} ms"


def _ratio(r: Comparison, threads: int) -> str:
    return f"{r.ratio(threads):.1f}x" if threads in r.ours_s else "-"


def _mib(v: float) -> str:
    return f"{v:.1f}" if math.isfinite(v) else "-"


def _cell(text: str) -> str:
    return text.replace("|", "\\|")


def table_markdown(rows: list[Comparison]) -> list[str]:
    lines = ["| function | case | cells x genes | ours, 1 thread | ours, 2 threads | peer "
             "| peer time | x 1 thread | x 2 threads | MiB ours | MiB peer |",
             "|---|---|---|--:|--:|---|--:|--:|--:|--:|--:|"]
    for r in rows:
        lines.append(
            f"| `{_cell(r.function)}` | {_cell(r.case)} | {r.size} | {_time(r.ours_s.get(1))} "
            f"| {_time(r.ours_s.get(2))} | {_cell(r.peer)} | {_time(r.peer_s)} "
            f"| {_ratio(r, 1)} | {_ratio(r, 2)} | {_mib(r.ours_peak_mib)} "
            f"| {_mib(r.peer_peak_mib)} |")
    return lines


def headline_rows(rows: list[Comparison]) -> list[Comparison]:
    picked = []
    for function, peer, words in HEADLINE:
        picked.extend(r for r in rows if r.function == function and r.peer == peer
                      and words in r.case)
    return picked


def headline_markdown(rows: list[Comparison], machine: str, day: str) -> list[str]:
    lines = ["| korva | case | cells x genes | 1 thread | 2 threads | instead | its time "
             "| faster (2 threads) |",
             "|---|---|---|--:|--:|---|--:|--:|"]
    for r in headline_rows(rows):
        best = 2 if 2 in r.ours_s else 1
        lines.append(f"| `{_cell(r.function)}` | {_cell(r.case)} | {r.size} "
                     f"| {_time(r.ours_s.get(1))} "
                     f"| {_time(r.ours_s.get(2))} | {_cell(r.peer)} | {_time(r.peer_s)} "
                     f"| {r.ratio(best):.1f}x |")
    lines.append("")
    lines.append(f"`make bench` of {day} on {machine}; the whole table, the peers' notes "
                 "and memory: [docs/benchmarks.md](docs/benchmarks.md).")
    return lines


def document(rows: list[Comparison], machine: str, threads: int, day: str,
             minutes: float) -> str:
    scanpy_rows = [r for r in rows if r.function.startswith(SCANPY_PREFIXES)]
    kernel_rows = [r for r in rows if not r.function.startswith(SCANPY_PREFIXES)]
    lines = [
        "# Benchmarks",
        "",
        "Written by `make bench` (`bench/run.py`, full size); each full run replaces this "
        "file. `make bench-smoke` runs the same benchmarks at tiny sizes and writes nothing.",
        "",
        f"- date: {day}",
        f"- machine: {machine}; OpenMP default {threads} threads",
        f"- software: {versions()}",
        f"- source: commit {commit()}",
        f"- the whole run took {minutes:.0f} minutes",
        "",
        "Each row compares the same statistic, computed by korva and by the peer named "
        "in the row, on the same data (its size in the row). The in-memory rows run on one "
        "generated data set (`bench/common.py`): "
        "`korva.datasets.synthetic(100_000, 20_000, 20, seed=7)`, negative-binomial "
        "counts, about 2.8% stored, float32 values with SciPy's own int32 index arrays, "
        "CSC for the kernel rows and a CSR AnnData for scanpy's functions, 20 planted "
        "groups and a 2-D embedding. The Dask and Zarr rows write their own matrices.",
        "",
        "Times are medians over rounds in which our calls (1 and 2 threads) and the "
        "peer's alternate, so that a change of load hits every side alike: 3 rounds "
        "for most rows, fewer when a round takes many seconds (`common.compare` keeps "
        "each row to about 20 s of rounds); "
        "the notebook's rows are one run of each side. x = peer time / our time, from "
        "the same run. MiB = peak growth of the resident set during one call, sampled "
        "every millisecond.",
        "",
        "## scanpy's functions",
        "",
        "The \"notebook step\" rows are scanpy's first notebook (`bench/bench_notebook.py`) "
        "run once in scanpy and once in korva (2 threads), the same calls with `sc.` "
        "replaced by `korva.`, each step timed where it stands in the notebook; the other "
        "rows are the flavors and methods the notebook does not call, on the shared data "
        "set. Every scanpy function korva offers has a row, and so has each of scanpy's "
        "flavors and methods that korva computes.",
        "",
        *table_markdown(scanpy_rows),
        "",
        "## Kernels and out-of-core routes",
        "",
        *table_markdown(kernel_rows),
        "",
    ]
    # dict: each note once, in table order (both CSR rows share theirs).
    notes = list(dict.fromkeys(f"- `{r.function}` against {r.peer}: {note}"
                               for r in scanpy_rows + kernel_rows for note in r.notes))
    if notes:
        lines += ["## Notes", "", *notes, ""]
    return "\n".join(lines)


def write(rows: list[Comparison], machine: str, threads: int, minutes: float) -> None:
    """Rewrite docs/benchmarks.md, and the README's headline rows when it has the
    two marker lines (otherwise the README is left as it is, and the run says so)."""
    day = datetime.date.today().isoformat()
    DOC.parent.mkdir(exist_ok=True)
    DOC.write_text(document(rows, machine, threads, day, minutes))
    print(f"wrote {DOC}")
    text = README.read_text() if README.exists() else ""
    block = re.compile(re.escape(HEADLINE_BEGIN) + r"\n.*?" + re.escape(HEADLINE_END),
                       re.DOTALL)
    if not block.search(text):
        print(f"{README.name} has no headline markers; its performance rows were not updated")
        return
    body = "\n".join([HEADLINE_BEGIN, *headline_markdown(rows, machine, day), HEADLINE_END])
    README.write_text(block.sub(lambda _: body, text, count=1))
    print(f"updated the headline rows of {README}")
