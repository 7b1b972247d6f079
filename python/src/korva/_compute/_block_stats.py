"""Per-gene statistics of a function of the values that no kernel computes.

:func:`col_stats_of` reads a :class:`~korva._compute.Matrix` once through
:meth:`Matrix.blocks` and gives, per group of cells and gene, the sum of
``fn(value)``, the sum of squared deviations of ``fn(value)`` (about the group's
own mean, or about given centres), the stored entries and the entries whose
``fn(value)`` is positive. ``fn`` is any vectorised per-value function with
``fn(0) == 0`` (cells without a stored entry contribute ``fn(0)``): ``np.expm1``
of log-normalised values, counts clipped per gene, the values themselves...

How it stays bounded and exact:

- blocks hold at most :data:`STAT_BLOCK_ENTRIES` stored entries (values of a
  dense matrix); a CSR block of cells is summed per (group, gene) with
  :func:`numpy.bincount` on its column indices, a CSC block of genes holds
  every cell of its genes, a dense block is summed group by group;
- values are taken in float64 (float32 matrices too);
- squared deviations are summed about a block's own mean and the blocks merged
  with Chan et al.'s pairwise update, so the variance does not suffer the
  cancellation of ``E[x^2] - E[x]^2`` (what scanpy's one-pass variance does);
- everything runs on the calling thread in the blocks' order: the result does
  not depend on any thread count.
"""

from __future__ import annotations

from typing import Callable, NamedTuple

import numpy as np

from ._counts import whole_numbers
from ._kinds import Matrix

__all__ = ["col_stats_of", "BlockStats", "STAT_BLOCK_ENTRIES"]

#: Blocks read by :func:`col_stats_of` hold at most about this many stored
#: entries; the temporary arrays of a block are a few times its entries in
#: float64 and int64.
STAT_BLOCK_ENTRIES = 1 << 21

#: ``fn(values, genes, groups)``: values as float64 (1-D stored entries of a
#: sparse block, or a 2-D dense block), with the gene and the group of each
#: value as integer arrays broadcastable to the values. Returns float64 values.
ValueFn = Callable[[np.ndarray, np.ndarray, np.ndarray], np.ndarray]


class BlockStats(NamedTuple):
    """Per-group statistics; arrays of shape (ngroups, ngenes) except ``n``."""

    n: np.ndarray          #: cells per group, int64 (ngroups,)
    sum: np.ndarray        #: sum of fn(value) over the group's cells
    sqdev: np.ndarray      #: sum of (fn(value) - centre)^2 over the group's cells
    sumsq: np.ndarray      #: sum of fn(value)^2 (exact for whole numbers below 2^26)
    n_stored: np.ndarray   #: stored entries (explicit zeros too), int64
    n_positive: np.ndarray  #: cells with fn(value) > 0, int64
    integral: bool         #: every value (before fn) non-negative, integral, not NaN

    @property
    def mean(self) -> np.ndarray:
        with np.errstate(invalid="ignore", divide="ignore"):
            return self.sum / self.n[:, None]


def _identity(values, genes, groups):
    return values


def col_stats_of(m: Matrix, fn: ValueFn | None = None, *, codes: np.ndarray | None = None,
                 ngroups: int = 1, lognorm: bool = False, centre: np.ndarray | None = None,
                 check_integral: bool = False,
                 max_entries: int = STAT_BLOCK_ENTRIES) -> BlockStats:
    """Per-group, per-gene statistics of ``fn`` of the values of ``m``.

    Parameters
    ----------
    m
        The matrix, read once through ``m.blocks(max_entries)``.
    fn
        The per-value function (see :data:`ValueFn`); None: the values.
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
        a negative zero or a NaN is not).

    Returns
    -------
    :class:`BlockStats`; a group without cells has sums 0 and NaN means.
    """
    fn = _identity if fn is None else fn
    ng, nc = int(ngroups), m.ncols
    if codes is None:
        codes = np.zeros(m.nrows, dtype=np.int64)
    codes = np.asarray(codes, dtype=np.int64)
    codes = np.where((codes >= 0) & (codes < ng), codes, -1)
    n = np.bincount(codes[codes >= 0], minlength=ng).astype(np.int64)
    acc = _Merge(ng, nc, centre)
    integral = True
    for block in m.blocks(max_entries):
        X = block.X
        if isinstance(X, np.ndarray):
            vals = np.asarray(X, dtype=np.float64)
            if lognorm:
                vals = np.log1p(vals)
            if check_integral and integral:
                integral = whole_numbers(vals)
            part = _dense_part(vals, fn, codes[block.lo:block.hi], ng, nc, centre)
        else:
            vals = np.asarray(X.data[:int(X.indptr[-1])], dtype=np.float64)
            if lognorm:
                vals = np.log1p(vals)
            if check_integral and integral:
                integral = whole_numbers(vals)
            part = _sparse_part(block, vals, fn, codes, ng, nc, centre)
        acc.add(*part)
    return BlockStats(n, acc.sum, acc.sqdev(n), acc.sumsq, acc.n_stored, acc.n_positive,
                      integral)


def _weighted_count(flat, weights, size):
    """np.bincount with weights, float64 also when there is no entry (bincount then
    gives int64)."""
    return np.bincount(flat, weights=weights, minlength=size).astype(np.float64, copy=False)


def _sparse_part(block, vals, fn, codes, ng, nc, centre):
    """(cols, n_cells, sum, sqdev about the block mean or the centre, stored,
    positive) of one sparse block: columns ``cols`` of the (ngroups, ngenes)
    arrays, each over ``n_cells`` (ngroups, len(cols)) cells of the block."""
    X = block.X
    ptr = np.asarray(X.indptr, dtype=np.int64)
    major = np.repeat(np.arange(ptr.size - 1, dtype=np.int64), np.diff(ptr))
    minor = np.asarray(X.indices[:ptr[-1]], dtype=np.int64)
    if block.by_cells:
        rows, genes = major + block.lo, minor
        cols = slice(0, nc)
        width = nc
        local = genes
        groups_in_block = codes[block.lo:block.hi]
    else:
        rows, genes = minor, major + block.lo
        cols = slice(block.lo, block.hi)
        width = block.hi - block.lo
        local = major
        groups_in_block = codes
    g = codes[rows]
    keep = g >= 0
    if not keep.all():
        vals, g, genes, local = vals[keep], g[keep], genes[keep], local[keep]
    f = np.asarray(fn(vals, genes, g), dtype=np.float64)
    flat = g * width + local
    size = ng * width
    cells = np.bincount(groups_in_block[groups_in_block >= 0], minlength=ng)
    n_cells = np.broadcast_to(cells[:, None], (ng, width)).astype(np.int64)
    total = _weighted_count(flat, f, size).reshape(ng, width)
    stored = np.bincount(flat, minlength=size).reshape(ng, width)
    positive = _weighted_count(flat, f > 0, size).reshape(ng, width)
    if centre is not None:
        c = centre[:, cols]
    else:
        with np.errstate(invalid="ignore", divide="ignore"):
            c = np.where(n_cells > 0, total / np.maximum(n_cells, 1), 0.0)
    sumsq = _weighted_count(flat, f * f, size).reshape(ng, width)
    dev = f - c.reshape(-1)[flat]
    sq = _weighted_count(flat, dev * dev, size).reshape(ng, width)
    # Cells without a stored entry hold fn(0) = 0: a deviation of -centre each.
    sq += (n_cells - stored) * (c * c)
    return cols, n_cells, total, sq, sumsq, stored, positive.astype(np.int64)


def _dense_part(vals, fn, codes_block, ng, nc, centre):
    total = np.zeros((ng, nc))
    sq = np.zeros((ng, nc))
    sumsq = np.zeros((ng, nc))
    stored = np.zeros((ng, nc), dtype=np.int64)
    positive = np.zeros((ng, nc), dtype=np.int64)
    n_cells = np.zeros((ng, nc), dtype=np.int64)
    genes = np.arange(nc, dtype=np.int64)[None, :]
    for k in np.unique(codes_block[codes_block >= 0]):
        sel = codes_block == k
        f = np.asarray(fn(vals[sel], genes, np.full((1, 1), k)), dtype=np.float64)
        cnt = int(sel.sum())
        s = f.sum(axis=0)
        n_cells[k] = cnt
        total[k] = s
        sumsq[k] = (f * f).sum(axis=0)
        stored[k] = cnt
        positive[k] = (f > 0).sum(axis=0)
        c = s / cnt if centre is None else centre[k]
        sq[k] = ((f - c) ** 2).sum(axis=0)
    return slice(0, nc), n_cells, total, sq, sumsq, stored, positive


class _Merge:
    """Block results merged in order: sums added, squared deviations about block
    means combined with Chan et al.'s update (or added, about fixed centres)."""

    def __init__(self, ng, nc, centre):
        self.centre = centre
        self.sum = np.zeros((ng, nc))
        self._sq = np.zeros((ng, nc))
        self.sumsq = np.zeros((ng, nc))
        self._n = np.zeros((ng, nc), dtype=np.int64)
        self.n_stored = np.zeros((ng, nc), dtype=np.int64)
        self.n_positive = np.zeros((ng, nc), dtype=np.int64)

    def add(self, cols, n_cells, total, sq, sumsq, stored, positive):
        self.sumsq[:, cols] += sumsq
        self.n_stored[:, cols] += stored
        self.n_positive[:, cols] += positive
        if self.centre is not None:
            self.sum[:, cols] += total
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
