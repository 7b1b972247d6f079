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


def as_dask(X, chunks):
    """A Dask array whose chunks are the CSR row blocks of X with the given sizes."""
    import dask
    import dask.array as da
    import scipy.sparse as sp

    assert sum(chunks) == X.shape[0]
    ngenes = X.shape[1]
    meta = sp.csr_matrix((0, ngenes), dtype=X.dtype)
    blocks, start = [], 0
    for n in chunks:
        blocks.append(da.from_delayed(dask.delayed(X[start:start + n]), shape=(n, ngenes),
                                      dtype=X.dtype, meta=meta))
        start += n
    return da.concatenate(blocks, axis=0)
