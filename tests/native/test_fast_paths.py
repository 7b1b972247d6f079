"""The fast paths of the sparse kernels give exactly what the plain loops give.

The kernels sum several columns at once, take log1p of small counts from a
table, read int32 index arrays in place and write their results straight into
new arrays. None of that may change a bit: every result here is compared
with a plain Python loop (one column, one row at a time, storage order,
``math.log1p``, the library function the kernels use) on matrices whose
neighbouring columns differ wildly in length and whose values sit at and
around the table's edges, with int32 and int64 index arrays.
"""

from __future__ import annotations

import math
import tracemalloc

import numpy as np
import pytest

from korva import _accel, _native
from sparse_data import awkward_csc


def log1p(v):
    # math.log1p raises where the C function returns -inf or NaN.
    if v == -1.0:
        return -math.inf
    if v < -1.0 or math.isnan(v):
        return math.nan
    return math.log1p(v)


def assert_same(got, want):
    """Equal bit for bit, NaN matching NaN (which of two NaN operands a sum
    passes on is the compiler's choice, so a NaN's sign is no result)."""
    got, want = np.asarray(got), np.asarray(want, dtype=got.dtype)
    assert got.shape == want.shape
    nan = np.isnan(got)
    np.testing.assert_array_equal(nan, np.isnan(want))
    assert np.array_equal(got[~nan].view(np.uint64 if got.dtype.itemsize == 8 else np.uint32),
                          want[~nan].view(np.uint64 if got.dtype.itemsize == 8 else np.uint32))


def widths(indices, indptr):
    return [(indices, indptr), (indices.astype(np.int32), indptr.astype(np.int32))]


def cast(data, dtype):
    with np.errstate(over="ignore"):  # 1e300 becomes inf in float32
        return data.astype(dtype)


def values_as(data, dtype):
    """The values as the kernel reads them (float32 ones widened exactly)."""
    return [float(v) for v in cast(data, dtype)]


CASES = [(nrows, ncols, seed) for seed, (nrows, ncols) in
         enumerate([(1, 1), (5, 4), (9, 7), (31, 9), (40, 33), (64, 130)])]


@pytest.mark.parametrize("nrows, ncols, seed", CASES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("lognorm", [False, True])
def test_col_mean_var_equals_plain_loop(nrows, ncols, seed, dtype, lognorm):
    data, indices, indptr = awkward_csc(nrows, ncols, seed)
    vals = values_as(data, dtype)
    f = log1p if lognorm else float
    mean, var = [], []
    for j in range(ncols):
        col = [f(v) for v in vals[indptr[j]:indptr[j + 1]]]
        s = 0.0
        for v in col:
            s += v
        m = s / nrows
        ss = 0.0
        for v in col:
            ss += (v - m) * (v - m)
        mean.append(m)
        var.append(((m * m) * float(nrows - len(col)) + ss) / (nrows - 1) if nrows > 1 else 0.0)
    for _, ptr in widths(indices, indptr):
        for t in (1, 2):
            m, v, n = _accel.col_mean_var(cast(data, dtype), ptr, nrows, n_threads=t,
                                          lognorm=lognorm)
            assert_same(m, mean)
            assert_same(v, var)
            assert n.tolist() == np.diff(indptr).tolist() and n.dtype == np.int64


@pytest.mark.parametrize("nrows, ncols, seed", CASES)
@pytest.mark.parametrize("ngroups", [3, 300])  # per-thread accumulators, and straight into the result
@pytest.mark.parametrize("lognorm", [False, True])
def test_col_sum_by_group_equals_plain_loop(nrows, ncols, seed, ngroups, lognorm):
    data, indices, indptr = awkward_csc(nrows, ncols, seed)
    codes = np.random.default_rng(seed).integers(-1, ngroups + 1, size=nrows).astype(np.int32)
    f = log1p if lognorm else float
    for dtype in (np.float32, np.float64):
        vals = values_as(data, dtype)
        # Python floats: inf - inf is NaN here without a NumPy warning.
        want = [[[0.0] * ncols for _ in range(ngroups)] for _ in range(3)]
        for j in range(ncols):
            for p in range(indptr[j], indptr[j + 1]):
                g = codes[indices[p]]
                if 0 <= g < ngroups:
                    v = f(vals[p])
                    want[0][g][j] += v
                    want[1][g][j] += v * v
                    want[2][g][j] += 1.0
        for idx, ptr in widths(indices, indptr):
            for t in (1, 2):
                got = _accel.col_sum_by_group(cast(data, dtype), ptr, idx, nrows, ncols, codes,
                                              ngroups, lognorm=lognorm, n_threads=t)
                for g, w in zip(got, want):
                    assert g.shape == (ngroups, ncols) and g.dtype == np.float64
                    assert_same(g, w)


@pytest.mark.parametrize("nrows, ncols, seed", CASES)
@pytest.mark.parametrize("lognorm", [False, True])
def test_subsample_de_rank_equals_plain_loop(nrows, ncols, seed, lognorm):
    # awkward_csc's columns serve as the cells of a CSR matrix here.
    data, genes, indptr = awkward_csc(nrows, ncols, seed)
    ncells, ngenes = ncols, nrows
    membership = np.random.default_rng(seed).integers(-1, 3, size=ncells).astype(np.int32)
    f = log1p if lognorm else float
    for dtype in (np.float32, np.float64):
        vals = values_as(data, dtype)
        sums = {0: [0.0] * ngenes, 1: [0.0] * ngenes}
        n = {0: 0, 1: 0}
        for r in range(ncells):
            if membership[r] < 0:
                continue
            side = 0 if membership[r] == 0 else 1
            n[side] += 1
            for k in range(indptr[r], indptr[r + 1]):
                sums[side][genes[k]] += f(vals[k])
        ma = [s * (1.0 / max(n[0], 1)) for s in sums[0]]
        mb = [s * (1.0 / max(n[1], 1)) for s in sums[1]]
        for idx, ptr in widths(genes, indptr):
            a, b, lfc, na, nb = _accel.subsample_de_rank(cast(data, dtype), ptr, idx, ncells,
                                                         ngenes, membership, lognorm=lognorm)
            assert_same(a, ma)
            assert_same(b, mb)
            assert_same(lfc, [x - y for x, y in zip(ma, mb)])
            assert (na, nb) == (n[0], n[1])


# Rows below, at and well above one block of the blocked scatter (4096 rows).
@pytest.mark.parametrize("nrows", [1, 50, 4095, 4096, 4097, 13000])
@pytest.mark.parametrize("sorted_rows", [True, False])
def test_csc_to_csr_equals_stable_sort_by_row(nrows, sorted_rows):
    data, indices, indptr = awkward_csc(nrows, 40, nrows, sorted_rows=sorted_rows)
    if sorted_rows and indices.size > 3:
        # Repeated (row, column) pairs keep a column's rows non-decreasing.
        k = np.flatnonzero(np.diff(indices) > 0)[::3] + 1
        k = k[np.searchsorted(indptr, k, side="right") == np.searchsorted(indptr, k - 1, side="right")]
        indices[k] = indices[k - 1]
    data = np.arange(indices.size, dtype=np.float32)  # every entry recognisable
    col = np.repeat(np.arange(40), np.diff(indptr))
    order = np.argsort(indices, kind="stable")  # storage order is column order
    want_ptr = np.concatenate([[0], np.cumsum(np.bincount(indices, minlength=nrows))])
    results = []
    for idx, ptr in widths(indices, indptr):
        d, i, p = _accel.csc_to_csr(data, idx, ptr, nrows, 40)
        assert (d.dtype, i.dtype, p.dtype) == (np.float32, np.int64, np.int64)
        np.testing.assert_array_equal(d, data[order])
        np.testing.assert_array_equal(i, col[order])
        np.testing.assert_array_equal(p, want_ptr)
        for r in (d, i, p):
            assert r.flags.owndata and r.flags.c_contiguous
            assert not any(np.shares_memory(r, a) for a in (data, idx, ptr))
        results.append((d, i, p))


def test_results_never_alias_inputs():
    data, indices, indptr = awkward_csc(20, 10, 3)
    dense = np.ones((10, 20))
    codes = np.zeros(20, np.int32)
    for idx, ptr in widths(indices, indptr):
        # The CSC arrays read as CSR too: 10 rows of 20 genes.
        outs = [*_accel.col_mean_var(data, ptr, 20),
                *_accel.col_sum_by_group(data, ptr, idx, 20, 10, codes, 1),
                *_accel.subsample_de_rank(data, ptr, idx, 10, 20, codes[:10])[:3],
                *_native.csr_col_mean_var(data, idx, ptr, 20),
                *_native.csr_col_sum_by_group(data, idx, ptr, 20, codes[:10], 1),
                *_native.dense_col_mean_var(dense),
                *_native.dense_col_sum_by_group(dense, codes[:10], 1)]
        for r in outs:
            assert r.flags.owndata and r.flags.c_contiguous and r.flags.writeable
            assert not any(np.shares_memory(r, a) for a in (data, idx, ptr, codes, dense))


# ---------------------------------------------------------------------------
# Memory: SciPy's int32 index arrays and float32 values are read where they lie


def traced_peak(fn):
    tracemalloc.start()
    try:
        result = fn()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return peak, sum(getattr(r, "nbytes", 0) for r in result)


N = 2_000_000  # stored entries; a widened copy of int32 indices is 16 MB


def big_int32():
    rng = np.random.default_rng(0)
    nrows, ncols = 1000, N // 500
    indptr = np.arange(0, N + 1, 500, dtype=np.int32)
    indices = np.tile(np.arange(0, nrows, 2, dtype=np.int32), ncols)
    data = rng.integers(0, 5, size=N).astype(np.float32)
    return data, indices, indptr, nrows, ncols


@pytest.mark.no_sanitizer("measures NumPy's allocations")
@pytest.mark.parametrize("fn", ["col_mean_var", "col_sum_by_group", "csc_to_csr",
                                "subsample_de_rank", "csr_col_mean_var", "csr_col_sum_by_group",
                                "dense_col_mean_var", "dense_col_sum_by_group"])
def test_int32_indices_and_float32_values_are_read_in_place(fn):
    data, indices, indptr, nrows, ncols = big_int32()
    narrow_ptr = np.arange(0, N + 1, 2, dtype=np.int32)
    codes = np.zeros(ncols, np.int32)
    dense = data.reshape(ncols, -1)  # float32 in C order
    calls = {
        # Two entries a column: indptr is what a copy would widen here.
        "col_mean_var": lambda: _accel.col_mean_var(data, narrow_ptr, nrows),
        "col_sum_by_group": lambda: _accel.col_sum_by_group(
            data, indptr, indices, nrows, ncols, np.zeros(nrows, np.int32), 2),
        "csc_to_csr": lambda: _accel.csc_to_csr(data, indices, indptr, nrows, ncols),
        # The CSC arrays read as CSR: ncols cells over nrows genes.
        "subsample_de_rank": lambda: _accel.subsample_de_rank(
            data, indptr, indices, ncols, nrows, np.zeros(ncols, np.int32)),
        # The CSC arrays read as CSR: ncols cells over nrows genes.
        "csr_col_mean_var": lambda: _native.csr_col_mean_var(data, indices, indptr, nrows),
        "csr_col_sum_by_group": lambda: _native.csr_col_sum_by_group(
            data, indices, indptr, nrows, codes, 2),
        "dense_col_mean_var": lambda: _native.dense_col_mean_var(dense),
        "dense_col_sum_by_group": lambda: _native.dense_col_sum_by_group(dense, codes, 2),
    }
    peak, results = traced_peak(calls[fn])
    # The results (allocated once, by NumPy) and at most 5% more; an int64
    # copy of indices (8 bytes an entry) or of indptr, or a float64 copy of the
    # values, would exceed it.
    assert peak <= results * 1.05 + 64 * 1024, (peak, results)
