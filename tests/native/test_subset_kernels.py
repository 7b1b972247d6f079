"""csr_subset_columns and csr_subset_rows against SciPy's own fancy indexing: the
same bytes of every value (NaN payloads, -0.0, explicit zeros, duplicates,
unsorted rows, empty rows), the index arrays at the input's width, for masks that
keep some, all or none, on CSR and (through the transpose) CSC matrices; the same
bits for every thread count; every error; malformed arrays raise, never crash."""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp

from korva import _native

DTYPES = [np.float32, np.float64, np.int64, np.int8, np.uint16, np.bool_, np.complex128,
          np.longdouble]


def _arrays(nrows, ncols, dtype, index_dtype, seed):
    """CSR arrays: rows of 0 to 12 entries (some empty), columns drawn with
    repeats and in no order, values of both signs with zeros, -0.0 and NaN."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, 13, nrows) * (rng.random(nrows) > 0.2)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index_dtype)
    nnz = int(indptr[-1])
    indices = rng.integers(0, max(ncols, 1), nnz).astype(index_dtype) if ncols else \
        np.zeros(0, index_dtype)
    if ncols == 0:
        indptr[:] = 0
        nnz = 0
    raw = rng.normal(0, 50, nnz)
    raw[::5] = 0
    if np.dtype(dtype).kind in "fc":
        values = raw.astype(dtype)
        values[1::9] = -0.0
        values[2::11] = np.nan
        if np.dtype(dtype).kind == "c":
            values += 1j * rng.normal(size=nnz)
    else:
        values = raw.astype(np.int64).astype(dtype)
    return values, indices, indptr


def _masks(n, seed):
    rng = np.random.default_rng(seed)
    return {"some": rng.random(n) < 0.5, "all": np.ones(n, bool), "none": np.zeros(n, bool)}


def _same_bytes(got, want):
    """The same bytes of every value; of an x87 long double, its 10 bytes (SciPy
    copies those and leaves the padding as the allocation had it)."""
    assert got.dtype == want.dtype and got.shape == want.shape
    width = 10 if got.dtype == np.longdouble and got.dtype.itemsize == 16 else got.itemsize
    g, w = (a.view(np.uint8).reshape(-1, got.itemsize)[:, :width] for a in (got, want))
    np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(90, 300), (1, 5), (2049, 40), (0, 7), (6, 0)])
def test_subsets_are_scipys_bytes(shape, dtype, index_dtype):
    nrows, ncols = shape
    values, indices, indptr = _arrays(nrows, ncols, dtype, index_dtype, seed=nrows + ncols)
    # SciPy indexes without summing duplicates or sorting when the flags say nothing.
    X = sp.csr_matrix((values, indices, indptr), shape=shape, copy=False)
    X.indices, X.indptr = indices, indptr       # int64 kept (the constructor narrows)
    for how, keep in _masks(ncols, 1).items():
        want = X[:, keep]
        runs = [_native.csr_subset_columns(values, indices, indptr, keep, n) for n in (1, 2, 3)]
        for data, idx, ptr in runs:
            _same_bytes(data, want.data)
            assert idx.dtype == ptr.dtype == index_dtype, how
            np.testing.assert_array_equal(idx, want.indices)
            np.testing.assert_array_equal(ptr, want.indptr)
    for how, keep in _masks(nrows, 2).items():
        want = X[keep]
        for n in (1, 2, 3):
            data, idx, ptr = _native.csr_subset_rows(values, indices, indptr, keep, n)
            _same_bytes(data, want.data)
            assert idx.dtype == ptr.dtype == index_dtype, how
            np.testing.assert_array_equal(idx, want.indices)
            np.testing.assert_array_equal(ptr, want.indptr)


@pytest.mark.parametrize("axis", [0, 1])
def test_csc_arrays_subset_the_other_axis(axis):
    """On a CSC matrix's arrays csr_subset_rows keeps columns, csr_subset_columns
    rows: SciPy's subset of that CSC matrix."""
    values, indices, indptr = _arrays(300, 90, np.float32, np.int32, seed=7)
    C = sp.csc_matrix((values, indices, indptr), shape=(90, 300), copy=False)
    keep = np.random.default_rng(3).random(C.shape[axis]) < 0.4
    want = C[keep] if axis == 0 else C[:, keep]
    kernel = _native.csr_subset_columns if axis == 0 else _native.csr_subset_rows
    data, idx, ptr = kernel(values, indices, indptr, keep)
    _same_bytes(data, want.data)
    np.testing.assert_array_equal(idx, want.indices)
    np.testing.assert_array_equal(ptr, want.indptr)


def test_thread_blocks_give_the_same_bits():
    """Rows of very different lengths over many threads, some keeping every entry
    (the whole-row copy) and some not: one result for every team size."""
    rng = np.random.default_rng(5)
    nrows, ncols = 5000, 400
    lengths = rng.integers(0, 300, nrows) * (rng.random(nrows) < 0.5)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    indices = rng.integers(0, ncols, indptr[-1]).astype(np.int64)
    keep = rng.random(ncols) < 0.97
    indices[indptr[1]:indptr[2]] = np.flatnonzero(keep)[0]     # a row that keeps everything
    values = rng.normal(size=indptr[-1])
    want = sp.csr_matrix((values, indices, indptr), shape=(nrows, ncols))[:, keep]
    for n in (1, 2, 3, 4, 7, 16):
        data, idx, ptr = _native.csr_subset_columns(values, indices, indptr, keep, n)
        _same_bytes(data, want.data)
        np.testing.assert_array_equal(idx, want.indices)
        np.testing.assert_array_equal(ptr, want.indptr)


def test_inputs_are_not_changed_and_strided_ones_are_read():
    values, indices, indptr = _arrays(50, 30, np.float64, np.int32, seed=9)
    keep = np.arange(30) % 3 != 0
    before = [a.copy() for a in (values, indices, indptr, keep)]
    want = _native.csr_subset_columns(values, indices, indptr, keep)
    for a, b in zip((values, indices, indptr, keep), before):
        np.testing.assert_array_equal(a, b)
    strided = np.repeat(values, 2)[::2]
    strided_keep = np.repeat(keep, 2)[::2]
    assert not strided.flags.c_contiguous and not strided_keep.flags.c_contiguous
    for a, b in zip(_native.csr_subset_columns(strided, indices, indptr, strided_keep), want):
        _same_bytes(a, b)


GOOD = dict(data=np.array([1.0, 2.0, 3.0]), indices=np.array([0, 2, 1]),
            indptr=np.array([0, 2, 3]), keep=np.array([True, False, True]))


@pytest.mark.parametrize("function, change, message", [
    ("both", dict(data=np.array(["a", "b", "c"], dtype=object)),
     "data must hold booleans or numbers, got dtype object"),
    ("both", dict(data=np.array(["a", "b", "c"])), "data must hold booleans or numbers, got "
                                                   "dtype <U1"),
    ("both", dict(data=np.ones((3, 1))), "data must be a 1-D array"),
    ("both", dict(data=np.ones(3, dtype=np.clongdouble)),
     "data's dtype complex256 has 32-byte elements (supported: 1, 2, 4, 8, 16)"),
    ("both", dict(indptr=np.zeros((1, 3), dtype=np.int64)),
     "indptr must be a 1-D integer array of length nrows+1"),
    ("both", dict(indptr=np.zeros(0, dtype=np.int64)),
     "indptr must be a 1-D integer array of length nrows+1"),
    ("both", dict(indices=np.array(["x", "y", "z"])),
     "indices must be an integer array (convertible to int64)"),
    ("both", dict(indices=np.zeros((3, 1), dtype=np.int64)), "indices must be a 1-D integer array"),
    ("both", dict(keep=np.array([1, 0, 1])), "keep must be a boolean array, got dtype int64"),
    ("both", dict(keep=np.ones((3, 1), bool)), "keep must be a 1-D boolean array"),
    ("both", dict(indptr=np.array([1, 2, 3])), "indptr[0] = 1 must be 0"),
    ("both", dict(indptr=np.array([0, 2, 1])),
     "indptr must not decrease: indptr[1] = 2 > indptr[2] = 1"),
    ("both", dict(indptr=np.array([0, 2, 4])), "data has 3 elements but indptr refers to 4 "
                                               "stored entries"),
    ("both", dict(indptr=np.array([0, 2, 4]), data=np.ones(4)),
     "indices has 3 elements but indptr refers to 4 stored entries"),
    ("columns", dict(indices=np.array([0, 3, 1])),
     "indices[1] = 3 is outside 0..len(keep)-1 (len(keep) = 3)"),
    ("columns", dict(indices=np.array([0, 2, -1], dtype=np.int32)),
     "indices[2] = -1 is outside 0..len(keep)-1 (len(keep) = 3)"),
    ("columns", dict(keep=np.array([True, False])),
     "indices[1] = 2 is outside 0..len(keep)-1 (len(keep) = 2)"),
    ("rows", dict(keep=np.array([True, False, True])),
     "keep has 3 elements but must have one per row (nrows = len(indptr) - 1 = 2)"),
])
def test_errors(function, change, message):
    kernels = {"columns": [_native.csr_subset_columns], "rows": [_native.csr_subset_rows],
               "both": [_native.csr_subset_columns, _native.csr_subset_rows]}[function]
    for kernel in kernels:
        kwargs = {**GOOD, **change}
        if kernel is _native.csr_subset_rows and "keep" not in change:
            kwargs["keep"] = np.array([True, False])
        with pytest.raises(RuntimeError) as err:
            kernel(**kwargs)
        assert message in str(err.value), kernel.__name__


@pytest.mark.no_sanitizer("a 2 GiB mask, allocated and never touched")
def test_more_columns_than_int32_indices_number():
    keep = np.zeros(2**31 + 1, dtype=bool)          # calloc'd: its pages are never touched
    with pytest.raises(RuntimeError, match="keep has 2147483649 elements, more columns than "
                                           "int32 indices can number"):
        _native.csr_subset_columns(np.ones(1), np.zeros(1, np.int32),
                                   np.array([0, 1], np.int32), keep)


def _reference(values, indices, indptr, keep, columns):
    """The subset entry by entry, in Python."""
    new_column = np.cumsum(keep) - 1
    data, idx, ptr = [], [], [0]
    for r in range(indptr.size - 1):
        if not columns and not keep[r]:
            continue
        for k in range(indptr[r], indptr[r + 1]):
            if columns and not keep[indices[k]]:
                continue
            data.append(values[k])
            idx.append(new_column[indices[k]] if columns else indices[k])
        ptr.append(len(data))
    return np.array(data, values.dtype), np.array(idx, indices.dtype), np.array(ptr)


def test_malformed_arrays_raise_and_never_crash():
    """One element of indptr or indices set to an arbitrary value, many times over:
    either an error or the subset of the arrays as they now are (csr_subset_rows
    copies indices without reading them)."""
    rng = np.random.default_rng(11)
    values, indices, indptr = _arrays(40, 25, np.float64, np.int64, seed=4)
    keep_cols, keep_rows = rng.random(25) < 0.5, rng.random(40) < 0.5
    outcomes = {"raised": 0, "equal": 0}
    for trial in range(300):
        ix, ptr = indices.copy(), indptr.copy()
        target = ptr if trial % 2 else ix
        target[rng.integers(target.size)] = rng.choice([-2**40, -1, 0, 7, 24, 25, 10**6, 2**40])
        for kernel, keep, columns in ((_native.csr_subset_columns, keep_cols, True),
                                      (_native.csr_subset_rows, keep_rows, False)):
            try:
                got = kernel(values, ix, ptr, keep)
            except RuntimeError:
                outcomes["raised"] += 1
                continue
            for a, b in zip(got, _reference(values, ix, ptr, keep, columns)):
                np.testing.assert_array_equal(a, b)
            outcomes["equal"] += 1
    assert min(outcomes.values()) > 50, outcomes
