"""csc_to_csr, col_sum_by_group and subsample_de_rank against the usual SciPy routes,
on the shared data set (float32, SciPy's int32 indices): the same results each
side, the peer written as a SciPy user writes it."""

from __future__ import annotations

import numpy as np

from common import compare, shared_groups, shared_matrix, size_text
from korva import _accel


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
    size = size_text(X.shape)
    rng = np.random.default_rng(1)

    # -- csc_to_csr ---------------------------------------------------------
    for dtype in (np.float32, np.float64):
        Xd = X if dtype == np.float32 else sp.csc_matrix(
            (X.data.astype(dtype), X.indices, X.indptr), shape=X.shape)

        def ours(t, Xd=Xd):
            return _accel.csc_to_csr(Xd.data, Xd.indices, Xd.indptr, nrows, ncols)

        rows.append(compare("csc_to_csr", np.dtype(dtype).name, ours, "scipy tocsr()",
                            lambda Xd=Xd: Xd.tocsr(), threads=(1,), repeat=repeat, size=size))
        memory_note(rows[-1], ours(1))

    # -- col_sum_by_group ---------------------------------------------------
    # The shared data set's planted groups.
    codes, _ = shared_groups(smoke)
    ngroups = int(codes.max()) + 1
    G = indicator(codes, ngroups)
    for lognorm in (False, True):
        def ours(t, lognorm=lognorm):
            return _accel.col_sum_by_group(X.data, X.indptr, X.indices, nrows, ncols, codes,
                                           ngroups, lognorm=lognorm, n_threads=t)

        rows.append(compare("col_sum_by_group", f"float32, {ngroups} groups, log={lognorm}",
                            ours, "scipy indicator products",
                            lambda l=lognorm: scipy_group_sums(X, G, l), repeat=repeat,
                            size=size))
        memory_note(rows[-1], ours(2))
    del G

    # -- subsample_de_rank --------------------------------------------------
    # SciPy's own CSR form (int32 index arrays), for the peer and for us.
    Xcsr = X.tocsr()
    d, i, p = Xcsr.data, Xcsr.indices, Xcsr.indptr
    membership = rng.choice(np.array([-1, 0, 1, 2], np.int32), size=nrows, p=[0.4, 0.3, 0.2, 0.1])
    for lognorm in (True, False):
        def ours(t, lognorm=lognorm):
            return _accel.subsample_de_rank(d, p, i, nrows, ncols, membership, lognorm=lognorm)

        rows.append(compare("subsample_de_rank", f"float32 CSR, log={lognorm}", ours,
                            "scipy row-sliced means",
                            lambda l=lognorm: scipy_de_rank(Xcsr, membership, l),
                            threads=(1,), repeat=repeat, size=size))
        memory_note(rows[-1], ours(1))
    return rows
