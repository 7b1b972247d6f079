"""Quality-control metrics per cell and per gene (scanpy's ``calculate_qc_metrics``),
in one pass over the matrix's blocks.

Per cell: stored non-zero values, the total, the totals over each ``qc_vars`` set of
genes, and the share of the total held by the cell's ``n`` largest values. Float
values: one call of the native per-cell kernel (``_native.csr_qc_cells`` /
``dense_qc_cells``) over an in-memory CSR or dense matrix, or over each block of
cells of a Dask or on-disk one. Integer values keep the exact int64 route here: the
largest values of a cell are found by sorting each block's values within cells (for
int32 one integer sort of (cell, value) keys, for other dtypes a sort of the
block's cells padded to one length). Blocks of genes (CSC) keep each cell's largest
values so far. Per gene: stored non-zero values and the total. Sums are kept in
float64 (integers in int64) and stored in scanpy's dtypes.
"""

from __future__ import annotations

import warnings
from typing import Collection

import numpy as np

from .. import _native
from .._compute import is_anndata, resolve
from .._compute._kinds import BLOCK_ENTRIES
from .._docs import doc_params
from .._errors import ArgumentError

__all__ = ["calculate_qc_metrics"]

#: Blocks of about this many entries: a block's sort keys stay in the cache
#: hierarchy instead of streaming from memory.
QC_BLOCK_ENTRIES = 1 << 21

_FLOATS = (np.dtype(np.float32), np.dtype(np.float64))


class PositionsError(ArgumentError, IndexError):
    """``percent_top`` outside 1..genes: scanpy raises IndexError, korva's errors
    are ValueErrors; this is both."""


@doc_params()
def calculate_qc_metrics(
    adata,
    *,
    expr_type: str = "counts",
    var_type: str = "genes",
    qc_vars: Collection[str] | str = (),
    percent_top: Collection[int] | None = (50, 100, 200, 500),
    layer: str | None = None,
    use_raw: bool = False,
    inplace: bool = False,
    log1p: bool = True,
    parallel: bool | None = None,
    n_threads: int = 0,
    progress: bool = False,
):
    """Quality-control metrics of cells and genes, as scanpy computes them.

    The values are taken as they are (counts, as a rule); stored zeros count as
    zeros, and the matrix is not changed (scanpy drops a sparse matrix's stored
    zeros in place first).

    Parameters
    ----------
    adata
        An AnnData, or a bare cells x genes matrix: SciPy CSR or CSC (``sparray``
        or ``spmatrix``, 32- or 64-bit indices), a NumPy array, a Dask array of
        CSR or NumPy chunks, or the on-disk matrix of :func:`korva.read_zarr`. Every kind
        is read once, a bounded block at a time.
    expr_type, var_type
        The words in the column names (``total_{expr_type}``,
        ``n_{var_type}_by_{expr_type}``, ...).
    qc_vars
        Boolean ``adata.var`` columns (or one name): the totals of each set of
        genes per cell, and their share of the cell's total. AnnData only.
    percent_top
        Numbers of genes ``n``: the percent of each cell's total held by its
        ``n`` largest values; each must be in 1..genes (scanpy's IndexError
        otherwise). ``None`` or empty: none.
    layer, use_raw
        Which matrix of an AnnData to read, as in scanpy: ``adata.layers[layer]``,
        ``adata.raw.X``, else ``adata.X``.
    inplace
        Write the columns to ``adata.obs`` and ``adata.var`` and return None
        (AnnData only).
    log1p
        Add the ``log1p_`` columns.
    parallel
        scanpy's deprecated option; has no effect.
    {n_threads}
    {progress}

    Returns
    -------
    ``(obs, var)`` DataFrames, or None with ``inplace``. ``obs``:
    ``n_{var_type}_by_{expr_type}``, ``total_{expr_type}``,
    ``pct_{expr_type}_in_top_{n}_{var_type}`` for each ``n``, and per qc var
    ``total_{expr_type}_{qc_var}``, ``pct_{expr_type}_{qc_var}``; ``var``:
    ``n_cells_by_{expr_type}``, ``mean_{expr_type}``,
    ``pct_dropout_by_{expr_type}``, ``total_{expr_type}``; with ``log1p`` the
    ``log1p_`` columns beside them. Totals and means are float32 for float32
    values, int64 totals and float64 means for integers, as scanpy gives them.
    """
    if parallel is not None:
        warnings.warn("Argument `parallel` is deprecated, and currently has no effect.",
                      FutureWarning, stacklevel=2)
    annotated = is_anndata(adata)
    if isinstance(qc_vars, str):
        qc_vars = [qc_vars]
    qc_vars = list(qc_vars)
    if not annotated:
        if inplace:
            raise ArgumentError("inplace=True writes to an AnnData's obs and var; a bare "
                                "matrix gets the two DataFrames back")
        if qc_vars:
            raise ArgumentError("qc_vars names adata.var columns; pass an AnnData")
    m = resolve(adata, layer=layer, use_raw=use_raw)
    ns = sorted(int(n) for n in percent_top) if percent_top else []
    if ns and not (ns[-1] <= m.ncols and ns[0] > 0):
        raise PositionsError("Positions outside range of features.")
    masks = [_qc_mask(adata, use_raw, name, m.ncols) for name in qc_vars]

    acc = _Accumulator(m, ns, masks, n_threads)
    acc.run(progress)

    if annotated:
        obs_names = adata.obs_names
        var_names = adata.raw.var_names if use_raw else adata.var_names
    else:
        import pandas as pd

        obs_names = pd.RangeIndex(m.nrows).astype(str)
        var_names = pd.RangeIndex(m.ncols).astype(str)
    with np.errstate(divide="ignore", invalid="ignore"):
        # Cells without counts give NaN shares, negative totals NaN logarithms.
        obs, var = acc.frames(obs_names, var_names, expr_type, var_type, qc_vars, log1p)
    if inplace:
        adata.obs[obs.columns] = obs
        adata.var[var.columns] = var
        return None
    return obs, var


def _qc_mask(adata, use_raw, name, ngenes) -> np.ndarray:
    var = adata.var
    if name not in var.columns:
        raise KeyError(name)
    mask = np.asarray(var[name].values)
    if mask.dtype != bool or mask.shape != (ngenes,):
        raise ArgumentError(f"qc_vars: adata.var[{name!r}] must be a boolean column, one "
                            f"value per gene ({ngenes}), got dtype {mask.dtype}")
    return mask


# -- the pass ------------------------------------------------------------------------


class _Accumulator:
    """Per-cell and per-gene sums gathered block by block."""

    def __init__(self, m, ns, masks, n_threads):
        self.m = m
        self.ns = np.asarray(ns, dtype=np.int64)
        self.masks = masks
        self.n_threads = n_threads
        dt = m.dtype
        self.integer = dt.kind in "iub"
        self.acc_dtype = np.int64 if self.integer else np.float64
        n, g = m.nrows, m.ncols
        self.cell_nnz = np.zeros(n, dtype=np.int64)
        self.cell_total = np.zeros(n, dtype=self.acc_dtype)
        self.cell_top = np.zeros((n, len(ns)), dtype=self.acc_dtype)
        self.cell_qc = np.zeros((len(masks), n), dtype=self.acc_dtype)
        self.gene_nnz = np.zeros(g, dtype=np.int64)
        self.gene_total = np.zeros(g, dtype=self.acc_dtype)
        # Gene-major blocks: each cell's largest values so far (and how many values of
        # the cell were stored, and how many of them are positive).
        self.kmax = int(ns[-1]) if len(ns) else 0
        self.best = None

    def run(self, progress):
        m = self.m
        # In memory, CSR and dense matrices have a threaded kernel for the per-gene
        # sums and stored values; the blocks then only count stored zeros per gene.
        self.native_genes = m.kind in ("csr", "dense")
        if self.native_genes:
            sums, _, stored = m.col_sum_by_group(np.zeros(m.nrows, dtype=np.int32), 1,
                                                 lognorm=False, n_threads=self.n_threads,
                                                 sumsq=False)
            self.gene_total = (sums[0] if not self.integer
                               else np.rint(sums[0]).astype(np.int64))
            self.gene_nnz = np.rint(stored[0]).astype(np.int64)
        if self.native_cells and self._whole_matrix():
            return
        bar = _bar(m, progress)
        for i, block in enumerate(m.blocks(QC_BLOCK_ENTRIES if m.kind != "dask"
                                           else BLOCK_ENTRIES)):
            if not block.by_cells:
                self._genes(block)
            elif isinstance(block.X, np.ndarray):
                self._dense_cells(block)
            else:
                self._sparse_cells(block)
            if bar is not None:
                bar.step()
        if bar is not None:
            bar.done()
        if self.best is not None:
            self._finish_best()

    @property
    def native_cells(self) -> bool:
        """Float values: the per-cell sums come from the native kernel (integers keep
        the exact int64 sums of the NumPy route)."""
        return self.m.dtype in _FLOATS

    def _mask_table(self) -> np.ndarray:
        if not self.masks:
            return np.zeros((0, self.m.ncols), dtype=bool)
        return np.stack(self.masks)

    def _whole_matrix(self) -> bool:
        """The per-cell sums of an in-memory CSR or dense matrix in one kernel call;
        False for other kinds (read in blocks)."""
        m = self.m
        if m.kind == "dense":
            out = _native.dense_qc_cells(np.asarray(m.X), self.ns, self._mask_table(),
                                         n_threads=self.n_threads)
        elif m.kind == "csr" and int(m.X.indptr[0]) == 0:
            X = m.X
            out = _native.csr_qc_cells(X.data, X.indices, X.indptr, m.ncols, self.ns,
                                       self._mask_table(), n_threads=self.n_threads)
            stored = int(X.indptr[-1])
            if int(out[0].sum()) < stored:    # stored zeros: not counted per gene
                zero = X.data[:stored] == 0
                self.gene_nnz -= np.bincount(X.indices[:stored][zero], minlength=m.ncols)
        else:
            return False
        self.cell_nnz, self.cell_total, self.cell_top, self.cell_qc = out
        return True

    # -- blocks of cells ---------------------------------------------------------
    def _sparse_cells(self, block):
        X = block.X
        lo, hi = block.lo, block.hi
        indptr = np.asarray(X.indptr, dtype=np.int64)
        s, e = int(indptr[0]), int(indptr[-1])
        data = X.data[s:e]
        indices = X.indices[s:e]
        starts = indptr[:-1] - s
        lengths = np.diff(indptr)
        if self.native_cells:
            nnz, self.cell_total[lo:hi], self.cell_top[lo:hi], self.cell_qc[:, lo:hi] = \
                _native.csr_qc_cells(data, indices, indptr - s, self.m.ncols, self.ns,
                                     self._mask_table(), n_threads=self.n_threads)
            self.cell_nnz[lo:hi] = nnz
            if int(nnz.sum()) < e - s:
                self.gene_nnz -= np.bincount(indices[data == 0], minlength=self.m.ncols)
            if not self.native_genes:
                self.gene_nnz += np.bincount(indices, minlength=self.m.ncols)
                self.gene_total += _col_sums(indices, data, self.m.ncols, self.acc_dtype)
            return
        zero = data == 0
        nnz = lengths
        if zero.any():
            nnz = lengths - _row_sums(zero, starts, lengths, np.int64)
            self.gene_nnz -= np.bincount(indices[zero], minlength=self.m.ncols)
        self.cell_nnz[lo:hi] = nnz
        if self.kmax:
            self.cell_top[lo:hi], self.cell_total[lo:hi] = _top_sums(
                data, starts, lengths, self.m.ncols, self.ns, self.acc_dtype)
        else:
            self.cell_total[lo:hi] = _row_sums(data, starts, lengths, self.acc_dtype)
        if not self.native_genes:
            self.gene_nnz += np.bincount(indices, minlength=self.m.ncols)
            self.gene_total += _col_sums(indices, data, self.m.ncols, self.acc_dtype)
        for q, mask in enumerate(self.masks):
            self.cell_qc[q, lo:hi] = _row_sums(np.where(mask[indices], data, 0), starts,
                                               lengths, self.acc_dtype)

    def _dense_cells(self, block):
        X = block.X
        lo, hi = block.lo, block.hi
        if not self.native_genes:
            self.gene_nnz += np.count_nonzero(X, axis=0)
            self.gene_total += X.sum(axis=0, dtype=self.acc_dtype)
        if self.native_cells:
            (self.cell_nnz[lo:hi], self.cell_total[lo:hi], self.cell_top[lo:hi],
             self.cell_qc[:, lo:hi]) = _native.dense_qc_cells(X, self.ns, self._mask_table(),
                                                              n_threads=self.n_threads)
            return
        self.cell_nnz[lo:hi] = np.count_nonzero(X, axis=1)
        self.cell_total[lo:hi] = X.sum(axis=1, dtype=self.acc_dtype)
        for q, mask in enumerate(self.masks):
            self.cell_qc[q, lo:hi] = X[:, mask].sum(axis=1, dtype=self.acc_dtype)
        if self.kmax:
            g = X.shape[1]
            part = np.partition(X, g - self.ns, axis=1)
            prev = g
            acc = np.zeros(hi - lo, dtype=self.acc_dtype)
            for j, n in enumerate(self.ns):
                acc += part[:, g - n:prev].sum(axis=1, dtype=self.acc_dtype)
                self.cell_top[lo:hi, j] = acc
                prev = g - n

    # -- blocks of genes -----------------------------------------------------------
    def _genes(self, block):
        X = block.X
        lo, hi = block.lo, block.hi
        n = self.m.nrows
        indptr = np.asarray(X.indptr, dtype=np.int64)
        s, e = int(indptr[0]), int(indptr[-1])
        data = X.data[s:e]
        rows = np.asarray(X.indices[s:e])
        starts = indptr[:-1] - s
        lengths = np.diff(indptr)
        zero = data == 0
        nnz = lengths
        self.cell_nnz += np.bincount(rows, minlength=n)
        if zero.any():
            nnz = lengths - _row_sums(zero, starts, lengths, np.int64)
            self.cell_nnz -= np.bincount(rows[zero], minlength=n)
        self.gene_nnz[lo:hi] = nnz
        self.gene_total[lo:hi] = _row_sums(data, starts, lengths, self.acc_dtype)
        self.cell_total += _col_sums(rows, data, n, self.acc_dtype)
        for q, mask in enumerate(self.masks):
            genes = np.repeat(mask[lo:hi], lengths)
            self.cell_qc[q] += _col_sums(rows[genes], data[genes], n, self.acc_dtype)
        if self.kmax:
            self._merge_best(data, rows)

    def _merge_best(self, data, rows):
        """Keep each cell's kmax largest stored values over the blocks read so far."""
        n, k = self.m.nrows, self.kmax
        if self.best is None:
            self.best = np.full((n, k), -np.inf, dtype=np.float64)
            self.stored = np.zeros(n, dtype=np.int64)
            self.positive = np.zeros(n, dtype=np.int64)
        order = np.argsort(rows, kind="stable")
        rows = rows[order]
        values = data[order]
        lengths = np.bincount(rows, minlength=n)
        self.stored += lengths
        self.positive += np.bincount(rows[values > 0], minlength=n)
        ends = np.cumsum(lengths)
        # A run of cells at a time, so that the padded table stays about a block.
        width = max(int(lengths.max()) if n else 0, 1)
        step = max(1, QC_BLOCK_ENTRIES // (width + k))
        for a in range(0, n, step):
            b = min(a + step, n)
            lo = int(ends[a - 1]) if a else 0
            hi = int(ends[b - 1])
            if hi == lo:
                continue
            run = lengths[a:b]
            w = int(run.max())
            pad = np.full((b - a, k + w), -np.inf, dtype=np.float64)
            pad[:, :k] = self.best[a:b]
            cell = np.repeat(np.arange(b - a), run)
            col = np.arange(hi - lo) - np.repeat(ends[a:b] - run - lo, run)
            pad[cell, k + col] = values[lo:hi]
            self.best[a:b] = np.partition(pad, w, axis=1)[:, w:]

    def _finish_best(self):
        best = -np.sort(-self.best, axis=1)          # descending
        best[best == -np.inf] = 0                     # padding, never taken
        cum = np.zeros((best.shape[0], best.shape[1] + 1), dtype=np.float64)
        np.cumsum(best, axis=1, out=cum[:, 1:])
        implicit = self.m.ncols - self.stored
        for j, n in enumerate(self.ns):
            take = _take_count(n, self.positive, self.stored, implicit)
            self.cell_top[:, j] = np.take_along_axis(cum, take[:, None], axis=1)[:, 0]

    # -- the frames ------------------------------------------------------------------
    def frames(self, obs_names, var_names, expr, var_type, qc_vars, log1p):
        m = self.m
        out_dtype = np.int64 if self.integer else m.dtype
        total = self.cell_total.astype(out_dtype)
        import pandas as pd

        obs = pd.DataFrame(index=obs_names)
        n_genes = f"n_{var_type}_by_{expr}"
        obs[n_genes] = self.cell_nnz.astype(_count_dtype(m, cells=True))
        if log1p:
            obs[f"log1p_{n_genes}"] = np.log1p(obs[n_genes])
        obs[f"total_{expr}"] = total
        if log1p:
            obs[f"log1p_total_{expr}"] = np.log1p(total)
        if True:
            for j, n in enumerate(self.ns):
                # scanpy divides the (float64) top sums by the totals in the
                # matrix's dtype.
                share = self.cell_top[:, j].astype(np.float64) / total
                obs[f"pct_{expr}_in_top_{n}_{var_type}"] = share * 100
            for q, name in enumerate(qc_vars):
                qc_total = self.cell_qc[q].astype(out_dtype)
                obs[f"total_{expr}_{name}"] = qc_total
                if log1p:
                    obs[f"log1p_total_{expr}_{name}"] = np.log1p(qc_total)
                obs[f"pct_{expr}_{name}"] = qc_total / total * 100
        var = pd.DataFrame(index=var_names)
        n_cells = f"n_cells_by_{expr}"
        gene_total = self.gene_total.astype(out_dtype)
        var[n_cells] = self.gene_nnz.astype(_count_dtype(m, cells=False))
        var[f"mean_{expr}"] = gene_total / m.nrows
        if log1p:
            var[f"log1p_mean_{expr}"] = np.log1p(var[f"mean_{expr}"])
        var[f"pct_dropout_by_{expr}"] = (1 - var[n_cells] / m.nrows) * 100
        var[f"total_{expr}"] = gene_total
        if log1p:
            var[f"log1p_total_{expr}"] = np.log1p(gene_total)
        return obs, var


def _count_dtype(m, *, cells: bool):
    """scanpy's dtype of the stored-value counts: a sparse matrix's counts along its
    major axis come from its offsets (their dtype), the others are int64 (a Dask
    array's too: scanpy's depends on how its chunks concatenate)."""
    if m.kind not in ("csr", "csc"):
        return np.int64
    major_is_cells = m.kind == "csr"
    return m.X.indptr.dtype if major_is_cells == cells else np.int64


# -- vectorised pieces --------------------------------------------------------------


def _row_sums(values, starts, lengths, dtype):
    """Sums of the runs values[starts[i]:starts[i] + lengths[i]] (empty runs: 0)."""
    out = np.zeros(lengths.size, dtype=dtype)
    full = lengths > 0
    if values.size and full.any():
        out[full] = np.add.reduceat(values, starts[full], dtype=dtype)
    return out


def _col_sums(indices, values, n, dtype):
    """Sums of values by index; integers are summed in float64 (bincount's
    weights), exact below 2**53, and given back as int64."""
    sums = np.bincount(indices, weights=values, minlength=n)
    return sums if np.dtype(dtype).kind == "f" else np.rint(sums).astype(dtype)


def _take_count(n, positive, stored, implicit):
    """How many of a cell's stored values, largest first, add up to the sum of its n
    largest values of all (implicit zeros included): the positive ones first, then
    zeros, which add nothing, then the negative ones once the zeros run out."""
    return np.minimum(np.maximum(np.minimum(n, positive), n - implicit), stored)


def _top_sums(data, starts, lengths, ncols, ns, dtype):
    """(cells, len(ns)) sums of each cell's ns largest values for a CSR block, and
    the cells' totals."""
    ncells = lengths.size
    if data.size == 0:
        return np.zeros((ncells, ns.size), dtype=dtype), np.zeros(ncells, dtype=dtype)
    values = _sorted_within_rows(data, lengths).astype(dtype)
    if values.min() >= 0:
        # The largest n of a cell are its first n stored values (or all of them).
        takes = [np.minimum(int(n), lengths) for n in ns]
    else:
        positive = _row_sums(values > 0, starts, lengths, np.int64)
        takes = [_take_count(int(n), positive, lengths, ncols - lengths) for n in ns]
    # One reduceat over the cuts start, start + take_1, ..., start + take_k of every
    # cell: the pieces between them add up to the top sums and, with the rest of the
    # cell, to its total.
    cuts = np.stack([starts] + [starts + t for t in takes], axis=1)
    pieces = np.add.reduceat(np.append(values, values.dtype.type(0)), cuts.ravel())
    pieces = pieces.reshape(ncells, ns.size + 1)
    # reduceat gives the value at a cut, not 0, where a piece is empty.
    ends = np.concatenate([cuts[:, 1:], (starts + lengths)[:, None]], axis=1)
    pieces[ends == cuts] = 0
    top = np.cumsum(pieces[:, :-1], axis=1)
    return top, top[:, -1] + pieces[:, -1]


def _sorted_within_rows(data, lengths):
    """The values of a CSR block, each row's values in descending order."""
    if data.dtype == np.float32 or data.dtype == np.int32:
        # One sort of 64-bit keys: the row above, the value's bits mapped to an
        # unsigned order below, inverted for descending values.
        bits = data.view(np.uint32)
        if data.dtype == np.int32:
            low = bits ^ np.uint32(0x80000000)
        elif data.min() >= 0:
            low = bits.copy()                   # non-negative floats: bits are ordered
        else:
            neg = (bits >> np.uint32(31)).astype(bool)
            low = np.where(neg, ~bits, bits | np.uint32(0x80000000))
        np.invert(low, out=low)
        key = np.repeat(np.arange(lengths.size, dtype=np.uint64) << np.uint64(32), lengths)
        np.bitwise_or(key, low, out=key)
        del low
        key.sort()
        low = key.astype(np.uint32)
        del key
        np.invert(low, out=low)
        if data.dtype == np.int32:
            return (low ^ np.uint32(0x80000000)).view(np.int32)
        if data.min() >= 0:
            return low.view(np.float32)
        neg = ~(low >> np.uint32(31)).astype(bool)
        return np.where(neg, ~low, low & np.uint32(0x7FFFFFFF)).view(np.float32)
    # Other dtypes: one sort by row, then by value descending.
    rows = np.repeat(np.arange(lengths.size), lengths)
    return data[np.lexsort((-data.astype(np.float64), rows))]


class _bar_state:
    def __init__(self, bar, total):
        self.bar, self.total, self.count = bar, total, 0

    def step(self):
        self.count += 1
        self.bar(min(self.count, self.total), self.total)

    def done(self):
        if self.count < self.total:
            self.bar(self.total, self.total)


def _bar(m, progress):
    """A bar over the blocks of an on-disk matrix; nothing for other kinds."""
    if not progress or m.kind != "ondisk":
        return None
    from ..io._ondisk import _progress, _spans

    X = m.X
    nmajor = m.nrows if X.format == "csr" else m.ncols
    total = sum(1 for _ in _spans(X._offsets(), np.arange(nmajor), QC_BLOCK_ENTRIES))
    return _bar_state(_progress(progress, "qc metrics"), total)
