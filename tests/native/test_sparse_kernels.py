"""csc_to_csr, col_sum_by_group and subsample_de_rank against SciPy/NumPy references.

The random matrices (tests/sparse_data.py, with duplicates) carry duplicate
row indices, explicitly stored zeros and rows in no particular order.
"""

from __future__ import annotations

import math

import numpy as np
import pytest
import scipy.sparse as sp

from korva import _accel, _native
from sparse_data import random_csc, random_csr


# ---------------------------------------------------------------------------
# Inputs


SHAPES = [  # (nrows, ncols, density)
    (0, 0, 0.0),
    (0, 4, 0.3),
    (6, 0, 0.3),
    (1, 1, 1.0),
    (7, 3, 0.0),
    (9, 5, 0.6),
    (60, 40, 0.05),
    (200, 31, 0.3),
    (33, 120, 1.5 / 33),
]
DTYPES = [np.float32, np.float64]


def shape_id(s):
    return f"{s[0]}x{s[1]}@{s[2]:.2f}"


def bad(pattern):
    return pytest.raises(RuntimeError, match=pattern)


# ---------------------------------------------------------------------------
# csc_to_csr


def test_csc_to_csr_worked_example_and_round_trip():
    data = np.array([1.0, 2.0, 3.0])
    indices = np.array([2, 0, 1])
    indptr = np.array([0, 2, 3])
    d, i, p = _accel.csc_to_csr(data, indices, indptr, 3, 2)
    assert d.tolist() == [2.0, 3.0, 1.0]
    assert i.tolist() == [0, 1, 0]
    assert p.tolist() == [0, 1, 2, 3]
    assert (d.dtype, i.dtype, p.dtype) == (np.float64, np.int64, np.int64)
    # The CSR form read as the CSC form of the transpose.
    d2, i2, p2 = _accel.csc_to_csr(d, i, p, 2, 3)
    assert d2.tolist() == [2.0, 1.0, 3.0]
    assert i2.tolist() == [0, 2, 1]
    assert p2.tolist() == [0, 2, 3]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", SHAPES, ids=shape_id)
def test_csc_to_csr_matches_scipy_and_keeps_duplicates_in_storage_order(shape, dtype):
    nrows, ncols, density = shape
    data, indices, indptr, _ = random_csc(nrows, ncols, density, dtype, seed=nrows + ncols,
                                          duplicates=True)
    d, i, p = _accel.csc_to_csr(data, indices, indptr, nrows, ncols)
    assert d.dtype == dtype and i.dtype == np.int64 and p.dtype == np.int64

    ref = sp.csc_matrix((data, indices, indptr), shape=(nrows, ncols)).tocsr()
    np.testing.assert_array_equal(p, ref.indptr)
    np.testing.assert_array_equal(i, ref.indices)
    np.testing.assert_array_equal(d, ref.data)

    # Independent of SciPy: entries ordered by (row, column, storage position).
    cols = np.repeat(np.arange(ncols), np.diff(indptr))
    order = np.lexsort((np.arange(indptr[-1]), cols, indices))
    np.testing.assert_array_equal(d, data[order])
    np.testing.assert_array_equal(i, cols[order])
    assert p.tolist() == [0] + np.cumsum(np.bincount(indices, minlength=nrows)).tolist()


@pytest.mark.parametrize("dtype", DTYPES)
def test_csc_to_csr_round_trip_sorts_each_column_stably(dtype):
    data, indices, indptr, _ = random_csc(50, 20, 0.2, dtype, seed=3, duplicates=True)
    d, i, p = _accel.csc_to_csr(data, indices, indptr, 50, 20)
    d2, i2, p2 = _accel.csc_to_csr(d, i, p, 20, 50)
    np.testing.assert_array_equal(p2, indptr)
    for j in range(20):
        a, b = indptr[j], indptr[j + 1]
        order = np.argsort(indices[a:b], kind="stable")
        np.testing.assert_array_equal(i2[a:b], indices[a:b][order])
        np.testing.assert_array_equal(d2[a:b], data[a:b][order])


def test_csc_to_csr_round_trip_is_exact_for_sorted_columns():
    m = sp.random(40, 25, density=0.2, format="csc", random_state=1, dtype=np.float32)
    m.sort_indices()
    data, indices, indptr = m.data, m.indices.astype(np.int64), m.indptr.astype(np.int64)
    d, i, p = _accel.csc_to_csr(data, indices, indptr, 40, 25)
    d2, i2, p2 = _accel.csc_to_csr(d, i, p, 25, 40)
    assert d2.dtype == np.float32
    np.testing.assert_array_equal(d2, data)
    np.testing.assert_array_equal(i2, indices)
    np.testing.assert_array_equal(p2, indptr)


def test_csc_to_csr_copies_values_bit_for_bit():
    vals = np.array([np.nan, -0.0, np.inf, 1e-45, -3.5], dtype=np.float32)
    d, _, _ = _accel.csc_to_csr(vals, np.array([4, 3, 2, 1, 0]), np.array([0, 5]), 5, 1)
    assert d.dtype == np.float32
    np.testing.assert_array_equal(d.view(np.uint32), vals[::-1].view(np.uint32))


@pytest.mark.parametrize("data, out_dtype", [
    (np.array([1, 2], dtype=np.int64), np.float64),
    (np.array([1, 2], dtype=np.float16), np.float64),
    (np.array([1, 2], dtype=">f4"), np.float32),
    (np.array([True, False]), np.float64),
])
def test_csc_to_csr_value_types(data, out_dtype):
    d, _, _ = _accel.csc_to_csr(data, np.array([1, 0]), np.array([0, 1, 2]), 2, 2)
    assert d.dtype == out_dtype
    assert d.tolist() == data.astype(np.float64)[::-1].tolist()


def test_csc_to_csr_edge_shapes():
    d, i, p = _accel.csc_to_csr(np.array([]), np.array([], np.int64), np.zeros(4, np.int64), 5, 3)
    assert d.size == 0 and i.size == 0 and p.tolist() == [0] * 6
    d, i, p = _accel.csc_to_csr(np.array([]), np.array([], np.int64), np.array([0]), 0, 0)
    assert p.tolist() == [0]
    # An indptr longer than ncols + 1 is read up to ncols + 1; longer data/indices are fine.
    d, i, p = _accel.csc_to_csr(np.arange(4.0), np.array([1, 0, 0, 9]), np.array([0, 1, 2, 99]), 2, 2)
    assert d.tolist() == [1.0, 0.0] and i.tolist() == [1, 0] and p.tolist() == [0, 1, 2]


# Well-formed 3 x 2 matrix; each case breaks one thing.
D3, I3, P3 = np.array([1.0, 2.0, 3.0]), np.array([2, 0, 1]), np.array([0, 2, 3])


@pytest.mark.parametrize("args, message", [
    ((D3, np.array(["x", "y", "z"]), P3, 3, 2), r"^indices must be an integer array"),
    ((D3, I3, np.array(["x", "y", "z"]), 3, 2), r"^indptr must be an integer array"),
    ((np.array(["x", "y", "z"]), I3, P3, 3, 2), r"^data must be an array of numbers"),
    ((D3, I3, P3, -1, 2), r"^nrows = -1 must not be negative$"),
    ((D3, I3, P3, 3, -1), r"^ncols = -1 must not be negative$"),
    ((D3, I3, P3, 3, 3), r"^indptr has 3 elements but needs ncols\+1 = 4$"),
    ((D3, I3, np.array([1, 2, 3]), 3, 2), r"^indptr\[0\] = 1 must be 0$"),
    ((D3, I3, np.array([0, 3, 2]), 3, 2), r"^indptr must not decrease: indptr\[1\] = 3 > indptr\[2\] = 2$"),
    ((D3[:2], I3, P3, 3, 2), r"^data has 2 elements but indptr refers to 3 stored entries$"),
    ((D3, I3[:2], P3, 3, 2), r"^indices has 2 elements but indptr refers to 3 stored entries$"),
    ((D3, np.array([2, 0, 3]), P3, 3, 2), r"^indices\[2\] = 3 is outside 0..nrows-1 \(nrows = 3\)$"),
    ((D3, np.array([2, -1, 1]), P3, 3, 2), r"^indices\[1\] = -1 is outside 0..nrows-1"),
    ((D3, I3, P3, 0, 2), r"^indices\[0\] = 2 is outside 0..nrows-1 \(nrows = 0\)$"),
])
def test_csc_to_csr_rejects_malformed_input(args, message):
    with bad(message):
        _accel.csc_to_csr(*args)


# ---------------------------------------------------------------------------
# col_sum_by_group


def group_sums_reference(data, indices, indptr, nrows, ncols, codes, ngroups, lognorm):
    """Indicator matrix (groups x cells) times the CSC matrix, in float64."""
    vals = data.astype(np.float64)
    if lognorm:
        vals = np.log1p(vals)
    member = (codes >= 0) & (codes < ngroups)
    G = sp.csr_matrix((np.ones(member.sum()), (codes[member], np.flatnonzero(member))),
                      shape=(ngroups, nrows))

    def prod(v):
        X = sp.csc_matrix((v, indices, indptr), shape=(nrows, ncols))
        return np.asarray((G @ X).todense()).reshape(ngroups, ncols)

    return prod(vals), prod(vals * vals), prod(np.ones_like(vals))


@pytest.mark.parametrize("lognorm", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", SHAPES, ids=shape_id)
def test_col_sum_by_group_matches_indicator_product(shape, dtype, lognorm):
    nrows, ncols, density = shape
    data, indices, indptr, _ = random_csc(nrows, ncols, density, dtype, seed=7 * nrows + ncols,
                                          duplicates=True)
    ngroups = 4
    # Codes -1 and ngroups (and beyond) put a cell in no group; group 3 may stay empty.
    codes = np.random.default_rng(nrows).integers(-1, ngroups + 2, size=nrows).astype(np.int32)
    codes[codes == 3] = 5
    s, ss, ne = _accel.col_sum_by_group(data, indptr, indices, nrows, ncols, codes, ngroups,
                                        lognorm=lognorm)
    rs, rss, rne = group_sums_reference(data, indices, indptr, nrows, ncols, codes, ngroups,
                                        lognorm)
    for got in (s, ss, ne):
        assert got.dtype == np.float64 and got.shape == (ngroups, ncols)
        assert got.flags.c_contiguous
    np.testing.assert_allclose(s, rs, rtol=1e-13, atol=0)
    np.testing.assert_allclose(ss, rss, rtol=1e-13, atol=0)
    np.testing.assert_array_equal(ne, rne)
    assert not ne[3].any()


def test_col_sum_by_group_accumulates_in_storage_order():
    # Column 0 holds 1e16, 1.0, 1.0 for one group: storage order gives 1e16
    # (each 1.0 is lost), a different order would not.
    data = np.array([1e16, 1.0, 1.0, 1.0, 1.0, 1e16])
    indices = np.array([0, 1, 2, 0, 1, 2])
    indptr = np.array([0, 3, 6])
    s, _, ne = _accel.col_sum_by_group(data, indptr, indices, 3, 2, np.zeros(3, np.int32), 1)
    expected = [((1e16 + 1.0) + 1.0), ((1.0 + 1.0) + 1e16)]
    assert s[0].tolist() == expected and expected[0] != expected[1]
    assert ne.tolist() == [[3.0, 3.0]]


@pytest.mark.parametrize("kernel", ["col_sum_by_group", "csr_col_sum_by_group",
                                    "dense_col_sum_by_group"])
def test_col_sum_by_group_worked_example(kernel):
    # Cell 0 (group 0) stores an explicit 0 for gene 0, cell 1 (group 1) a 1.0
    # for gene 1: the zero counts as a stored entry (in a dense matrix, as no
    # entry); lognorm of 1.0 is ln 2. The same matrix for each kernel.
    data, cells, genes = np.array([0.0, 1.0]), np.array([0, 1]), np.array([0, 1])
    codes = np.array([0, 1], np.int32)
    if kernel == "col_sum_by_group":
        got = _accel.col_sum_by_group(data, np.array([0, 1, 2]), cells, 2, 2, codes, 2,
                                      lognorm=True)
    elif kernel == "csr_col_sum_by_group":
        got = _native.csr_col_sum_by_group(data, genes, np.array([0, 1, 2]), 2, codes, 2,
                                           lognorm=True)
    else:
        got = _native.dense_col_sum_by_group(np.diag(data), codes, 2, lognorm=True)
    s, ss, ne = got
    assert s.tolist() == [[0.0, 0.0], [0.0, math.log(2)]]
    assert ss.tolist() == [[0.0, 0.0], [0.0, math.log(2) ** 2]]
    assert ne.tolist() == [[0.0 if kernel.startswith("dense") else 1.0, 0.0], [0.0, 1.0]]


def test_col_sum_by_group_edge_shapes():
    data, indices, indptr, _ = random_csc(10, 4, 0.5, seed=2, duplicates=True)
    codes = np.zeros(10, np.int32)
    for r in _accel.col_sum_by_group(data, indptr, indices, 10, 4, codes, 0):
        assert r.shape == (0, 4)
    for r in _accel.col_sum_by_group(np.array([]), np.array([0]), np.array([], np.int64), 10, 0,
                                     codes, 3):
        assert r.shape == (3, 0)
    # 2-D indptr: the element count is what is compared; int64 codes are narrowed.
    s2, _, _ = _accel.col_sum_by_group(data, indptr.reshape(1, -1), indices, 10, 4,
                                       codes.astype(np.int64), 1)
    s1, _, _ = _accel.col_sum_by_group(data, indptr, indices, 10, 4, codes, 1)
    np.testing.assert_array_equal(s1, s2)


G_D, G_I, G_P = np.array([1.0, 2.0, 3.0]), np.array([2, 0, 1]), np.array([0, 2, 3])
G_C = np.array([0, 1, 0], np.int32)


@pytest.mark.parametrize("args, kwargs, message", [
    ((G_D, G_P[:2], G_I, 3, 2, G_C, 2), {}, r"^indptr must have length ncols\+1$"),
    ((G_D, G_P[:2], G_I, 3, 2, G_C[:2], 2), {}, r"^indptr must have length ncols\+1$"),
    ((G_D, np.array(["a", "b", "c"]), G_I, 3, 2, G_C, 2), {}, r"^indptr must have length ncols\+1$"),
    ((G_D, G_P, G_I, 3, 2, G_C[:2], 2), {}, r"^group_of_cell must have length nrows$"),
    ((G_D, G_P, G_I, 3, 2, np.array(["a", "b", "c"]), 2), {}, r"^group_of_cell must have length nrows$"),
    ((G_D, G_P, G_I, -1, 2, G_C, 2), {}, r"^group_of_cell must have length nrows$"),
    ((G_D, G_P, G_I, 3, 2, G_C, 2), {"n_threads": 100000}, r"^n_threads = 100000 exceeds the limit"),
    ((G_D, G_P, np.array(["a", "b", "c"]), 3, 2, G_C, 2), {}, r"^indices must be an integer array"),
    ((np.array(["a", "b", "c"]), G_P, G_I, 3, 2, G_C, 2), {}, r"^data must be an array of numbers"),
    ((G_D, np.array([], np.int64), G_I, 3, -1, G_C, 2), {}, r"^ncols = -1 must not be negative$"),
    ((G_D, np.array([0]), G_I, 3, 0, G_C, -2), {}, r"^ngroups = -2 must not be negative$"),
    ((G_D, np.array([-1, 2, 3]), G_I, 3, 2, G_C, 2), {}, r"^indptr\[0\] = -1 must not be negative$"),
    ((G_D, np.array([0, 3, 2]), G_I, 3, 2, G_C, 2), {}, r"^indptr must not decrease"),
    ((G_D, np.array([0, 2, 4]), np.array([2, 0, 1, 1]), 3, 2, G_C, 2), {},
     r"^data has 3 elements but indptr refers to 4 stored entries$"),
    ((G_D, G_P, G_I[:2], 3, 2, G_C, 2), {}, r"^indices has 2 elements but indptr refers to 3"),
    ((G_D, G_P, np.array([2, 0, 3]), 3, 2, G_C, 2), {}, r"^indices\[2\] = 3 is outside 0..nrows-1 \(nrows = 3\)$"),
    ((G_D, G_P, np.array([-5, 0, 1]), 3, 2, G_C, 2), {}, r"^indices\[0\] = -5 is outside 0..nrows-1"),
])
def test_col_sum_by_group_rejects_malformed_input(args, kwargs, message):
    with bad(message):
        _accel.col_sum_by_group(*args, **kwargs)


def test_col_sum_by_group_reads_only_stored_range():
    # Stored entries start at indptr[0] = 1; position 0 holds an index that is
    # never read and therefore not checked.
    s, _, ne = _accel.col_sum_by_group(np.array([9.0, 1.0, 2.0]), np.array([1, 2, 3]),
                                       np.array([99, 0, 1]), 2, 2, np.array([0, 0]), 1)
    assert s.tolist() == [[1.0, 2.0]] and ne.tolist() == [[1.0, 1.0]]


# ---------------------------------------------------------------------------
# subsample_de_rank


def test_subsample_de_rank_worked_example():
    # cell 0 (A): gene0 = 1; cell 1 (B): gene0 = 3, gene1 = 2; cell 2 (B): gene1 = 4
    data = np.array([1.0, 3.0, 2.0, 4.0])
    indptr = np.array([0, 1, 3, 4])
    indices = np.array([0, 0, 1, 1])
    mA, mB, lfc, nA, nB = _accel.subsample_de_rank(data, indptr, indices, 3, 2,
                                                   np.array([0, 1, 1]), lognorm=False)
    assert mA.tolist() == [1.0, 0.0]
    assert mB.tolist() == [1.5, 3.0]
    assert lfc.tolist() == [-0.5, -3.0]
    assert (nA, nB) == (1, 2) and type(nA) is int and type(nB) is int
    # Codes 1 and 2 are both group B; a code of -1 takes the cell out entirely.
    r2 = _accel.subsample_de_rank(data, indptr, indices, 3, 2, np.array([0, 2, 1]), lognorm=False)
    assert [x.tolist() for x in r2[:3]] == [mA.tolist(), mB.tolist(), lfc.tolist()]
    r3 = _accel.subsample_de_rank(data, indptr, indices, 3, 2, np.array([0, -1, 1]), lognorm=False)
    assert r3[1].tolist() == [0.0, 4.0] and r3[3:] == (1, 1)


@pytest.mark.parametrize("lognorm", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", SHAPES, ids=shape_id)
def test_subsample_de_rank_matches_dense_group_means(shape, dtype, lognorm):
    nrows, ngenes, density = shape
    data, indices, indptr, _ = random_csr(nrows, ngenes, density, dtype,
                                          seed=nrows * 3 + ngenes, duplicates=True)
    membership = np.random.default_rng(ngenes).integers(-2, 4, size=nrows).astype(np.int32)
    mA, mB, lfc, nA, nB = _accel.subsample_de_rank(data, indptr, indices, nrows, ngenes,
                                                   membership, lognorm=lognorm)
    vals = data.astype(np.float64)
    if lognorm:
        vals = np.log1p(vals)
    X = sp.csr_matrix((vals, indices, indptr), shape=(nrows, ngenes)).toarray()
    inA, inB = membership == 0, membership > 0
    assert (nA, nB) == (int(inA.sum()), int(inB.sum()))
    refA = X[inA].sum(axis=0) / max(nA, 1)
    refB = X[inB].sum(axis=0) / max(nB, 1)
    for got in (mA, mB, lfc):
        assert got.dtype == np.float64 and got.shape == (ngenes,)
    np.testing.assert_allclose(mA, refA, rtol=1e-13, atol=1e-300)
    np.testing.assert_allclose(mB, refB, rtol=1e-13, atol=1e-300)
    np.testing.assert_array_equal(lfc, mA - mB)


def test_subsample_de_rank_means_are_products_with_the_reciprocal():
    # One gene, three A cells; sums for which s / 3 and s * (1/3) differ.
    sums = [s for s in np.arange(1.0, 200.0) if s / 3 != s * (1.0 / 3)]
    assert sums
    for s in sums[:20]:
        data = np.array([s])
        mA, _, _, nA, _ = _accel.subsample_de_rank(data, np.array([0, 1, 1, 1]), np.array([0]),
                                                   3, 1, np.zeros(3, np.int32), lognorm=False)
        assert nA == 3
        assert mA[0] == s * (1.0 / 3)


def test_subsample_de_rank_groups():
    data = np.array([1.0, 2.0])
    indptr = np.array([0, 1, 2, 2])
    indices = np.array([0, 1])
    # An A cell with no entries still counts.
    mA, mB, lfc, nA, nB = _accel.subsample_de_rank(data, indptr, indices, 3, 2,
                                                   np.array([0, 1, 0]), lognorm=False)
    assert mA.tolist() == [0.5, 0.0] and (nA, nB) == (2, 1)
    # No A cell: meanA is 0 and lfc = -meanB.
    mA, mB, lfc, nA, nB = _accel.subsample_de_rank(data, indptr, indices, 3, 2,
                                                   np.array([1, 1, 5]), lognorm=False)
    assert nA == 0 and mA.tolist() == [0.0, 0.0] and lfc.tolist() == (-mB).tolist()
    # Nobody in either group.
    mA, mB, lfc, nA, nB = _accel.subsample_de_rank(data, indptr, indices, 3, 2,
                                                   np.full(3, -1, np.int32))
    assert (nA, nB) == (0, 0) and not (mA.any() or mB.any() or lfc.any())
    # Default lognorm: a single A cell storing 1.0, empty B group.
    mA, _, lfc, _, _ = _accel.subsample_de_rank(np.array([1.0]), np.array([0, 1]), np.array([0]),
                                                1, 1, np.array([0]))
    assert mA.tolist() == [math.log(2)] and lfc.tolist() == [math.log(2)]


def test_subsample_de_rank_reads_csc_to_csr_output():
    data, indices, indptr, _ = random_csc(40, 15, 0.3, np.float32, seed=4, duplicates=True)
    d, i, p = _accel.csc_to_csr(data, indices, indptr, 40, 15)
    membership = (np.arange(40) % 2).astype(np.int32)
    mA, mB, _, _, _ = _accel.subsample_de_rank(d, p, i, 40, 15, membership)
    X = sp.csc_matrix((np.log1p(data.astype(np.float64)), indices, indptr), shape=(40, 15))
    X = X.toarray()
    np.testing.assert_allclose(mA, X[membership == 0].mean(axis=0), rtol=1e-13)
    np.testing.assert_allclose(mB, X[membership == 1].mean(axis=0), rtol=1e-13)


R_D, R_P, R_I = np.array([1.0, 3.0, 2.0]), np.array([0, 1, 3]), np.array([0, 0, 1])
R_M = np.array([0, 1], np.int32)


@pytest.mark.parametrize("args, message", [
    ((R_D, R_P[:2], R_I, 2, 2, R_M), r"^indptr must have length nrows\+1 \(CSR cell-major\)$"),
    ((R_D, R_P[:2], R_I, 2, 2, R_M[:1]), r"^indptr must have length nrows\+1 \(CSR cell-major\)$"),
    ((R_D, np.array(["a", "b", "c"]), R_I, 2, 2, R_M),
     r"^indptr must have length nrows\+1 \(CSR cell-major\)$"),
    ((R_D, R_P, R_I, 2, 2, np.array([0, 1, 1])), r"^membership must have length nrows$"),
    ((R_D, R_P, R_I, 2, 2, np.array(["a", "b"])), r"^membership must have length nrows$"),
    ((R_D, np.array([], np.int64), R_I, -1, 2, R_M), r"^membership must have length nrows$"),
    ((R_D, np.array([0]), R_I, -2, 2, R_M),
     r"^indptr must have length nrows\+1 \(CSR cell-major\)$"),
    ((R_D, R_P, np.array(["a", "b", "c"]), 2, 2, R_M), r"^indices must be an integer array"),
    ((np.array(["a", "b", "c"]), R_P, R_I, 2, 2, R_M), r"^data must be an array of numbers"),
    ((R_D, np.array([-1, 1, 3]), R_I, 2, 2, R_M), r"^indptr\[0\] = -1 must not be negative$"),
    ((R_D, np.array([0, 3, 1]), R_I, 2, 2, R_M), r"^indptr must not decrease"),
    ((R_D, np.array([0, 1, 4]), np.array([0, 0, 1, 1]), 2, 2, R_M),
     r"^data has 3 elements but indptr refers to 4 stored entries$"),
    ((R_D, R_P, R_I[:2], 2, 2, R_M), r"^indices has 2 elements but indptr refers to 3"),
    ((R_D, R_P, np.array([0, 0, 2]), 2, 2, R_M),
     r"^indices\[2\] = 2 is outside 0..ngenes-1 \(ngenes = 2\)$"),
    ((R_D, R_P, np.array([-1, 0, 1]), 2, 2, R_M), r"^indices\[0\] = -1 is outside 0..ngenes-1"),
    # Gene indices of cells outside both groups are checked too.
    ((R_D, R_P, np.array([0, 7, 1]), 2, 2, np.array([0, -1])), r"^indices\[1\] = 7 is outside"),
])
def test_subsample_de_rank_rejects_malformed_input(args, message):
    with bad(message):
        _accel.subsample_de_rank(*args)


@pytest.mark.parametrize("call", [
    lambda: _accel.col_sum_by_group(G_D, G_P, G_I, 3, 2, G_C, -1),
    lambda: _accel.subsample_de_rank(R_D, R_P, R_I, 2, -1, R_M),
], ids=["col_sum_by_group ngroups", "subsample_de_rank ngenes"])
def test_negative_result_sizes_are_value_errors(call):
    # The results cannot be allocated (std::length_error, a ValueError).
    with pytest.raises(ValueError):
        call()


# ---------------------------------------------------------------------------
# Defaults


def test_defaults():
    # col_sum_by_group defaults to lognorm=False; subsample_de_rank to lognorm=True.
    s, _, _ = _accel.col_sum_by_group(G_D, G_P, G_I, 3, 2, G_C, 2)
    assert s.tolist() == [[3.0, 0.0], [0.0, 3.0]]
    mA, _, _, _, _ = _accel.subsample_de_rank(R_D, R_P, R_I, 2, 2, R_M)
    assert mA.tolist() == [math.log(2), 0.0]
