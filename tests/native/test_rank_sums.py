"""korva._native rank sums (csr_rank_sums, csc_rank_sums, dense_rank_sums): the
statistics of the Wilcoxon rank-sum test per group and gene.

Checked exactly against scipy.stats.rankdata on the dense matrix (sums of
mid-ranks, and the tie terms from the counts of equal values), in every layout,
value type and index width, one group against the rest and against a reference;
the same bits for every thread count and layout; and the errors.
"""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.stats as st
from numpy.testing import assert_array_equal

from korva import _native
import sparse_data
from test_csr_kernels import CSR_ERRORS, at_both_widths

THREADS = [1, 2, 3, 0]


# ---------------------------------------------------------------------------
# The reference: scipy's ranks of the dense matrix

def tie_terms(values):
    """Sum over runs of t equal values of t**3 - t, per column."""
    out = np.zeros(values.shape[1])
    for j in range(values.shape[1]):
        _, t = np.unique(values[:, j], return_counts=True)
        t = t.astype(np.int64)  # exact: a float power may round (NumPy 1.x's does)
        out[j] = float((t**3 - t).sum())
    return out


def reference_sums(dense, codes, ngroups, reference=-1):
    """(rank_sum, tie_sum, n_ranked) of the dense float64 matrix as documented:
    against the rest every cell is ranked; against a reference, the cells of g
    and the reference only."""
    ncells, ngenes = dense.shape
    rank_sum = np.zeros((ngroups, ngenes))
    if reference < 0:
        ranks = st.rankdata(dense, axis=0) if ncells else dense
        for g in range(ngroups):
            rank_sum[g] = ranks[codes == g].sum(axis=0)
        return rank_sum, tie_terms(dense), np.full(ngroups, ncells, np.int64)
    tie_sum = np.zeros((ngroups, ngenes))
    n_ranked = np.zeros(ngroups, np.int64)
    for g in range(ngroups):
        if g == reference:
            continue
        both = (codes == g) | (codes == reference)
        n_ranked[g] = both.sum()
        if not both.any():
            continue
        ranks = st.rankdata(dense[both], axis=0)
        rank_sum[g] = ranks[codes[both] == g].sum(axis=0)
        tie_sum[g] = tie_terms(dense[both])
    return rank_sum, tie_sum, n_ranked


def bits(a):
    a = np.asarray(a)
    return a.view(np.uint64) if a.dtype == np.float64 else a


def assert_same_bits(got, want):
    assert len(got) == len(want) == 3
    for a, b in zip(got, want):
        assert a.dtype == np.asarray(b).dtype and a.shape == np.shape(b)
        assert_array_equal(bits(a), bits(b))


# ---------------------------------------------------------------------------
# Calls in each layout, from one scipy matrix

def call(layout, X, codes, ngroups, index_dtype=np.int32, **flags):
    """The rank sums of the scipy matrix X (cells x genes) through the layout's
    kernel, with the index arrays at index_dtype."""
    if layout == "dense":
        return _native.dense_rank_sums(X.toarray(), codes, ngroups, **flags)
    M = X.tocsc() if layout == "csc" else X.tocsr()
    indices, indptr = M.indices.astype(index_dtype), M.indptr.astype(index_dtype)
    if layout == "csc":
        return _native.csc_rank_sums(M.data, indices, indptr, X.shape[0], codes, ngroups, **flags)
    return _native.csr_rank_sums(M.data, indices, indptr, X.shape[1], codes, ngroups, **flags)


def random_matrix(ncells, ngenes, density, dtype, seed, ties):
    """A scipy CSR matrix with negatives, explicit zeros, empty rows and an empty
    gene; with ties, values from a short list (many runs of equal values)."""
    rng = np.random.default_rng(seed)
    X = sp.random(ncells, ngenes, density=density, format="csr", random_state=rng,
                  dtype=np.float64)
    if ties:
        X.data = rng.choice([0.5, 1.0, 2.0, -1.0, 3.0, -0.25, 0.0], X.nnz)
    else:
        X.data = np.round(rng.normal(1.0, 2.0, X.nnz), 3)
    X.data = X.data.astype(dtype)
    X = X.tolil()
    X[::7] = 0
    X[:, ngenes // 2] = 0
    X = X.tocsr()
    X.data[::5] = 0  # stored zeros
    return X


def random_codes(ncells, ngroups, seed):
    """Group codes with cells of no group (-1 and ngroups) among them."""
    return np.random.default_rng(seed).integers(-1, ngroups + 1, ncells).astype(np.int32)


LAYOUTS = ["csr", "csc", "dense"]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("ties", [True, False], ids=["ties", "distinct"])
@pytest.mark.parametrize("shape", [(60, 9, 0.4), (300, 25, 0.1), (1, 3, 1.0)],
                         ids=lambda s: f"{s[0]}x{s[1]}")
def test_rank_sums_are_scipys_ranks_of_the_dense_matrix(layout, dtype, index_dtype, ties, shape):
    ncells, ngenes, density = shape
    X = random_matrix(ncells, ngenes, density, dtype, seed=ncells + ties, ties=ties)
    dense = X.toarray().astype(np.float64)
    for ngroups in (1, 4):
        codes = random_codes(ncells, ngroups, seed=ngroups)
        for reference in (-1, 0, ngroups - 1):
            got = call(layout, X, codes, ngroups, index_dtype, reference=reference)
            assert_same_bits(got, reference_sums(dense, codes, ngroups, reference))


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_lognorm_ranks_the_log1p_of_the_values(layout, dtype):
    X = random_matrix(200, 12, 0.3, dtype, seed=4, ties=True)
    X.data = np.abs(X.data) * 3  # counts-like, and fractions
    if dtype == np.float64:
        # Distinct values whose log1p is one double: they tie once logged.
        X = X.tolil()
        X[0, 0], X[1, 0], X[2, 0] = 1e17, 1e17 + 16, 1e17 + 32
        X = X.tocsr()
        assert np.log1p(1e17) == np.log1p(1e17 + 32)
    codes = random_codes(200, 3, seed=5)
    logged = np.log1p(X.toarray().astype(np.float64))
    for reference in (-1, 1):
        got = call(layout, X, codes, 3, reference=reference, lognorm=True)
        assert_same_bits(got, reference_sums(logged, codes, 3, reference))


def test_worked_example_by_hand():
    # 6 cells x 2 genes; groups: cells 0, 1, 5 -> 0; 2, 3 -> 1; 4 -> none.
    #   gene 0: 1 0 3 -1 0 1   ranks: -1:1, 0 0:2.5, 1 1:4.5, 3:6
    #   gene 1: 0 0 0 0 0 7    ranks: 0 x5:3, 7:6
    X = np.array([[1, 0], [0, 0], [3, 0], [-1, 0], [0, 0], [1, 7]], np.float64)
    codes = np.array([0, 0, 1, 1, -1, 0], np.int32)
    rest = ([[4.5 + 2.5 + 4.5, 3 + 3 + 6], [6 + 1, 3 + 3]], [6 + 6, 125 - 5], [6, 6])
    # Against group 1: cells 0 1 2 3 5 only. gene 0: -1:1, 0:2, 1 1:3.5, 3:5;
    # gene 1: 0 x4:2.5, 7:5.
    against_1 = ([[3.5 + 2 + 3.5, 2.5 + 2.5 + 5], [0, 0]], [[6, 64 - 4], [0, 0]], [5, 0])
    for reference, want in ((-1, rest), (1, against_1)):
        want = tuple(np.array(w, dtype=np.int64 if i == 2 else np.float64)
                     for i, w in enumerate(want))
        for layout in LAYOUTS:
            assert_same_bits(call(layout, sp.csr_matrix(X), codes, 2, reference=reference),
                             want)


def test_edges():
    empty_codes = np.zeros(0, np.int32)
    # No cells: nothing ranked.
    got = _native.csr_rank_sums(np.zeros(0), np.zeros(0, np.int64), np.zeros(1, np.int64), 3,
                                empty_codes, 2)
    assert_same_bits(got, (np.zeros((2, 3)), np.zeros(3), np.zeros(2, np.int64)))
    # No genes.
    got = _native.dense_rank_sums(np.zeros((4, 0)), np.zeros(4, np.int32), 2, reference=0)
    assert [a.shape for a in got] == [(2, 0), (2, 0), (2,)]
    # No groups: the tie terms of every cell's ranking still come.
    X = sp.csr_matrix(np.array([[1.0], [1.0], [0.0]]))
    got = _native.csc_rank_sums(*(lambda C: (C.data, C.indices, C.indptr))(X.tocsc()), 3,
                                np.full(3, -1, np.int32), 0)
    assert_same_bits(got, (np.zeros((0, 1)), np.array([6.0]), np.zeros(0, np.int64)))
    # An empty group against the rest, and as the reference.
    X = sp.csr_matrix(np.array([[2.0], [0.0], [5.0]]))
    codes = np.array([0, 0, 2], np.int32)
    for reference in (-1, 1):
        got = call("csr", X, codes, 3, reference=reference)
        assert_same_bits(got, reference_sums(X.toarray(), codes, 3, reference))


def test_signed_zeros_infinities_and_tiny_values():
    x = np.array([np.inf, -0.0, -np.inf, 0.0, 1e-300, -1e-300, np.inf, 5e-324])
    codes = np.array([0, 0, 0, 1, 1, 1, 1, 0], np.int32)
    X = sp.csr_matrix((x, np.zeros(8, np.int64), np.arange(9)), shape=(8, 1))  # zeros stored
    want = reference_sums(x[:, None], codes, 2)
    for layout in LAYOUTS:
        assert_same_bits(call(layout, X, codes, 2), want)


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_duplicate_entries_are_summed_as_scipy_does(layout, dtype):
    # Cells stored twice (sparse_data's duplicates), with rows or columns unsorted.
    if layout == "csc":
        data, indices, indptr, _ = sparse_data.random_csc(150, 20, 0.3, dtype, seed=3,
                                                          duplicates=True)
        M = sp.csc_matrix((data, indices, indptr), shape=(150, 20))
    else:
        data, indices, indptr, _ = sparse_data.random_csr(150, 20, 0.3, dtype, seed=3,
                                                          duplicates=True, unsorted=True)
        M = sp.csr_matrix((data, indices, indptr), shape=(150, 20))
    assert not M.has_canonical_format
    dense = M.toarray().astype(np.float64)  # SciPy's sums, in the data's type
    codes = random_codes(150, 3, seed=8)
    fn = getattr(_native, f"{layout}_rank_sums")
    size = 150 if layout == "csc" else 20
    for reference in (-1, 2):
        got = fn(data, indices, indptr, size, codes, 3, reference=reference)
        assert_same_bits(got, reference_sums(dense, codes, 3, reference))


# ---------------------------------------------------------------------------
# Determinism: every thread count and every layout give the same bits

@pytest.mark.parametrize("reference", [-1, 3])
def test_same_bits_for_every_thread_count_and_layout(reference):
    # Long genes (radix sorts of both digit widths), unsorted CSR rows.
    rng = np.random.default_rng(2)
    X = sp.random(6000, 40, density=0.5, format="csr", random_state=rng, dtype=np.float32)
    X.data = np.log1p(np.floor(X.data * 30)).astype(np.float32)
    codes = random_codes(6000, 7, seed=3)
    first = call("csr", X, codes, 7, reference=reference, n_threads=1)
    dense = X.toarray().astype(np.float64)
    assert_same_bits(first, reference_sums(dense, codes, 7, reference))
    unsorted = X.copy()
    for r in range(0, 6000, 3):  # reverse some rows
        s, e = unsorted.indptr[r], unsorted.indptr[r + 1]
        unsorted.indices[s:e] = unsorted.indices[s:e][::-1]
        unsorted.data[s:e] = unsorted.data[s:e][::-1]
    for t in THREADS:
        for layout in LAYOUTS:
            assert_same_bits(call(layout, X, codes, 7, reference=reference, n_threads=t), first)
        got = _native.csr_rank_sums(unsorted.data, unsorted.indices, unsorted.indptr, 40, codes,
                                    7, reference=reference, n_threads=t)
        assert_same_bits(got, first)


def test_csr_in_several_gene_ranges_gives_the_csc_bits():
    # More stored entries than one range of the CSR route holds (16 MiB of
    # 8-byte entries, at least 32 per row), so genes are gathered in ranges.
    rng = np.random.default_rng(5)
    X = sp.random(10_000, 600, density=0.2, format="csr", random_state=rng, dtype=np.float32)
    X = sp.vstack([X] * 2).tocsr()  # 2.4M entries
    X.data = np.round(X.data * 50).astype(np.float32)
    codes = random_codes(X.shape[0], 5, seed=6)
    for reference in (-1, 2):
        want = call("csc", X, codes, 5, reference=reference)
        for t in (1, 2):
            assert_same_bits(call("csr", X, codes, 5, reference=reference, n_threads=t), want)
        some = [0, 1, 300, 599]
        ref = reference_sums(X[:, some].toarray().astype(np.float64), codes, 5, reference)
        assert_array_equal(want[0][:, some], ref[0])


# ---------------------------------------------------------------------------
# Errors

NAN_CASES = {  # (values, lognorm, message)
    "NaN": (np.array([1.0, np.nan, 2.0]), False, "holds NaN in a ranked cell"),
    "NaN, lognorm": (np.array([1.0, np.nan, 2.0]), True, "is NaN in a ranked cell"),
    "below -1, lognorm": (np.array([1.0, -1.5, 2.0]), True,
                          r"is NaN in a ranked cell \(a value below -1, or NaN\)"),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("values,lognorm,message", NAN_CASES.values(), ids=NAN_CASES.keys())
def test_nan_in_a_ranked_cell_is_refused(layout, dtype, values, lognorm, message):
    X = sp.csr_matrix(values.astype(dtype)[:, None])
    what = "X" if layout == "dense" else "data"
    for t in (1, 2):
        with pytest.raises(ValueError, match=f"^(log1p of )?{what} {message}"):
            call(layout, X, np.array([0, 0, 1], np.int32), 2, lognorm=lognorm, n_threads=t)
    # Against a reference, a cell of no group is not ranked: its value is not read.
    codes = np.array([0, -1, 1], np.int32)
    got = call(layout, X, codes, 2, reference=1, lognorm=lognorm)
    ranked = np.array([[1.0], [0.0], [2.0]])
    assert_same_bits(got, reference_sums(np.log1p(ranked) if lognorm else ranked, codes, 2, 1))


def csr_call(data, indices, indptr, **flags):
    codes = np.zeros(max(np.size(indptr) - 1, 0), np.int32)
    return _native.csr_rank_sums(data, indices, indptr, 3, codes, 2, **flags)


@pytest.mark.parametrize("flags", [{}, dict(reference=1), dict(lognorm=True, n_threads=2)],
                         ids=["rest", "reference", "lognorm"])
@pytest.mark.parametrize("case", CSR_ERRORS.values(), ids=CSR_ERRORS.keys())
def test_malformed_csr_is_rejected_as_by_the_other_kernels(flags, case):
    make, message = case
    for data, indices, indptr in at_both_widths(make):
        with pytest.raises(RuntimeError, match=message):
            csr_call(data, indices, indptr, **flags)


def good_csc():
    """3 cells x 3 genes: gene 0 in cells 0, 2; gene 1 empty; gene 2 in cell 1."""
    return np.array([1.0, 3.0, 2.0]), np.array([0, 2, 1]), np.array([0, 2, 2, 3])


def csc_with(i, value, which):
    arrays = list(good_csc())
    arrays[which] = arrays[which].copy()
    arrays[which][i] = value
    return arrays


CSC_ERRORS = {
    "indptr 2-D": (lambda: (*good_csc()[:2], good_csc()[2].reshape(1, -1)),
                   r"indptr must be a 1-D integer array of length ncols\+1"),
    "indptr empty": (lambda: (*good_csc()[:2], np.zeros(0, np.int64)),
                     r"indptr must be a 1-D integer array of length ncols\+1"),
    "indptr negative": (lambda: csc_with(0, -1, 2), r"indptr\[0\] = -1 must not be negative"),
    "indptr decreasing": (lambda: csc_with(2, 1, 2),
                          r"indptr must not decrease: indptr\[1\] = 2 > indptr\[2\] = 1"),
    "indptr past the entries": (lambda: csc_with(3, 9, 2),
                                "data has 3 elements but indptr refers to 9 stored entries"),
    "indices short": (lambda: (good_csc()[0], good_csc()[1][:2], good_csc()[2]),
                      "indices has 2 elements but indptr refers to 3 stored entries"),
    "indices of text": (lambda: (good_csc()[0], np.array(["x"] * 3), good_csc()[2]),
                        r"indices must be an integer array \(convertible to int64\)"),
    "data of text": (lambda: (np.array(["x"] * 3), *good_csc()[1:]),
                     r"data must be an array of numbers \(convertible to float64\)"),
    "row = nrows": (lambda: csc_with(1, 3, 1),
                    r"indices\[1\] = 3 is outside 0..nrows-1 \(nrows = 3\)"),
    "negative row": (lambda: csc_with(2, -1, 1),
                     r"indices\[2\] = -1 is outside 0..nrows-1 \(nrows = 3\)"),
}


@pytest.mark.parametrize("reference", [-1, 1])
@pytest.mark.parametrize("case", CSC_ERRORS.values(), ids=CSC_ERRORS.keys())
def test_malformed_csc_is_rejected(reference, case):
    make, message = case
    for data, indices, indptr in at_both_widths(make):
        with pytest.raises(RuntimeError, match=message):
            _native.csc_rank_sums(data, indices, indptr, 3, np.zeros(3, np.int32), 2,
                                  reference=reference)


def small_call(kernel):
    """Keyword arguments of a small valid call of kernel (3 cells x 3 genes)."""
    d, i, p = good_csc()
    codes = np.array([0, 1, 1], np.int32)
    return {
        "csc_rank_sums": dict(data=d, indices=i, indptr=p, nrows=3, group_of_cell=codes,
                              ngroups=2),
        "csr_rank_sums": dict(data=d, indices=i, indptr=p, ncols=3, group_of_cell=codes,
                              ngroups=2),
        "dense_rank_sums": dict(X=np.eye(3), group_of_cell=codes, ngroups=2),
    }[kernel]


BAD_ARGUMENTS = [  # (kernels, arguments replaced in the small call, message)
    (LAYOUTS, dict(group_of_cell=np.zeros(4, np.int32)),
     r"group_of_cell has 4 elements but must have one code per row \(nrows = 3\)"),
    (LAYOUTS, dict(group_of_cell=np.array(["a"] * 3)),
     r"group_of_cell must be an integer array \(convertible to int32\)"),
    (LAYOUTS, dict(ngroups=-1), "ngroups = -1 must not be negative"),
    (LAYOUTS, dict(reference=2), r"reference = 2 must be -1 \(each group against the rest\) "
                                 r"or a group, 0..ngroups-1 \(ngroups = 2\)"),
    (LAYOUTS, dict(reference=-2), "reference = -2 must be -1"),
    (LAYOUTS, dict(ngroups=0, reference=0), r"reference = 0 must be -1 .*\(ngroups = 0\)"),
    (LAYOUTS, dict(n_threads=100_000), "n_threads = 100000 exceeds the limit"),
    (["csr"], dict(ncols=-1), "ncols = -1 must not be negative"),
    (["csr"], dict(ncols=2**61, ngroups=100),
     r"ngroups \* ncols = 100 \* 2305843009213693952 is too large"),
    (["csc"], dict(nrows=-1), "nrows = -1 must not be negative"),
    (["dense"], dict(X=np.ones(3)), r"X must be a 2-D \(cells, genes\) array, got 1 dimensions"),
    (["dense"], dict(X=np.array([["a"] * 3] * 3)),
     r"X must be an array of numbers \(convertible to float64\)"),
]
BAD_ARGUMENT_CALLS = {f"{layout}-{row}-{'-'.join(replaced)}": (layout, replaced, message)
                      for row, (layouts, replaced, message) in enumerate(BAD_ARGUMENTS)
                      for layout in layouts}


@pytest.mark.parametrize("layout,replaced,message", BAD_ARGUMENT_CALLS.values(),
                         ids=BAD_ARGUMENT_CALLS.keys())
def test_bad_arguments_are_rejected(layout, replaced, message):
    kernel = f"{layout}_rank_sums"
    with pytest.raises(RuntimeError, match="^" + message):
        getattr(_native, kernel)(**{**small_call(kernel), **replaced})


def test_too_many_cells_are_refused():
    # 2**32 cells: the codes alone would take 16 GiB, so a broadcast view stands in.
    codes = np.broadcast_to(np.int32(0), (2**32,))
    with pytest.raises(RuntimeError, match=r"^nrows = 4294967296 is more cells than rank sums"):
        _native.csc_rank_sums(np.zeros(0), np.zeros(0, np.int64), np.zeros(2, np.int64), 2**32,
                              codes, 1)


def test_random_malformed_input_never_crashes():
    # Random offsets and indices, most of them malformed: an error or a result,
    # never a read outside the arrays (the sanitizer build checks the reads).
    rng = np.random.default_rng(0)
    outcomes = set()
    for _ in range(300):
        nrows, ncols, nnz = rng.integers(0, 6), rng.integers(0, 5), rng.integers(0, 12)
        indptr = np.sort(rng.integers(0, nnz + 3, rng.integers(0, 7) + 1))
        if rng.random() < 0.3:
            indptr = rng.integers(-2, nnz + 3, indptr.size)
        indices = rng.integers(-2, max(nrows, ncols) + 2, nnz)
        data = rng.random(rng.integers(0, nnz + 2))
        for dtype in (np.int32, np.int64):
            args = (data, indices.astype(dtype), indptr.astype(dtype))
            n = indptr.size - 1
            for fn, size, ncodes in ((_native.csr_rank_sums, int(ncols), n),
                                     (_native.csc_rank_sums, int(nrows), int(nrows))):
                codes = rng.integers(-1, 3, ncodes).astype(np.int32)
                for reference in (-1, 1):
                    try:
                        fn(*args, size, codes, 2, reference=reference)
                        outcomes.add("result")
                    except RuntimeError:
                        outcomes.add("error")
    assert outcomes == {"result", "error"}


# ---------------------------------------------------------------------------
# On disk: ZarrSparse.rank_sums streams a store, the in-memory kernels' bits

def zarr_store(tmp_path, M, name="m.zarr"):
    from anndata_zarr import write_sparse

    path = write_sparse(tmp_path / name, M, 3, chunks=997)
    return _native.ZarrSparse(str(path), "X")


@pytest.fixture(scope="module")
def on_disk(tmp_path_factory):
    """A matrix (unsorted rows with duplicates, explicit zeros, negatives) and its
    stores: CSR and CSC, float32 and float64."""
    data, indices, indptr, _ = sparse_data.random_csr(700, 60, 0.2, np.float64, seed=9,
                                                      duplicates=True, unsorted=True)
    data[::9] *= -1
    data[indices == 7] = 0  # a gene of stored zeros only
    X = sp.csr_matrix((data, indices, indptr), shape=(700, 60))
    assert not X.has_canonical_format
    stores = {}
    for dtype in (np.float32, np.float64):
        Y = sp.csr_matrix((data.astype(dtype), indices, indptr), shape=X.shape)  # as stored
        assert not Y.has_canonical_format
        C = sp.csc_matrix(Y.toarray())  # canonical: SciPy's sums of the duplicates
        base = tmp_path_factory.mktemp(f"rank-{np.dtype(dtype).name}")
        stores["csr", dtype] = (Y, zarr_store(base, Y, "csr.zarr"))
        stores["csc", dtype] = (Y, zarr_store(base, C, "csc.zarr"))
    return stores


@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("reference", [-1, 2])
def test_on_disk_gives_the_in_memory_bits(on_disk, fmt, dtype, reference):
    Y, z = on_disk[fmt, dtype]
    codes = random_codes(700, 4, seed=10)
    want = _native.csr_rank_sums(Y.data, Y.indices, Y.indptr, 60, codes, 4,
                                 reference=reference)
    assert_same_bits(want, reference_sums(Y.toarray().astype(np.float64), codes, 4, reference))
    for max_bytes in (2**30, 30_000, 1):
        for t in (1, 2, 3):
            got = z.rank_sums(codes, 4, reference=reference, max_bytes=max_bytes, n_threads=t,
                              block_nnz=1000)
            assert_same_bits(got[:3], want)
            assert type(got[3]) is int and type(got[4]) is int


def test_on_disk_csr_takes_as_few_passes_as_the_bound_allows(on_disk):
    Y, z = on_disk["csr", np.float32]
    codes = random_codes(700, 4, seed=11)
    nnz = np.bincount(Y.indices, minlength=60)  # every cell ranked: every entry counts
    block_nnz, threads = 100, 2
    # What a pass holds besides the entries (8 bytes each): blocks in flight
    # (3 slots and 2 workers of block_nnz entries of 12 bytes), 2 rankers of two
    # buffers of 8-byte keys as long as the longest gene, 16 bytes per gene, and
    # the chunks read (997 elements of 4 bytes per array): twice per worker, and
    # 3 cached.
    def fixed_with(blocks):
        return 5 * blocks * 12 + 2 * 2 * 8 * nnz.max() + 16 * 60 + (2 * 2 + 3) * 997 * 8

    fixed = fixed_with(block_nnz)
    for ranges in (1, 2, 5):
        max_bytes = fixed + 8 * -(-nnz.sum() // ranges)
        assert 5 * block_nnz * 12 <= max_bytes // 4  # the blocks as asked for
        _, _, _, passes, peak = z.rank_sums(codes, 4, max_bytes=max_bytes, n_threads=threads,
                                            block_nnz=block_nnz)
        # Ranges are the longest runs of genes that fit, one counting pass first.
        used, expected = 0, 1
        for n in nnz:
            if used == 0 or used + n > (max_bytes - fixed) // 8:
                expected, used = expected + 1, 0
            used += n
        assert passes == expected and passes <= ranges + 2
    _, _, _, passes, _ = on_disk["csc", np.float32][1].rank_sums(codes, 4, max_bytes=1)
    assert passes == 1  # whole genes in every block
    # A bound the default blocks alone would fill: smaller blocks, not a pass per gene.
    room = 2**18 - fixed_with(2**18 // 4 // (5 * 12))
    _, _, _, passes, peak = z.rank_sums(codes, 4, max_bytes=2**18, n_threads=threads)
    assert passes == 1 + -(-nnz.sum() * 8 // room) and peak <= 2**18


def test_on_disk_errors(on_disk, tmp_path):
    Y, z = on_disk["csr", np.float64]
    codes = np.zeros(700, np.int32)
    cases = [
        (dict(codes=np.zeros(5, np.int32), ngroups=1),
         r"codes must be a 1-D integer array with one code per cell \(700\)"),
        (dict(codes=codes, ngroups=-1), "ngroups = -1 must not be negative"),
        (dict(codes=codes, ngroups=2, reference=2), r"reference = 2 must be -1"),
        (dict(codes=codes, ngroups=1, max_bytes=0), "max_bytes = 0 must be positive"),
        (dict(codes=codes, ngroups=1, block_nnz=0), "block_nnz = 0 must be positive"),
        (dict(codes=codes, ngroups=1, n_threads=100_000), "n_threads = 100000 exceeds"),
    ]
    for kwargs, message in cases:
        with pytest.raises(RuntimeError, match="^" + message):
            z.rank_sums(**kwargs)
    # A NaN in a ranked cell, in either layout.
    M = sp.csr_matrix(np.array([[1.0, 0.0], [np.nan, 2.0], [0.0, 3.0]]))
    for fmt, A in (("csr", M), ("csc", M.tocsc())):
        zn = zarr_store(tmp_path, A, f"nan-{fmt}.zarr")
        with pytest.raises(ValueError, match="^the matrix holds NaN in a ranked cell"):
            zn.rank_sums(np.array([0, 0, 1], np.int32), 2)
        zn.rank_sums(np.array([0, -1, 1], np.int32), 2, reference=1)  # cell 1 not ranked
