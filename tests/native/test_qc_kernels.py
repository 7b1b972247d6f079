"""The per-cell kernels of korva._native: csr_qc_cells and dense_qc_cells against
NumPy (totals bit for bit against a sequential float64 sum in stored order, top
sums against a full sort of each dense row), csr_scale_rows and dense_scale_rows
against NumPy's division bit for bit, the same bits for every thread count, and
every error."""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp

from korva import _native

NO_TOP = np.zeros(0, dtype=np.int64)


def _csr(nrows, ncols, dtype, index_dtype, seed, *, negative=False, unsorted=False):
    """Counts (or values of both signs) with stored zeros, empty rows and an empty
    column; rows shuffled within when ``unsorted``."""
    rng = np.random.default_rng(seed)
    X = sp.random(nrows, ncols, density=0.4, format="csr", random_state=seed,
                  data_rvs=lambda n: rng.geometric(0.3, n).astype(np.float64))
    X = X.tolil()
    X[nrows // 3, :] = 0
    X[:, ncols // 2] = 0
    X = sp.csr_matrix(X)
    if negative:
        X.data = np.round((X.data - 2.5) * rng.random(X.data.size), 3)
    X.data[::7] = 0
    X = sp.csr_matrix((X.data.astype(dtype), X.indices.astype(index_dtype),
                       X.indptr.astype(index_dtype)), shape=X.shape)
    if unsorted:
        for i in range(nrows):
            s, e = X.indptr[i], X.indptr[i + 1]
            order = rng.permutation(e - s) + s
            X.data[s:e], X.indices[s:e] = X.data[order], X.indices[order]
    return X


def _sequential(values):
    """The float64 sum of values added one by one (cumsum adds in order)."""
    return np.cumsum(values.astype(np.float64))[-1] if values.size else 0.0


def _reference(X, ns, masks):
    D = X.toarray().astype(np.float64)
    nnz = np.array([np.count_nonzero(X.data[X.indptr[i]:X.indptr[i + 1]])
                    for i in range(X.shape[0])])
    total = np.array([_sequential(X.data[X.indptr[i]:X.indptr[i + 1]])
                      for i in range(X.shape[0])])
    ordered = -np.sort(-D, axis=1)
    top = np.stack([ordered[:, :n].sum(axis=1) for n in ns], axis=1) if len(ns) else \
        np.zeros((X.shape[0], 0))
    qc = np.array([[_sequential(X.data[X.indptr[i]:X.indptr[i + 1]][
        m[X.indices[X.indptr[i]:X.indptr[i + 1]]]]) for i in range(X.shape[0])]
        for m in masks]).reshape(len(masks), X.shape[0])
    return nnz, total, top, qc


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("shape", [(40, 7), (90, 300), (12, 1)])
@pytest.mark.parametrize("negative", [False, True], ids=["counts", "signed"])
def test_csr_qc_cells_against_numpy(shape, dtype, index_dtype, negative):
    X = _csr(*shape, dtype, index_dtype, seed=shape[1], negative=negative,
             unsorted=shape[0] == 90)
    ncols = shape[1]
    ns = np.unique([1, min(3, ncols), ncols // 2 or 1, ncols])
    masks = np.stack([np.arange(ncols) % 3 == 0, np.arange(ncols) < ncols // 2])
    got = _native.csr_qc_cells(X.data, X.indices, X.indptr, ncols, ns, masks)
    nnz, total, top, qc = _reference(X, ns, masks)
    np.testing.assert_array_equal(got[0], nnz)
    np.testing.assert_array_equal(got[1], total)         # the same additions
    np.testing.assert_array_equal(got[3], qc)
    scale = np.abs(X.toarray()).sum(axis=1, dtype=np.float64)[:, None]
    assert got[2].shape == (shape[0], ns.size)
    assert np.all(np.abs(got[2] - top) <= 1e-12 * scale)
    if not negative:                                      # counts: exact
        np.testing.assert_array_equal(got[2], top)
    assert [a.dtype for a in got] == [np.int64, np.float64, np.float64, np.float64]


@pytest.mark.parametrize("nrows", [1, 3, 5, 2049])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_totals_alone_are_the_sequential_sums(nrows, dtype):
    """No top sums, no masks: the rows are summed several at a time, each still
    one value after another in stored order."""
    X = _csr(nrows, 50, dtype, np.int64, seed=nrows, negative=True, unsorted=True)
    nnz, total, top, qc = _native.csr_qc_cells(X.data, X.indices, X.indptr, 50, NO_TOP,
                                               np.zeros((0, 50), bool), n_threads=2)
    want_nnz, want_total, _, _ = _reference(X, [], [])
    np.testing.assert_array_equal(nnz, want_nnz)
    np.testing.assert_array_equal(total, want_total)
    assert top.shape == (nrows, 0) and qc.shape == (0, nrows)


def test_worked_example_implicit_zeros_rank_above_negative_values():
    D = np.array([[5, 0, 0, 2, 2, 0],
                  [-1, -3, 0, 0, 0, 0],
                  [-1, -2, -3, -4, -5, -6],
                  [0, 0, 0, 0, 0, 0]], dtype=np.float64)
    X = sp.csr_matrix(D)
    X.data[1] = 0                                # a stored zero in place of the 2
    ns = np.array([1, 2, 5, 6])
    masks = np.array([[1, 1, 0, 0, 0, 0], [0, 0, 0, 1, 1, 1]], dtype=bool)
    nnz, total, top, qc = _native.csr_qc_cells(X.data, X.indices, X.indptr, 6, ns, masks)
    np.testing.assert_array_equal(nnz, [2, 2, 6, 0])
    np.testing.assert_array_equal(total, [7, -4, -21, 0])
    np.testing.assert_array_equal(top, [[5, 7, 7, 7], [0, 0, -1, -4], [-1, -3, -15, -21],
                                        [0, 0, 0, 0]])
    np.testing.assert_array_equal(qc, [[5, -4, -3, 0], [2, 0, -15, 0]])


def test_nan_ranks_largest_and_ties_share_buckets():
    X = sp.csr_matrix(np.array([[np.nan, 1, 2, 0], [3, 3, 3, 1]], dtype=np.float32))
    nnz, total, top, _ = _native.csr_qc_cells(X.data, X.indices, X.indptr, 4,
                                              np.array([1, 2, 3]), np.zeros((0, 4), bool))
    np.testing.assert_array_equal(nnz, [3, 4])
    assert np.isnan(total[0]) and np.isnan(top[0]).all()
    np.testing.assert_array_equal(top[1], [3, 6, 9])


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_dense_qc_cells_gives_the_csr_results(dtype):
    X = _csr(60, 45, dtype, np.int32, seed=4, negative=True)
    ns = np.array([1, 10, 45])
    masks = np.stack([np.arange(45) % 2 == 0])
    sparse = _native.csr_qc_cells(X.data, X.indices, X.indptr, 45, ns, masks)
    D = X.toarray()
    for dense in (_native.dense_qc_cells(D, ns, masks),
                  _native.dense_qc_cells(np.asfortranarray(D), ns, masks)):
        np.testing.assert_array_equal(dense[0], sparse[0])
        # Sorted rows: the same values in the same order (zeros add nothing).
        np.testing.assert_array_equal(dense[1], sparse[1])
        np.testing.assert_array_equal(dense[3], sparse[3])
        np.testing.assert_allclose(dense[2], sparse[2], rtol=1e-12, atol=1e-9)


def test_threads_give_the_same_bits():
    X = _csr(3000, 200, np.float32, np.int32, seed=8, negative=True)
    ns = np.array([1, 20, 50, 200])
    masks = np.stack([np.arange(200) % 5 == 0])
    runs = [_native.csr_qc_cells(X.data, X.indices, X.indptr, 200, ns, masks, n_threads=t)
            for t in (1, 2, 3, 0)]
    dense = [_native.dense_qc_cells(X.toarray(), ns, masks, n_threads=t) for t in (1, 2, 0)]
    for group in (runs, dense):
        for other in group[1:]:
            for a, b in zip(group[0], other):
                np.testing.assert_array_equal(a, b)
    divisor = np.linspace(0.5, 7.0, 3000).astype(np.float32)
    scaled = []
    for t in (1, 2, 0):
        data = X.data.copy()
        _native.csr_scale_rows(data, X.indptr, divisor, n_threads=t)
        scaled.append(data)
    for other in scaled[1:]:
        np.testing.assert_array_equal(scaled[0], other)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_scale_rows_is_numpys_division_in_place(dtype, index_dtype):
    X = _csr(70, 30, dtype, index_dtype, seed=2, negative=True)
    divisor = (np.random.default_rng(0).random(70) * 3 + 0.1).astype(dtype)
    want = X.data / np.repeat(divisor, np.diff(X.indptr))
    data = X.data
    assert _native.csr_scale_rows(data, X.indptr, divisor) is None
    assert X.data is data
    np.testing.assert_array_equal(data, want)
    D = X.toarray()
    want = D / divisor[:, None]
    _native.dense_scale_rows(D, divisor, n_threads=2)
    np.testing.assert_array_equal(D, want)


def _small():
    data = np.array([1.0, 2.0, 3.0])
    return data, np.array([0, 1, 1]), np.array([0, 2, 3])


M0 = np.zeros((0, 2), dtype=bool)


@pytest.mark.parametrize("change, message", [
    (dict(indptr=np.array([], dtype=np.int64)),
     r"indptr must be a 1-D integer array of length nrows\+1"),
    (dict(indptr=np.array([[0, 2, 3]])), r"indptr must be a 1-D integer array of length nrows\+1"),
    (dict(indptr=np.array([1, 2, 3])), r"indptr\[0\] = 1 must be 0"),
    (dict(indptr=np.array([0, 3, 2])),
     r"indptr must not decrease: indptr\[1\] = 3 > indptr\[2\] = 2"),
    (dict(indptr=np.array([0, 2, 4])), "data has 3 elements but indptr refers to 4 stored"),
    (dict(indices=np.array([0, 1])), "indices has 2 elements but indptr refers to 3 stored"),
    (dict(ncols=-1), "ncols = -1 must not be negative"),
    (dict(percent_top=np.array([0])), r"percent_top\[0\] = 0 is outside 1..ncols \(ncols = 2\)"),
    (dict(percent_top=np.array([1, 3])),
     r"percent_top\[1\] = 3 is outside 1..ncols \(ncols = 2\)"),
    (dict(percent_top=np.array([2, 1])),
     r"percent_top must be ascending: percent_top\[0\] = 2 > percent_top\[1\] = 1"),
    (dict(percent_top=np.array([[1]])), "percent_top must be a 1-D integer array"),
    (dict(qc_masks=np.ones(2, bool)), r"qc_masks must be a 2-D array of shape \(masks, ncols = 2\)"),
    (dict(qc_masks=np.ones((1, 3), bool)),
     r"qc_masks must be a 2-D array of shape \(masks, ncols = 2\)"),
    (dict(indices=np.array([0, 2, 1]), qc_masks=np.ones((1, 2), bool)),
     r"indices\[1\] = 2 is outside 0..ncols-1 \(ncols = 2\)"),
    (dict(indices=np.array([0, -1, 1]), qc_masks=np.ones((1, 2), bool)),
     r"indices\[1\] = -1 is outside 0..ncols-1 \(ncols = 2\)"),
])
def test_csr_qc_cells_errors(change, message):
    data, indices, indptr = _small()
    kwargs = {**dict(data=data, indices=indices, indptr=indptr, ncols=2,
                     percent_top=np.array([1]), qc_masks=M0), **change}
    with pytest.raises(RuntimeError, match=message):
        _native.csr_qc_cells(**kwargs)


def test_columns_are_read_only_for_the_masks():
    data, _, indptr = _small()
    bad = np.array([0, 99, -4])
    nnz, total, top, qc = _native.csr_qc_cells(data, bad, indptr, 2, np.array([1, 2]), M0)
    np.testing.assert_array_equal(total, [3.0, 3.0])
    np.testing.assert_array_equal(top, [[2.0, 3.0], [3.0, 3.0]])


@pytest.mark.parametrize("args, message", [
    ((np.ones(3), np.array([1]), np.zeros((0, 3), bool)),
     "X must be a 2-D \\(cells, genes\\) array, got 1 dimensions"),
    ((np.ones((2, 3)), np.array([4]), np.zeros((0, 3), bool)),
     r"percent_top\[0\] = 4 is outside 1..ncols \(ncols = 3\)"),
    ((np.ones((2, 3)), np.array([1]), np.zeros((1, 2), bool)),
     r"qc_masks must be a 2-D array of shape \(masks, ncols = 3\)"),
    ((np.array([["a"]]), np.array([1]), np.zeros((0, 1), bool)),
     r"X must be an array of numbers \(convertible to float64\)"),
])
def test_dense_qc_cells_errors(args, message):
    with pytest.raises(RuntimeError, match=message):
        _native.dense_qc_cells(*args)


def _readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("change, message", [
    (dict(data=np.array([1, 2, 3])), r"data must be float32 or float64 \(native byte order\), "
                                     "got int64"),
    (dict(data=np.array([1.0, 2.0, 3.0], dtype=">f8")), "data must be float32 or float64"),
    (dict(data=np.arange(6.0)[::2]), "data must be C-contiguous and aligned: it is changed in "
                                     "place"),
    (dict(data=_readonly(np.ones(3))), "data is read-only: it is changed in place"),
    (dict(data=np.ones((3, 1))), "data must be a 1-D array"),
    (dict(divisor=np.ones(2, dtype=np.float32)),
     r"divisor must have the values' dtype \(float64\), got float32"),
    (dict(divisor=np.ones(3)),
     r"divisor must be 1-D with one value per row \(nrows = 2\), got 3 values"),
    (dict(indptr=np.array([0, 2, 5])), "data has 3 elements but indptr refers to 5 stored"),
    (dict(indptr=np.array([0, 3, 2])), "indptr must not decrease"),
    (dict(indptr=np.array([], dtype=np.int64)),
     "indptr must be a 1-D integer array of length nrows\\+1"),
])
def test_csr_scale_rows_errors(change, message):
    data, _, indptr = _small()
    kwargs = {**dict(data=data.copy(), indptr=indptr, divisor=np.ones(2)), **change}
    before = kwargs["data"].copy()
    with pytest.raises(RuntimeError, match=message):
        _native.csr_scale_rows(**kwargs)
    np.testing.assert_array_equal(kwargs["data"], before)     # nothing written


@pytest.mark.parametrize("X, divisor, message", [
    (np.ones(3), np.ones(3), "X must be a 2-D \\(cells, genes\\) array, got 1 dimensions"),
    (np.ones((2, 3), dtype=np.float32), np.ones(2),
     r"divisor must have the values' dtype \(float32\), got float64"),
    (np.ones((2, 3)), np.ones(3), r"divisor must be 1-D with one value per row \(nrows = 2\)"),
    (np.asfortranarray(np.ones((2, 3))), np.ones(2), "X must be C-contiguous"),
    (np.ones((2, 3), dtype=np.int32), np.ones(2, dtype=np.int32), "X must be float32 or float64"),
])
def test_dense_scale_rows_errors(X, divisor, message):
    with pytest.raises(RuntimeError, match=message):
        _native.dense_scale_rows(X, divisor)


def test_malformed_offsets_raise_never_crash():
    """Random offsets and column indices over a few values: each call raises
    RuntimeError or gives results; none reads outside its arrays (the checked
    build runs this under AddressSanitizer)."""
    rng = np.random.default_rng(11)
    data = rng.random(6)
    for _ in range(300):
        indptr = np.sort(rng.integers(-2, 9, size=rng.integers(1, 5)))
        if rng.random() < 0.3:
            indptr = rng.permutation(indptr)
        indices = rng.integers(-3, 5, size=rng.integers(0, 8))
        masks = np.ones((int(rng.integers(0, 2)), 3), bool)
        try:
            out = _native.csr_qc_cells(data, indices, indptr, 3, np.array([1, 3]), masks)
        except RuntimeError:
            continue
        assert out[0].size == indptr.size - 1
        values = data.copy()
        _native.csr_scale_rows(values, indptr, np.ones(indptr.size - 1))


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("shape", [(90, 300), (1, 5), (2049, 40)])
def test_csc_row_sums_are_bincounts_bits(shape, dtype, index_dtype):
    """Each row's total of a CSC matrix: np.bincount's float64 sum in storage order,
    bit for bit (stored zeros and negative values included), for 1 to 3 threads."""
    X = _csr(*shape, np.float64, index_dtype, seed=shape[0], negative=True,
             unsorted=True).T.tocsr()          # a CSC matrix of the transpose's rows
    C = sp.csc_matrix((X.data.astype(dtype), X.indices, X.indptr), shape=X.shape[::-1])
    want = np.bincount(C.indices, weights=C.data.astype(np.float64), minlength=C.shape[0])
    for n_threads in (1, 2, 3):
        got = _native.csc_row_sums(C.data, C.indices, C.indptr, C.shape[0], n_threads)
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("change, message", [
    (dict(indices=np.array([0, 5])), "indices[1] = 5 is outside 0..nrows-1 (nrows = 3)"),
    (dict(indptr=np.array([0, 2, 1])), "indptr must not decrease"),
    (dict(indptr=np.array([0, 1, 3])), "data has 2 elements but indptr refers to 3"),
    (dict(indptr=np.zeros((1, 2), dtype=np.int64)), "indptr must be a 1-D integer array "
                                                    "of length ncols+1"),
    (dict(nrows=-1), "nrows = -1 must not be negative"),
])
def test_csc_row_sums_errors(change, message):
    kwargs = dict(data=np.array([1.0, 2.0]), indices=np.array([0, 2]),
                  indptr=np.array([0, 1, 2]), nrows=3)
    kwargs.update(change)
    with pytest.raises(RuntimeError) as err:
        _native.csc_row_sums(**kwargs)
    assert message in str(err.value)
