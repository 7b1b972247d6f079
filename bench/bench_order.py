"""viewer_cell_order against the NumPy route: a vectorised Hilbert key and np.lexsort."""

from __future__ import annotations

import numpy as np

from common import compare, shared_embedding, shared_groups
from korva import _accel


# The timed peer route, kept here as a user would write it (the tests'
# reference, tests/references.py, also takes zero cells and all-NaN columns).
def numpy_hilbert_keys(xy: np.ndarray, n: int) -> np.ndarray:
    """Hilbert key of each (x, y) row on an n x n grid over the bounding box."""
    cells = []
    for v in (xy[:, 0], xy[:, 1]):
        lo, hi = min(1e300, np.nanmin(v)), max(-1e300, np.nanmax(v))
        extent = hi - lo if hi != lo else 1.0
        g = np.floor(((v - lo) / extent) * float(n - 1))
        cells.append(np.clip(np.nan_to_num(g, nan=0.0), 0, n - 1).astype(np.int64))
    x, y = cells
    d = np.zeros(len(xy), dtype=np.int64)
    s = n // 2
    while s > 0:
        rx = (x & s) != 0
        ry = (y & s) != 0
        d += np.int64(s) * s * ((3 * rx.astype(np.int64)) ^ ry.astype(np.int64))
        rotate = ~ry
        flip = rotate & rx
        x = np.where(flip, n - 1 - x, x)
        y = np.where(flip, n - 1 - y, y)
        x, y = np.where(rotate, y, x), np.where(rotate, x, y)
        s //= 2
    return d


def numpy_cell_order(code: np.ndarray, emb: np.ndarray, grid: int) -> np.ndarray:
    idx = np.arange(len(code))
    perm = np.lexsort((idx, numpy_hilbert_keys(emb[:, :2], grid), code))
    pos = np.empty(len(code), dtype=np.int64)
    pos[perm] = idx
    return pos


def run(smoke: bool = False):
    repeat = 1 if smoke else 5
    # The shared data set's cells: their groups and the embedding in which the
    # groups are clusters (a UMAP-like layout).
    code, _ = shared_groups(smoke)
    emb = shared_embedding(smoke)

    expected = numpy_cell_order(code, emb, 1024)
    got = _accel.viewer_cell_order(code, emb)
    if not np.array_equal(got, expected):
        raise AssertionError("viewer_cell_order differs from the NumPy route")

    return [compare("viewer_cell_order", "groups and a 2-D embedding",
                    lambda t: _accel.viewer_cell_order(code, emb, 1024),
                    "numpy hilbert + lexsort", lambda: numpy_cell_order(code, emb, 1024),
                    threads=(1,), repeat=repeat, size=f"{code.size:,} cells")]
