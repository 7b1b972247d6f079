"""transform=korva.pp.NormalizeLog1p(target_sum=...): the statistics of counts
normalised per cell and log1p'd, computed block by block from the counts, equal
the same function on the materialised matrix (scanpy's normalize_total then log1p
on a float64 copy) for every matrix kind, value dtype and target sum; cells
without counts stay zero; values that are not counts are refused; the results are
the same bits for every thread count; an on-disk matrix is never loaded whole."""

from __future__ import annotations

import inspect
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from numpy.testing import assert_allclose, assert_array_equal

import korva
from references import scanpy_reference
from array_kinds import GROUPS, KIND_NAMES, KINDS, NCELLS, NGENES, counts
from korva._compute import _transform, apply_transform, as_matrix, resolve
from korva._compute._transform import NormalizeLog1p, NormalizeLog1pMatrix
from korva._errors import ArgumentError
from korva.io import ZarrCSCMatrix, ZarrCSRMatrix

anndata = pytest.importorskip("anndata")
sc = scanpy_reference()

RTOL = 1e-9
#: Cells whose counts are all zero (some of them stored as explicit zeros): enough
#: to move the median of all totals away from scanpy's, over cells with counts.
EMPTY_CELLS = [3, 50, 151] + list(range(60, 75))
TARGETS = [None, 1e4]
THREADS = (1, 2, 0)
#: The groups that have cells.
TESTED = [g for g in GROUPS if g != "empty"]


def _materialised(X, target_sum) -> sp.csr_matrix:
    """scanpy.pp.normalize_total(target_sum=...) then scanpy.pp.log1p on a float64
    copy of the counts X."""
    ad = anndata.AnnData(X=sp.csr_matrix(X, dtype=np.float64, copy=True))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")    # "Some cells have zero counts"
        sc.pp.normalize_total(ad, target_sum=target_sum)
    sc.pp.log1p(ad)
    return ad.X


@pytest.fixture(scope="module", params=[np.float32, np.float64], ids=["float32", "float64"])
def built(request, tmp_path_factory):
    """(counts X with EMPTY_CELLS, labels, {kind name: matrix},
    {target_sum: the materialised transform})."""
    X, cats = counts(dtype=request.param)
    X.data[np.isin(X.indices, EMPTY_CELLS)] = 0
    folder = tmp_path_factory.mktemp(f"transform-{np.dtype(request.param).name}")
    matrices = {k.name: k.build(X, folder) for k in KINDS}
    return X, cats, matrices, {t: _materialised(X, t) for t in TARGETS}


@pytest.fixture
def never_loaded(monkeypatch):
    """Loading an on-disk matrix whole, or selecting from it as anndata does, fails
    the test."""
    def refuse(*args, **kwargs):
        raise AssertionError("the on-disk matrix was loaded")

    for cls in (ZarrCSRMatrix, ZarrCSCMatrix):
        for name in ("to_memory", "__getitem__", "take"):
            monkeypatch.setattr(cls, name, refuse)


@pytest.fixture
def split_small(monkeypatch):
    """Values are transformed on several threads from a few on, as large blocks are."""
    monkeypatch.setattr(_transform, "_SPLIT_MIN", 16)


def _same_bits(a, b, what=""):
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype and a.shape == b.shape, what
    assert a.tobytes() == b.tobytes(), what


# ---------------------------------------------------------------------------
# The matrix itself, in blocks small enough that every statistic merges many


@pytest.mark.parametrize("target_sum", TARGETS)
@pytest.mark.parametrize("name", KIND_NAMES)
def test_matrix_statistics_equal_the_materialised_ones(built, never_loaded, split_small, name,
                                                       target_sum):
    X, cats, matrices, refs = built
    R = refs[target_sum]
    D = R.toarray()
    base = resolve(matrices[name])
    m = NormalizeLog1pMatrix(base, NormalizeLog1p(target_sum), block_entries=60)
    m.n_threads = 2
    codes = np.asarray(cats.codes, dtype=np.int32)
    ng = len(GROUPS)

    # Cells without counts stay zero (scanpy leaves them as they are).
    totals = np.asarray(X.sum(axis=1), dtype=np.float64).ravel()
    assert set(np.flatnonzero(totals == 0)) == set(EMPTY_CELLS)
    assert np.median(totals) != np.median(totals[totals > 0])
    assert not D[EMPTY_CELLS].any()
    assert m.target_sum == (np.median(totals[totals > 0]) if target_sum is None
                            else target_sum)

    mean, var, nnz = m.col_mean_var(lognorm=False, n_threads=2)
    assert_allclose(mean, D.mean(axis=0), rtol=RTOL)
    assert_allclose(var, D.var(axis=0, ddof=1), rtol=RTOL)
    _, _, stored = base.col_sum_by_group(np.zeros(NCELLS, dtype=np.int32), 1, lognorm=False)
    assert_array_equal(nnz, stored[0])

    sums, sumsq, n_stored = m.col_sum_by_group(codes, ng, lognorm=False, n_threads=2)
    for g in range(ng):
        assert_allclose(sums[g], D[codes == g].sum(axis=0), rtol=RTOL, atol=1e-300)
        assert_allclose(sumsq[g], (D[codes == g] ** 2).sum(axis=0), rtol=RTOL, atol=1e-300)
    _same_bits(n_stored, base.col_sum_by_group(codes, ng, lognorm=False)[2])
    assert m.col_sum_by_group(codes, ng, lognorm=False, sumsq=False)[1] is None

    # The pieces are the materialised values' bits.
    rows = np.array([0, 3, 7, 8, 100, 156])
    data, indices, indptr = m.rows_csr(rows)
    _same_bits(sp.csr_matrix((data, indices, indptr), shape=(rows.size, NGENES)).toarray(),
               D[rows])
    genes = np.array([1, 2, 3, 10, 42])
    data, indices, indptr = m.gene_columns(genes)
    _same_bits(sp.csc_matrix((data, indices, indptr), shape=(NCELLS, genes.size)).toarray(),
               D[:, genes])
    blocks = list(m.blocks(60))
    assert len(blocks) >= 3     # (Dask: its chunks of cells)
    whole = np.zeros((NCELLS, NGENES))
    for b in blocks:
        part = b.X if isinstance(b.X, np.ndarray) else b.X.toarray()
        if b.by_cells:
            whole[b.lo:b.hi] = part
        else:
            whole[:, b.lo:b.hi] = part
    _same_bits(whole, D)

    # Ranks of the log1p'd values: the materialised matrix's rank sums, exactly.
    want = as_matrix(R)
    for reference in (None, 1):
        for genes in (None, np.array([0, 5, 6, 40])):
            got = m.rank_sums(codes, ng, reference=reference, genes=genes, n_threads=2)
            exp = want.rank_sums(codes, ng, reference=reference, genes=genes)
            for a, b in zip(got, exp):
                _same_bits(a, b)

    zeros = m.explicit_zeros_by_group(codes, ng)
    base_zeros = base.explicit_zeros_by_group(codes, ng)
    assert (zeros is None) == (base_zeros is None)
    if zeros is not None:
        _same_bits(zeros, base_zeros)


@pytest.mark.parametrize("name", ["csr_matrix int32", "csc_matrix int64", "dense",
                                  "dask csr chunks", "zarr v3 csr", "zarr v2 csc"])
def test_matrix_statistics_same_bits_for_every_thread_count(built, split_small, name):
    _, cats, matrices, _ = built
    codes = np.asarray(cats.codes, dtype=np.int32)
    runs = []
    for t in THREADS:
        m = NormalizeLog1pMatrix(resolve(matrices[name]), NormalizeLog1p(None),
                                 block_entries=60)
        m.n_threads = t
        runs.append([*m.gene_columns(np.arange(NGENES)), *m.rows_csr(np.arange(NCELLS)),
                     *m.col_mean_var(lognorm=False, n_threads=t),
                     *m.col_sum_by_group(codes, len(GROUPS), lognorm=False, n_threads=t),
                     *m.rank_sums(codes, len(GROUPS), n_threads=t)])
    for other in runs[1:]:
        for a, b in zip(runs[0], other):
            _same_bits(a, b)


def test_no_cell_with_counts_gives_zeros():
    # scanpy's median of no total is NaN, which turns every stored value into NaN;
    # here the values stay what they are, zero.
    X = sp.csr_matrix((np.zeros(4), [0, 1, 1, 2], [0, 2, 2, 4, 4]), shape=(4, 3))
    m, lognorm = apply_transform(resolve(X), NormalizeLog1p())
    assert not lognorm
    mean, var, nnz = m.col_mean_var(lognorm=False)
    _same_bits(mean, np.zeros(3))
    _same_bits(var, np.zeros(3))
    assert_array_equal(nnz, [1, 2, 1])


# ---------------------------------------------------------------------------
# The API's functions: the on-the-fly route against the materialised matrix


def _by_gene(rec, group):
    """{gene name: row} of a rank_genes_groups record's group."""
    return {n: i for i, n in enumerate(rec["names"][group])}


def _assert_records_close(got, want):
    """rank_genes_groups records equal within RTOL (float64 fields) and one float32
    rounding (the float32 fields), gene by gene: genes of tied scores may come in
    another order."""
    assert got["names"].dtype.names == want["names"].dtype.names
    for group in want["names"].dtype.names:
        at = _by_gene(got, group)
        order = [at[n] for n in want["names"][group]]
        for field in ("scores", "pvals", "pvals_adj", "logfoldchanges"):
            g = np.asarray(got[field][group], dtype=np.float64)[order]
            w = np.asarray(want[field][group], dtype=np.float64)
            f32 = got[field].dtype[group] == np.float32
            assert_allclose(g, w, rtol=2.0 ** -23 if f32 else RTOL, atol=1e-300,
                            err_msg=f"{field} of {group}")


def _same_record(a, b):
    for key in a:
        if key == "params":
            assert a[key] == b[key]
            continue
        for group in a[key].dtype.names:
            if key == "names":
                assert_array_equal(a[key][group], b[key][group])
            else:
                _same_bits(a[key][group], b[key][group], f"{key} of {group}")


@pytest.mark.parametrize("method", ["t-test", "wilcoxon"])
@pytest.mark.parametrize("target_sum", TARGETS)
@pytest.mark.parametrize("name", KIND_NAMES)
def test_rank_genes_groups(built, never_loaded, name, target_sum, method):
    _, cats, matrices, refs = built
    transform = NormalizeLog1p(target_sum)
    runs = [korva.tl.rank_genes_groups(matrices[name], cats, groups=TESTED, method=method,
                                       transform=transform, n_threads=t) for t in THREADS]
    for other in runs[1:]:
        _same_record(runs[0], other)
    want = korva.tl.rank_genes_groups(refs[target_sum], cats, groups=TESTED, method=method)
    got = runs[0]
    assert got.pop("params") == {**want.pop("params"), "transform": repr(transform)}
    _assert_records_close(got, want)


def test_rank_genes_groups_fold_changes_in_base_e(built, tmp_path):
    # The transform's log is natural whatever adata.uns["log1p"] says of adata.X.
    X, cats, _, refs = built
    obs = pd.DataFrame({"g": cats}, index=[f"c{i}" for i in range(NCELLS)])
    adata = anndata.AnnData(X=sp.csr_matrix(X), obs=obs)
    adata.layers["counts"] = adata.X.copy()
    korva.pp.log1p(adata, base=2)
    assert adata.uns["log1p"] == {"base": 2}
    korva.tl.rank_genes_groups(adata, "g", groups=TESTED, layer="counts",
                               transform=NormalizeLog1p(1e4))
    want = korva.tl.rank_genes_groups(refs[1e4], cats, groups=TESTED)
    got = dict(adata.uns["rank_genes_groups"])
    assert got.pop("params")["transform"] == "NormalizeLog1p(target_sum=10000.0)"
    want.pop("params")
    _assert_records_close(got, want)
    adata.write_h5ad(tmp_path / "ranked.h5ad")   # the record is writable as it is


def _takes_transform(fn):
    if "transform" not in inspect.signature(fn).parameters:
        pytest.skip(f"{fn.__qualname__} takes no transform= yet")


FUNCS = ["sum", "mean", "var", "count_nonzero", "median"]


@pytest.mark.parametrize("target_sum", TARGETS)
@pytest.mark.parametrize("name", KIND_NAMES)
def test_aggregate(built, never_loaded, name, target_sum):
    _takes_transform(korva.get.aggregate)
    _, cats, matrices, refs = built
    runs = [korva.get.aggregate(matrices[name], cats, func=FUNCS,
                                transform=NormalizeLog1p(target_sum), n_threads=t)
            for t in THREADS]
    for other in runs[1:]:
        for f in FUNCS:
            _same_bits(runs[0].layers[f], other.layers[f], f)
    want = korva.get.aggregate(refs[target_sum], cats, func=FUNCS)
    for f in FUNCS:
        assert_allclose(runs[0].layers[f], want.layers[f], rtol=RTOL, atol=1e-300,
                        err_msg=f)


@pytest.mark.parametrize("target_sum", TARGETS)
@pytest.mark.parametrize("name", KIND_NAMES)
def test_highly_variable_genes(built, never_loaded, name, target_sum):
    _takes_transform(korva.pp.highly_variable_genes)
    _, _, matrices, refs = built
    runs = [korva.pp.highly_variable_genes(matrices[name], n_top_genes=7,
                                           transform=NormalizeLog1p(target_sum),
                                           n_threads=t) for t in THREADS]
    for other in runs[1:]:
        pd.testing.assert_frame_equal(runs[0], other, check_exact=True)
    want = korva.pp.highly_variable_genes(refs[target_sum], n_top_genes=7)
    pd.testing.assert_frame_equal(runs[0], want, check_exact=False, rtol=RTOL)


# ---------------------------------------------------------------------------
# What is refused


@pytest.mark.parametrize("bad, shown", [(-2.0, "-2.0"), (np.nan, "nan")])
@pytest.mark.parametrize("name", KIND_NAMES)
def test_values_that_are_not_counts_are_refused(tmp_path, name, bad, shown):
    X, cats = counts(dtype=np.float64)
    X.data[5] = bad
    M = next(k for k in KINDS if k.name == name).build(X, tmp_path)
    msg = (rf"the matrix holds negative or NaN values \(smallest {shown}\); "
           r"transform=NormalizeLog1p\(target_sum=10000\.0\) needs counts: pass the raw "
           r"counts \(layer=\.\.\.\) or transform=None")
    with pytest.raises(ArgumentError, match=msg):
        korva.tl.rank_genes_groups(M, cats, groups=TESTED, transform=NormalizeLog1p(1e4))


def _public_functions_taking(param):
    return [f for mod in (korva.pp, korva.tl, korva.get) for f in map(mod.__dict__.get,
                                                                      mod.__all__)
            if inspect.isfunction(f) and param in inspect.signature(f).parameters]


@pytest.mark.parametrize("transform", ["log1p", NormalizeLog1p(1e4)], ids=str)
def test_values_already_log_transformed_are_refused(transform):
    """adata.uns["log1p"] says adata.X is log-transformed: a transform of counts
    refuses it, in every function that takes one; a layer of counts, the raw
    counts, or the values as they are, are taken."""
    X, cats = counts()
    obs = pd.DataFrame({"g": cats}, index=[f"c{i}" for i in range(NCELLS)])
    a = anndata.AnnData(X=sp.csr_matrix(X), obs=obs)
    a.layers["counts"] = a.X.copy()
    a.raw = a.copy()
    korva.pp.log1p(a)
    assert "log1p" in a.uns
    calls = {
        "highly_variable_genes": lambda **kw: korva.pp.highly_variable_genes(
            a, inplace=False, **kw),
        "rank_genes_groups": lambda **kw: korva.tl.rank_genes_groups(
            a, "g", groups=TESTED, **{"use_raw": False, **kw}),
        "rank_two_groups": lambda **kw: korva.tl.rank_two_groups(a, "g", "T", **kw),
        "aggregate": lambda **kw: korva.get.aggregate(a, "g", "mean", **kw),
    }
    taking = _public_functions_taking("transform")
    assert sorted(f.__name__ for f in taking) == sorted(calls)
    msg = (f"adata.X seems to be already log-transformed (adata.uns['log1p'] is set) and "
           f"transform={transform!r} would take log1p of it again: drop transform= to take "
           "the values as they are, or pass layer= naming the raw counts")
    for name, call in calls.items():
        with pytest.raises(ArgumentError) as info:
            call(transform=transform)
        assert str(info.value) == msg, name
        call(transform=transform, layer="counts")
        call(transform=transform, use_raw=True)
        call()


#: scanpy's warning for counts that are not whole numbers, with the option named.
NOT_WHOLE = "`transform={!r}` expects raw count data, but non-integers were found."


@pytest.mark.parametrize("transform", ["log1p", NormalizeLog1p(1e4)], ids=str)
@pytest.mark.parametrize("name", KIND_NAMES)
def test_counts_that_are_not_whole_numbers_are_warned_about(tmp_path, name, transform):
    # Ambient-corrected counts are not whole: taken, with scanpy's warning, which
    # points at the caller's line. Whole counts give none.
    X, cats = counts(dtype=np.float64)
    kind = next(k for k in KINDS if k.name == name)
    M = kind.build(X, tmp_path / "whole")
    korva.tl.rank_genes_groups(M, cats, groups=TESTED, transform=transform)
    X.data = X.data * 0.75
    M = kind.build(X, tmp_path / "not-whole")
    with pytest.warns(UserWarning) as record:
        korva.tl.rank_genes_groups(M, cats, groups=TESTED, transform=transform)
    assert [str(w.message) for w in record] == [NOT_WHOLE.format(transform)]
    assert record[0].filename == __file__


@pytest.mark.parametrize("at", [0, -1], ids=["first value", "last value"])
@pytest.mark.parametrize("transform", ["log1p", NormalizeLog1p(1e4)], ids=str)
def test_where_whole_numbers_are_tested(monkeypatch, at, transform):
    """NormalizeLog1p tests every value in the pass that makes its size factors;
    "log1p", which no pass of the statistics tests, the first WHOLE_SAMPLE values
    only (not a second pass over the matrix)."""
    from korva._compute import _counts as rule

    monkeypatch.setattr(rule, "WHOLE_SAMPLE", 100)
    X, cats = counts(dtype=np.float64)
    X = X.tocsr()
    assert X.nnz > 1000
    X.data[at] = 2.5
    warned = at == 0 or isinstance(transform, NormalizeLog1p)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        korva.tl.rank_genes_groups(X, cats, groups=TESTED, transform=transform)
    assert [str(w.message) for w in record] == ([NOT_WHOLE.format(transform)] if warned
                                                else [])


@pytest.mark.parametrize("target_sum", [0, -1.0, np.inf, np.nan, "1e4", True])
def test_target_sum_must_be_a_positive_number(target_sum):
    with pytest.raises(ArgumentError, match=r"target_sum must be None \(the median of the "
                       r"cells' total counts\) or a positive number, got"):
        NormalizeLog1p(target_sum)


@pytest.mark.parametrize("transform, hint", [
    ("normalize", ""), (NormalizeLog1p, r" \(an instance: NormalizeLog1p\(\)\)")])
def test_unknown_transform_is_refused(transform, hint):
    X, cats = counts()
    with pytest.raises(ArgumentError, match=r"is not one of None \(values as they are\), "
                       r"'log1p' \(counts, of which log1p is taken\) and "
                       r"korva\.pp\.NormalizeLog1p\(target_sum=\.\.\.\)" + hint + "$"):
        korva.tl.rank_genes_groups(X, cats, groups=TESTED, transform=transform)


def test_normalize_log1p_is_public_and_frozen():
    t = korva.pp.NormalizeLog1p(target_sum=1e4)
    assert t == NormalizeLog1p(10000) and hash(t) == hash(NormalizeLog1p(1e4))
    assert repr(NormalizeLog1p()) == "NormalizeLog1p(target_sum=None)"
