"""Every public function over every matrix kind of the one table (array_kinds.KINDS):
each agrees with the CSC kernels run on what the kind stores, bit for bit where the
kind's kernels add in the same order, else within 1e-12 relative, and is the same
for every thread count."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from numpy.testing import assert_allclose, assert_array_equal

import korva
from array_kinds import (GROUPS, KIND_NAMES, KINDS, NCELLS, NGENES, counts,
                         plain_markers_record, stored_csc)
from korva import _accel
from korva.io import ZarrCSCMatrix, ZarrCSRMatrix
from korva.tl._rank_two_groups import subsample
from korva.tl._ranking import marker_order

anndata = pytest.importorskip("anndata")

RTOL = 1e-12


@pytest.fixture(scope="module", params=[np.float32, np.float64], ids=["float32", "float64"])
def built(request, tmp_path_factory):
    """(counts X, labels, {kind name: matrix}) for one value dtype."""
    X, cats = counts(dtype=request.param)
    folder = tmp_path_factory.mktemp(f"kinds-{np.dtype(request.param).name}")
    return X, cats, {k.name: k.build(X, folder) for k in KINDS}


@pytest.fixture
def never_loaded(monkeypatch):
    """Loading an on-disk matrix whole, or selecting from it as anndata does, fails
    the test: the API streams it, or reads only the blocks it needs."""
    def refuse(*args, **kwargs):
        raise AssertionError("the on-disk matrix was loaded")

    for cls in (ZarrCSRMatrix, ZarrCSCMatrix):
        for name in ("to_memory", "__getitem__", "take"):
            monkeypatch.setattr(cls, name, refuse)


def _reference_group_sums(X, cats, name, log1p):
    """(kind, int32 codes, the CSC kernel's sums by group of the values the kind stores)."""
    kind = next(k for k in KINDS if k.name == name)
    data, indices, indptr = stored_csc(X, kind)
    codes = np.asarray(cats.codes, dtype=np.int32)
    return kind, codes, _accel.col_sum_by_group(data, indptr, indices, NCELLS, NGENES, codes,
                                                len(GROUPS), lognorm=log1p)


def _same_bits(got, want, what=""):
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == want.dtype and got.shape == want.shape, what
    assert got.tobytes() == want.tobytes(), what


def _close(got, want, exact, what="", rtol=RTOL, atol=0.0):
    if exact:
        _same_bits(np.asarray(got, dtype=np.asarray(want).dtype), want, what)
    else:
        assert_allclose(got, want, rtol=rtol, atol=atol, err_msg=what)


def _dense_values(X, log1p):
    dense = X.toarray().astype(np.float64)
    return np.log1p(dense) if log1p else dense


# ---------------------------------------------------------------------------


@pytest.mark.parametrize("log1p", [True, False])
@pytest.mark.parametrize("name", KIND_NAMES)
def test_highly_variable_genes(built, never_loaded, name, log1p):
    X, _, matrices = built
    kind = next(k for k in KINDS if k.name == name)
    data, _, indptr = stored_csc(X, kind)
    mean, var, nnz = _accel.col_mean_var(data, indptr, NCELLS, lognorm=log1p)
    score = _accel.overdispersion(mean, var, np.full(NGENES, NCELLS, dtype=np.int64))
    runs = [korva.pp.highly_variable_genes(matrices[name], n_top_genes=7,
                                           flavor="overdispersion",
                                           transform="log1p" if log1p else None,
                                           n_threads=t) for t in (1, 2)]
    pd.testing.assert_frame_equal(runs[0], runs[1], check_exact=True)
    got = runs[0]
    assert_array_equal(got["n_stored"], nnz)
    if kind.exact_mean_var:
        _same_bits(got["means"], mean, "means")
        _same_bits(got["variances"], var, "variances")
        _same_bits(got["overdispersion"], score, "overdispersion")
        _same_bits(got["overdispersion_rank"],
                   np.argsort(np.argsort(-score, kind="stable"), kind="stable"), "rank")
    else:
        assert_allclose(got["means"], mean, rtol=RTOL)
        # Variances merged from parts: within 1e-12 of var + mean**2.
        assert np.all(np.abs(got["variances"] - var) <= RTOL * (var + mean ** 2))
        # The scores are those of the function's own means and variances: the
        # trend's fit can turn last-bit differences (ties in the mean broken
        # otherwise) into visibly different scores.
        own = _accel.overdispersion(got["means"].to_numpy(), got["variances"].to_numpy(),
                                    np.full(NGENES, NCELLS, dtype=np.int64))
        _same_bits(got["overdispersion"], own, "overdispersion")
    # The top genes by score, ties by gene order.
    order = np.argsort(got["overdispersion_rank"].to_numpy())
    assert np.all(np.diff(got["overdispersion"].to_numpy()[order]) <= 1e-12)
    assert set(np.flatnonzero(got["highly_variable"])) == set(order[:7])
    # And against plain NumPy on the dense values.
    dense = _dense_values(X, log1p)
    assert_allclose(got["means"], dense.mean(0), rtol=1e-12, atol=1e-15)
    assert_allclose(got["variances"], dense.var(0, ddof=1), rtol=1e-10, atol=1e-15)


@pytest.mark.parametrize("log1p", [True, False])
@pytest.mark.parametrize("name", KIND_NAMES)
def test_aggregate(built, never_loaded, name, log1p):
    X, cats, matrices = built
    kind, codes, (sums, _, _) = _reference_group_sums(X, cats, name, log1p)
    funcs = ["sum", "count_nonzero", "mean", "var"]
    runs = [korva.get.aggregate(matrices[name], cats, funcs, n_threads=t,
                                transform="log1p" if log1p else None) for t in (1, 2)]
    for f in funcs:
        _same_bits(runs[0].layers[f], runs[1].layers[f], f)
    got = runs[0]
    present = [g for g in range(len(GROUPS)) if np.any(codes == g)]
    assert list(got.obs_names) == [GROUPS[g] for g in present] and "empty" not in got.obs_names
    n = np.bincount(codes[codes >= 0], minlength=len(GROUPS))[present]
    assert_array_equal(got.obs["n_obs_aggregated"], n)
    assert list(got.layers) == ["sum", "count_nonzero", "var", "mean"]   # scanpy's order
    # Whole counts add up exactly in any order; their log1p only in the same order.
    exact = kind.exact_group_sums or not log1p
    _close(got.layers["sum"], sums[present], exact, "sum")
    dense = _dense_values(X, log1p)
    # Nonzero values, not stored entries: the explicit zeros are not counted.
    nonzero = np.array([np.count_nonzero(dense[codes == g], axis=0) for g in present])
    assert_array_equal(got.layers["count_nonzero"], nonzero)
    assert got.layers["count_nonzero"].dtype == (np.float64 if name == "dense" else np.int64)
    mean = sums[present] / n[:, None]
    _close(got.layers["mean"], mean, exact, "mean")
    var = np.array([dense[codes == g].var(0, ddof=1) for g in present])
    assert_allclose(got.layers["var"], var, rtol=1e-9, atol=1e-12)
    assert_allclose(got.layers["sum"], [dense[codes == g].sum(0) for g in present], rtol=1e-12)


@pytest.mark.parametrize("log1p", [True, False])
@pytest.mark.parametrize("name", KIND_NAMES)
def test_rank_genes_groups_marker_score(built, never_loaded, name, log1p):
    X, cats, matrices = built
    kind, codes, (sums, _, n_stored) = _reference_group_sums(X, cats, name, log1p)
    group_sizes = np.bincount(codes[codes >= 0], minlength=len(GROUPS)).astype(np.int64)
    lfc, marker_score = _accel.markers_one_vs_rest(sums, n_stored, group_sizes,
                                                   int(group_sizes.sum()))
    genes = np.array([f"g{j}" for j in range(NGENES)], dtype=object)
    runs = [korva.tl.rank_genes_groups(matrices[name], cats, method="marker_score",
                                       transform="log1p" if log1p else None, n_threads=t,
                                       gene_names=list(genes)) for t in (1, 2)]
    got = runs[0]
    assert got["params"] == {"groupby": "groupby", "reference": "rest",
                             "method": "marker_score", "use_raw": False, "layer": None,
                             "corr_method": "benjamini-hochberg",
                             **({"transform": "log1p"} if log1p else {})}
    # The group without cells is left out.
    assert got["names"].dtype.names == tuple(g for g in GROUPS if g != "empty")
    for key in ("scores", "logfoldchanges", "marker_score", "pvals", "pvals_adj"):
        _same_bits(runs[1][key], got[key], key)
    if kind.exact_group_sums or not log1p:
        want = plain_markers_record(lfc, marker_score, group_sizes, GROUPS, genes, None, sums)
        assert list(got) == ["params", *want]
        for key, rec in want.items():
            assert got[key].dtype == rec.dtype, key
            if key == "names":
                assert got[key].tolist() == rec.tolist()
            else:
                _same_bits(got[key], rec, key)
        for g, group in enumerate(GROUPS):
            if group != "empty":  # the genes up in the group come first, strongest first
                up = marker_order(lfc, marker_score, g)
                assert list(got["names"][group][:up.size]) == list(genes[up])
        return
    # Sums added in another order: the same genes, each with its own values.
    for g, group in enumerate(GROUPS):
        if group == "empty":
            continue
        at = np.array([int(s[1:]) for s in got["names"][group]])
        assert sorted(at) == list(range(NGENES))
        assert_allclose(got["marker_score"][group], marker_score[at, g], rtol=1e-10)
        assert np.isnan(got["pvals"][group]).all() and np.isnan(got["pvals_adj"][group]).all()
        assert np.all(np.diff(got["scores"][group]) <= 0)


TESTS = [("t-test", {}), ("t-test_overestim_var", {"reference": "B"}),
         ("wilcoxon", {"tie_correct": True}), ("wilcoxon", {"reference": "NK"})]


@pytest.mark.parametrize("method, extra", TESTS, ids=[f"{m}-{'-'.join(e)}" for m, e in TESTS])
@pytest.mark.parametrize("name", KIND_NAMES)
def test_rank_genes_groups_tests(built, never_loaded, monkeypatch, name, method, extra):
    """scanpy's tests from every kind: the entry scanpy gives for log1p of the
    counts (float64), the same for every thread count; the same again with every
    gene's variances read again from the matrix (its columns, of each kind), and
    with the genes ranked a few at a time (Dask and on-disk CSR matrices)."""
    sc = pytest.importorskip("scanpy")
    from marker_references import compare_uns

    from korva._compute import _kinds
    from korva.tl import _marker_statistics as ms

    X, cats, matrices = built
    genes = [f"g{j}" for j in range(NGENES)]
    kw = dict(groups=["T", "B", "NK", "mono"], method=method, pts=True, **extra)
    obs = pd.DataFrame({"group": cats}, index=[f"c{i}" for i in range(NCELLS)])
    peer = anndata.AnnData(X=sp.csr_matrix(X).astype(np.float64).log1p(), obs=obs,
                           var=pd.DataFrame(index=genes))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sc.tl.rank_genes_groups(peer, "group", **kw)
    want = {k: v for k, v in peer.uns["rank_genes_groups"].items()}
    want["params"] = {**want["params"], "groupby": "groupby", "transform": "log1p"}

    def run(n_threads):
        return korva.tl.rank_genes_groups(matrices[name], cats, transform="log1p",
                                          gene_names=genes, n_threads=n_threads, **kw)

    got = run(1)
    compare_uns(got, want)
    for key, value in run(2).items():
        if key in ("pts", "pts_rest"):
            pd.testing.assert_frame_equal(value, got[key], check_exact=True)
        elif key == "names":
            assert value.tolist() == got[key].tolist()
        elif key != "params":
            _same_bits(value, got[key], key)
    monkeypatch.setattr(ms, "P_VALUE_ROUNDING", 0.0)          # every variance read again
    monkeypatch.setattr(_kinds, "RANK_BLOCK_BYTES", 5 * 16)   # a few genes per range
    monkeypatch.setattr(_kinds, "ONDISK_RANK_BYTES", 1)       # a pass per gene (CSR)
    compare_uns(run(2), want)


@pytest.mark.parametrize("log1p", [True, False])
@pytest.mark.parametrize("name", KIND_NAMES)
def test_rank_two_groups(built, never_loaded, name, log1p):
    """The means of the sampled cells alone, the same bits for every kind: each side
    at most max_cells cells, read from the matrix in cell order."""
    X, cats, matrices = built
    codes = np.asarray(cats.codes, dtype=np.int32)
    membership = subsample(codes, 1, None, 20, seed=5)
    csr = X.tocsr()
    mean_a, mean_b, lfc, n_a, n_b = _accel.subsample_de_rank(
        csr.data, csr.indptr.astype(np.int64), csr.indices.astype(np.int64), NCELLS, NGENES,
        membership, lognorm=log1p)
    genes = [f"g{j}" for j in range(NGENES)]
    df = korva.tl.rank_two_groups(matrices[name], cats, "B", max_cells=20, seed=5,
                                  transform="log1p" if log1p else None, gene_names=genes)
    assert (df.attrs["n_group"], df.attrs["n_reference"]) == (n_a, n_b) == (20, 20)
    order = np.lexsort((np.arange(NGENES), -lfc))
    assert list(df.index) == [genes[j] for j in order]
    _same_bits(df["mean_group"], mean_a[order])
    _same_bits(df["mean_reference"], mean_b[order])
    _same_bits(df["logfoldchange"], lfc[order])
    # And against plain NumPy on the sampled cells.
    dense = _dense_values(X, log1p)
    assert_allclose(df["logfoldchange"],
                    (dense[membership == 0].mean(0) - dense[membership == 1].mean(0))[order],
                    rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("name", KIND_NAMES)
def test_viewer_order_never_reads_the_matrix(built, never_loaded, name):
    X, cats, matrices = built
    obs = pd.DataFrame({"cell_type": cats}, index=[f"c{i}" for i in range(NCELLS)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = anndata.AnnData(X=matrices[name], obs=obs)
    a.obsm["X_umap"] = np.random.default_rng(2).normal(size=(NCELLS, 3))
    korva.tl.viewer_order(a, "cell_type")
    codes = np.asarray(cats.codes, dtype=np.int32)
    assert_array_equal(a.obs["viewer_order"],
                       _accel.viewer_cell_order(codes, a.obsm["X_umap"][:, :2]))


@pytest.mark.parametrize("max_entries", [1, 97, 1 << 23])
@pytest.mark.parametrize("name", KIND_NAMES)
def test_blocks_cover_the_matrix_once(built, never_loaded, name, max_entries):
    """The blocks of every kind put back together are the matrix, in order, each
    within its bound unless one cell or gene alone exceeds it (a Dask block is
    one of the array's own chunks)."""
    from korva._compute import as_matrix

    X, _, matrices = built
    m = as_matrix(matrices[name])
    dense = np.zeros(X.shape, dtype=X.dtype)
    expect_lo, by_cells = 0, True
    for block in m.blocks(max_entries):
        by_cells = block.by_cells
        assert block.lo == expect_lo
        expect_lo = block.hi
        part = block.X.toarray() if sp.issparse(block.X) else np.asarray(block.X)
        if block.by_cells:
            dense[block.lo:block.hi] += part
        else:
            dense[:, block.lo:block.hi] += part
        entries = block.X.nnz if sp.issparse(block.X) else block.X.size
        assert entries <= max_entries or block.hi - block.lo == 1 or m.kind == "dask"
    assert expect_lo == X.shape[0 if by_cells else 1]
    assert_array_equal(dense, X.toarray())


# ---------------------------------------------------------------------------
# One order for ties


def _tied_counts(seed=12):
    """(CSC counts, batches, groups): whole numbers in which most genes tie with
    others: exact copies, copies with the cells shuffled within each (batch,
    group), genes without counts, genes of one count in one cell of a stratum,
    and genes with a count far above the rest (seurat_v3 clips it). Rows are
    stored in random order inside each column, with some explicit zeros."""
    rng = np.random.default_rng(seed)
    n = 150
    batch = rng.integers(0, 2, n)
    group = rng.integers(0, 4, n)                   # 3: no label
    strata = [np.flatnonzero((batch == b) & (group == g)) for b in range(2) for g in range(4)]

    def shuffled(col):
        out = col.copy()
        for s in strata:
            out[s] = col[rng.permutation(s)]
        return out

    base = np.minimum(rng.poisson(rng.uniform(0.2, 2.5, 24), size=(n, 24)), 6)
    base[[5, 7], [0, 1]] = 40
    cols = [c for j in range(24) for c in (base[:, j], base[:, j], shuffled(base[:, j]))]
    cols += [np.zeros(n)] * 3
    single = np.zeros(n)
    single[strata[0][0]] = 1
    cols += [single, shuffled(single), shuffled(single)]
    X = np.stack(cols, axis=1)[:, rng.permutation(len(cols))].astype(np.float32)
    rows, cols = np.nonzero(X)
    zr, zc = np.nonzero((X == 0) & (rng.random(X.shape) < 0.02))   # explicit zeros
    rows, cols = np.r_[rows, zr], np.r_[cols, zc]
    C = sp.csc_matrix((X[rows, cols], (rows, cols)), shape=X.shape)
    for j in range(C.shape[1]):
        at = np.arange(C.indptr[j], C.indptr[j + 1])
        p = rng.permutation(at)
        C.indices[at], C.data[at] = C.indices[p], C.data[p]
    C.has_sorted_indices = False
    labels = np.array(["T", "B", "NK", None], dtype=object)[group]
    return C, pd.Categorical(np.array(["x", "y"])[batch]), pd.Categorical(labels)


@pytest.fixture(scope="module")
def tied(tmp_path_factory):
    X, batches, groups = _tied_counts()
    folder = tmp_path_factory.mktemp("tied")
    return X, batches, groups, {k.name: k.build(X, folder) for k in KINDS}


def _stable_ranks(key):
    ranks = np.empty(key.size)
    ranks[np.argsort(key, kind="stable")] = np.arange(key.size)
    return ranks


def _hvg_reference(X, batches, flavor, n_top):
    """seurat_v3's ranks, batch counts and flags by stable sorts of its keys: each
    batch's normalised variances (korva on that batch's cells alone), ranked with
    ties by gene position; the median rank over the batches where a gene is in
    the top; the flags by np.lexsort of (rank, batch count)."""
    parts = [X] if batches is None else [X[np.flatnonzero(batches == b)]
                                         for b in batches.categories]
    rows = [korva.pp.highly_variable_genes(part, flavor=flavor, n_top_genes=n_top)[
        "variances_norm"].to_numpy() for part in parts]
    ranked = np.array([_stable_ranks(-r) for r in rows])
    nbatches = (ranked < n_top).sum(axis=0)
    ranked[ranked >= n_top] = np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)   # genes outside every top
        rank = np.nanmedian(ranked, axis=0).astype(np.float32)
    keys = (-nbatches, rank) if flavor == "seurat_v3" else (rank, -nbatches)
    flags = np.zeros(rank.size, dtype=bool)
    flags[np.lexsort(keys)[:n_top]] = True
    return rank, nbatches, flags


def _exact_welch_t(dense, inside, other):
    """Welch's t of each gene from exact sums of whole numbers (0 where it is
    NaN, as scanpy), so that genes of equal statistics have equal keys."""
    def stats(rows):
        v = dense[rows]
        n = float(rows.sum())
        s1, s2 = v.sum(0), (v * v).sum(0)
        return s1 / n, (n * s2 - s1 * s1) / (n * (n - 1)), n
    m1, v1, n1 = stats(inside)
    m2, v2, n2 = stats(other)
    with np.errstate(invalid="ignore", divide="ignore"):
        t = (m1 - m2) / np.sqrt(v1 / n1 + v2 / n2)
    return np.where(np.isnan(t), 0.0, t)


def _rgg_reference(dense, groups, method, reference):
    """Per tested group the gene positions by decreasing key, ties by position
    (a stable sort): Welch's t, or the Wilcoxon rank sum (the z-score without tie
    correction is increasing in it, for a group against the rest or a reference)."""
    from marker_references import reference_rank_sums

    codes = groups.codes.astype(np.int64)
    cats = list(groups.categories)
    ref = None if reference == "rest" else cats.index(reference)
    if method == "wilcoxon":
        rank_sum = reference_rank_sums(dense, codes, len(cats), ref)[0]
    out = {}
    for g, name in enumerate(cats):
        if g == ref:
            continue
        other = codes != g if ref is None else codes == ref
        key = rank_sum[g] if method == "wilcoxon" else _exact_welch_t(dense, codes == g, other)
        out[name] = np.argsort(-key, kind="stable")
    return out


HVG_TIES = [(flavor, batch) for flavor in ("seurat_v3", "seurat_v3_paper")
            for batch in (False, True)]
RGG_TIES = [("t-test", "rest"), ("t-test", "B"), ("wilcoxon", "rest"), ("wilcoxon", "NK")]


@pytest.mark.parametrize("case", [*HVG_TIES, *RGG_TIES],
                         ids=[f"hvg-{f}{'-batches' if b else ''}" for f, b in HVG_TIES]
                         + [f"rank_genes_groups-{m}-{r}" for m, r in RGG_TIES])
def test_ties_go_by_gene_position_on_every_kind(tied, never_loaded, case):
    """Genes of equal keys come in the order of their position, on every kind and
    thread count: the same ranks (hvg) and names (rank_genes_groups) as stable
    sorts of keys computed apart. An unstable sort (NumPy's default, whose order
    of ties depends on the CPU's sort kernels) or keys whose last bits depend on
    the layout fail it."""
    X, batches, groups, matrices = tied
    dense = X.toarray().astype(np.float64)
    genes = [f"g{j}" for j in range(X.shape[1])]
    if case in HVG_TIES:
        flavor, batch = case
        kw = dict(flavor=flavor, n_top_genes=20, batch_key=batches if batch else None)
        want = _hvg_reference(X.tocsr(), batches if batch else None, flavor, 20)
        for name, M in matrices.items():
            for t in (1, 2):
                got = korva.pp.highly_variable_genes(M, n_threads=t, **kw)
                assert_array_equal(got["highly_variable_rank"], want[0], err_msg=name)
                if batch:
                    assert_array_equal(got["highly_variable_nbatches"], want[1], err_msg=name)
                assert_array_equal(got["highly_variable"], want[2], err_msg=name)
        return
    method, reference = case
    want = _rgg_reference(dense, groups, method, reference)
    for name, M in matrices.items():
        for t in (1, 2):
            got = korva.tl.rank_genes_groups(M, groups, method=method, reference=reference,
                                             gene_names=genes, n_threads=t)
            for group, order in want.items():
                assert list(got["names"][group]) == [genes[j] for j in order], (name, t, group)
