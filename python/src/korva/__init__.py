"""korva: single-cell expression analysis on sparse cells-by-genes matrices.

The compute kernels live in the native module :mod:`korva._accel`.
"""

from . import _accel

__all__ = ["_accel", "read_zarr"]


def read_zarr(path, **kwargs):
    """An AnnData from anndata's Zarr store whose ``X`` stays on disk and
    streams (see :mod:`korva.ondisk`)."""
    from .ondisk import read_zarr as _read_zarr

    return _read_zarr(path, **kwargs)
__version__ = "0.1.0"
