"""csc_to_csr, col_sum_by_group and subsample_de_rank against the usual SciPy/scanpy routes.

Besides the peers, each function gets a row whose "peer" is the same call with
input that every check accepts except the very last thing looked at, so the
call is rejected only after all of its checks have run: its x column is the
cost of the checks as a fraction of a whole call (rejected time / full time).

- csc_to_csr: the binding checks indptr (O(ncols)); the row-index test lives
  in the kernel's counting pass. The rejected call (last row index bad) runs
  the checks, the allocation and the whole counting pass, so it is an upper
  bound on what the test costs.
- col_sum_by_group: the row-index test is a separate serial pass over the
  stored indices before the (parallel) kernel; the rejected call is that pass.
- subsample_de_rank: the binding checks indptr (O(nrows)); the gene-index
  test lives in the kernel's summing pass. The rejected call (indptr
  decreasing at its end) is the binding's own checks.
"""

from __future__ import annotations

import numpy as np

from common import compare, shared_groups, shared_matrix
from korva import _accel


def rejected(fn):
    """Runs fn() and swallows the RuntimeError it must raise."""
    def call():
        try:
            fn()
        except RuntimeError:
            return None
        raise AssertionError("the malformed call was accepted")
    return call


def indicator(codes, ngroups):
    import scipy.sparse as sp
    keep = (codes >= 0) & (codes < ngroups)
    return sp.csr_matrix((np.ones(int(keep.sum())), (codes[keep], np.flatnonzero(keep))),
                         shape=(ngroups, codes.size))


def scipy_group_sums(X, G, lognorm):
    """Indicator-matrix products for the sums, sums of squares and stored counts."""
    import scipy.sparse as sp
    vals = np.log1p(X.data, dtype=np.float64) if lognorm else X.data.astype(np.float64)
    shape = X.shape

    def prod(v):
        return (G @ sp.csc_matrix((v, X.indices, X.indptr), shape=shape)).toarray()

    return prod(vals), prod(vals * vals), prod(np.ones_like(vals))


def scipy_de_rank(Xcsr, membership, lognorm):
    """Row-sliced group means of the (log1p) CSR matrix."""
    if lognorm:
        Xcsr = Xcsr.copy()
        Xcsr.data = np.log1p(Xcsr.data, dtype=np.float64)
    a = np.asarray(Xcsr[membership == 0].mean(axis=0)).ravel()
    b = np.asarray(Xcsr[membership > 0].mean(axis=0)).ravel()
    return a, b, a - b


def memory_note(row, result):
    """The peak a call adds (resident growth) against the size of its results."""
    res = sum(getattr(a, "nbytes", 0) for a in result) / 2**20
    row.notes.append(f"{row.case}: peak added {row.ours_peak_mib:.1f} MiB for "
                     f"{res:.1f} MiB of results")


def run(smoke: bool = False):
    import scipy.sparse as sp

    repeat = 1 if smoke else 3
    rows = []
    X = shared_matrix(smoke)
    nrows, ncols = X.shape
    rng = np.random.default_rng(1)

    # -- csc_to_csr ---------------------------------------------------------
    for dtype in (np.float32, np.float64):
        Xd = X if dtype == np.float32 else sp.csc_matrix(
            (X.data.astype(dtype), X.indices, X.indptr), shape=X.shape)
        case = f"{np.dtype(dtype).name} {nrows}x{ncols}"

        def ours(t, Xd=Xd):
            return _accel.csc_to_csr(Xd.data, Xd.indices, Xd.indptr, nrows, ncols)

        rows.append(compare("csc_to_csr", case, ours, "scipy tocsr()",
                            lambda Xd=Xd: Xd.tocsr(), threads=(1,), repeat=repeat))
        memory_note(rows[-1], ours(1))
    bad_idx = X.indices.copy()
    bad_idx[-1] = nrows
    rows.append(compare(
        "csc_to_csr", "float32 checks", lambda t: _accel.csc_to_csr(
            X.data, X.indices, X.indptr, nrows, ncols), "rejected: last row index",
        rejected(lambda: _accel.csc_to_csr(X.data, bad_idx, X.indptr, nrows, ncols)),
        threads=(1,), repeat=repeat))
    del bad_idx

    # -- col_sum_by_group ---------------------------------------------------
    # The shared data set's planted groups.
    codes, _ = shared_groups(smoke)
    NGROUPS = int(codes.max()) + 1
    G = indicator(codes, NGROUPS)
    for lognorm in (False, True):
        case = f"float32 {NGROUPS} groups log={lognorm}"

        def ours(t, lognorm=lognorm):
            return _accel.col_sum_by_group(X.data, X.indptr, X.indices, nrows, ncols, codes,
                                           NGROUPS, lognorm=lognorm, n_threads=t)

        rows.append(compare("col_sum_by_group", case, ours, "scipy indicator products",
                            lambda l=lognorm: scipy_group_sums(X, G, l), repeat=repeat))
        memory_note(rows[-1], ours(2))
        if not lognorm:
            try:
                import anndata
                import scanpy as sc
            except ImportError:  # benchmark-only dependency
                sc = None
            if sc is not None:
                import pandas as pd
                adata = anndata.AnnData(X, obs=pd.DataFrame(
                    {"g": pd.Categorical(codes.astype(str))}, index=np.arange(nrows).astype(str)))
                rows.append(compare(
                    "col_sum_by_group", case, ours, "scanpy aggregate sum,nnz,var",
                    lambda: sc.get.aggregate(adata, "g", ["sum", "count_nonzero", "var"]),
                    repeat=repeat))
                del adata
    bad_idx = X.indices.copy()
    bad_idx[-1] = nrows
    rows.append(compare(
        "col_sum_by_group", "float32 checks", lambda t: _accel.col_sum_by_group(
            X.data, X.indptr, X.indices, nrows, ncols, codes, NGROUPS, n_threads=t),
        "rejected: last row index",
        rejected(lambda: _accel.col_sum_by_group(X.data, X.indptr, bad_idx, nrows, ncols,
                                                 codes, NGROUPS)),
        repeat=repeat))
    del bad_idx, G

    # -- subsample_de_rank --------------------------------------------------
    # SciPy's own CSR form (int32 index arrays), for the peer and for us.
    Xcsr = X.tocsr()
    del X
    d, i, p = Xcsr.data, Xcsr.indices, Xcsr.indptr
    membership = rng.choice(np.array([-1, 0, 1, 2], np.int32), size=nrows, p=[0.4, 0.3, 0.2, 0.1])
    for lognorm in (True, False):
        def ours(t, lognorm=lognorm):
            return _accel.subsample_de_rank(d, p, i, nrows, ncols, membership, lognorm=lognorm)

        rows.append(compare("subsample_de_rank", f"float32 log={lognorm}", ours,
                            "scipy row-sliced means",
                            lambda l=lognorm: scipy_de_rank(Xcsr, membership, l),
                            threads=(1,), repeat=repeat))
        memory_note(rows[-1], ours(1))
    bad_ptr = p.copy()
    bad_ptr[-1] = bad_ptr[-2] - 1
    rows.append(compare(
        "subsample_de_rank", "float32 checks", lambda t: _accel.subsample_de_rank(
            d, p, i, nrows, ncols, membership), "rejected: indptr end",
        rejected(lambda: _accel.subsample_de_rank(d, bad_ptr, i, nrows, ncols, membership)),
        threads=(1,), repeat=repeat))
    return rows
