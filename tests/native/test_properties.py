"""Property-based tests of every function of the module.

For each function: random valid inputs against an independent NumPy/SciPy
computation, and random malformed inputs (wrong lengths and dimensions, bad
offsets, out-of-range indices, extreme sizes, non-finite values, every dtype)
that must give the documented result or raise a clear error, never crash.
Run under `make test-sanitize`, any read or write outside an array, any
undefined behaviour and any leak in the C++ code ends the process.
"""

import warnings

import numpy as np
import pytest
from hypothesis import given, note
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from korva import _accel
from references import dense_markers, np_positions
from strategies import (INT32_MAX, INT32_MIN, any_int64, any_values, as_dtype, compress,
                        dense_matrix, every_dtype, offsets, offsets_valid, outcome, reshaped,
                        thread_request, value_dtypes)
from workloads import FUNCTIONS, one_call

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
# markers_one_vs_rest

@st.composite
def group_summaries(draw, max_groups=8, max_genes=15):
    G = draw(st.integers(0, max_groups))
    N = draw(st.integers(0, max_genes))
    nper = np.array(draw(st.lists(st.integers(0, 500), min_size=G, max_size=G)), np.int64)
    NE = draw(hnp.arrays(np.float64, (G, N), elements=st.integers(0, 500).map(float)))
    S = draw(hnp.arrays(np.float64, (G, N), elements=st.floats(0, 1e4)))
    ncells = int(nper.sum()) + draw(st.integers(0, 100))
    return S, NE, nper, ncells


@given(group_summaries())
def test_markers_match_numpy(case):
    S, NE, nper, ncells = case
    lfc, padj = _accel.markers_one_vs_rest(S, NE, nper, ncells)
    want_lfc, want_padj = dense_markers(S, NE, nper, ncells)
    assert lfc.shape == padj.shape == (S.shape[1], S.shape[0])
    scale = max(1.0, S.max(initial=0.0))
    np.testing.assert_allclose(lfc, want_lfc, rtol=1e-9, atol=1e-12 * scale)
    np.testing.assert_allclose(padj, want_padj, rtol=1e-6, atol=1e-12)
    assert np.all((padj >= 1e-12) & (padj <= 1.0))


@given(st.data())
def test_markers_malformed(draw):
    G = draw.draw(st.integers(0, 5), "G")
    N = draw.draw(st.integers(0, 6), "N")
    S = draw.draw(hnp.arrays(np.float64, (G, N), elements=any_values), "S")
    S = draw.draw(reshaped(S), "S passed")
    NE = draw.draw(hnp.arrays(np.float64, draw.draw(hnp.array_shapes(min_dims=0, max_dims=3,
                                                                       min_side=0, max_side=6)),
                              elements=any_values), "NE") if draw.draw(st.booleans()) \
        else np.ones((G, N))
    nper = draw.draw(hnp.arrays(np.int64, draw.draw(st.integers(0, 7)), elements=any_int64()),
                     "nper")
    ncells = draw.draw(any_int64(), "ncells")
    got = outcome(_accel.markers_one_vs_rest, S, NE, nper, ncells)
    note(repr(got))
    if S.ndim != 2:
        assert str(got) == "S must be a 2-D (ngroups, ngenes) array"
    elif NE.shape != S.shape:
        assert str(got) == "NE must match S shape"
    elif nper.size != S.shape[0]:
        assert str(got) == "nper must have length ngroups"
    else:
        lfc, padj = got
        assert lfc.shape == padj.shape == (S.shape[1], S.shape[0])
        ok = ~np.isnan(padj)
        assert np.all((padj[ok] >= 1e-12) & (padj[ok] <= 1.0))


@pytest.mark.parametrize("ngenes", [2**36, 2**59])
def test_markers_without_groups_allocate_nothing_per_gene(ngenes):
    # S of shape (0, ngenes) holds no element; its results hold none either,
    # and the call allocates nothing in proportion to ngenes (2^59 doubles
    # would be a MemoryError, 2^36 a 512 GiB vector).
    S = np.zeros((0, ngenes))
    lfc, padj = _accel.markers_one_vs_rest(S, S, np.zeros(0, np.int64), 10)
    assert lfc.shape == padj.shape == (ngenes, 0)


# ---------------------------------------------------------------------------
# overdispersion

@st.composite
def power_law_genes(draw):
    """Genes with var = c * mean^p exactly: ln var is a straight line in
    ln mean. ln means are 0.05 to 0.5 apart, and there are at least 14 genes,
    so every window of the trend holds at least 4 of them: with 3, two at the
    same distance from an anchor would leave it one point of weight (the
    smoother then takes that point's value, not the line's)."""
    n = draw(st.integers(14, 60))
    steps = draw(hnp.arrays(np.float64, n, elements=st.floats(0.05, 0.5)))
    x = draw(st.floats(-4, 2)) + np.cumsum(steps)
    order = draw(st.permutations(range(n)))
    x = x[np.asarray(order)]
    p, lnc = draw(st.floats(0.5, 2.0)), draw(st.floats(-2, 2))
    nobs = draw(hnp.arrays(np.int64, n, elements=st.integers(3, 10_000)))
    return np.exp(x), np.exp(lnc + p * x), nobs


@given(power_law_genes())
def test_overdispersion_genes_on_a_power_law_score_ln2(genes):
    # A straight line is its own local linear fit: every variance sits on the
    # trend, F = 1, and -ln P(F(d, d) >= 1) = ln 2.
    mean, var, nobs = genes
    od = _accel.overdispersion(mean, var, nobs)
    np.testing.assert_allclose(od, np.log(2.0), rtol=0, atol=1e-6)


@given(power_law_genes(), st.data())
def test_overdispersion_unusable_genes_change_nothing(genes, draw):
    mean, var, nobs = genes
    var = var * np.exp(draw.draw(hnp.arrays(np.float64, var.size, elements=st.floats(-2, 2))))
    base = _accel.overdispersion(mean, var, nobs)
    # Genes with nobs <= 2, mean <= 0, var <= 0 or NaN, anywhere in between.
    extra = draw.draw(st.lists(st.sampled_from([
        (1.0, 1.0, 2), (0.0, 1.0, 50), (1.0, 0.0, 50), (-1.0, 1.0, 50), (np.nan, 1.0, 50),
        (1.0, np.nan, 50), (1.0, 1.0, -5), (1.0, 1.0, -2**63)]), max_size=10))
    where = draw.draw(st.lists(st.integers(0, mean.size), min_size=len(extra),
                               max_size=len(extra)))
    m, v, n = list(mean), list(var), list(nobs)
    keep = list(range(mean.size))
    for (em, ev, en), w in sorted(zip(extra, where), key=lambda t: -t[1]):
        m.insert(w, em), v.insert(w, ev), n.insert(w, en), keep.insert(w, -1)
    od = _accel.overdispersion(np.array(m), np.array(v), np.array(n, dtype=np.int64))
    keep = np.array(keep)
    assert np.all(od[keep < 0] == 0.0)
    assert same_bits(od[keep >= 0], base)


@given(st.data())
def test_overdispersion_malformed(draw):
    n = draw.draw(st.integers(0, 40), "n")
    mean = draw.draw(hnp.arrays(np.float64, draw.draw(st.sampled_from([n, n, n + 1, max(n - 1, 0)])),
                                elements=st.one_of(any_values, st.floats(0, 1e300))), "mean")
    var = draw.draw(hnp.arrays(np.float64, draw.draw(st.sampled_from([n, n, n + 1])),
                               elements=st.one_of(any_values, st.floats(0, 1e300))), "var")
    nobs = draw.draw(hnp.arrays(np.int64, draw.draw(st.sampled_from([n, n, max(n - 1, 0)])),
                                elements=st.one_of(st.integers(-3, 200), any_int64())), "nobs")
    mean = draw.draw(reshaped(mean), "mean passed")
    got = outcome(_accel.overdispersion, mean, var, nobs)
    note(repr(got))
    if not (mean.size == var.size == nobs.size):
        assert str(got) == "mean/var/nobs length mismatch"
        return
    assert got.shape == (mean.size,) and got.dtype == np.float64
    assert np.all(np.isfinite(got))
    usable = (nobs > 2) & (mean.ravel() > 0) & (var > 0)
    assert np.all(got[~usable] == 0.0)
    if usable.sum() <= 10:
        assert np.all(got == 0.0)


# ---------------------------------------------------------------------------
# viewer_cell_order

coords = st.one_of(st.floats(-100, 100), st.sampled_from([0.0, 1.0, np.nan, np.inf, -np.inf,
                                                          1e300, 2e300, -1e308]))


@given(st.data())
def test_viewer_cell_order_matches_reference(draw):
    n = draw.draw(st.integers(0, 40), "ncells")
    code = draw.draw(hnp.arrays(np.int32, n, elements=st.one_of(st.integers(-3, 3),
                                                                 st.integers(INT32_MIN, INT32_MAX))))
    grid = draw.draw(st.one_of(st.sampled_from([1024, 2, 4, 1, 0, -7, 3, 2**31, 2**20 + 1]),
                               st.integers(-5, 70)), "grid")
    if draw.draw(st.booleans()):
        emb = draw.draw(hnp.arrays(np.float64, (n, draw.draw(st.integers(2, 4))),
                                   elements=coords), "emb")
    else:
        emb = None
    pos = _accel.viewer_cell_order(code, emb, grid)
    np.testing.assert_array_equal(pos, np_positions(code, emb, grid))


@given(st.data())
def test_viewer_cell_order_malformed(draw):
    n = draw.draw(st.integers(0, 12), "n")
    code = draw.draw(reshaped(np.arange(n, dtype=np.int32)[::-1].copy()), "code")
    emb = draw.draw(st.one_of(
        st.none(),
        hnp.arrays(np.float64, hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=13),
                   elements=coords),
        st.lists(st.lists(st.floats(allow_nan=True), min_size=0, max_size=3), max_size=13),
        st.sampled_from(["text", 3.5, object(), [["a", "b"]]])), "emb")
    grid = draw.draw(any_int64(), "grid")
    got = outcome(_accel.viewer_cell_order, code, emb, grid)
    note(repr(got))
    if code.ndim != 1:
        assert str(got) == "primary_code must be a 1-D int array"
        return
    if emb is None:
        np.testing.assert_array_equal(got, n - 1 - np.arange(n))
        return
    arr = None
    try:
        arr = np.asarray(emb, dtype=np.float64)
    except (TypeError, ValueError):
        pass
    if arr is None or arr.ndim != 2 or arr.shape[1] < 2:
        assert str(got) == "emb must be (ncells, >=2)"
    elif arr.shape[0] != n:
        assert str(got) == "emb rows must equal ncells"
    elif grid > 2**31:
        assert isinstance(got, RuntimeError) and "grid" in str(got)
    else:
        np.testing.assert_array_equal(got, np_positions(code, arr, grid))


# ---------------------------------------------------------------------------
# Every dtype, for every array argument of every function.

# The error an argument raises when NumPy cannot convert it to the type the
# binding reads (for the small calls of one_call, where every other argument
# is valid).
REFUSED = {
    ("col_mean_var", "data"): "data must be an array of numbers (convertible to float64)",
    ("col_mean_var", "indptr"): "indptr must be a 1-D integer array of length ncols+1",
    ("col_sum_by_group", "data"): "data must be an array of numbers (convertible to float64)",
    ("col_sum_by_group", "indptr"): "indptr must have length ncols+1",
    ("col_sum_by_group", "indices"): "indices must be an integer array (convertible to int64)",
    ("col_sum_by_group", "group_of_cell"): "group_of_cell must have length nrows",
    ("csc_to_csr", "data"): "data must be an array of numbers (convertible to float64)",
    ("csc_to_csr", "indices"): "indices must be an integer array (convertible to int64)",
    ("csc_to_csr", "indptr"): "indptr must be an integer array (convertible to int64)",
    ("subsample_de_rank", "data"): "data must be an array of numbers (convertible to float64)",
    ("subsample_de_rank", "indptr"): "indptr must have length nrows+1 (CSR cell-major)",
    ("subsample_de_rank", "indices"): "indices must be an integer array (convertible to int64)",
    ("subsample_de_rank", "membership"): "membership must have length nrows",
    ("markers_one_vs_rest", "S"): "S must be a 2-D (ngroups, ngenes) array",
    ("markers_one_vs_rest", "NE"): "NE must be an array of numbers (convertible to float64)",
    ("markers_one_vs_rest", "nper"): "nper must be an array of integers (convertible to int64)",
    ("overdispersion", "mean"): "mean must be an array of numbers (convertible to float64)",
    ("overdispersion", "var"): "var must be an array of numbers (convertible to float64)",
    ("overdispersion", "nobs"): "nobs must be an array of integers (convertible to int64)",
    ("viewer_cell_order", "primary_code"): "primary_code must be a 1-D int array",
    ("viewer_cell_order", "emb"): "emb must be (ncells, >=2)",
}

ARRAY_ARGS = list(REFUSED)


def test_array_argument_table_is_complete():
    assert ARRAY_ARGS == [(name, arg) for name in FUNCTIONS
                          for arg, value in one_call(name)[1].items()
                          if isinstance(value, np.ndarray)]


def read_as(name, arg, dtype):
    """The dtype the binding reads the argument as: matrix values stay
    float32 when they are 4-byte floats, every other argument has one type."""
    if arg == "data":
        return np.float32 if (dtype.kind == "f" and dtype.itemsize == 4) else np.float64
    if arg in ("indptr", "indices", "nper", "nobs"):
        return np.int64
    if arg in ("group_of_cell", "membership", "primary_code"):
        return np.int32
    return np.float64


def same_outcome(a, b):
    """Both the same exception (type and message), or results equal bit for bit."""
    if isinstance(a, BaseException) or isinstance(b, BaseException):
        return type(a) is type(b) and str(a) == str(b)
    if isinstance(a, tuple):
        return (isinstance(b, tuple) and len(a) == len(b) and
                all(same_outcome(x, y) for x, y in zip(a, b)))
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and same_bits(a, b)
    return type(a) is type(b) and a == b


def expected_outcome(name, arg, fn, kwargs, value):
    """What fn must do with kwargs[arg] = value: what it does with NumPy's own
    (unsafe) cast of value to the type the binding reads, or, when NumPy
    cannot make that cast, raise the argument's RuntimeError."""
    target = read_as(name, arg, value.dtype)
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            converted = np.ascontiguousarray(value.astype(target, casting="unsafe"))
    except (TypeError, ValueError):
        return RuntimeError(REFUSED[name, arg])
    return outcome(fn, **{**kwargs, arg: converted})


@pytest.mark.parametrize("dtype", every_dtype(), ids=str)
@pytest.mark.parametrize("name, arg", ARRAY_ARGS)
def test_every_dtype_is_converted_or_refused(name, arg, dtype):
    fn, kwargs = one_call(name)
    value = as_dtype(kwargs[arg], dtype)
    want = expected_outcome(name, arg, fn, kwargs, value)
    got = outcome(fn, **{**kwargs, arg: value})
    assert same_outcome(got, want), (got, want)


@pytest.mark.parametrize("bad", [
    np.array([object(), None, "x"], dtype=object),
    np.array(["1.5", "2", "x"]),
    np.array([b"\xff", b"", b"3"]),
    np.zeros(3, dtype=[("a", "f8"), ("b", "O")]),
], ids=["objects", "text", "bytes", "record"])
@pytest.mark.parametrize("name, arg", ARRAY_ARGS)
def test_unconvertible_arrays_are_refused(name, arg, bad):
    fn, kwargs = one_call(name)
    kwargs[arg] = bad
    with pytest.raises(RuntimeError) as info:
        fn(**kwargs)
    assert str(info.value) == REFUSED[name, arg]


@pytest.mark.parametrize("name, arg", ARRAY_ARGS)
def test_object_arrays_of_numbers_are_converted(name, arg):
    fn, kwargs = one_call(name)
    want = fn(**kwargs)
    kwargs[arg] = kwargs[arg].astype(object)
    assert same_outcome(fn(**kwargs), want)


def misaligned(array):
    """A C-contiguous copy of array whose buffer starts one byte past an
    aligned address, as views into bytes objects or received frames do."""
    array = np.ascontiguousarray(array)
    buf = bytearray(array.nbytes + 1)
    out = np.frombuffer(buf, dtype=array.dtype, offset=1, count=array.size).reshape(array.shape)
    out[...] = array
    return out


@pytest.mark.parametrize("name, arg", ARRAY_ARGS)
@pytest.mark.parametrize("dtype", [None, np.float32, np.int32], ids=["own", "float32", "int32"])
def test_misaligned_arrays_give_the_same_results(name, arg, dtype):
    # The kernels never see a misaligned pointer: such an array is copied
    # first (in the checked build, a misaligned load ends the process).
    fn, kwargs = one_call(name)
    if dtype is not None:
        kwargs[arg] = kwargs[arg].astype(dtype)
    want = fn(**kwargs)
    kwargs[arg] = misaligned(kwargs[arg])
    assert not kwargs[arg].flags.aligned
    got = fn(**kwargs)
    for a, b in zip(got if isinstance(got, tuple) else (got,),
                    want if isinstance(want, tuple) else (want,)):
        assert same_bits(a, b) if isinstance(a, np.ndarray) else a == b


@pytest.mark.parametrize("name, arg", ARRAY_ARGS)
@pytest.mark.parametrize("shape", [(2**43,), (2**22, 2**22), (1, 2**44)], ids=str)
def test_huge_virtual_arrays_fail_cleanly(name, arg, shape):
    # A zero-stride view costs nothing to make, but its C-ordered copy would
    # need terabytes: the conversion fails, and the call refuses the argument.
    fn, kwargs = one_call(name)
    kwargs[arg] = np.broadcast_to(kwargs[arg].ravel()[:1], shape)
    with pytest.raises(RuntimeError) as info:
        fn(**kwargs)
    assert str(info.value) == REFUSED[name, arg]


# Arguments whose number of dimensions is checked, and what each replacement
# below must raise in the small call. Every other array argument is read by
# its element count alone.
REPLACEMENTS = {"empty": np.zeros(0), "empty-2d": np.zeros((0, 0)),
                "empty-3d": np.zeros((2, 0, 3)), "0d": np.array(7.0), "3d": np.ones((3, 4, 5))}
SHAPED = {
    ("col_mean_var", "indptr"): dict.fromkeys(REPLACEMENTS, REFUSED["col_mean_var", "indptr"]),
    ("markers_one_vs_rest", "S"): {**dict.fromkeys(REPLACEMENTS, REFUSED["markers_one_vs_rest",
                                                                        "S"]),
                                   "empty-2d": "NE must match S shape"},
    ("markers_one_vs_rest", "NE"): dict.fromkeys(REPLACEMENTS, "NE must match S shape"),
    ("viewer_cell_order", "primary_code"): {
        **dict.fromkeys(REPLACEMENTS, REFUSED["viewer_cell_order", "primary_code"]),
        "empty": "emb rows must equal ncells"},
    ("viewer_cell_order", "emb"): dict.fromkeys(REPLACEMENTS, REFUSED["viewer_cell_order", "emb"]),
}


@pytest.mark.parametrize("which", REPLACEMENTS)
@pytest.mark.parametrize("name, arg", SHAPED)
def test_arguments_of_fixed_dimensions_refuse_others(name, arg, which):
    fn, kwargs = one_call(name)
    kwargs[arg] = REPLACEMENTS[which]
    with pytest.raises(RuntimeError) as info:
        fn(**kwargs)
    assert str(info.value) == SHAPED[name, arg][which]


@pytest.mark.parametrize("which", ["as-2d", "as-3d", "empty-2d", "empty-3d", "0d", "3d"])
@pytest.mark.parametrize("name, arg", [a for a in ARRAY_ARGS if a not in SHAPED])
def test_only_the_element_count_of_other_arguments_matters(name, arg, which):
    fn, kwargs = one_call(name)
    flat = kwargs[arg].ravel()
    shaped = {"as-2d": flat.reshape(1, -1), "as-3d": flat.reshape(1, -1, 1)}.get(which)
    if shaped is None:
        shaped, flat = REPLACEMENTS[which], REPLACEMENTS[which].ravel()
    want = outcome(fn, **{**kwargs, arg: flat})
    got = outcome(fn, **{**kwargs, arg: shaped})
    assert same_outcome(got, want), (got, want)
    if which.startswith("as-"):  # the valid values, reshaped
        assert same_outcome(got, fn(**kwargs))


# ---------------------------------------------------------------------------
# Row counts at the ends of int64: the means are the sums divided by nrows,
# and in the checked build (make test-sanitize) any signed overflow in the
# kernel's arithmetic on nrows ends the process.

@pytest.mark.parametrize("nrows", [-2**63, -2**63 + 1, -1, 0, 2**63 - 1])
def test_col_mean_var_any_row_count(nrows):
    m, v, n = _accel.col_mean_var(np.ones(3), np.array([0, 2, 3]), nrows, n_threads=2)
    assert n.tolist() == [2, 1]
    with np.errstate(divide="ignore"):
        np.testing.assert_array_equal(m, np.array([2.0, 1.0]) / np.float64(nrows))
