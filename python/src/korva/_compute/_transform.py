"""The ``transform=`` option of the API's statistics: how the values of the matrix
are taken before the statistics are computed.

:func:`apply_transform` turns a resolved :class:`~korva._compute.Matrix` and the
caller's ``transform`` into (the matrix the statistics are computed on, whether
its kernels take log1p of the values on the fly).
"""

from __future__ import annotations

from ._counts import wants_log1p
from ._kinds import Matrix

__all__ = ["apply_transform"]


def apply_transform(m: Matrix, transform) -> tuple[Matrix, bool]:
    """(matrix, lognorm) for ``transform``: None takes the values as they are,
    ``"log1p"`` takes log1p of counts in the kernels."""
    return m, wants_log1p(transform)
