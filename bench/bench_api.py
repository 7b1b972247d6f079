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

    def rgg(t):
        return korva.tl.rank_genes_groups(adata, "group", n_threads=t, key_added="korva")

    def rgg_peer():
        return sc.tl.rank_genes_groups(logged, "group", method="t-test")

    row = compare("tl.rank_genes_groups", "CSR AnnData, one vs rest", rgg,
                  "scanpy rgg method=t-test", rgg_peer, repeat=repeat)
    row.notes.append("different statistic: scanpy computes Welch t-tests with "
                     "Benjamini-Hochberg p-values; korva a marker score from group and "
                     "rest means and expressing counts; both rank every gene per group and "
                     "write the same uns structure")
    rows.append(row)
    return rows
