"""korva: single-cell expression analysis on sparse cells-by-genes matrices.

The scanpy-style API works on AnnData or bare matrices:

- :mod:`korva.pp`: ``highly_variable_genes``;
- :mod:`korva.tl`: ``rank_genes_groups``, ``rank_two_groups``, ``viewer_order``;
- :mod:`korva.get`: ``aggregate``.

The compute kernels live in the native module :mod:`korva._accel`.
"""

from importlib.metadata import version as _version

from . import _accel, get, pp, tl

__all__ = ["_accel", "get", "pp", "tl", "read_zarr"]
# pyproject.toml is the one place the version is written.
__version__ = _version("korva")


def read_zarr(path, **kwargs):
    """An AnnData from anndata's Zarr store whose ``X`` stays on disk and
    streams (see :mod:`korva.ondisk`)."""
    from .ondisk import read_zarr as _read_zarr

    return _read_zarr(path, **kwargs)
