"""korva.pp / korva.get / korva.tl against scanpy's own functions, on the same CSR
AnnData (SciPy's int32 indices), called as a scanpy user calls them: the rows
the notebook (bench_notebook.py) does not give, so every flavor and method has one.

The notebook times highly_variable_genes with flavor="seurat" and
rank_genes_groups with method="wilcoxon" against scanpy; here the other flavors
and methods, get.aggregate, and the Wilcoxon test against illico as well.
Our calls (one and two threads) and the peer's alternate, one of each per round,
so that a burst of load from elsewhere on the machine hits every side alike.
"""

from __future__ import annotations

import os
import warnings

from common import compare, shared_anndata, size_text

FUNCS = ["sum", "count_nonzero", "mean", "var"]
SAME_TEST = ("the same test, scores and p-values as scanpy's (within 1e-9 relative), "
             "Benjamini-Hochberg, the same uns layout")

# illico's progress bar, off when tqdm is not imported yet (it reads this then).
os.environ.setdefault("TQDM_DISABLE", "1")


def run(smoke: bool = False):
    try:
        import scanpy as sc
    except ImportError:  # benchmark-only dependency
        print("  scanpy is not installed: skipped")
        return []
    import korva

    repeat = 1 if smoke else 3
    adata = shared_anndata(smoke)
    size = size_text(adata.shape)
    rows = []
    warnings.filterwarnings("ignore", category=UserWarning)
    ntop = min(2000, adata.n_vars // 4)
    # Log-normalised values, as scanpy's cell_ranger flavor and the marker tests
    # expect them: normalised to 10,000 counts per cell and log1p'd once
    # beforehand (untimed), the same AnnData for every side.
    lognorm = adata.copy()
    sc.pp.normalize_total(lognorm, target_sum=1e4)
    sc.pp.log1p(lognorm)
    for flavor, data, what in (("cell_ranger", lognorm, "lognorm CSR"),
                               ("seurat_v3", adata, "counts CSR"),
                               ("seurat_v3_paper", adata, "counts CSR")):
        def hvg(t, flavor=flavor, data=data):
            return korva.pp.highly_variable_genes(data, flavor=flavor, n_top_genes=ntop,
                                                  n_threads=t, inplace=False)

        def hvg_peer(flavor=flavor, data=data):
            return sc.pp.highly_variable_genes(data, flavor=flavor, n_top_genes=ntop,
                                               inplace=False)

        row = compare("pp.highly_variable_genes",
                      f"{what}, flavor={flavor}, n_top_genes={ntop}", hvg,
                      "scanpy.pp.highly_variable_genes", hvg_peer, repeat=repeat, size=size)
        row.notes.append(f"flavor={flavor!r}: the same columns and genes as scanpy's")
        rows.append(row)

    def agg(t):
        return korva.get.aggregate(adata, "group", func=FUNCS, n_threads=t)

    def agg_peer():
        return sc.get.aggregate(adata, by="group", func=FUNCS)

    row = compare("get.aggregate", f"counts CSR, func={','.join(FUNCS)}", agg,
                  "scanpy.get.aggregate", agg_peer, repeat=repeat, size=size)
    row.notes.append("same statistics (sum, count_nonzero, mean, var with dof=1)")
    rows.append(row)

    ngroups = lognorm.obs["group"].cat.categories.size
    for method in ("t-test", "t-test_overestim_var"):
        def rgg(t, method=method):
            return korva.tl.rank_genes_groups(lognorm, "group", method=method, n_threads=t,
                                              key_added="korva")

        def rgg_peer(method=method):
            return sc.tl.rank_genes_groups(lognorm, "group", method=method)

        row = compare("tl.rank_genes_groups",
                      f"lognorm CSR, method={method}, {ngroups} groups vs rest", rgg,
                      "scanpy.tl.rank_genes_groups", rgg_peer, repeat=repeat, size=size)
        row.notes.append(f"method={method!r}: {SAME_TEST}")
        rows.append(row)

    try:
        import illico
    except ImportError:  # benchmark-only dependency
        print("  illico is not installed: its row is skipped")
        return rows
    try:
        from loguru import logger

        logger.disable("illico")
    except ImportError:
        pass

    def wilcoxon(t):
        return korva.tl.rank_genes_groups(lognorm, "group", method="wilcoxon", n_threads=t,
                                          key_added="korva")

    def wilcoxon_illico():
        # scanpy's settings: no continuity correction, no tie correction.
        return illico.asymptotic_wilcoxon(lognorm, is_log1p=True, group_keys="group",
                                          n_threads=2, use_continuity=False,
                                          tie_correct=False, return_as_scanpy=True)

    row = compare("tl.rank_genes_groups",
                  f"lognorm CSR, method=wilcoxon, {ngroups} groups vs rest", wilcoxon,
                  "illico.asymptotic_wilcoxon (2 thr)", wilcoxon_illico, repeat=repeat,
                  size=size)
    row.notes.append("illico on 2 threads with scanpy's settings (no continuity or tie "
                     "correction), returning scanpy's uns layout; scanpy's own Wilcoxon is "
                     "the notebook's rank_genes_groups row")
    rows.append(row)
    return rows
