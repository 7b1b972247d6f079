"""Independent NumPy computations the suites check the kernels against.

Each is written from the definition of the result, not from the kernel's
loops, and is the one copy every test file imports.
"""

import numpy as np


# ---------------------------------------------------------------------------
# markers_one_vs_rest

def dense_markers(S, NE, nper, ncells):
    """(lfc, padj), each (ngenes, ngroups). The rest of each group is summed
    explicitly over the other groups (the kernel takes the grand total minus
    the group's own)."""
    S = np.asarray(S, dtype=np.float64)
    NE = np.asarray(NE, dtype=np.float64)
    nper = np.asarray(nper, dtype=np.float64).ravel()
    G, N = S.shape
    lfc = np.zeros((N, G))
    padj = np.ones((N, G))
    with np.errstate(all="ignore"):
        for g in range(G):
            rest = np.zeros(N)
            for h in range(G):
                if h != g:
                    rest += S[h]
            d = S[g] / max(1.0, nper[g]) - rest / max(1.0, float(ncells) - nper[g])
            lfc[:, g] = d
            p = np.exp(-np.abs(np.sqrt(1.0 + NE[g]) * d))
            padj[:, g] = np.where(p < 1e-12, 1e-12, np.minimum(p, 1.0))
    return lfc, padj


# ---------------------------------------------------------------------------
# viewer_cell_order: the Hilbert key vectorised in NumPy, then np.lexsort.

def np_grid_cells(v: np.ndarray, n: int) -> np.ndarray:
    """Grid column (0..n-1) of every coordinate: the bounding box spans the
    values below 1e300 and above -1e300 (infinities included), NaN goes to 0."""
    finite_or_inf = v[~np.isnan(v)]
    lo = min(1e300, finite_or_inf.min()) if finite_or_inf.size else 1e300
    hi = max(-1e300, finite_or_inf.max()) if finite_or_inf.size else -1e300
    extent = hi - lo
    if extent == 0:
        extent = 1.0
    with np.errstate(all="ignore"):
        scaled = np.floor(((v - lo) / extent) * float(n - 1))
    scaled = np.where(np.isnan(scaled), 0.0, scaled)
    return np.clip(scaled, 0, n - 1).astype(np.int64)


def np_hilbert_keys(xy: np.ndarray, n: int) -> np.ndarray:
    """Hilbert curve index of every (x, y) row on an n x n grid; 0 for n <= 1."""
    if n <= 1:
        return np.zeros(len(xy), dtype=np.int64)
    x = np_grid_cells(xy[:, 0], n)
    y = np_grid_cells(xy[:, 1], n)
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


def np_positions(code, emb=None, grid=1024) -> np.ndarray:
    """Display position of every cell: by int32 code, then Hilbert key of the
    first two embedding columns, then index."""
    code = np.asarray(code).astype(np.int32)
    idx = np.arange(len(code))
    if emb is None:
        perm = np.lexsort((idx, code))
    else:
        xy = np.asarray(emb, dtype=np.float64)[:, :2]
        perm = np.lexsort((idx, np_hilbert_keys(xy, grid), code))
    pos = np.empty(len(code), dtype=np.int64)
    pos[perm] = idx
    return pos


# ---------------------------------------------------------------------------
# scanpy as the reference

def scanpy_reference():
    """scanpy, whose 1.12 numbers the parity tests match: the calling module is
    skipped without it, or with an earlier release (the NumPy 1 line resolves
    scanpy 1.11)."""
    import importlib.metadata

    import pytest

    sc = pytest.importorskip("scanpy")
    release = tuple(int(p) for p in importlib.metadata.version("scanpy").split(".")[:2])
    if release < (1, 12):
        pytest.skip("scanpy 1.12 or later is the reference", allow_module_level=True)
    return sc
