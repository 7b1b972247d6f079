"""scanpy's first notebook, step by step, in scanpy and in korva: the same calls
with ``sc.`` replaced by ``korva.``, on the same counts (the shared data set as a
scanpy user holds it: CSR, SciPy's int32 indices).

calculate_qc_metrics -> filter_cells -> filter_genes -> normalize_total -> log1p
-> highly_variable_genes -> pca -> neighbors -> leiden (flavor "igraph",
n_iterations=2, as scanpy recommends) -> umap -> rank_genes_groups (Wilcoxon)
-> rank_genes_groups_df.

Each side runs once (scanpy's side takes minutes at full size, most of them in
its Wilcoxon test and umap), after an untimed run of both on a few thousand
cells (numba's compilation), scanpy first, then korva on two threads; each
step's time and the growth of the resident set while it runs (common.measured)
are one row, named as both libraries name the function, and the whole notebook
one more. The peers' own libraries
(pynndescent, igraph, umap-learn) run with their defaults on both sides.
"""

from __future__ import annotations

import warnings

from common import Comparison, measured, shared_anndata, size_text

#: scanpy's tutorial value; the smoke data have a few hundred genes.
MIN_GENES = {False: 100, True: 5}
MIN_CELLS = 3
N_TOP_GENES = 2000

#: Each step's function, as korva and scanpy name it.
FUNCTIONS = {"calculate_qc_metrics": "pp", "filter_cells": "pp", "filter_genes": "pp",
             "normalize_total": "pp", "log1p": "pp", "highly_variable_genes": "pp",
             "pca": "pp", "neighbors": "pp", "leiden": "tl", "umap": "tl",
             "rank_genes_groups": "tl", "rank_genes_groups_df": "get"}

#: The arguments of each step, the same on both sides (the case column).
ARGS = {"filter_cells": "min_genes={min_genes}", "filter_genes": f"min_cells={MIN_CELLS}",
        "normalize_total": "target_sum=1e4",
        "highly_variable_genes": "flavor=seurat, n_top_genes={n_top}",
        "leiden": "flavor=igraph, n_iterations=2", "rank_genes_groups": "method=wilcoxon"}


def _notebook(lib, adata, smoke: bool, **threads):
    """[(step, call)] of the notebook over ``adata`` with the library ``lib``
    (scanpy or korva); ``threads`` goes to the calls that take it (korva's)."""
    n_top = min(N_TOP_GENES, adata.n_vars // 4)
    state = {}
    return [
        ("calculate_qc_metrics", lambda: lib.pp.calculate_qc_metrics(adata, inplace=True)),
        ("filter_cells", lambda: lib.pp.filter_cells(adata, min_genes=MIN_GENES[smoke])),
        ("filter_genes", lambda: lib.pp.filter_genes(adata, min_cells=MIN_CELLS)),
        ("normalize_total", lambda: lib.pp.normalize_total(adata, target_sum=1e4)),
        ("log1p", lambda: lib.pp.log1p(adata)),
        ("highly_variable_genes",
         lambda: lib.pp.highly_variable_genes(adata, n_top_genes=n_top, **threads)),
        ("pca", lambda: lib.pp.pca(adata, **threads)),
        ("neighbors", lambda: lib.pp.neighbors(adata)),
        ("leiden", lambda: lib.tl.leiden(adata, flavor="igraph", n_iterations=2,
                                         directed=False)),
        ("umap", lambda: lib.tl.umap(adata, **({"maxiter": 20} if smoke else {}))),
        ("rank_genes_groups", lambda: lib.tl.rank_genes_groups(
            adata, "leiden", method="wilcoxon", **threads)),
        ("rank_genes_groups_df",
         lambda: state.setdefault("df", lib.get.rank_genes_groups_df(adata, None))),
    ]


def _run(lib, adata, smoke, quiet=False, **threads):
    out = []
    for step, call in _notebook(lib, adata, smoke, **threads):
        out.append((step, *measured(call)))
        if not quiet:
            print(f"  {lib.__name__} {step}: {out[-1][1]:.2f} s", flush=True)
    return out


def run(smoke: bool = False):
    try:
        import scanpy as sc
    except ImportError:  # benchmark-only dependency
        print("  scanpy is not installed: skipped")
        return []
    import korva

    counts = shared_anndata(smoke)
    warnings.filterwarnings("ignore")
    # Both sides once on a few cells first, untimed: numba compiles the kernels of
    # scanpy, pynndescent and umap-learn on first use (seconds), which a user pays
    # once, not per notebook.
    few = counts[: min(counts.n_obs, 3000)].copy()
    _run(sc, few.copy(), True, quiet=True)
    _run(korva, few, True, quiet=True, n_threads=2)
    theirs = _run(sc, counts.copy(), smoke)
    ours = _run(korva, counts.copy(), smoke, n_threads=2)
    size = size_text(counts.shape)
    rows = []
    for (step, t_ours, m_ours), (_, t_peer, m_peer) in zip(ours, theirs):
        args = ARGS.get(step, "").format(min_genes=MIN_GENES[smoke],
                                         n_top=min(N_TOP_GENES, counts.n_vars // 4))
        rows.append(Comparison(f"{FUNCTIONS[step]}.{step}", "notebook step" + (
            f", {args}" if args else ""), f"scanpy.{FUNCTIONS[step]}.{step}",
            {2: t_ours}, t_peer, m_ours, m_peer, size=size))
    total = Comparison("notebook, all steps", "counts CSR, read to markers", "scanpy",
                       {2: sum(r[1] for r in ours)}, sum(r[1] for r in theirs),
                       max(r[2] for r in ours), max(r[2] for r in theirs), size=size)
    total.notes.append(
        "the same calls in one session each, sc. replaced by korva.: qc, filter_cells "
        f"(min_genes={MIN_GENES[smoke]}), filter_genes (min_cells={MIN_CELLS}), normalize_total, "
        "log1p, highly_variable_genes (seurat), pca, neighbors, leiden (igraph, 2 "
        "iterations), umap, rank_genes_groups (wilcoxon), rank_genes_groups_df; one run "
        "each, korva on 2 threads; MiB = the largest growth of the resident set during "
        "one step")
    rows.append(total)
    return rows
