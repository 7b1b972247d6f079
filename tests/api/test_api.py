"""korva.pp, korva.tl and korva.get on AnnData and on every bare matrix type,
against the _accel kernels on the CSC form, and against scanpy where both compute
the same quantity."""

from __future__ import annotations

import inspect
import logging
import tracemalloc
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from numpy.testing import assert_allclose, assert_array_equal

import korva
from array_kinds import (BY_NAME, GROUPS, NCELLS, NGENES, counts as _counts,
                         plain_markers_record as _plain_markers_record)
from korva import _accel, _native
from korva._compute import _counts as counts_rule
from korva._compute import as_matrix
from korva._errors import ArgumentError
from korva.tl import _ranking

anndata = pytest.importorskip("anndata")

RTOL = 1e-12

#: rank_genes_groups' marker score of log1p of counts, as the command ranks markers.
MARKERS = dict(method="marker_score", transform="log1p")


def _adata(X, cats):
    obs = pd.DataFrame({"cell_type": cats}, index=[f"c{i}" for i in range(X.shape[0])])
    var = pd.DataFrame(index=[f"g{j}" for j in range(X.shape[1])])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return anndata.AnnData(X=X, obs=obs, var=var)


def _kind(name, X):
    """X as the in-memory kind ``name`` of the table in array_kinds."""
    return BY_NAME[name].build(X, None)


def _form(name, dtype=np.float32):
    X, cats = _counts(dtype=dtype)
    return X, cats, _kind(name, X)


# ---------------------------------------------------------------------------
# Ranking


def test_full_order_breaks_ties_by_gene_order():
    # Many exact ties in score and fold change (coarse values, signed zeros):
    # they come in gene order, as with gene number as the last sort key.
    rng = np.random.default_rng(3)
    lfc = rng.choice([-1.0, -0.0, 0.0, 0.5, 2.0], size=(500, 3))
    score = rng.choice([-3.0, 0.0, 1.0, np.inf], size=(500, 3))
    for g in range(3):
        assert_array_equal(_ranking.full_order(lfc, score, g),
                           np.lexsort((np.arange(500), -lfc[:, g], -score[:, g])))


def test_clamped_scores_go_by_fold_change():
    """Worked example: genes 0 and 1 are both far higher in group "a" (marker score
    clamped at 1e-12, the same score), gene 1 by more, so gene 1 comes first; gene 2
    is lower in "a" and comes last."""
    n = 400
    dense = np.zeros((2 * n, 3))
    dense[:n, 0], dense[:n, 1], dense[n:, 2] = 20.0, 60.0, 5.0
    dense[n:, 0] = dense[n:, 1] = 1.0
    cats = pd.Categorical(["a"] * n + ["b"] * n)
    res = korva.tl.rank_genes_groups(sp.csr_matrix(dense), cats, **MARKERS)
    assert list(res["names"]["a"]) == ["1", "0", "2"]
    assert_array_equal(res["marker_score"]["a"][:2], [1e-12, 1e-12])
    # Gene 2 is stored in no cell of "a": sqrt(1 + 0) * lfc = -ln 6, unclamped.
    assert_allclose(res["scores"]["a"], np.float32([-np.log(1e-12), -np.log(1e-12),
                                                    -np.log(6.0)]), rtol=1e-6)
    # scanpy's log2 fold change: log2 of the ratio of expm1 of the mean log1p values.
    assert_allclose(res["logfoldchanges"]["a"], np.log2((np.array([60.0, 20.0, 0.0]) + 1e-9)
                                                        / (np.array([1.0, 1.0, 5.0]) + 1e-9)),
                    rtol=1e-6)


def _transformed(X, transform) -> np.ndarray:
    """The values ``transform`` gives of the counts X, by NumPy in float64: as they
    are, log1p, or each cell scaled to the target sum (the median of the totals of
    the cells with counts for None; cells without counts left 0) then log1p."""
    D = X.toarray().astype(np.float64)
    if transform is None:
        return D
    if transform == "log1p":
        return np.log1p(D)
    totals = D.sum(axis=1)
    target = transform.target_sum or np.median(totals[totals > 0])
    return np.log1p(D / np.where(totals > 0, totals / target, 1.0)[:, None])


TWO_GROUP_TRANSFORMS = [None, "log1p", korva.pp.NormalizeLog1p(1e4), korva.pp.NormalizeLog1p()]


@pytest.mark.parametrize("transform", TWO_GROUP_TRANSFORMS, ids=str)
def test_rank_two_groups_against_a_named_reference(transform):
    X, cats, M = _form("csr_matrix int32")
    codes = np.asarray(cats.codes)
    df = korva.tl.rank_two_groups(M, cats, "T", reference="NK", max_cells=10_000,
                                  transform=transform)
    dense = _transformed(X, transform)
    for col, want in (("mean_group", dense[codes == 0].mean(axis=0)),
                      ("mean_reference", dense[codes == 2].mean(axis=0)),
                      ("logfoldchange", dense[codes == 0].mean(axis=0)
                       - dense[codes == 2].mean(axis=0))):
        assert_allclose(df[col].to_numpy(), want[df.index.astype(int)], rtol=1e-12,
                        atol=1e-15, err_msg=col)
    assert (df.attrs["n_group"], df.attrs["n_reference"]) == (np.sum(codes == 0),
                                                              np.sum(codes == 2))


def test_rank_two_groups_takes_values_as_given_unless_transformed(tmp_path):
    # No log is taken unless asked for, as in every other function; what was
    # asked for is recorded as rank_genes_groups records it.
    params = inspect.signature(korva.tl.rank_two_groups).parameters
    assert params["transform"].default is None and "log1p" not in params
    X, cats = _counts()
    a = _adata(X.tocsr(), cats)
    for transform, recorded in ((None, None), ("log1p", "log1p"),
                                (korva.pp.NormalizeLog1p(1e4),
                                 "NormalizeLog1p(target_sum=10000.0)")):
        korva.tl.rank_two_groups(a, "cell_type", "T", transform=transform)
        assert a.uns["rank_two_groups"]["params"].get("transform") == recorded
    with pytest.raises(ArgumentError, match=r"transform='log' is not one of None"):
        korva.tl.rank_two_groups(a, "cell_type", "T", transform="log")
    neg = X.tocsr()
    neg.data[0] = -1.0
    in_t = int(np.flatnonzero(np.asarray(cats.codes)[np.repeat(np.arange(NCELLS),
                                                               np.diff(neg.indptr))] == 0)[0])
    neg.data[in_t] = -2.0       # a cell of "T", which every sample reads
    for name in ("csr_matrix int32", "dense", "dask csr chunks", "zarr v3 csr"):
        M = BY_NAME[name].build(neg.tocsc(), tmp_path)
        with pytest.raises(ArgumentError, match=r"holds negative or NaN values \(smallest "
                           r"-2\.0\); transform=\"log1p\" needs counts"):
            korva.tl.rank_two_groups(M, cats, "T", transform="log1p")


# ---------------------------------------------------------------------------
# AnnData: layer= and use_raw=, results where scanpy puts them


@pytest.fixture
def adata():
    X, cats = _counts()
    a = _adata(X.tocsr(), cats)
    a.layers["counts"] = a.X.copy()
    a.raw = a.copy()
    a.X = sp.csr_matrix(a.X.shape, dtype=np.float32)   # X itself is all zeros
    return a


@pytest.mark.parametrize("where", [dict(layer="counts"), dict(use_raw=True)])
def test_anndata_reads_the_named_matrix(adata, where):
    ref = korva.pp.highly_variable_genes(adata.layers["counts"], flavor="overdispersion", transform="log1p")
    korva.pp.highly_variable_genes(adata, n_top_genes=2000, flavor="overdispersion", transform="log1p", **where)
    for col in ("means", "variances", "overdispersion", "overdispersion_rank"):
        assert_array_equal(adata.var[col].to_numpy(), ref[col].to_numpy())
    assert adata.var["highly_variable"].all()
    assert adata.uns["hvg"] == {"flavor": "overdispersion"}
    pb = korva.get.aggregate(adata, "cell_type", func="sum", **where)
    assert list(pb.var_names) == list(adata.var_names) and list(pb.layers) == ["sum"]
    grouped = np.asarray(adata.obs["cell_type"].cat.codes) >= 0
    assert pb.layers["sum"].sum() == adata.layers["counts"][grouped].sum()
    # adata.raw is set: scanpy's default reads it; a layer takes use_raw=False.
    korva.tl.rank_genes_groups(adata, "cell_type", key_added="mk", **MARKERS,
                               **{"use_raw": False, **where})
    assert adata.uns["mk"]["params"]["groupby"] == "cell_type"
    assert set(adata.uns["mk"]["names"]["T"]) == set(adata.var_names)


def test_gene_means_and_variances_agree_with_scanpy(adata):
    """scanpy's aggregate over one group of every cell gives the per-gene mean and
    variance (divisor n - 1) of the log1p counts."""
    sc = pytest.importorskip("scanpy")
    a = adata.copy()
    a.X = a.layers["counts"].copy()
    korva.pp.highly_variable_genes(a, flavor="overdispersion", transform="log1p")
    b = a.copy()
    sc.pp.log1p(b)
    b.obs["all"] = pd.Categorical(["all"] * b.n_obs)
    peer = sc.get.aggregate(b, by="all", func=["mean", "var"])
    assert_allclose(a.var["means"], np.asarray(peer.layers["mean"]).ravel(), rtol=1e-6)
    assert_allclose(a.var["variances"], np.asarray(peer.layers["var"]).ravel(), rtol=1e-5)


def test_scanpy_reads_and_plots_rank_genes_groups(adata, tmp_path):
    sc = pytest.importorskip("scanpy")
    import matplotlib

    matplotlib.use("Agg")
    # scanpy ranks no category without cells, nor does its dot plot draw one.
    adata.obs["cell_type"] = adata.obs["cell_type"].cat.remove_unused_categories()
    korva.tl.rank_genes_groups(adata, "cell_type", layer="counts", use_raw=False,
                               transform="log1p", pts=True)
    uns = adata.uns["rank_genes_groups"]
    for g in ("T", "B"):
        df = sc.get.rank_genes_groups_df(adata, group=g)
        assert list(df.columns) == ["names", "scores", "logfoldchanges", "pvals",
                                    "pvals_adj", "pct_nz_group", "pct_nz_reference"]
        assert_array_equal(df["names"], uns["names"][g])
        assert_array_equal(df["pvals_adj"], uns["pvals_adj"][g])
        assert_array_equal(df["pct_nz_group"], uns["pts"][g][uns["names"][g]])
    axes = sc.pl.rank_genes_groups_dotplot(adata, n_genes=3, dendrogram=False, show=False)
    assert "mainplot_ax" in axes
    import matplotlib.pyplot as plt

    plt.close("all")
    # And the result survives .h5ad, as scanpy's own does.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        adata.write_h5ad(tmp_path / "a.h5ad")
        back = anndata.read_h5ad(tmp_path / "a.h5ad")
    df = sc.get.rank_genes_groups_df(back, group="NK")
    assert_array_equal(df["names"], uns["names"]["NK"])


def test_viewer_order_matches_kernel(adata):
    rng = np.random.default_rng(2)
    adata.obsm["X_umap"] = rng.normal(size=(adata.n_obs, 3))
    korva.tl.viewer_order(adata, "cell_type")
    codes = np.asarray(adata.obs["cell_type"].cat.codes, dtype=np.int32)
    want = _accel.viewer_cell_order(codes, adata.obsm["X_umap"][:, :2])
    assert_array_equal(adata.obs["viewer_order"], want)
    korva.tl.viewer_order(adata, "cell_type", basis=None, key_added="by_group")
    assert_array_equal(adata.obs["by_group"], _accel.viewer_cell_order(codes))


@pytest.mark.parametrize("n_threads", [1, 2, 3])
def test_results_do_not_depend_on_threads(n_threads):
    X, cats, M = _form("csr_matrix int32", np.float64)
    one = korva.get.aggregate(M, cats, korva.get.FUNCS, n_threads=1, transform="log1p")
    many = korva.get.aggregate(M, cats, korva.get.FUNCS, n_threads=n_threads,
                               transform="log1p")
    for f in one.layers:
        assert_array_equal(one.layers[f], many.layers[f])
    a = korva.pp.highly_variable_genes(M, n_threads=1, flavor="overdispersion", transform="log1p")
    b = korva.pp.highly_variable_genes(M, n_threads=n_threads, flavor="overdispersion", transform="log1p")
    pd.testing.assert_frame_equal(a, b)


def _same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype and a.shape == b.shape
    assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("name", ["csr_matrix int32", "csr_array int64", "dense", "csc_matrix int64"])
def test_highly_variable_genes_scores_are_the_serial_kernels_bits(name):
    # The scores are _accel.overdispersion's of the stored means and variances,
    # bit for bit, and the whole table is the same for every thread count.
    X, _ = _counts(ngenes=250, seed=3)
    M = _kind(name, X)
    one = korva.pp.highly_variable_genes(M, n_top_genes=20, n_threads=1, flavor="overdispersion", transform="log1p")
    nobs = np.full(250, NCELLS, dtype=np.int64)
    ref = _accel.overdispersion(one["means"].to_numpy(), one["variances"].to_numpy(), nobs)
    assert np.count_nonzero(ref) > 100
    for t in (1, 2, 3, 4):
        got = korva.pp.highly_variable_genes(M, n_top_genes=20, n_threads=t, flavor="overdispersion", transform="log1p")
        _same_bits(got["overdispersion"].to_numpy(), ref)
        pd.testing.assert_frame_equal(got, one, check_exact=True)


def _markers_from_full_sums(M, cats, n_threads):
    """rank_genes_groups' record built from the kernels' full results (sums of
    squares formed), step by step as the function builds it."""
    codes = np.asarray(cats.codes, dtype=np.int32)
    if isinstance(M, np.ndarray):
        sums, sumsq, n_stored = _native.dense_col_sum_by_group(
            M, codes, len(GROUPS), lognorm=True, n_threads=n_threads)
    else:
        sums, sumsq, n_stored = _native.csr_col_sum_by_group(
            M.data, M.indices, M.indptr, M.shape[1], codes, len(GROUPS), lognorm=True,
            n_threads=n_threads)
    assert sumsq is not None
    group_sizes = np.bincount(codes[codes >= 0], minlength=len(GROUPS)).astype(np.int64)
    lfc, marker_score = _accel.markers_one_vs_rest(sums, n_stored, group_sizes,
                                                   int(group_sizes.sum()))
    genes = np.array([str(j) for j in range(M.shape[1])], dtype=object)
    return _plain_markers_record(lfc, marker_score, group_sizes, list(GROUPS), genes, None,
                                 sums)


@pytest.mark.parametrize("name", ["csr_matrix int32", "csr_array int64", "dense"])
@pytest.mark.parametrize("n_threads", [1, 2, 3])
def test_markers_and_aggregates_skipping_squares_are_the_full_calls_bits(name, n_threads):
    # The CSR and dense routes skip the per-group sums of squares where nothing
    # uses them: every stored result is the bits of the results built from the
    # full kernel call.
    X, cats = _counts(ngenes=60, seed=4)
    M = _kind(name, X)
    got = korva.tl.rank_genes_groups(M, cats, n_threads=n_threads, **MARKERS)
    ref = _markers_from_full_sums(M, cats, n_threads)
    assert list(got) == ["params", *ref]
    for key in ref:
        assert got[key].dtype == ref[key].dtype
        if key == "names":
            assert got[key].tolist() == ref[key].tolist()
        else:
            _same_bits(got[key], ref[key])
    # Aggregates without var: the layers of the call with it.
    for transform in (None, "log1p"):
        lean = korva.get.aggregate(M, cats, func=["sum", "count_nonzero", "mean"],
                                   n_threads=n_threads, transform=transform)
        full = korva.get.aggregate(M, cats, func=["mean", "var", "count_nonzero", "sum"],
                                   n_threads=n_threads, transform=transform)
        assert list(lean.layers) == ["sum", "mean", "count_nonzero"]   # scanpy's order
        for f in lean.layers:
            _same_bits(lean.layers[f], full.layers[f])
        pd.testing.assert_frame_equal(lean.obs, full.obs)


def _plant(M, cats, where, value):
    """A copy of the CSR or dense M with value at a stored entry of a cell of a group
    (where="grouped"), of no group ("ungrouped"), or, for CSR, past the last row's
    entries ("tail", data longer than indptr[-1])."""
    codes = np.asarray(cats.codes)
    if isinstance(M, np.ndarray):
        M = M.copy()
        rows = np.flatnonzero((codes >= 0) == (where == "grouped"))
        r = next(r for r in rows if np.any(M[r] != 0))
        M[r, np.flatnonzero(M[r] != 0)[0]] = value
        return M
    M = M.copy()
    if where == "tail":
        out = M.__class__(M.shape, dtype=M.dtype)
        out.data, out.indices, out.indptr = (np.append(M.data, value),
                                             np.append(M.indices, M.indices[:1]), M.indptr)
        return out
    rows = np.flatnonzero((codes >= 0) == (where == "grouped"))
    r = next(r for r in rows if M.indptr[r + 1] > M.indptr[r])
    M.data[M.indptr[r]] = value
    return M


@pytest.mark.parametrize("name,where", [(n, w) for n in ("csr_matrix int32", "csr_array int64")
                                        for w in ("grouped", "ungrouped", "tail")]
                         + [("dense", "grouped"), ("dense", "ungrouped")])
@pytest.mark.parametrize("value", [-2.0, np.nan])
def test_values_that_are_not_counts_are_refused_wherever_they_sit(name, where, value):
    # The counts are tested in the sums' own pass for CSR and dense matrices; the
    # error is check_counts' own, wherever the value sits, for every thread count.
    X, cats = _counts()
    M = _plant(_kind(name, X), cats, where, value)
    with pytest.raises(ArgumentError) as want:
        as_matrix(M).check_counts()
    assert "negative or NaN" in str(want.value)
    for t in (1, 2, 3):
        as_transform = str(want.value).replace("log1p=True", 'transform="log1p"').replace(
            "log1p=False", "transform=None")
        for call in (lambda: korva.get.aggregate(M, cats, korva.get.FUNCS, n_threads=t,
                                                 transform="log1p"),
                     lambda: korva.get.aggregate(M, cats, func="sum", n_threads=t,
                                                 transform="log1p")):
            with pytest.raises(ArgumentError) as got:
                call()
            assert str(got.value) == as_transform
        # rank_genes_groups names its own option.
        for method in ("marker_score", "t-test", "wilcoxon"):
            with pytest.raises(ArgumentError) as got:
                korva.tl.rank_genes_groups(M, cats, n_threads=t, method=method,
                                           transform="log1p", groups=["T", "B"])
            assert str(got.value) == str(want.value).replace(
                "log1p=True", 'transform="log1p"').replace("log1p=False", "transform=None")
        # Values already transformed are taken as they are.
        korva.tl.rank_genes_groups(M, cats, n_threads=t, method="marker_score")
        korva.tl.rank_genes_groups(M, cats, n_threads=t, groups=["T", "B"])
        korva.get.aggregate(M, cats, korva.get.FUNCS, n_threads=t)


def test_values_that_are_not_counts_are_reported_before_a_malformed_matrix():
    # A negative value is reported before a malformed matrix, as when the counts
    # were checked before the kernel ran; a malformed matrix of counts raises the
    # kernel's error.
    X, cats = _counts()
    M = X.tocsr()
    M.indices[3] = NGENES + 5  # a column past the last
    with pytest.raises(RuntimeError, match=rf"indices\[3\] = {NGENES + 5} is outside"):
        korva.tl.rank_genes_groups(M, cats, **MARKERS)
    with pytest.raises(RuntimeError, match=rf"indices\[3\] = {NGENES + 5} is outside"):
        korva.get.aggregate(M, cats, "sum", transform="log1p")
    M.data[-1] = -1.0
    for call, option in ((lambda: korva.tl.rank_genes_groups(M, cats, **MARKERS),
                          'transform="log1p"'),
                         (lambda: korva.get.aggregate(M, cats, func=["sum", "var"],
                                                      transform="log1p"),
                          'transform="log1p"')):
        with pytest.raises(ArgumentError, match=r"holds negative or NaN values "
                           rf"\(smallest -1\.0\); {option} needs counts"):
            call()
    with pytest.raises(RuntimeError, match="n_threads = 100000 exceeds the limit"):
        korva.tl.rank_genes_groups(X.tocsr(), cats, n_threads=100_000, **MARKERS)


# ---------------------------------------------------------------------------
# Memory: a conforming matrix is read in place


def _peak_numpy_bytes(fn):
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("layout", ["csc", "csr"])
def test_conforming_input_is_not_copied(layout, index_dtype):
    """NumPy allocations during the call stay within its results plus 5% of the
    matrix (tracemalloc sees NumPy's buffers, so a copy of the data would show)."""
    rng = np.random.default_rng(0)
    X = sp.random(60_000, 200, density=0.1, format=layout, random_state=rng,
                  dtype=np.float32)
    X.data = np.ceil(X.data * 5)
    X.indices = X.indices.astype(index_dtype)
    X.indptr = X.indptr.astype(index_dtype)
    matrix_bytes = X.data.nbytes + X.indices.nbytes + X.indptr.nbytes
    cats = pd.Categorical(rng.choice(["a", "b", "c"], X.shape[0]))
    for fn in (lambda: korva.pp.highly_variable_genes(X, flavor="overdispersion", transform="log1p"),
               lambda: korva.get.aggregate(X, cats, ["sum", "mean", "var"],
                                           transform="log1p"),
               lambda: korva.tl.rank_genes_groups(X, cats)):
        peak = _peak_numpy_bytes(fn)
        codes_bytes = 2 * 4 * X.shape[0]       # the int32 codes and their group filter
        assert peak < 0.05 * matrix_bytes + codes_bytes + 2_000_000, peak


# ---------------------------------------------------------------------------
# Errors name the argument and what to change


def _errors():
    X, cats = _counts()
    a = _adata(X.tocsr(), cats)
    a.obs["as_lists"] = pd.Series([[i] for i in range(a.n_obs)], index=a.obs_names,
                                  dtype=object)
    neg = X.tocsr().copy()
    neg.data[3] = -1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sub = a.copy()
        sub.raw = sub
        sub = sub[:, :10].copy()

    def hvg(*args, **kw):
        return korva.pp.highly_variable_genes(*args, **{"flavor": "overdispersion",
                                                        "transform": "log1p", **kw})

    agg, rgg, two = (korva.get.aggregate, korva.tl.rank_genes_groups,
                     korva.tl.rank_two_groups)
    return [
        (lambda: rgg(a, "celltype"), ["groupby='celltype'", "adata.obs", "cell_type"]),
        (lambda: rgg(a, "as_lists"), ["adata.obs['as_lists'] cannot be grouped",
                                      "unhashable", "pandas.Categorical"]),
        (lambda: agg(X, "cell_type", "sum"), ["by='cell_type'", "bare matrix",
                                              "Categorical"]),
        (lambda: agg(X, np.zeros((NCELLS, 2)), "sum"), ["by must hold one label per cell",
                                                        "(157, 2)"]),
        (lambda: agg(X, 3, "sum"), ["by must hold one label per cell", "int"]),
        (lambda: agg(X, cats[:10], "sum"), ["10 labels for 157 cells"]),
        (lambda: agg(X, list(np.asarray(cats))[:10], "sum"), ["10 labels for 157 cells"]),
        (lambda: korva.tl.viewer_order(a, np.asarray(cats)[1:], basis=None),
         ["156 labels for 157 cells"]),
        (lambda: agg(a, "cell_type", func=["sum", "mode"]), ["func {'mode'}",
                                                             "count_nonzero"]),
        (lambda: hvg(a, layer="counts"), ["layer='counts'", "adata.layers", "none"]),
        (lambda: hvg(a, use_raw=True), ["use_raw=True", "adata.raw is None"]),
        (lambda: hvg(a, layer="x", use_raw=True), ["use_raw=True", "layer='x'", "only one"]),
        (lambda: hvg(X, layer="counts"), ["apply to an AnnData"]),
        (lambda: hvg(sub, use_raw=True), ["adata.raw has 43 genes", "inplace=False"]),
        (lambda: hvg(X.tocoo()), ["sparse COO", ".tocsr()"]),
        (lambda: hvg(np.zeros(5)), ["2-D cells x genes", "(5,)"]),
        (lambda: hvg([[1, 2]]), ["list", "SciPy CSR"]),
        (lambda: hvg(np.array([["a"]])), ["must hold numbers"]),
        (lambda: hvg(neg), ["negative or NaN", "transform=None"]),
        (lambda: rgg(neg, cats, **MARKERS), ["negative or NaN", "counts",
                                             "transform=None"]),
        (lambda: hvg(X, n_top_genes=0), ["n_top_genes", "at least 1"]),
        (lambda: rgg(X, cats, n_genes=0), ["n_genes", "at least 1"]),
        (lambda: rgg(X, cats, gene_names=["a"]),
         ["gene_names has shape (1,); pass one name per gene (43)"]),
        (lambda: two(X, cats, "T", gene_names=["a"]),
         ["gene_names has shape (1,); pass one name per gene (43)"]),
        (lambda: two(X, cats, "T", gene_names=[f"g{j}" for j in range(44)]),
         ["gene_names has shape (44,); pass one name per gene (43)"]),
        (lambda: two(X, cats, "T", gene_names=np.zeros((43, 1))),
         ["gene_names has shape (43, 1); pass one name per gene (43)"]),
        (lambda: two(a, "cell_type", "DC"), ["group='DC'", "T, B, NK"]),
        (lambda: two(a, "cell_type", "T", reference="T"), ["reference='T'", "itself"]),
        (lambda: two(a, "cell_type", "T", reference="x"), ["reference='x'", "not a group"]),
        (lambda: two(a, "cell_type", "T", max_cells=0), ["max_cells", "at least 1"]),
        (lambda: korva.tl.viewer_order(a, "cell_type"), ["basis='X_umap'", "basis=None"]),
        (lambda: korva.tl.viewer_order(X, "cell_type"), ["adata must be an AnnData"]),
    ]


def test_every_error_names_the_argument():
    for call, words in _errors():
        with pytest.raises(ArgumentError) as info:
            call()
        for w in words:
            assert w in str(info.value), (w, str(info.value))
    assert issubclass(ArgumentError, ValueError)


def _public_functions_taking(param):
    return [f for mod in (korva.pp, korva.tl, korva.get) for f in map(mod.__dict__.get,
                                                                      mod.__all__)
            if inspect.isfunction(f) and param in inspect.signature(f).parameters]


def test_gene_names_of_an_anndata_are_refused():
    # An AnnData's genes are its var_names: names given beside them, of any
    # length, would be ignored.
    X, cats = _counts()
    a = _adata(X.tocsr(), cats)
    calls = {"rank_genes_groups": lambda **kw: korva.tl.rank_genes_groups(a, "cell_type",
                                                                          **kw),
             "rank_two_groups": lambda **kw: korva.tl.rank_two_groups(a, "cell_type", "T",
                                                                      **kw)}
    taking = _public_functions_taking("gene_names")
    assert sorted(f.__name__ for f in taking) == sorted(calls)
    for f in taking:
        for names in (list(a.var_names), [f"n{j}" for j in range(NGENES)], ["x"]):
            with pytest.raises(ArgumentError) as info:
                calls[f.__name__](gene_names=names)
            assert str(info.value) == ("gene_names= names the genes of a bare matrix; an "
                                       "AnnData's genes are its var_names: drop gene_names= "
                                       "(or set adata.var_names)")
    # A bare matrix takes them.
    res = korva.tl.rank_genes_groups(X.tocsr(), cats, groups=["T", "B"],
                                     gene_names=[f"n{j}" for j in range(NGENES)])
    assert set(res["names"]["T"]) == {f"n{j}" for j in range(NGENES)}


#: scanpy's log message when rank_genes_groups is given counts.
RAW_COUNTS = ("It seems you use rank_genes_groups on the raw count data. Please logarithmize "
              "your data before calling rank_genes_groups.")


def _scanpy_sees_counts(X, mask) -> bool:
    """scanpy 1.12's test: check_nonnegative_integers of the tested genes, after
    it drops a sparse matrix's stored zeros."""
    sc = pytest.importorskip("scanpy")
    from scanpy._utils import check_nonnegative_integers

    assert sc is not None
    X = X.copy()
    if sp.issparse(X):
        X.eliminate_zeros()
    return bool(check_nonnegative_integers(X if mask is None else X[:, mask]))


#: (what the values are, rank_genes_groups' extra arguments).
COUNT_CASES = {
    "counts": ({}, {}),
    "log-normalised": ({"log1p": True}, {}),
    "a fraction in the last block": ({"fraction_at": -1}, {}),
    "a fraction outside mask_var": ({"fraction_at": -1}, {"mask_var": "not last"}),
    "a negative count": ({"negative": True}, {}),
    "counts transformed": ({}, {"transform": "log1p"}),
}


@pytest.mark.parametrize("name", ["csr_matrix int32", "csc_matrix int64", "dense",
                                  "dask csr chunks", "zarr v3 csr", "zarr v2 csc"])
@pytest.mark.parametrize("case", list(COUNT_CASES))
def test_rank_genes_groups_says_when_given_counts(tmp_path, caplog, monkeypatch, name, case):
    """scanpy's message, under scanpy's condition (every value of the genes tested a
    non-negative whole number), however many blocks the matrix is read in; never
    when the values are transformed here."""
    from korva._compute import _counts as rule

    monkeypatch.setattr(rule, "_SCAN_ENTRIES", 50)       # many blocks
    values, extra = COUNT_CASES[case]
    X, cats = _counts(dtype=np.float64)
    X = X.tocsr()
    X.eliminate_zeros()
    last_gene = int(X.indices[-1])
    if values.get("log1p"):
        X.data = np.log1p(X.data)
    if "fraction_at" in values:
        X.data[values["fraction_at"]] = 2.5
    if values.get("negative"):
        X.data[0] = -1.0
    mask = None
    if extra.get("mask_var") == "not last":
        mask = np.arange(NGENES) != last_gene
        extra = {**extra, "mask_var": mask}
    want = extra.get("transform") is None and _scanpy_sees_counts(X, mask)
    assert want == (case in ("counts", "a fraction outside mask_var"))
    M = BY_NAME[name].build(X.tocsc(), tmp_path)
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="korva"):
        korva.tl.rank_genes_groups(M, cats, groups=["T", "B"], **extra)
    said = [r.getMessage() for r in caplog.records if r.name == "korva"]
    assert said == ([RAW_COUNTS] if want else [])


def test_embedding_of_wrong_shape_is_refused():
    X, cats = _counts()
    a = _adata(X, cats)
    a.obsm["X_line"] = np.zeros((a.n_obs, 1))
    with pytest.raises(ArgumentError, match=r"obsm\['X_line'\] has shape"):
        korva.tl.viewer_order(a, "cell_type", basis="X_line")


# --- rank_genes_groups' ranking and record arrays against the plain route ---------

def _marker_inputs(case, ngenes=300, ngroups=4, seed=0):
    """(lfc, marker_score, group_sizes) of shape (genes, groups) for a ranking case."""
    rng = np.random.default_rng(seed)
    lfc = rng.normal(size=(ngenes, ngroups))
    marker_score = np.clip(np.exp(-np.abs(lfc) * rng.uniform(1, 40, size=lfc.shape)), 1e-12, 1.0)
    group_sizes = np.full(ngroups, 10, dtype=np.int64)
    if case in ("ties", "nan", "empty_groups", "one_group"):
        # Coarse values: many exact ties in score and fold change, signed zeros,
        # scores clamped at the cap on both signs.
        lfc = rng.choice([-2.0, -0.5, -0.0, 0.0, 0.5, 2.0], size=lfc.shape)
        marker_score = rng.choice([1e-12, 1e-3, 0.5, 1.0], size=lfc.shape)
    if case == "nan":
        lfc[rng.random(lfc.shape) < 0.1] = np.nan
        marker_score[rng.random(lfc.shape) < 0.1] = np.nan
    if case == "empty_groups":
        group_sizes[[0, 2]] = 0
    if case == "one_group":
        lfc, marker_score, group_sizes = lfc[:, :1].copy(), marker_score[:, :1].copy(), group_sizes[:1]
    return lfc, marker_score, group_sizes


RANK_CASES = ["distinct", "ties", "nan", "empty_groups", "one_group"]


@pytest.mark.parametrize("case", RANK_CASES)
@pytest.mark.parametrize("n_genes", [None, 1, 7, 150, 299, 300, 10_000])
def test_stored_ranking_is_the_plain_lexsort_route(case, n_genes):
    """rank_genes_groups' order of a group's genes (by decreasing score, ties by
    decreasing fold change, then gene order; NaN last) is the plain two-key lexsort,
    for every number of genes kept."""
    lfc, marker_score, _ = _marker_inputs(case)
    with np.errstate(divide="ignore", invalid="ignore"):
        score = -np.log(marker_score) * np.sign(lfc)
    k = lfc.shape[0] if n_genes is None else min(n_genes, lfc.shape[0])
    for g in range(lfc.shape[1]):
        with np.errstate(invalid="ignore"):
            got = _ranking.top_order(-score[:, g], -lfc[:, g], k)
        assert_array_equal(got, np.lexsort((-lfc[:, g], -score[:, g]))[:k])


@pytest.mark.parametrize("n_genes", [None, 5])
def test_ranking_through_the_api_is_the_plain_route(n_genes):
    """End to end on counts with many tied scores (few cells, small integer counts):
    the marker score's record is the plain route's, bit for bit."""
    rng = np.random.default_rng(4)
    dense = rng.poisson(0.3, (60, 200)).astype(np.float32)
    dense[:, ::4] = 0.0  # genes stored nowhere: score 0 in every group
    dense[:, 1::8] = dense[:, 3::8]  # twins: equal scores and fold changes
    cats = pd.Categorical(rng.choice(["a", "b", "c"], 60), categories=["a", "b", "c", "d"])
    X = sp.csr_matrix(dense)
    res = korva.tl.rank_genes_groups(X, cats, n_genes=n_genes, **MARKERS)
    codes = np.asarray(cats.codes, dtype=np.int32)
    sums, _, n_stored = _accel.col_sum_by_group(*(lambda C: (C.data, C.indptr.astype(np.int64),
                                                    C.indices.astype(np.int64)))(X.tocsc()),
                                       60, 200, codes, 4, lognorm=True)
    group_sizes = np.bincount(codes, minlength=4).astype(np.int64)
    lfc, marker_score = _accel.markers_one_vs_rest(sums, n_stored, group_sizes, int(group_sizes.sum()))
    genes = np.array([str(j) for j in range(200)], dtype=object)
    ref = _plain_markers_record(lfc, marker_score, group_sizes, ["a", "b", "c", "d"], genes,
                                n_genes, sums)
    with np.errstate(divide="ignore"):
        score = -np.log(marker_score) * np.sign(lfc)
    assert len(np.unique(score[:, 0])) < 150  # ties are there to break
    assert list(res) == ["params", *ref]
    for key, want in ref.items():
        assert type(res[key]) is type(want), key
        assert res[key].dtype == want.dtype and res[key].shape == want.shape
        if key == "names":
            assert all(list(res[key][n]) == list(want[n]) for n in want.dtype.names)
        else:  # bit for bit, NaN and signed zeros included
            assert res[key].tobytes() == want.tobytes(), key


def test_no_cell_in_any_group_is_refused():
    X, _ = _counts()
    cats = pd.Categorical([None] * NCELLS, categories=GROUPS)
    with pytest.raises(ArgumentError, match=r"no cell belongs to a group \(every "
                       r"label is missing\); pass a groupby column"):
        korva.tl.rank_genes_groups(X.tocsr(), cats, **MARKERS)


# --- check_counts split over threads ----------------------------------------------

@pytest.mark.parametrize("n_threads", [1, 2, 3, 7, 0])
@pytest.mark.parametrize("plant", ["none", "negative_last", "nan_first", "nan_and_negative",
                                   "neg_zero"])
def test_smallest_value_split_over_threads_is_numpys_min(monkeypatch, n_threads, plant):
    monkeypatch.setattr(counts_rule, "_SPLIT_MIN", 16)
    rng = np.random.default_rng(1)
    for dtype in (np.float32, np.float64, np.int16):
        vals = (rng.random(1000) * 50).astype(dtype)
        if plant == "negative_last":
            vals[-1] = -3
        elif plant == "nan_first" and dtype != np.int16:
            vals[0] = np.nan
        elif plant == "nan_and_negative" and dtype != np.int16:
            vals[5], vals[-2] = -1.5, np.nan
        elif plant == "neg_zero" and dtype != np.int16:
            vals[:] = np.abs(vals)
            vals[-1] = -0.0
        got = counts_rule.smallest_stored(vals, n_threads)
        want = vals.min()
        assert got.dtype == want.dtype
        assert_array_equal(got, want)
        assert str(got) == str(want)


def test_negative_count_in_the_last_part_is_reported(monkeypatch):
    monkeypatch.setattr(counts_rule, "_SPLIT_MIN", 8)
    X, cats = _counts()
    X = X.tocsr()
    X.data[-1] = -2.0
    for t in (1, 2, 3):
        with pytest.raises(ArgumentError, match=r"the matrix holds negative or NaN "
                           r"values \(smallest -2\.0\); transform=\"log1p\" needs counts"):
            korva.tl.rank_genes_groups(X, cats, n_threads=t, **MARKERS)


# --- group labels of any type, grouped as pandas.Categorical groups them ----------

def _labelings(cats):
    """The labels of ``cats`` as a user may hold them, and the categorical scanpy
    would make of each (``pandas.Categorical(labels)``: sorted distinct labels)."""
    text = np.asarray(cats, dtype=object)            # None where missing
    numbers = np.array([np.nan if c < 0 else [7, 30, 4, 0, 12][c] for c in cats.codes])
    return {
        "object strings": text,
        "list of strings": list(text),
        "string Series": pd.Series(text, dtype="string"),
        "float numbers with NaN": numbers,
        "integer numbers": np.where(np.isnan(numbers), -5, numbers).astype(np.int64),
    }


LABELINGS = list(_labelings(_counts()[1]))


@pytest.mark.parametrize("labeling", LABELINGS)
def test_labels_of_any_type_group_as_their_categorical(labeling):
    X, cats = _counts()
    labels = _labelings(cats)[labeling]
    as_categorical = pd.Categorical(labels)
    want_names = [str(c) for c in as_categorical.categories]
    assert want_names == sorted(want_names, key=lambda n: float(n) if "numbers" in labeling
                                else n)
    M = X.tocsr()
    got = korva.get.aggregate(M, labels, korva.get.FUNCS)
    want = korva.get.aggregate(M, as_categorical, korva.get.FUNCS)
    assert list(got.obs_names) == list(want.obs_names) == want_names
    for f in korva.get.FUNCS:
        assert_array_equal(got.layers[f], want.layers[f])
    got, want = korva.tl.rank_genes_groups(M, labels), korva.tl.rank_genes_groups(M, as_categorical)
    for key in ("names", "scores", "pvals"):
        assert got[key].dtype.names == tuple(want_names)
        assert got[key].tolist() == want[key].tolist()
    group = want_names[1]
    got = korva.tl.rank_two_groups(M, labels, group, reference=want_names[0], max_cells=30)
    want = korva.tl.rank_two_groups(M, as_categorical, group, reference=want_names[0],
                                    max_cells=30)
    pd.testing.assert_frame_equal(got, want)
    a = _adata(M, cats)
    a.obs["labels"] = list(labels)
    a.obs["as_categorical"] = as_categorical
    korva.tl.viewer_order(a, "labels", basis=None, key_added="got")
    korva.tl.viewer_order(a, "as_categorical", basis=None, key_added="want")
    assert_array_equal(a.obs["got"], a.obs["want"])
    assert not isinstance(a.obs["labels"].dtype, pd.CategoricalDtype)  # left as it was


def test_string_labels_worked_example():
    # Cells 0..5 labelled b, a, missing, b, c, missing: groups a, b, c in that order,
    # the missing cells in none.
    dense = np.array([[1, 0], [2, 5], [100, 100], [3, 1], [0, 4], [50, 0]], dtype=np.float64)
    labels = ["b", "a", None, "b", "c", np.nan]
    pb = korva.get.aggregate(sp.csr_matrix(dense), labels, func=["sum", "mean"])
    assert list(pb.obs_names) == ["a", "b", "c"]
    assert_array_equal(pb.obs["n_obs_aggregated"], [1, 2, 1])
    assert_array_equal(pb.layers["sum"], [[2, 5], [4, 1], [0, 4]])
    assert_array_equal(pb.layers["mean"], [[2, 5], [2, 0.5], [0, 4]])
    order = pd.DataFrame({"g": labels}).assign(X=0)
    a = anndata.AnnData(X=dense, obs=order[["g"]].set_axis([str(i) for i in range(6)]))
    a.obsm["X_umap"] = np.zeros((6, 2))
    korva.tl.viewer_order(a, "g")
    # Cells of no group first, then a, b, c; ties by cell order.
    assert_array_equal(np.argsort(a.obs["viewer_order"].to_numpy()), [2, 5, 1, 0, 3, 4])
