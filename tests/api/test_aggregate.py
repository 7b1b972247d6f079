"""korva.get.aggregate against scanpy.get.aggregate: every argument (axis, mask,
dof, combined by columns, layer, obsm / varm, each func), scanpy's dtypes for
dense and sparse values of each dtype, nonzero counts with explicit zeros stored,
empty categories and cells without a label, every matrix kind, the same bits for
every thread count, and scanpy's errors."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from numpy.testing import assert_allclose, assert_array_equal

import korva
from references import scanpy_reference
from array_kinds import KINDS, KIND_NAMES, counts
from korva._errors import ArgumentError

anndata = pytest.importorskip("anndata")
sc = scanpy_reference()

FUNCS = ["sum", "count_nonzero", "mean", "var", "median"]


def _dense(v):
    return v.toarray() if sp.issparse(v) else np.asarray(v)


def _random_adata(ncells, ngenes, storage, dtype, seed):
    """Counts with explicit zeros stored (sparse), labels with an empty category and
    cells without one, a second obs column, gene groups and boolean masks."""
    rng = np.random.default_rng(seed)
    X = rng.poisson(1.5, (ncells, ngenes))
    if np.dtype(dtype).kind == "f":
        X = X + rng.random((ncells, ngenes)).round(2) * (X > 0)
    if storage == "dense":
        M = X.astype(dtype)
    else:
        M = sp.csr_matrix(X.astype(dtype))
        # Zeros stored in the arrays: values a sparse matrix keeps but counts no more.
        rows = rng.choice(ncells, size=max(ncells // 4, 1), replace=False)
        M = M.tolil()
        for r in rows:
            M[r, rng.integers(ngenes)] = 0
        M = sp.csr_matrix(M)
        hit = rng.random(M.nnz) < 0.1
        M.data[hit] = 0              # stored, zero
        assert np.count_nonzero(M.data == 0) > 0
        if storage == "csc":
            M = M.tocsc()
    labels = rng.choice(["b", "a", "c"], ncells).astype(object)
    labels[rng.random(ncells) < 0.15] = None
    obs = pd.DataFrame({"cell_type": pd.Categorical(labels, categories=["a", "b", "c", "none"]),
                        "batch": rng.choice([2, 1], ncells),
                        "keep": rng.random(ncells) < 0.7},
                       index=[f"c{i}" for i in range(ncells)])
    var = pd.DataFrame({"module": pd.Categorical(rng.choice(["m2", "m1", "m3"], ngenes)),
                        "use": rng.random(ngenes) < 0.8},
                       index=[f"g{j}" for j in range(ngenes)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = anndata.AnnData(X=M, obs=obs, var=var)
    a.layers["counts"] = M.copy()
    return a


def _assert_same_result(ours, peer, rtol=1e-9):
    """obs, var, layer names in scanpy's order, dtypes and values."""
    pd.testing.assert_frame_equal(ours.obs, peer.obs)
    pd.testing.assert_frame_equal(ours.var, peer.var)
    assert list(ours.layers) == list(peer.layers)
    assert ours.X is None
    for f in peer.layers:
        got, want = ours.layers[f], _dense(peer.layers[f])
        assert isinstance(got, np.ndarray) and got.dtype == want.dtype, (f, got.dtype, want.dtype)
        assert got.shape == want.shape
        if f == "count_nonzero" or (f == "sum" and got.dtype.kind == "i"):
            assert_array_equal(got, want, err_msg=f)
        else:
            atol = 1e-6 if got.dtype == np.float32 else 1e-12
            assert_allclose(got, want, rtol=rtol, atol=atol, err_msg=f)


def _both(a, by, func, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return (korva.get.aggregate(a, by, func, **kw), sc.get.aggregate(a, by, func, **kw))


# ---------------------------------------------------------------------------
# Parity, argument by argument

ARGUMENTS = {
    "axis 0": dict(by="cell_type"),
    "axis obs": dict(by="cell_type", axis="obs"),
    "axis 1": dict(by="module", axis=1),
    "axis var": dict(by="module", axis="var"),
    "mask array": dict(by="cell_type", mask="array"),
    "mask column": dict(by="cell_type", mask="keep"),
    "mask genes": dict(by="module", axis=1, mask="use"),
    "dof 0": dict(by="cell_type", dof=0),
    "dof 2": dict(by="cell_type", dof=2),
    "by list": dict(by=["cell_type", "batch"]),
    "by list reversed": dict(by=["batch", "cell_type"]),
    "layer": dict(by="cell_type", layer="counts"),
    "layer axis 1": dict(by="module", axis=1, layer="counts"),
}


@pytest.mark.parametrize("storage", ["dense", "csr", "csc"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32])
@pytest.mark.parametrize("argument", list(ARGUMENTS))
def test_agrees_with_scanpy(storage, dtype, argument):
    for shape, seed in (((41, 9), 1), ((7, 23), 2)):
        kw = dict(ARGUMENTS[argument])
        a = _random_adata(*shape, storage, dtype, seed)
        if isinstance(kw.get("mask"), str) and kw["mask"] == "array":
            kw["mask"] = np.asarray(a.obs["keep"])
        ours, peer = _both(a, kw.pop("by"), FUNCS, **kw)
        _assert_same_result(ours, peer)


@pytest.mark.parametrize("storage", ["dense", "csr", "csc"])
@pytest.mark.parametrize("dtype", [np.int64, np.uint16])
def test_other_integer_dtypes(storage, dtype):
    # scanpy's dtypes: sums of sparse integers int64, dense ones float64.
    a = _random_adata(33, 8, storage, dtype, 10)
    for axis, by in ((0, "cell_type"), (1, "module")):
        ours, peer = _both(a, by, FUNCS, axis=axis)
        _assert_same_result(ours, peer)


@pytest.mark.parametrize("func", FUNCS + [["mean", "sum"], ["var", "count_nonzero"],
                                          ("median", "mean", "var")])
@pytest.mark.parametrize("axis", [0, 1])
def test_each_func_alone_and_in_company(func, axis):
    # scanpy's layers and their order whatever was asked (a mean computed with
    # the variance comes after it).
    a = _random_adata(30, 12, "csr", np.float32, 3)
    ours, peer = _both(a, "cell_type" if axis == 0 else "module", func, axis=axis)
    _assert_same_result(ours, peer)


@pytest.mark.parametrize("storage", ["dense", "csr"])
def test_obsm_and_varm(storage):
    a = _random_adata(40, 11, storage, np.float64, 4)
    rng = np.random.default_rng(4)
    a.obsm["X_pca"] = rng.normal(size=(40, 5))
    a.obsm["X_float32"] = rng.normal(size=(40, 3)).astype(np.float32)
    a.varm["loadings"] = pd.DataFrame(rng.normal(size=(11, 4)), index=a.var_names,
                                      columns=["p", "q", "r", "s"])
    a.varm["plain"] = rng.normal(size=(11, 2))
    for kw in (dict(by="cell_type", obsm="X_pca"), dict(by="cell_type", obsm="X_float32"),
               dict(by=["cell_type", "batch"], obsm="X_pca", mask="keep"),
               dict(by="module", varm="loadings"),      # axis 1 without asking
               dict(by="module", varm="plain", axis=1, dof=0)):
        by = kw.pop("by")
        ours, peer = _both(a, by, FUNCS, **kw)
        _assert_same_result(ours, peer)


def test_worked_example():
    """Six cells of two genes, an explicit zero stored, cell 4 of no group, group
    "c" empty: each statistic by hand."""
    dense = np.array([[1, -2], [3, 0], [0, 5], [4, 1], [9, 9], [0, 2]], dtype=np.float64)
    X = sp.csr_matrix(dense)
    X.data[X.data == 3] = 0           # cell 1, gene 0: stored, zero
    labels = pd.Categorical(["a", "a", "b", "a", None, "b"], categories=["a", "b", "c"])
    pb = korva.get.aggregate(X, labels, FUNCS, dof=1)
    assert list(pb.obs_names) == ["a", "b"] and list(pb.var_names) == ["0", "1"]
    assert_array_equal(pb.obs["n_obs_aggregated"], [3, 2])
    # Group a: cells 0, 1, 3 -> gene 0 (1, 0, 4), gene 1 (-2, 0, 1); b: cells 2, 5.
    assert_array_equal(pb.layers["sum"], [[5, -1], [0, 7]])
    assert_array_equal(pb.layers["count_nonzero"], [[2, 2], [0, 2]])
    assert_allclose(pb.layers["mean"], [[5 / 3, -1 / 3], [0, 3.5]], rtol=1e-15)
    assert_allclose(pb.layers["var"], [[np.var([1, 0, 4], ddof=1), np.var([-2, 0, 1], ddof=1)],
                                       [0, np.var([5, 2], ddof=1)]], rtol=1e-14)
    assert_array_equal(pb.layers["median"], [[1, 0], [0, 3.5]])
    # Genes grouped: gene 0 in "x", gene 1 in "y", per cell.
    by_gene = korva.get.aggregate(X, ["x", "y"], ["sum", "count_nonzero", "median"], axis=1)
    assert by_gene.shape == (6, 2) and list(by_gene.var_names) == ["x", "y"]
    assert_array_equal(by_gene.layers["sum"], dense * [[1, 1]] * (dense != 3))
    assert_array_equal(by_gene.layers["count_nonzero"], (dense * (dense != 3) != 0))


def test_a_group_masked_out_and_dof_warn_as_scanpy():
    a = _random_adata(30, 6, "csr", np.float64, 5)
    mask = np.asarray(a.obs["cell_type"] != "b")
    for func in (FUNCS, ["mean", "sum"], ["var"]):
        for dof in (0, 1, 3):
            with warnings.catch_warnings(record=True) as ours_w:
                warnings.simplefilter("always")
                ours = korva.get.aggregate(a, "cell_type", func, mask=mask, dof=dof)
            with warnings.catch_warnings(record=True) as peer_w:
                warnings.simplefilter("always")
                peer = sc.get.aggregate(a, "cell_type", func, mask=mask, dof=dof)
            assert ours.obs.loc["b", "n_obs_aggregated"] == 0
            _assert_same_result(ours, peer)
            scanpy_says = [str(w.message) for w in peer_w if "Group counts" in str(w.message)]
            assert [str(w.message) for w in ours_w if w.category is RuntimeWarning] == scanpy_says


@pytest.mark.parametrize("column", ["strings", "numbers", "booleans"])
def test_columns_that_are_not_categorical(column):
    a = _random_adata(25, 5, "csr", np.float32, 6)
    text = a.obs["cell_type"].astype(object).to_numpy()
    a.obs["by"] = {"strings": text.astype(str),
                   "numbers": np.where(pd.isna(text), 7, 3) * np.arange(25) % 4,
                   "booleans": np.arange(25) % 3 == 0}[column]
    ours, peer = _both(a, ["by", "batch"], FUNCS)
    _assert_same_result(ours, peer)


def test_use_raw_reads_the_raw_genes():
    a = _random_adata(20, 8, "csr", np.float32, 7)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a.raw = a
        sub = a[:, :3].copy()
    whole = sub.raw.to_adata()
    assert whole.shape == a.shape
    ours = korva.get.aggregate(sub, "module", FUNCS, axis=1, use_raw=True)
    _assert_same_result(ours, sc.get.aggregate(whole, "module", FUNCS, axis=1))
    ours = korva.get.aggregate(sub, "cell_type", FUNCS, use_raw=True)
    _assert_same_result(ours, sc.get.aggregate(whole, "cell_type", FUNCS))


# ---------------------------------------------------------------------------
# Every matrix kind, every thread count


@pytest.fixture(scope="module")
def kinds(tmp_path_factory):
    """(counts X, cell labels, gene labels, {kind name: matrix})."""
    X, cats = counts(dtype=np.float32)
    genes = pd.Categorical(np.array(["p", "q", "r", "s"])[np.arange(X.shape[1]) * 5 % 4])
    folder = tmp_path_factory.mktemp("aggregate-kinds")
    return X, cats, genes, {k.name: k.build(X, folder) for k in KINDS}


@pytest.mark.parametrize("transform", [None, "log1p"])
@pytest.mark.parametrize("axis", [0, 1])
@pytest.mark.parametrize("name", KIND_NAMES)
def test_every_kind_agrees_with_scanpy_for_every_thread_count(kinds, name, axis, transform):
    X, cats, genes, matrices = kinds
    labels = cats if axis == 0 else genes
    runs = [korva.get.aggregate(matrices[name], labels, FUNCS, axis=axis, n_threads=t,
                                transform=transform) for t in (1, 2, 0)]
    for run in runs[1:]:
        for f in FUNCS:
            assert runs[0].layers[f].tobytes() == run.layers[f].tobytes(), f
    values = X.toarray() if name == "dense" else X.copy()
    if transform == "log1p":      # korva takes log1p in float64
        values = values.astype(np.float64)
        values = np.log1p(values) if name == "dense" else values.log1p()
    ref = anndata.AnnData(values, obs=pd.DataFrame({"by": cats},
                                                   index=[str(i) for i in range(X.shape[0])]),
                          var=pd.DataFrame({"by": genes},
                                           index=[str(j) for j in range(X.shape[1])]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = sc.get.aggregate(ref, "by", FUNCS, axis=axis)
    ours = runs[0]
    if axis == 0:
        pd.testing.assert_frame_equal(ours.obs, peer.obs)
    else:
        pd.testing.assert_frame_equal(ours.var, peer.var)
    assert list(ours.layers) == list(peer.layers)
    for f in peer.layers:
        got, want = ours.layers[f], _dense(peer.layers[f])
        assert got.dtype == want.dtype, (f, got.dtype, want.dtype)
        assert_allclose(got, want, rtol=1e-9, atol=1e-12, err_msg=f)


@pytest.mark.parametrize("name", KIND_NAMES)
def test_small_blocks_give_the_whole_matrix_results(kinds, monkeypatch, name):
    # Blocks of a few entries: every block of cells or genes, and every range of
    # features of the medians, lands where it belongs.
    X, cats, genes, matrices = kinds
    whole = {axis: korva.get.aggregate(matrices[name], labels, FUNCS, axis=axis)
             for axis, labels in ((0, cats), (1, genes))}
    monkeypatch.setattr(korva.get._aggregate, "BLOCK_ENTRIES", 60)
    for axis, labels in ((0, cats), (1, genes)):
        got = korva.get.aggregate(matrices[name], labels, FUNCS, axis=axis)
        for f in FUNCS:
            assert_allclose(got.layers[f], whole[axis].layers[f], rtol=1e-12, atol=1e-12,
                            err_msg=f)


# The values have fractions: NormalizeLog1p warns of them.
@pytest.mark.filterwarnings("ignore:`transform=.*expects raw count data:UserWarning")
def test_normalising_transform_is_scanpys_normalize_total_then_log1p():
    try:
        from korva._compute._transform import NormalizeLog1p
    except ImportError:
        pytest.skip("no normalising transform in this build")
    a = _random_adata(35, 10, "csr", np.float64, 8)
    b = a.copy()
    sc.pp.normalize_total(b, target_sum=1e3)
    sc.pp.log1p(b)
    for axis, by in ((0, "cell_type"), (1, "module")):
        ours = korva.get.aggregate(a, by, FUNCS, axis=axis,
                                   transform=NormalizeLog1p(target_sum=1e3))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            peer = sc.get.aggregate(b, by, FUNCS, axis=axis)
        _assert_same_result(ours, peer)


def test_log1p_of_values_that_are_not_counts_is_refused():
    X, cats = counts(dtype=np.float64)
    X = X.tocsr()
    X.data[5] = -1.0
    genes = np.arange(X.shape[1]) % 3
    for M in (X, X.tocsc(), X.toarray()):
        for axis, labels in ((0, cats), (1, genes)):
            for func in (["sum"], ["median"]):
                with pytest.raises(ArgumentError, match=r"holds negative or NaN values "
                                   r"\(smallest -1\.0\); transform=\"log1p\" needs counts"):
                    korva.get.aggregate(M, labels, func, axis=axis, transform="log1p")
            korva.get.aggregate(M, labels, ["sum", "median"], axis=axis)


# ---------------------------------------------------------------------------
# Errors


def _error_adata():
    a = _random_adata(12, 4, "csr", np.float32, 9)
    a.obsm["X_pca"] = np.zeros((12, 2))
    a.varm["load"] = np.zeros((4, 2))
    a.obs["ints"] = np.arange(12)
    return a


SCANPY_ERRORS = {
    "axis": dict(func=["sum"], axis=2),
    "mask column": dict(func=["sum"], mask="nope"),
    "mask length": dict(func=["sum"], mask=np.ones(3, dtype=bool)),
    "mask not boolean": dict(func=["sum"], mask=np.ones(12, dtype=int)),
    "mask column not boolean": dict(func=["sum"], mask="ints"),
    "two matrices": dict(func=["sum"], obsm="X_pca", layer="counts"),
    "varm on axis 0": dict(func=["sum"], varm="load", axis=0),
    "obsm on axis 1": dict(func=["sum"], obsm="X_pca", axis=1),
    "func": dict(func="mode"),
    "funcs": dict(func=["sum", "mode"]),
}


@pytest.mark.parametrize("case", list(SCANPY_ERRORS))
def test_scanpys_errors(case):
    a = _error_adata()
    a.layers["counts"] = a.X.copy()
    kw = dict(SCANPY_ERRORS[case])
    func = kw.pop("func")
    with pytest.raises(Exception) as peer:
        sc.get.aggregate(a, "cell_type", func, **kw)
    with pytest.raises(ArgumentError) as ours:
        korva.get.aggregate(a, "cell_type", func, **kw)
    assert str(ours.value) == str(peer.value)
    assert isinstance(ours.value, type(peer.value))


@pytest.mark.parametrize("call,words", [
    (lambda a, X: korva.get.aggregate(a, "nope", "sum"), ["by='nope'", "adata.obs", "cell_type"]),
    (lambda a, X: korva.get.aggregate(a, ["cell_type", "nope"], "sum"), ["by='nope'"]),
    (lambda a, X: korva.get.aggregate(a, "cell_type", "sum", axis=1),
     ["by='cell_type'", "adata.var", "module"]),
    (lambda a, X: korva.get.aggregate(X, "cell_type", "sum"), ["bare matrix"]),
    (lambda a, X: korva.get.aggregate(X, np.arange(5), "sum"), ["5 labels for 12 cells"]),
    (lambda a, X: korva.get.aggregate(X, np.arange(12) % 2, "sum", mask="keep"),
     ["Cannot refer to mask with string"]),
    (lambda a, X: korva.get.aggregate(X, np.arange(12) % 2, "sum", obsm="X_pca"),
     ["obsm= and varm=", "AnnData"]),
    (lambda a, X: korva.get.aggregate(a, "cell_type", "sum", obsm="nope"),
     ["obsm='nope'", "X_pca"]),
    (lambda a, X: korva.get.aggregate(a, "cell_type", "sum", obsm="X_pca", use_raw=True),
     ["use_raw=True", "obsm="]),
    (lambda a, X: korva.get.aggregate(a, "cell_type", "var", dof=-1), ["dof=-1", "n - dof"]),
    (lambda a, X: korva.get.aggregate(a, "cell_type", "var", dof=1.5), ["dof=1.5"]),
    (lambda a, X: korva.get.aggregate(a, "cell_type", "sum", transform="log"),
     ["transform='log'"]),
])
def test_korvas_own_errors(call, words):
    a = _error_adata()
    with pytest.raises(ArgumentError) as e:
        call(a, a.X)
    for w in words:
        assert w in str(e.value)
