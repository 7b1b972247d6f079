"""scanpy's ``filter_cells`` and ``filter_genes``: a mask of the cells (genes) whose
total or number of values above 0 passes one bound, and those numbers.

The numbers come from the pass of ``calculate_qc_metrics`` (per-cell and per-gene
sums and stored non-zero values, for every matrix kind; an on-disk matrix streamed
a block at a time; per cell, a float CSR or dense matrix takes the per-cell kernel
alone). Where no value is negative or NaN, the values above 0 are the non-zero
ones; otherwise, and for an on-disk matrix (whose smallest value is not known
before it is read), one pass of blocks counts them. A Dask array gives Dask
arrays, computed chunk by chunk when asked, as scanpy gives them.

An AnnData is subset in place as anndata subsets it, but its CSR and CSC matrices in
memory (``X`` and layers) by the native subset kernels: anndata's fancy indexing of
``X`` is most of the time otherwise.
"""

from __future__ import annotations

import numbers
import warnings

import numpy as np

from .._compute import is_anndata, resolve
from .._compute._kinds import _per_chunk, as_matrix
from .._docs import doc_params
from .._errors import ArgumentError
from . import _qc

__all__ = ["filter_cells", "filter_genes"]


@doc_params()
def filter_cells(
    data,
    *,
    min_counts: int | None = None,
    min_genes: int | None = None,
    max_counts: int | None = None,
    max_genes: int | None = None,
    inplace: bool = True,
    copy: bool = False,
    n_threads: int = 0,
    progress: bool = False,
):
    """Keep the cells whose total or number of genes passes one bound, as scanpy
    does.

    Give one of the bounds: at least ``min_counts`` in total, at least
    ``min_genes`` genes with a value above 0, at most ``max_counts``, at most
    ``max_genes``. The values are taken as they are (counts, as a rule).

    Parameters
    ----------
    {data}
        An AnnData is filtered on its ``X``.
    min_counts, min_genes, max_counts, max_genes
        The bound (only one per call).
    inplace
        For an AnnData: write ``obs["n_counts"]`` (a ``counts`` bound) or
        ``obs["n_genes"]`` and keep only the cells that pass. Else, and for a
        bare matrix, return the mask and the numbers.
    copy
        scanpy's deprecated option (a FutureWarning): filter a copy of the
        AnnData and return it.
    {n_threads}
    {progress}

    Returns
    -------
    ``(cells_subset, number_per_cell)`` for a bare matrix or ``inplace=False``: a
    boolean mask (True: kept) and the totals (the dtype NumPy sums the values in:
    float32, float64, int64 for signed integers, uint64 for unsigned ones) or the
    numbers of genes above 0 (int64); NumPy arrays, Dask arrays for a Dask array.
    None with ``inplace`` (the filtered copy with ``copy``).

    Totals of float values are added in float64 and stored in the matrix's dtype:
    counts give scanpy's numbers exactly, other float32 values agree to the last
    bit (scanpy adds float32 values in float32).

    An AnnData whose ``X`` is on disk (:func:`korva.read_zarr`) is not subset in
    place: anndata would read every cell kept into memory. When some cell fails
    the bound, ``inplace=True`` raises before changing anything (pass
    ``inplace=False`` for the mask and the numbers, computed streaming); when
    every cell passes, ``obs`` gets the column and nothing is removed.
    """
    return _filter(data, True, (("min_counts", min_counts), ("min_genes", min_genes),
                                ("max_counts", max_counts), ("max_genes", max_genes)),
                   inplace=inplace, copy=copy, n_threads=n_threads, progress=progress)


@doc_params()
def filter_genes(
    data,
    *,
    min_counts: int | None = None,
    min_cells: int | None = None,
    max_counts: int | None = None,
    max_cells: int | None = None,
    inplace: bool = True,
    copy: bool = False,
    n_threads: int = 0,
    progress: bool = False,
):
    """Keep the genes whose total or number of cells passes one bound, as scanpy
    does.

    Give one of the bounds: at least ``min_counts`` in total, at least
    ``min_cells`` cells with a value above 0, at most ``max_counts``, at most
    ``max_cells``. The values are taken as they are (counts, as a rule).

    Parameters
    ----------
    {data}
        An AnnData is filtered on its ``X``.
    min_counts, min_cells, max_counts, max_cells
        The bound (only one per call).
    inplace
        For an AnnData: write ``var["n_counts"]`` (a ``counts`` bound) or
        ``var["n_cells"]`` and keep only the genes that pass. Else, and for a
        bare matrix, return the mask and the numbers.
    copy
        scanpy's deprecated option (a FutureWarning): filter a copy of the
        AnnData and return it.
    {n_threads}
    {progress}

    Returns
    -------
    ``(gene_subset, number_per_gene)``, as :func:`filter_cells` returns them
    per cell; None with ``inplace`` (the filtered copy with ``copy``). An
    on-disk ``X`` is treated as in :func:`filter_cells`.
    """
    return _filter(data, False, (("min_counts", min_counts), ("min_cells", min_cells),
                                 ("max_counts", max_counts), ("max_cells", max_cells)),
                   inplace=inplace, copy=copy, n_threads=n_threads, progress=progress)


def _filter(data, cells: bool, bounds, *, inplace, copy, n_threads, progress):
    names = [name for name, _ in bounds]
    given = [(name, value) for name, value in bounds if value is not None]
    if len(given) != 1:
        raise ArgumentError("Only provide one of the optional parameters "
                            f"{', '.join(f'`{n}`' for n in names[:-1])}, `{names[-1]}` "
                            "per call.")
    (name, bound), = given
    if isinstance(bound, bool) or not isinstance(bound, numbers.Real):
        raise TypeError(f"{name}={bound!r} must be a number")
    counts = name.endswith("_counts")
    if copy:
        warnings.warn("`copy` is deprecated, use `inplace` instead.", FutureWarning,
                      stacklevel=3)
    if not is_anndata(data):
        return _mask_numbers(as_matrix(data), cells, counts, name, bound, n_threads, progress)

    axis, what = ("obs", "cells") if cells else ("var", "genes")
    if data.X is None:
        raise ArgumentError(f"adata.X is None; filter_{what} reads adata.X")
    m = resolve(data)
    mask, number = _mask_numbers(m, cells, counts, name, bound, n_threads, progress)
    if m.kind == "dask":
        import dask

        mask, number = dask.compute(mask, number)
    if not inplace:
        return mask, number
    if m.kind == "ondisk" and (copy or not mask.all()):
        fails = int(mask.size - np.count_nonzero(mask))
        raise ArgumentError(
            f"adata.X is on disk (korva.read_zarr) and is not subset in place: anndata "
            f"would read the {what} kept into memory ({fails} of {mask.size} fail "
            f"{name}={bound!r}{', and copy=True copies' if copy else ''}). Pass "
            f"inplace=False for the mask and the numbers (computed streaming); "
            f"{'adata[mask]' if cells else 'adata[:, mask]'}.copy() then reads the "
            f"{what} kept into memory")
    del m  # holds adata.X, which the subset below replaces
    adata = data.copy() if copy else data
    if adata.is_view:
        adata._init_as_actual(adata.copy())
    column = "n_counts" if counts else ("n_genes" if cells else "n_cells")
    getattr(adata, axis)[column] = number
    if not mask.all():
        _inplace_subset(adata, mask, cells, n_threads)
    return adata if copy else None


def _inplace_subset(adata, mask: np.ndarray, cells: bool, n_threads: int) -> None:
    """anndata's ``_inplace_subset_obs`` (``cells``) or ``_inplace_subset_var`` of
    ``mask``, the same AnnData afterwards; but ``X`` and the layers that are CSR or
    CSC matrices in memory are subset by the native kernels.

    anndata subsets them by SciPy's fancy indexing, single-threaded, and for a gene
    subset of ``X`` twice over plus a copy. Here each is subset first (a malformed
    matrix raises before anything changes), anndata then subsets the rest with an
    empty matrix of the same kind in its place, and the subset goes back under the
    same key (so ``layers`` keeps its order)."""
    keys = [] if adata.isbacked else [None, *(k for k in adata.layers.keys() if k is not None)]
    old = {}
    for key in keys:
        matrix = adata.X if key is None else adata.layers[key]
        if _native_subset_applies(matrix):
            old[key] = matrix
    matrix = None
    new = {key: _subset_matrix(matrix, mask, cells, n_threads) for key, matrix in old.items()}
    for key in old:
        _put(adata, key, type(old[key])(old[key].shape, dtype=old[key].dtype))
    try:
        if cells:
            adata._inplace_subset_obs(mask)
        else:
            adata._inplace_subset_var(mask)
    except BaseException:
        for key in old:
            _put(adata, key, old[key])
        raise
    old.clear()  # the last references to the matrices replaced
    for key in list(new):
        _put(adata, key, new.pop(key))


def _put(adata, key, M) -> None:
    if key is None:
        adata.X = M
    else:
        adata.layers[key] = M


def _native_subset_applies(M) -> bool:
    """Whether ``M`` is a CSR or CSC matrix (or array) in memory whose subset
    :func:`_subset_matrix` gives exactly as SciPy does: values of a dtype SciPy's
    sparse matrices hold, in native byte order, and index arrays that end where
    ``indptr`` does."""
    import scipy.sparse as sp

    if type(M) not in (sp.csr_matrix, sp.csc_matrix, sp.csr_array, sp.csc_array):
        return False
    dtype = M.data.dtype
    if not dtype.isnative or dtype.kind not in "biufc" or dtype == np.float16 \
            or dtype.itemsize not in (1, 2, 4, 8, 16):
        return False
    if M.indices.dtype not in (np.int32, np.int64) or M.indptr.dtype != M.indices.dtype \
            or M.data.ndim != 1 or M.indices.ndim != 1 or M.indptr.ndim != 1:
        return False
    return M.indptr.size > 0 and int(M.indptr[-1]) == M.indices.size == M.data.size


def _subset_matrix(M, mask: np.ndarray, cells: bool, n_threads: int):
    """SciPy's ``M[mask]`` (``cells``) or ``M[:, mask]`` of a CSR or CSC matrix, by
    the native kernels: a CSR matrix's rows and a CSC matrix's columns are copied
    whole, the other axis is sieved entry by entry. Built by SciPy's constructor,
    as its fancy indexing builds it (the same index dtype and flags)."""
    from .. import _native

    n = int(np.count_nonzero(mask))
    shape = (n, M.shape[1]) if cells else (M.shape[0], n)
    if n == 0:       # SciPy's empty matrix, whatever M's index dtype
        return type(M)(shape, dtype=M.dtype)
    whole = cells == (M.format == "csr")
    kernel = _native.csr_subset_rows if whole else _native.csr_subset_columns
    data, indices, indptr = kernel(M.data, M.indices, M.indptr, mask, n_threads)
    return type(M)((data, indices, indptr), shape=shape, copy=False)


def _mask_numbers(m, cells, counts, name, bound, n_threads, progress):
    """(mask, numbers) of the cells (genes) of the matrix ``m``: Dask arrays for a
    Dask matrix, else NumPy arrays."""
    if m.kind == "dask":
        number = _dask_numbers(m.X, cells, counts, n_threads)
    else:
        number = _numbers(m, cells, counts, n_threads, progress)
        if counts:
            number = number.astype(_sum_dtype(m.dtype))
    mask = number >= bound if name.startswith("min") else number <= bound
    return mask, number


def _sum_dtype(dtype) -> np.dtype:
    """The dtype NumPy (and so scanpy) sums values of ``dtype`` in."""
    return np.zeros(1, dtype=dtype).sum().dtype


def _numbers(m, cells: bool, counts: bool, n_threads: int, progress) -> np.ndarray:
    """Per cell (``cells``) or per gene: the sum of the values (``counts``; int64
    for integers, float64 for floats) or the number of values above 0 (int64)."""
    if not counts and not _nonnegative(m, n_threads):
        return _above_zero(m, cells, progress)
    acc = _qc._Accumulator(m, [], [], n_threads)
    # Per cell, a float CSR or dense matrix takes the per-cell kernel alone; the
    # whole pass also gives the per-gene numbers (blocks give both at once).
    if not (cells and acc.native_cells and acc._whole_matrix()):
        acc.run(progress)
    if counts:
        return acc.cell_total if cells else acc.gene_total
    # Without negative values or NaN, the values above 0 are the stored non-zero ones.
    return acc.cell_nnz if cells else acc.gene_nnz


def _nonnegative(m, n_threads: int) -> bool:
    """Whether the matrix holds no negative or NaN value: in memory its smallest
    stored value tells; an on-disk matrix is not read for it (the counting pass
    reads it once instead)."""
    if m.kind == "ondisk":
        return False
    smallest = m.smallest_value(n_threads)
    return smallest is None or bool(smallest >= 0)


def _above_zero(m, cells: bool, progress) -> np.ndarray:
    """The values above 0 per cell (``cells``) or per gene, one pass of blocks."""
    out = np.zeros(m.nrows if cells else m.ncols, dtype=np.int64)
    bar = _qc._bar(m, progress)
    for block in m.blocks(_qc.QC_BLOCK_ENTRIES):
        X = block.X
        if isinstance(X, np.ndarray):             # dense blocks hold cells
            above = X > 0
            if cells:
                out[block.lo:block.hi] = above.sum(axis=1)
            else:
                out += above.sum(axis=0)
        else:
            indptr = np.asarray(X.indptr, dtype=np.int64)
            s, e = int(indptr[0]), int(indptr[-1])
            above = X.data[s:e] > 0
            if block.by_cells == cells:       # the block's slices are what is counted
                out[block.lo:block.hi] = _qc._row_sums(above, indptr[:-1] - s,
                                                       np.diff(indptr), np.int64)
            else:
                out += np.bincount(X.indices[s:e][above], minlength=out.size)
        if bar is not None:
            bar.step()
    if bar is not None:
        bar.done()
    return out


def _dask_numbers(X, cells: bool, counts: bool, n_threads: int):
    """The numbers of a Dask array of cells (one chunk of genes), lazily: per
    chunk of cells as :func:`_numbers` gives them for a matrix in memory; per
    gene each chunk's sums, added up."""
    from ..dask import _check_matrix

    _check_matrix(X)
    out = _sum_dtype(X.dtype) if counts else np.dtype(np.int64)
    threads = _per_chunk(n_threads)
    if cells:
        def chunk_numbers(chunk):
            return _numbers(as_matrix(chunk), True, counts, threads, False).astype(out)

        return X.map_blocks(chunk_numbers, drop_axis=1, dtype=out,
                            meta=np.zeros(0, dtype=out))
    acc = (np.dtype(np.float64) if X.dtype.kind == "f" else np.dtype(np.int64)) \
        if counts else np.dtype(np.int64)

    def chunk_numbers(chunk):
        return _numbers(as_matrix(chunk), False, counts, threads, False)[None, :]

    parts = X.map_blocks(chunk_numbers, chunks=((1,) * X.numblocks[0], (X.shape[1],)),
                         dtype=acc, meta=np.zeros((0, 0), dtype=acc))
    return parts.sum(axis=0, dtype=acc).astype(out)
