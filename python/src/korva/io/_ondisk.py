"""anndata's sparse matrices in Zarr stores, read lazily and streamed natively.

``read_zarr(path)`` gives an AnnData whose ``X`` stays on disk: a
:class:`ZarrCSRMatrix` or :class:`ZarrCSCMatrix` (anndata's own
``CSRDataset``/``CSCDataset`` interface), whose statistics stream the
matrix through :mod:`korva._native` in blocks of rows (CSR) or genes (CSC):

    adata = korva.io.read_zarr("atlas.zarr")
    mean, var, nnz = adata.X.mean_var(lognorm=True)
    sums, sumsq, n_expr = adata.X.sum_by_group(codes, ngroups)

Memory is bounded by a few blocks of ``block_nnz`` stored entries (plus one
offset per row), never by the matrix.
"""

from __future__ import annotations

import functools
import os
import sys
from typing import Callable

import numpy as np

from .. import _native

__all__ = ["ZarrCSRMatrix", "ZarrCSCMatrix", "open_zarr_matrix", "read_zarr", "ProgressBar",
           "DEFAULT_BLOCK_NNZ", "NotCountsError"]


class NotCountsError(ValueError):
    """log1p was asked of stored values that are not counts: ``smallest`` is the
    smallest stored value (NaN when one is NaN), in the matrix's dtype."""

    def __init__(self, smallest):
        super().__init__(f"the matrix holds negative or NaN values (smallest {smallest}); "
                         "log1p needs counts")
        self.smallest = smallest


#: Stored entries per block: 4 Mi entries are 48 MiB of float32 values and
#: int64 indices; the stream holds n_threads + 1 such blocks at once.
DEFAULT_BLOCK_NNZ = 1 << 22

Progress = Callable[[int, int], None]


class ProgressBar:
    """A one-line ``label [#####.....] done/total blocks`` bar on a stream."""

    def __init__(self, label: str = "streaming", stream=None, width: int = 30):
        self.label = label
        self.stream = sys.stderr if stream is None else stream
        self.width = width

    def __call__(self, done: int, total: int) -> None:
        filled = self.width * done // max(total, 1)
        bar = "#" * filled + "." * (self.width - filled)
        end = "\n" if done >= total else ""
        print(f"\r{self.label} [{bar}] {done}/{total} blocks", end=end, file=self.stream,
              flush=True)


def _progress(progress: bool | Progress | None, label: str) -> Progress | None:
    if progress is True:
        return ProgressBar(label)
    if progress is False or progress is None:
        return None
    return progress


def _spans(offsets: np.ndarray, wanted: np.ndarray, block_nnz: int):
    """Spans [a, b) of major slices, in order, covering every slice in ``wanted``
    (ascending) and holding at most ``block_nnz`` stored entries each (or one
    slice, if a single slice holds more); with each, the part wanted[i:j] of
    ``wanted`` it covers, as (a, b, i, j)."""
    i = 0
    while i < wanted.size:
        a = int(wanted[i])
        limit = int(offsets[a]) + block_nnz
        # The last wanted slice whose end still fits in the span from a.
        j = int(np.searchsorted(offsets[wanted[i:] + 1], limit, side="right")) + i
        j = max(j, i + 1)
        yield a, int(wanted[j - 1]) + 1, i, j
        i = j


@functools.cache
def _register_with_anndata() -> None:
    """Make the on-disk matrices anndata's ``CSRDataset``/``CSCDataset`` (virtual
    subclasses: the interface holds no code of its own), once a matrix is opened,
    so that importing korva does not import anndata."""
    try:
        from anndata.abc import CSCDataset, CSRDataset
    except ImportError:  # anndata missing or too old: plain objects
        return
    CSRDataset.register(ZarrCSRMatrix)
    CSCDataset.register(ZarrCSCMatrix)


class _ZarrSparse:
    """Shared implementation of the two on-disk formats."""

    backend = "zarr"

    def __init__(self, handle: _native.ZarrSparse, path: str, group: str):
        _register_with_anndata()
        self._h = handle
        self.path = path
        self.group = group
        self._indptr = None

    # -- what the API's dispatch reads ---------------------------------------
    @property
    def shape(self) -> tuple[int, int]:
        return tuple(self._h.shape)

    @property
    def dtype(self) -> np.dtype:
        return np.dtype(self._h.dtype)

    @property
    def nnz(self) -> int:
        return self._h.nnz

    ndim = 2

    def _check_counts(self, check: bool, smallest: float) -> None:
        if check and not smallest >= 0:
            raise NotCountsError(self.dtype.type(smallest))

    def mean_var(self, lognorm: bool = False, n_threads: int = 0, *,
                 block_nnz: int = DEFAULT_BLOCK_NNZ,
                 progress: bool | Progress | None = None, check_counts: bool = False):
        """Per-gene mean, variance (divisor cells - 1) and stored-entry count,
        of log1p values when ``lognorm``; ``n_threads`` workers that read, decode
        and fold blocks (0: the OpenMP default). Same as ``_accel.col_mean_var`` on the in-memory
        matrix: means and counts bit for bit, variances of CSC bit for bit and
        of CSR within 1e-12 * (var + mean**2). With ``lognorm`` and
        ``check_counts``, a stored value that is negative or NaN raises
        :class:`NotCountsError` once the stream is done."""
        mean, var, nnz, _, smallest = self._h.mean_var(
            lognorm=lognorm, n_threads=n_threads, block_nnz=block_nnz,
            progress=_progress(progress, "mean/variance"))
        self._check_counts(lognorm and check_counts, smallest)
        return mean, var, nnz

    def sum_by_group(self, codes, ngroups: int, lognorm: bool = False, n_threads: int = 0, *,
                     block_nnz: int = DEFAULT_BLOCK_NNZ,
                     progress: bool | Progress | None = None, check_counts: bool = False):
        """Per group and gene: sum, sum of squares and stored-entry count
        (arrays of shape (ngroups, genes)); cells whose code is outside
        0..ngroups-1 are in no group. Bit for bit ``_accel.col_sum_by_group``.
        ``check_counts``: as in :meth:`mean_var` (every cell's values, grouped
        or not)."""
        sums, sumsq, n_stored, _, smallest = self._h.sum_by_group(
            np.asarray(codes), ngroups, lognorm=lognorm, n_threads=n_threads,
            block_nnz=block_nnz, progress=_progress(progress, "group sums"))
        self._check_counts(lognorm and check_counts, smallest)
        return sums, sumsq, n_stored

    def gene_stats(self, codes, ngroups: int, lognorm: bool = False, n_threads: int = 0, *,
                   block_nnz: int = DEFAULT_BLOCK_NNZ,
                   progress: bool | Progress | None = None, check_counts: bool = False):
        """``mean_var`` and ``sum_by_group`` together, decoding the file once:
        (mean, var, nnz, sum, sumsq, n_expr), each equal to the separate call;
        ``check_counts`` as in :meth:`mean_var`."""
        *res, _, smallest = self._h.gene_stats(
            np.asarray(codes), ngroups, lognorm=lognorm, n_threads=n_threads,
            block_nnz=block_nnz, progress=_progress(progress, "gene statistics"))
        self._check_counts(lognorm and check_counts, smallest)
        return tuple(res)

    # -- reading slices --------------------------------------------------------
    def _read_span(self, begin: int, end: int):
        """The CSR (CSC) arrays of rows (genes) begin..end-1, 64-bit offsets and
        indices: every read of stored entries goes through here."""
        return self._h.read_block(begin, end)

    def _offsets(self) -> np.ndarray:
        """The major offsets (one per row of CSR, per gene of CSC, plus one), read
        once and kept: they plan every selection."""
        if self._indptr is None:
            self._indptr = _native.read_array(self.path, f"{self.group}/indptr")
        return self._indptr

    def rows_csr(self, rows) -> "sp.csr_matrix":
        """The cells ``rows`` (ascending cell numbers) as a SciPy CSR matrix,
        holding at most one block of the matrix besides them: CSR reads only the
        spans of rows that hold the cells, CSC reads every gene once, a block of
        genes at a time, keeping those cells of each."""
        import scipy.sparse as sp

        rows = np.asarray(rows, dtype=np.int64)
        nrows, ncols = self.shape
        if self.format == "csr":
            parts = []
            for a, b, i, j in _spans(self._offsets(), rows, DEFAULT_BLOCK_NNZ):
                data, indices, ptr = self._read_span(a, b)
                block = sp.csr_matrix((data, indices, ptr), shape=(b - a, ncols))
                parts.append(block[rows[i:j] - a])
            if not parts:
                return sp.csr_matrix((0, ncols), dtype=self.dtype)
            return sp.vstack(parts, format="csr")
        parts = []
        for a, b, _, _ in _spans(self._offsets(), np.arange(ncols), DEFAULT_BLOCK_NNZ):
            data, indices, ptr = self._read_span(a, b)
            parts.append(sp.csc_matrix((data, indices, ptr), shape=(nrows, b - a))[rows])
        if not parts:
            return sp.csr_matrix((rows.size, ncols), dtype=self.dtype)
        return sp.hstack(parts, format="csr")

    # -- anndata's dataset interface ----------------------------------------
    def to_memory(self):
        import scipy.sparse as sp

        major = self.shape[0] if self.format == "csr" else self.shape[1]
        data, indices, indptr = self._read_span(0, major)
        cls = sp.csr_matrix if self.format == "csr" else sp.csc_matrix
        return cls((data, indices, indptr), shape=self.shape)

    def take(self, major=slice(None), minor=slice(None), *,
             progress: bool | Progress | None = None):
        """The selected rows and columns as a SciPy matrix of the stored format.

        ``major`` picks rows of CSR (genes of CSC), ``minor`` the other axis; each
        is a slice, an integer array (any order, repeats allowed) or a boolean
        mask, and together they select every pair (outer indexing, as anndata's
        backed matrices select). The slices that hold selected majors are read a block at a time
        (at most ``DEFAULT_BLOCK_NNZ`` stored entries, or one slice that holds
        more) and only the selected part of each block is kept, so memory is the
        result and one block, however scattered the selection. ``progress`` draws
        (or is called with) blocks done over blocks total."""
        import scipy.sparse as sp

        csr = self.format == "csr"
        nmajor = self.shape[0] if csr else self.shape[1]
        nminor = self.shape[1] if csr else self.shape[0]
        sel = np.arange(nmajor)[major]
        minor_all = isinstance(minor, slice) and minor == slice(None)
        width = nminor if minor_all else np.arange(nminor)[minor].size
        wanted, inverse = np.unique(sel, return_inverse=True)
        spans = list(_spans(self._offsets(), wanted, DEFAULT_BLOCK_NNZ))
        report = _progress(progress, "selection")
        # The reader gives 64-bit indices; the kept parts narrow them when they fit.
        narrow = np.int32 if width < 2**31 else np.int64
        parts = []
        for n, (a, b, i, j) in enumerate(spans, 1):
            data, indices, ptr = self._read_span(a, b)
            local = wanted[i:j] - a
            if csr:
                block = sp.csr_matrix((data, indices, ptr), shape=(b - a, nminor))[local]
                part = block if minor_all else block[:, minor]
            else:
                block = sp.csc_matrix((data, indices, ptr), shape=(nminor, b - a))[:, local]
                part = block if minor_all else block[minor, :]
            del data, indices, ptr, block
            part.indices = part.indices.astype(narrow, copy=False)
            parts.append(part)
            if report is not None:
                report(n, len(spans))
        shape = (0, width) if csr else (width, 0)
        out = sp.csr_matrix(shape, dtype=self.dtype) if csr else \
            sp.csc_matrix(shape, dtype=self.dtype)
        if parts:
            out = sp.vstack(parts, format="csr") if csr else sp.hstack(parts, format="csc")
        del parts
        if wanted.size != sel.size or np.any(np.diff(sel) < 0):  # unsorted or repeated
            out = out[inverse] if csr else out[:, inverse]
        return out

    def __getitem__(self, index):
        # Block by block, keeping only the selection (see take).
        if not isinstance(index, tuple):
            index = (index, slice(None))
        if len(index) != 2:
            raise IndexError(f"a 2-D matrix takes two indices, not {len(index)}")
        rows, cols = index
        major_sel, minor_sel = (rows, cols) if self.format == "csr" else (cols, rows)
        squeeze = np.ndim(major_sel) == 0 and not isinstance(major_sel, slice)
        if squeeze:
            major_sel = [major_sel]
        out = self.take(major_sel, minor_sel)
        if squeeze and np.ndim(minor_sel) == 0 and not isinstance(minor_sel, slice):
            return out[0, 0]  # one element, as SciPy gives it
        if squeeze:
            out = out[0, :] if self.format == "csr" else out[:, 0]
        return out

    def __repr__(self) -> str:
        return (f"{type(self).__name__}(shape={self.shape}, dtype={self.dtype}, "
                f"nnz={self.nnz}, path={self.path!r}, group={self.group!r})")


class ZarrCSRMatrix(_ZarrSparse):
    """A CSR matrix on disk (cells are rows, streamed in blocks of rows)."""

    format = "csr"


class ZarrCSCMatrix(_ZarrSparse):
    """A CSC matrix on disk (streamed in blocks of genes)."""

    format = "csc"


def open_zarr_matrix(path: str | os.PathLike,
                     group: str = "X") -> ZarrCSRMatrix | ZarrCSCMatrix:
    """The sparse matrix stored as anndata's ``csr_matrix``/``csc_matrix``
    group ``group`` of the Zarr store at ``path`` (format 2 or 3)."""
    root = os.fspath(path)
    if not os.path.isdir(root):
        raise FileNotFoundError(f"no Zarr store at {root}")
    handle = _native.ZarrSparse(root, group)
    cls = ZarrCSRMatrix if handle.format == "csr" else ZarrCSCMatrix
    return cls(handle, root, group)


def read_zarr(path: str | os.PathLike, *, obsm: bool = True):
    """An AnnData from a Zarr store written by anndata, with ``X`` left on disk
    as a :class:`ZarrCSRMatrix`/:class:`ZarrCSCMatrix`; ``obs`` and ``var``
    (and ``obsm`` unless ``obsm=False``) are read by anndata's own readers."""
    import anndata as ad
    import zarr

    X = open_zarr_matrix(path, "X")
    # Each element's own metadata, as for X: a consolidated copy may be stale.
    root = zarr.open_group(os.fspath(path), mode="r", use_consolidated=False)
    read_elem = ad.io.read_elem if hasattr(ad, "io") and hasattr(ad.io, "read_elem") \
        else ad.experimental.read_elem
    obs = read_elem(root["obs"]) if "obs" in root else None
    var = read_elem(root["var"]) if "var" in root else None
    extra = {}
    if obsm and "obsm" in root:
        extra["obsm"] = read_elem(root["obsm"])
    return ad.AnnData(X=X, obs=obs, var=var, **extra)
