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


def random_csr(ncells, ngenes, density, dtype=np.float64, seed=0, explicit_zeros=True,
               unsorted=True, index_dtype=np.int64):
    """CSR arrays (data, indices, indptr) of a cells x genes matrix and its dense form.

    The CSC arrays of the transposed matrix, so the same awkward parts: explicit
    zeros and, with ``unsorted``, column indices in random order inside each row.
    """
    data, indices, indptr, dense_t = random_csc(ngenes, ncells, density, dtype, seed,
                                                explicit_zeros, unsorted)
    return (data, indices.astype(index_dtype), indptr.astype(index_dtype),
            np.ascontiguousarray(dense_t.T))
