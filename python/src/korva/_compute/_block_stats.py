"""Per-gene statistics of a function of the values that no other kernel computes.

:func:`col_stats_of` reads a :class:`~korva._compute.Matrix` once through
:meth:`Matrix.blocks` and gives, per group of cells and gene, the sum of
``fn(value)``, the sum of squared deviations of ``fn(value)`` (about the group's
own mean, or about given centres), the stored entries and the entries whose
``fn(value)`` is positive. ``fn`` is one of the native kernels' maps
(:class:`ValueFn`): ``expm1`` of log-normalised values, counts clipped per gene
and group, the values themselves; each has ``fn(0) == 0`` (cells without a
stored entry contribute ``fn(0)``).

How it stays bounded and exact:

- each block (at most :data:`STAT_BLOCK_ENTRIES` stored entries, views of an
  in-memory matrix) goes to one native pass (``_native.csr_col_stats``,
  ``csc_col_stats``, ``dense_col_stats``), threaded by genes, the same bits for
  every thread count;
- values are taken in float64 (float32 matrices too);
- squared deviations are summed about a chunk's own mean and the chunks and
  blocks merged with Chan et al.'s pairwise update, so the variance does not
  suffer the cancellation of ``E[x^2] - E[x]^2`` (what scanpy's one-pass
  variance does).
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from .. import _native
from ._kinds import Block, CSCMatrix, CSRMatrix, DenseMatrix, Matrix, OnDiskMatrix

__all__ = ["col_stats_of", "BlockStats", "ValueFn", "STAT_BLOCK_ENTRIES", "IDENTITY",
           "expm1_of", "clipped_at", "dropped_above"]

#: Blocks read by :func:`col_stats_of` hold at most about this many stored
#: entries: the most an on-disk or Dask matrix holds in memory at once.
STAT_BLOCK_ENTRIES = 1 << 22


class ValueFn(NamedTuple):
    """A per-value map of the native kernels: ``name`` is their ``fn``."""

    name: str = "identity"
    scale: float = 1.0               #: expm1(value * scale)
    bound: np.ndarray | None = None  #: (ngroups, ngenes), for clip and drop_above


#: The values themselves.
IDENTITY = ValueFn()


def expm1_of(scale: float = 1.0) -> ValueFn:
    """``expm1(value * scale)``."""
    return ValueFn("expm1", scale=float(scale))


def clipped_at(bound: np.ndarray) -> ValueFn:
    """``min(value, bound[group, gene])``."""
    return ValueFn("clip", bound=np.ascontiguousarray(bound, dtype=np.float64))


def dropped_above(bound: np.ndarray) -> ValueFn:
    """0 where ``value > bound[group, gene]``, else the value."""
    return ValueFn("drop_above", bound=np.ascontiguousarray(bound, dtype=np.float64))


class BlockStats(NamedTuple):
    """Per-group statistics; arrays of shape (ngroups, ngenes) except ``n``."""

    n: np.ndarray          #: cells per group, int64 (ngroups,)
    sum: np.ndarray        #: sum of fn(value) over the group's cells
    sqdev: np.ndarray | None  #: sum of (fn(value) - centre)^2 over the group's cells
    sumsq: np.ndarray      #: sum of fn(value)^2 (exact for whole numbers below 2^26)
    n_stored: np.ndarray   #: stored entries (explicit zeros too), int64
    n_positive: np.ndarray  #: cells with fn(value) > 0, int64
    integral: bool         #: every value (before fn) non-negative, integral, not NaN

    @property
    def mean(self) -> np.ndarray:
        with np.errstate(invalid="ignore", divide="ignore"):
            return self.sum / self.n[:, None]


def col_stats_of(m: Matrix, fn: ValueFn = IDENTITY, *, codes: np.ndarray | None = None,
                 ngroups: int = 1, lognorm: bool = False, centre: np.ndarray | None = None,
                 check_integral: bool = False, sqdev: bool = True, n_threads: int = 0,
                 progress=None, max_entries: int = STAT_BLOCK_ENTRIES) -> BlockStats:
    """Per-group, per-gene statistics of ``fn`` of the values of ``m``.

    Parameters
    ----------
    m
        The matrix, read once through ``m.blocks(max_entries)``.
    fn
        The per-value map (:class:`ValueFn`).
    codes, ngroups
        Group (0..ngroups-1) of each cell; cells with another code are in no
        group. None: every cell in one group.
    lognorm
        Take ``log1p`` of the values before ``fn`` (the kernels' ``lognorm``).
    centre
        (ngroups, ngenes) centres: ``sqdev`` is then the sum of squared
        deviations about them, else about each group's own mean (the variance
        times ``n - 1``).
    check_integral
        Also tell whether every value read (after ``lognorm``, before ``fn``) is
        a non-negative whole number (as scanpy's ``check_nonnegative_integers``:
        a negative zero, NaN or infinity is not).
    sqdev
        False: the squared deviations are not needed (None in their place; one
        pass over the values instead of two).
    progress
        Draws the blocks read from an on-disk matrix (True, or a callback of
        blocks done and in all).

    Returns
    -------
    :class:`BlockStats`; a group without cells has sums 0 and NaN means.
    """
    ng, nc = int(ngroups), m.ncols
    if codes is None:
        codes = np.zeros(m.nrows, dtype=np.int32)
    codes = np.asarray(codes)
    codes = np.where((codes >= 0) & (codes < ng), codes, -1).astype(np.int32)
    n = np.bincount(codes[codes >= 0], minlength=ng).astype(np.int64)
    if centre is not None:
        centre = np.ascontiguousarray(centre, dtype=np.float64)
    acc = _Merge(ng, nc, centre, sqdev)
    integral = True
    options = dict(fn=fn.name, scale=fn.scale, lognorm=lognorm, n_threads=n_threads,
                   sqdev=sqdev)
    for block in _blocks(m, max_entries, progress):
        X = block.X
        check = check_integral and integral
        if block.by_cells:
            part_codes = codes[block.lo:block.hi]
            cols = slice(0, nc)
            cells = np.bincount(part_codes[part_codes >= 0], minlength=ng)
            if isinstance(X, np.ndarray):
                out = _native.dense_col_stats(X, part_codes, ng, bound=fn.bound, centre=centre,
                                              check_integral=check, **options)
            else:
                out = _native.csr_col_stats(X.data, X.indices, X.indptr, nc, part_codes, ng,
                                            bound=fn.bound, centre=centre,
                                            check_integral=check, **options)
        else:
            cols = slice(block.lo, block.hi)
            cells = n
            out = _native.csc_col_stats(X.data, X.indices, X.indptr, m.nrows, codes, ng,
                                        bound=_columns(fn.bound, cols),
                                        centre=_columns(centre, cols), check_integral=check,
                                        **options)
        *stats, block_integral = out
        integral = integral and block_integral
        width = cols.stop - cols.start
        acc.add(cols, np.broadcast_to(cells[:, None], (ng, width)).astype(np.int64), *stats)
    return BlockStats(n, acc.sum, acc.sqdev(n), acc.sumsq, acc.n_stored, acc.n_positive,
                      integral)


def _blocks(m: Matrix, max_entries: int, progress):
    """An in-memory SciPy matrix, or C-order NumPy one, whole (the kernels read it in
    place and thread over it); any other matrix (on disk, Dask, transformed) in
    blocks."""
    if type(m) in (CSRMatrix, CSCMatrix) or (type(m) is DenseMatrix
                                             and m.X.flags.c_contiguous):
        X = m.X
        by_cells = m.kind != "csc"
        yield Block(by_cells, 0, m.nrows if by_cells else m.ncols, X)
    elif type(m) is OnDiskMatrix:
        yield from m.blocks(max_entries, progress=progress)
    else:
        yield from m.blocks(max_entries)


def _columns(a: np.ndarray | None, cols: slice) -> np.ndarray | None:
    return None if a is None else np.ascontiguousarray(a[:, cols])


class _Merge:
    """Block results merged in order: sums added, squared deviations about block
    means combined with Chan et al.'s update (or added, about fixed centres)."""

    def __init__(self, ng, nc, centre, sqdev):
        self.centre = centre
        self.sum = np.zeros((ng, nc))
        self._sq = np.zeros((ng, nc)) if sqdev else None
        self.sumsq = np.zeros((ng, nc))
        self._n = np.zeros((ng, nc), dtype=np.int64)
        self.n_stored = np.zeros((ng, nc), dtype=np.int64)
        self.n_positive = np.zeros((ng, nc), dtype=np.int64)

    def add(self, cols, n_cells, total, sq, sumsq, stored, positive):
        self.sumsq[:, cols] += sumsq
        self.n_stored[:, cols] += stored
        self.n_positive[:, cols] += positive
        if self._sq is None or self.centre is not None:
            self.sum[:, cols] += total
            if self._sq is not None:
                self._sq[:, cols] += sq
            return
        na = self._n[:, cols]
        sa = self.sum[:, cols]
        n = na + n_cells
        with np.errstate(invalid="ignore", divide="ignore"):
            delta = total / n_cells - sa / na
            extra = delta * delta * (na * n_cells / n)
        both = (na > 0) & (n_cells > 0)
        self._sq[:, cols] += sq + np.where(both, extra, 0.0)
        self.sum[:, cols] = sa + total
        self._n[:, cols] = n

    def sqdev(self, n):
        return self._sq
