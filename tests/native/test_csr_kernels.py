"""korva._native: per-gene statistics read from CSR rows and dense arrays.

Checked against the CSC kernels of korva._accel on the same matrix (bit for bit
where the order of additions is the same, the stated bound otherwise) and
against a dense NumPy computation.
"""

from __future__ import annotations

import functools
import math

import numpy as np
import pytest
import scipy.sparse as sp
from numpy.testing import assert_allclose, assert_array_equal

from korva import _accel, _native
import sparse_data


@functools.lru_cache(maxsize=None)
def random_csr(*args, **kwargs):
    """sparse_data.random_csr, made once per argument set and read-only."""
    arrays = sparse_data.random_csr(*args, **kwargs)
    for a in arrays:
        a.setflags(write=False)
    return arrays

#: Stored entries plus rows per tile of csr_col_mean_var (core/include/korva/csr.hpp):
#: a matrix below this is one tile, whose results are the CSC kernel's bits.
TILE = 2**18

#: How far a mean or variance of several tiles may be from the CSC kernel's.
BOUND = 1e-12

THREADS = [1, 2, 3, 0]


def as_scipy(data, indices, indptr, shape):
    return sp.csr_matrix((data, indices, indptr), shape=shape)


def csc_mean_var(X, lognorm):
    """The CSC kernel on the CSC form of X (SciPy's tocsc keeps row order)."""
    C = X.tocsc()
    return _accel.col_mean_var(C.data, C.indptr.astype(np.int64), X.shape[0], lognorm=lognorm)


def csc_sum_by_group(X, codes, ngroups, lognorm):
    C = X.tocsc()
    return _accel.col_sum_by_group(C.data, C.indptr.astype(np.int64),
                                   C.indices.astype(np.int64), X.shape[0], X.shape[1],
                                   codes, ngroups, lognorm=lognorm)


def dense_oracle(dense, lognorm):
    v = np.log1p(dense) if lognorm else dense
    ddof = 1 if dense.shape[0] > 1 else 0
    return v.mean(axis=0), v.var(axis=0, ddof=ddof)


def assert_within_bound(ours, ref):
    """|ours - ref| <= BOUND * |ref| element-wise (exact zeros stay exact)."""
    ours, ref = np.asarray(ours), np.asarray(ref)
    assert np.all(np.abs(ours - ref) <= BOUND * np.abs(ref)), \
        np.max(np.abs(ours - ref) / np.maximum(np.abs(ref), 1e-300))


# Shapes: (cells, genes, density). The last ones span several tiles.
SMALL = [(1, 1, 1.0), (2, 7, 0.5), (37, 11, 0.3), (200, 150, 0.05), (64, 3, 0.9)]
LARGE = [(6000, 300, 0.35), (1200, 40, 1.0)]


@pytest.fixture(scope="module", params=SMALL + LARGE, ids=lambda s: "x".join(map(str, s)))
def shape(request):
    return request.param


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("unsorted", [False, True], ids=["sorted", "unsorted"])
@pytest.mark.parametrize("lognorm", [False, True])
def test_mean_var_matches_csc_kernel_and_dense(shape, dtype, index_dtype, unsorted, lognorm):
    ncells, ngenes, density = shape
    data, indices, indptr, dense = random_csr(ncells, ngenes, density, dtype, seed=ncells,
                                              unsorted=unsorted, index_dtype=index_dtype)
    mean, var, nnz = _native.csr_col_mean_var(data, indices, indptr, ngenes, lognorm=lognorm)
    assert (mean.dtype, var.dtype, nnz.dtype) == (np.float64, np.float64, np.int64)
    assert_array_equal(nnz, np.bincount(indices, minlength=ngenes))

    rmean, rvar, rnnz = csc_mean_var(as_scipy(data, indices, indptr, (ncells, ngenes)), lognorm)
    assert_array_equal(nnz, rnnz)
    if data.size + ncells < TILE:
        assert_array_equal(mean, rmean)
        assert_array_equal(var, rvar)
    else:
        assert_within_bound(mean, rmean)
        assert_within_bound(var, rvar)

    omean, ovar = dense_oracle(dense, lognorm)
    assert_allclose(mean, omean, rtol=1e-10, atol=1e-14)
    assert_allclose(var, ovar, rtol=1e-9, atol=1e-14)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("unsorted", [False, True], ids=["sorted", "unsorted"])
@pytest.mark.parametrize("lognorm", [False, True])
def test_sum_by_group_is_the_csc_kernel_bit_for_bit(shape, dtype, index_dtype, unsorted,
                                                     lognorm):
    ncells, ngenes, density = shape
    data, indices, indptr, dense = random_csr(ncells, ngenes, density, dtype, seed=ncells + 1,
                                              unsorted=unsorted, index_dtype=index_dtype)
    # Codes -1 and 5 (= ngroups) put a cell in no group.
    codes = np.random.default_rng(ncells).integers(-1, 6, ncells).astype(np.int32)
    got = _native.csr_col_sum_by_group(data, indices, indptr, ngenes, codes, 5, lognorm=lognorm)
    ref = csc_sum_by_group(as_scipy(data, indices, indptr, (ncells, ngenes)), codes, 5, lognorm)
    for a, b in zip(got, ref):
        assert a.shape == (5, ngenes) and a.dtype == np.float64
        assert_array_equal(a, b)

    v = np.log1p(dense) if lognorm else dense
    stored = np.zeros_like(dense)
    stored[np.repeat(np.arange(ncells), np.diff(indptr)), indices] = 1.0
    for g in range(5):
        rows = codes == g
        assert_allclose(got[0][g], v[rows].sum(axis=0), rtol=1e-12, atol=1e-12)
        assert_allclose(got[1][g], (v[rows] ** 2).sum(axis=0), rtol=1e-12, atol=1e-12)
        assert_array_equal(got[2][g], stored[rows].sum(axis=0))


def awkward_csr(nrows, ncols, seed, dtype, index_dtype, unsorted):
    """sparse_data.awkward_csc as CSR: values around the log1p table's edges,
    columns of very different lengths; rows shuffled within when unsorted."""
    data, indices, indptr = sparse_data.awkward_csc(nrows, ncols, seed=seed)
    X = sp.csc_matrix((data, indices, indptr), shape=(nrows, ncols)).tocsr()
    X.sort_indices()
    with np.errstate(over="ignore"):  # 1e300 is inf in float32
        data = X.data.astype(dtype)
    indices, indptr = X.indices.copy(), X.indptr.copy()
    if unsorted:
        rng = np.random.default_rng(seed)
        for r in range(nrows):
            p = indptr[r] + rng.permutation(indptr[r + 1] - indptr[r])
            data[indptr[r]:indptr[r + 1]] = data[p]
            indices[indptr[r]:indptr[r + 1]] = indices[p]
    return data, indices.astype(index_dtype), indptr.astype(index_dtype)


# Codes that make csr_col_sum_by_group visit rows group by group, or not:
# non-decreasing and in range (row order as it is), shuffled, codes outside
# 0..ngroups-1 (-1, -7, ngroups, large), and groups with no rows.
CODE_CASES = {
    "sorted": lambda n, g, rng: np.sort(rng.integers(0, g, n)),
    "shuffled": lambda n, g, rng: rng.integers(0, g, n),
    "outside": lambda n, g, rng: rng.choice([-7, -1, 0, 1, 2, g, g + 1, 2**31 - 1], n),
    "empty_groups": lambda n, g, rng: rng.choice([g - 1, 1, -1], n),
    "descending": lambda n, g, rng: np.sort(rng.integers(0, g, n))[::-1],
}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("unsorted", [False, True], ids=["sorted", "unsorted"])
@pytest.mark.parametrize("codes_of", CODE_CASES.values(), ids=CODE_CASES.keys())
def test_table_values_and_group_orders_give_the_csc_bits(dtype, index_dtype, unsorted,
                                                         codes_of):
    nrows, ncols, ngroups = 300, 40, 6
    data, indices, indptr = awkward_csr(nrows, ncols, 3, dtype, index_dtype, unsorted)
    codes = codes_of(nrows, ngroups, np.random.default_rng(5)).astype(np.int32)
    X = as_scipy(data, indices, indptr, (nrows, ncols))
    for lognorm in (False, True):
        ref = csc_sum_by_group(X, codes, ngroups, lognorm)
        for t in THREADS:
            got = _native.csr_col_sum_by_group(data, indices, indptr, ncols, codes, ngroups,
                                            lognorm=lognorm, n_threads=t)
            for a, b in zip(got, ref):
                assert_array_equal(a, b)
        # One tile: the mean and variance are the CSC kernel's bits too.
        for a, b in zip(_native.csr_col_mean_var(data, indices, indptr, ncols, lognorm=lognorm),
                        csc_mean_var(X, lognorm)):
            assert_array_equal(a, b)


@pytest.mark.parametrize("lognorm", [False, True])
def test_dense_input_gives_the_bits_of_its_csr_form(shape, lognorm):
    ncells, ngenes, density = shape
    rng = np.random.default_rng(ncells)
    dense = rng.poisson(2.0, (ncells, ngenes)) * (rng.random((ncells, ngenes)) < density)
    dense = dense + rng.random((ncells, ngenes)) * (dense > 0)
    dense[rng.random((ncells, ngenes)) < 0.01] = -0.0  # a zero, not stored by SciPy
    codes = rng.integers(-1, 4, ncells).astype(np.int32)
    for dtype in (np.float32, np.float64):
        X = dense.astype(dtype)
        S = sp.csr_matrix(X)  # the nonzero elements, sorted rows
        ours = _native.dense_col_mean_var(X, lognorm=lognorm)
        ref = _native.csr_col_mean_var(S.data, S.indices, S.indptr, ngenes, lognorm=lognorm)
        for a, b in zip(ours, ref):
            assert_array_equal(a, b)
        ours = _native.dense_col_sum_by_group(X, codes, 3, lognorm=lognorm)
        ref = _native.csr_col_sum_by_group(S.data, S.indices, S.indptr, ngenes, codes, 3,
                                        lognorm=lognorm)
        for a, b in zip(ours, ref):
            assert_array_equal(a, b)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("lognorm", [False, True])
def test_one_tile_of_awkward_values_is_the_csc_kernel_bit_for_bit(dtype, lognorm):
    # NaN, infinities, -0, values below -1 and the log1p table's edges, in rows
    # of every length from empty to full: every bit of the CSC kernel's results,
    # NaNs included (a NaN result is the one quiet NaN, whichever NaN the
    # additions passed on), for every thread count.
    for seed in range(6):
        data, indices, indptr = sparse_data.awkward_csc(41, 37, seed=seed)
        with np.errstate(over="ignore"):  # 1e300 as float32 is inf
            data = data.astype(dtype)
        X = sp.csc_matrix((data, indices, indptr), shape=(41, 37)).tocsr()
        ref = csc_mean_var(X, lognorm)
        assert np.isnan(ref[1]).any()
        for t in THREADS:
            ours = _native.csr_col_mean_var(X.data, X.indices, X.indptr, 37, n_threads=t,
                                         lognorm=lognorm)
            for a, b in zip(ours[:2], ref[:2]):
                assert_array_equal(a.view(np.uint64), b.view(np.uint64))
            assert_array_equal(ours[2], ref[2])


def test_dense_input_in_any_layout_and_dtype():
    rng = np.random.default_rng(5)
    X = rng.poisson(1.0, (40, 9)).astype(np.float64)
    ref = _native.dense_col_mean_var(X)
    for other in (np.asfortranarray(X), X.astype(np.int64), X.astype(np.float16),
                  np.repeat(X, 2, axis=0)[::2]):
        for a, b in zip(_native.dense_col_mean_var(other), ref):
            assert_array_equal(a, b)


def test_results_do_not_depend_on_the_thread_count():
    # Several tiles, with sorted and unsorted rows (the two routes), and dense.
    for unsorted in (False, True):
        data, indices, indptr, dense = random_csr(6000, 301, 0.3, np.float32, seed=9,
                                                  unsorted=unsorted, index_dtype=np.int32)
        codes = np.random.default_rng(2).integers(-1, 7, 6000).astype(np.int32)
        runs = [(_native.csr_col_mean_var(data, indices, indptr, 301, n_threads=t, lognorm=True),
                 _native.csr_col_sum_by_group(data, indices, indptr, 301, codes, 6, lognorm=True,
                                           n_threads=t),
                 _native.dense_col_mean_var(dense, n_threads=t),
                 _native.dense_col_sum_by_group(dense, codes, 6, n_threads=t))
                for t in THREADS]
        for other in runs[1:]:
            for a, b in zip(runs[0], other):
                for x, y in zip(a, b):
                    assert_array_equal(x, y)


def test_unsorted_rows_give_the_bits_of_sorted_rows():
    data, indices, indptr, _ = random_csr(6000, 300, 0.3, np.float64, seed=4, unsorted=True)
    X = as_scipy(data, indices, indptr, (6000, 300))
    S = X.copy()
    S.sort_indices()
    assert not np.array_equal(S.indices, X.indices)
    for a, b in zip(_native.csr_col_mean_var(data, indices, indptr, 300),
                    _native.csr_col_mean_var(S.data, S.indices, S.indptr, 300)):
        assert_array_equal(a, b)


def library_log1p(values):
    """log1p of each value (as float64) as the C library computes it: what
    lognorm=True takes of every stored value, from the log1p table or not. Bit
    patterns are told apart (-0.0 is not 0.0)."""
    bits, inverse = np.unique(np.asarray(values, np.float64).view(np.uint64),
                              return_inverse=True)
    logs = [math.log1p(v) if v > -1 or v != v else (-math.inf if v == -1 else math.nan)
            for v in bits.view(np.float64).tolist()]
    return np.array(logs)[inverse]


@functools.lru_cache(maxsize=None)
def log_values_csr(unsorted):
    """A CSR matrix of over 16 tiles (so 16 parts, some of two tiles) with two
    rows longer than a tile, and runs of rows whose values are all in the log1p
    table, all outside it, or mixed (sparse_data.AWKWARD_VALUES). Values whose
    log1p is not finite, which would make every result they touch NaN or
    infinite, only go to column 0. Data float64, indices and indptr int64."""
    rng = np.random.default_rng(12)
    nrows, ncols = 120_000, 60
    lengths = rng.integers(0, 71, nrows)
    lengths[[1_000, 80_000]] = TILE + 500
    indptr = np.zeros(nrows + 1, np.int64)
    np.cumsum(lengths, out=indptr[1:])
    row = np.repeat(np.arange(nrows), lengths)
    indices = rng.integers(0, ncols, indptr[-1])
    if not unsorted:
        indices = indices[np.lexsort((indices, row))]
    awk = sparse_data.AWKWARD_VALUES
    table = (awk >= 1) & (awk < 2048) & (awk == np.floor(awk))
    finite = (awk > -1) & (np.abs(awk) < 1e30)
    kind = rng.integers(0, 3, nrows // 3000 + 1)[row // 3000]  # runs of 3000 rows
    from_table = (kind == 0) | ((kind == 2) & (rng.random(row.size) < 0.5))
    values = np.where(from_table, rng.choice(awk[table], row.size),
                      rng.choice(awk[~table & finite], row.size))
    odd = ~from_table & (indices == 0) & (rng.random(row.size) < 0.25)
    values[odd] = rng.choice(awk[~finite], odd.sum())
    for a in (values, indices, indptr):
        a.setflags(write=False)
    return values, indices, indptr, ncols


@functools.lru_cache(maxsize=None)
def log_values_case(unsorted, dtype):
    """log_values_csr's values as dtype, with their library_log1p."""
    values, indices, indptr, ncols = log_values_csr(unsorted)
    with np.errstate(over="ignore"):  # 1e300 is inf in float32
        data = values.astype(dtype)
    logs = library_log1p(data)
    for a in (data, logs):
        a.setflags(write=False)
    return data, logs, indices, indptr, ncols


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("unsorted", [False, True], ids=["sorted", "unsorted"])
def test_lognorm_gives_the_bits_of_the_plain_kernel_on_library_log1p(dtype, index_dtype,
                                                                     unsorted):
    data, logs, indices, indptr, ncols = log_values_case(unsorted, dtype)
    indices, indptr = indices.astype(index_dtype), indptr.astype(index_dtype)
    ref = _native.csr_col_mean_var(logs, indices, indptr, ncols, n_threads=1)
    assert np.isnan(ref[0][0]) and np.isfinite(ref[1][1:]).all()
    for t in THREADS:
        ours = _native.csr_col_mean_var(data, indices, indptr, ncols, n_threads=t, lognorm=True)
        for a, b in zip(ours[:2], ref[:2]):
            assert_array_equal(a.view(np.uint64), b.view(np.uint64))
        assert_array_equal(ours[2], ref[2])


def test_accuracy_for_a_large_offset():
    # Values 1e8 + noise, one column, two tiles: the merge keeps the digits that
    # the two-pass variance keeps (sums of squares would keep none).
    rng = np.random.default_rng(1)
    dense = 1e8 + rng.random((TILE + 5, 1))
    X = sp.csr_matrix(dense)
    mean, var, _ = _native.csr_col_mean_var(X.data, X.indices, X.indptr, 1)
    rmean, rvar, _ = csc_mean_var(X, False)
    assert_allclose(mean, dense.mean(axis=0), rtol=1e-13)
    assert_allclose(var, dense.var(axis=0, ddof=1), rtol=1e-11)
    assert_allclose(var, rvar, rtol=1e-11)


# ---------------------------------------------------------------------------
# Worked examples and edges

def csr_of(rows, ncols, dtype=np.float64):
    """CSR arrays from {row: [(column, value), ...]} lists, in the given order."""
    data, indices, indptr = [], [], [0]
    for row in rows:
        for c, v in row:
            indices.append(c)
            data.append(v)
        indptr.append(len(indices))
    return np.array(data, dtype), np.array(indices, np.int64), np.array(indptr, np.int64)


def test_edges():
    empty = np.zeros(0)
    # No cells: the mean over no cells is 0/0, the variance 0.
    m, v, n = _native.csr_col_mean_var(empty, empty.astype(np.int64), np.zeros(1, np.int64), 3)
    assert np.isnan(m).all() and (v == 0).all() and (n == 0).all()
    # No genes.
    out = _native.csr_col_mean_var(empty, empty.astype(np.int64), np.zeros(5, np.int64), 0)
    assert [a.shape for a in out] == [(0,)] * 3
    out = _native.dense_col_sum_by_group(np.zeros((4, 0)), np.zeros(4, np.int32), 2)
    assert [a.shape for a in out] == [(2, 0)] * 3
    # One cell: every variance is 0.
    m, v, _ = _native.csr_col_mean_var(*csr_of([[(0, 5.0), (2, 1.0)]], 3), 3)
    assert_array_equal(m, [5.0, 0.0, 1.0])
    assert_array_equal(v, [0.0, 0.0, 0.0])
    # No groups.
    out = _native.csr_col_sum_by_group(*csr_of([[(0, 5.0)]], 2), 2, np.zeros(1, np.int32), 0)
    assert [a.shape for a in out] == [(0, 2)] * 3
    # Empty rows and an empty column amid data; dense the same.
    rows = [[], [(0, 2.0), (3, 1.0)], [], [(3, 4.0)], []]
    m, v, n = _native.csr_col_mean_var(*csr_of(rows, 4), 4)
    dense = np.zeros((5, 4))
    dense[1, 0], dense[1, 3], dense[3, 3] = 2.0, 1.0, 4.0
    assert_allclose(m, dense.mean(axis=0), rtol=1e-15)
    assert_allclose(v, dense.var(axis=0, ddof=1), rtol=1e-15)
    assert_array_equal(n, [1, 0, 0, 2])
    for a, b in zip(_native.dense_col_mean_var(dense), (m, v, n)):
        assert_array_equal(a, b)


def test_duplicate_entries_add_up_in_storage_order():
    # SciPy allows a (row, column) pair to be stored twice; both entries count.
    data, indices, indptr = csr_of([[(1, 1.0), (1, 2.0), (0, 5.0)], [(1, 4.0)]], 2)
    m, v, n = _native.csr_col_mean_var(data, indices, indptr, 2)
    ref = csc_mean_var(as_scipy(data, indices, indptr, (2, 2)), False)
    for a, b in zip((m, v, n), ref):
        assert_array_equal(a, b)
    assert_array_equal(n, [1, 3])


# ---------------------------------------------------------------------------
# Errors: raised before anything is computed, never a read outside the arrays

def good():
    return csr_of([[(0, 1.0), (2, 3.0)], [], [(1, 2.0)]], 3)


def call_mean_var(data, indices, indptr, ncols=3, **kw):
    return _native.csr_col_mean_var(data, indices, indptr, ncols, **kw)


def call_by_group(data, indices, indptr, ncols=3, codes=None, ngroups=2, **kw):
    if codes is None:
        codes = np.zeros(max(np.size(indptr) - 1, 0), np.int32)
    return _native.csr_col_sum_by_group(data, indices, indptr, ncols, codes, ngroups, **kw)


def with_(i, value, which):
    arrays = list(good())
    a = arrays[which].copy()
    a[i] = value
    arrays[which] = a
    return arrays


CSR_ERRORS = {
    "indptr 2-D": (lambda: (good()[0], good()[1], good()[2].reshape(1, -1)),
                   r"indptr must be a 1-D integer array of length nrows\+1"),
    "indptr empty": (lambda: (good()[0], good()[1], np.zeros(0, np.int64)),
                     r"indptr must be a 1-D integer array of length nrows\+1"),
    "indptr of text": (lambda: (good()[0], good()[1], np.array(["a", "b"])),
                       r"indptr must be a 1-D integer array of length nrows\+1"),
    "indptr from 1": (lambda: with_(0, 1, 2), r"indptr\[0\] = 1 must be 0"),
    "indptr decreasing": (lambda: with_(2, 1, 2),
                          r"indptr must not decrease: indptr\[1\] = 2 > indptr\[2\] = 1"),
    "indptr past the entries": (lambda: with_(3, 9, 2),
                                "data has 3 elements but indptr refers to 9 stored entries"),
    "indices short": (lambda: (good()[0], good()[1][:2], good()[2]),
                      "indices has 2 elements but indptr refers to 3 stored entries"),
    "indices of text": (lambda: (good()[0], np.array(["x"] * 3), good()[2]),
                        r"indices must be an integer array \(convertible to int64\)"),
    "data of text": (lambda: (np.array(["x"] * 3), good()[1], good()[2]),
                     r"data must be an array of numbers \(convertible to float64\)"),
    "column = ncols": (lambda: with_(1, 3, 1),
                       r"indices\[1\] = 3 is outside 0..ncols-1 \(ncols = 3\)"),
    "negative column": (lambda: with_(2, -1, 1),
                        r"indices\[2\] = -1 is outside 0..ncols-1 \(ncols = 3\)"),
    "huge column": (lambda: with_(0, 2**40, 1),
                    r"indices\[0\] = 1099511627776 is outside 0..ncols-1"),
    "unsorted row, bad column": (lambda: (np.ones(3), np.array([2, 7, 0]), np.array([0, 3])),
                                 r"indices\[1\] = 7 is outside 0..ncols-1"),
}


def at_both_widths(make):
    """make()'s malformed arrays with int32, then int64, indices and offsets (an index
    too large for int32 keeps its width)."""
    for width in (np.int32, np.int64):
        data, indices, indptr = make()
        if indices.dtype.kind == "i" and indices.max(initial=0) < 2**31:
            indices = indices.astype(width)
        if indptr.dtype.kind == "i":
            indptr = indptr.astype(width)
        yield data, indices, indptr


# Every CSR call the malformed matrices above go through: each kernel, with the
# flags that change its route (sumsq=False skips a pass of squares, ngroups and
# n_threads choose between whole groups per thread and a column split, and
# check_counts adds a values test, which must come after the structure checks:
# its data are negated, so a values test first would raise ValueError).
MALFORMED_CALLS = {
    "mean_var": (call_mean_var, {}),
    "mean_var lognorm": (call_mean_var, dict(lognorm=True)),
    "by_group": (call_by_group, {}),
    **{f"by_group sumsq=False ngroups={g} threads={t}":
       (call_by_group, dict(sumsq=False, ngroups=g, n_threads=t))
       for g in (1, 2, 8) for t in (1, 2)},
    **{f"by_group check_counts ngroups={g}": (call_by_group, dict(check_counts=True, ngroups=g))
       for g in (1, 8)},
}


@pytest.mark.parametrize("call,flags", MALFORMED_CALLS.values(), ids=MALFORMED_CALLS.keys())
@pytest.mark.parametrize("case", CSR_ERRORS.values(), ids=CSR_ERRORS.keys())
def test_malformed_csr_is_rejected(call, flags, case):
    make, message = case
    for data, indices, indptr in at_both_widths(make):
        if flags.get("check_counts") and data.dtype.kind == "f":
            data = -data
        with pytest.raises(RuntimeError, match=message):
            call(data, indices, indptr, **flags)


def flag_id(flags):
    return ",".join(f"{k}={v}" for k, v in flags.items()) or "plain"


# Matrices with bad column indices planted in several rows: (arrays, ncols,
# codes for ngroups groups, position and value of the first bad index in
# storage order), which every thread count must name whichever part or group
# a thread reaches first.

def far_apart(ngroups):
    """Sorted rows, three bad indices far apart, the first by position not the
    first planted."""
    data, indices, indptr, _ = random_csr(5000, 100, 0.3, np.float64, seed=8, unsorted=False)
    indices = indices.copy()
    indices[[70_000, 1234, 99_000]] = [100, 100, -5]
    codes = np.random.default_rng(8).integers(0, ngroups, 5000).astype(np.int32)
    return (data, indices, indptr), 100, codes, (1234, 100)


def in_a_row_of_no_group(ngroups):
    """One bad index, in the last entry of a row whose cell is in no group."""
    data, indices, indptr, _ = random_csr(400, 30, 0.3, np.float64, seed=6, unsorted=False)
    indices = indices.copy()
    codes = np.random.default_rng(1).integers(0, ngroups, 400).astype(np.int32)
    codes[200] = -1
    k = indptr[201] - 1
    indices[k] = 30
    return (data, indices, indptr), 30, codes, (k, 30)


def groups_descending(ngroups):
    """Unsorted rows whose group codes descend (the last rows' group comes first),
    with bad indices in rows of several groups and of none."""
    data, indices, indptr, _ = random_csr(500, 30, 0.3, np.float64, seed=7, unsorted=True)
    indices = indices.copy()
    codes = np.random.default_rng(3).integers(-1, ngroups, 500).astype(np.int32)
    codes[::-1].sort()
    firsts = [indptr[r] for r in (120, 300, 499)]
    for k, bad in zip(firsts, (31, -1, 2**31 - 1)):
        indices[k] = bad
    return (data, indices, indptr), 30, codes, (firsts[0], 31)


def in_different_parts(ngroups):
    """log_values_csr (over 16 tiles, int32 indices with int64 offsets): bad
    indices in two parts, the later one planted first."""
    values, indices, indptr, ncols = log_values_csr(True)
    data, indices = values.astype(np.float64), indices.astype(np.int32)
    early, late = indptr[30_000] + 5, indptr[100_000] + 3
    indices[[late, early]] = [ncols, -1]
    codes = np.random.default_rng(4).integers(0, ngroups, indptr.size - 1).astype(np.int32)
    return (data, indices, indptr), ncols, codes, (early, -1)


FIRST_BAD_COLUMN = [  # (plant, kernel, flags)
    (far_apart, "csr_col_mean_var", {}),
    (far_apart, "csr_col_sum_by_group", dict(ngroups=1)),
    (far_apart, "csr_col_sum_by_group", dict(ngroups=1, lognorm=True)),
    (in_a_row_of_no_group, "csr_col_sum_by_group", dict(ngroups=3)),
    (in_a_row_of_no_group, "csr_col_sum_by_group", dict(ngroups=3, sumsq=False)),
    (groups_descending, "csr_col_sum_by_group", dict(ngroups=2)),
    (groups_descending, "csr_col_sum_by_group", dict(ngroups=8)),
    (groups_descending, "csr_col_sum_by_group", dict(ngroups=2, sumsq=False)),
    (groups_descending, "csr_col_sum_by_group", dict(ngroups=8, sumsq=False)),
    (in_different_parts, "csr_col_mean_var", dict(lognorm=True)),
    (in_different_parts, "csr_col_mean_var", {}),
]


@pytest.mark.parametrize("plant,kernel,flags", FIRST_BAD_COLUMN,
                         ids=[f"{p.__name__}-{k}-{flag_id(f)}" for p, k, f in FIRST_BAD_COLUMN])
def test_first_bad_column_in_storage_order_is_reported(plant, kernel, flags):
    flags = dict(flags)
    ngroups = flags.pop("ngroups", 1)
    (data, indices, indptr), ncols, codes, (k, bad) = plant(ngroups)
    fn = getattr(_native, kernel)
    args = (data, indices, indptr, ncols)
    if kernel == "csr_col_sum_by_group":
        args += (codes, ngroups)
    for t in THREADS:
        with pytest.raises(RuntimeError, match=rf"^indices\[{k}\] = {bad} is outside"):
            fn(*args, n_threads=t, **flags)


def small_call(kernel):
    """Keyword arguments of a small valid call of kernel."""
    data, indices, indptr = good()
    return {
        "csr_col_mean_var": lambda: dict(data=data, indices=indices, indptr=indptr, ncols=3),
        "csr_col_sum_by_group": lambda: dict(data=data, indices=indices, indptr=indptr, ncols=3,
                                             group_of_cell=np.zeros(3, np.int32), ngroups=2),
        "dense_col_mean_var": lambda: dict(X=np.ones((2, 2))),
        "dense_col_sum_by_group": lambda: dict(X=np.ones((2, 2)),
                                               group_of_cell=np.zeros(2, np.int32), ngroups=1),
        "overdispersion": lambda: dict(mean=np.ones(20), var=np.ones(20),
                                       nobs=np.full(20, 50, np.int64)),
    }[kernel]()


BAD_ARGUMENTS = [  # (kernel, arguments replaced in its small call, message)
    ("csr_col_mean_var", dict(ncols=-1), "ncols = -1 must not be negative"),
    ("csr_col_mean_var", dict(n_threads=100_000), "n_threads = 100000 exceeds the limit"),
    ("csr_col_sum_by_group", dict(group_of_cell=np.zeros(4, np.int32)),
     r"group_of_cell has 4 elements but must have one code per row \(nrows = 3\)"),
    ("csr_col_sum_by_group", dict(group_of_cell=np.array(["a"] * 3)),
     r"group_of_cell must be an integer array \(convertible to int32\)"),
    ("csr_col_sum_by_group", dict(ngroups=-1), "ngroups = -1 must not be negative"),
    ("csr_col_sum_by_group", dict(ncols=2**61, ngroups=100),
     r"ngroups \* ncols = 100 \* 2305843009213693952 is too large"),
    ("csr_col_sum_by_group", dict(n_threads=100_000), "n_threads = 100000 exceeds the limit"),
    ("dense_col_mean_var", dict(X=np.ones(3)),
     r"X must be a 2-D \(cells, genes\) array, got 1 dimensions"),
    ("dense_col_mean_var", dict(X=np.array([["a"]])),
     r"X must be an array of numbers \(convertible to float64\)"),
    ("dense_col_mean_var", dict(n_threads=100_000), "n_threads = 100000 exceeds the limit"),
    ("dense_col_sum_by_group", dict(X=np.ones((2, 2, 2))),
     r"X must be a 2-D \(cells, genes\) array, got 3 dimensions"),
    ("dense_col_sum_by_group", dict(group_of_cell=np.zeros(3, np.int32)),
     r"group_of_cell has 3 elements but must have one code per row \(nrows = 2\)"),
    ("dense_col_sum_by_group", dict(ngroups=-2), "ngroups = -2 must not be negative"),
    ("dense_col_sum_by_group", dict(n_threads=100_000), "n_threads = 100000 exceeds the limit"),
    ("overdispersion", dict(n_threads=100_000), "n_threads = 100000 exceeds the limit"),
]

#: The flags each kernel's checks are run with: every route must check alike.
FLAG_SETS = {
    "csr_col_mean_var": [{}, dict(lognorm=True)],
    "csr_col_sum_by_group": [{}, dict(sumsq=False), dict(check_counts=True)],
    "dense_col_mean_var": [{}, dict(lognorm=True)],
    "dense_col_sum_by_group": [{}, dict(sumsq=False), dict(check_counts=True)],
    "overdispersion": [{}],
}
BAD_ARGUMENT_CALLS = {f"{kernel}-{row}-{'-'.join(replaced)}-{flag_id(flags)}":
                      (kernel, replaced, message, flags)
                      for row, (kernel, replaced, message) in enumerate(BAD_ARGUMENTS)
                      for flags in FLAG_SETS[kernel]}


@pytest.mark.parametrize("kernel,replaced,message,flags", BAD_ARGUMENT_CALLS.values(),
                         ids=BAD_ARGUMENT_CALLS.keys())
def test_bad_arguments_are_rejected(kernel, replaced, message, flags):
    with pytest.raises(RuntimeError, match="^" + message):
        getattr(_native, kernel)(**{**small_call(kernel), **replaced, **flags})


def test_random_malformed_csr_never_crashes():
    # Random offsets and indices, most of them malformed: an error or a result,
    # never a read outside the arrays (the sanitizer build checks the reads).
    rng = np.random.default_rng(0)
    outcomes = set()
    for _ in range(300):
        nrows, ncols, nnz = rng.integers(0, 6), rng.integers(0, 5), rng.integers(0, 12)
        indptr = np.sort(rng.integers(0, nnz + 3, nrows + 1))
        if rng.random() < 0.3:
            indptr = rng.integers(-2, nnz + 3, nrows + 1)
        indices = rng.integers(-2, ncols + 2, nnz)
        data = rng.random(rng.integers(0, nnz + 2))
        codes = rng.integers(-1, 3, nrows).astype(np.int32)
        for dtype in (np.int32, np.int64):
            for call in (lambda: _native.csr_col_mean_var(data, indices.astype(dtype),
                                                       indptr.astype(dtype), int(ncols)),
                         lambda: _native.csr_col_sum_by_group(data, indices.astype(dtype),
                                                           indptr.astype(dtype), int(ncols),
                                                           codes, 2)):
                try:
                    call()
                    outcomes.add("result")
                except RuntimeError:
                    outcomes.add("error")
    assert outcomes == {"result", "error"}


# csr_col_sum_by_group gives each thread whole groups when there are at least two
# groups per thread, and splits the columns otherwise: (groups, threads) pairs on
# both sides of that line, with rows unsorted and codes out of order or outside.
@pytest.mark.parametrize("ngroups,threads", [(1, 2), (3, 2), (3, 3), (4, 2), (5, 2),
                                             (12, 3), (12, 4), (40, 2), (7, 1)])
@pytest.mark.parametrize("unsorted", [False, True], ids=["sorted", "unsorted"])
def test_both_work_splits_give_the_csc_bits(ngroups, threads, unsorted):
    data, indices, indptr, _ = random_csr(900, 57, 0.3, np.float32, seed=11,
                                          unsorted=unsorted, index_dtype=np.int32)
    rng = np.random.default_rng(ngroups)
    codes = rng.integers(-1, ngroups + 1, 900).astype(np.int32)
    codes[rng.random(900) < 0.5] = 0  # one group far larger than the rest
    X = as_scipy(data, indices, indptr, (900, 57))
    for lognorm in (False, True):
        ref = csc_sum_by_group(X, codes, ngroups, lognorm)
        got = _native.csr_col_sum_by_group(data, indices, indptr, 57, codes, ngroups,
                                        lognorm=lognorm, n_threads=threads)
        for a, b in zip(got, ref):
            assert_array_equal(a, b)


# ---------------------------------------------------------------------------
# sumsq=False: the sums of squares are skipped, sums and counts keep their bits

def bits(a):
    return np.asarray(a).view(np.uint64)


def assert_same_bits(a, b):
    """Every bit of every number (-0.0 is not 0.0), NaN where NaN: which NaN an
    addition of two NaNs passes on is the compiler's choice of operand order."""
    a, b = np.asarray(a), np.asarray(b)
    assert a.shape == b.shape and a.dtype == b.dtype
    assert_array_equal(np.isnan(a), np.isnan(b))
    num = ~np.isnan(a)
    assert_array_equal(bits(a[num]), bits(b[num]))


def assert_same_sums_and_counts(lean, full):
    s, none, ne = lean
    assert none is None
    assert_same_bits(s, full[0])
    assert_same_bits(ne, full[2])


# (ngroups, threads) on both sides of the whole-groups line (two groups per thread).
@pytest.mark.parametrize("ngroups,threads", [(0, 2), (1, 1), (1, 2), (3, 2), (4, 2),
                                             (6, 3), (9, 4), (12, 1), (25, 2), (7, 0)])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("unsorted", [False, True], ids=["sorted", "unsorted"])
def test_sums_without_squares_are_the_full_calls_bits(ngroups, threads, dtype, index_dtype,
                                                      unsorted):
    # Awkward values (NaN, infinities, -0, values below -1, the log1p table's
    # edges) and codes outside 0..ngroups-1, shuffled: every bit of the sums,
    # NaN payloads included, and of the counts.
    data, indices, indptr = awkward_csr(300, 40, 2, dtype, index_dtype, unsorted)
    codes = np.random.default_rng(ngroups).integers(-2, ngroups + 2, 300).astype(np.int32)
    for lognorm in (False, True):
        full = _native.csr_col_sum_by_group(data, indices, indptr, 40, codes, ngroups,
                                         lognorm=lognorm, n_threads=threads)
        lean = _native.csr_col_sum_by_group(data, indices, indptr, 40, codes, ngroups,
                                         lognorm=lognorm, n_threads=threads, sumsq=False)
        assert_same_sums_and_counts(lean, full)
        dense = as_scipy(data, indices, indptr, (300, 40)).toarray()
        full = _native.dense_col_sum_by_group(dense, codes, ngroups, lognorm=lognorm,
                                           n_threads=threads)
        lean = _native.dense_col_sum_by_group(dense, codes, ngroups, lognorm=lognorm,
                                           n_threads=threads, sumsq=False)
        assert_same_sums_and_counts(lean, full)


@pytest.mark.parametrize("ngroups", [1, 5, 40])
def test_sums_without_squares_on_many_rows_against_numpy(ngroups):
    # Rows sorted by group or not, int32 and int64: each group's sums are NumPy's
    # over its rows (same values: integer counts sum exactly), for every thread count.
    data, indices, indptr, dense = random_csr(3000, 120, 0.2, np.float32, seed=ngroups,
                                              unsorted=True, index_dtype=np.int32)
    rng = np.random.default_rng(0)
    for codes in (rng.integers(-1, ngroups, 3000), np.sort(rng.integers(0, ngroups, 3000))):
        codes = codes.astype(np.int32)
        stored = np.zeros_like(dense)
        stored[np.repeat(np.arange(3000), np.diff(indptr)), indices] = 1.0
        want_s = np.array([dense[codes == g].sum(axis=0) for g in range(ngroups)])
        want_n = np.array([stored[codes == g].sum(axis=0) for g in range(ngroups)])
        for width in (np.int32, np.int64):
            for t in THREADS + [4]:
                s, none, ne = _native.csr_col_sum_by_group(
                    data, indices.astype(width), indptr.astype(width), 120, codes, ngroups,
                    n_threads=t, sumsq=False)
                assert none is None
                assert_array_equal(s, want_s)
                assert_array_equal(ne, want_n)


# ---------------------------------------------------------------------------
# overdispersion over threads: _accel.overdispersion's bits

def od_inputs(ngenes, seed, nobs_kind):
    """Per-gene mean, variance and nobs as hvg makes them, with the genes the
    score must leave at 0 or treat apart: zero, negative, NaN and infinite means
    and variances, nobs of 2 or less, and genes far above or below the trend."""
    rng = np.random.default_rng(seed)
    mean = np.exp(rng.normal(-1.0, 1.5, ngenes))
    var = mean * np.exp(rng.normal(0.0, 0.6, ngenes))
    var[rng.random(ngenes) < 0.02] *= 1e6   # far above the trend
    var[rng.random(ngenes) < 0.02] *= 1e-6  # far below it
    for arr, values in ((mean, [0.0, -1.0, np.nan, np.inf]), (var, [0.0, -2.0, np.nan, np.inf])):
        hit = rng.random(ngenes) < 0.03
        arr[hit] = rng.choice(values, hit.sum())
    if nobs_kind == "same":
        nobs = np.full(ngenes, 2500, dtype=np.int64)
    else:  # several distinct nobs, some too small to score
        nobs = rng.choice([0, 1, 2, 3, 7, 400, 2500, 100_000], ngenes).astype(np.int64)
    return mean, var, nobs


@pytest.mark.parametrize("ngenes", [0, 5, 11, 12, 300, 5000])
@pytest.mark.parametrize("nobs_kind", ["same", "mixed"])
def test_threaded_overdispersion_is_the_serial_kernels_bits(ngenes, nobs_kind):
    mean, var, nobs = od_inputs(ngenes, ngenes, nobs_kind)
    ref = _accel.overdispersion(mean, var, nobs)
    if ngenes >= 300:
        assert np.count_nonzero(ref) > ngenes // 2  # the trend was fitted and genes scored
        assert ref.max() > 20  # genes far above the trend
    for t in (1, 2, 3, 4, 0):
        got = _native.overdispersion(mean, var, nobs, n_threads=t)
        assert got.dtype == np.float64 and got.shape == (ngenes,)
        assert_array_equal(bits(got), bits(ref))


def test_threaded_overdispersion_of_a_few_usable_genes_is_zero():
    # Ten usable genes or fewer: no trend, every score 0, on every thread count.
    mean, var, nobs = od_inputs(40, 1, "same")
    mean[10:] = 0.0
    mean[:10] = np.abs(np.nan_to_num(mean[:10], nan=1.0, posinf=1.0)) + 0.1
    var[:10] = np.abs(np.nan_to_num(var[:10], nan=1.0, posinf=1.0)) + 0.1
    for t in (1, 2, 4):
        assert_array_equal(_native.overdispersion(mean, var, nobs, n_threads=t), np.zeros(40))
    mean[10] = 1.0  # the eleventh makes a trend
    assert_array_equal(bits(_native.overdispersion(mean, var, nobs, n_threads=2)),
                       bits(_accel.overdispersion(mean, var, nobs)))
    assert np.any(_accel.overdispersion(mean, var, nobs) != 0)


def test_threaded_overdispersion_accepts_what_the_serial_one_does():
    # Other dtypes and layouts are converted, as _accel's are (non-arrays are
    # refused by both: test_module.py's table of array arguments).
    mean, var, nobs = od_inputs(400, 3, "mixed")
    for m, v, n in ((mean.astype(np.float32), var.astype(np.float32), nobs.astype(np.int32)),
                    (np.repeat(mean, 2)[::2], np.repeat(var, 2)[::2], nobs[::-1][::-1])):
        assert_array_equal(bits(_native.overdispersion(m, v, n, n_threads=2)),
                           bits(_accel.overdispersion(m, v, n)))


OD_ERRORS = [
    (lambda f: f(np.array(["a", "b"]), np.ones(2), np.ones(2, np.int64)),
     r"mean must be an array of numbers \(convertible to float64\)"),
    (lambda f: f(np.ones(2), np.array(["a", "b"]), np.ones(2, np.int64)),
     r"var must be an array of numbers \(convertible to float64\)"),
    (lambda f: f(np.ones(2), np.ones(2), np.array(["a", "b"])),
     r"nobs must be an array of integers \(convertible to int64\)"),
    (lambda f: f(np.ones(3), np.ones(2), np.ones(3, np.int64)), "mean/var/nobs length mismatch"),
    (lambda f: f(np.ones(2), np.ones(2), np.ones(3, np.int64)), "mean/var/nobs length mismatch"),
    # The first bad argument is the one named, as in _accel.
    (lambda f: f(np.array(["a"]), np.array(["b"]), np.ones(3, np.int64)), r"mean must be"),
    (lambda f: f(np.ones(3), np.array(["b"]), np.array(["c"])), r"var must be"),
]


@pytest.mark.parametrize("call,message", OD_ERRORS)
def test_threaded_overdispersion_errors_are_the_serial_ones(call, message):
    with pytest.raises(RuntimeError, match=message) as serial:
        call(_accel.overdispersion)
    for t in (1, 2):
        with pytest.raises(RuntimeError, match=message) as threaded:
            call(lambda m, v, n: _native.overdispersion(m, v, n, n_threads=t))
        assert str(threaded.value) == str(serial.value)


# ---------------------------------------------------------------------------
# check_counts=True: the sums' own pass tests every stored value for a count

def plant_value(data, indptr, codes, where, value):
    """A copy of data with value at the first entry of a row of a group (where =
    "grouped") or of no group ("ungrouped")."""
    data = data.copy()
    rows = np.flatnonzero((codes >= 0) == (where == "grouped"))
    row = next(r for r in rows[::-1] if indptr[r + 1] > indptr[r])
    data[indptr[row]] = value
    return data


COUNT_PLANTS = [  # (where, value, refused)
    (None, None, False),
    ("grouped", -1.0, True),
    ("grouped", np.nan, True),
    ("grouped", -np.inf, True),
    ("ungrouped", -3.0, True),
    ("ungrouped", np.nan, True),
    ("grouped", -0.0, False),
    ("grouped", np.inf, False),
]


@pytest.mark.parametrize("where,value,refused", COUNT_PLANTS)
@pytest.mark.parametrize("ngroups,threads", [(1, 2), (3, 2), (3, 1), (8, 2), (8, 3)])
@pytest.mark.parametrize("unsorted", [False, True], ids=["sorted", "unsorted"])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_counts_check_refuses_exactly_what_is_not_a_count(where, value, refused, ngroups,
                                                          threads, unsorted, index_dtype):
    data, indices, indptr, _ = random_csr(400, 50, 0.2, np.float32, seed=ngroups,
                                          unsorted=unsorted, index_dtype=index_dtype)
    codes = np.random.default_rng(ngroups).integers(-1, ngroups, 400).astype(np.int32)
    if where is not None:
        data = plant_value(data, indptr, codes, where, value)
    dense = as_scipy(data, indices, indptr, (400, 50)).toarray()
    calls = [
        lambda **kw: _native.csr_col_sum_by_group(data, indices, indptr, 50, codes, ngroups,
                                               lognorm=True, n_threads=threads, **kw),
        lambda **kw: _native.dense_col_sum_by_group(dense, codes, ngroups, lognorm=True,
                                                 n_threads=threads, **kw),
    ]
    for call, what in zip(calls, ("data", "X")):
        for sumsq in (True, False):
            plain = call(sumsq=sumsq)
            if refused:
                with pytest.raises(ValueError, match=rf"^{what} holds a negative or NaN value; "
                                   "check_counts=True needs counts$"):
                    call(sumsq=sumsq, check_counts=True)
                continue
            checked = call(sumsq=sumsq, check_counts=True)
            for a, b in zip(checked, plain):
                if b is None:
                    assert a is None
                else:
                    assert_same_bits(a, b)


def test_counts_check_reads_only_the_stored_entries():
    # Values past indptr[-1] belong to no row: the kernel does not read them.
    data, indices, indptr = good()
    longer = np.append(data, [-5.0, np.nan])
    codes = np.zeros(3, np.int32)
    got = _native.csr_col_sum_by_group(longer, np.append(indices, [0, 0]), indptr, 3, codes, 1,
                                    check_counts=True)
    ref = _native.csr_col_sum_by_group(data, indices, indptr, 3, codes, 1)
    for a, b in zip(got, ref):
        assert_array_equal(a, b)
