"""calculate_qc_metrics against scanpy's own: every column, its dtype and its numbers,
on every matrix kind, with qc_vars, cells and genes without counts, stored zeros,
negative values, and blocks small enough that every cell and gene spans several."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import korva
from references import scanpy_reference
from array_kinds import KIND_NAMES, KINDS
from korva._errors import ArgumentError
from korva.pp import _qc

sc = scanpy_reference()
anndata = pytest.importorskip("anndata")

TOP = [1, 5, 20]


def _scanpy(X, mask=None, *, own=False, **kw):
    """scanpy's frames for X (on a copy: scanpy drops stored zeros in place; ``own``:
    X is scanpy's to change, e.g. to keep its index dtype, which a copy may narrow)."""
    a = anndata.AnnData(X if own else X.copy())
    if mask is not None:
        a.var["mt"] = mask
        kw["qc_vars"] = ["mt"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return sc.pp.calculate_qc_metrics(a, **kw)


def _same(got: pd.DataFrame, want: pd.DataFrame, *, dtypes=True, rtol=1e-12):
    assert list(got.columns) == list(want.columns)
    for c in want.columns:
        g, w = got[c].to_numpy(), want[c].to_numpy()
        if dtypes:
            assert g.dtype == w.dtype, c
        np.testing.assert_allclose(g.astype(np.float64), w.astype(np.float64), rtol=rtol,
                                   atol=0, equal_nan=True, err_msg=c)


def _counts(ncells, ngenes, dtype, seed, density=0.3):
    """Counts as CSR with an empty cell, an empty gene and some stored zeros."""
    rng = np.random.default_rng(seed)
    X = sp.random(ncells, ngenes, density=density, format="csr", random_state=seed,
                  data_rvs=lambda n: rng.geometric(0.3, n).astype(np.float64))
    X = X.tolil()
    X[ncells // 2, :] = 0
    X[:, ngenes // 3] = 0
    X = sp.csr_matrix(X.astype(dtype))
    X.data[::9] = 0                      # stored zeros count as zeros
    return X


@pytest.fixture
def small_blocks(monkeypatch):
    """Blocks of a few entries: cells and genes run over many blocks."""
    monkeypatch.setattr(_qc, "QC_BLOCK_ENTRIES", 37)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name", KIND_NAMES)
def test_every_kind_matches_scanpy(name, dtype, tmp_path, small_blocks):
    kind = next(k for k in KINDS if k.name == name)
    X = _counts(83, 29, dtype, seed=3)
    mask = np.arange(29) % 4 == 0
    M = kind.build(X.tocsc(), tmp_path)
    want_obs, want_var = _scanpy(X, mask, percent_top=TOP)
    if kind.on_disk:
        got_obs, got_var = korva.pp.calculate_qc_metrics(M, percent_top=TOP)
        want_obs = want_obs.drop(columns=[c for c in want_obs if c.endswith("_mt")])
        # scanpy takes no on-disk matrix: its own counts' dtypes are not compared.
        for got, want in ((got_obs, want_obs), (got_var, want_var)):
            _same(got.drop(columns=[got.columns[0]]), want.drop(columns=[want.columns[0]]))
            np.testing.assert_array_equal(got.iloc[:, 0], want.iloc[:, 0])
        return
    a = anndata.AnnData(M)
    a.var["mt"] = mask
    got_obs, got_var = korva.pp.calculate_qc_metrics(a, qc_vars="mt", percent_top=TOP)
    # The dtypes are scanpy's for the same kind of matrix.
    kind_obs, kind_var = _scanpy(kind.build(X.tocsc(), tmp_path), mask, own=True,
                                 percent_top=TOP)
    _same(got_obs, want_obs, dtypes=False)
    _same(got_var, want_var, dtypes=False)
    if kind.name.startswith("dask"):
        # scanpy's count dtype for Dask depends on how its chunk results concatenate.
        kind_obs = kind_obs.astype({"n_genes_by_counts": np.int64})
    assert dict(got_obs.dtypes) == dict(kind_obs.dtypes)
    assert dict(got_var.dtypes) == dict(kind_var.dtypes)
    assert got_obs.index.equals(a.obs_names) and got_var.index.equals(a.var_names)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32, np.int64])
@pytest.mark.parametrize("shape,density", [((40, 7), 0.5), ((200, 60), 0.1),
                                           ((31, 300), 0.05)])
@pytest.mark.parametrize("fmt", ["csr", "csc", "dense"])
def test_random_counts_match_scanpy(shape, density, dtype, fmt, small_blocks):
    X = _counts(*shape, dtype, seed=shape[0], density=density)
    M = {"csr": X, "csc": X.tocsc(), "dense": X.toarray()}[fmt]
    top = [1, 3, shape[1]]
    got = korva.pp.calculate_qc_metrics(M, percent_top=top)
    want = _scanpy(M, percent_top=top)
    for g, w in zip(got, want):
        _same(g.set_axis(w.index), w)
    # Integers are summed exactly.
    if np.dtype(dtype).kind == "i":
        np.testing.assert_array_equal(got[0]["total_counts"], want[0]["total_counts"])


@pytest.mark.parametrize("fmt", ["csr", "csc", "dense"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32])
def test_negative_values_take_the_largest_of_the_whole_row(fmt, dtype, small_blocks):
    """The n largest of a cell count its implicit zeros before its negative values,
    as scanpy's (dense) partition does."""
    rng = np.random.default_rng(5)
    D = rng.integers(-6, 6, size=(23, 11)).astype(dtype)
    D[rng.random(D.shape) < 0.4] = 0
    D[2, :] = -1                                 # no zero at all, all negative
    M = {"csr": sp.csr_matrix(D), "csc": sp.csc_matrix(D), "dense": D}[fmt]
    top = [1, 4, 9, 11]
    got, _ = korva.pp.calculate_qc_metrics(M, percent_top=top)
    with np.errstate(divide="ignore", invalid="ignore"):
        ordered = -np.sort(-D.astype(np.float64), axis=1)
        for n in top:
            want = ordered[:, :n].sum(axis=1) / D.sum(axis=1, dtype=np.float64) * 100
            np.testing.assert_allclose(got[f"pct_counts_in_top_{n}_genes"], want,
                                       rtol=1e-12, equal_nan=True)


def test_pbmc68k_reduced(small_blocks):
    """Counts made from pbmc68k_reduced's normalised values, with a mitochondrial
    flag, in place on the AnnData."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pbmc = sc.datasets.pbmc68k_reduced()
    counts = sp.csr_matrix(np.rint(np.expm1(pbmc.raw.X.toarray()) * 3).astype(np.float32))
    a = anndata.AnnData(counts, obs=pd.DataFrame(index=pbmc.obs_names),
                        var=pd.DataFrame(index=pbmc.raw.var_names))
    a.var["mt"] = a.var_names.str.startswith(("MT-", "RP"))
    assert a.var["mt"].any()
    b = a.copy()
    assert korva.pp.calculate_qc_metrics(a, qc_vars=["mt"], inplace=True) is None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sc.pp.calculate_qc_metrics(b, qc_vars=["mt"], inplace=True)
    _same(a.obs, b.obs)
    _same(a.var, b.var)


def test_options_and_layers():
    X = _counts(50, 30, np.float32, seed=1)
    a = anndata.AnnData(sp.csr_matrix(X.shape, dtype=np.float32), layers={"counts": X})
    a.raw = anndata.AnnData(X * 2)
    got = korva.pp.calculate_qc_metrics(a, layer="counts", expr_type="umis",
                                        var_type="features", percent_top=None, log1p=False)
    want = _scanpy(X, expr_type="umis", var_type="features", percent_top=None, log1p=False)
    for g, w in zip(got, want):
        _same(g, w.set_axis(g.index))
    assert list(got[0].columns) == ["n_features_by_umis", "total_umis"]
    raw = korva.pp.calculate_qc_metrics(a, use_raw=True, percent_top=[2])[0]
    np.testing.assert_allclose(raw["total_counts"], 2 * got[0]["total_umis"])


def test_matrix_not_changed_and_threads_agree():
    X = _counts(60, 25, np.float32, seed=2)
    before = (X.data.copy(), X.indices.copy(), X.indptr.copy())
    runs = [korva.pp.calculate_qc_metrics(X, percent_top=[3], n_threads=t) for t in (0, 1, 2)]
    for arr, old in zip((X.data, X.indices, X.indptr), before):
        np.testing.assert_array_equal(arr, old)     # stored zeros are kept
    for obs, var in runs[1:]:
        pd.testing.assert_frame_equal(obs, runs[0][0], check_exact=True)
        pd.testing.assert_frame_equal(var, runs[0][1], check_exact=True)


@pytest.mark.parametrize("top", [[31], [0], [5, 31]])
def test_percent_top_outside_the_genes_raises_as_scanpy(top):
    X = _counts(20, 30, np.float32, seed=0)
    with pytest.raises(IndexError, match="^Positions outside range of features.$"):
        korva.pp.calculate_qc_metrics(X, percent_top=top)
    with pytest.raises(IndexError, match="^Positions outside range of features.$"):
        _scanpy(X, percent_top=top)


def test_argument_errors():
    X = _counts(20, 30, np.float32, seed=0)
    with pytest.raises(ArgumentError, match="inplace=True writes to an AnnData"):
        korva.pp.calculate_qc_metrics(X, inplace=True, percent_top=None)
    with pytest.raises(ArgumentError, match="qc_vars names adata.var columns"):
        korva.pp.calculate_qc_metrics(X, qc_vars="mt", percent_top=None)
    a = anndata.AnnData(X)
    a.var["label"] = "x"
    with pytest.raises(KeyError):
        korva.pp.calculate_qc_metrics(a, qc_vars="mt", percent_top=None)
    with pytest.raises(ArgumentError, match=r"adata.var\['label'\] must be a boolean"):
        korva.pp.calculate_qc_metrics(a, qc_vars="label", percent_top=None)
    with pytest.warns(FutureWarning, match="`parallel` is deprecated"):
        korva.pp.calculate_qc_metrics(a, parallel=True, percent_top=None)


@pytest.mark.parametrize("dtype, rtol", [(np.float64, 1e-9), (np.float32, 2e-6)])
@pytest.mark.parametrize("fmt", ["csr", "dense", "csc"])
def test_values_that_are_not_counts_match_scanpy(fmt, dtype, rtol, small_blocks):
    """Sums that round, values of both signs: within 1e-9 of scanpy for float64;
    scanpy adds float32 values in float32, korva in float64, so float32 agrees
    to float32 rounding."""
    rng = np.random.default_rng(6)
    X = sp.random(120, 50, density=0.3, format="csr", random_state=6,
                  data_rvs=lambda n: (rng.random(n) - 0.2) * 37.3).astype(dtype)
    M = {"csr": X, "csc": X.tocsc(), "dense": X.toarray()}[fmt]
    mask = np.arange(50) % 6 == 0
    a = anndata.AnnData(M)
    a.var["mt"] = mask
    top = [1, 7, 50]
    got = korva.pp.calculate_qc_metrics(a, qc_vars="mt", percent_top=top)
    want = _scanpy(M, mask, percent_top=top)
    for g, w in zip(got, want):
        _same(g, w, rtol=rtol)


@pytest.mark.parametrize("fmt", ["csr", "dense"])
def test_threads_give_the_same_bits_on_values_that_round(fmt):
    rng = np.random.default_rng(9)
    X = sp.random(2500, 80, density=0.2, format="csr", random_state=9,
                  data_rvs=lambda n: (rng.random(n) - 0.1) * 9.7).astype(np.float32)
    a = anndata.AnnData(X if fmt == "csr" else X.toarray())
    a.var["mt"] = np.arange(80) < 9
    runs = [korva.pp.calculate_qc_metrics(a, qc_vars="mt", percent_top=[3, 40],
                                          n_threads=t) for t in (1, 2, 3, 0)]
    for obs, var in runs[1:]:
        pd.testing.assert_frame_equal(obs, runs[0][0], check_exact=True)
        pd.testing.assert_frame_equal(var, runs[0][1], check_exact=True)
