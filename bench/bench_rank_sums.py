"""The rank sums of the Wilcoxon rank-sum test, korva._native.csr_rank_sums, against
illico.asymptotic_wilcoxon (numba and Rust: the fastest CPU rank-sum test for
AnnData), on the shared data set log-normalised (counts scaled to 10,000 per cell,
then log1p) as a scanpy user holds it: CSR, float32, SciPy's int32 indices, 20
groups, each against the rest.

The kernel reads the CSR matrix in place and gives the rank sums and tie terms;
the peer is called as its users call it (the AnnData, tie correction on, no
continuity correction: the statistics scanpy's method="wilcoxon",
tie_correct=True uses) and gives z-scores, p-values and fold changes as well. The
full korva.tl.rank_genes_groups(method="wilcoxon") rows are in bench_api.py.
"""

from __future__ import annotations

import functools
import os

import numpy as np

from common import compare, shared_anndata

# illico's progress bar, off when tqdm is not imported yet (it reads this then).
os.environ.setdefault("TQDM_DISABLE", "1")


@functools.lru_cache(maxsize=None)
def lognormalised(smoke: bool):
    """The shared AnnData with X log-normalised in a copy (not timed)."""
    adata = shared_anndata(smoke).copy()
    X = adata.X
    totals = np.asarray(X.sum(axis=1)).ravel()
    scale = np.divide(1e4, totals, out=np.zeros_like(totals), where=totals > 0)
    X.data = np.log1p(X.data * np.repeat(scale, np.diff(X.indptr))).astype(np.float32)
    return adata


def run(smoke: bool = False):
    try:
        import illico
    except ImportError:  # benchmark-only dependency
        print("bench_rank_sums: illico is not installed (pip install korva[bench]); skipped")
        return []
    from korva import _native

    try:
        from loguru import logger

        logger.disable("illico")
    except ImportError:
        pass

    repeat = 1 if smoke else 5
    adata = lognormalised(smoke)
    X = adata.X
    groups = adata.obs["group"].cat
    codes = groups.codes.to_numpy().astype(np.int32)
    ngroups = len(groups.categories)
    ncols = X.shape[1]

    def ours(t):
        return _native.csr_rank_sums(X.data, X.indices, X.indptr, ncols, codes, ngroups,
                                     n_threads=t)

    def peer():
        return illico.asymptotic_wilcoxon(adata, is_log1p=True, group_keys="group",
                                          n_threads=2, use_continuity=False,
                                          tie_correct=True)

    # The same test: the peer's U statistic is our rank sum less n(n+1)/2.
    rank_sum, _, _ = ours(2)
    table = peer()
    sizes = np.bincount(codes, minlength=ngroups).astype(np.float64)
    for g, name in enumerate(groups.categories[:2]):
        u = table.loc[name]["statistic"].to_numpy()
        np.testing.assert_allclose(rank_sum[g] - sizes[g] * (sizes[g] + 1) / 2, u, rtol=1e-12)
    row = compare("_native.csr_rank_sums", f"CSR log-norm, {ngroups} vs rest", ours,
                  "illico.asymptotic_wilcoxon", peer, repeat=repeat)
    row.notes.append("ours: rank sums and tie terms only; the peer also forms z-scores, "
                     "p-values and fold changes (on 2 threads)")
    return [row]
