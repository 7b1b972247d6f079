"""scanpy's ``normalize_total`` and ``log1p``, in place on the stored values.

A CSR, CSC or dense matrix of floats is changed in place: its value array is scaled
(or log-transformed) where it lies, with no copy of the matrix. Integer matrices
are converted first, as scanpy converts them (``normalize_total``: float32,
``log1p``: float64). A Dask array is transformed lazily, chunk by chunk, as scanpy
does. An on-disk matrix is never changed: the statistics' ``transform=`` option
takes log1p of counts on the fly instead.
"""

from __future__ import annotations

import warnings

import numpy as np

from .. import _accel, _native
from .._compute import is_anndata, resolve
from .._docs import doc_params
from .._errors import ArgumentError

__all__ = ["normalize_total", "log1p"]

_ON_DISK = ("{arg} is an on-disk matrix, which is never changed in place; pass "
            "transform=\"log1p\" or transform=korva.pp.NormalizeLog1p(...) to the "
            "statistics to transform its counts on the fly, or load it with .to_memory()")


def _refuse_on_disk(m) -> None:
    if m.kind == "ondisk":
        raise ArgumentError(_ON_DISK.format(arg=m.arg))


def _is_sparse(X) -> bool:
    return hasattr(X, "indptr") and getattr(X, "format", None) in ("csr", "csc")


_FLOATS = (np.dtype(np.float32), np.dtype(np.float64))

#: Fewer values than this are transformed on the calling thread alone.
_SPLIT_MIN = 1 << 18


def _native_csr(X) -> bool:
    """A float CSR matrix whose arrays the native kernels read as they are."""
    return (_is_sparse(X) and X.format == "csr" and X.dtype in _FLOATS
            and int(X.indptr[0]) == 0)


def _native_dense(X) -> bool:
    return (isinstance(X, np.ndarray) and X.ndim == 2 and X.dtype in _FLOATS
            and X.flags.c_contiguous and X.flags.aligned and X.flags.writeable)


@doc_params()
def normalize_total(
    adata,
    *,
    target_sum: float | None = None,
    exclude_highly_expressed: bool = False,
    max_fraction: float = 0.05,
    key_added: str | None = None,
    layer: str | None = None,
    obsm: str | None = None,
    inplace: bool = True,
    copy: bool = False,
    n_threads: int = 0,
):
    """Scale each cell's values so that its total is ``target_sum``, as scanpy does.

    A float CSR, CSC or dense matrix is scaled in place (its value array, no
    copy; a CSC matrix stays CSC, where scanpy converts it to CSR); an integer
    matrix is replaced by a float32 one, as in scanpy. A Dask array is scaled
    lazily. An on-disk matrix cannot be changed in place and is refused.

    Parameters
    ----------
    adata
        An AnnData (the matrix of ``layer`` / ``obsm``, else ``X``).
    target_sum
        Each cell's total after scaling; None: the median of the totals of the
        cells with counts.
    exclude_highly_expressed
        Leave the genes that hold more than ``max_fraction`` of some cell's total
        out of every cell's total.
    max_fraction
        See ``exclude_highly_expressed``; between 0 and 1.
    key_added
        An ``adata.obs`` column for the scaling factors (total / target_sum).
    layer, obsm
        Scale ``adata.layers[layer]`` or ``adata.obsm[obsm]`` instead of ``X``.
    inplace
        Change ``adata``; else return ``{"X": scaled copy, "norm_factor": ...}``.
    copy
        Scale a copy of ``adata`` and return it (not with ``inplace=False``).
    {n_threads}

    Returns
    -------
    None with ``inplace``; the copy with ``copy``; else a dict with the scaled
    matrix ``X`` and the factors ``norm_factor``.
    """
    if copy:
        if not inplace:
            raise ValueError("`copy=True` cannot be used with `inplace=False`.")
        adata = adata.copy()
    if max_fraction < 0 or max_fraction > 1:
        raise ValueError("Choose max_fraction between 0 and 1.")
    if not is_anndata(adata):
        raise ArgumentError("normalize_total takes an AnnData; for a bare matrix wrap it "
                            "as anndata.AnnData(X)")
    if layer is not None and obsm is not None:
        raise ArgumentError("layer= and obsm= name two matrices; pass only one of them")
    if adata.is_view:
        adata._init_as_actual(adata.copy())
    if obsm is not None:
        X = adata.obsm[obsm]
        m = resolve(X)
    else:
        m = resolve(adata, layer=layer)
        X = m.X
    _refuse_on_disk(m)

    if m.kind == "dask":
        X, factors, gene_subset = _normalize_dask(X, target_sum, exclude_highly_expressed,
                                                  max_fraction, inplace)
    else:
        if not inplace:
            X = X.copy()
        if X.dtype.kind in "iub":
            X = X.astype(np.float32)
        X, factors, gene_subset = _normalize_in_place(X, target_sum,
                                                      exclude_highly_expressed,
                                                      max_fraction, n_threads)
    if not np.all(factors > 0):
        warnings.warn("Some cells have zero counts", UserWarning, stacklevel=2)
    out = {"X": X, "norm_factor": factors}
    if inplace:
        if key_added is not None:
            adata.obs[key_added] = factors
        if obsm is not None:
            adata.obsm[obsm] = X
        elif layer is not None:
            adata.layers[layer] = X
        else:
            adata.X = X
    if copy:
        return adata
    if not inplace:
        return out
    return None


def _cell_totals(X, gene_subset=None, n_threads=0) -> np.ndarray:
    """Each cell's total in float64 (over the genes ``gene_subset`` only), as scanpy
    adds it: a float CSR matrix's values one by one in stored order, in float64 (the
    native kernel); a dense matrix's by NumPy's sum in the matrix's dtype."""
    if _native_csr(X):
        masks = (np.zeros((0, X.shape[1]), dtype=bool) if gene_subset is None
                 else np.asarray(gene_subset, dtype=bool)[None, :])
        _, totals, _, subset_totals = _native.csr_qc_cells(
            X.data, X.indices, X.indptr, X.shape[1], np.zeros(0, dtype=np.int64), masks,
            n_threads=n_threads)
        return totals if gene_subset is None else subset_totals[0]
    if _is_sparse(X):
        if X.format == "csr":
            indptr = np.asarray(X.indptr, dtype=np.int64)
            data = X.data[:indptr[-1]]
            if gene_subset is not None:
                data = np.where(gene_subset[X.indices[:indptr[-1]]], data, 0)
            out = np.zeros(X.shape[0])
            lengths = np.diff(indptr)
            full = lengths > 0
            if full.any():
                out[full] = np.add.reduceat(data, indptr[:-1][full], dtype=np.float64)
            return out
        if gene_subset is None:
            # np.bincount's sum in storage order, without its float64 and int64
            # copies of the values and the row indices.
            return _native.csc_row_sums(X.data, X.indices, X.indptr, X.shape[0],
                                        n_threads=n_threads)
        indptr = np.asarray(X.indptr, dtype=np.int64)
        data = X.data[:indptr[-1]]
        data = np.where(np.repeat(gene_subset, np.diff(indptr)), data, 0)
        return np.bincount(X.indices[:indptr[-1]], weights=data, minlength=X.shape[0])
    X = np.asarray(X)
    if gene_subset is not None:
        X = X[:, gene_subset]
    if X.dtype in _FLOATS:
        return X.sum(axis=1).astype(np.float64)
    return X.sum(axis=1, dtype=np.float64)


def _highly_expressed(X, totals, max_fraction) -> np.ndarray:
    """Genes holding more than max_fraction of some cell's total (scanpy's rule:
    value > max_fraction * total, the totals in X's dtype; the product in float64
    for sparse matrices, as scanpy's loop forms it, in X's dtype for dense ones, as
    NumPy forms it)."""
    if _is_sparse(X):
        limit = max_fraction * totals.astype(np.float64)
        indptr = np.asarray(X.indptr, dtype=np.int64)
        data = X.data[:indptr[-1]]
        indices = X.indices[:indptr[-1]]
        major = np.repeat(np.arange(indptr.size - 1), np.diff(indptr))
        if X.format == "csr":
            over = data > limit[major]
            genes = indices[over]
        else:
            over = data > limit[indices]
            genes = major[over]
        hit = np.zeros(X.shape[1], dtype=bool)
        hit[genes] = True
        return hit
    return (np.asarray(X) > (totals * max_fraction)[:, None]).any(axis=0)


def _normalize_in_place(X, target_sum, exclude_highly_expressed, max_fraction, n_threads=0):
    """Scale the float matrix X in place; (X, factors, genes kept or None)."""
    totals = _cell_totals(X, n_threads=n_threads)
    gene_subset = None
    if exclude_highly_expressed:
        # scanpy compares against the totals in the matrix's dtype.
        totals_stored = totals.astype(X.dtype)
        gene_subset = ~_highly_expressed(X, totals_stored, max_fraction)
        totals = _cell_totals(X, gene_subset, n_threads=n_threads)
    totals = totals.astype(X.dtype)             # scanpy keeps the totals in X's dtype
    if target_sum is None:
        nonzero = totals[totals > 0]
        target_sum = np.median(nonzero)
    factors = totals / target_sum
    divisor = factors + (factors == 0)
    # The kernels divide in the values' own dtype, as NumPy divides two arrays of it;
    # a divisor of another dtype (a float64 target_sum on float32 values) goes
    # through NumPy's mixed division.
    same = divisor.dtype == X.dtype
    if same and _native_csr(X) and X.data.flags.c_contiguous and X.data.flags.writeable:
        _native.csr_scale_rows(X.data, X.indptr, divisor, n_threads=n_threads)
    elif same and _native_dense(X):
        _native.dense_scale_rows(X, divisor, n_threads=n_threads)
    elif _is_sparse(X):
        indptr = np.asarray(X.indptr, dtype=np.int64)
        lengths = np.diff(indptr)
        data = X.data[:indptr[-1]]
        if X.format == "csr":
            np.divide(data, np.repeat(divisor, lengths), out=data)
        else:
            np.divide(data, divisor[X.indices[:indptr[-1]]], out=data)
    else:
        np.divide(X, divisor[:, None], out=X)
    return X, factors, gene_subset


def _normalize_dask(X, target_sum, exclude_highly_expressed, max_fraction, inplace):
    """Factors computed now (one pass over the chunks), the scaling left lazy."""
    import dask.array as da

    if exclude_highly_expressed:
        raise ArgumentError("exclude_highly_expressed=True on a Dask array: load the "
                            "matrix (.compute()) or scale it without excluding genes")
    if X.dtype.kind in "iub":
        X = X.astype(np.float32)
    totals = np.concatenate([_cell_totals(part) for part in
                             da.compute(*X.to_delayed()[:, 0])]).astype(X.dtype)
    if target_sum is None:
        target_sum = np.median(totals[totals > 0])
    factors = totals / target_sum
    divisor = (factors + (factors == 0)).astype(factors.dtype)

    def scale(block, block_info=None):
        lo = block_info[0]["array-location"][0][0]
        d = divisor[lo:lo + block.shape[0]]
        if _is_sparse(block):
            block = block.tocsr(copy=True)
            block.data /= np.repeat(d, np.diff(block.indptr))
            return block
        return block / d[:, None]

    return X.map_blocks(scale, dtype=X.dtype, meta=X._meta), factors, None


@doc_params()
def log1p(
    data,
    *,
    base: float | None = None,
    copy: bool = False,
    chunked: bool | None = None,
    chunk_size: int | None = None,
    layer: str | None = None,
    obsm: str | None = None,
    n_threads: int = 0,
):
    """log(1 + x) of every value, in place, as scanpy computes it.

    A float CSR, CSC or dense matrix is transformed in place (its value array);
    integers are converted to float64 first, as in scanpy. A Dask array is
    transformed lazily. An on-disk matrix cannot be changed and is refused. On
    an AnnData, ``uns["log1p"]`` becomes ``{"base": base}``.

    Parameters
    ----------
    data
        An AnnData, or a bare CSR, CSC, dense or Dask matrix.
    base
        The logarithm's base; None: natural.
    copy
        Transform a copy (an AnnData's copy, or a copy of the matrix) and return it.
    chunked, chunk_size
        scanpy's chunked mode; the transform works in place either way. AnnData
        only.
    layer, obsm
        Transform ``adata.layers[layer]`` or ``adata.obsm[obsm]`` instead of ``X``.
    {n_threads}

    Returns
    -------
    For an AnnData: None, or the copy with ``copy``. For a matrix: the
    transformed matrix (the same object unless converted or copied).
    """
    if not is_anndata(data):
        invalid = [k for k, v in dict(chunked=chunked, chunk_size=chunk_size, layer=layer,
                                      obsm=obsm).items() if v is not None]
        if invalid:
            raise TypeError(f"Arguments {invalid} are only valid if an AnnData object is "
                            "passed.")
        _refuse_on_disk(resolve(data))
        return _log1p_matrix(data, base, copy, n_threads)
    adata = data.copy() if copy else data
    if adata.is_view:
        adata._init_as_actual(adata.copy())
    if chunked and (layer is not None or obsm is not None):
        raise NotImplementedError("Currently cannot perform chunked operations on arrays "
                                  "not stored in X.")
    if layer is not None and obsm is not None:
        raise ArgumentError("layer= and obsm= name two matrices; pass only one of them")
    if obsm is not None:
        X = adata.obsm[obsm]
        _refuse_on_disk(resolve(X))
    else:
        X = resolve(adata, layer=layer).X
        _refuse_on_disk(resolve(adata, layer=layer))
    if layer is None and obsm is None and "log1p" in adata.uns:
        warnings.warn("adata.X seems to be already log-transformed.", UserWarning,
                      stacklevel=2)
    X = _log1p_matrix(X, base, False, n_threads)
    if obsm is not None:
        adata.obsm[obsm] = X
    elif layer is not None:
        adata.layers[layer] = X
    else:
        adata.X = X
    adata.uns["log1p"] = {"base": base}
    return adata if copy else None


def _log1p_values(values: np.ndarray, base, n_threads: int = 0) -> None:
    """log1p in place (then the division by log(base)), NumPy's own ufuncs and so
    scanpy's bits; a large contiguous array in contiguous parts on ``n_threads``
    threads (0: OpenMP's default): NumPy releases the GIL, and each value is the
    same either way."""
    import threading

    flat = values.reshape(-1) if values.flags.c_contiguous else None
    nt = _accel.max_threads() if n_threads == 0 else n_threads
    nt = max(1, min(int(nt), values.size // _SPLIT_MIN)) if flat is not None else 1

    def part(v):
        np.log1p(v, out=v)
        if base is not None:
            np.divide(v, np.log(base), out=v)

    if nt < 2:
        part(values)
        return
    cut = [flat.size * i // nt for i in range(nt + 1)]
    helpers = [threading.Thread(target=part, args=(flat[cut[i]:cut[i + 1]],))
               for i in range(1, nt)]
    for h in helpers:
        h.start()
    part(flat[cut[0]:cut[1]])
    for h in helpers:
        h.join()


def _log1p_matrix(X, base, copy, n_threads=0):
    """log1p of a CSR, CSC, dense or Dask matrix: in place unless copied or integer."""
    m = resolve(X)
    if m.kind == "dask":
        X = X.astype(np.float64) if X.dtype.kind not in "fc" else X
        # As scanpy's lazy result: log1p in the matrix's dtype, then (with a base) a
        # division by the float64 log(base), which gives float64.
        dtype = X.dtype if base is None else np.result_type(X.dtype, np.float64)

        def block_log1p(block):
            sparse = _is_sparse(block)
            block = block.copy()
            _log1p_values(block.data if sparse else block, None)
            if base is not None:
                block = block.astype(dtype)
                vals = block.data if sparse else block
                np.divide(vals, np.log(base), out=vals)
            return block

        return X.map_blocks(block_log1p, dtype=dtype, meta=X._meta.astype(dtype))
    if _is_sparse(X):
        if X.dtype not in (np.float32, np.float64):
            X = X.astype(np.float64)
        elif copy:
            X = X.copy()
        indptr = np.asarray(X.indptr, dtype=np.int64)
        _log1p_values(X.data[:indptr[-1]], base, n_threads)
        return X
    if copy:
        X = X.astype(float) if not np.issubdtype(X.dtype, np.floating) else X.copy()
    elif not np.issubdtype(X.dtype, np.floating):
        X = X.astype(float)
    _log1p_values(X, base, n_threads)
    return X
