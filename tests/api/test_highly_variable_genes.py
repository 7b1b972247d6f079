"""korva.pp.highly_variable_genes against scanpy's own, flavor by flavor: the same
columns, dtypes and values (1e-9 relative), the same genes flagged; the same
results over every matrix kind and thread count; the block statistics under it
against dense NumPy."""

from __future__ import annotations

import types
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from numpy.testing import assert_allclose, assert_array_equal

import korva
from references import scanpy_reference
from array_kinds import KINDS
from korva._compute import as_matrix
from korva._compute._block_stats import clipped_at, col_stats_of, dropped_above, expm1_of
from korva._errors import ArgumentError

sc = scanpy_reference()
ad = pytest.importorskip("anndata")
pytest.importorskip("skmisc")


def _random_counts(ncells=400, ngenes=300, seed=0):
    rng = np.random.default_rng(seed)
    p = rng.uniform(0.2, 0.95, ngenes)
    X = rng.negative_binomial(2, p[None, :], size=(ncells, ngenes)).astype(np.float64)
    X[:, [3, 77]] = 0                     # genes without counts
    a = ad.AnnData(sp.csr_matrix(X))
    a.obs["batch"] = pd.Categorical(rng.choice(["x", "y", "z"], ncells))
    return a


def _lognorm(a):
    b = a.copy()
    sc.pp.normalize_total(b)
    sc.pp.log1p(b)
    return b


@pytest.fixture(scope="module")
def data():
    """{name: (counts AnnData, log-normalised AnnData)}: random counts, and
    scanpy's pbmc68k_reduced (its .raw, log-normalised; counts drawn around it)."""
    counts = _random_counts()
    pbmc = sc.datasets.pbmc68k_reduced()
    pb_log = ad.AnnData(pbmc.raw.X.astype(np.float64), obs=pbmc.obs[["phase", "louvain"]].copy(),
                        var=pd.DataFrame(index=pbmc.raw.var_names))
    pb_log.obs["batch"] = pb_log.obs["phase"]
    rng = np.random.default_rng(1)
    pb_counts = pb_log.copy()
    pb_counts.X = sp.csr_matrix(rng.poisson(np.expm1(pb_log.X.toarray())).astype(np.float64))
    return {"random": (counts, _lognorm(counts)), "pbmc68k": (pb_counts, pb_log)}


def _run(fn, a, **kw):
    """(result, the adata written, UserWarning messages) of fn on a copy of a."""
    a = a.copy()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = fn(a, **kw)
    return out, a, sorted({str(w.message) for w in caught if w.category is UserWarning})


def _assert_tables_agree(got, want, *, rank_values=None):
    """Same index, columns, dtypes; floats within 1e-9; the rest equal.
    ``rank_values``: ranks may differ only among genes of equal values."""
    assert list(got.columns) == list(want.columns)
    assert_array_equal(got.index, want.index)
    for col in want.columns:
        g, w = got[col], want[col]
        assert g.dtype == w.dtype, col
        if col == "highly_variable_rank" and rank_values is not None:
            _assert_same_ranks_but_ties(g.to_numpy(), w.to_numpy(), rank_values)
        elif w.dtype.kind == "f":
            assert_allclose(g.to_numpy(), w.to_numpy(), rtol=1e-9, atol=1e-300,
                            err_msg=col)
        else:
            assert_array_equal(g.to_numpy(), w.to_numpy(), err_msg=col)


def _assert_same_ranks_but_ties(got, want, values):
    differ = ~((got == want) | (np.isnan(got) & np.isnan(want)))
    for j in np.flatnonzero(differ):
        # A gene ranked elsewhere has a twin whose value equals its own.
        twins = np.flatnonzero(np.isclose(values, values[j], rtol=1e-12, atol=0))
        assert twins.size > 1, (j, got[j], want[j])


# ---------------------------------------------------------------------------
# Parity with scanpy


@pytest.mark.parametrize("name", ["random", "pbmc68k"])
@pytest.mark.parametrize("n_top_genes", [None, 40, 100_000])
@pytest.mark.parametrize("batch_key", [None, "batch"])
@pytest.mark.parametrize("flavor", ["seurat", "cell_ranger"])
def test_dispersion_flavors_match_scanpy(data, name, flavor, batch_key, n_top_genes):
    _, a = data[name]
    kw = dict(flavor=flavor, batch_key=batch_key, n_top_genes=n_top_genes)
    want, _, want_warn = _run(sc.pp.highly_variable_genes, a, inplace=False, **kw)
    got, _, got_warn = _run(korva.pp.highly_variable_genes, a, inplace=False, **kw)
    _assert_tables_agree(got, want)
    assert got_warn == want_warn
    if n_top_genes == 40:
        assert got["highly_variable"].sum() == 40
    _, peer, _ = _run(sc.pp.highly_variable_genes, a, **kw)
    none, ours, _ = _run(korva.pp.highly_variable_genes, a, **kw)
    assert none is None and ours.uns["hvg"] == peer.uns["hvg"] == {"flavor": flavor}
    _assert_tables_agree(ours.var, peer.var)


@pytest.mark.parametrize("n_top_genes", [None, 40])
@pytest.mark.parametrize("flavor", ["seurat", "cell_ranger", "seurat_v3"])
def test_filter_unexpressed_genes_matches_scanpy(data, flavor, n_top_genes):
    """The genes without a positive value (two here, and one of negative values only)
    are left out of the bins and get rows of zeros; seurat_v3 ignores the option."""
    counts, a = data["random"]
    a = (counts if flavor == "seurat_v3" else a).copy()
    if flavor != "seurat_v3":
        X = a.X.toarray()
        X[:, 10] = 0
        X[:5, 10] = -0.5                  # stored, but never above 0
        a.X = sp.csr_matrix(X)
    kw = dict(flavor=flavor, n_top_genes=n_top_genes, filter_unexpressed_genes=True)
    if flavor == "seurat_v3":
        kw.update(n_top_genes=n_top_genes or 50, check_values=False)
    want, _, _ = _run(sc.pp.highly_variable_genes, a, inplace=False, **kw)
    got, _, _ = _run(korva.pp.highly_variable_genes, a, inplace=False, **kw)
    _assert_tables_agree(got, want)
    if flavor != "seurat_v3":
        assert not got.loc[got.index[[3, 10, 77]], "highly_variable"].any()
        assert (got.loc[got.index[[3, 10, 77]], "dispersions_norm"] == 0).all()


def test_filter_unexpressed_genes_false_with_batches_warns_as_scanpy(data):
    _, a = data["random"]
    kw = dict(flavor="seurat", batch_key="batch", filter_unexpressed_genes=False)
    _, _, want = _run(sc.pp.highly_variable_genes, a, inplace=False, **kw)
    _, _, got = _run(korva.pp.highly_variable_genes, a, inplace=False, **kw)
    assert got == want and any("filter_unexpressed_genes is set to False" in w for w in got)


@pytest.mark.parametrize("name", ["random", "pbmc68k"])
@pytest.mark.parametrize("n_top_genes", [None, 40])
@pytest.mark.parametrize("flavor", ["seurat_v3", "seurat_v3_paper"])
def test_seurat_v3_matches_scanpy(data, name, flavor, n_top_genes):
    a, _ = data[name]
    kw = dict(flavor=flavor, n_top_genes=n_top_genes)
    want, _, _ = _run(sc.pp.highly_variable_genes, a, inplace=False, **kw)
    got, _, _ = _run(korva.pp.highly_variable_genes, a, inplace=False, **kw)
    values = want["variances_norm"].to_numpy()
    _assert_tables_agree(got.drop(columns="highly_variable"),
                         want.drop(columns="highly_variable"), rank_values=values)
    # The flagged genes differ only where a tie straddles the cut.
    cut = np.sort(values)[::-1][min(n_top_genes or 2000, values.size) - 1]
    differ = got["highly_variable"].to_numpy() != want["highly_variable"].to_numpy()
    assert np.allclose(values[differ], cut, rtol=1e-12, atol=0)
    _, peer, _ = _run(sc.pp.highly_variable_genes, a, **kw)
    _, ours, _ = _run(korva.pp.highly_variable_genes, a, **kw)
    assert ours.uns["hvg"] == peer.uns["hvg"]
    _assert_tables_agree(ours.var.drop(columns="highly_variable"),
                         peer.var.drop(columns="highly_variable"), rank_values=values)


def _exact_aggregate(adata, by, func):
    """scanpy's aggregate mean and var of counts, correctly rounded from exact
    integer sums (var NaN for one cell, as scanpy's)."""
    X = np.asarray(adata.X.toarray() if sp.issparse(adata.X) else adata.X).astype(np.int64)
    labels = adata.obs[by]
    cats = [c for c in labels.cat.categories if (labels == c).any()]
    mean, var = [], []
    for c in cats:
        rows = X[(labels == c).to_numpy()]
        n, s1, s2 = rows.shape[0], rows.sum(0), (rows * rows).sum(0)
        mean.append(s1 / n)
        var.append((n * s2 - s1 * s1) / (n * (n - 1)) if n > 1 else np.full(X.shape[1], np.nan))
    obs = pd.DataFrame({by: pd.Categorical(cats)}, index=[str(c) for c in cats])
    return ad.AnnData(obs=obs, var=pd.DataFrame(index=adata.var_names),
                      layers={"mean": np.array(mean), "var": np.array(var)})


class _StableNumPy(types.ModuleType):
    """NumPy whose argsort is stable: scanpy's ranks with ties by gene position."""

    def __getattr__(self, name):
        return getattr(np, name)

    @staticmethod
    def argsort(a, axis=-1, kind=None, order=None):
        return np.argsort(a, axis=axis, kind="stable", order=order)


@pytest.mark.parametrize("n_top_genes", [None, 25])
@pytest.mark.parametrize("flavor", ["seurat_v3", "seurat_v3_paper"])
def test_seurat_v3_batches_match_scanpy_on_exact_batch_statistics(data, monkeypatch, flavor,
                                                                   n_top_genes):
    """The loess trend turns last-bit differences of the batch means and variances
    into 1e-3 ones (scanpy's CSR and dense layouts differ that much): scanpy runs
    here on correctly rounded ones, as korva takes them; one batch has one cell.

    scanpy ranks within a batch by NumPy's unstable argsort, whose order among
    equal keys (genes without counts in a batch, genes of equal counts) depends
    on the CPU's sort kernels; given a stable argsort it orders them by gene
    position, korva's rule, and every rank, batch count and flag is korva's."""
    import scanpy.preprocessing._highly_variable_genes as hvg_module

    a, _ = data["pbmc68k"]
    a = a.copy()
    labels = a.obs["phase"].astype(str).to_numpy().copy()
    labels[7] = "alone"
    a.obs["batch"] = pd.Categorical(labels)
    kw = dict(flavor=flavor, batch_key="batch", n_top_genes=n_top_genes)
    got, _, _ = _run(korva.pp.highly_variable_genes, a, inplace=False, **kw)
    monkeypatch.setattr(hvg_module, "aggregate", _exact_aggregate)
    monkeypatch.setattr(hvg_module, "np", _StableNumPy("numpy"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        want, _, _ = _run(sc.pp.highly_variable_genes, a, inplace=False, **kw)
    _assert_tables_agree(got, want)
    ranks = got["highly_variable_rank"].to_numpy()
    assert (ranks % 1 == 0.5).any()   # medians of an even number of batches


@pytest.mark.parametrize("name", ["random", "pbmc68k"])
def test_seurat_v3_batches_differ_from_scanpy_as_scanpys_layouts_differ(data, name):
    """With batch_key scanpy's batch means and variances (its aggregate) carry
    last-bit differences that depend on the layout, and the loess trend turns
    them into differences of 1e-3 to 1e-2 in variances_norm between scanpy's own
    CSR and dense runs of one matrix. korva's are exact: its CSR and dense runs
    are the same bits, and within scanpy's own spread of scanpy's."""
    counts, _ = data[name]
    dense = counts.copy()
    dense.X = counts.X.toarray()
    kw = dict(flavor="seurat_v3", batch_key="batch", n_top_genes=100, inplace=False)
    theirs = [_run(sc.pp.highly_variable_genes, a, **kw)[0]["variances_norm"].to_numpy()
              for a in (counts, dense)]
    ours = [_run(korva.pp.highly_variable_genes, a, **kw)[0] for a in (counts, dense)]
    pd.testing.assert_frame_equal(ours[0], ours[1], check_exact=True)

    def worst(got, want):   # genes without counts: 0 in both
        counted = want != 0
        return float(np.max(np.abs(got - want)[counted] / want[counted]))

    spread = worst(theirs[0], theirs[1])
    assert spread > 1e-5
    for want in theirs:
        assert worst(ours[0]["variances_norm"].to_numpy(), want) < 3 * spread


def test_one_cell_batch_of_the_seurat_flavor(data):
    """With cutoffs scanpy and korva agree; with n_top_genes scanpy fails (no
    gene of the lone cell has a normalised dispersion) and korva flags none of it."""
    _, a = data["random"]
    a = a.copy()
    labels = a.obs["batch"].astype(str).to_numpy().copy()
    labels[0] = "alone"
    a.obs["batch"] = pd.Categorical(labels)
    kw = dict(flavor="seurat", batch_key="batch")
    want, _, _ = _run(sc.pp.highly_variable_genes, a, inplace=False, **kw)
    got, _, _ = _run(korva.pp.highly_variable_genes, a, inplace=False, **kw)
    _assert_tables_agree(got, want)
    with pytest.raises(IndexError):
        _run(sc.pp.highly_variable_genes, a, n_top_genes=30, **kw)
    got, _, caught = _run(korva.pp.highly_variable_genes, a, inplace=False, n_top_genes=30,
                          **kw)
    assert got["highly_variable"].sum() == 30 and got["highly_variable_nbatches"].max() == 3
    assert caught == ["`n_top_genes` (=30) > number of normalized dispersions (=0), "
                      "returning all genes with normalized dispersions."]


@pytest.mark.parametrize("flavor,which", [("seurat", 1), ("cell_ranger", 1),
                                          ("seurat_v3", 0), ("overdispersion", 0)])
def test_subset(data, flavor, which):
    a = data["random"][which]
    table = korva.pp.highly_variable_genes(a, flavor=flavor, n_top_genes=30, inplace=False)
    kept = korva.pp.highly_variable_genes(a, flavor=flavor, n_top_genes=30, inplace=False,
                                          subset=True)
    flagged = table.index[table["highly_variable"].to_numpy()]
    assert len(flagged) == 30 and list(kept.index) == list(flagged)
    pd.testing.assert_frame_equal(kept, table.loc[flagged])
    b = a.copy()
    korva.pp.highly_variable_genes(b, flavor=flavor, n_top_genes=30, subset=True)
    assert list(b.var_names) == list(flagged) and b.var["highly_variable"].all()
    if flavor != "overdispersion":
        c = a.copy()
        sc.pp.highly_variable_genes(c, flavor=flavor, n_top_genes=30, subset=True)
        assert list(c.var_names) == list(b.var_names)


def test_float32_within_scanpys_float32(data):
    _, a = data["pbmc68k"]
    a = a.copy()
    a.X = sc.datasets.pbmc68k_reduced().raw.X  # float32 as scanpy ships it
    for flavor in ("seurat", "cell_ranger"):
        want = sc.pp.highly_variable_genes(a.copy(), flavor=flavor, inplace=False)
        got = korva.pp.highly_variable_genes(a, flavor=flavor, inplace=False)
        for col in ("means", "dispersions", "dispersions_norm"):
            assert_allclose(got[col], want[col], rtol=2e-5, atol=1e-6, err_msg=col)
        assert (got["highly_variable"] != want["highly_variable"]).sum() <= 2


def test_korva_is_exact_where_scanpys_variance_cancels():
    """Three cells of one large value and one a little larger: scanpy's
    E[x^2] - E[x]^2 loses the variance, korva's (about the mean) keeps it."""
    v = np.log1p(1e8)
    X = np.array([[v, 1.0], [v, 2.0], [v, 1.0], [v + 1e-7, 3.0]])
    got = korva.pp.highly_variable_genes(X, flavor="cell_ranger", inplace=False)
    want = np.var(X[:, 0], ddof=1) / X[:, 0].mean()
    assert_allclose(got["dispersions"].iloc[0], want, rtol=1e-6)
    peer = sc.pp.highly_variable_genes(ad.AnnData(X), flavor="cell_ranger", inplace=False)
    assert abs(peer["dispersions"].iloc[0] - want) > 0.5 * want


# ---------------------------------------------------------------------------
# Every matrix kind, every thread count


@pytest.fixture(scope="module")
def kinds(tmp_path_factory):
    a = _random_counts(ncells=157, ngenes=120, seed=3)
    X = sp.csc_matrix(a.X)
    folder = tmp_path_factory.mktemp("hvg-kinds")
    return X, a.obs["batch"].array, {k.name: k.build(X, folder) for k in KINDS}


@pytest.mark.parametrize("kw", [
    dict(flavor="seurat", transform="log1p"),
    dict(flavor="cell_ranger", transform="log1p", n_top_genes=20),
    dict(flavor="seurat", transform="log1p", batch_key=True, n_top_genes=20),
    dict(flavor="seurat_v3", n_top_genes=30),
    dict(flavor="seurat_v3_paper", n_top_genes=30, batch_key=True),
    dict(flavor="overdispersion", transform="log1p", n_top_genes=20),
], ids=lambda kw: "-".join(str(v) for v in kw.values()))
def test_every_kind_and_thread_count(kinds, kw):
    X, batches, matrices = kinds
    if kw.get("batch_key"):
        kw = {**kw, "batch_key": batches}
    ref = korva.pp.highly_variable_genes(X.tocsr(), **kw)
    for name, M in matrices.items():
        runs = [korva.pp.highly_variable_genes(M, n_threads=t, **kw) for t in (1, 2, 0)]
        for other in runs[1:]:
            pd.testing.assert_frame_equal(other, runs[0], check_exact=True)
        got = runs[0]
        assert list(got.columns) == list(ref.columns), name
        assert_array_equal(got["highly_variable"], ref["highly_variable"], err_msg=name)
        for col in got.columns:
            if got[col].dtype.kind == "f":
                assert_allclose(got[col], ref[col], rtol=1e-12, atol=1e-300,
                                err_msg=f"{name} {col}")


# ---------------------------------------------------------------------------
# korva's score, errors


def test_overdispersion_never_flags_genes_without_counts(data):
    a, _ = data["random"]
    table = korva.pp.highly_variable_genes(a, flavor="overdispersion", transform="log1p",
                                           inplace=False)
    assert list(table.columns) == ["means", "variances", "n_stored", "overdispersion",
                                   "overdispersion_rank", "highly_variable"]
    # 2000 asked by default, more than the genes: all but those without counts.
    assert_array_equal(table["highly_variable"], np.asarray(a.X.sum(0)).ravel() > 0)
    b = a.copy()
    korva.pp.highly_variable_genes(b, flavor="overdispersion", transform="log1p")
    assert b.uns["hvg"] == {"flavor": "overdispersion"}
    pd.testing.assert_frame_equal(b.var, table)


def test_errors_and_warnings_as_scanpy(data):
    counts, lognorm = data["random"]
    for fn in (sc.pp.highly_variable_genes, korva.pp.highly_variable_genes):
        with pytest.raises(ValueError, match='`flavor` needs to be "seurat" or "cell_ranger"'):
            fn(lognorm.copy(), flavor="unknown")
        with pytest.warns(UserWarning, match=r"`flavor='seurat_v3'` expects raw count data, "
                                             "but non-integers were found."):
            fn(lognorm.copy(), flavor="seurat_v3")
        with pytest.warns(UserWarning, match=r"`flavor='seurat_v3_paper'` expects raw count"):
            fn(lognorm.copy(), flavor="seurat_v3_paper", batch_key="batch")
        with pytest.warns(UserWarning, match="If you pass `n_top_genes`, all cutoffs are "):
            fn(lognorm.copy(), n_top_genes=10, min_mean=0.1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        korva.pp.highly_variable_genes(counts.copy(), flavor="seurat_v3")
        korva.pp.highly_variable_genes(lognorm.copy(), flavor="seurat_v3", check_values=False)
    with pytest.raises(ArgumentError, match="batch_key is not taken by flavor='overdispersion'"):
        korva.pp.highly_variable_genes(counts, flavor="overdispersion", batch_key="batch")
    with pytest.raises(ArgumentError, match="n_top_genes must be None or a whole number"):
        korva.pp.highly_variable_genes(counts, n_top_genes=0)
    empty = lognorm.copy()
    empty.obs["batch"] = empty.obs["batch"].cat.add_categories(["none"])
    with pytest.raises(ArgumentError, match="batch 'none' of adata.obs"):
        korva.pp.highly_variable_genes(empty, batch_key="batch")


@pytest.mark.parametrize("ngenes, span", [(3, 0.3), (10, 0.05), (6, 0.1)])
def test_seurat_v3_refuses_a_loess_with_too_few_points(ngenes, span):
    """scikit-misc's loess kills the process on these fits: refused before it runs."""
    rng = np.random.default_rng(2)
    a = ad.AnnData(rng.poisson(3.0, size=(50, ngenes)).astype(np.float32))
    with pytest.raises(ArgumentError, match=r"flavor='seurat_v3': the loess trend with "
                                            rf"span={span} over {ngenes} genes"):
        korva.pp.highly_variable_genes(a, flavor="seurat_v3", span=span)


# ---------------------------------------------------------------------------
# The block statistics


@pytest.mark.parametrize("layout", ["csr", "csc", "dense"])
@pytest.mark.parametrize("max_entries", [7, 1 << 21])
def test_block_stats_match_numpy(layout, max_entries):
    rng = np.random.default_rng(5)
    X = sp.random(90, 13, density=0.3, format="csr", random_state=rng) * 4
    X.data[:5] = 0                           # explicit zeros
    codes = rng.choice([-1, 0, 1, 2], 90)
    M = {"csr": X, "csc": X.tocsc(), "dense": X.toarray()}[layout]
    D = np.log1p(X.toarray())
    bound = rng.uniform(0.5, 1.5, size=(3, 13))
    centre = rng.uniform(size=(3, 13))
    common = dict(codes=codes, ngroups=3, lognorm=True, max_entries=max_entries)
    plain = col_stats_of(as_matrix(M), check_integral=True, **common)
    clipped = col_stats_of(as_matrix(M), clipped_at(bound), centre=centre, **common)
    dropped = col_stats_of(as_matrix(M), dropped_above(bound), **common)
    exp = col_stats_of(as_matrix(M), expm1_of(0.5), **common)
    for k in range(3):
        rows = D[codes == k]
        assert plain.n[k] == rows.shape[0]
        assert_allclose(plain.sum[k], rows.sum(0), rtol=1e-13)
        assert_allclose(plain.sqdev[k], ((rows - rows.mean(0)) ** 2).sum(0), rtol=1e-12)
        assert_array_equal(plain.n_positive[k], (rows > 0).sum(0))
        c = np.minimum(rows, bound[k])
        assert_allclose(clipped.sum[k], c.sum(0), rtol=1e-13)
        assert_allclose(clipped.sumsq[k], (c * c).sum(0), rtol=1e-13)
        assert_allclose(clipped.sqdev[k], ((c - centre[k]) ** 2).sum(0), rtol=1e-12)
        d = np.where(rows > bound[k], 0.0, rows)
        assert_allclose(dropped.sum[k], d.sum(0), rtol=1e-13)
        assert_array_equal(dropped.n_positive[k], (d > 0).sum(0))
        e = np.expm1(rows * 0.5)
        assert_allclose(exp.sum[k], e.sum(0), rtol=1e-13)
        assert_allclose(exp.sqdev[k], ((e - e.mean(0)) ** 2).sum(0), rtol=1e-12)
    assert not plain.integral
    whole = col_stats_of(as_matrix(np.ceil(M) if layout == "dense" else M.ceil()),
                         check_integral=True)
    assert whole.integral
