"""korva: single-cell expression analysis on sparse cells-by-genes matrices.

The compute kernels live in the native module :mod:`korva._accel`.
"""

from . import _accel

__all__ = ["_accel"]
__version__ = "0.1.0"
