"""Per-gene mean and variance of cell-major (CSR) matrices: korva._native and korva.dask
against fast_array_utils.stats.mean_var, each called on the matrix as its user holds it.

- In memory: the shared data set as SciPy CSR with its own int32 indices (what
  ``.tocsr()`` gives), float32; ``korva._native.csr_col_mean_var`` reads it in place.
- Dask: a 200,000 x 5,000 CSR matrix (float32, int32, 5% stored) in chunks of
  10,000 cells, on Dask's threaded scheduler with 2 worker threads; ours
  ``korva.dask.col_mean_var`` (one kernel thread per chunk task), the peer
  ``mean_var`` on the same Dask array, both computed to NumPy.

Ours and the peer are called in turn, round after round (medians), so that a
change in the machine's load during the run weighs on both alike.

The peer computes the variance from sums of squares in one pass (E[x^2] - E[x]^2);
ours is the two-pass variance about the mean. lognorm=True: the peer first takes
log1p of a copy of the stored values, as its users do.
"""

from __future__ import annotations


import numpy as np

from common import compare, shared_matrix, size_text

NOTE = "peer's variance is E[x^2]-E[x]^2 in one pass; ours two-pass about the mean"


def random_csr(ncells, ngenes, density, seed=0):
    """A negative-binomial count matrix, CSR float32 with int32 indices, sorted rows."""
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    mu = rng.lognormal(0.0, 1.0, ngenes)
    per_row = rng.binomial(ngenes, density, ncells)
    indptr = np.zeros(ncells + 1, dtype=np.int64)
    np.cumsum(per_row, out=indptr[1:])
    cols = np.empty(int(indptr[-1]), dtype=np.int32)
    for r in range(ncells):  # distinct sorted columns per row
        cols[indptr[r]:indptr[r + 1]] = np.sort(rng.choice(ngenes, per_row[r], replace=False))
    vals = np.maximum(rng.negative_binomial(2, 2 / (2 + mu[cols])), 1).astype(np.float32)
    return sp.csr_matrix((vals, cols, indptr.astype(np.int32)), shape=(ncells, ngenes))


def in_memory(smoke, mean_var):
    from korva import _native

    repeat = 1 if smoke else 3
    X = shared_matrix(smoke, np.float32).tocsr()
    X.indices, X.indptr = X.indices.astype(np.int32), X.indptr.astype(np.int32)
    ncols = X.shape[1]
    rows = []
    for lognorm in (False, True):
        def ours(t, lognorm=lognorm):
            return _native.csr_col_mean_var(X.data, X.indices, X.indptr, ncols,
                                            lognorm=lognorm, n_threads=t)

        def peer(lognorm=lognorm):
            Y = X
            if lognorm:
                Y = X.copy()
                np.log1p(Y.data, out=Y.data)
            return mean_var(Y, axis=0, correction=1)

        m, v, _ = ours(2)
        pm, pv = peer()
        np.testing.assert_allclose(m, pm, rtol=1e-6)
        np.testing.assert_allclose(v, pv, rtol=1e-4, atol=1e-9)
        row = compare("csr_col_mean_var", f"CSR float32/int32, lognorm={lognorm}", ours,
                      "fast_array_utils.mean_var", peer, repeat=repeat, size=size_text(X.shape))
        row.notes.append(NOTE)
        rows.append(row)
    return rows


def on_dask(smoke, mean_var):
    try:
        import dask
        import dask.array as da
    except ImportError:
        print("bench_csr: dask not installed (pip install korva[dask]); Dask rows skipped")
        return []
    import scipy.sparse as sp

    from korva import dask as kd

    if smoke:
        ncells, ngenes, chunk, repeat = 4_000, 300, 1_000, 1
    else:
        ncells, ngenes, chunk, repeat = 200_000, 5_000, 10_000, 3
    M = random_csr(ncells, ngenes, 0.05, seed=3)
    meta = sp.csr_matrix((0, ngenes), dtype=np.float32)
    X = da.concatenate([da.from_delayed(dask.delayed(M[s:s + chunk]), dtype=np.float32,
                                        shape=(min(chunk, ncells - s), ngenes), meta=meta)
                        for s in range(0, ncells, chunk)], axis=0)
    print(f"  dask: {ncells} x {ngenes} CSR, {M.nnz} stored, chunks of {chunk} cells, "
          "threaded scheduler with 2 workers")

    def ours(t):
        with dask.config.set(scheduler="threads", num_workers=t):
            return kd.col_mean_var(X, n_threads=1)

    def peer():
        with dask.config.set(scheduler="threads", num_workers=2):
            return dask.compute(*mean_var(X, axis=0, correction=1))

    m, v, _ = ours(2)
    pm, pv = peer()
    np.testing.assert_allclose(m, pm, rtol=1e-6)
    np.testing.assert_allclose(v, pv, rtol=1e-4, atol=1e-9)
    row = compare("dask col_mean_var", f"CSR chunks of {chunk:,} cells, threaded scheduler",
                  ours, "fast_array_utils.mean_var", peer, threads=(1, 2), repeat=repeat,
                  size=size_text(M.shape))
    row.notes.append(NOTE + "; 'ours 1t'/'2t' = Dask worker threads, peer with 2")
    return [row]


def run(smoke: bool = False):
    try:
        from fast_array_utils.stats import mean_var
    except ImportError:  # benchmark-only dependency
        print("bench_csr: fast-array-utils not installed (pip install korva[bench]); skipped")
        return []
    return in_memory(smoke, mean_var) + on_dask(smoke, mean_var)
