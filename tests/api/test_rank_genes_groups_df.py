"""korva.get.rank_genes_groups_df: a worked example row by row, the same frame as
scanpy's own reader on the results korva.tl.rank_genes_groups writes (and on
scanpy's logreg result), and its errors."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest

import korva
from korva._errors import ArgumentError
from references import scanpy_reference

sc = scanpy_reference()
anndata = pytest.importorskip("anndata")


def _records(columns: dict, dtype) -> np.recarray:
    return np.rec.fromarrays([np.asarray(v, dtype=dtype) for v in columns.values()],
                             names=list(columns))


@pytest.fixture
def worked():
    """Two groups of three ranked genes, with pts against the rest."""
    genes = ["g0", "g1", "g2", "g3"]
    a = anndata.AnnData(obs=pd.DataFrame(index=["c0", "c1"]),
                        var=pd.DataFrame({"symbol": ["S0", "S1", "S2", "S3"]}, index=genes))
    a.uns["rank_genes_groups"] = {
        "params": {"method": "t-test", "groupby": "g", "reference": "rest"},
        "names": _records({"A": ["g2", "g0", "g3"], "B": ["g1", "g3", "g0"]}, object),
        "scores": _records({"A": [5.0, 2.0, -1.0], "B": [4.0, 0.5, -3.0]}, np.float32),
        "logfoldchanges": _records({"A": [2.0, 0.5, -1.5], "B": [1.0, 0.0, -2.0]},
                                   np.float32),
        "pvals": _records({"A": [1e-4, 0.02, 0.3], "B": [1e-3, 0.5, 1e-5]}, np.float64),
        "pvals_adj": _records({"A": [3e-4, 0.03, 0.3], "B": [3e-3, 0.5, 3e-5]},
                              np.float64),
        "pts": pd.DataFrame({"A": [0.1, 0.2, 0.3, 0.4], "B": [0.5, 0.6, 0.7, 0.8]},
                            index=genes),
        "pts_rest": pd.DataFrame({"A": [0.9, 0.8, 0.7, 0.6], "B": [0.4, 0.3, 0.2, 0.1]},
                                 index=genes),
    }
    return a


def test_worked_example(worked):
    df = korva.get.rank_genes_groups_df(worked, None)
    assert list(df.columns) == ["group", "names", "scores", "logfoldchanges", "pvals",
                                "pvals_adj", "pct_nz_group", "pct_nz_reference"]
    assert list(df["group"]) == ["A"] * 3 + ["B"] * 3
    assert list(df["names"]) == ["g2", "g0", "g3", "g1", "g3", "g0"]
    assert df["scores"].dtype == np.float32 and df["pvals"].dtype == np.float64
    assert list(df["scores"]) == [5, 2, -1, 4, 0.5, -3]
    assert list(df["pct_nz_group"]) == [0.3, 0.1, 0.4, 0.6, 0.8, 0.5]
    assert list(df["pct_nz_reference"]) == [0.7, 0.9, 0.6, 0.3, 0.1, 0.4]
    one = korva.get.rank_genes_groups_df(worked, "B", pval_cutoff=0.01, gene_symbols="symbol")
    assert list(one.columns) == ["names", "scores", "logfoldchanges", "pvals", "pvals_adj",
                                 "symbol", "pct_nz_group", "pct_nz_reference"]
    assert list(one["names"]) == ["g1", "g0"] and list(one["symbol"]) == ["S1", "S0"]
    assert list(one.index) == [0, 1]
    both = korva.get.rank_genes_groups_df(worked, ["B", "A"], log2fc_min=-1.8,
                                          log2fc_max=1.5)
    assert list(zip(both["group"], both["names"])) == [("B", "g1"), ("B", "g3"),
                                                       ("A", "g0"), ("A", "g3")]
    # The bounds are strict: a fold change or p-value on a bound is left out.
    for bound, kept in [(dict(log2fc_min=0.0), ["g1"]), (dict(log2fc_max=0.0), ["g0"]),
                        (dict(pval_cutoff=0.5), ["g1", "g0"])]:
        edge = korva.get.rank_genes_groups_df(worked, "B", **bound)
        assert list(edge["names"]) == kept, bound
    del worked.uns["rank_genes_groups"]["pts"], worked.uns["rank_genes_groups"]["pts_rest"]
    plain = korva.get.rank_genes_groups_df(worked, ["B", "A"])
    assert list(plain["group"].cat.categories) == ["B", "A"]
    assert list(plain.columns)[-1] == "pvals_adj"


@pytest.fixture(scope="module")
def pbmc():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = sc.datasets.pbmc68k_reduced()
    a.var["symbol"] = "sym-" + a.var_names
    return a


RESULTS = {
    "t-test": dict(n_genes=30),
    "wilcoxon, pts": dict(method="wilcoxon", pts=True, n_genes=40),
    "t-test against a reference, pts": dict(reference="CD19+ B", pts=True),
    "marker score, pts": dict(method="marker_score", pts=True, n_genes=25),
}
READS = [(None, {}), ("CD14+ Monocyte", {}), (["Dendritic", "CD56+ NK"], {}),
         (None, dict(pval_cutoff=0.01)), ("CD34+", dict(log2fc_min=1.0)),
         (["CD34+", "Dendritic"], dict(log2fc_max=-0.5, gene_symbols="symbol"))]


@pytest.mark.parametrize("result", list(RESULTS))
def test_same_frame_as_scanpy(pbmc, result):
    a = pbmc.copy()
    korva.tl.rank_genes_groups(a, "bulk_labels", **RESULTS[result])
    for group, options in READS:
        got = korva.get.rank_genes_groups_df(a, group, **options)
        want = sc.get.rank_genes_groups_df(a, group, **options)
        pd.testing.assert_frame_equal(got, want, check_exact=True)
    assert len(korva.get.rank_genes_groups_df(a, None, pval_cutoff=0.01)) > 0 or \
        result.startswith("marker")


def test_scanpy_logreg_result(pbmc):
    """A result scanpy wrote: names and scores only, and no filter applies."""
    a = pbmc[:, :40].copy()       # few genes: a quick fit
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sc.tl.rank_genes_groups(a, "bulk_labels", method="logreg", n_genes=10,
                                use_raw=False)
    for group, options in READS:
        got = korva.get.rank_genes_groups_df(a, group, **options)
        pd.testing.assert_frame_equal(got, sc.get.rank_genes_groups_df(a, group, **options))
    assert list(got.columns) == ["group", "names", "scores", "symbol"]


def test_errors(worked):
    for call, message in [
        (lambda: korva.get.rank_genes_groups_df(worked, "A", key="markers"),
         "adata.uns has no 'markers': run korva.tl.rank_genes_groups first, or pass key= "
         "naming its result"),
        (lambda: korva.get.rank_genes_groups_df(worked, ["A", "C", "D"]),
         "group 'C', 'D' is not among the groups of adata.uns['rank_genes_groups']: "
         "'A', 'B'"),
        (lambda: korva.get.rank_genes_groups_df(worked, "A", gene_symbols="name"),
         "gene_symbols='name' is not a column of adata.var"),
    ]:
        with pytest.raises(ArgumentError) as e:
            call()
        assert isinstance(e.value, KeyError)      # as scanpy raises
        assert str(e.value) == message
