"""korva: single-cell expression analysis on sparse cells-by-genes matrices.

The scanpy-style API works on AnnData or bare matrices:

- :mod:`korva.pp`: ``filter_cells``, ``filter_genes``, ``highly_variable_genes``,
  ``calculate_qc_metrics``, ``normalize_total``, ``log1p``;
- :mod:`korva.tl`: ``leiden``, ``rank_genes_groups``, ``rank_two_groups``,
  ``viewer_order``;
- :mod:`korva.get`: ``aggregate``, ``rank_genes_groups_df``;
- :mod:`korva.io`: the readers; scanpy's ``read_10x_h5``, ``read_10x_mtx`` and
  ``read_h5ad`` are also :func:`korva.read_10x_h5`, ... as in scanpy, and
  ``read_zarr`` (also :func:`korva.read_zarr`) gives an AnnData whose ``X``
  stays on disk and streams.

Out-of-core statistics on Dask arrays are in :mod:`korva.dask` (imported on its
own). The compute kernels live in the native modules :mod:`korva._accel` and
:mod:`korva._native`.

An argument the API cannot use raises :class:`korva.ArgumentError`, a
``ValueError`` whose message names the argument and what to change (where
scanpy raises a ``TypeError`` or ``IndexError`` for it, the error is also one);
a file a reader cannot use raises :class:`korva.io.InputError`, also a
``ValueError``.
"""

from importlib.metadata import version as _version

from . import get, io, pp, tl
from ._errors import ArgumentError
from .io import read_10x_h5, read_10x_mtx, read_h5ad, read_zarr

__all__ = ["ArgumentError", "get", "io", "pp", "tl", "read_10x_h5", "read_10x_mtx",
           "read_h5ad", "read_zarr"]
# pyproject.toml is the one place the version is written.
__version__ = _version("korva")
