"""The ``transform=`` option of the API's statistics: how the values of the matrix
are taken before the statistics are computed.

:func:`apply_transform` turns a resolved :class:`~korva._compute.Matrix` and the
caller's ``transform`` into (the matrix the statistics are computed on, whether
its kernels take log1p of the values on the fly):

- ``None``: the values as they are;
- ``"log1p"``: log1p of counts, taken inside the kernels;
- :class:`NormalizeLog1p`: each cell's counts scaled to a common total, then
  log1p, as scanpy's ``normalize_total`` then ``log1p`` give them. The matrix
  returned (:class:`NormalizeLog1pMatrix`) reads the counts in bounded blocks,
  transforms one block at a time and runs the in-memory kernels on it; no
  transformed copy of the whole matrix is made.

Both transforms take counts: values that ``adata.uns["log1p"]`` says are
log-transformed already are refused, negative or NaN values are refused where
log1p is taken, and values that are not whole numbers are warned about (as
scanpy's ``seurat_v3`` warns; ambient-corrected counts are not whole): by
:class:`NormalizeLog1pMatrix` in the pass that makes the size factors, for
``"log1p"`` on the first :data:`~korva._compute._counts.WHOLE_SAMPLE` stored
values, which no pass of the statistics tests.
"""

from __future__ import annotations

from dataclasses import dataclass
from numbers import Real
from typing import Iterator

import numpy as np

from .. import _accel
from .._errors import ArgumentError
from ._counts import (require_counts, sampled_not_whole, smallest_stored, warn_not_whole,
                      whole_numbers)
from ._kinds import BLOCK_ENTRIES, Block, Matrix, as_matrix

__all__ = ["apply_transform", "NormalizeLog1p", "NormalizeLog1pMatrix"]


@dataclass(frozen=True)
class NormalizeLog1p:
    """``transform=`` for counts: each cell's counts scaled to ``target_sum`` in
    total, then log1p (natural log) — what ``scanpy.pp.normalize_total(adata,
    target_sum=target_sum)`` followed by ``scanpy.pp.log1p(adata)`` give, computed
    on the fly without writing the transformed matrix.

    ``target_sum=None``: the median of the total counts of the cells that have
    counts, as scanpy's ``normalize_total`` takes it. Cells without counts stay
    zero. The values must be counts (non-negative, no NaN).

    >>> korva.tl.rank_genes_groups(adata, "cell_type", layer="counts",
    ...                            transform=korva.pp.NormalizeLog1p(target_sum=1e4))
    """

    target_sum: float | None = None

    def __post_init__(self):
        t = self.target_sum
        if t is None:
            return
        if isinstance(t, bool) or not isinstance(t, Real) or not np.isfinite(t) or t <= 0:
            raise ArgumentError(f"target_sum must be None (the median of the cells' total "
                                f"counts) or a positive number, got {t!r}")
        object.__setattr__(self, "target_sum", float(t))


def apply_transform(m: Matrix, transform) -> tuple[Matrix, bool]:
    """(matrix, lognorm) for ``transform``: None takes the values as they are,
    ``"log1p"`` takes log1p of counts in the kernels, a :class:`NormalizeLog1p`
    gives a matrix whose values are the normalised, log1p'd counts."""
    if transform is None:
        return m, False
    log1p = isinstance(transform, str) and transform == "log1p"
    if not (log1p or isinstance(transform, NormalizeLog1p)):
        _unknown(transform)
    if m.logged:
        raise ArgumentError(
            f"{m.arg} seems to be already log-transformed (adata.uns['log1p'] is set) and "
            f"transform={transform!r} would take log1p of it again: drop transform= to "
            "take the values as they are, or pass layer= naming the raw counts")
    if isinstance(transform, NormalizeLog1p):
        return NormalizeLog1pMatrix(m, transform), False
    # No pass of the statistics tests for whole numbers: the first block does.
    if sampled_not_whole(m):
        warn_not_whole(f"transform={transform!r}")
    return m, True


def _unknown(transform):
    hint = " (an instance: NormalizeLog1p())" if transform is NormalizeLog1p else ""
    raise ArgumentError(f"transform={transform!r} is not one of None (values as they are), "
                        "'log1p' (counts, of which log1p is taken) and "
                        f"korva.pp.NormalizeLog1p(target_sum=...){hint}")


#: Fewer values than this are transformed on the calling thread alone.
_SPLIT_MIN = 1 << 18


def _scaled_log1p(values: np.ndarray, factors: np.ndarray, n_threads: int = 0) -> np.ndarray:
    """log1p(values / factors) as a new float64 array; the operations of scanpy's
    normalize_total and log1p on a float64 copy, so the same bits. Large arrays
    (and their factors, of the same shape or a column of factors per row) are
    transformed in contiguous parts on ``n_threads`` threads (0: OpenMP's
    default): NumPy releases the GIL, and each value is the same either way."""
    import threading

    out = np.empty(np.broadcast_shapes(values.shape, factors.shape), dtype=np.float64)
    nt = _accel.max_threads() if n_threads == 0 else n_threads
    nt = max(1, min(int(nt), out.shape[0] if out.ndim else 1, out.size // _SPLIT_MIN))
    cut = [out.shape[0] * i // nt for i in range(nt + 1)] if out.ndim else [0, 0]

    def part(i: int) -> None:
        a, b = cut[i], cut[i + 1]
        o = out[a:b]
        np.divide(values[a:b], factors[a:b], out=o, dtype=np.float64)
        np.log1p(o, out=o)

    if nt < 2:
        np.divide(values, factors, out=out, dtype=np.float64)
        np.log1p(out, out=out)
        return out
    helpers = [threading.Thread(target=part, args=(i,)) for i in range(1, nt)]
    for h in helpers:
        h.start()
    part(0)
    for h in helpers:
        h.join()
    return out


class NormalizeLog1pMatrix(Matrix):
    """The counts of ``base`` (any kind), each cell's divided by its size factor
    (its total over the target sum; 1 for a cell without counts) and log1p'd,
    as float64.

    The size factors take one pass over ``base`` in blocks (which also tests that
    the values are counts), made the first time they are needed. Every statistic
    then reads ``base`` again a block at a time, transforms that block and runs
    the block's own kernels on it: blocks of cells give partial results that are
    merged (sums added; means and variances merged by Chan et al.'s formula, in
    block order), blocks of genes give their genes' results whole. The blocks
    depend on the matrix only, so the results are the same bits for every thread
    count."""

    kind = "normalize_log1p"

    def __init__(self, base: Matrix, transform: NormalizeLog1p,
                 block_entries: int = BLOCK_ENTRIES):
        self.base = base
        self.transform = transform
        self.arg = base.arg
        self.nrows, self.ncols = base.nrows, base.ncols
        self.block_entries = int(block_entries)
        #: Threads that transform values where the caller passes none
        #: (:meth:`gene_columns`, :meth:`rows_csr`, :meth:`blocks`).
        self.n_threads = 0
        self._factors: np.ndarray | None = None
        self._target_sum: float | None = None

    @property
    def dtype(self) -> np.dtype:
        return np.dtype(np.float64)

    @property
    def log1p_option(self) -> tuple[str, str]:
        """How the caller's options ask for this transform and leave it out."""
        return (f"transform={self.transform!r}", "transform=None")

    @log1p_option.setter
    def log1p_option(self, option) -> None:
        # The caller names its log1p options on the matrix it resolved; this
        # matrix's own message names the transform.
        self.base.log1p_option = option

    def __repr__(self) -> str:
        return f"<{self.transform!r} of {self.base!r}>"

    # -- size factors -----------------------------------------------------------
    @property
    def target_sum(self) -> float:
        """The total every cell is scaled to (the median rule resolved)."""
        self.size_factors()
        return self._target_sum

    def size_factors(self) -> np.ndarray:
        """Each cell's total count over the target sum (1 for cells without
        counts), float64; refuses values that are not counts."""
        if self._factors is None:
            totals, smallest, whole = self._totals()
            require_counts(self.arg, smallest, self.log1p_option)
            if not whole:
                warn_not_whole(f"transform={self.transform!r}")
            target = self.transform.target_sum
            if target is None:
                # scanpy's rule: the median over the cells that have counts. With
                # none, every value is 0 and any target leaves it so.
                has_counts = totals[totals > 0]
                target = float(np.median(has_counts)) if has_counts.size else 1.0
            factors = totals / target
            factors[factors == 0] = 1.0       # scanpy leaves such cells as they are
            self._factors, self._target_sum = factors, target
        return self._factors

    def _totals(self):
        """(float64 total of each cell, smallest stored value or None, whether every
        value is a whole number), one pass."""
        totals = np.zeros(self.nrows)
        smallest = None
        whole = True
        for b in self.base.blocks(self.block_entries):
            X = b.X
            if isinstance(X, np.ndarray):
                vals = X
                totals[b.lo:b.hi] = X.sum(axis=1, dtype=np.float64)
            else:
                nnz = int(X.indptr[-1])
                vals = X.data[:nnz]
                if b.by_cells:
                    rows = np.repeat(np.arange(b.hi - b.lo), np.diff(X.indptr))
                    totals[b.lo:b.hi] = np.bincount(rows, weights=vals, minlength=b.hi - b.lo)
                else:
                    totals += np.bincount(X.indices[:nnz], weights=vals,
                                          minlength=self.nrows)
            low = smallest_stored(np.asarray(vals))
            if low is not None:  # np.minimum keeps a NaN once seen
                smallest = low if smallest is None else np.minimum(smallest, low)
            whole = whole and whole_numbers(np.asarray(vals))
        return totals, smallest, whole

    def smallest_value(self, n_threads: int = 0):
        """Not read: the counts are tested when the size factors are made."""
        self.size_factors()
        return None

    def check_counts(self, n_threads: int = 0) -> None:
        self.size_factors()

    # -- transformed pieces ----------------------------------------------------
    def _transformed(self, b: Block, n_threads: int) -> Block:
        import scipy.sparse as sp

        f = self.size_factors()
        X = b.X
        if isinstance(X, np.ndarray):
            return Block(b.by_cells, b.lo, b.hi, _scaled_log1p(X, f[b.lo:b.hi, None], n_threads))
        nnz = int(X.indptr[-1])
        if b.by_cells:
            per_entry = np.repeat(f[b.lo:b.hi], np.diff(X.indptr))
            make = sp.csr_matrix
        else:
            per_entry = f[X.indices[:nnz]]
            make = sp.csc_matrix
        data = _scaled_log1p(X.data[:nnz], per_entry, n_threads)
        return Block(b.by_cells, b.lo, b.hi,
                     make((data, X.indices[:nnz], X.indptr), shape=X.shape, copy=False))

    def blocks(self, max_entries: int = BLOCK_ENTRIES) -> Iterator[Block]:
        """The blocks of the base matrix, each transformed as it is reached."""
        yield from self._blocks(max_entries, self.n_threads)

    def _blocks(self, max_entries: int, n_threads: int) -> Iterator[Block]:
        self.size_factors()
        for b in self.base.blocks(max_entries):
            yield self._transformed(b, n_threads)

    def rows_csr(self, rows: np.ndarray):
        rows = np.asarray(rows, dtype=np.int64)
        data, indices, indptr = self.base.rows_csr(rows)
        f = self.size_factors()
        return _scaled_log1p(data, np.repeat(f[rows], np.diff(indptr)), self.n_threads), \
            indices, indptr

    def gene_columns(self, genes: np.ndarray):
        data, rows, ptr = self.base.gene_columns(genes)
        return _scaled_log1p(data, self.size_factors()[rows], self.n_threads), rows, ptr

    def explicit_zeros_by_group(self, codes: np.ndarray, ngroups: int):
        # Scaling keeps zeros zero and counts above zero above it.
        return self.base.explicit_zeros_by_group(codes, ngroups)

    # -- statistics ------------------------------------------------------------
    def col_mean_var(self, *, lognorm: bool, n_threads: int = 0, progress: bool = False):
        """Per gene (mean, variance with divisor n - 1, stored entries) of the
        transformed values (of log1p of them again with ``lognorm``)."""
        mean = np.zeros(self.ncols)
        m2 = np.zeros(self.ncols)
        nnz = np.zeros(self.ncols, dtype=np.int64)
        seen = 0
        for b in self._blocks(self.block_entries, n_threads):
            bm, bv, bn = as_matrix(b.X).col_mean_var(lognorm=lognorm, n_threads=n_threads)
            if not b.by_cells:
                mean[b.lo:b.hi], m2[b.lo:b.hi], nnz[b.lo:b.hi] = bm, bv, bn
                continue
            n_b = b.hi - b.lo
            if n_b == 0:
                continue
            # Chan et al.: the block's sum of squared deviations and its mean's
            # distance to the running mean.
            total = seen + n_b
            delta = bm - mean
            mean += delta * (n_b / total)
            m2 += bv * (n_b - 1) + delta * delta * (seen * n_b / total)
            nnz += bn
            seen = total
        if seen:  # blocks of cells: sums of squared deviations to variances
            m2 = m2 / (seen - 1) if seen > 1 else np.zeros(self.ncols)
        return mean, m2, nnz

    def col_sum_by_group(self, codes: np.ndarray, ngroups: int, *, lognorm: bool,
                         n_threads: int = 0, progress: bool = False, sumsq: bool = True):
        """Per group and gene (sum, sum of squares or None, stored entries) of the
        transformed values, added block by block."""
        codes = np.ascontiguousarray(codes, dtype=np.int32)
        sums = np.zeros((ngroups, self.ncols))
        sq = np.zeros((ngroups, self.ncols)) if sumsq else None
        stored = np.zeros((ngroups, self.ncols))    # as the kernels count them
        for b in self._blocks(self.block_entries, n_threads):
            part = codes[b.lo:b.hi] if b.by_cells else codes
            s, q, n = as_matrix(b.X).col_sum_by_group(part, ngroups, lognorm=lognorm,
                                                      n_threads=n_threads, sumsq=sumsq)
            if b.by_cells:
                sums += s
                stored += n
                if sumsq:
                    sq += q
            else:
                sums[:, b.lo:b.hi], stored[:, b.lo:b.hi] = s, n
                if sumsq:
                    sq[:, b.lo:b.hi] = q
        return sums, sq, stored

    def _rank_sums(self, codes, ngroups, ref, genes, nnz_per_gene, n_threads, progress=None):
        """Ranges of genes read as transformed CSC columns and ranked (log1p's
        rounding can tie distinct scaled values, so the log1p'd values are ranked,
        as on the materialised matrix)."""
        if nnz_per_gene is None:
            # The transform stores what the counts store: counted on them.
            _, _, stored = self.base.col_sum_by_group(np.zeros(self.nrows, dtype=np.int32), 1,
                                                      lognorm=False, n_threads=n_threads,
                                                      sumsq=False)
            nnz_per_gene = stored[0]
        # The generic ranges of genes, whose columns are transformed on n_threads.
        kept, self.n_threads = self.n_threads, n_threads
        try:
            return Matrix._rank_sums(self, codes, ngroups, ref, genes, nnz_per_gene, n_threads)
        finally:
            self.n_threads = kept
