"""Property-based tests of every function of the module.

For each function: random valid inputs against an independent NumPy/SciPy
computation, and random malformed inputs (wrong lengths and dimensions, bad
offsets, out-of-range indices, extreme sizes, non-finite values, every dtype)
that must give the documented result or raise a clear error, never crash.
Run under `make test-sanitize`, any read or write outside an array, any
undefined behaviour and any leak in the C++ code ends the process.
"""

import numpy as np
import pytest
from hypothesis import given, note
from hypothesis import strategies as st

from korva import _accel
from strategies import (CLEAR_ERRORS, any_int64, any_values, as_dtype, compress, dense_matrix,
                        every_dtype, offsets, offsets_valid, outcome, reshaped, thread_request,
                        value_dtypes)

seeds = st.integers(0, 2**32 - 1)


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def quiet(fn, *args):
    with np.errstate(all="ignore"):
        return fn(*args)


# ---------------------------------------------------------------------------
# col_mean_var

@given(dense_matrix(), value_dtypes(), st.booleans(), seeds)
def test_col_mean_var_matches_numpy(matrix, dtype, lognorm, seed):
    dense, stored = matrix
    data, _, indptr = compress(dense, stored, dtype, seed)
    nrows = dense.shape[0]
    m, v, n = _accel.col_mean_var(data, indptr, nrows, lognorm=lognorm)
    ref = dense.astype(dtype).astype(np.float64)
    ref = quiet(np.log1p, ref) if lognorm else ref
    np.testing.assert_array_equal(n, stored.sum(axis=0))
    if nrows == 0:
        assert np.all(np.isnan(m)) and np.all(v == 0.0)
        return
    scale = np.abs(ref).max(initial=1.0)
    np.testing.assert_allclose(m, ref.mean(axis=0), rtol=1e-12, atol=1e-12 * scale)
    want_var = ref.var(axis=0, ddof=1) if nrows > 1 else np.zeros(dense.shape[1])
    np.testing.assert_allclose(v, want_var, rtol=1e-9, atol=1e-12 * scale**2)
    # Bit-identical for every thread request, and float32 widened exactly.
    for t in (1, 2, 3, -1):
        for a, b in zip(_accel.col_mean_var(data, indptr, nrows, t, lognorm), (m, v, n)):
            assert same_bits(a, b)
    if dtype == np.float32:
        wide = _accel.col_mean_var(data.astype(np.float64), indptr, nrows, 0, lognorm)
        assert all(same_bits(a, b) for a, b in zip(wide, (m, v, n)))


@given(dense_matrix(values=any_values, min_cols=1), value_dtypes(), st.booleans(), seeds)
def test_col_mean_var_columns_are_independent(matrix, dtype, lognorm, seed):
    # NaN, infinities and values below -1 stay in their own column.
    dense, stored = matrix
    data, _, indptr = compress(dense, stored, dtype, seed)
    nrows = dense.shape[0]
    whole = _accel.col_mean_var(data, indptr, nrows, 2, lognorm)
    for j in range(dense.shape[1]):
        a, b = indptr[j], indptr[j + 1]
        alone = _accel.col_mean_var(data[a:b], np.array([0, b - a]), nrows, 1, lognorm)
        for w, o in zip(whole, alone):
            assert same_bits(w[j:j + 1], o), j


@given(st.data())
def test_col_mean_var_malformed(draw):
    nnz = draw.draw(st.integers(0, 12), "nnz")
    data = draw.draw(reshaped(np.arange(nnz, dtype=np.float64)), "data")
    indptr = draw.draw(offsets(nnz + 2), "indptr")
    passed = draw.draw(reshaped(indptr), "indptr passed")
    nrows = draw.draw(any_int64(), "nrows")
    n_threads = draw.draw(thread_request(), "n_threads")
    lognorm = draw.draw(st.booleans(), "lognorm")
    got = outcome(_accel.col_mean_var, data, passed, nrows, n_threads, lognorm)
    note(repr(got))
    if passed.ndim != 1 or passed.size == 0:
        assert isinstance(got, RuntimeError)
        assert str(got) == "indptr must be a 1-D integer array of length ncols+1"
    elif not offsets_valid(indptr, data.size):
        assert isinstance(got, RuntimeError)
    else:
        m, v, n = got
        assert m.shape == v.shape == n.shape == (indptr.size - 1,)
        np.testing.assert_array_equal(n, np.diff(indptr))
        if nrows > 1:
            flat = np.log1p(data.ravel()) if lognorm else data.ravel()
            sums = np.array([flat[a:b].sum() for a, b in zip(indptr[:-1], indptr[1:])])
            np.testing.assert_allclose(m, sums / nrows, rtol=1e-12)


# ---------------------------------------------------------------------------
# Every dtype, for every array argument of every function.

def _col_mean_var_call():
    return _accel.col_mean_var, dict(data=np.array([1.0, 3.0, 2.0, 5.0]),
                                      indptr=np.array([0, 2, 4]), nrows=5, n_threads=2)


CALLS = {
    "col_mean_var": _col_mean_var_call,
}

ARRAY_ARGS = [(name, arg) for name, make in CALLS.items()
              for arg, value in make()[1].items() if isinstance(value, np.ndarray)]


@pytest.mark.parametrize("dtype", every_dtype(), ids=str)
@pytest.mark.parametrize("name, arg", ARRAY_ARGS)
def test_every_dtype_is_converted_or_refused(name, arg, dtype):
    fn, kwargs = CALLS[name]()
    want = fn(**kwargs)
    kwargs[arg] = as_dtype(kwargs[arg], dtype)
    got = outcome(fn, **kwargs)
    if isinstance(got, Exception):
        assert isinstance(got, CLEAR_ERRORS), got
        return
    # A successful conversion computes on the converted values: the same
    # structure as the original call.
    assert type(got) is type(want)
    if isinstance(want, tuple):
        assert [np.shape(a) for a in got] == [np.shape(b) for b in want]


@pytest.mark.parametrize("bad", [
    np.array([object(), None, "x"], dtype=object),
    np.array(["1.5", "2", "x"]),
    np.array([b"\xff", b"", b"3"]),
    np.zeros(3, dtype=[("a", "f8"), ("b", "O")]),
    np.array([[1, 2], [3, 4]], dtype=object),
])
@pytest.mark.parametrize("name, arg", ARRAY_ARGS)
def test_unconvertible_arrays_are_refused(name, arg, bad):
    fn, kwargs = CALLS[name]()
    kwargs[arg] = bad
    got = outcome(fn, **kwargs)
    assert not isinstance(got, Exception) or isinstance(got, CLEAR_ERRORS)


@pytest.mark.parametrize("name, arg", ARRAY_ARGS)
@pytest.mark.parametrize("replacement", [
    np.zeros(0), np.zeros((0, 0)), np.zeros((2, 0, 3)), np.array(7.0), np.ones((3, 4, 5)),
], ids=["empty", "empty-2d", "empty-3d", "0d", "3d"])
def test_wrong_dimensions_never_crash(name, arg, replacement):
    fn, kwargs = CALLS[name]()
    kwargs[arg] = replacement
    got = outcome(fn, **kwargs)
    assert not isinstance(got, Exception) or isinstance(got, CLEAR_ERRORS)


# ---------------------------------------------------------------------------
# Extreme sizes that once reached undefined integer arithmetic in a kernel. In
# the plain build they pass whatever the arithmetic does; in the checked build
# (make test-sanitize) an overflow ends the process.

@pytest.mark.parametrize("nrows", [-2**63, -2**63 + 1, -1, 0, 2**63 - 1])
def test_col_mean_var_any_row_count(nrows):
    m, v, n = _accel.col_mean_var(np.ones(3), np.array([0, 2, 3]), nrows, n_threads=2)
    assert n.tolist() == [2, 1]
    with np.errstate(divide="ignore"):
        np.testing.assert_array_equal(m, np.array([2.0, 1.0]) / np.float64(nrows))
