"""Per-gene mean, sample variance and stored-entry count (korva._accel's
col_mean_var; its worked examples also for korva._native's CSR and dense forms)."""

import tracemalloc

import numpy as np
import pytest

from korva import _accel, _native
from sparse_data import random_csc

LN2 = np.log(2.0)


ONE_GENE = {  # (stored {cell: value}, ncells, lognorm, mean, variance, relative tolerance)
    "1 and 3 over 4 cells": ({0: 1.0, 2: 3.0}, 4, False, 1.0, 2.0, 0),
    "log1p of 1 and 3 over 4 cells": ({0: 1.0, 2: 3.0}, 4, True, 3 * LN2 / 4, LN2**2 * 11 / 12,
                                      1e-15),
    "2 and an explicit 0 over 3 cells": ({0: 2.0, 1: 0.0}, 3, False, 2 / 3, 4 / 3, 1e-15),
}


def one_gene(kernel, stored, ncells, lognorm):
    """kernel's results for one gene storing the values stored at those cells."""
    cells, values = np.array(list(stored)), np.array(list(stored.values()))
    if kernel == "col_mean_var":
        return _accel.col_mean_var(values, np.array([0, values.size]), ncells, lognorm=lognorm)
    if kernel == "csr_col_mean_var":
        indptr = np.concatenate([[0], np.cumsum(np.bincount(cells, minlength=ncells))])
        return _native.csr_col_mean_var(values, np.zeros(values.size, np.int64), indptr, 1,
                                        lognorm=lognorm)
    X = np.zeros((ncells, 1))
    X[cells, 0] = values
    return _native.dense_col_mean_var(X, lognorm=lognorm)


@pytest.mark.parametrize("kernel", ["col_mean_var", "csr_col_mean_var", "dense_col_mean_var"])
@pytest.mark.parametrize("stored, ncells, lognorm, mean, var, rel", ONE_GENE.values(),
                         ids=ONE_GENE.keys())
def test_worked_example(kernel, stored, ncells, lognorm, mean, var, rel):
    m, v, n = one_gene(kernel, stored, ncells, lognorm)
    assert (m.dtype, v.dtype, n.dtype) == (np.float64, np.float64, np.int64)
    assert m[0] == pytest.approx(mean, rel=rel, abs=0)
    assert v[0] == pytest.approx(var, rel=rel, abs=0)
    # An explicitly stored zero is a stored entry; in a dense matrix, no entry.
    stored_count = sum(v != 0 for v in stored.values()) if kernel.startswith("dense") \
        else len(stored)
    assert n.tolist() == [stored_count]


@pytest.mark.parametrize("shape, density", [((1, 1), 1.0), ((7, 3), 0.5), ((50, 40), 0.1),
                                            ((200, 17), 0.02), ((33, 64), 0.9)])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("lognorm", [False, True])
def test_matches_dense_computation(shape, density, dtype, lognorm):
    data, indices, indptr, dense = random_csc(*shape, density, dtype=dtype, seed=shape[0])
    m, v, n = _accel.col_mean_var(data, indptr, shape[0], lognorm=lognorm)
    ref = np.log1p(dense) if lognorm else dense
    np.testing.assert_allclose(m, ref.mean(axis=0), rtol=1e-12, atol=1e-14)
    if shape[0] > 1:
        np.testing.assert_allclose(v, ref.var(axis=0, ddof=1), rtol=1e-10, atol=1e-13)
    else:
        assert np.all(v == 0.0)
    np.testing.assert_array_equal(n, np.diff(indptr))


# ---------------------------------------------------------------------------
# Conversions

def _reference(data, indptr, nrows):
    return _accel.col_mean_var(np.ascontiguousarray(data, dtype=np.float64), indptr, nrows)


@pytest.mark.parametrize("convert", [
    lambda d: d.astype(np.float16),
    lambda d: d.astype(np.int32),
    lambda d: d.astype(np.int64),
    lambda d: d.astype(">f4"),                      # big-endian float32
    lambda d: d.astype(">f8"),
    lambda d: np.repeat(d, 2)[::2],                 # strided view
    lambda d: np.asfortranarray(np.stack([d, d], axis=1))[:, 0],
    lambda d: d.astype(bool),
])
def test_value_conversions(convert):
    data = np.array([1.0, 3.0, 2.0, 0.0, 5.0])
    indptr = np.array([0, 2, 5])
    converted = convert(data)
    got = _accel.col_mean_var(converted, indptr, 6)
    want = _reference(converted.astype(np.float64), indptr, 6)
    for a, b in zip(got, want):
        assert a.tobytes() == b.tobytes()


def test_fortran_ordered_data_is_read_in_c_order():
    block = np.asfortranarray(np.arange(6.0).reshape(2, 3))
    m, _, _ = _accel.col_mean_var(block, np.array([0, 3, 6]), 3)
    np.testing.assert_allclose(m, [1.0, 4.0])  # C order: 0 1 2 | 3 4 5


def test_float_indptr_is_truncated():
    got = _accel.col_mean_var(np.arange(5.0), np.array([0.0, 2.9, 5.0]), 5)
    want = _accel.col_mean_var(np.arange(5.0), np.array([0, 2, 5]), 5)
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("dtype, copied", [(np.float32, False), (np.float64, False),
                                           (np.int32, True)])
def test_conforming_values_are_not_copied(dtype, copied):
    data = np.ones(4_000_000, dtype=dtype)
    indptr = np.array([0, data.size])
    tracemalloc.start()
    try:
        _accel.col_mean_var(data, indptr, data.size)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # An int32 array is widened into a float64 copy, and NumPy reports it;
    # float32 and float64 are read where they lie.
    assert (peak >= data.size * 8) == copied, peak


# ---------------------------------------------------------------------------
# Edge cases and errors

def test_no_columns():
    m, v, n = _accel.col_mean_var(np.zeros(0), np.array([0]), 5)
    assert m.shape == v.shape == n.shape == (0,)


def test_empty_columns_and_tiny_row_counts():
    m, v, n = _accel.col_mean_var(np.zeros(0), np.array([0, 0]), 4)
    assert (m[0], v[0], n[0]) == (0.0, 0.0, 0)
    m, v, _ = _accel.col_mean_var(np.array([5.0]), np.array([0, 1]), 1)
    assert (m[0], v[0]) == (5.0, 0.0)
    m, v, _ = _accel.col_mean_var(np.zeros(0), np.array([0, 0]), 0)
    assert np.isnan(m[0]) and v[0] == 0.0


def test_log_of_value_below_minus_one_is_nan():
    m, v, _ = _accel.col_mean_var(np.array([-2.0, 1.0]), np.array([0, 2]), 3, lognorm=True)
    assert np.isnan(m[0]) and np.isnan(v[0])


INDPTR_MSG = "indptr must be a 1-D integer array of length ncols+1"
DATA_MSG = "data must be an array of numbers (convertible to float64)"


@pytest.mark.parametrize("data, indptr, message", [
    (np.ones(3), np.array([], dtype=np.int64), INDPTR_MSG),
    (np.ones(3), np.zeros((1, 3), np.int64), INDPTR_MSG),
    (np.ones(3), np.array(0), INDPTR_MSG),
    (np.ones(3), np.array(["a", "b"]), INDPTR_MSG),
    (np.array(["x"]), np.array([]), INDPTR_MSG),  # indptr is checked before data
    (np.array(["a", "b"]), np.array([0, 2]), DATA_MSG),
    (np.ones(3), np.array([-1, 2]), "indptr[0] = -1 must not be negative"),
    (np.ones(3), np.array([0, 3, 2]), "indptr must not decrease: indptr[1] = 3 > indptr[2] = 2"),
    (np.ones(3), np.array([0, 2, 4]), "data has 3 elements but indptr refers to 4 stored entries"),
    (np.ones(3), np.array([0, 2**62]),
     "data has 3 elements but indptr refers to 4611686018427387904 stored entries"),
])
@pytest.mark.parametrize("n_threads", [0, 2])
def test_malformed_input_is_rejected(data, indptr, message, n_threads):
    with pytest.raises(RuntimeError) as e:
        _accel.col_mean_var(data, indptr, 3, n_threads=n_threads)
    assert str(e.value) == message


def test_offsets_may_start_inside_data():
    m, _, n = _accel.col_mean_var(np.array([9.0, 1.0, 3.0]), np.array([1, 3]), 4)
    assert (m[0], n[0]) == (1.0, 2)
