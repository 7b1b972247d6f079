"""A cells x genes CSR matrix kept in a Zarr group the way anndata stores one
(arrays data, indices, indptr and the shape as an attribute), read back as a
Dask array of CSR row chunks. Shared by tests/test_dask.py and
bench/bench_dask.py; Dask worker processes import it by name or receive it by
value (see share_with_workers).
"""

from __future__ import annotations

import sys
from contextlib import contextmanager

import numpy as np


def write_zarr_csr(path, X, chunk_entries):
    """The CSR arrays of the SciPy matrix X as three Zarr arrays (int64
    offsets and indices) in a new group at path."""
    import zarr

    group = zarr.open_group(str(path), mode="w")
    group.attrs["shape"] = list(X.shape)
    for name, values in (("data", X.data), ("indices", X.indices.astype(np.int64)),
                         ("indptr", X.indptr.astype(np.int64))):
        arr = group.create_array(name, shape=values.shape, dtype=values.dtype,
                                 chunks=(chunk_entries,))
        arr[:] = values


def read_zarr_rows(path, start, stop):
    """Rows start..stop-1 of the stored matrix as a SciPy CSR matrix; reads
    only the stored entries of those rows."""
    import scipy.sparse as sp
    import zarr

    group = zarr.open_group(str(path), mode="r")
    ngenes = group.attrs["shape"][1]
    indptr = group["indptr"][start:stop + 1]
    a, b = int(indptr[0]), int(indptr[-1])
    return sp.csr_matrix((group["data"][a:b], group["indices"][a:b], indptr - a),
                         shape=(stop - start, ngenes))


def zarr_as_dask(path, shape, dtype, rows_per_chunk):
    """The stored matrix of the given shape as a Dask array whose chunks are
    the CSR blocks of rows_per_chunk rows (the last one shorter), each read
    when its task runs."""
    import dask
    import dask.array as da
    import scipy.sparse as sp

    ncells, ngenes = shape
    meta = sp.csr_matrix((0, ngenes), dtype=dtype)
    read = dask.delayed(read_zarr_rows, pure=True)
    return da.concatenate(
        [da.from_delayed(read(str(path), s, min(s + rows_per_chunk, ncells)),
                         shape=(min(s + rows_per_chunk, ncells) - s, ngenes),
                         dtype=dtype, meta=meta)
         for s in range(0, ncells, rows_per_chunk)], axis=0)


@contextmanager
def share_with_workers():
    """Sends this module's functions to worker processes by value, for
    workers that cannot import it (their sys.path need not hold tests/)."""
    import cloudpickle

    module = sys.modules[__name__]
    cloudpickle.register_pickle_by_value(module)
    try:
        yield
    finally:
        cloudpickle.unregister_pickle_by_value(module)
