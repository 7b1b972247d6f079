"""The per-gene and per-group statistics of :mod:`korva._accel` on Dask arrays.

For matrices that do not fit in memory: ``X`` is a 2-D Dask array of cells by genes
whose chunks are SciPy CSR matrices (rows = cells), chunked along the cells only, as
anndata's lazy readers produce. Every chunk is handed, as it is stored (int32 or int64
indices, no conversion), to the cell-major kernels of :mod:`korva._native` on the worker
that holds it; the small per-chunk results (a few vectors of genes) are then merged
in a tree:

- sums and counts are added;
- means and variances are merged from each part's count, mean and sum of squared
  deviations (Chan, Golub and LeVeque's pairwise update), never by subtracting
  large sums of squares.

Each function returns NumPy results computed with the current Dask scheduler (a
``distributed.Client`` when one is active), or, with ``compute=False``, one
``dask.delayed`` object for them, so that several statistics can be computed together.

Threads. ``n_threads`` is the OpenMP team of the kernels *inside one chunk task*. Dask already runs one task per worker thread, so the default ``n_threads=1``
is right whenever the workers' threads fill the cores (a ``LocalCluster`` with
``threads_per_worker=1`` and one worker per core, or the threaded scheduler). Raise
it only when there are fewer task slots than cores, e.g. a single worker process
with one thread on a machine of 8 cores: ``n_threads=8``. The product of task
slots and ``n_threads`` should not exceed the cores. Results do not depend on it.
"""

from __future__ import annotations

import math
from functools import partial

import numpy as np

from . import _accel, _native

__all__ = [
    "col_mean_var",
    "col_sum_by_group",
    "subsample_de_rank",
    "markers_one_vs_rest",
    "overdispersion",
]

# How many partial results one merge task combines: few, so that a merge holds little.
_SPLIT_EVERY = 4


# ---------------------------------------------------------------------------
# Input checks (on the client, before any task runs)

def _check_matrix(X):
    import dask.array as da

    if not isinstance(X, da.Array):
        raise TypeError(
            f"korva.dask expects a dask.array.Array of CSR chunks, got {type(X).__name__}")
    if X.ndim != 2:
        raise ValueError(f"X must be 2-D (cells x genes), got {X.ndim} dimensions")
    if any(math.isnan(c) for axis in X.chunks for c in axis):
        raise ValueError("X has unknown chunk sizes; call X.compute_chunk_sizes() first")
    if len(X.chunks[1]) != 1:
        raise ValueError(
            f"X is chunked along genes ({len(X.chunks[1])} column chunks); chunks must span "
            "all genes: rechunk with X.rechunk({1: -1})")
    return int(X.shape[0]), int(X.shape[1])


def _codes_blocks(codes, X, name):
    """The per-cell codes as delayed blocks aligned with the row chunks of X."""
    import dask.array as da

    if not isinstance(codes, da.Array):
        codes = np.asarray(codes)
        if codes.dtype.kind not in "iub":
            raise TypeError(f"{name} must hold integer codes, got dtype {codes.dtype}")
    elif codes.dtype.kind not in "iub":
        raise TypeError(f"{name} must hold integer codes, got dtype {codes.dtype}")
    nrows = X.shape[0]
    if codes.ndim != 1 or codes.shape[0] != nrows:
        raise ValueError(
            f"{name} must be a 1-D array of one code per cell: X has {nrows} cells, "
            f"{name} has shape {tuple(codes.shape)}")
    if isinstance(codes, da.Array):
        codes = codes.rechunk((X.chunks[0],))
    else:
        codes = da.from_array(codes, chunks=(X.chunks[0],))
    return list(codes.to_delayed())


def _row_blocks(X):
    return [b[0] for b in X.to_delayed()]


# ---------------------------------------------------------------------------
# One chunk (runs on a worker)

def _csr_chunk(block, nrows, ngenes, index):
    import scipy.sparse as sp

    if not sp.issparse(block):
        raise TypeError(
            f"chunk {index} of X is a {type(block).__module__}.{type(block).__name__}; "
            "korva.dask needs SciPy CSR chunks (rows = cells)")
    if block.format != "csr":
        raise TypeError(
            f"chunk {index} of X is a sparse {block.format.upper()} matrix; korva.dask needs "
            "CSR chunks (rows = cells): convert with "
            "X.map_blocks(lambda b: b.tocsr(), dtype=X.dtype)")
    if block.shape != (nrows, ngenes):
        raise ValueError(
            f"chunk {index} of X has shape {block.shape}, its place in X says "
            f"{(nrows, ngenes)}")
    return block


def _no_cells_mean_var(ngenes):
    return (0, np.zeros(ngenes), np.zeros(ngenes), np.zeros(ngenes, dtype=np.int64))


def _no_cells_by_group(ngroups, ngenes):
    z = np.zeros((ngroups, ngenes))
    return (z, z.copy(), np.zeros((ngroups, ngenes), dtype=np.int64),
            np.zeros(ngroups, dtype=np.int64), 0)


def _no_cells_two_groups(ngenes):
    return (np.zeros(ngenes), np.zeros(ngenes), 0, 0)


def _mean_var_part(block, nrows, ngenes, index, lognorm, n_threads):
    block = _csr_chunk(block, nrows, ngenes, index)
    if nrows == 0:
        return _no_cells_mean_var(ngenes)
    mean, var, nnz = _native.csr_col_mean_var(block.data, block.indices, block.indptr, ngenes,
                                              lognorm=lognorm, n_threads=n_threads)
    # var is M2 / (n - 1), and 0 for a single cell, whose M2 is 0.
    m2 = var * float(nrows - 1) if nrows > 1 else np.zeros(ngenes)
    return (nrows, mean, m2, nnz)


def _sum_by_group_part(block, codes, nrows, ngenes, index, ngroups, lognorm, n_threads,
                       with_sumsq):
    block = _csr_chunk(block, nrows, ngenes, index)
    codes = np.asarray(codes)
    s, ss, ne = _native.csr_col_sum_by_group(block.data, block.indices, block.indptr, ngenes,
                                             codes, ngroups, lognorm=lognorm,
                                             n_threads=n_threads, sumsq=with_sumsq)
    valid = codes[(codes >= 0) & (codes < ngroups)].astype(np.int64)
    group_sizes = np.bincount(valid, minlength=ngroups).astype(np.int64)
    # Partials of (ngroups x ngenes) can outweigh the chunk itself: the counts travel
    # as 32-bit integers (a chunk has fewer than 2**31 cells), and the squares only
    # when asked for (the kernel then skips them).
    return (s, ss, ne.astype(np.int32), group_sizes, nrows)


def _two_group_part(block, codes, nrows, ngenes, index, lognorm):
    block = _csr_chunk(block, nrows, ngenes, index)
    mean_a, mean_b, _, n_a, n_b = _accel.subsample_de_rank(
        block.data, block.indptr, block.indices, nrows, ngenes, np.asarray(codes),
        lognorm=lognorm)
    # The kernel's means are sums times 1/max(n, 1); scale back to the sums.
    return (mean_a * float(n_a), mean_b * float(n_b), n_a, n_b)


# ---------------------------------------------------------------------------
# Merges (associative; applied left to right, so results are reproducible)

def _merge_mean_var(*parts):
    n, mean, m2, nnz = parts[0]
    mean, m2, nnz = mean.copy(), m2.copy(), nnz.copy()
    for nb, mb, m2b, nnzb in parts[1:]:
        nnz += nnzb
        if nb == 0:
            continue
        if n == 0:
            n, mean, m2 = nb, mb.copy(), m2b.copy()
            continue
        tot = n + nb
        delta = mb - mean
        mean += delta * (nb / tot)
        m2 += m2b + delta * delta * (n * nb / tot)
        n = tot
    return (n, mean, m2, nnz)


def _merge_sums(*parts):
    """Element-wise sums of tuples of arrays and numbers; integer arrays widen to
    int64 so that counts cannot overflow; None stays None."""
    acc = []
    for a in parts[0]:
        if isinstance(a, np.ndarray):
            a = a.astype(np.int64 if a.dtype.kind in "iu" else a.dtype, copy=True)
        acc.append(a)
    for p in parts[1:]:
        for i, a in enumerate(p):
            if isinstance(a, np.ndarray):
                acc[i] += a
            elif a is not None:
                acc[i] = acc[i] + a
    return tuple(acc)


def _tree_reduce(parts, merge, empty):
    from dask import delayed

    if not parts:
        return delayed(empty)()
    while len(parts) > 1:
        parts = [delayed(merge, pure=True)(*parts[i:i + _SPLIT_EVERY])
                 for i in range(0, len(parts), _SPLIT_EVERY)]
    return parts[0]


def _finish(result, compute):
    if not compute:
        return result
    import dask

    return dask.compute(result)[0]


# ---------------------------------------------------------------------------
# Final steps (run as the last task)

def _mean_var_result(total, ngenes):
    n, mean, m2, nnz = total
    if n == 0:
        # As in memory: a mean over no cells is 0/0, the variance is 0.
        with np.errstate(invalid="ignore"):
            mean = np.zeros(ngenes) / 0.0
        return mean, np.zeros(ngenes), nnz
    var = m2 / float(n - 1) if n > 1 else np.zeros(ngenes)
    return mean, var, nnz


def _mean_var_graph(X, lognorm, n_threads):
    from dask import delayed

    nrows, ngenes = _check_matrix(X)
    parts = [delayed(_mean_var_part, pure=True)(b, int(n), ngenes, i, bool(lognorm),
                                                int(n_threads))
             for i, (b, n) in enumerate(zip(_row_blocks(X), X.chunks[0]))]
    total = _tree_reduce(parts, _merge_mean_var, partial(_no_cells_mean_var, ngenes))
    return delayed(_mean_var_result, pure=True)(total, ngenes), ngenes


def _sum_by_group_graph(X, group_of_cell, ngroups, lognorm, n_threads, with_sumsq):
    from dask import delayed

    nrows, ngenes = _check_matrix(X)
    ngroups = int(ngroups)
    if ngroups < 0:
        raise ValueError(f"ngroups must be 0 or more, got {ngroups}")
    codes = _codes_blocks(group_of_cell, X, "group_of_cell")
    parts = [delayed(_sum_by_group_part, pure=True)(b, c, int(n), ngenes, i, ngroups,
                                                    bool(lognorm), int(n_threads),
                                                    bool(with_sumsq))
             for i, (b, c, n) in enumerate(zip(_row_blocks(X), codes, X.chunks[0]))]
    return _tree_reduce(parts, _merge_sums, partial(_no_cells_by_group, ngroups, ngenes))


# ---------------------------------------------------------------------------
# Public functions

def col_mean_var(X, lognorm=False, n_threads=1, compute=True):
    """Per-gene mean, sample variance and stored-entry count of a Dask CSR matrix.

    The same results as ``_accel.col_mean_var`` on the whole matrix in CSC form:
    ``(mean, var, nnz)``, cells without a stored entry counting as zeros, the
    variance with divisor ``ncells - 1``; with ``lognorm=True`` of ``log1p`` of the
    values.
    """
    result, _ = _mean_var_graph(X, lognorm, n_threads)
    return _finish(result, compute)


def col_sum_by_group(X, group_of_cell, ngroups, lognorm=False, n_threads=1,
                     compute=True):
    """Per-group, per-gene sums, sums of squares and stored-entry counts.

    ``group_of_cell`` (NumPy or Dask, one integer code per cell) puts a cell into
    group 0 .. ngroups-1; other codes put it in no group. Returns
    ``(sum, sumsq, n_expr)``, float64 arrays of shape (ngroups, ngenes), as
    ``_accel.col_sum_by_group`` does on the whole matrix.
    """
    from dask import delayed

    total = _sum_by_group_graph(X, group_of_cell, ngroups, lognorm, n_threads, True)
    return _finish(delayed(_group_sums_result, pure=True)(total), compute)


def _group_sums_result(total):
    s, ss, ne = total[:3]
    return s, ss, ne.astype(np.float64)


def _two_group_result(total):
    sum_a, sum_b, n_a, n_b = total
    inv_a = 1.0 / float(max(n_a, 1))
    inv_b = 1.0 / float(max(n_b, 1))
    mean_a = sum_a * inv_a
    mean_b = sum_b * inv_b
    return mean_a, mean_b, mean_a - mean_b, int(n_a), int(n_b)


def subsample_de_rank(X, membership, lognorm=True, compute=True):
    """Two-group per-gene means and their difference (the fold change).

    ``membership`` holds one code per cell: 0 for group A, a positive code for
    group B, a negative code for neither. Returns ``(meanA, meanB, lfc, nA, nB)``
    as ``_accel.subsample_de_rank`` does on the whole matrix.
    """
    from dask import delayed

    nrows, ngenes = _check_matrix(X)
    codes = _codes_blocks(membership, X, "membership")
    parts = [delayed(_two_group_part, pure=True)(b, c, int(n), ngenes, i, bool(lognorm))
             for i, (b, c, n) in enumerate(zip(_row_blocks(X), codes, X.chunks[0]))]
    total = _tree_reduce(parts, _merge_sums, partial(_no_cells_two_groups, ngenes))
    return _finish(delayed(_two_group_result, pure=True)(total), compute)


def _markers_result(total):
    s, _, ne, group_sizes, ncells = total
    return _accel.markers_one_vs_rest(s, ne.astype(np.float64), group_sizes, ncells)


def markers_one_vs_rest(X, group_of_cell, ngroups, lognorm=False, n_threads=1,
                        compute=True):
    """Every group's per-gene difference to the rest and its marker score.

    The per-group sums and stored-entry counts of :func:`col_sum_by_group` go to
    ``_accel.markers_one_vs_rest`` with the group sizes counted from
    ``group_of_cell`` and every cell of X in ``ncells`` (cells of no group count
    in each rest with value zero). Returns ``(lfc, marker_score)`` of shape
    (ngenes, ngroups). With ``lognorm=True`` ``lfc`` is a log fold change.
    """
    from dask import delayed

    total = _sum_by_group_graph(X, group_of_cell, ngroups, lognorm, n_threads, False)
    return _finish(delayed(_markers_result, pure=True)(total), compute)


def _overdispersion_result(stats, nobs, ngenes, ncells):
    mean, var, _ = stats
    if nobs is None:
        nobs = np.full(ngenes, ncells, dtype=np.int64)
    return _accel.overdispersion(mean, var, nobs)


def overdispersion(X, nobs=None, lognorm=False, n_threads=1, compute=True):
    """Per-gene overdispersion scores from the per-gene mean and variance of X.

    ``nobs`` is the number of observations behind each gene's statistics (one
    value per gene); by default every gene has all cells of X. Returns the scores
    of ``_accel.overdispersion`` for :func:`col_mean_var`'s mean and variance.
    """
    from dask import delayed

    stats, ngenes = _mean_var_graph(X, lognorm, n_threads)
    if nobs is not None:
        nobs = np.asarray(nobs)
        if nobs.size != ngenes:
            raise ValueError(
                f"nobs must hold one count per gene: X has {ngenes} genes, nobs has "
                f"{nobs.size} values")
    return _finish(delayed(_overdispersion_result, pure=True)(stats, nobs, ngenes,
                                                              int(X.shape[0])), compute)
