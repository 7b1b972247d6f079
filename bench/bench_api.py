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
    rows = []
    warnings.filterwarnings("ignore", category=UserWarning)
    ntop = min(2000, adata.n_vars // 4)
    # Log-normalised values, as scanpy's seurat and cell_ranger flavors and the
    # marker tests expect them: normalised to 10,000 counts per cell and log1p'd
    # once beforehand (untimed), the same AnnData for every side.
    lognorm = adata.copy()
    sc.pp.normalize_total(lognorm, target_sum=1e4)
    sc.pp.log1p(lognorm)
    for flavor, data, what in (("seurat", lognorm, "lognorm CSR"),
                               ("cell_ranger", lognorm, "lognorm CSR"),
                               ("seurat_v3", adata, "counts CSR"),
                               ("seurat_v3_paper", adata, "counts CSR")):
        def hvg(t, flavor=flavor, data=data):
            return korva.pp.highly_variable_genes(data, flavor=flavor, n_top_genes=ntop,
                                                  n_threads=t, inplace=False)

        def hvg_peer(flavor=flavor, data=data):
            return sc.pp.highly_variable_genes(data, flavor=flavor, n_top_genes=ntop,
                                               inplace=False)

        row = compare("pp.highly_variable_genes", f"{what}, flavor={flavor}", hvg,
                      f"scanpy hvg flavor={flavor}", hvg_peer, repeat=repeat)
        row.notes.append(f"flavor={flavor!r}: the same columns and genes as scanpy's")
        rows.append(row)

    def hvg_on_the_fly(t):
        return korva.pp.highly_variable_genes(
            adata, flavor="seurat", n_top_genes=ntop, n_threads=t, inplace=False,
            transform=korva.pp.NormalizeLog1p(target_sum=1e4))

    def hvg_materialised():
        a = sc.pp.normalize_total(adata, target_sum=1e4, copy=True)
        sc.pp.log1p(a)
        return sc.pp.highly_variable_genes(a, flavor="seurat", n_top_genes=ntop,
                                           inplace=False)

    row = compare("pp.highly_variable_genes", "counts CSR, normalised on the fly",
                  hvg_on_the_fly, "scanpy normalize+log1p+hvg", hvg_materialised,
                  repeat=repeat)
    row.notes.append("korva's transform=NormalizeLog1p(1e4) computes the statistics of the "
                     "normalised log values from the counts without a transformed copy; "
                     "scanpy writes the transformed copy first (timed)")
    rows.append(row)

    def qc(t):
        return korva.pp.calculate_qc_metrics(adata, n_threads=t)

    def qc_peer():
        return sc.pp.calculate_qc_metrics(adata)

    row = compare("pp.calculate_qc_metrics", "counts CSR", qc, "scanpy calculate_qc_metrics",
                  qc_peer, repeat=repeat)
    row.notes.append("the same obs and var columns (percent_top 50, 100, 200, 500)")
    rows.append(row)

    # Each side normalises and log1p's its own AnnData in place, call after call:
    # every call does the same arithmetic whatever the values are by then.
    ours_data, peer_data = adata.copy(), adata.copy()
    ours_data.X.data = ours_data.X.data.astype("float32")
    peer_data.X.data = peer_data.X.data.astype("float32")

    def norm_log(t):
        korva.pp.normalize_total(ours_data, target_sum=1e4)
        korva.pp.log1p(ours_data)

    def norm_log_peer():
        sc.pp.normalize_total(peer_data, target_sum=1e4)
        sc.pp.log1p(peer_data)

    row = compare("pp.normalize_total+log1p", "float32 CSR, in place", norm_log,
                  "scanpy normalize_total+log1p", norm_log_peer, repeat=repeat)
    row.notes.append("both in place on the matrix's value array")
    rows.append(row)
    del ours_data, peer_data

    def agg(t):
        return korva.get.aggregate(adata, "group", func=FUNCS, n_threads=t)

    def agg_peer():
        return sc.get.aggregate(adata, by="group", func=FUNCS)

    row = compare("get.aggregate", "CSR AnnData, 4 funcs", agg, "scanpy.get.aggregate",
                  agg_peer, repeat=repeat)
    row.notes.append("same statistics (sum, count_nonzero, mean, var with dof=1)")
    rows.append(row)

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
