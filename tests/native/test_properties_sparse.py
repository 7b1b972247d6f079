"""Property-based tests of the sparse-matrix functions that take row or
column indices: col_sum_by_group, csc_to_csr and subsample_de_rank.

Valid inputs are checked against dense NumPy computations. Malformed inputs
(bad offsets, out-of-range indices, short arrays, wrong lengths, extreme sizes)
must raise a clear error, or, where the function documents a result for them,
give that result; never crash, never read or write outside an array.
"""

import numpy as np
import pytest
from hypothesis import given, note
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from korva import _accel
from strategies import (INT32_MAX, INT32_MIN, alloc_size, any_int64, any_values, compress,
                        dense_matrix, indices, offsets, offsets_valid, outcome, reshaped,
                        thread_request, value_dtypes)

seeds = st.integers(0, 2**32 - 1)
codes = st.one_of(st.integers(-2, 6), st.integers(INT32_MIN, INT32_MAX))


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def log1p(x):
    with np.errstate(all="ignore"):
        return np.log1p(x)


def indices_valid(idx, indptr, bound):
    """Whether the indices of the stored entries, positions indptr[0] up to
    indptr[-1], lie in [0, bound)."""
    begin, end = int(indptr[0]), int(indptr[-1])
    part = idx[begin:end]
    return idx.size >= end and bool(np.all((part >= 0) & (part < bound)))


# ---------------------------------------------------------------------------
# col_sum_by_group

def ref_group_sums(dense, stored, group, ngroups, lognorm):
    vals = log1p(dense) if lognorm else dense
    shape = (max(ngroups, 0), dense.shape[1])
    s, ss, n = np.zeros(shape), np.zeros(shape), np.zeros(shape)
    for g in range(max(ngroups, 0)):
        rows = group == g
        s[g] = np.where(stored[rows], vals[rows], 0.0).sum(axis=0)
        ss[g] = np.where(stored[rows], vals[rows] ** 2, 0.0).sum(axis=0)
        n[g] = stored[rows].sum(axis=0)
    return s, ss, n


@given(dense_matrix(), value_dtypes(), st.booleans(), seeds, st.data())
def test_col_sum_by_group_matches_numpy(matrix, dtype, lognorm, seed, draw):
    dense, stored = matrix
    nrows, ncols = dense.shape
    ngroups = draw.draw(st.integers(0, 6), "ngroups")
    group = draw.draw(hnp.arrays(np.int32, nrows, elements=st.one_of(
        st.integers(-1, ngroups), codes)), "group")
    data, idx, indptr = compress(dense, stored, dtype, seed)
    got = _accel.col_sum_by_group(data, indptr, idx, nrows, ncols, group, ngroups, lognorm)
    want = ref_group_sums(dense.astype(dtype).astype(np.float64), stored, group, ngroups, lognorm)
    for a, b in zip(got, want):
        assert a.shape == (ngroups, ncols) and a.dtype == np.float64
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-9)


@given(st.data())
def test_col_sum_by_group_malformed(draw):
    nnz = draw.draw(st.integers(0, 10), "nnz")
    nrows = draw.draw(st.one_of(st.integers(0, 8), any_int64()), "nrows")
    ncols = draw.draw(st.one_of(st.integers(0, 6), any_int64()), "ncols")
    small_rows = 0 <= nrows <= 8
    indptr = draw.draw(offsets(nnz, length=draw.draw(st.sampled_from(
        [min(max(ncols, 0), 6) + 1, min(max(ncols, 0), 6) + 1, 0, 3]))), "indptr")
    idx = draw.draw(indices(draw.draw(st.sampled_from([nnz, nnz, max(nnz - 1, 0)])),
                            nrows if small_rows else 8), "indices")
    data = draw.draw(hnp.arrays(np.float64, draw.draw(st.sampled_from([nnz, max(nnz - 2, 0)])),
                                elements=any_values), "data")
    group = draw.draw(hnp.arrays(np.int32, draw.draw(st.sampled_from(
        [nrows if small_rows else 3, 2])), elements=codes), "group")
    # The result holds ngroups x ncols elements: large counts only with no
    # columns, where they cost nothing.
    ngroups = draw.draw(st.one_of(st.integers(-3, 6), st.sampled_from([INT32_MIN, -1])),
                        "ngroups")
    if indptr.size == 1 and draw.draw(st.booleans()):
        ngroups = INT32_MAX
    lognorm = draw.draw(st.booleans(), "lognorm")
    n_threads = draw.draw(thread_request(), "n_threads")
    got = outcome(_accel.col_sum_by_group, data, indptr, idx, nrows, ncols, group, ngroups,
                  lognorm, n_threads)
    note(repr(got))
    if indptr.size != ncols + 1:
        assert str(got) == "indptr must have length ncols+1"
        return
    if group.size != nrows:
        assert str(got) == "group_of_cell must have length nrows"
        return
    structure = (offsets_valid(indptr, min(data.size, idx.size)) and
                 indices_valid(idx, indptr, nrows))
    if ngroups < 0 and ncols == 0:
        # A result of negative shape, refused before the matrix is read.
        assert str(got) == f"ngroups = {ngroups} must not be negative"
        return
    if not structure:
        assert isinstance(got, RuntimeError), got
        return
    if ngroups < 0:
        # The kernel cannot allocate ngroups x ncols sums (std::length_error).
        assert isinstance(got, ValueError), got
        return
    s, ss, n = got
    assert s.shape == ss.shape == n.shape == (ngroups, ncols)
    rows = idx
    for j in range(ncols):
        for g in range(ngroups):
            ks = [k for k in range(indptr[j], indptr[j + 1]) if group[rows[k]] == g]
            assert n[g, j] == len(ks)


# ---------------------------------------------------------------------------
# csc_to_csr

def ref_csr(data, rows, indptr, nrows, ncols):
    """Entries sorted by row, then column, then input position."""
    nnz = int(indptr[-1]) if indptr.size else 0
    cols = np.repeat(np.arange(ncols), np.diff(indptr[:ncols + 1]))
    order = np.lexsort((np.arange(nnz), cols, rows[:nnz]))
    counts = np.bincount(rows[:nnz], minlength=nrows)
    return data[:nnz][order], cols[order], np.concatenate([[0], np.cumsum(counts)])


@given(dense_matrix(), value_dtypes(), seeds, st.integers(0, 3))
def test_csc_to_csr_matches_numpy(matrix, dtype, seed, duplicates):
    dense, stored = matrix
    nrows, ncols = dense.shape
    data, idx, indptr = compress(dense, stored, dtype, seed)
    # Repeat a few stored entries inside their column: both copies are kept.
    rng = np.random.default_rng(seed)
    for _ in range(duplicates if data.size else 0):
        k = int(rng.integers(data.size))
        j = int(np.searchsorted(indptr, k, side="right") - 1)
        data, idx = np.insert(data, k, data[k] + 1), np.insert(idx, k, idx[k])
        indptr = indptr + (np.arange(indptr.size) > j)
    got = _accel.csc_to_csr(data, idx, indptr, nrows, ncols)
    want = ref_csr(data, idx, indptr, nrows, ncols)
    assert got[0].dtype == dtype and got[1].dtype == got[2].dtype == np.int64
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)
    # The CSR form read back as the CSC form of the transpose sorts each column.
    back = _accel.csc_to_csr(got[0], got[1], got[2], ncols, nrows)
    again = ref_csr(*ref_csr(data, idx, indptr, nrows, ncols), ncols, nrows)
    for a, b in zip(back, again):
        np.testing.assert_array_equal(a, b)


@given(st.data())
def test_csc_to_csr_malformed(draw):
    nnz = draw.draw(st.integers(0, 10), "nnz")
    nrows = draw.draw(st.one_of(st.integers(0, 8), alloc_size()), "nrows")
    ncols = draw.draw(st.one_of(st.integers(0, 6), any_int64()), "ncols")
    indptr = draw.draw(offsets(nnz, length=draw.draw(st.sampled_from(
        [min(max(ncols, 0), 6) + 1, min(max(ncols, 0), 6) + 1, 0, 2, 7]))), "indptr")
    idx = draw.draw(indices(draw.draw(st.sampled_from([nnz, nnz, max(nnz - 1, 0)])),
                            nrows if 0 <= nrows <= 8 else 8), "indices")
    data = draw.draw(hnp.arrays(np.float64, draw.draw(st.sampled_from([nnz, max(nnz - 2, 0)])),
                                elements=any_values), "data")
    passed = draw.draw(reshaped(indptr), "indptr passed")
    got = outcome(_accel.csc_to_csr, data, idx, passed, nrows, ncols)
    note(repr(got))
    # indptr is read by its element count, up to ncols + 1 elements.
    flat = passed.ravel()
    checked = (nrows >= 0 and 0 <= ncols < flat.size and
               offsets_valid(flat[:ncols + 1], min(data.size, idx.size), from_zero=True))
    if not checked:
        assert isinstance(got, RuntimeError), got
        return
    if nrows >= 2**40:
        # The row offsets are allocated before the row indices are read
        # (ValueError beyond the largest possible vector).
        assert isinstance(got, (MemoryError, ValueError)), got
        return
    if not indices_valid(idx, flat[:ncols + 1], nrows):
        assert isinstance(got, RuntimeError), got
        return
    # Accepted: it must be the conversion of the first ncols + 1 offsets.
    assert not isinstance(got, Exception), got
    want = ref_csr(data, idx, flat[:ncols + 1], nrows, ncols)
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------------------
# subsample_de_rank

@given(dense_matrix(), value_dtypes(), st.booleans(), seeds, st.data())
def test_subsample_de_rank_matches_numpy(matrix, dtype, lognorm, seed, draw):
    dense, stored = matrix
    nrows, ngenes = dense.shape
    member = draw.draw(hnp.arrays(np.int32, nrows, elements=codes), "membership")
    data, idx, indptr = compress(dense, stored, dtype, seed, by_rows=True)
    mean_a, mean_b, lfc, n_a, n_b = _accel.subsample_de_rank(data, indptr, idx, nrows, ngenes,
                                                             member, lognorm)
    vals = dense.astype(dtype).astype(np.float64)
    vals = log1p(vals) if lognorm else vals
    in_a, in_b = member == 0, member > 0
    assert (n_a, n_b) == (int(in_a.sum()), int(in_b.sum()))
    want_a = vals[in_a].sum(axis=0) / max(n_a, 1)
    want_b = vals[in_b].sum(axis=0) / max(n_b, 1)
    np.testing.assert_allclose(mean_a, want_a, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(mean_b, want_b, rtol=1e-12, atol=1e-12)
    assert same_bits(lfc, mean_a - mean_b)


@given(st.data())
def test_subsample_de_rank_malformed(draw):
    nnz = draw.draw(st.integers(0, 10), "nnz")
    nrows = draw.draw(st.one_of(st.integers(0, 6), any_int64()), "nrows")
    small_rows = 0 <= nrows <= 6
    ngenes = draw.draw(st.one_of(st.integers(0, 8), alloc_size()), "ngenes")
    indptr = draw.draw(offsets(nnz, length=draw.draw(st.sampled_from(
        [nrows + 1 if small_rows else 2, nrows + 1 if small_rows else 2, 0, 3]))), "indptr")
    idx = draw.draw(indices(draw.draw(st.sampled_from([nnz, nnz, max(nnz - 1, 0)])),
                            ngenes if 0 <= ngenes <= 8 else 8), "indices")
    data = draw.draw(hnp.arrays(np.float64, draw.draw(st.sampled_from([nnz, max(nnz - 2, 0)])),
                                elements=any_values), "data")
    member = draw.draw(hnp.arrays(np.int32, draw.draw(st.sampled_from(
        [nrows if small_rows else 1, 2])), elements=codes), "membership")
    got = outcome(_accel.subsample_de_rank, data, indptr, idx, nrows, ngenes, member,
                  draw.draw(st.booleans(), "lognorm"))
    note(repr(got))
    if indptr.size != nrows + 1:
        assert str(got) == "indptr must have length nrows+1 (CSR cell-major)"
        return
    if member.size != nrows:
        assert str(got) == "membership must have length nrows"
        return
    if not offsets_valid(indptr, min(data.size, idx.size)):
        assert isinstance(got, RuntimeError), got
        return
    if ngenes < 0 or ngenes >= 2**40:
        # The per-gene vectors are allocated before the gene indices are read:
        # a negative length is a std::length_error, a huge one fails too.
        assert isinstance(got, ValueError if ngenes < 0 else (MemoryError, ValueError)), got
        return
    if not indices_valid(idx, indptr, ngenes):
        assert isinstance(got, RuntimeError), got
        return
    assert not isinstance(got, Exception), got
    mean_a, mean_b, lfc, n_a, n_b = got
    assert mean_a.shape == mean_b.shape == lfc.shape == (ngenes,)
    assert (n_a, n_b) == (int((member == 0).sum()), int((member > 0).sum()))


def test_csc_to_csr_largest_column_count():
    # The message gives ncols + 1 = 2^63 exactly: the sum is formed unsigned,
    # as int64 arithmetic would overflow (and the checked build would stop).
    with pytest.raises(RuntimeError, match=r"^indptr has 1 elements but needs ncols\+1 = "
                                           r"9223372036854775808$"):
        _accel.csc_to_csr(np.zeros(0), np.zeros(0, np.int64), np.array([0]), 3, 2**63 - 1)
