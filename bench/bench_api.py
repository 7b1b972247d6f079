"""korva.pp / korva.get / korva.tl against scanpy's own functions, on the same CSR
AnnData (SciPy's int32 indices), called as a scanpy user calls them.

Our calls (one and two threads) and the peer's alternate, one of each per round,
so that a burst of load from elsewhere on the machine hits every side alike.
"""

from __future__ import annotations

import warnings

from common import compare, shared_anndata

FUNCS = ["sum", "count_nonzero", "mean", "var"]


def run(smoke: bool = False):
    try:
        import scanpy as sc
    except ImportError:  # benchmark-only dependency
        print("  scanpy is not installed: skipped")
        return []
    import korva

    repeat = 1 if smoke else 7
    adata = shared_anndata(smoke)
    # The peer works on log1p values, computed once beforehand (not timed); korva
    # takes log1p of the counts on the fly inside each call.
    logged = adata.copy()
    sc.pp.log1p(logged)
    rows = []
    warnings.filterwarnings("ignore", category=UserWarning)
    ntop = min(2000, adata.n_vars // 4)

    def hvg(t):
        return korva.pp.highly_variable_genes(adata, n_top_genes=ntop, n_threads=t,
                                              inplace=False)

    def hvg_peer():
        return sc.pp.highly_variable_genes(logged, flavor="seurat", n_top_genes=ntop,
                                           inplace=False)

    row = compare("pp.highly_variable_genes", "CSR AnnData, log1p", hvg,
                  "scanpy hvg flavor=seurat", hvg_peer, repeat=repeat)
    row.notes.append("different statistic: scanpy's seurat flavor z-scores the dispersion "
                     "within mean bins; korva scores an F test against a LOWESS trend. "
                     "scanpy's input is log1p-transformed beforehand (untimed); korva takes "
                     "log1p of the counts inside the call")
    rows.append(row)

    def agg(t):
        return korva.get.aggregate(adata, "group", func=FUNCS, n_threads=t)

    def agg_peer():
        return sc.get.aggregate(adata, by="group", func=FUNCS)

    row = compare("get.aggregate", "CSR AnnData, 4 funcs", agg, "scanpy.get.aggregate",
                  agg_peer, repeat=repeat)
    row.notes.append("same statistics (sum, count_nonzero, mean, var with dof=1)")
    rows.append(row)

    # The marker tests run on log-normalised values, as scanpy expects them:
    # normalised to 10,000 counts per cell and log1p'd once beforehand (untimed),
    # the same AnnData for every side.
    lognorm = adata.copy()
    sc.pp.normalize_total(lognorm, target_sum=1e4)
    sc.pp.log1p(lognorm)
    case = f"lognorm CSR, {lognorm.obs['group'].cat.categories.size} groups vs rest"
    for method in ("t-test", "t-test_overestim_var", "wilcoxon"):
        def rgg(t, method=method):
            return korva.tl.rank_genes_groups(lognorm, "group", method=method, n_threads=t,
                                              key_added="korva")

        def rgg_peer(method=method):
            return sc.tl.rank_genes_groups(lognorm, "group", method=method)

        # scanpy's Wilcoxon takes about a minute a call at full size.
        rounds = repeat if method != "wilcoxon" else min(repeat, 3)
        row = compare("tl.rank_genes_groups", case, rgg,
                      f"scanpy rgg method={method}", rgg_peer, repeat=rounds)
        row.notes.append(f"method={method!r}: the same test, scores and p-values as "
                         "scanpy's (within 1e-9 relative), Benjamini-Hochberg, the same "
                         "uns layout")
        rows.append(row)

    try:
        import illico
    except ImportError:  # benchmark-only dependency
        print("  illico is not installed: its row is skipped")
        return rows

    def wilcoxon(t):
        return korva.tl.rank_genes_groups(lognorm, "group", method="wilcoxon", n_threads=t,
                                          key_added="korva")

    def wilcoxon_illico():
        # scanpy's settings: no continuity correction, no tie correction.
        return illico.asymptotic_wilcoxon(lognorm, is_log1p=True, group_keys="group",
                                          n_threads=2, use_continuity=False,
                                          tie_correct=False, return_as_scanpy=True)

    row = compare("tl.rank_genes_groups", case, wilcoxon,
                  "illico asymptotic_wilcoxon 2 thr", wilcoxon_illico, repeat=repeat)
    row.notes.append("illico on 2 threads with scanpy's settings (no continuity or tie "
                     "correction), returning scanpy's uns layout")
    rows.append(row)
    return rows
