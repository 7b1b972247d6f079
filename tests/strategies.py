"""Hypothesis strategies and helpers shared by the property-based tests.

Valid inputs are drawn as a dense matrix plus a mask of stored cells and then
compressed, so every test has the dense form for an independent NumPy
computation. Malformed inputs are drawn from the values that break offset and
index arithmetic: negative, decreasing, past the end, and the int64 extremes.
"""

import warnings

import numpy as np
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from conftest import SANITIZED

INT64_MIN, INT64_MAX = -2**63, 2**63 - 1
INT32_MIN, INT32_MAX = -2**31, 2**31 - 1

# What a call may raise on malformed input. Anything else (a crash above all,
# but also IndexError, SystemError, ...) is a fault.
CLEAR_ERRORS = (RuntimeError, TypeError, ValueError, MemoryError)

# Every dtype NumPy has, as arrays of three elements, plus the awkward ones.
_DTYPE_CODES = "?bhilqnpBHILQNPefdgFDGSUOMm"


def every_dtype():
    out = []
    for code in _DTYPE_CODES:
        try:
            out.append(np.dtype(code))
        except TypeError:  # a code this NumPy line does not know
            pass
    return out + [np.dtype("<U8"), np.dtype("S8"), np.dtype("V8"), np.dtype("M8[ns]"),
                  np.dtype("m8[s]"), np.dtype([("a", "f8"), ("b", "i4")]), np.dtype(">f4"),
                  np.dtype(">i8"), np.dtype("<f2")]


def as_dtype(values, dtype):
    """values converted to dtype the way a caller would get such an array."""
    values = np.asarray(values)
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        try:
            return values.astype(dtype)
        except (TypeError, ValueError):
            return np.zeros(values.shape, dtype=dtype)


def outcome(fn, *args, **kwargs):
    """The result of fn, or the clear error it raised (with a message)."""
    with warnings.catch_warnings():
        # A complex array cast to real warns; the cast itself is what is tested.
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        try:
            return fn(*args, **kwargs)
        except CLEAR_ERRORS as e:
            assert str(e), f"{type(e).__name__} without a message"
            return e


# ---------------------------------------------------------------------------
# Scalars

def any_int64():
    """Any int64, with the edges that overflow arithmetic drawn often."""
    return st.one_of(st.integers(-3, 40), st.integers(INT64_MIN, INT64_MAX),
                     st.sampled_from([INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1,
                                      2**31, 2**32, 2**62, -2**62]))


def any_int32():
    return st.one_of(st.integers(-3, 40), st.integers(INT32_MIN, INT32_MAX),
                     st.sampled_from([INT32_MIN, INT32_MAX]))


def alloc_size(small=40):
    """A size that something is allocated for: small, negative, or (outside the
    ASan build, whose allocator aborts on such requests) far beyond any memory,
    so that it fails at once instead of being filled."""
    options = [st.integers(0, small), st.integers(-3, -1),
               st.sampled_from([INT64_MIN, INT64_MIN + 1, -2**40])]
    if not SANITIZED:
        options.append(st.sampled_from([2**45, 2**60, 2**62, INT64_MAX]))
    return st.one_of(*options)


def thread_request():
    return st.one_of(st.integers(-3, 4), st.sampled_from([INT32_MIN, -1, 64]))


# ---------------------------------------------------------------------------
# Arrays

finite_values = st.floats(-1e4, 1e4, width=32)
counts = st.integers(0, 50).map(float)
# Values every kernel is defined for, log1p included.
valid_values = st.one_of(st.floats(-0.75, 1e4, width=32), counts)
any_values = st.one_of(finite_values, st.sampled_from([np.nan, np.inf, -np.inf, -1.0, -0.0,
                                                       1e38, -1e38, 1e-40]))


@st.composite
def dense_matrix(draw, max_rows=24, max_cols=12, values=None, min_rows=0, min_cols=0):
    """(dense float64 matrix, stored mask): stored cells hold a drawn value,
    explicit zeros included; the rest are zeros that are not stored."""
    nrows = draw(st.integers(min_rows, max_rows))
    ncols = draw(st.integers(min_cols, max_cols))
    stored = draw(hnp.arrays(np.bool_, (nrows, ncols)))
    vals = draw(hnp.arrays(np.float64, (nrows, ncols),
                           elements=values if values is not None else valid_values))
    return np.where(stored, vals, 0.0), stored


def compress(dense, stored, dtype, seed, by_rows=False):
    """CSC (or CSR when by_rows) arrays (data, indices, indptr) of the stored
    cells, with the minor index in random order inside each major slot."""
    rng = np.random.default_rng(seed)
    if by_rows:
        dense, stored = dense.T, stored.T
    data, indices, indptr = [], [], [0]
    for j in range(dense.shape[1]):
        rows = np.flatnonzero(stored[:, j])
        rng.shuffle(rows)
        indices.extend(rows.tolist())
        data.extend(dense[rows, j].tolist())
        indptr.append(len(indices))
    return (np.asarray(data, dtype=dtype), np.asarray(indices, dtype=np.int64),
            np.asarray(indptr, dtype=np.int64))


def value_dtypes():
    return st.sampled_from([np.float32, np.float64])


@st.composite
def offsets(draw, nnz, length=None):
    """An offsets array for nnz stored entries: sometimes valid (possibly not
    starting at 0), otherwise anything at all."""
    n = draw(st.integers(0, 8)) if length is None else length
    if draw(st.booleans()):
        vals = sorted(draw(st.lists(st.integers(0, nnz), min_size=n, max_size=n)))
    else:
        vals = draw(st.lists(st.one_of(st.integers(-3, nnz + 3), any_int64()),
                             min_size=n, max_size=n))
    return np.asarray(vals, dtype=np.int64)


@st.composite
def indices(draw, nnz, bound):
    """nnz minor indices: in range for bound, or anything."""
    if draw(st.booleans()) and bound > 0:
        vals = draw(st.lists(st.integers(0, bound - 1), min_size=nnz, max_size=nnz))
    else:
        vals = draw(st.lists(st.one_of(st.integers(-2, max(bound, 0) + 2), any_int64()),
                             min_size=nnz, max_size=nnz))
    return np.asarray(vals, dtype=np.int64)


@st.composite
def reshaped(draw, array):
    """array as passed, or the same elements with another number of dimensions,
    or in another layout."""
    how = draw(st.sampled_from(["same", "same", "0d", "2d", "3d", "fortran", "strided"]))
    if how == "0d":
        # The first element alone (an empty array stays as it is).
        return np.asarray(array.flat[0], array.dtype) if array.size else array
    if how == "2d":
        return array.reshape(1, -1)
    if how == "3d":
        return array.reshape(1, 1, -1)
    if how == "fortran":
        return np.asfortranarray(np.stack([array, array], axis=1))[:, 0]
    if how == "strided":
        return np.repeat(array, 2)[::2]
    return array


def offsets_valid(indptr, end_limit, from_zero=False):
    """Whether a 1-D int64 offsets array may be read: non-negative start
    (exactly 0 when from_zero), never decreasing, ending within end_limit."""
    if indptr.size == 0:
        return False
    if (indptr[0] != 0) if from_zero else (indptr[0] < 0):
        return False
    if np.any(indptr[1:] < indptr[:-1]):
        return False
    return int(indptr[-1]) <= end_limit
