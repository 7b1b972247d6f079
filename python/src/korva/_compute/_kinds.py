"""One dispatch from the type of a cells-by-genes matrix to the kernels written for
its layout.

:func:`as_matrix` is a :func:`functools.singledispatch` on the matrix's type;
each kind of matrix is registered once, as a :class:`Matrix` subclass that holds
the matrix and computes what the API needs of it:

- :meth:`Matrix.col_mean_var`: per-gene mean, variance and stored entries;
- :meth:`Matrix.col_sum_by_group`: per-group, per-gene sums, sums of squares and
  stored entries;
- :meth:`Matrix.rows_csr`: some cells, as CSR, reading only those cells where the
  layout allows it;
- :meth:`Matrix.gene_columns`: some genes of every cell, as CSC, reading only
  those genes where the layout allows it (an on-disk CSR matrix or a Dask
  array is read through once per call, a block at a time);
- :meth:`Matrix.blocks`: the matrix in bounded blocks of cells (or of genes,
  for a gene-major layout) as SciPy or NumPy matrices, for statistics that no
  kernel computes in one call;
- :meth:`Matrix.rank_sums`: per-group rank sums and tie terms (the Wilcoxon
  rank-sum statistics); an on-disk matrix streams through the native ranking
  (:data:`ONDISK_RANK_BYTES`), a Dask array is ranked a range of genes at a
  time, each range read for every cell (:data:`RANK_BLOCK_BYTES`).

The kinds:

- SciPy CSC (rows = cells): :mod:`korva._accel`, which reads the arrays in place;
- SciPy CSR and dense NumPy: :mod:`korva._native`, which reads them in place;
- a Dask array of CSR or NumPy chunks of cells: :mod:`korva.dask`, chunk by chunk;
- an on-disk Zarr matrix (:func:`korva.io.read_zarr`): streamed in blocks through
  its own methods, never loaded whole.

A conforming matrix is never copied. With ``lognorm`` the values must be counts:
see :mod:`korva._compute._counts`.

SciPy and Dask are not imported to dispatch: their types are registered the first
time a matrix arrives once their module is imported (an object of a class whose
module is not imported cannot arrive).
"""

from __future__ import annotations

import functools
import sys
from typing import Any, ClassVar, Iterator, NamedTuple

import numpy as np

from .. import _accel, _native
from .._errors import ArgumentError
from ..io._ondisk import NotCountsError, ZarrCSCMatrix, ZarrCSRMatrix, _progress, _spans
from ._counts import LOG1P_OPTION, require_counts, smallest_stored

__all__ = ["Matrix", "Block", "as_matrix", "RANK_BLOCK_BYTES", "ONDISK_RANK_BYTES",
           "BLOCK_ENTRIES"]

#: Matrices ranked a range of genes at a time (Dask) hold at most about this many
#: bytes of stored entries (value and 64-bit row index) of a range, and about three
#: times it while a range is gathered from the chunks.
RANK_BLOCK_BYTES = 256 << 20

#: :meth:`Matrix.blocks` yields blocks of about this many stored entries (dense:
#: values) at most, unless one cell (gene) alone holds more.
BLOCK_ENTRIES = 1 << 23

#: The buffers of the native stream that ranks an on-disk matrix hold at most this.
ONDISK_RANK_BYTES = 640 << 20

_TAKES = ("korva takes a SciPy CSR or CSC matrix, a NumPy array, a Dask array of CSR "
          "chunks or an on-disk matrix from korva.read_zarr")


def _require_2d(X, arg: str) -> None:
    if getattr(X, "ndim", 2) != 2:
        raise ArgumentError(f"{arg} must be a 2-D cells x genes matrix, got "
                            f"{type(X).__name__} of shape {getattr(X, 'shape', None)}")


class Block(NamedTuple):
    """Part of a matrix: the cells ``lo:hi`` (``by_cells``) or the genes ``lo:hi``
    over every cell, as a SciPy CSR (cells) or CSC (genes) matrix or a NumPy
    array. A block may share memory with the matrix: never write to it."""

    by_cells: bool
    lo: int
    hi: int
    X: Any


class Matrix:
    """A cells-by-genes matrix ``X`` with the kernels of its kind; ``arg`` is how
    the user named it, for messages."""

    kind: ClassVar[str]
    #: The AnnData records that these values are log-transformed already
    #: (``adata.uns["log1p"]`` for ``adata.X``): no transform of counts applies.
    logged: bool = False

    def __init__(self, X, arg: str = "the matrix"):
        _require_2d(X, arg)
        self.X = X
        self.arg = arg
        self.nrows, self.ncols = (int(n) for n in X.shape)
        #: The caller's options that ask for log1p and leave it out, named when
        #: the values are not counts.
        self.log1p_option = LOG1P_OPTION

    @property
    def dtype(self) -> np.dtype:
        return np.dtype(self.X.dtype)

    def __repr__(self) -> str:
        return f"<{self.kind} matrix {self.nrows} x {self.ncols} ({self.arg})>"

    # -- counts ----------------------------------------------------------------
    def smallest_value(self, n_threads: int = 0):
        """The smallest stored value, or None when it is not read here."""
        return None

    def check_counts(self, n_threads: int = 0) -> None:
        """Refuse values of which log1p cannot be taken as counts."""
        require_counts(self.arg, self.smallest_value(n_threads), self.log1p_option)

    # -- statistics --------------------------------------------------------------
    def col_mean_var(self, *, lognorm: bool, n_threads: int = 0, progress: bool = False):
        """Per-gene (mean, var with divisor n - 1, stored entries) over all cells, of
        log1p of the values (which must be counts) with ``lognorm``. ``progress``
        draws a bar of blocks streamed from an on-disk matrix."""
        if lognorm:
            self.check_counts(n_threads)
        return self._col_mean_var(lognorm=lognorm, n_threads=n_threads)

    def col_sum_by_group(self, codes: np.ndarray, ngroups: int, *, lognorm: bool,
                         n_threads: int = 0, progress: bool = False, sumsq: bool = True):
        """Per-group, per-gene (sum, sum of squares, stored entries), float64 arrays
        of shape (ngroups, ngenes), of log1p of the values (which must be counts)
        with ``lognorm``; cells whose code is outside 0..ngroups-1 are in no group.
        With ``sumsq=False`` the caller does not need the sums of squares: kernels
        that can skip them give None in their place; the sums and counts are the
        same bits either way."""
        codes = np.ascontiguousarray(codes, dtype=np.int32)
        if lognorm:
            self.check_counts(n_threads)
        return self._col_sum_by_group(codes, ngroups, lognorm=lognorm, n_threads=n_threads,
                                      sumsq=sumsq)

    def rows_csr(self, rows: np.ndarray):
        """The CSR arrays (data, indices, indptr; int64 indices and offsets) of the
        cells ``rows`` (ascending)."""
        sub = self._rows(np.asarray(rows, dtype=np.int64))
        return (sub.data, sub.indices.astype(np.int64, copy=False),
                sub.indptr.astype(np.int64, copy=False))

    def gene_columns(self, genes: np.ndarray):
        """The CSC arrays (data as stored, int64 row indices and offsets) of the
        genes ``genes`` (ascending) over every cell, in canonical form: rows
        ascending within a gene, several entries of a cell summed (as SciPy
        reads them), so that every kind gives the same arrays. Explicit zeros
        may be stored."""
        import scipy.sparse as sp

        genes = np.asarray(genes, dtype=np.int64)
        if genes.size == 0:
            return (np.zeros(0, dtype=self.dtype), np.zeros(0, dtype=np.int64),
                    np.zeros(1, dtype=np.int64))
        sub = self._columns(genes)
        if not sub.has_canonical_format:
            sub = sp.csc_matrix(sub, copy=True)   # never the caller's arrays
            sub.sum_duplicates()
        return (sub.data, sub.indices.astype(np.int64, copy=False),
                sub.indptr.astype(np.int64, copy=False))

    def explicit_zeros_by_group(self, codes: np.ndarray, ngroups: int):
        """(ngroups, ngenes) stored entries whose value is 0 per group and gene
        (the kernels count them as stored), or None when none is stored or the
        kind is not read for them here."""
        return None

    def blocks(self, max_entries: int = BLOCK_ENTRIES) -> Iterator[Block]:
        """The whole matrix once, in order, as :class:`Block` s of at most about
        ``max_entries`` stored entries each (one cell or gene may hold more; a
        Dask array's blocks are its own chunks of cells):
        blocks of cells for CSR, dense and Dask matrices, blocks of genes for
        CSC ones (in memory or on disk). In-memory blocks are views where the
        layout allows; an on-disk or Dask matrix is read a block at a time."""
        raise NotImplementedError

    def rank_sums(self, codes: np.ndarray, ngroups: int, *, reference: int | None = None,
                  genes: np.ndarray | None = None, nnz_per_gene: np.ndarray | None = None,
                  n_threads: int = 0, progress=False):
        """(rank_sum, tie_sum, n_ranked) of :func:`korva._native.csr_rank_sums` for
        the genes ``genes`` (ascending; None: all): against the rest
        (``reference`` None) every cell is ranked, against a reference the cells
        of each group and the reference's. Values are ranked as stored (log1p
        does not change ranks). ``nnz_per_gene``, the stored entries of each
        gene when the caller has them, plans the ranges of genes of matrices
        ranked range by range. ``progress`` draws the on-disk stream's blocks."""
        codes = np.ascontiguousarray(codes, dtype=np.int32)
        ref = -1 if reference is None else int(reference)
        out = self._rank_sums(codes, ngroups, ref, genes, nnz_per_gene, n_threads,
                              progress=progress)
        return tuple(out)

    def _rank_sums(self, codes, ngroups, ref, genes, nnz_per_gene, n_threads, progress=None):
        """Ranges of genes, each read for every cell as CSC and ranked there."""
        genes = np.arange(self.ncols) if genes is None else np.asarray(genes, dtype=np.int64)
        if nnz_per_gene is None:
            _, _, stored = self.col_sum_by_group(np.zeros(self.nrows, dtype=np.int32), 1,
                                                 lognorm=False, n_threads=n_threads,
                                                 sumsq=False)
            nnz_per_gene = stored[0]
        per_entry = self.dtype.itemsize + 8
        budget = max(RANK_BLOCK_BYTES // per_entry, 1)
        cum = np.cumsum(np.asarray(nnz_per_gene, dtype=np.int64)[genes])
        rank_sum = np.zeros((ngroups, genes.size))
        tie_sum = np.zeros(genes.size if ref < 0 else (ngroups, genes.size))
        n_ranked = None
        lo = 0
        while lo < genes.size or n_ranked is None:
            # The longest run of genes from lo within the budget (at least one gene).
            start = cum[lo - 1] if lo else 0
            hi = int(np.searchsorted(cum, start + budget, side="right"))
            hi = min(max(hi, lo + 1), genes.size)
            data, rows, ptr = self.gene_columns(genes[lo:hi])
            rs, ts, n_ranked = _native.csc_rank_sums(data, rows, ptr, self.nrows, codes,
                                                     ngroups, reference=ref,
                                                     n_threads=n_threads)
            del data, rows, ptr
            rank_sum[:, lo:hi] = rs
            tie_sum[..., lo:hi] = ts
            lo = hi
        return rank_sum, tie_sum, n_ranked

    def _columns(self, genes: np.ndarray):
        raise NotImplementedError

    def _col_mean_var(self, *, lognorm: bool, n_threads: int):
        raise NotImplementedError

    def _col_sum_by_group(self, codes, ngroups, *, lognorm, n_threads, sumsq):
        raise NotImplementedError

    def _rows(self, rows: np.ndarray):
        raise NotImplementedError


class _InMemory(Matrix):
    """Matrices whose stored values are one NumPy array in memory."""

    def _values(self) -> np.ndarray:
        return self.X.data

    def smallest_value(self, n_threads: int = 0):
        return smallest_stored(self._values(), n_threads)


def _zeros_by_group(rows, cols, codes, ngroups, ngenes):
    """Entries at (rows, cols) counted per (group of the row, column)."""
    g = codes[rows]
    keep = (g >= 0) & (g < ngroups)
    flat = g[keep].astype(np.int64) * ngenes + cols[keep]
    return np.bincount(flat, minlength=ngroups * ngenes).reshape(ngroups, ngenes)


class _StoredZeros:
    """CSR and CSC in memory: explicit zeros are found among the stored values."""

    def _stored_zeros(self):
        X = self.X
        vals = X.data[:int(X.indptr[-1])]
        return np.flatnonzero(vals == 0)

    def explicit_zeros_by_group(self, codes, ngroups):
        at = self._stored_zeros()
        if at.size == 0:
            return None
        X = self.X
        major = np.searchsorted(X.indptr, at, side="right") - 1
        minor = X.indices[at].astype(np.int64)
        rows, cols = (major, minor) if self.kind == "csr" else (minor, major)
        return _zeros_by_group(rows, cols, np.asarray(codes), ngroups, self.ncols)


class CSCMatrix(_StoredZeros, _InMemory):
    kind = "csc"

    def _col_mean_var(self, *, lognorm, n_threads):
        X = self.X
        return _accel.col_mean_var(X.data, X.indptr, self.nrows, n_threads=n_threads,
                                   lognorm=lognorm)

    def _col_sum_by_group(self, codes, ngroups, *, lognorm, n_threads, sumsq):
        X = self.X
        return _accel.col_sum_by_group(X.data, X.indptr, X.indices, self.nrows, self.ncols,
                                       codes, ngroups, lognorm=lognorm, n_threads=n_threads)

    def _rows(self, rows):
        # Selected column by column, without the whole cell-major copy.
        return self.X[rows].tocsr()

    def blocks(self, max_entries=BLOCK_ENTRIES):
        yield from _sparse_blocks(self.X, False, max_entries)

    def _columns(self, genes):
        return _sparse_csc(self.X, genes)

    def _rank_sums(self, codes, ngroups, ref, genes, nnz_per_gene, n_threads, progress=None):
        X = self.X
        if genes is not None and genes.size < self.ncols:
            data, indices, indptr = self.gene_columns(genes)
        else:
            data, indices, indptr = X.data, X.indices, X.indptr
        return _native.csc_rank_sums(data, indices, indptr, self.nrows, codes, ngroups,
                                     reference=ref, n_threads=n_threads)


class _SumsTestCounts(_InMemory):
    """Kinds whose group sums test the values for counts in their own pass, so that
    the API's group statistics read the matrix once."""

    def col_sum_by_group(self, codes, ngroups, *, lognorm, n_threads=0, progress=False,
                         sumsq=True):
        codes = np.ascontiguousarray(codes, dtype=np.int32)
        try:
            out = self._sums(codes, ngroups, lognorm=lognorm, n_threads=n_threads,
                             sumsq=sumsq, check_counts=lognorm)
        except Exception:
            # The kernel tells only that some value is not a count; the message names
            # the smallest. Values that are not counts are reported before anything
            # else the kernel refuses (a malformed matrix, a bad argument), as a
            # check ahead of the pass would report them.
            if lognorm:
                self.check_counts(n_threads)
            raise
        if lognorm:
            self._check_unread_counts()
        return out

    def _check_unread_counts(self) -> None:
        """Stored values the kernel does not read are tested here."""

    def _sums(self, codes, ngroups, *, lognorm, n_threads, sumsq, check_counts):
        raise NotImplementedError

    def _col_sum_by_group(self, codes, ngroups, *, lognorm, n_threads, sumsq):
        return self._sums(codes, ngroups, lognorm=lognorm, n_threads=n_threads, sumsq=sumsq,
                          check_counts=False)


class CSRMatrix(_StoredZeros, _SumsTestCounts):
    kind = "csr"

    def _col_mean_var(self, *, lognorm, n_threads):
        X = self.X
        return _native.csr_col_mean_var(X.data, X.indices, X.indptr, self.ncols,
                                        lognorm=lognorm, n_threads=n_threads)

    def _sums(self, codes, ngroups, *, lognorm, n_threads, sumsq, check_counts):
        X = self.X
        return _native.csr_col_sum_by_group(X.data, X.indices, X.indptr, self.ncols, codes,
                                            ngroups, lognorm=lognorm, n_threads=n_threads,
                                            sumsq=sumsq, check_counts=check_counts)

    def _check_unread_counts(self) -> None:
        # Values past the last row's entries are not the kernel's to read; the
        # rows' own values passed, so the smallest of these is the matrix's.
        tail = self.X.data[int(self.X.indptr[-1]):]
        if tail.size:
            require_counts(self.arg, smallest_stored(tail), self.log1p_option)

    def _rows(self, rows):
        return self.X[rows]

    def blocks(self, max_entries=BLOCK_ENTRIES):
        yield from _sparse_blocks(self.X, True, max_entries)

    def _columns(self, genes):
        return _sparse_csc(self.X, genes)

    def _rank_sums(self, codes, ngroups, ref, genes, nnz_per_gene, n_threads, progress=None):
        X = self.X
        out = _native.csr_rank_sums(X.data, X.indices, X.indptr, self.ncols, codes, ngroups,
                                    reference=ref, n_threads=n_threads)
        return _take_genes(out, genes, self.ncols)


class DenseMatrix(_SumsTestCounts):
    kind = "dense"

    def __init__(self, X, arg: str = "the matrix"):
        super().__init__(X, arg)
        if X.dtype.kind not in "fiub":
            raise ArgumentError(f"{arg} must hold numbers, not dtype {X.dtype}")

    def _values(self) -> np.ndarray:
        return self.X

    def _col_mean_var(self, *, lognorm, n_threads):
        return _native.dense_col_mean_var(np.ascontiguousarray(self.X), lognorm=lognorm,
                                          n_threads=n_threads)

    def _sums(self, codes, ngroups, *, lognorm, n_threads, sumsq, check_counts):
        return _native.dense_col_sum_by_group(np.ascontiguousarray(self.X), codes, ngroups,
                                              lognorm=lognorm, n_threads=n_threads,
                                              sumsq=sumsq, check_counts=check_counts)

    def _rows(self, rows):
        import scipy.sparse as sp

        return sp.csr_matrix(self.X[rows])

    def blocks(self, max_entries=BLOCK_ENTRIES):
        step = max(1, max_entries // max(self.ncols, 1))
        for lo in range(0, self.nrows, step):
            hi = min(lo + step, self.nrows)
            yield Block(True, lo, hi, self.X[lo:hi])

    def _columns(self, genes):
        import scipy.sparse as sp

        return sp.csc_matrix(self.X[:, genes])

    def _rank_sums(self, codes, ngroups, ref, genes, nnz_per_gene, n_threads, progress=None):
        out = _native.dense_rank_sums(np.ascontiguousarray(self.X), codes, ngroups,
                                      reference=ref, n_threads=n_threads)
        return _take_genes(out, genes, self.ncols)


class DaskMatrix(Matrix):
    """Chunks of cells spanning every gene, SciPy CSR or NumPy: the kernels of
    :mod:`korva.dask` read CSR chunks, and NumPy chunks reach them as CSR, each
    converted as it is computed (the CSR matrix of its nonzero values, what the
    dense kernels count as stored). Chunks are not read to test for counts: that
    would be a pass of its own over the whole matrix."""

    kind = "dask"

    def __init__(self, X, arg: str = "the matrix"):
        if any(np.isnan(c) for axis in X.chunks for c in axis):
            raise ArgumentError(f"{arg} is a Dask array of unknown chunk sizes; call "
                                "X.compute_chunk_sizes() first")
        super().__init__(X, arg)
        if len(X.chunks[1]) > 1:
            raise ArgumentError(
                f"{arg} is a Dask array chunked along genes ({len(X.chunks[1])} column "
                "chunks); chunks must span all genes: rechunk with X.rechunk({1: -1})")
        meta = getattr(X, "_meta", None)
        fmt = getattr(meta, "format", None)
        if isinstance(fmt, str) and fmt != "csr":
            raise ArgumentError(
                f"{arg} is a Dask array of sparse {fmt.upper()} chunks; korva reads CSR "
                "or NumPy chunks: convert with X.map_blocks(lambda b: b.tocsr(), "
                "dtype=X.dtype)")
        #: What korva.dask's kernels read: X itself, or its NumPy chunks as CSR.
        self.csr_chunks = X
        if isinstance(meta, np.ndarray):
            import scipy.sparse as sp

            self.csr_chunks = X.map_blocks(_dense_to_csr, dtype=X.dtype,
                                           meta=sp.csr_matrix((0, 0), dtype=X.dtype))

    def _col_mean_var(self, *, lognorm, n_threads):
        from .. import dask as kdask

        return kdask.col_mean_var(self.csr_chunks, lognorm=lognorm,
                                  n_threads=_per_chunk(n_threads))

    def _col_sum_by_group(self, codes, ngroups, *, lognorm, n_threads, sumsq):
        from .. import dask as kdask

        return kdask.col_sum_by_group(self.csr_chunks, codes, ngroups, lognorm=lognorm,
                                      n_threads=_per_chunk(n_threads))

    def _rows(self, rows):
        import scipy.sparse as sp

        sub = self.X[rows].compute()
        return sp.csr_matrix(sub) if not sp.issparse(sub) else sub.tocsr()

    def _columns(self, genes):
        import scipy.sparse as sp

        sub = self.X[:, genes].compute()
        return sp.csc_matrix(sub) if not sp.issparse(sub) else sub.tocsc()

    def blocks(self, max_entries=BLOCK_ENTRIES):
        """One block per chunk of cells, computed as it is reached."""
        import scipy.sparse as sp

        lo = 0
        for part in self.X.to_delayed()[:, 0]:
            chunk = part.compute()
            if sp.issparse(chunk):
                chunk = sp.csr_matrix(chunk)
            hi = lo + int(chunk.shape[0])
            yield Block(True, lo, hi, chunk)
            lo = hi

    def explicit_zeros_by_group(self, codes, ngroups):
        """Counted chunk by chunk (one more pass over the chunks)."""
        import dask

        codes = np.asarray(codes)
        cut = np.cumsum((0,) + tuple(int(c) for c in self.X.chunks[0]))
        parts = [dask.delayed(_chunk_zeros)(block[0], codes[cut[i]:cut[i + 1]], ngroups,
                                            self.ncols)
                 for i, block in enumerate(self.csr_chunks.to_delayed())]
        total = sum(dask.compute(*parts), np.zeros((ngroups, self.ncols), dtype=np.int64))
        return total if total.any() else None


def _dense_to_csr(chunk):
    """A NumPy chunk of a Dask array as CSR (a CSR chunk as it is)."""
    import scipy.sparse as sp

    return sp.csr_matrix(chunk) if isinstance(chunk, np.ndarray) else chunk


def _per_chunk(n_threads: int) -> int:
    # Dask runs a chunk per worker thread already: one OpenMP thread per chunk
    # unless the caller asks for more.
    return 1 if n_threads == 0 else n_threads


class OnDiskMatrix(Matrix):
    """Streamed in blocks; the stream notes the smallest value it reads, so counts
    are tested in the same pass. Rows are read a block at a time."""

    kind = "ondisk"

    def col_mean_var(self, *, lognorm, n_threads=0, progress=False):
        try:
            return self.X.mean_var(lognorm=lognorm, n_threads=n_threads, progress=progress,
                                   check_counts=True)
        except NotCountsError as e:
            require_counts(self.arg, e.smallest, self.log1p_option)
            raise

    def col_sum_by_group(self, codes, ngroups, *, lognorm, n_threads=0, progress=False,
                         sumsq=True):
        codes = np.ascontiguousarray(codes, dtype=np.int32)
        try:
            return self.X.sum_by_group(codes, ngroups, lognorm=lognorm, n_threads=n_threads,
                                       progress=progress, check_counts=True)
        except NotCountsError as e:
            require_counts(self.arg, e.smallest, self.log1p_option)
            raise

    def _rows(self, rows):
        return self.X.rows_csr(rows)

    def _rank_sums(self, codes, ngroups, ref, genes, nnz_per_gene, n_threads, progress=None):
        """The native stream: a CSC store in one pass, a CSR store in a pass counting
        each gene's entries and then one pass per range of genes that fits in
        :data:`ONDISK_RANK_BYTES`."""
        from ..io._ondisk import _progress

        rank_sum, tie_sum, n_ranked, _, _ = self.X._h.rank_sums(
            codes, ngroups, reference=ref, n_threads=n_threads, max_bytes=ONDISK_RANK_BYTES,
            progress=_progress(progress, "rank sums"))
        return _take_genes((rank_sum, tie_sum, n_ranked), genes, self.ncols)

    def blocks(self, max_entries=BLOCK_ENTRIES, progress=None):
        """As :meth:`Matrix.blocks`; ``progress`` (True, or a callback of blocks
        done and in all) draws the blocks read."""
        import scipy.sparse as sp

        X = self.X
        csr = X.format == "csr"
        nmajor = self.nrows if csr else self.ncols
        spans = list(_spans(X._offsets(), np.arange(nmajor), max_entries))
        report = _progress(progress, "statistics")
        for done, (a, b, _, _) in enumerate(spans, 1):
            data, indices, ptr = X._read_span(a, b)
            if csr:
                yield Block(True, a, b, sp.csr_matrix((data, indices, ptr),
                                                      shape=(b - a, self.ncols)))
            else:
                yield Block(False, a, b, sp.csc_matrix((data, indices, ptr),
                                                       shape=(self.nrows, b - a)))
            if report:
                report(done, len(spans))

    def explicit_zeros_by_group(self, codes, ngroups):
        """Counted block by block (one more pass over the stored entries)."""
        from ..io._ondisk import DEFAULT_BLOCK_NNZ, _spans

        X = self.X
        csr = X.format == "csr"
        codes = np.asarray(codes)
        nmajor = self.nrows if csr else self.ncols
        total = np.zeros((ngroups, self.ncols), dtype=np.int64)
        for a, b, _, _ in _spans(X._offsets(), np.arange(nmajor), DEFAULT_BLOCK_NNZ):
            data, indices, ptr = X._read_span(a, b)
            at = np.flatnonzero(data == 0)
            if at.size:
                major = np.searchsorted(ptr, at, side="right") - 1 + a
                rows, cols = (major, indices[at]) if csr else (indices[at], major)
                total += _zeros_by_group(rows, cols, codes, ngroups, self.ncols)
        return total if total.any() else None

    def _columns(self, genes):
        import scipy.sparse as sp

        from ..io._ondisk import DEFAULT_BLOCK_NNZ, _spans

        X = self.X
        offsets = X._offsets()
        parts = []
        if X.format == "csc":
            # Only the spans of genes that hold wanted genes are read.
            for a, b, i, j in _spans(offsets, genes, DEFAULT_BLOCK_NNZ):
                data, indices, ptr = X._read_span(a, b)
                block = sp.csc_matrix((data, indices, ptr), shape=(self.nrows, b - a))
                parts.append(block[:, genes[i:j] - a])
            return sp.hstack(parts, format="csc")
        # Cell-major: every block of cells is read once, keeping the wanted genes.
        for a, b, _, _ in _spans(offsets, np.arange(self.nrows), DEFAULT_BLOCK_NNZ):
            data, indices, ptr = X._read_span(a, b)
            block = sp.csr_matrix((data, indices, ptr), shape=(b - a, self.ncols))
            parts.append(block[:, genes])
            del data, indices, ptr, block
        if not parts:
            return sp.csc_matrix((self.nrows, genes.size), dtype=self.dtype)
        return sp.vstack(parts, format="csr").tocsc()


def _chunk_zeros(block, codes, ngroups, ncols):
    """The stored zeros of a CSR chunk of cells, by group of the cell and gene."""
    at = np.flatnonzero(block.data[:int(block.indptr[-1])] == 0)
    rows = np.searchsorted(block.indptr, at, side="right") - 1
    return _zeros_by_group(rows, block.indices[at].astype(np.int64), codes, ngroups, ncols)


def _sparse_blocks(X, by_cells: bool, max_entries: int):
    """Blocks of a SciPy CSR (cells) or CSC (genes) matrix, sharing its arrays."""
    import scipy.sparse as sp

    indptr = np.asarray(X.indptr)
    nmajor = indptr.size - 1
    shape = (lambda n: (n, X.shape[1])) if by_cells else (lambda n: (X.shape[0], n))
    make = sp.csr_matrix if by_cells else sp.csc_matrix
    for a, b, _, _ in _spans(indptr, np.arange(nmajor), max_entries):
        s, e = int(indptr[a]), int(indptr[b])
        part = make((X.data[s:e], X.indices[s:e], indptr[a:b + 1] - s), shape=shape(b - a),
                    copy=False)
        yield Block(by_cells, a, b, part)


def _take_genes(out, genes, ncols):
    """The columns ``genes`` of rank sums computed for every gene."""
    if genes is None or genes.size == ncols:
        return out
    rank_sum, tie_sum, n_ranked = out
    return rank_sum[:, genes], tie_sum[..., genes], n_ranked


def _sparse_csc(X, genes: np.ndarray):
    """The genes ``genes`` (ascending) of a SciPy CSR or CSC matrix, as CSC: a
    contiguous run is sliced, other selections indexed."""
    lo, hi = int(genes[0]), int(genes[-1]) + 1
    sub = X[:, lo:hi] if hi - lo == genes.size else X[:, genes]
    return sub.tocsc()


def _unread_sparse(X, arg: str = "the matrix"):
    """A SciPy sparse format the kernels do not read: refused, naming the fix."""
    _require_2d(X, arg)
    raise ArgumentError(f"{arg} is a sparse {X.format.upper()} matrix; convert it "
                        "with .tocsr() (or .tocsc())")


@functools.singledispatch
def as_matrix(X, arg: str = "the matrix") -> Matrix:
    """``X`` as the :class:`Matrix` of its kind; ``arg`` names it in messages."""
    if _register_imported_kinds():
        return as_matrix(X, arg)
    if not hasattr(X, "shape"):
        raise ArgumentError(f"{arg} is a {type(X).__name__}; {_TAKES}")
    _require_2d(X, arg)
    raise ArgumentError(f"{arg} is a {type(X).__module__}.{type(X).__name__}; {_TAKES}")


as_matrix.register(np.ndarray, DenseMatrix)
as_matrix.register(ZarrCSRMatrix | ZarrCSCMatrix, OnDiskMatrix)


as_matrix.register(Matrix, lambda X, arg="the matrix": X)  # already resolved


#: Kinds registered once their module is imported: (module, class names, kind).
_LAZY_KINDS: list[tuple[str, tuple[str, ...], Any]] = [
    ("scipy.sparse", ("csr_matrix", "csr_array"), CSRMatrix),
    ("scipy.sparse", ("csc_matrix", "csc_array"), CSCMatrix),
    ("scipy.sparse", ("spmatrix", "sparray"), _unread_sparse),
    ("dask.array", ("Array",), DaskMatrix),
]


def _register_imported_kinds() -> bool:
    """Register the kinds whose module is imported by now; True if any was."""
    added = False
    for module, names, kind in list(_LAZY_KINDS):
        mod = sys.modules.get(module)
        types = [getattr(mod, n, None) for n in names] if mod is not None else []
        types = [t for t in types if isinstance(t, type)]
        if not types:
            continue
        for t in types:
            as_matrix.register(t, kind)
        _LAZY_KINDS.remove((module, names, kind))
        added = True
    return added
