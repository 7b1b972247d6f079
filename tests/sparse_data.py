"""Random sparse matrices with the awkward parts real data has.

The one home of the random CSC/CSR generator of the Python suites (the C++
suites have the same generator in tests/cpp/sparse_data.hpp).
"""

import numpy as np


def random_csc(ncells, ngenes, density, dtype=np.float64, seed=0, explicit_zeros=True,
               unsorted=True, duplicates=False):
    """CSC arrays (data, indices, indptr) and the dense float64 equivalent.

    Counts-like values, some explicitly stored zeros, and row indices in random
    order inside each column. With duplicates, about a fifth of the stored
    entries are stored a second time in their column, with another value, at
    another place in it; the dense equivalent holds their sum (what SciPy's
    todense gives).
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
        vals = dense[rows, j]
        if duplicates and rows.size:
            again = rows[rng.random(rows.size) < 0.2]
            rows = np.concatenate([rows, again])
            vals = np.concatenate([vals, rng.poisson(2.0, size=again.size).astype(float)])
        if unsorted or duplicates:
            order = np.argsort(rows, kind="stable")
            if unsorted:
                order = np.arange(rows.size)
                rng.shuffle(order)
            rows, vals = rows[order], vals[order]
        indices.extend(rows)
        data.extend(vals)
        indptr.append(len(indices))
    data = np.asarray(data, dtype=dtype)
    indices = np.asarray(indices, dtype=np.int64)
    indptr = np.asarray(indptr, dtype=np.int64)
    # The dense form of exactly the stored values (rounded to dtype).
    ref = np.zeros((ncells, ngenes))
    cols = np.repeat(np.arange(ngenes), np.diff(indptr))
    np.add.at(ref, (indices, cols), data.astype(np.float64))
    return data, indices, indptr, ref


def random_csr(ncells, ngenes, density, dtype=np.float64, seed=0, index_dtype=np.int64,
               **options):
    """CSR (cell-major) arrays (data, indices, indptr) of a random ncells x
    ngenes matrix, and its dense float64 equivalent: random_csc of the
    transpose, read by rows, so the same awkward parts (explicit zeros and,
    with unsorted, column indices in random order inside each row). Takes
    random_csc's options; index arrays come as index_dtype."""
    data, indices, indptr, dense_t = random_csc(ngenes, ncells, density, dtype, seed, **options)
    return (data, indices.astype(index_dtype), indptr.astype(index_dtype),
            np.ascontiguousarray(dense_t.T))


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
