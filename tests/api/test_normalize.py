"""normalize_total and log1p against scanpy's own, bit for bit, on CSR, CSC, dense and
Dask matrices of floats and integers; in place on the value array; on-disk matrices
refused."""

from __future__ import annotations

import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import korva
from references import scanpy_reference
from array_kinds import KINDS
from korva._errors import ArgumentError

sc = scanpy_reference()
anndata = pytest.importorskip("anndata")
da = pytest.importorskip("dask.array")

FORMATS = ["csr", "csc", "dense", "dask"]


def _counts(dtype, ncells=70, ngenes=50, seed=0):
    rng = np.random.default_rng(seed)
    X = sp.random(ncells, ngenes, density=0.3, format="lil", random_state=seed,
                  data_rvs=lambda n: rng.geometric(0.3, n).astype(np.float64))
    X[4, :] = 0                                     # a cell without counts
    X[:, 2] = 0
    X[7, 1] = 400                                   # a highly expressed gene
    return sp.csr_matrix(X).astype(dtype)


def _as(fmt, X):
    return {"csr": lambda: X.copy(), "csc": lambda: X.tocsc(), "dense": X.toarray,
            "dask": lambda: da.from_array(X.toarray(), chunks=(30, X.shape[1]))}[fmt]()


def _dense(X):
    X = X.compute() if isinstance(X, da.Array) else X
    return X.toarray() if sp.issparse(X) else np.asarray(X)


def _quiet(f, *args, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return f(*args, **kw)


@pytest.mark.parametrize("kw", [{}, {"target_sum": 1e4},
                                {"exclude_highly_expressed": True, "max_fraction": 0.2}],
                         ids=["median", "target", "exclude"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64])
@pytest.mark.parametrize("fmt", FORMATS)
def test_normalize_then_log1p_match_scanpy(fmt, dtype, kw):
    if fmt == "dask" and "exclude_highly_expressed" in kw:
        pytest.skip("refused on Dask (test_dask_exclusion_refused)")
    X = _counts(dtype)
    ours, theirs = anndata.AnnData(_as(fmt, X)), anndata.AnnData(_as(fmt, X))
    _quiet(korva.pp.normalize_total, ours, key_added="factor", **kw)
    _quiet(sc.pp.normalize_total, theirs, key_added="factor", **kw)
    got, want = _dense(ours.X), _dense(theirs.X)
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(ours.obs["factor"], theirs.obs["factor"])
    assert ours.obs["factor"].dtype == theirs.obs["factor"].dtype
    for base in (None, 2):
        a, b = ours.copy(), theirs.copy()
        _quiet(korva.pp.log1p, a, base=base)
        _quiet(sc.pp.log1p, b, base=base)
        got, want = _dense(a.X), _dense(b.X)
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)
        assert a.uns["log1p"] == b.uns["log1p"] == {"base": base}


@pytest.mark.parametrize("fmt", ["csr", "csc", "dense"])
def test_in_place_on_the_value_array(fmt):
    X = _as(fmt, _counts(np.float32))
    values = X if fmt == "dense" else X.data
    before = values.copy()
    a = anndata.AnnData(X)
    with pytest.warns(UserWarning, match="Some cells have zero counts"):
        assert korva.pp.normalize_total(a, target_sum=10) is None
    held = a.X if fmt == "dense" else a.X.data
    assert held is values and a.X.format if fmt != "dense" else held is values
    assert not np.array_equal(values, before)
    korva.pp.log1p(a)
    assert (a.X if fmt == "dense" else a.X.data) is values
    # A bare matrix: the same object back, changed.
    Y = _as(fmt, _counts(np.float64))
    assert korva.pp.log1p(Y) is Y


def test_copies_and_returns_as_scanpy():
    X = _counts(np.float32)
    a = anndata.AnnData(X.copy())
    out = _quiet(korva.pp.normalize_total, a, inplace=False)
    want = _quiet(sc.pp.normalize_total, anndata.AnnData(X.copy()), inplace=False)
    assert set(out) == {"X", "norm_factor"}
    np.testing.assert_array_equal(_dense(out["X"]), _dense(want["X"]))
    np.testing.assert_array_equal(out["norm_factor"], want["norm_factor"])
    np.testing.assert_array_equal(_dense(a.X), X.toarray())         # untouched
    b = _quiet(korva.pp.normalize_total, a, copy=True)
    assert b is not a and not np.array_equal(_dense(b.X), _dense(a.X))
    c = korva.pp.log1p(a, copy=True)
    assert "log1p" in c.uns and "log1p" not in a.uns
    np.testing.assert_array_equal(_dense(c.X), np.log1p(X.toarray()))
    # Integers: float32 for normalize_total, float64 for log1p, as scanpy.
    ints = anndata.AnnData(X.astype(np.int64))
    korva.pp.log1p(ints)
    assert ints.X.dtype == np.float64
    dense_ints = np.arange(6).reshape(2, 3)
    assert korva.pp.log1p(dense_ints).dtype == np.float64


def test_layers_and_obsm():
    X = _counts(np.float64)
    a = anndata.AnnData(X.copy(), layers={"counts": X.copy()}, obsm={"m": X.toarray()})
    _quiet(korva.pp.normalize_total, a, layer="counts", target_sum=1)
    np.testing.assert_allclose(_dense(a.layers["counts"]).sum(axis=1)[X.getnnz(axis=1) > 0], 1)
    np.testing.assert_array_equal(_dense(a.X), X.toarray())
    korva.pp.log1p(a, obsm="m")
    np.testing.assert_array_equal(a.obsm["m"], np.log1p(X.toarray()))
    with pytest.warns(UserWarning, match="already log-transformed"):
        korva.pp.log1p(a)


def test_errors_as_scanpy():
    X = _counts(np.float32)
    a = anndata.AnnData(X)
    for f in (korva.pp.normalize_total, sc.pp.normalize_total):
        with pytest.raises(ValueError, match="^`copy=True` cannot be used with `inplace=False`.$"):
            f(a, copy=True, inplace=False)
        with pytest.raises(ValueError, match="^Choose max_fraction between 0 and 1.$"):
            f(a, max_fraction=1.5)
    # scanpy's TypeError (its dispatch fails on the keyword; the message is the one
    # its own argument check gives).
    for M in (X, X.toarray()):
        with pytest.raises(TypeError):
            sc.pp.log1p(M, layer="counts")
        with pytest.raises(TypeError, match=r"Arguments \['layer'\] are only valid if an "
                                            "AnnData object is passed."):
            korva.pp.log1p(M, layer="counts")


def test_dask_exclusion_refused():
    a = anndata.AnnData(da.from_array(_counts(np.float32).toarray(), chunks=(30, 50)))
    with pytest.raises(ArgumentError, match="exclude_highly_expressed=True on a Dask"):
        korva.pp.normalize_total(a, exclude_highly_expressed=True)


def test_on_disk_refused(tmp_path):
    kind = next(k for k in KINDS if k.on_disk)
    M = kind.build(_counts(np.float32).tocsc(), tmp_path)
    with pytest.raises(ArgumentError, match=r"never changed in place; pass "
                                            r"transform=\"log1p\""):
        korva.pp.log1p(M)
    a = anndata.AnnData(M)
    with pytest.raises(ArgumentError, match="NormalizeLog1p"):
        korva.pp.normalize_total(a)
    with pytest.raises(ArgumentError, match="on-disk matrix"):
        korva.pp.log1p(a)
    assert "log1p" not in a.uns


@pytest.fixture
def split_small(monkeypatch):
    """log1p splits arrays of a few values over threads."""
    from korva.pp import _normalize

    monkeypatch.setattr(_normalize, "_SPLIT_MIN", 16)


@pytest.mark.parametrize("kw", [{}, {"target_sum": 1e4},
                                {"exclude_highly_expressed": True, "max_fraction": 0.25}],
                         ids=["median", "target", "exclude"])   # 0.25: 7 of 40 genes out
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("fmt", ["csr", "csc", "dense"])
def test_values_that_are_not_counts_same_bits_as_scanpy(fmt, dtype, kw, split_small):
    """Sums that round: scanpy adds a CSR row one value at a time in float64 and a
    dense row by NumPy's sum in its dtype; korva gives the same bits, on every
    thread count, and log1p's parts give NumPy's bits."""
    rng = np.random.default_rng(3)
    X = sp.random(90, 40, density=0.3, format="csr", random_state=3,
                  data_rvs=lambda n: rng.random(n) * 37.3).astype(dtype)
    theirs = anndata.AnnData(_as(fmt, X))
    _quiet(sc.pp.normalize_total, theirs, key_added="f", **kw)
    _quiet(sc.pp.log1p, theirs)
    want = _dense(theirs.X)
    for n_threads in (1, 2, 0):
        ours = anndata.AnnData(_as(fmt, X))
        _quiet(korva.pp.normalize_total, ours, key_added="f", n_threads=n_threads, **kw)
        np.testing.assert_array_equal(ours.obs["f"], theirs.obs["f"])
        korva.pp.log1p(ours, n_threads=n_threads)
        got = _dense(ours.X)
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)


def test_log1p_in_parts_on_a_bare_matrix(split_small):
    X = np.random.default_rng(0).random((50, 33)).astype(np.float32)
    for base in (None, 2):
        want = sc.pp.log1p(X.copy(), base=base)
        for n_threads in (1, 3, 0):
            got = korva.pp.log1p(X.copy(), base=base, n_threads=n_threads)
            np.testing.assert_array_equal(got, want)
    # A strided matrix: one part, still in place on the same object.
    Y = np.asfortranarray(X.copy())
    assert korva.pp.log1p(Y, n_threads=2) is Y
    np.testing.assert_array_equal(Y, np.log1p(X))


def test_divisor_of_another_dtype_takes_numpys_mixed_division():
    """A float64 target_sum on float32 values: factors in float64, each value
    divided in float64. scanpy's CSR matrix becomes float64; korva's stays float32
    (in place), scanpy's values rounded to float32."""
    X = _counts(np.float32)
    ours, theirs = anndata.AnnData(X.copy()), anndata.AnnData(X.copy())
    _quiet(korva.pp.normalize_total, ours, target_sum=np.float64(1e4) / 3)
    _quiet(sc.pp.normalize_total, theirs, target_sum=np.float64(1e4) / 3)
    assert ours.X.dtype == np.float32 and theirs.X.dtype == np.float64
    np.testing.assert_array_equal(_dense(ours.X), _dense(theirs.X).astype(np.float32))
