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
from hypothesis.extra import numpy as hnp

from korva import _accel
from strategies import (CLEAR_ERRORS, INT32_MAX, INT32_MIN, any_int64, any_values, as_dtype,
                        compress, dense_matrix, every_dtype, offsets, offsets_valid, outcome,
                        reshaped, thread_request, value_dtypes)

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
# markers_one_vs_rest

def ref_markers(S, NE, nper, ncells):
    """Rest of each group summed over the other groups, not grand minus own."""
    G, N = S.shape
    lfc, padj = np.zeros((N, G)), np.ones((N, G))
    with np.errstate(all="ignore"):
        for g in range(G):
            rest = S[np.arange(G) != g].sum(axis=0)
            d = S[g] / max(1.0, float(nper[g])) - rest / max(1.0, float(ncells) - float(nper[g]))
            p = np.exp(-np.abs(np.sqrt(1.0 + NE[g]) * d))
            lfc[:, g] = d
            padj[:, g] = np.where(p < 1e-12, 1e-12, np.minimum(p, 1.0))
    return lfc, padj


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
    want_lfc, want_padj = ref_markers(S, NE, nper, ncells)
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
    # S of shape (0, ngenes) holds no element; its results hold none either.
    # (Per-gene work memory once made this a MemoryError, or for 2^31 genes a
    # 16 GiB zero-filled vector.)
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

def ref_hilbert_key(n, x, y):
    d, s = 0, n // 2
    while s > 0:
        rx, ry = int(x & s != 0), int(y & s != 0)
        d += s * s * ((3 * rx) ^ ry)
        if ry == 0:
            if rx == 1:
                x, y = n - 1 - x, n - 1 - y
            x, y = y, x
        s //= 2
    return d


def ref_cell(v, lo, extent, n):
    with np.errstate(all="ignore"):
        f = np.floor(((v - lo) / extent) * float(n - 1))
    if np.isnan(f) or f < 0:
        return 0
    return int(min(f, n - 1))


def ref_positions(code, emb, grid):
    n = len(code)
    if emb is None or grid <= 1:
        keys = [0] * n
    else:
        box = []
        for axis in (0, 1):
            v = emb[:, axis]
            lo = min([1e300] + [t for t in v if t < 1e300])
            hi = max([-1e300] + [t for t in v if t > -1e300])
            box.append((lo, (hi - lo) if hi - lo != 0 else 1.0))
        keys = [ref_hilbert_key(grid, ref_cell(emb[i, 0], *box[0], grid),
                                ref_cell(emb[i, 1], *box[1], grid)) for i in range(n)]
    perm = sorted(range(n), key=lambda c: (int(code[c]), keys[c], c))
    pos = np.empty(n, dtype=np.int64)
    pos[perm] = np.arange(n)
    return pos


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
    np.testing.assert_array_equal(pos, ref_positions(code, emb, grid))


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
        np.testing.assert_array_equal(got, ref_positions(code, arr, grid))


# ---------------------------------------------------------------------------
# Every dtype, for every array argument of every function.

def _col_mean_var_call():
    return _accel.col_mean_var, dict(data=np.array([1.0, 3.0, 2.0, 5.0]),
                                      indptr=np.array([0, 2, 4]), nrows=5, n_threads=2)


def _col_sum_by_group_call():
    return _accel.col_sum_by_group, dict(data=np.array([1.0, 3.0, 2.0, 5.0]),
                                         indptr=np.array([0, 2, 4]), indices=np.array([0, 2, 1, 2]),
                                         nrows=3, ncols=2, group_of_cell=np.array([0, 1, 1]),
                                         ngroups=2, lognorm=True, n_threads=2)


def _csc_to_csr_call():
    return _accel.csc_to_csr, dict(data=np.array([1.0, 2.0, 3.0]), indices=np.array([2, 0, 1]),
                                   indptr=np.array([0, 2, 3]), nrows=3, ncols=2)


def _subsample_de_rank_call():
    return _accel.subsample_de_rank, dict(data=np.array([1.0, 3.0, 2.0, 4.0]),
                                          indptr=np.array([0, 1, 3, 4]),
                                          indices=np.array([0, 0, 1, 1]), nrows=3, ngenes=2,
                                          membership=np.array([0, 1, 1]), lognorm=False)


def _markers_call():
    return _accel.markers_one_vs_rest, dict(S=np.array([[20.0, 1.0], [10.0, 2.0]]),
                                             NE=np.array([[8.0, 1.0], [3.0, 2.0]]),
                                             nper=np.array([10, 10]), ncells=20)


def _overdispersion_call():
    x = np.linspace(0.1, 2.0, 20)
    return _accel.overdispersion, dict(mean=x, var=x * x, nobs=np.full(20, 100))


def _viewer_cell_order_call():
    return _accel.viewer_cell_order, dict(primary_code=np.array([2, 1, 2, 1]),
                                          emb=np.array([[1.0, 0], [0, 0], [1, 1], [0, 1]]),
                                          grid=2)


CALLS = {
    "col_mean_var": _col_mean_var_call,
    "col_sum_by_group": _col_sum_by_group_call,
    "csc_to_csr": _csc_to_csr_call,
    "subsample_de_rank": _subsample_de_rank_call,
    "markers_one_vs_rest": _markers_call,
    "overdispersion": _overdispersion_call,
    "viewer_cell_order": _viewer_cell_order_call,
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
    # A successful conversion computes on the converted values: results of
    # the same kinds as the original call's (their lengths may follow the
    # converted values, as the number of stored entries does).
    assert type(got) is type(want)
    if isinstance(want, tuple):
        assert [(type(a), np.ndim(a)) for a in got] == [(type(b), np.ndim(b)) for b in want]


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
    fn, kwargs = CALLS[name]()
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
    # need terabytes: the conversion fails, and the call raises.
    fn, kwargs = CALLS[name]()
    kwargs[arg] = np.broadcast_to(kwargs[arg].ravel()[:1], shape)
    with pytest.raises((RuntimeError, MemoryError, ValueError)):
        fn(**kwargs)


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
