"""_native.csr_col_stats, csc_col_stats, dense_col_stats: per-group, per-gene
statistics of a function of the values, against NumPy, across layouts, dtypes
and thread counts, and their refusals."""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp
from numpy.testing import assert_allclose, assert_array_equal

from korva import _native


def _call(layout, M, codes, ngroups, **kw):
    if layout == "csr":
        return _native.csr_col_stats(M.data, M.indices, M.indptr, M.shape[1], codes, ngroups,
                                     **kw)
    if layout == "csc":
        return _native.csc_col_stats(M.data, M.indices, M.indptr, M.shape[0], codes, ngroups,
                                     **kw)
    return _native.dense_col_stats(M, codes, ngroups, **kw)


def _layouts(X):
    return {"csr": X, "csc": X.tocsc(), "dense": X.toarray()}


def _reference(D, codes, ngroups, fn, bound, centre, scale):
    """(sum, sqdev, sumsq, positive) by NumPy on the dense values."""
    out = [np.zeros((ngroups, D.shape[1])) for _ in range(4)]
    for g in range(ngroups):
        V = D[codes == g]
        F = {"identity": lambda: V, "expm1": lambda: np.expm1(V * scale),
             "clip": lambda: np.minimum(V, bound[g]),
             "drop_above": lambda: np.where(V > bound[g], 0.0, V)}[fn]()
        c = F.mean(0) if centre is None else centre[g]
        out[0][g], out[1][g] = F.sum(0), ((F - c) ** 2).sum(0)
        out[2][g], out[3][g] = (F * F).sum(0), (F > 0).sum(0)
    return out


@pytest.fixture(scope="module")
def big():
    """Enough entries for several chunks (and genes for several threads)."""
    rng = np.random.default_rng(3)
    X = sp.random(4000, 300, density=0.25, format="csr", random_state=rng, dtype=np.float64)
    X.data = np.round(X.data * 8)             # counts, explicit zeros among them
    codes = rng.integers(-1, 4, X.shape[0]).astype(np.int32)
    return X, codes, rng.uniform(0.5, 4, (4, 300)), rng.uniform(0, 2, (4, 300))


@pytest.mark.parametrize("layout", ["csr", "csc", "dense"])
@pytest.mark.parametrize("fn,centred,lognorm", [("identity", False, True),
                                                ("expm1", False, True),
                                                ("clip", True, False),
                                                ("drop_above", False, False)])
def test_matches_numpy_and_every_thread_count(big, layout, fn, centred, lognorm):
    X, codes, bound, centre = big
    M = _layouts(X)[layout]
    kw = dict(fn=fn, scale=0.7, bound=bound if fn in ("clip", "drop_above") else None,
              centre=centre if centred else None, lognorm=lognorm, check_integral=True)
    runs = [_call(layout, M, codes, 4, n_threads=t, **kw) for t in (1, 2, 3)]
    for other in runs[1:]:
        for a, b in zip(other[:5], runs[0][:5]):
            assert_array_equal(a, b)
    s, sq, ss, stored, pos, integral = runs[0]
    D = X.toarray()
    D = np.log1p(D) if lognorm else D
    want = _reference(D, codes, 4, fn, bound, centre if centred else None, 0.7)
    assert_allclose(s, want[0], rtol=1e-12)
    assert_allclose(sq, want[1], rtol=1e-10, atol=1e-9)
    assert_allclose(ss, want[2], rtol=1e-12)
    assert_array_equal(pos, want[3])
    for g in range(4):                        # a dense block stores every element
        n = (codes == g).sum() if layout == "dense" else X[codes == g].getnnz(0)
        assert_array_equal(stored[g], np.broadcast_to(n, (300,)))
    assert integral is (not lognorm)
    one_pass = _call(layout, M, codes, 4, n_threads=2, sqdev=False, **kw)
    assert one_pass[1] is None
    for a, b in zip(one_pass[::2] + (one_pass[3],), runs[0][::2] + (runs[0][3],)):
        assert_array_equal(a, b)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32, np.uint8])
@pytest.mark.parametrize("index", [np.int32, np.int64])
def test_dtypes_and_unsorted_rows_give_the_same_numbers(dtype, index):
    rng = np.random.default_rng(1)
    X = sp.random(50, 9, density=0.4, format="csr", random_state=rng) * 9
    X.data = np.floor(X.data)
    X = X.astype(dtype)
    codes = rng.integers(0, 2, 50).astype(np.int32)
    want = _native.csr_col_stats(X.data.astype(np.float64), X.indices, X.indptr, 9, codes, 2)
    rev = X.copy()
    for r in range(50):                       # each row's entries reversed
        s, e = rev.indptr[r], rev.indptr[r + 1]
        rev.indices[s:e], rev.data[s:e] = rev.indices[s:e][::-1], rev.data[s:e][::-1]
    got = _native.csr_col_stats(rev.data, rev.indices.astype(index), rev.indptr.astype(index),
                                9, codes, 2)
    for a, b in zip(got[:5], want[:5]):
        assert_allclose(a, b, rtol=1e-15)
    assert_array_equal(got[3], want[3])


@pytest.mark.parametrize("value,whole", [(3.0, True), (0.0, True), (2.5, False),
                                         (-1.0, False), (-0.0, False), (np.nan, False),
                                         (np.inf, False), (2.0**60, True),
                                         (2.0**51 + 0.5, False)])
@pytest.mark.parametrize("layout", ["csr", "csc", "dense"])
def test_whole_number_check(layout, value, whole):
    X = sp.csr_matrix(np.array([[1.0, 0.0], [0.0, 2.0], [4.0, 5.0]]))
    X.data[-1] = value                        # in the cell of no group: tested all the same
    codes = np.array([0, 0, -1], dtype=np.int32)
    M = _layouts(X)[layout]
    if layout == "dense":
        M[2, 1] = value
    assert _call(layout, M, codes, 1, check_integral=True)[5] is whole
    assert _call(layout, M, codes, 1)[5] is True


def test_groups_without_cells_and_empty_blocks():
    X = sp.csr_matrix((3, 4))
    s, sq, ss, stored, pos, integral = _native.csr_col_stats(
        X.data, X.indices, X.indptr, 4, np.array([0, 0, 5], dtype=np.int32), 2)
    assert_array_equal(s, 0) and assert_array_equal(sq, 0)
    assert s.shape == (2, 4) and integral
    empty = _native.csr_col_stats(np.zeros(0), np.zeros(0, np.int32), np.zeros(1, np.int32), 4,
                                  np.zeros(0, np.int32), 1)
    assert_array_equal(empty[0], np.zeros((1, 4)))


def _csr3():
    return (np.array([1.0, 2.0, 3.0]), np.array([0, 1, 0]), np.array([0, 1, 2, 3]),
            np.zeros(3, dtype=np.int32))


@pytest.mark.parametrize("change,message", [
    (dict(fn="log"), "fn must be 'identity', 'expm1', 'clip' or 'drop_above', got 'log'"),
    (dict(fn="clip"), "fn='clip' needs a bound"),
    (dict(bound=np.ones((1, 2))), "fn='identity' takes no bound"),
    (dict(fn="drop_above", bound=np.ones((2, 2))),
     r"bound must have shape \(ngroups, ncols\) = \(1, 2\)"),
    (dict(centre=np.ones(2)), r"centre must have shape \(ngroups, ncols\) = \(1, 2\)"),
    (dict(group_of_cell=np.zeros(2, np.int32)),
     r"group_of_cell has 2 elements but must have one code per row \(nrows = 3\)"),
    (dict(indices=np.array([0, 2, 0])), "indices"),
    (dict(indptr=np.array([0, 2, 1, 3])), "indptr"),
    (dict(indptr=np.array([0, 1, 2, 4])), "data"),
    (dict(ngroups=-1), "ngroups"),
    (dict(n_threads=10**6), "n_threads"),
])
def test_refusals(change, message):
    data, indices, indptr, codes = _csr3()
    kw = dict(data=data, indices=indices, indptr=indptr, ncols=2, group_of_cell=codes,
              ngroups=1) | change
    with pytest.raises(RuntimeError, match=message):
        _native.csr_col_stats(**kw)


def test_csc_refuses_row_indices_outside_the_cells():
    with pytest.raises(RuntimeError, match="indices"):
        _native.csc_col_stats(np.ones(2), np.array([0, 3]), np.array([0, 1, 2]), 3,
                              np.zeros(3, np.int32), 1)
