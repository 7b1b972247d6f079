"""korva.pp.pca against scanpy's sc.pp.pca: the same outputs (keys, dtypes, params),
variances and variance ratios, scores and loadings with scanpy's signs; the same
components from every matrix kind and block size; the truncated SVD of
zero_center=False against NumPy's SVD; the errors."""

from __future__ import annotations

import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from numpy.testing import assert_allclose, assert_array_equal

import korva
from array_kinds import KINDS
from korva.pp import _pca
from references import scanpy_reference

sc = scanpy_reference()
ad = pytest.importorskip("anndata")


def _lognorm(ncells=300, ngenes=120, seed=0):
    rng = np.random.default_rng(seed)
    rate = rng.gamma(0.6, 1.0, ngenes) * rng.choice([0.5, 3.0], (ncells, 1))
    counts = rng.poisson(rate)
    X = np.log1p(1e4 * counts / np.maximum(counts.sum(axis=1, keepdims=True), 1))
    X[:, 5] = 0                                   # a gene without counts
    return X


@pytest.fixture(scope="module")
def pbmc():
    return sc.datasets.pbmc68k_reduced()


def _distinct(variance, rel=1e-4):
    """The components whose eigenvalue stands apart from its neighbours'."""
    v = np.asarray(variance, dtype=np.float64)
    gap = np.full(v.size, np.inf)
    gap[:-1] = v[:-1] - v[1:]
    gap[1:] = np.minimum(gap[1:], v[:-1] - v[1:])
    return np.flatnonzero(gap > rel * v[0])


def _assert_like_scanpy(got, want, rtol):
    """obsm/varm/uns of korva's AnnData ``got`` against scanpy's ``want``."""
    g, w = got.uns["pca"], want.uns["pca"]
    assert g["params"] == w["params"]
    assert sorted(g) == sorted(w)
    for key in ("variance", "variance_ratio"):
        assert g[key].dtype == w[key].dtype, key
        assert_allclose(g[key], w[key], rtol=rtol)
    assert got.obsm["X_pca"].dtype == want.obsm["X_pca"].dtype
    assert got.varm["PCs"].dtype == want.varm["PCs"].dtype
    assert got.obsm["X_pca"].shape == want.obsm["X_pca"].shape
    keep = _distinct(w["variance"])
    assert keep.size >= 5
    # Equal with their signs: sklearn's rule (largest loading positive) is korva's.
    scale = np.abs(want.obsm["X_pca"]).max()
    assert_allclose(got.obsm["X_pca"][:, keep], want.obsm["X_pca"][:, keep], rtol=0,
                    atol=rtol * 50 * scale)
    assert_allclose(got.varm["PCs"][:, keep], want.varm["PCs"][:, keep], rtol=0,
                    atol=rtol * 100)


@pytest.mark.parametrize("layout", ["dense", "csr", "csc"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_matches_scanpy_on_lognormalised_data(layout, dtype):
    """float64 X agrees with scanpy to its rounding; float32 X within scanpy's own
    float32 rounding (sklearn decomposes float32 in float32, korva in float64)."""
    X = _lognorm().astype(dtype)
    X = {"dense": np.asarray, "csr": sp.csr_matrix, "csc": sp.csc_matrix}[layout](X)
    got, want = ad.AnnData(X), ad.AnnData(X.copy())
    assert korva.pp.pca(got) is None
    sc.pp.pca(want)
    _assert_like_scanpy(got, want, 1e-9 if dtype == np.float64 else 2e-5)


def test_matches_scanpy_on_pbmc68k_with_the_hvg_mask(pbmc):
    """pbmc68k_reduced's scaled dense X, with a boolean highly_variable column: the
    mask is used by default, the other genes' loadings are zeros."""
    a = ad.AnnData(pbmc.X.copy())
    a.var["highly_variable"] = np.arange(a.n_vars) % 3 == 0
    want = a.copy()
    sc.pp.pca(want)
    got = korva.pp.pca(a, copy=True)
    assert "X_pca" not in a.obsm                    # copy=True leaves the input alone
    _assert_like_scanpy(got, want, 2e-5)
    assert got.uns["pca"]["params"]["mask_var"] == "highly_variable"
    assert_array_equal(got.varm["PCs"][~a.var["highly_variable"].to_numpy()], 0)


def test_options_match_scanpy(pbmc):
    """n_comps, a mask array, a layer, key_added, dtype, and a bare matrix with and
    without return_info."""
    X = sp.csr_matrix(pbmc.raw.X[:, :300].astype(np.float64))
    mask = np.arange(300) % 2 == 1
    a = ad.AnnData(sp.csr_matrix(X.shape), layers={"lg": X})
    kw = dict(n_comps=7, layer="lg", mask_var=mask, key_added="pc", dtype="float64")
    want = a.copy()
    sc.pp.pca(want, **kw)
    got = a.copy()
    korva.pp.pca(got, **kw)
    assert got.obsm["pc"].dtype == want.obsm["pc"].dtype == np.float64
    assert_array_equal(got.uns["pc"]["params"]["mask_var"], mask)
    assert got.uns["pc"]["params"]["layer"] == "lg"
    assert_allclose(got.uns["pc"]["variance"], want.uns["pc"]["variance"], rtol=1e-9)
    assert_allclose(got.obsm["pc"], want.obsm["pc"], atol=1e-8)
    assert_allclose(got.varm["pc"], want.varm["pc"], atol=1e-8)

    scores = korva.pp.pca(X, n_comps=6)
    assert_allclose(scores, sc.pp.pca(X, n_comps=6), rtol=0, atol=1e-5)
    mine, theirs = korva.pp.pca(X, 6, return_info=True), sc.pp.pca(X, 6, return_info=True)
    for g, w in zip(mine, theirs):
        assert g.shape == w.shape and g.dtype == w.dtype
        assert_allclose(g, w, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("n_obs,n_vars,expect", [(30, 80, 29), (200, 40, 39), (200, 80, 50)])
def test_default_number_of_components(n_obs, n_vars, expect):
    X = np.random.default_rng(2).normal(size=(n_obs, n_vars))
    assert korva.pp.pca(X).shape == (n_obs, expect) == sc.pp.pca(X).shape


@pytest.fixture(scope="module")
def kind_data():
    X = sp.csc_matrix(_lognorm(ncells=200, ngenes=90, seed=3))
    return X, korva.pp.pca(X.toarray(), 8, return_info=True,
                           mask_var=np.arange(90) % 4 != 0, dtype="float64")


@pytest.mark.parametrize("kind", KINDS, ids=[k.name for k in KINDS])
@pytest.mark.parametrize("small", [False, True], ids=["one block", "many blocks"])
def test_every_matrix_kind_gives_the_same_components(kind, small, kind_data, tmp_path,
                                                     monkeypatch):
    """In memory, Dask (with an empty chunk) and on disk, in one block or many
    (blocks of a few cells, chunks of a few genes): the same bits as the dense
    matrix, each product summed over the cells in order whatever the blocks; an
    on-disk CSC store (pairs of gene chunks through SciPy) within rounding."""
    X, want = kind_data
    if small:
        monkeypatch.setattr(_pca, "BLOCK_ENTRIES", 300)
        monkeypatch.setattr(_pca, "CHUNK_GENES", 7)
    M = kind.build(X, tmp_path)
    got = korva.pp.pca(M, 8, return_info=True, mask_var=np.arange(90) % 4 != 0,
                       dtype="float64")
    for g, w in zip(got, want):
        if kind.on_disk and not kind.cell_major:
            assert_allclose(g, w, rtol=1e-10, atol=1e-12)
        else:
            assert_array_equal(g, w)


@pytest.mark.parametrize("layout", [sp.csr_matrix, sp.csc_matrix])
def test_unsorted_and_repeated_entries(layout):
    """A matrix whose cells (genes) store entries out of order, and one entry twice,
    gives the components of its canonical form, with every thread count."""
    X = layout(_lognorm(ncells=120, ngenes=40, seed=6))
    want = korva.pp.pca(X.toarray(), 5, return_info=True, dtype="float64")
    rng = np.random.default_rng(0)
    messy = X.copy()
    for i in range(messy.indptr.size - 1):
        lo, hi = messy.indptr[i], messy.indptr[i + 1]
        order = lo + rng.permutation(hi - lo)
        messy.indices[lo:hi], messy.data[lo:hi] = messy.indices[order], messy.data[order]
    # the first stored value split in two entries of the same position
    first = messy.data[0]
    messy = layout((np.r_[first / 2, first / 2, messy.data[1:]],
                    np.r_[messy.indices[0], messy.indices], np.r_[0, messy.indptr[1:] + 1]),
                   shape=X.shape)
    messy.has_sorted_indices = False
    for n_threads in (1, 2):
        got = korva.pp.pca(messy, 5, return_info=True, dtype="float64", n_threads=n_threads)
        for g, w in zip(got, want):
            assert_allclose(g, w, rtol=1e-10, atol=1e-12)


def test_same_bits_for_every_thread_count():
    X = sp.csr_matrix(_lognorm(ncells=500, ngenes=60, seed=8))
    one = korva.pp.pca(X, 6, return_info=True, n_threads=1)
    for n_threads in (2, 3):
        for g, w in zip(korva.pp.pca(X, 6, return_info=True, n_threads=n_threads), one):
            assert_array_equal(g, w)


@pytest.mark.parametrize("layout", [np.asarray, sp.csr_matrix])
def test_uncentred_is_the_truncated_svd(layout):
    """zero_center=False: the leading singular vectors of X as given (NumPy's SVD),
    with sklearn's TruncatedSVD's variances (divisor n) and ratio; params as scanpy."""
    X = _lognorm(ncells=150, ngenes=60, seed=4)
    a = ad.AnnData(layout(X))
    korva.pp.pca(a, n_comps=5, zero_center=False, dtype="float64")
    u, s, vt = np.linalg.svd(X, full_matrices=False)
    signs = np.sign(vt[np.arange(5), np.argmax(np.abs(vt[:5]), axis=1)])
    want = u[:, :5] * s[:5] * signs
    assert_allclose(a.obsm["X_pca"], want, rtol=0, atol=1e-9 * s[0])
    assert_allclose(a.varm["PCs"], (vt[:5] * signs[:, None]).T, atol=1e-10)
    assert_allclose(a.uns["pca"]["variance"], want.var(axis=0), rtol=1e-10)
    assert_allclose(a.uns["pca"]["variance_ratio"], want.var(axis=0) / X.var(axis=0).sum(),
                    rtol=1e-10)
    assert a.uns["pca"]["params"] == {"zero_center": False, "use_highly_variable": False,
                                      "mask_var": None}


@pytest.mark.parametrize("kwargs,message", [
    (dict(svd_solver="qr"), "svd_solver='qr' is not one of scanpy's solvers"),
    (dict(n_comps=0), r"n_comps=0 must be between 1 and min\(n_obs, selected genes\) = 20"),
    (dict(n_comps=21), "n_comps=21 must be between 1"),
    (dict(n_comps=2.5), "n_comps must be an integer, got 2.5"),
    (dict(mask_var="hv"), "mask_var='hv' is not a column of adata.var"),
    (dict(mask_var=np.ones(3, bool)), "mask_var must be a boolean mask of the genes"),
    (dict(mask_var=np.arange(30)), "mask_var must be a boolean mask of the genes"),
    (dict(mask_var=np.zeros(30, bool)), "mask_var selects no gene"),
    (dict(layer="x", chunked=True), "layer= and chunked=True cannot be used together"),
    (dict(layer="nope"), "layer='nope' is not in adata.layers"),
])
def test_errors(kwargs, message):
    a = ad.AnnData(np.random.default_rng(0).normal(size=(20, 30)), layers={"x": np.ones((20, 30))})
    with pytest.raises(ValueError, match=message):
        korva.pp.pca(a, **kwargs)


def test_deprecated_use_highly_variable():
    a = ad.AnnData(np.random.default_rng(0).normal(size=(20, 30)))
    a.var["highly_variable"] = np.arange(30) < 10
    with pytest.warns(FutureWarning, match="use_highly_variable` is deprecated"):
        korva.pp.pca(a, 3, use_highly_variable=False)
    assert a.uns["pca"]["params"]["mask_var"] is None
    with pytest.warns(FutureWarning), pytest.raises(ValueError, match="are incompatible"):
        korva.pp.pca(a, 3, use_highly_variable=True, mask_var=None)
    with pytest.raises(ValueError, match="a bare matrix takes a boolean array"):
        korva.pp.pca(a.X, 3, mask_var="highly_variable")
