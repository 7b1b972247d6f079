"""filter_cells and filter_genes against scanpy's own: the masks, the numbers and
their dtypes for every bound on every matrix kind (negative, NaN and stored zero
values among them), the AnnData written as scanpy writes it, an on-disk X that is
never subset in place, the in-place subset byte for byte as anndata's, and every
error."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import korva
from array_kinds import KIND_NAMES, KINDS, counts
from korva._errors import ArgumentError
from korva.pp import _qc
from references import scanpy_reference
from sparse_data import as_dask

sc = scanpy_reference()
anndata = pytest.importorskip("anndata")
da = pytest.importorskip("dask.array")

#: Every bound of each function, with a value that keeps some and drops some.
BOUNDS = [("filter_cells", dict(min_counts=25)), ("filter_cells", dict(min_genes=8)),
          ("filter_cells", dict(max_counts=40)), ("filter_cells", dict(max_genes=10)),
          ("filter_genes", dict(min_counts=99)), ("filter_genes", dict(min_cells=29)),
          ("filter_genes", dict(max_counts=110)), ("filter_genes", dict(max_cells=32))]


@pytest.fixture
def small_blocks(monkeypatch):
    """Blocks of a few hundred entries: each matrix streams in several blocks."""
    monkeypatch.setattr(_qc, "QC_BLOCK_ENTRIES", 200)


def _scanpy(name, X, **bound):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return getattr(sc.pp, name)(X, **bound)


def _matrix(signed: bool):
    """Counts (CSC, explicit zeros, rows unsorted); ``signed``: some negative and
    a NaN among them, each still an integer so that every sum is exact."""
    X, _ = counts()
    if signed:
        X = X.copy()
        X.data[::5] *= -1
        X.data[3] = np.nan
    return X


def _same(got, want):
    """The same kind of arrays (NumPy or Dask), dtypes and values."""
    for g, w in zip(got, want):
        assert type(g) is type(w)
        assert g.dtype == w.dtype and g.shape == w.shape
        np.testing.assert_array_equal(np.asarray(g), np.asarray(w))


@pytest.mark.parametrize("signed", [False, True], ids=["counts", "negative-and-nan"])
@pytest.mark.parametrize("name", KIND_NAMES)
def test_every_bound_on_every_kind_matches_scanpy(name, signed, tmp_path, small_blocks):
    kind = next(k for k in KINDS if k.name == name)
    X = _matrix(signed)
    M = kind.build(X, tmp_path)
    # scanpy takes no on-disk matrix: its numbers for the same values in memory.
    reference = X.tocsr() if kind.on_disk else M
    for function, bound in BOUNDS:
        got = getattr(korva.pp, function)(M, **bound)
        want = _scanpy(function, reference, **bound)
        _same(got, want)
        mask = np.asarray(got[0])
        assert 0 < mask.sum() < mask.size, (function, bound)   # the bound cuts


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int16, np.int64,
                                   np.uint8, np.bool_])
@pytest.mark.parametrize("fmt", ["csr", "dense"])
def test_numbers_in_the_dtype_numpy_sums_in(fmt, dtype):
    """float32 totals stay float32, signed integers give int64, unsigned uint64,
    booleans int64; the numbers of genes and cells are int64."""
    rng = np.random.default_rng(3)
    D = (rng.poisson(1.0, (40, 12)) * (rng.random((40, 12)) < 0.5)).astype(dtype)
    M = sp.csr_matrix(D) if fmt == "csr" else D
    for function, bound in BOUNDS:
        bound = {k: (3 if k.endswith("counts") else 4) for k in bound}
        _same(getattr(korva.pp, function)(M, **bound), _scanpy(function, M, **bound))


def test_totals_that_round_and_threads():
    """Float values that are not whole: float64 totals are scanpy's within the last
    bits, float32 ones agree to float32 rounding (scanpy adds float32 values in
    float32); every thread count gives the same bits."""
    rng = np.random.default_rng(8)
    X = sp.random(900, 60, density=0.3, format="csr", random_state=8,
                  data_rvs=lambda n: (rng.random(n) - 0.1) * 13.7)
    for dtype, rtol in ((np.float64, 1e-12), (np.float32, 1e-6)):
        for M in (X.astype(dtype), X.astype(dtype).toarray(), X.astype(dtype).tocsc()):
            for function in ("filter_cells", "filter_genes"):
                runs = [getattr(korva.pp, function)(M, min_counts=0, n_threads=t)[1]
                        for t in (1, 2, 0)]
                for other in runs[1:]:
                    assert other.tobytes() == runs[0].tobytes()
                want = _scanpy(function, M, min_counts=0)[1]
                assert runs[0].dtype == want.dtype
                np.testing.assert_allclose(runs[0], want, rtol=rtol)


# ---------------------------------------------------------------------------
# AnnData


def _adata(X):
    a = anndata.AnnData(X)
    a.obs_names = [f"c{i}" for i in range(a.n_obs)]
    a.var_names = [f"g{j}" for j in range(a.n_vars)]
    return a


def _same_anndata(got, want):
    assert got.shape == want.shape
    assert list(got.obs_names) == list(want.obs_names)
    assert list(got.var_names) == list(want.var_names)
    pd.testing.assert_frame_equal(got.obs, want.obs)
    pd.testing.assert_frame_equal(got.var, want.var)
    assert type(got.X) is type(want.X)
    g = got.X.compute() if isinstance(got.X, da.Array) else got.X
    w = want.X.compute() if isinstance(want.X, da.Array) else want.X
    np.testing.assert_array_equal(sp.csr_matrix(g).toarray(), sp.csr_matrix(w).toarray())


@pytest.mark.parametrize("layout", ["csr", "dask"])
def test_anndata_filtered_in_place_as_scanpy(layout):
    """Both functions one after the other, each bound kind: the same cells and
    genes kept, the same obs/var columns and dtypes; a Dask X stays lazy."""
    X = _matrix(False).tocsr()
    M = as_dask(X, (60, 97)) if layout == "dask" else X
    got, want = _adata(M), _adata(M)
    for function, bound in [("filter_cells", dict(min_genes=8)),
                            ("filter_genes", dict(min_counts=99)),
                            ("filter_cells", dict(max_counts=40)),
                            ("filter_genes", dict(max_cells=32))]:
        assert getattr(korva.pp, function)(got, **bound) is None
        _scanpy(function, want, **bound)
        _same_anndata(got, want)
    assert 0 < got.n_obs < X.shape[0] and 0 < got.n_vars < X.shape[1]
    assert list(got.obs.columns) == ["n_genes", "n_counts"]
    assert list(got.var.columns) == ["n_counts", "n_cells"]


def test_anndata_inplace_false_copy_and_view():
    X = _matrix(False).tocsr()
    a = _adata(X)
    mask, number = korva.pp.filter_cells(a, min_genes=8, inplace=False)
    assert a.shape == X.shape and list(a.obs.columns) == []        # untouched
    _same((mask, number), _scanpy("filter_cells", X, min_genes=8))
    with pytest.warns(FutureWarning, match="`copy` is deprecated, use `inplace` instead."):
        out = korva.pp.filter_genes(a, min_cells=29, copy=True)
    assert a.shape == X.shape and "n_cells" not in a.var
    want = _adata(X)
    _scanpy("filter_genes", want, min_cells=29)
    _same_anndata(out, want)
    # A view becomes an AnnData of its own (no warning about writing to a view).
    base = _adata(X)
    view = base[:100]
    korva.pp.filter_cells(view, min_counts=25)
    want = _adata(X[:100])
    _scanpy("filter_cells", want, min_counts=25)
    _same_anndata(view, want)
    assert base.shape == X.shape


def _zarr_adata(X, tmp_path):
    path = tmp_path / "a.zarr"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _adata(X).write_zarr(path)
    return korva.read_zarr(path)


def test_on_disk_x_is_never_subset_in_place(tmp_path):
    """The masks stream; inplace subsetting raises before anything changes, naming
    inplace=False; a bound every cell passes only writes the column."""
    X = _matrix(False).tocsr()
    a = _zarr_adata(X, tmp_path)
    for function, bound, what in [("filter_cells", dict(min_genes=8), "cells"),
                                  ("filter_genes", dict(min_cells=29), "genes")]:
        got = getattr(korva.pp, function)(a, **bound, inplace=False)
        _same(got, _scanpy(function, X, **bound))
        fails = int((~got[0]).sum())
        with pytest.raises(ArgumentError) as e:
            getattr(korva.pp, function)(a, **bound)
        key = next(iter(bound))
        subset = "adata[mask]" if what == "cells" else "adata[:, mask]"
        assert str(e.value) == (
            f"adata.X is on disk (korva.read_zarr) and is not subset in place: anndata "
            f"would read the {what} kept into memory ({fails} of {got[0].size} fail "
            f"{key}={bound[key]!r}). Pass inplace=False for the mask and the numbers "
            f"(computed streaming); {subset}.copy() then reads the {what} kept into memory")
        assert a.shape == X.shape and list(a.obs.columns) == [] == list(a.var.columns)
        assert isinstance(a.X, korva.io.ZarrCSRMatrix)
    with pytest.warns(FutureWarning), pytest.raises(ArgumentError, match="copy=True copies"):
        korva.pp.filter_cells(a, min_genes=0, copy=True)
    assert korva.pp.filter_cells(a, min_genes=0) is None
    assert a.shape == X.shape and isinstance(a.X, korva.io.ZarrCSRMatrix)
    np.testing.assert_array_equal(a.obs["n_genes"], _scanpy("filter_cells", X, min_genes=0)[1])


# ---------------------------------------------------------------------------
# The in-place subset against anndata's own


def _random_csr(nrows, ncols, dtype, index_dtype, seed):
    """Rows of 0 to 12 entries in no order (empty rows, stored zeros and -0.0, a
    NaN where the dtype has one), index arrays of index_dtype."""
    rng = np.random.default_rng(seed)
    lengths = np.minimum(rng.integers(0, 13, nrows), ncols) * (rng.random(nrows) > 0.2)
    indptr = np.concatenate([[0], np.cumsum(lengths)])
    indices = np.concatenate([rng.choice(ncols, n, replace=False) for n in lengths] or [[]])
    values = rng.normal(0, 30, indptr[-1])
    values[::5] = 0
    if np.dtype(dtype).kind == "f":
        values[1::7] = -0.0
        values[2::11] = np.nan
    X = sp.csr_matrix((values.astype(dtype), indices, indptr), shape=(nrows, ncols))
    X.indices, X.indptr = X.indices.astype(index_dtype), X.indptr.astype(index_dtype)
    return X


def _same_matrix(got, want, what):
    assert type(got) is type(want), what
    if not sp.issparse(want):
        assert got.dtype == want.dtype, what
        np.testing.assert_array_equal(got, want, err_msg=what)
        return
    assert got.shape == want.shape, what
    for name in ("data", "indices", "indptr"):
        g, w = getattr(got, name), getattr(want, name)
        assert g.dtype == w.dtype and g.shape == w.shape, (what, name)
        assert g.tobytes() == w.tobytes(), (what, name)
    # The rest of the matrix's state: cached flags (sorted, canonical) and all.
    assert {k: v for k, v in vars(got).items() if not isinstance(v, np.ndarray)} == \
        {k: v for k, v in vars(want).items() if not isinstance(v, np.ndarray)}, what


def _same_adata_bits(got, want):
    """The same AnnData, matrices byte for byte."""
    assert got.shape == want.shape and got.is_view is want.is_view is False
    pd.testing.assert_frame_equal(got.obs, want.obs)
    pd.testing.assert_frame_equal(got.var, want.var)
    _same_matrix(got.X, want.X, "X")
    assert list(got.layers.keys()) == list(want.layers.keys())
    for key in want.layers.keys():
        _same_matrix(got.layers[key], want.layers[key], f"layers[{key!r}]")
    for attr in ("obsm", "varm", "obsp", "varp"):
        g, w = getattr(got, attr), getattr(want, attr)
        assert list(g.keys()) == list(w.keys()), attr
        for key in w.keys():
            _same_matrix(g[key], w[key], f"{attr}[{key!r}]")
    assert got.uns.keys() == want.uns.keys()
    assert (got.raw is None) == (want.raw is None)
    if want.raw is not None:
        _same_matrix(got.raw.X, want.raw.X, "raw.X")
        pd.testing.assert_frame_equal(got.raw.var, want.raw.var)


def _full_adata(X, seed=0):
    """X with everything anndata subsets alongside it: sparse layers of either
    format (one the very object X is), a dense layer, obsm/varm/obsp/varp, uns
    and raw."""
    rng = np.random.default_rng(seed)
    n, g = X.shape
    a = _adata(X)
    a.layers["counts"] = X
    a.layers["dense"] = rng.normal(size=(n, g)).astype(np.float32)
    a.layers["other"] = _random_csr(n, g, np.float64, np.int64, seed + 1).tocsc()
    a.obsm["pca"] = rng.normal(size=(n, 3))
    a.varm["loadings"] = rng.normal(size=(g, 2))
    a.obsp["graph"] = sp.random(n, n, density=0.1, format="csr", random_state=seed)
    a.varp["genes"] = sp.random(g, g, density=0.1, format="csr", random_state=seed)
    a.uns["note"] = {"x": 1}
    a.raw = a.copy()
    return a


def _counted(monkeypatch):
    """The native subset calls made from now on, by kernel name."""
    from korva import _native

    calls = []
    for name in ("csr_subset_columns", "csr_subset_rows"):
        def spy(*args, _kernel=getattr(_native, name), _name=name):
            calls.append(_name)
            return _kernel(*args)
        monkeypatch.setattr(_native, name, spy)
    return calls


MATRIX_KINDS = [  # (format, container, value dtype, index dtype)
    ("csr", "matrix", np.float32, np.int32), ("csr", "matrix", np.float64, np.int64),
    ("csc", "matrix", np.float32, np.int32), ("csc", "matrix", np.int64, np.int64),
    ("csr", "array", np.int8, np.int32), ("csc", "array", np.bool_, np.int64),
    ("csr", "matrix", np.complex128, np.int32), ("csr", "matrix", np.uint16, np.int64),
]


@pytest.mark.parametrize("shape", [(120, 45), (1, 9), (9, 1)])
@pytest.mark.parametrize("fmt, container, dtype, index_dtype", MATRIX_KINDS)
@pytest.mark.parametrize("cells", [False, True], ids=["genes", "cells"])
def test_inplace_subset_is_anndatas(cells, fmt, container, dtype, index_dtype, shape,
                                    monkeypatch):
    """Masks keeping some, one, and none of the axis: the same AnnData as anndata's
    _inplace_subset_obs/_var, X and the sparse layers by the native kernels."""
    from korva.pp._filter import _inplace_subset

    X = _random_csr(*shape, dtype, index_dtype, seed=shape[0])
    if fmt == "csc":
        X = X.tocsc()
        X.indices, X.indptr = X.indices.astype(index_dtype), X.indptr.astype(index_dtype)
    if container == "array":
        X = (sp.csr_array if fmt == "csr" else sp.csc_array)(X)
    X.indices, X.indptr = X.indices.astype(index_dtype), X.indptr.astype(index_dtype)
    n = shape[0] if cells else shape[1]
    rng = np.random.default_rng(n)
    masks = [rng.random(n) < 0.5, np.arange(n) == n // 2, np.zeros(n, bool)]
    for mask in masks:
        want = _full_adata(X)
        (want._inplace_subset_obs if cells else want._inplace_subset_var)(mask)
        got = _full_adata(X)
        calls = _counted(monkeypatch)
        _inplace_subset(got, mask, cells, 2)
        # X, layers["counts"], layers["other"]; none keeps SciPy's empty matrix
        assert len(calls) == (3 if mask.any() else 0)
        monkeypatch.undo()
        _same_adata_bits(got, want)


@pytest.mark.parametrize("function, bound", [("filter_genes", dict(min_cells=29)),
                                             ("filter_cells", dict(min_genes=8))])
@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_filter_subsets_as_anndata_and_frees_the_old_matrix(fmt, function, bound):
    """filter_genes and filter_cells: anndata's AnnData, and nothing holds on to the
    matrices replaced (so their memory goes back at once)."""
    import gc
    import weakref

    X = _matrix(False).asformat(fmt)
    got, want = _full_adata(X.copy()), _full_adata(X)
    mask, number = getattr(korva.pp, function)(got, **bound, inplace=False)
    assert 0 < mask.sum() < mask.size
    getattr(want, "obs" if function == "filter_cells" else "var")[
        "n_genes" if function == "filter_cells" else "n_cells"] = number
    (want._inplace_subset_obs if function == "filter_cells" else want._inplace_subset_var)(mask)
    old = [weakref.ref(got.X), weakref.ref(got.X.data), weakref.ref(got.layers["other"])]
    for threads in (1, 3):
        a = got.copy() if threads == 1 else got
        assert getattr(korva.pp, function)(a, **bound, n_threads=threads) is None
        _same_adata_bits(a, want)
    gc.collect()
    assert all(ref() is None for ref in old)


@pytest.mark.parametrize("change", ["trailing entries", "mixed index widths"])
def test_matrices_the_kernels_do_not_take_go_to_anndata(change, monkeypatch):
    """Index arrays longer than indptr says, or of two widths: anndata subsets them
    itself (no native call), with its own result."""
    from korva.pp._filter import _inplace_subset

    X = _random_csr(50, 20, np.float32, np.int32, seed=3)
    if change == "trailing entries":     # in a dropped column, which SciPy passes over
        X.data, X.indices = np.append(X.data, 9.0), np.append(X.indices, 3).astype(np.int32)
    else:
        X.indptr = X.indptr.astype(np.int64)
    mask = np.arange(20) % 3 != 0
    want, got = _adata(X), _adata(X)
    want._inplace_subset_var(mask)
    calls = _counted(monkeypatch)
    _inplace_subset(got, mask, False, 0)
    assert calls == []
    _same_adata_bits(got, want)


def test_a_failed_subset_leaves_the_anndata_as_it_was(monkeypatch):
    X = _matrix(False).tocsr()
    a = _full_adata(X)
    layers = {k: a.layers[k] for k in a.layers.keys()}

    def fail(self, index):
        raise RuntimeError("stopped")

    monkeypatch.setattr(anndata.AnnData, "_inplace_subset_var", fail)
    with pytest.raises(RuntimeError, match="stopped"):
        korva.pp.filter_genes(a, min_cells=29)
    assert a.shape == X.shape and a.X is X
    assert all(a.layers[k] is v for k, v in layers.items())


# ---------------------------------------------------------------------------
# Errors


def test_errors():
    X = _matrix(False).tocsr()
    cells = ("Only provide one of the optional parameters `min_counts`, `min_genes`, "
             "`max_counts`, `max_genes` per call.")
    genes = ("Only provide one of the optional parameters `min_counts`, `min_cells`, "
             "`max_counts`, `max_cells` per call.")
    for call, message in [(lambda: korva.pp.filter_cells(X), cells),
                          (lambda: korva.pp.filter_cells(X, min_genes=1, max_genes=9), cells),
                          (lambda: korva.pp.filter_genes(X), genes),
                          (lambda: korva.pp.filter_genes(X, min_counts=1, min_cells=2), genes)]:
        with pytest.raises(ArgumentError) as e:
            call()
        assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        _scanpy("filter_cells", X, min_genes=1, max_genes=9)
    assert str(e.value) == cells
    with pytest.raises(TypeError, match=r"^min_genes='3' must be a number$"):
        korva.pp.filter_cells(X, min_genes="3")
    with pytest.raises(TypeError, match=r"^max_cells=True must be a number$"):
        korva.pp.filter_genes(X, max_cells=True)
    with pytest.raises(ArgumentError, match=r"^adata.X is None; filter_genes reads adata.X$"):
        korva.pp.filter_genes(anndata.AnnData(obs=pd.DataFrame(index=["a"]),
                                              var=pd.DataFrame(index=["g"])), min_cells=1)
    with pytest.raises(ArgumentError, match="sparse COO matrix; convert it with .tocsr()"):
        korva.pp.filter_cells(X.tocoo(), min_genes=1)
    split = da.from_array(X.toarray(), chunks=(50, 20))
    with pytest.raises(ValueError, match=r"chunked along genes \(3 column chunks\)"):
        korva.pp.filter_genes(split, min_cells=1)
