"""korva: single-cell expression analysis on sparse cells-by-genes matrices.

The scanpy-style API works on AnnData or bare matrices:

- :mod:`korva.pp`: ``highly_variable_genes``, ``calculate_qc_metrics``,
  ``normalize_total``, ``log1p``;
- :mod:`korva.tl`: ``rank_genes_groups``, ``rank_two_groups``, ``viewer_order``;
- :mod:`korva.get`: ``aggregate``;
- :mod:`korva.io`: ``read_zarr`` (also :func:`korva.read_zarr`), an AnnData whose
  ``X`` stays on disk and streams, and ``open_zarr_matrix``.

Out-of-core statistics on Dask arrays are in :mod:`korva.dask` (imported on its
own). The compute kernels live in the native modules :mod:`korva._accel` and
:mod:`korva._native`.
"""

from importlib.metadata import version as _version

from . import get, io, pp, tl
from .io import read_zarr

__all__ = ["get", "io", "pp", "tl", "read_zarr"]
# pyproject.toml is the one place the version is written.
__version__ = _version("korva")
