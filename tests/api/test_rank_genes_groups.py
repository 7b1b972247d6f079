"""korva.tl.rank_genes_groups against scanpy.tl.rank_genes_groups itself: every
method and option on scanpy's pbmc68k_reduced and on random log-normalised
counts with awkward cases, the errors scanpy raises, transform="log1p", the
variances korva reads again, and the same bits for every thread count."""

from __future__ import annotations

import warnings
from fractions import Fraction


import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import korva
from references import scanpy_reference
from korva._errors import ArgumentError
from korva.tl import _marker_statistics as ms
from marker_references import (close, close_float32, compare_uns, lognorm_adata,
                               reference_rank_sums)

sc = scanpy_reference()
# The numbers matched are scanpy 1.12's (older releases compute some of them otherwise).
anndata = pytest.importorskip("anndata")


def _scanpy(adata, **kw):
    """scanpy's entry on a copy (scanpy turns string columns into categoricals and
    drops explicit zeros of the matrix it reads)."""
    a = adata.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sc.tl.rank_genes_groups(a, **kw)
    return a.uns[kw.get("key_added") or "rank_genes_groups"]


def _korva(adata, **kw):
    a = adata.copy()
    korva.tl.rank_genes_groups(a, **kw)
    return a.uns[kw.get("key_added") or "rank_genes_groups"]


@pytest.fixture(scope="module")
def pbmc():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return sc.datasets.pbmc68k_reduced()


DATASETS = {
    "lognorm float32 int32": dict(dtype=np.float32, index_dtype=np.int32, seed=1),
    "lognorm float64 int64": dict(dtype=np.float64, index_dtype=np.int64, seed=2),
    "tied float32 int64": dict(dtype=np.float32, index_dtype=np.int64, seed=3, tied=True),
}


@pytest.fixture(scope="module")
def datasets(pbmc):
    out = {name: lognorm_adata(**kw) for name, kw in DATASETS.items()}
    out["pbmc68k_reduced"] = pbmc
    return out


METHODS = [("t-test", {}), ("t-test_overestim_var", {}), ("wilcoxon", {}),
           ("wilcoxon", {"tie_correct": True})]

OPTIONS = {
    "rest": {},
    "reference": {"reference": "{second}"},
    "subset": {"groups": ["{third}", "{first}"]},
    "subset with reference": {"groups": ["{third}", "{first}"], "reference": "{second}"},
    "pts": {"pts": True},
    "pts reference": {"pts": True, "reference": "{first}"},
    "bonferroni n_genes": {"corr_method": "bonferroni", "n_genes": 25},
    "rankby_abs": {"rankby_abs": True, "n_genes": 40},
    "mask_var": {"mask_var": "{mask}"},
}


def _fill(options, adata, groupby):
    cats = list(adata.obs[groupby].cat.categories)
    fill = {"{first}": cats[0], "{second}": cats[1], "{third}": cats[2]}
    out = {}
    for key, value in options.items():
        if value == "{mask}":
            n = adata.raw.n_vars if adata.raw is not None else adata.n_vars
            value = np.arange(n) % 3 != 1
        elif isinstance(value, list):
            value = [fill.get(v, v) for v in value]
        else:
            value = fill.get(value, value)
        out[key] = value
    return out


def _cases():
    for data in ["pbmc68k_reduced", *DATASETS]:
        for method, extra in METHODS:
            for option in OPTIONS:
                yield pytest.param(data, method, extra, option,
                                   id=f"{data}-{method}{'-tc' if extra else ''}-{option}")


@pytest.mark.parametrize("data, method, extra, option", list(_cases()))
def test_agrees_with_scanpy(datasets, data, method, extra, option):
    adata = datasets[data]
    groupby = "bulk_labels" if data == "pbmc68k_reduced" else "group"
    kw = dict(groupby=groupby, method=method, **extra, **_fill(OPTIONS[option], adata, groupby))
    want = _scanpy(adata, **kw)
    got = _korva(adata, **kw)
    compare_uns(got, want, rankby_abs=kw.get("rankby_abs", False))


@pytest.mark.parametrize("method", ["t-test", "wilcoxon"])
def test_agrees_with_scanpy_on_x_layer_and_base(pbmc, method):
    # pbmc68k_reduced's X is scaled (negative values); a layer; a log base of 2.
    compare_uns(_korva(pbmc, groupby="louvain", method=method, use_raw=False),
                _scanpy(pbmc, groupby="louvain", method=method, use_raw=False))
    a = lognorm_adata(seed=5)
    a.layers["lognorm"] = a.X.copy()
    a.X = sp.csr_matrix(a.shape, dtype=np.float32)
    kw = dict(groupby="group", method=method, layer="lognorm")
    compare_uns(_korva(a, **kw), _scanpy(a, **kw))
    a.X = a.layers["lognorm"] / np.float32(np.log(2))
    a.uns["log1p"] = {"base": 2}
    kw = dict(groupby="group", method=method)
    got, want = _korva(a, **kw), _scanpy(a, **kw)
    compare_uns(got, want)
    assert np.any(np.abs(got["logfoldchanges"]["g0"]) > 1)


def test_explicit_zeros_and_dense(datasets):
    """Stored zeros are values 0 (scanpy drops them before counting nonzero
    entries); a dense X gives the same entry."""
    a = datasets["lognorm float32 int32"].copy()
    X = a.X.tocoo()
    keep = np.random.default_rng(0).random(X.nnz) < 0.2
    X.data[keep] = 0
    a.X = sp.csr_matrix((X.data, (X.row, X.col)), shape=X.shape)
    assert np.any(a.X.data == 0)
    for method in ("t-test", "wilcoxon"):
        kw = dict(groupby="group", method=method, pts=True, tie_correct=True)
        compare_uns(_korva(a, **kw), _scanpy(a, **kw))
        dense = a.copy()
        dense.X = a.X.toarray()
        compare_uns(_korva(dense, **kw), _scanpy(a, **kw))


# ---------------------------------------------------------------------------
# Errors, as scanpy raises them


def _error_cases():
    a = lognorm_adata(seed=4, singleton=True, empty=True)
    ok = a[a.obs["group"].isin(["g0", "g1", "g2", "g3", "g4"]) | a.obs["group"].isna()].copy()
    ok.obs["group"] = ok.obs["group"].cat.remove_unused_categories()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ok.raw = ok
    return [
        ("singleton", a, dict(groupby="group"), "since they only contain one sample"),
        ("empty category", a, dict(groupby="group", groups=["g1", "empty"]),
         "Could not calculate statistics for groups empty since they only contain one sample"),
        ("unknown reference", ok, dict(groupby="group", reference="nope"),
         "reference = nope needs to be one of groupby = "),
        ("unknown method", ok, dict(groupby="group", method="nope"), "Method must be one of"),
        ("unknown correction", ok, dict(groupby="group", corr_method="nope"),
         "Correction method must be one of"),
        ("groups as a string", ok, dict(groupby="group", groups="g1"),
         "Specify a sequence of groups"),
        ("layer with raw", ok, dict(groupby="group", layer="x"),
         "Cannot specify `layer` and have `use_raw=True`."),
        ("mask of the wrong length", ok, dict(groupby="group", mask_var=np.ones(3, bool)),
         "The shape of the mask do not match the data"),
        ("mask not boolean", ok, dict(groupby="group", mask_var=np.ones(ok.n_vars)),
         "Mask array must be boolean."),
    ]


@pytest.mark.parametrize("name, adata, kw, message", _error_cases(),
                         ids=[c[0] for c in _error_cases()])
def test_errors_are_scanpys(name, adata, kw, message):
    with pytest.raises(ValueError) as theirs:
        _scanpy(adata, **kw)
    with pytest.raises(ArgumentError) as ours:
        _korva(adata, **kw)
    assert message in str(theirs.value)
    assert message in str(ours.value)


def test_errors_where_scanpy_crashes_or_korva_refuses():
    a = lognorm_adata(seed=4)
    cases = [
        # scanpy: IndexError from an empty lookup.
        (dict(groups=["g1", "nope"]), "groups = ['nope'] need to be of groupby = ['g0'"),
        # scanpy: AttributeError on a missing result.
        (dict(groups=["g1"], reference="g1"), "groups hold only the reference 'g1'"),
        (dict(method="logreg"), "scikit-learn"),
        (dict(use_raw=True), "Received `use_raw=True`, but `adata.raw` is empty."),
        (dict(penalty="l1"), "unexpected keyword arguments ['penalty']"),
        (dict(transform="log"), "transform='log' is not one of None"),
        (dict(n_genes=0), "n_genes must be None or at least 1"),
        (dict(mask_var="nope"), "Did not find `adata.var['nope']`"),
    ]
    for kw, message in cases:
        with pytest.raises(ArgumentError) as e:
            korva.tl.rank_genes_groups(a.copy(), "group", **kw)
        assert message in str(e.value), (kw, str(e.value))
    # scanpy's old spelling of rankby_abs is taken.
    want = _korva(a, groupby="group", rankby_abs=True)
    got = _korva(a, groupby="group", only_positive=False)
    assert got["names"].tolist() == want["names"].tolist()


def test_unlabelled_cells_and_unselected_groups_are_in_every_rest():
    """Against the rest, the rest of a group is every other cell: of groups not
    selected, and without a label, as scanpy's (checked here by hand)."""
    a = lognorm_adata(seed=6, unlabelled=0.2)
    codes = a.obs["group"].cat.codes.to_numpy()
    got = _korva(a, groupby="group", groups=["g2"], method="t-test")
    X = a.X.toarray().astype(np.float64)
    from scipy import stats

    t, p = stats.ttest_ind(X[codes == 2], X[codes != 2], equal_var=False)
    t[np.isnan(t)] = 0
    order = pd.Index(a.var_names).get_indexer(got["names"]["g2"])
    close(got["scores"]["g2"], t[order].astype(np.float32), rtol=1e-6)
    close(got["pvals"]["g2"], np.where(np.isnan(p), 1, p)[order], rtol=1e-9)


# ---------------------------------------------------------------------------
# Options of korva's own


def test_transform_log1p_equals_the_materialised_log1p():
    a = lognorm_adata(seed=7, raw_counts=True)
    counts = a.layers["counts"]
    for method, extra in METHODS:
        kw = dict(groupby="group", method=method, pts=True, **extra)
        got = _korva(anndata.AnnData(X=counts, obs=a.obs, var=a.var), transform="log1p", **kw)
        # log1p in float64, as korva takes it of float32 counts.
        want = _korva(anndata.AnnData(X=counts.astype(np.float64).log1p(), obs=a.obs,
                                      var=a.var), **kw)
        assert got.pop("params") == {**want.pop("params"), "transform": "log1p"}
        for key in want:
            if key in ("pts", "pts_rest"):
                pd.testing.assert_frame_equal(got[key], want[key])
                continue
            for g in want[key].dtype.names:
                if key == "names":
                    assert list(got[key][g]) == list(want[key][g])
                elif want[key].dtype[g] == np.float32:   # float32 storage
                    close_float32(got[key][g], want[key][g], rtol=1e-12, what=key)
                else:
                    close(got[key][g], want[key][g], rtol=1e-12, what=key)
    with pytest.raises(ArgumentError, match=r'holds negative or NaN values \(smallest -1\.0\); '
                       r'transform="log1p" needs counts: pass the raw counts \(layer=\.\.\.\) '
                       r"or transform=None"):
        bad = counts.copy()
        bad.data[3] = -1
        korva.tl.rank_genes_groups(anndata.AnnData(X=bad, obs=a.obs, var=a.var), "group",
                                   transform="log1p")


@pytest.mark.parametrize("method", ["t-test", "t-test_overestim_var", "wilcoxon",
                                    "marker_score"])
def test_same_bits_for_every_thread_count(monkeypatch, method):
    # Genes are split among threads from 7 genes a thread on (normally thousands).
    monkeypatch.setattr(ms, "_GENES_PER_THREAD", 7)
    a = lognorm_adata(ncells=2_000, ngenes=300, seed=8)
    runs = [_korva(a, groupby="group", method=method, n_threads=t, pts=True,
                   tie_correct=True) for t in (1, 2, 3)]
    for other in runs[1:]:
        assert list(other) == list(runs[0])
        for key, value in runs[0].items():
            if key in ("pts", "pts_rest"):
                pd.testing.assert_frame_equal(other[key], value, check_exact=True)
            elif key == "names":
                assert other[key].tolist() == value.tolist()
            elif key != "params":
                assert other[key].tobytes() == value.tobytes(), key


def test_bare_matrix_returns_the_entry(datasets):
    a = datasets["lognorm float64 int64"]
    want = _korva(a, groupby="group", method="wilcoxon")
    got = korva.tl.rank_genes_groups(a.X, a.obs["group"].array, method="wilcoxon",
                                     gene_names=list(a.var_names))
    assert got["params"] == {**want["params"], "groupby": "groupby"}
    for key in ("names", "scores", "pvals", "pvals_adj", "logfoldchanges"):
        assert got[key].tolist() == want[key].tolist()
    copied = korva.tl.rank_genes_groups(a, "group", copy=True, key_added="k")
    assert "k" in copied.uns and "k" not in a.uns


# ---------------------------------------------------------------------------
# The variances korva reads again


def _exact_welch_t(x, y):
    """Welch's t from exact rational arithmetic on the float values."""
    def mean_var(v):
        v = [Fraction(float(e)) for e in v]
        m = sum(v) / len(v)
        return m, sum((e - m) ** 2 for e in v) / (len(v) - 1)
    mx, vx = mean_var(x)
    my, vy = mean_var(y)
    den2 = vx / len(x) + vy / len(y)
    return float((mx - my) / Fraction(np.sqrt(float(den2)))) if den2 else None


@pytest.mark.parametrize("read_again", [True, False])
def test_nearly_constant_values_give_exact_variances(monkeypatch, read_again):
    """Values of 1000 (1000.001 in the second group) plus noise of 1e-6: sums of
    squares lose 12 of 16 digits to cancellation. The genes concerned are read
    again, so that the t-scores are those of exact arithmetic (and scanpy's);
    without reading them again (the second case, which must fail) they are
    not. A group of equal values has variance 0 exactly, as in scanpy: equal
    means give a score of 0, different ones an infinite score."""
    if not read_again:
        monkeypatch.setattr(ms, "risky_variances",
                            lambda *a, **k: np.zeros(0, dtype=np.int64))
    rng = np.random.default_rng(9)
    n = 400
    codes = np.repeat([0, 1], n // 2)
    X = 1000.0 + 0.001 * codes[:, None] + rng.normal(0, 1e-6, size=(n, 3))
    X[:, 1] = np.where(codes == 0, 1000.3, 999.7)            # equal values in each group
    X[:, 2] = 1000.1                                         # equal everywhere
    cats = pd.Categorical(np.array(["a", "b"])[codes])
    genes = ["noisy", "steps", "flat"]
    got = korva.tl.rank_genes_groups(X, cats, gene_names=genes)
    scores = dict(zip(got["names"]["a"], got["scores"]["a"]))
    exact = _exact_welch_t(X[codes == 0, 0], X[codes == 1, 0])
    obs = pd.DataFrame({"g": cats}, index=[f"c{i}" for i in range(n)])
    peer = _scanpy(anndata.AnnData(X=X, obs=obs, var=pd.DataFrame(index=genes)), groupby="g")
    theirs = dict(zip(peer["names"]["a"], peer["scores"]["a"]))
    ok = (abs(scores["noisy"] - exact) <= 1e-7 * abs(exact)
          and scores["noisy"] == theirs["noisy"]
          and scores["steps"] == theirs["steps"] == np.inf
          and scores["flat"] == theirs["flat"] == 0)
    assert ok == read_again, (scores, theirs, exact)


# ---------------------------------------------------------------------------
# korva's marker score


def test_marker_score_holds_no_p_values_and_scanpy_reads_it(tmp_path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    a = lognorm_adata(seed=10, raw_counts=True)
    korva.tl.rank_genes_groups(a, "group", method="marker_score", layer="counts",
                               transform="log1p", pts=True)
    entry = a.uns["rank_genes_groups"]
    assert list(entry) == ["params", "pts", "pts_rest", "names", "scores", "pvals",
                           "pvals_adj", "logfoldchanges", "marker_score"]
    assert entry["params"]["method"] == "marker_score"
    for g in entry["names"].dtype.names:   # no test, no p-value
        assert np.isnan(entry["pvals"][g]).all() and np.isnan(entry["pvals_adj"][g]).all()
    df = sc.get.rank_genes_groups_df(a, group="g1")
    assert list(df["names"]) == list(entry["names"]["g1"])
    assert sc.get.rank_genes_groups_df(a, group="g1", pval_cutoff=0.05).empty
    axes = sc.pl.rank_genes_groups_dotplot(a, n_genes=3, dendrogram=False, show=False)
    assert "mainplot_ax" in axes
    plt.close("all")
    # The marker score is exp(-|score|), clamped at 1e-12.
    for g in entry["names"].dtype.names:
        close(entry["marker_score"][g],
              np.maximum(np.exp(-np.abs(entry["scores"][g].astype(np.float64))), 1e-12),
              rtol=1e-6)


def test_reference_wilcoxon_rank_sums_are_scipys(datasets):
    """The rank sums korva's kernels give are those of scipy.stats.rankdata, for
    the rest and against a reference (the reference computation the parity
    above rests on, checked on its own)."""
    from korva._compute import rank_sums

    a = datasets["tied float32 int64"]
    codes = a.obs["group"].cat.codes.to_numpy().astype(np.int32)
    dense = a.X.toarray()
    for reference in (None, 1):
        got = rank_sums(a.X, codes, 5, reference=reference)
        want = reference_rank_sums(dense, codes, 5, reference)
        for x, y in zip(got, want):
            np.testing.assert_array_equal(np.asarray(x, dtype=np.float64),
                                          np.asarray(y, dtype=np.float64))


@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_wilcoxon_streams_an_on_disk_matrix(tmp_path, capsys, fmt):
    """The native stream ranks the store (the in-memory entry, bit for bit) and draws
    its blocks with progress=True."""
    from anndata_zarr import write_sparse
    from korva.io import open_zarr_matrix

    a = lognorm_adata(seed=11)
    X = a.X if fmt == "csr" else a.X.tocsc()
    disk = open_zarr_matrix(write_sparse(tmp_path / "m.zarr", X, 3))
    kw = dict(method="wilcoxon", tie_correct=True, gene_names=list(a.var_names))
    got = korva.tl.rank_genes_groups(disk, a.obs["group"].array, progress=True, **kw)
    assert "rank sums [" in capsys.readouterr().err
    want = korva.tl.rank_genes_groups(a.X, a.obs["group"].array, **kw)
    for key in ("names", "scores", "pvals", "pvals_adj", "logfoldchanges"):
        assert got[key].tolist() == want[key].tolist(), key
