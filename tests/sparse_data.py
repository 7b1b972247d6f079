"""Random sparse matrices with the awkward parts real data has."""

import numpy as np


def random_csc(ncells, ngenes, density, dtype=np.float64, seed=0, explicit_zeros=True,
               unsorted=True):
    """CSC arrays (data, indices, indptr) and the dense equivalent.

    Counts-like values, some explicitly stored zeros, and row indices in random
    order inside each column.
    """
    rng = np.random.default_rng(seed)
    dense = np.zeros((ncells, ngenes))
    mask = rng.random((ncells, ngenes)) < density
    dense[mask] = rng.poisson(3.0, size=mask.sum()) + rng.random(mask.sum())
    stored = mask.copy()
    if explicit_zeros and mask.any():
        zero_at = rng.random((ncells, ngenes)) < density / 4
        stored |= zero_at
        dense[zero_at & ~mask] = 0.0
    data, indices, indptr = [], [], [0]
    for j in range(ngenes):
        rows = np.flatnonzero(stored[:, j])
        if unsorted:
            rng.shuffle(rows)
        indices.extend(rows)
        data.extend(dense[rows, j])
        indptr.append(len(indices))
    return (np.asarray(data, dtype=dtype), np.asarray(indices, dtype=np.int64),
            np.asarray(indptr, dtype=np.int64), dense.astype(dtype).astype(np.float64))


#: Values at which a log1p lookup table for counts could go wrong: small
#: integers, both sides of every plausible table edge (1024, 2048, 4096),
#: fractions, signed zeros, negatives (-1 gives -inf, below it NaN), NaN,
#: infinities and huge values.
AWKWARD_VALUES = np.array(
    [0.0, -0.0, 1.0, 2.0, 3.0, 7.0, 0.5, 1.5, 2.25, 1e-300, 5e-324, -0.5, -1.0, -2.0,
     np.nan, np.inf, -np.inf, 1e300, 3e9, 2.0**53]
    + [float(k) for edge in (1024, 2048, 4096) for k in range(edge - 2, edge + 3)]
    + [edge - 0.5 for edge in (1024, 2048, 4096)])


def awkward_csc(nrows, ncols, seed=0, values=AWKWARD_VALUES, sorted_rows=False):
    """CSC arrays (data float64, indices int64, indptr int64) whose neighbouring
    columns differ wildly in length: empty, single-entry, full and random
    columns side by side, values drawn from ``values`` (mostly small counts)."""
    rng = np.random.default_rng(seed)
    data, indices, indptr = [], [], [0]
    for _ in range(ncols):
        kind = rng.integers(0, 5)
        n = [0, min(1, nrows), nrows][kind] if kind < 3 else int(rng.integers(0, nrows + 1))
        rows = rng.permutation(nrows)[:n]
        if sorted_rows:
            rows.sort()
        counts = rng.integers(0, 6, size=n).astype(np.float64)
        odd = rng.random(n) < 0.4
        counts[odd] = rng.choice(values, size=int(odd.sum()))
        indices.extend(rows)
        data.extend(counts)
        indptr.append(len(indices))
    return (np.asarray(data, dtype=np.float64), np.asarray(indices, dtype=np.int64),
            np.asarray(indptr, dtype=np.int64))
