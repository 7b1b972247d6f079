"""Principal components (scanpy's ``pp.pca``) from the genes x genes covariance.

scanpy centres a sparse matrix implicitly inside ARPACK; here the covariance of
the selected genes is summed in float64, ``X^T X - n mu mu^T``, by a native
kernel that reads each cell's selected entries once (the cost grows with the
square of a cell's selected entries, not with the genes), and its top
eigenvectors project the cells: no cells x genes dense array is made, and every
matrix kind is read the way its layout allows (CSR and CSC in place, blocks of
cells for dense, Dask and on-disk CSR; pairs of chunks of genes for an on-disk
CSC store). The components are scanpy's
(sklearn's PCA) up to rounding: eigenvalues with divisor n - 1, each loading
vector's largest entry positive (sklearn's sign rule for PCA and TruncatedSVD).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Callable

import numpy as np

from .. import _native
from .._compute import is_anndata, resolve
from .._compute._kinds import BLOCK_ENTRIES, Matrix, as_matrix
from .._errors import ArgumentError

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["pca", "covariance_pca", "N_PCS"]

#: scanpy's settings.N_PCS: components computed when n_comps is not given.
N_PCS = 50
#: Genes per chunk of a gene-major matrix's covariance and projection.
CHUNK_GENES = 256
CHUNK_ENTRIES = 1 << 23
#: Up to this many genes the covariance is decomposed whole (LAPACK), which is
#: then as quick as Lanczos for the top components.
DENSE_EIGH_GENES = 1000
#: scanpy's solver names; every one gives the exact components here.
SVD_SOLVERS = (None, "arpack", "covariance_eigh", "auto", "full", "randomized", "tsqr",
               "lobpcg")

_EMPTY = object()


def _on_disk_by_genes(m: Matrix) -> bool:
    return m.kind == "ondisk" and m.X.format == "csc"


def _gene_chunks(m: Matrix, genes: np.ndarray) -> list[np.ndarray]:
    """Runs of ``genes`` of at most CHUNK_GENES genes and CHUNK_ENTRIES stored
    entries (a gene alone may hold more)."""
    entries = np.diff(np.asarray(m.X._offsets()))[genes]
    chunks, lo = [], 0
    while lo < genes.size:
        hi = lo + 1
        total = int(entries[lo])
        while hi < genes.size and hi - lo < CHUNK_GENES and total + entries[hi] <= CHUNK_ENTRIES:
            total += int(entries[hi])
            hi += 1
        chunks.append(genes[lo:hi])
        lo = hi
    return chunks


def _csr_blocks(m: Matrix):
    """(the cells' CSR blocks in order, how many): views of an in-memory CSR
    matrix, the rows of a dense block's nonzero values, a Dask or on-disk
    matrix read a block at a time."""
    import scipy.sparse as sp

    if m.kind == "csr":
        return [m.X], 1
    if m.kind == "dense":
        blocks = list(m.blocks(BLOCK_ENTRIES))
        return (sp.csr_matrix(b.X) for b in blocks), len(blocks)
    if m.kind == "dask":
        nblocks = len(m.X.chunks[0])
    else:
        from ..io._ondisk import _spans

        nblocks = sum(1 for _ in _spans(m.X._offsets(), np.arange(m.nrows), BLOCK_ENTRIES))
    return (sp.csr_matrix(b.X) for b in m.blocks(BLOCK_ENTRIES)), nblocks


def _sorted_csc(m: Matrix, genes: np.ndarray):
    """(data, indices, indptr, genes) of an in-memory CSC matrix whose selected
    columns the kernels read: the matrix itself when its rows are sorted, else
    the canonical copy of the selected columns (then ``genes`` renumbered)."""
    X = m.X
    if X.has_sorted_indices:
        return X.data, X.indices, X.indptr, genes
    data, indices, indptr = m.gene_columns(genes)
    return data, indices, indptr, np.arange(genes.size)


def _components(m: Matrix, n_comps: int, genes: np.ndarray | None, *, zero_center: bool,
                n_threads: int = 0, progress: Callable[[int, int], None] | None = None):
    """(cells x n_comps float64 scores, genes x n_comps loadings, eigenvalues of the
    covariance (divisor n - 1), trace of the covariance, column means) of the
    columns ``genes`` (all when None) of ``m``; without ``zero_center`` the
    eigenvectors are those of the uncentred X^T X (a truncated SVD) and the scores
    are not centred.

    X^T X is summed in float64 by the native Gram kernels, each element over the
    cells in order (the same bits for every thread count and, with the values
    the same, for every matrix kind but an on-disk CSC store, which pairs chunks
    of genes through SciPy's products)."""
    import scipy.sparse as sp

    ncells = m.nrows
    genes = (np.arange(m.ncols) if genes is None else np.asarray(genes, dtype=np.int64))
    ngenes = genes.size
    gram = np.zeros((ngenes, ngenes))
    sums = np.zeros(ngenes)
    done = 0

    def tick(total: int) -> None:
        nonlocal done
        done += 1
        if progress:
            progress(done, total)

    if _on_disk_by_genes(m):
        chunks = _gene_chunks(m, genes)
        starts = np.cumsum([0] + [c.size for c in chunks])
        nsteps = len(chunks) * (len(chunks) + 1) // 2 + len(chunks)

        def chunk(k: int):
            data, indices, indptr = m.gene_columns(chunks[k])
            return sp.csc_matrix((data.astype(np.float64), indices, indptr),
                                 shape=(ncells, chunks[k].size))

        for i in range(len(chunks)):
            left = chunk(i)
            sums[starts[i]:starts[i + 1]] = np.asarray(left.sum(axis=0)).ravel()
            left_t = left.T.tocsr()
            for j in range(i, len(chunks)):
                right = left if j == i else chunk(j)
                gram[starts[i]:starts[i + 1], starts[j]:starts[j + 1]] = \
                    (left_t @ right).toarray()
                tick(nsteps)
            del left, left_t
    elif m.kind == "csc":
        nsteps = 2
        data, indices, indptr, columns = _sorted_csc(m, genes)
        _native.csc_gram(data, indices, indptr, ncells, columns, gram, sums, n_threads)
        tick(nsteps)
    else:
        blocks, nblocks = _csr_blocks(m)
        nsteps = 2 * nblocks
        for b in blocks:
            _native.csr_gram(b.data, b.indices, b.indptr, m.ncols, genes, gram, sums,
                             n_threads)
            tick(nsteps)
    # Only the upper triangle was summed.
    gram = np.triu(gram)
    gram += np.triu(gram, 1).T
    mean = sums / ncells
    centred = gram - ncells * np.outer(mean, mean)
    cov = centred / max(ncells - 1, 1)
    target = cov if zero_center else gram
    del gram
    if n_comps < ngenes - 1 and ngenes > DENSE_EIGH_GENES:
        from scipy.sparse.linalg import eigsh

        # Only the top eigenpairs (Lanczos, from a fixed start): several times
        # quicker than the full decomposition of a few thousand genes.
        values, vectors = eigsh(target, k=n_comps, which="LA", v0=np.ones(ngenes))
    else:
        values, vectors = np.linalg.eigh(target)
    top = np.argsort(values)[::-1][:n_comps]
    values, vectors = np.maximum(values[top], 0.0), vectors[:, top]
    vectors *= np.sign(vectors[np.argmax(np.abs(vectors), axis=0), np.arange(n_comps)])
    vectors = np.ascontiguousarray(vectors)
    if _on_disk_by_genes(m):
        scores = np.zeros((ncells, n_comps))
        for k in range(len(chunks)):
            scores += chunk(k) @ vectors[starts[k]:starts[k + 1]]
            tick(nsteps)
    elif m.kind == "csc":
        scores = _native.csc_project(data, indices, indptr, ncells, columns, vectors,
                                     n_threads)
        tick(nsteps)
    else:
        scores = np.empty((ncells, n_comps))
        lo = 0
        for b in _csr_blocks(m)[0]:
            scores[lo:lo + b.shape[0]] = _native.csr_project(
                b.data, b.indices, b.indptr, m.ncols, genes, vectors, n_threads)
            lo += b.shape[0]
            tick(nsteps)
    if zero_center:
        scores -= mean @ vectors
    return scores, vectors, values, float(np.trace(cov)), mean


def covariance_pca(X, n_comps: int, genes: np.ndarray | None = None, *, n_threads: int = 0,
                   progress: Callable[[int, int], None] | None = None):
    """(cells x n_comps float32 scores, genes x n_comps loadings, eigenvalues,
    total variance) of the columns ``genes`` (default: all) of the cells x genes
    matrix ``X`` (any kind korva reads), centred; ``n_comps`` is capped at the
    genes and the cells - 1. Memory beyond ``X``: the covariance, the scores and
    a block (two chunks of genes for a gene-major matrix)."""
    m = as_matrix(X)
    ngenes = m.ncols if genes is None else np.asarray(genes).size
    n_comps = int(min(n_comps, ngenes, max(m.nrows - 1, 1)))
    scores, vectors, values, total, _ = _components(
        m, n_comps, None if genes is None else np.asarray(genes), zero_center=True,
        n_threads=n_threads, progress=progress)
    return scores.astype(np.float32), vectors, values, total


def _mask(adata, mask_var, use_highly_variable) -> tuple[str | None, np.ndarray | None]:
    """(the mask's name as scanpy records it, the boolean mask or None): scanpy's
    rules, the column ``highly_variable`` by default when present."""
    import warnings

    if use_highly_variable is not None:
        hint = ('use_highly_variable=True can be called through mask_var="highly_variable", '
                "use_highly_variable=False through mask_var=None")
        warnings.warn(f"Argument `use_highly_variable` is deprecated, consider using the "
                      f"mask argument. {hint}", FutureWarning, stacklevel=3)
        if mask_var is not _EMPTY:
            raise ArgumentError(f"use_highly_variable and mask_var are incompatible; {hint}")
    if use_highly_variable or (use_highly_variable is None and mask_var is _EMPTY
                               and adata is not None
                               and "highly_variable" in adata.var.columns):
        mask_var = "highly_variable"
    if mask_var is _EMPTY or mask_var is None:
        return None, None
    nvars = adata.n_vars if adata is not None else None
    if isinstance(mask_var, str):
        if adata is None:
            raise ArgumentError(f"mask_var={mask_var!r} names a column of adata.var; a bare "
                                "matrix takes a boolean array (one per gene)")
        if mask_var not in adata.var.columns:
            raise ArgumentError(f"mask_var={mask_var!r} is not a column of adata.var; run "
                                "pp.highly_variable_genes first or pass mask_var=None")
        mask = adata.var[mask_var].to_numpy()
        name = mask_var
    else:
        mask = np.asarray(mask_var)
        name = mask_var  # scanpy records the array it was given
    if mask.dtype != bool or mask.ndim != 1 or (nvars is not None and mask.size != nvars):
        raise ArgumentError(f"mask_var must be a boolean mask of the genes (one per gene"
                            f"{'' if nvars is None else f', {nvars}'}), got dtype "
                            f"{mask.dtype} and shape {mask.shape}")
    return name, mask


def pca(data, n_comps: int | None = None, *, layer: str | None = None,
        zero_center: bool = True, svd_solver: str | None = None, chunked: bool = False,
        chunk_size: int | None = None, random_state=0, return_info: bool = False,
        mask_var=_EMPTY, use_highly_variable: bool | None = None, dtype="float32",
        key_added: str | None = None, copy: bool = False, n_threads: int = 0,
        progress: Callable[[int, int], None] | None = None):
    """Principal component analysis, as scanpy's ``pp.pca``.

    The components of the selected genes (``mask_var``; by default
    ``adata.var["highly_variable"]`` when that column exists), centred
    (``zero_center=True``) or not (a truncated SVD, scanpy's ``zero_center=False``),
    computed exactly from the float64 genes x genes covariance, whatever
    ``svd_solver``, ``chunked``, ``chunk_size`` and ``random_state`` say (they are
    taken for scanpy's signature: every solver scanpy offers approximates these
    components). Sparse matrices are never made dense.

    Parameters
    ----------
    data
        An AnnData, or a cells x genes matrix (SciPy CSR/CSC, NumPy, Dask array of
        CSR chunks, korva.read_zarr's on-disk matrix).
    n_comps
        Components; 50, or min(n_obs, n_vars) - 1 when that is smaller.
    layer
        ``adata.layers[layer]`` in place of ``adata.X``.
    zero_center
        Centre the genes (PCA); False: the truncated SVD of the values as given.
    return_info
        For a bare matrix: also return the loadings (n_comps x genes), the variance
        ratios and the variances.
    mask_var
        Boolean mask of the genes, or the name of a boolean column of ``adata.var``;
        None for every gene.
    use_highly_variable
        Deprecated in scanpy: ``mask_var="highly_variable"``.
    dtype
        dtype of the scores.
    key_added
        Store under ``obsm[key_added]``, ``varm[key_added]``, ``uns[key_added]`` in
        place of ``X_pca``, ``PCs``, ``pca``.
    copy
        Return a modified copy of the AnnData.
    n_threads
        Threads of the native products (0: OpenMP's default); the results are the
        same bits for every count.
    progress
        Called with (steps done, steps in all) as the matrix is read.

    Returns
    -------
    For an AnnData: None (a copy with ``copy=True``), having set ``obsm["X_pca"]``
    (cells x n_comps), ``varm["PCs"]`` (genes x n_comps, zeros for the genes outside
    the mask), ``uns["pca"]`` (``params``, ``variance``, ``variance_ratio``).
    For a matrix: the scores, or with ``return_info`` (scores, loadings,
    variance_ratio, variance).
    """
    if svd_solver not in SVD_SOLVERS:
        raise ArgumentError(f"svd_solver={svd_solver!r} is not one of scanpy's solvers "
                            f"{SVD_SOLVERS[1:]}; pass one of them or None")
    if chunked and layer is not None:
        raise ArgumentError("layer= and chunked=True cannot be used together (as in scanpy); "
                            "drop one of them")
    if chunked and chunk_size is not None and int(chunk_size) < 1:
        raise ArgumentError(f"chunk_size={chunk_size!r} must be a positive number of cells")
    adata = None
    if is_anndata(data):
        adata = data.copy() if copy else data
        m = resolve(adata, layer=layer)
    else:
        m = resolve(data, layer=layer)
    mask_name, mask = _mask(adata, mask_var, use_highly_variable)
    if mask is not None and mask.size != m.ncols:
        raise ArgumentError(f"mask_var has {mask.size} entries but the matrix has {m.ncols} "
                            "genes; pass one entry per gene")
    genes = None if mask is None else np.flatnonzero(mask)
    ngenes = m.ncols if genes is None else genes.size
    if ngenes == 0:
        raise ArgumentError("mask_var selects no gene; pass a mask with at least one gene "
                            "or mask_var=None")
    min_dim = min(ngenes, m.nrows)
    if n_comps is None:
        n_comps = min_dim - 1 if min_dim <= N_PCS else N_PCS
    if isinstance(n_comps, bool) or not isinstance(n_comps, (int, np.integer)):
        raise ArgumentError(f"n_comps must be an integer, got {n_comps!r}")
    if not 1 <= n_comps <= min_dim:
        raise ArgumentError(f"n_comps={n_comps} must be between 1 and min(n_obs, "
                            f"selected genes) = {min_dim}; pass a smaller n_comps")

    scores, vectors, values, total, mean = _components(m, int(n_comps), genes,
                                                        zero_center=zero_center,
                                                        n_threads=n_threads,
                                                        progress=progress)
    # scanpy's variances: sklearn's PCA gives the covariance's eigenvalues (n - 1);
    # its TruncatedSVD the variances of the scores (divisor n) over those of the genes.
    if zero_center:
        variance = values
        ratio = values / total if total > 0 else np.zeros_like(values)
    else:
        n = m.nrows
        variance = scores.var(axis=0)
        full = total * (n - 1) / n
        ratio = variance / full if full > 0 else np.zeros_like(variance)
    # sklearn computes in the matrix's float type (float64 for integers).
    out_dtype = m.dtype if m.dtype in (np.float32, np.float64) else np.dtype(np.float64)
    scores = scores.astype(dtype)
    vectors = vectors.astype(out_dtype)
    variance, ratio = variance.astype(out_dtype), ratio.astype(out_dtype)

    if adata is None:
        if return_info:
            return scores, vectors.T.copy(), ratio, variance
        return scores
    key_obsm, key_varm, key_uns = ("X_pca", "PCs", "pca") if key_added is None else \
        (key_added,) * 3
    adata.obsm[key_obsm] = scores
    if mask is not None:
        pcs = np.zeros((adata.n_vars, int(n_comps)))
        pcs[mask] = vectors
        adata.varm[key_varm] = pcs
    else:
        adata.varm[key_varm] = vectors
    params = dict(zero_center=zero_center, use_highly_variable=isinstance(mask_name, str)
                  and mask_name == "highly_variable",
                  mask_var=mask_name)
    if layer is not None:
        params["layer"] = layer
    adata.uns[key_uns] = dict(params=params, variance=variance, variance_ratio=ratio)
    return adata if copy else None
