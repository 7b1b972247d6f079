"""Readers of single-cell count matrices. Each returns an AnnData of cells x genes,
laid out as scanpy's reader of the same name lays it out:

- :func:`read_10x_mtx`: a 10x matrix folder (matrix.mtx, features.tsv, barcodes.tsv);
- :func:`read_10x_h5`: a Cell Ranger .h5 file;
- :func:`read_mtx`: a Matrix Market file, with a cell table for ``obs``;
- :func:`read_h5ad`: anndata's .h5ad file;
- :func:`read_zarr`: anndata's Zarr store, ``X`` left on disk
  (:class:`ZarrCSRMatrix` / :class:`ZarrCSCMatrix`) and streamed by korva's
  statistics; :func:`open_zarr_matrix` opens any sparse matrix of a store so.

A file a reader cannot use raises :class:`InputError` (a ValueError) whose
message says what is wrong in one line. An on-disk matrix that cannot be
decoded raises :class:`ZarrError` (a ValueError) while it streams.
"""

from .._native import ZarrError
from ._cellranger import read_10x_h5
from ._files import InputError
from ._h5ad import read_h5ad
from ._mtx import read_10x_mtx, read_mtx
from ._ondisk import (
    DEFAULT_BLOCK_NNZ,
    NotCountsError,
    ProgressBar,
    ZarrCSCMatrix,
    ZarrCSRMatrix,
    open_zarr_matrix,
    read_zarr,
)

__all__ = [
    "read_10x_mtx",
    "read_10x_h5",
    "read_mtx",
    "read_h5ad",
    "read_zarr",
    "open_zarr_matrix",
    "ZarrCSRMatrix",
    "ZarrCSCMatrix",
    "NotCountsError",
    "ProgressBar",
    "DEFAULT_BLOCK_NNZ",
    "InputError",
    "ZarrError",
]
