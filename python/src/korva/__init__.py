"""korva: single-cell expression analysis on sparse cells-by-genes matrices.

The compute kernels live in the native module :mod:`korva._accel`.
"""

from importlib.metadata import version as _version

from . import _accel

__all__ = ["_accel"]
# pyproject.toml is the one place the version is written.
__version__ = _version("korva")
