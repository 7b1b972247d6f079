"""One door from what a user holds to the native kernels.

:func:`resolve` turns an ``AnnData`` (with ``layer=`` / ``use_raw=`` resolved as
scanpy resolves them) or a bare matrix into a :class:`Matrix`, which knows its
layout; the statistics below then call the kernel written for that layout:

- CSC (rows = cells): :mod:`korva._accel`, which reads the arrays in place;
- CSR and dense NumPy: :mod:`korva._native`, which reads them in place;
- a Dask array of CSR chunks: :mod:`korva.dask`, chunk by chunk;
- an on-disk Zarr matrix (:mod:`korva.ondisk`, from :func:`korva.read_zarr`):
  streamed through :mod:`korva._native` in blocks, never loaded whole.

A conforming matrix is never copied.
"""

from __future__ import annotations

from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _accel

from . import _native

class ArgumentError(ValueError):
    """An argument the API cannot use; the message names it and what to change."""


@dataclass
class Matrix:
    """A cells-by-genes matrix and the layout its kernels need."""

    X: Any
    kind: str                  # "csc", "csr", "dense", "dask" or "ondisk"
    nrows: int
    ncols: int
    arg: str                   # how the user named it, for messages

    @property
    def dtype(self) -> np.dtype:
        return np.dtype(self.X.dtype)


def _is_dask(X) -> bool:
    try:
        import dask.array as da
    except ImportError:
        return False
    return isinstance(X, da.Array)


def _is_ondisk(X) -> bool:
    try:
        from .ondisk import _ZarrSparse
    except ImportError:  # a build without the Zarr reader
        return False
    return isinstance(X, _ZarrSparse)


def is_anndata(obj) -> bool:
    try:
        from anndata import AnnData
    except ImportError:  # pragma: no cover - anndata is a dependency
        return False
    return isinstance(obj, AnnData)


def resolve(data, *, layer: str | None = None, use_raw: bool = False) -> Matrix:
    """The matrix of ``data``: ``adata.raw.X`` with ``use_raw``, ``adata.layers[layer]``
    with ``layer``, else ``adata.X``; a bare matrix is taken as it is."""
    if is_anndata(data):
        if use_raw and layer is not None:
            raise ArgumentError(f"use_raw=True and layer={layer!r} name two matrices; "
                                "pass only one of them")
        if use_raw:
            if data.raw is None:
                raise ArgumentError("use_raw=True but adata.raw is None; pass use_raw=False "
                                    "or set adata.raw")
            X, arg = data.raw.X, "adata.raw.X"
        elif layer is not None:
            if layer not in data.layers:
                have = ", ".join(str(k) for k in data.layers.keys() if k is not None) \
                    or "none"
                raise ArgumentError(f"layer={layer!r} is not in adata.layers "
                                    f"(layers: {have})")
            X, arg = data.layers[layer], f"adata.layers[{layer!r}]"
        else:
            X, arg = data.X, "adata.X"
        if X is None:
            raise ArgumentError(f"{arg} is None; pass layer= naming a matrix")
    else:
        if layer is not None or use_raw:
            raise ArgumentError("layer= and use_raw= apply to an AnnData; a bare matrix "
                                "is used as it is")
        X, arg = data, "the matrix"
    return as_matrix(X, arg)


def as_matrix(X, arg: str = "the matrix") -> Matrix:
    import scipy.sparse as sp

    if not hasattr(X, "shape"):
        raise ArgumentError(
            f"{arg} is a {type(X).__name__}; korva takes a SciPy CSR or CSC matrix, a NumPy "
            "array, a Dask array of CSR chunks or an on-disk matrix from korva.read_zarr")
    if getattr(X, "ndim", 2) != 2:
        raise ArgumentError(f"{arg} must be a 2-D cells x genes matrix, got "
                            f"{type(X).__name__} of shape {getattr(X, 'shape', None)}")
    nrows, ncols = (int(n) for n in X.shape)
    if _is_ondisk(X):
        return Matrix(X, "ondisk", nrows, ncols, arg)
    if sp.issparse(X):
        if X.format not in ("csr", "csc"):
            raise ArgumentError(f"{arg} is a sparse {X.format.upper()} matrix; convert it "
                                "with .tocsr() (or .tocsc())")
        return Matrix(X, X.format, nrows, ncols, arg)
    if isinstance(X, np.ndarray):
        if X.dtype.kind not in "fiub":
            raise ArgumentError(f"{arg} must hold numbers, not dtype {X.dtype}")
        return Matrix(X, "dense", nrows, ncols, arg)
    if _is_dask(X):
        return Matrix(X, "dask", nrows, ncols, arg)
    raise ArgumentError(
        f"{arg} is a {type(X).__module__}.{type(X).__name__}; korva takes a SciPy CSR or "
        "CSC matrix, a NumPy array, a Dask array of CSR chunks or an on-disk matrix from "
        "korva.read_zarr")


# ---------------------------------------------------------------------------
# Checks

def check_counts(m: Matrix, n_threads: int = 0) -> None:
    """Refuse negative or non-finite values: log1p is taken of counts. One
    reduction over the stored values, no temporary array, split over
    ``n_threads`` threads (0: OpenMP's default) for large matrices. Dask chunks
    and on-disk matrices are not read here (that would be a pass over the whole
    matrix); an on-disk matrix's stream tests every value it reads instead."""
    if m.kind in ("dask", "ondisk"):
        return
    vals = m.X.data if m.kind in ("csr", "csc") else m.X
    if vals.size == 0 or vals.dtype.kind in "ub":
        return
    lo = _smallest(vals, n_threads)
    if not lo >= 0:  # also catches NaN
        raise _not_counts(m, lo)


def _not_counts(m: Matrix, smallest) -> ArgumentError:
    return ArgumentError(
        f"{m.arg} holds negative or NaN values (smallest {smallest}); log1p=True needs counts: "
        "pass the raw counts (layer=...) or log1p=False for values already transformed")


#: Fewer values than this are reduced on the calling thread alone.
_SPLIT_MIN = 1 << 20


def _smallest(vals: np.ndarray, n_threads: int = 0):
    """``vals.min()`` (NaN if any value is NaN), the reduction split into
    contiguous parts on threads of their own (NumPy releases the GIL while it
    reduces); the minimum of the parts' minima is the same value."""
    import threading

    nt = _accel.max_threads() if n_threads == 0 else n_threads
    nt = max(1, min(int(nt), vals.size // _SPLIT_MIN))
    if nt < 2 or not vals.flags.c_contiguous:
        return vals.min()
    flat = vals.reshape(-1)
    cut = [flat.size * i // nt for i in range(nt + 1)]
    parts = [None] * nt

    def part(i: int) -> None:
        parts[i] = flat[cut[i]:cut[i + 1]].min()

    helpers = [threading.Thread(target=part, args=(i,)) for i in range(1, nt)]
    for h in helpers:
        h.start()
    part(0)
    for h in helpers:
        h.join()
    return np.array(parts, dtype=vals.dtype).min()


@contextmanager
def _streamed_counts(m: Matrix):
    """An on-disk stream's refusal of values that are not counts, worded as
    :func:`check_counts` words it."""
    from .ondisk import NotCountsError

    try:
        yield
    except NotCountsError as e:
        raise _not_counts(m, e.smallest) from None


# ---------------------------------------------------------------------------
# Statistics

def col_mean_var(m: Matrix, *, lognorm: bool, n_threads: int = 0, progress: bool = False):
    """Per-gene (mean, var with divisor n - 1, stored entries) over all cells.
    ``progress`` draws a bar of blocks streamed from an on-disk matrix."""
    X = m.X
    if m.kind == "ondisk":
        with _streamed_counts(m):
            return X.mean_var(lognorm=lognorm, n_threads=n_threads, progress=progress,
                              check_counts=True)
    if m.kind == "csc":
        return _accel.col_mean_var(X.data, X.indptr, m.nrows, n_threads=n_threads,
                                   lognorm=lognorm)
    if m.kind == "csr":
        return _native.csr_col_mean_var(X.data, X.indices, X.indptr, m.ncols,
                                        n_threads=n_threads, lognorm=lognorm)
    if m.kind == "dense":
        return _native.dense_col_mean_var(np.ascontiguousarray(X), n_threads=n_threads,
                                          lognorm=lognorm)
    from . import dask as kdask

    return kdask.col_mean_var(X, lognorm=lognorm, n_threads=1 if n_threads == 0 else n_threads)


def col_sum_by_group(m: Matrix, codes: np.ndarray, ngroups: int, *, lognorm: bool,
                     n_threads: int = 0, progress: bool = False, sumsq: bool = True,
                     counts: bool = False):
    """Per-group, per-gene (sum, sum of squares, stored entries), float64 (ngroups, ngenes).
    ``progress`` draws a bar of blocks streamed from an on-disk matrix. With
    ``sumsq=False`` the caller does not need the sums of squares: the CSR and dense
    kernels then skip them and give None in their place (other layouts may still
    give them); the sums and counts are the same bits. ``counts``: refuse values
    that are not counts first, as :func:`check_counts` does; CSR and dense
    matrices are tested in the kernel's own pass instead of one of their own."""
    X = m.X
    codes = np.ascontiguousarray(codes, dtype=np.int32)
    if counts and m.kind in ("csr", "dense"):
        return _sums_of_counts(m, codes, ngroups, lognorm=lognorm, n_threads=n_threads,
                               sumsq=sumsq)
    if counts:
        check_counts(m, n_threads)
    if m.kind == "ondisk":
        with _streamed_counts(m):
            return X.sum_by_group(codes, ngroups, lognorm=lognorm, n_threads=n_threads,
                                  progress=progress, check_counts=True)
    if m.kind == "csc":
        return _accel.col_sum_by_group(X.data, X.indptr, X.indices, m.nrows, m.ncols, codes,
                                       ngroups, lognorm=lognorm, n_threads=n_threads)
    if m.kind == "csr":
        return _native.csr_col_sum_by_group(X.data, X.indices, X.indptr, m.ncols, codes,
                                            ngroups, lognorm=lognorm, n_threads=n_threads,
                                            sumsq=sumsq)
    if m.kind == "dense":
        return _native.dense_col_sum_by_group(np.ascontiguousarray(X), codes, ngroups,
                                              lognorm=lognorm, n_threads=n_threads, sumsq=sumsq)
    from . import dask as kdask

    return kdask.col_sum_by_group(X, codes, ngroups, lognorm=lognorm,
                                  n_threads=1 if n_threads == 0 else n_threads)


def _sums_of_counts(m: Matrix, codes: np.ndarray, ngroups: int, *, lognorm: bool,
                    n_threads: int, sumsq: bool):
    """The CSR or dense sums by group, the values tested for counts in the same pass.
    Whatever the kernel refuses (a value that is not a count, a malformed matrix, a
    bad argument), :func:`check_counts` is asked first, so that the error raised is
    the one a check before the kernel would have raised."""
    X = m.X
    try:
        if m.kind == "csr":
            out = _native.csr_col_sum_by_group(X.data, X.indices, X.indptr, m.ncols, codes,
                                               ngroups, lognorm=lognorm, n_threads=n_threads,
                                               sumsq=sumsq, check_counts=True)
            # Values past the last row's entries are not the kernel's to read.
            tail = X.data[int(X.indptr[-1]):]
            if tail.size and tail.dtype.kind not in "ub" and not tail.min() >= 0:
                check_counts(m, n_threads)
        else:
            out = _native.dense_col_sum_by_group(np.ascontiguousarray(X), codes, ngroups,
                                                 lognorm=lognorm, n_threads=n_threads,
                                                 sumsq=sumsq, check_counts=True)
    except Exception:
        check_counts(m, n_threads)
        raise
    return out


def rows_csr(m: Matrix, rows: np.ndarray):
    """The CSR arrays (data, indices, indptr; int64 offsets and indices) of the
    ``rows`` (ascending cell numbers) of ``m``, reading only those cells where the
    layout allows it: CSR and dense take the rows directly, CSC selects them
    column by column without forming the whole cell-major copy; an on-disk matrix
    is read a block at a time (see :func:`_ondisk_rows`)."""
    import scipy.sparse as sp

    X = m.X
    if m.kind == "ondisk":
        sub = _ondisk_rows(X, rows)
    elif m.kind == "csr":
        sub = X[rows]
    elif m.kind == "csc":
        sub = X[rows].tocsr()
    elif m.kind == "dense":
        sub = sp.csr_matrix(X[rows])
    else:
        sub = X[rows].compute()
        sub = sp.csr_matrix(sub) if not sp.issparse(sub) else sub.tocsr()
    return (sub.data, sub.indices.astype(np.int64, copy=False),
            sub.indptr.astype(np.int64, copy=False))


def _ondisk_blocks(indptr: np.ndarray, wanted: np.ndarray, block_nnz: int):
    """Spans [a, b) of major slices, in order, covering every slice in ``wanted``
    (ascending) and holding at most ``block_nnz`` stored entries each (or one
    slice, if a single slice holds more)."""
    i = 0
    while i < wanted.size:
        a = int(wanted[i])
        limit = int(indptr[a]) + block_nnz
        # The last wanted slice whose end still fits in the span from a.
        j = int(np.searchsorted(indptr[wanted[i:] + 1], limit, side="right")) + i
        j = max(j, i + 1)
        yield a, int(wanted[j - 1]) + 1, i, j
        i = j


def _ondisk_rows(X, rows: np.ndarray):
    """The ``rows`` (ascending) of an on-disk matrix as CSR, holding at most one
    block of the matrix besides them: CSR reads only the spans of rows that hold
    sampled cells, CSC reads every gene once, a block of genes at a time, keeping
    the sampled cells of each."""
    import scipy.sparse as sp

    from . import _native
    from .ondisk import DEFAULT_BLOCK_NNZ

    rows = np.asarray(rows, dtype=np.int64)
    nrows, ncols = X.shape
    indptr = _native.read_array(X.path, f"{X.group}/indptr")
    if X.format == "csr":
        parts = []
        for a, b, i, j in _ondisk_blocks(indptr, rows, DEFAULT_BLOCK_NNZ):
            data, indices, ptr = X._h.read_block(a, b)
            block = sp.csr_matrix((data, indices, ptr), shape=(b - a, ncols))
            parts.append(block[rows[i:j] - a])
        if not parts:
            return sp.csr_matrix((0, ncols), dtype=X.dtype)
        return sp.vstack(parts, format="csr")
    parts = []
    for a, b, _, _ in _ondisk_blocks(indptr, np.arange(ncols), DEFAULT_BLOCK_NNZ):
        data, indices, ptr = X._h.read_block(a, b)
        parts.append(sp.csc_matrix((data, indices, ptr), shape=(nrows, b - a))[rows])
    if not parts:
        return sp.csr_matrix((rows.size, ncols), dtype=X.dtype)
    return sp.hstack(parts, format="csr")
