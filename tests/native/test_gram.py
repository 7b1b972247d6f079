"""The principal-component products of korva._native: csr_gram / csc_gram (the
Gram matrix and column sums of selected genes, added to the caller's arrays)
and csr_project / csc_project (the cells projected onto loading vectors),
against NumPy on the dense matrix; the same bits for every thread count, for
CSR and CSC, and for the cells given in one call or in several; repeated and
unsorted entries; every error."""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp

from korva import _native


def _matrix(nrows, ncols, dtype, index_dtype, seed, density=0.3):
    rng = np.random.default_rng(seed)
    X = sp.random(nrows, ncols, density=density, format="csr", random_state=seed,
                  data_rvs=lambda n: rng.normal(size=n)).astype(dtype)
    X.indices = X.indices.astype(index_dtype)
    X.indptr = X.indptr.astype(index_dtype)
    return X


def _gram(X, genes, n_threads=0, layout="csr"):
    G = np.zeros((genes.size, genes.size))
    s = np.zeros(genes.size)
    if layout == "csr":
        _native.csr_gram(X.data, X.indices, X.indptr, X.shape[1], genes, G, s, n_threads)
    else:
        C = X.tocsc()
        _native.csc_gram(C.data, C.indices, C.indptr, X.shape[0], genes, G, s, n_threads)
    return G, s


def _project(X, genes, V, n_threads=0, layout="csr"):
    if layout == "csr":
        return _native.csr_project(X.data, X.indices, X.indptr, X.shape[1], genes, V, n_threads)
    C = X.tocsc()
    return _native.csc_project(C.data, C.indices, C.indptr, X.shape[0], genes, V, n_threads)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("shape, every", [((300, 80), 3), ((40, 7), 1), ((1, 5), 2),
                                          ((2500, 70), 1)])
@pytest.mark.parametrize("layout", ["csr", "csc"])
def test_against_numpy(shape, every, dtype, index_dtype, layout):
    X = _matrix(*shape, dtype, index_dtype, seed=shape[0])
    genes = np.arange(0, shape[1], every)
    D = X.toarray().astype(np.float64)[:, genes]
    G, s = _gram(X, genes, layout=layout)
    # Only the upper triangle is summed; the lower one stays as given.
    np.testing.assert_allclose(G, np.triu(D.T @ D), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(s, D.sum(axis=0), rtol=1e-12, atol=1e-12)
    V = np.random.default_rng(1).normal(size=(genes.size, 4))
    np.testing.assert_allclose(_project(X, genes, V, layout=layout), D @ V, rtol=1e-12,
                               atol=1e-12)


def test_worked_example():
    # cells x genes [[1, 0, 2], [0, 3, 4]], genes 0 and 2 selected
    X = sp.csr_matrix(np.array([[1.0, 0, 2], [0, 3, 4]]))
    G, s = _gram(X, np.array([0, 2]))
    assert G.tolist() == [[1.0, 2.0], [0.0, 20.0]]
    assert s.tolist() == [1.0, 6.0]
    P = _project(X, np.array([0, 2]), np.array([[1.0, 10.0], [100.0, 1000.0]]))
    assert P.tolist() == [[201.0, 2010.0], [400.0, 4000.0]]


def test_same_bits_for_threads_layouts_and_splits():
    """Each element is summed cell after cell: 1, 2 and 3 threads, CSR and CSC, and
    the cells passed in one call or in consecutive blocks give the same bits."""
    X = _matrix(3000, 150, np.float64, np.int32, seed=5, density=0.2)
    genes = np.flatnonzero(np.arange(150) % 5 != 1)
    V = np.random.default_rng(2).normal(size=(genes.size, 6))
    G1, s1 = _gram(X, genes, 1)
    P1 = _project(X, genes, V, 1)
    for n_threads in (2, 3):
        for layout in ("csr", "csc"):
            G, s = _gram(X, genes, n_threads, layout)
            assert np.array_equal(G, G1) and np.array_equal(s, s1), (n_threads, layout)
            assert np.array_equal(_project(X, genes, V, n_threads, layout), P1)
    G, s = np.zeros_like(G1), np.zeros_like(s1)
    for lo in range(0, 3000, 700):
        B = X[lo:lo + 700]
        _native.csr_gram(B.data, B.indices, B.indptr, 150, genes, G, s, 2)
    assert np.array_equal(G, G1) and np.array_equal(s, s1)


def test_repeated_and_unsorted_entries_count_once():
    """A non-canonical matrix (a cell storing a gene twice, rows out of order) gives
    the products of its summed matrix."""
    data = np.array([1.0, 2.0, 5.0, 3.0, 4.0, 1.5])
    indices = np.array([2, 0, 2, 1, 2, 1])   # row 0: genes 2, 0, 2 (twice); row 1: 1, 2, 1
    indptr = np.array([0, 3, 6])
    X = sp.csr_matrix((data, indices, indptr), shape=(2, 3))
    D = X.toarray()                          # SciPy sums the repeats
    genes = np.arange(3)
    G, s = _gram(X, genes)
    np.testing.assert_array_equal(G, np.triu(D.T @ D))
    np.testing.assert_array_equal(s, D.sum(axis=0))
    np.testing.assert_array_equal(_project(X, genes, np.eye(3)), D)
    # CSC with a row stored twice in a column (rows still in order)
    C = sp.csc_matrix((np.array([1.0, 2.0, 3.0]), np.array([0, 0, 1]), np.array([0, 3])),
                      shape=(2, 1))
    G, s = np.zeros((1, 1)), np.zeros(1)
    _native.csc_gram(C.data, C.indices, C.indptr, 2, np.array([0]), G, s)
    assert G.tolist() == [[18.0]] and s.tolist() == [6.0]


def test_adds_to_what_the_arrays_hold():
    X = sp.csr_matrix(np.array([[1.0, 2.0]]))
    G, s = np.full((2, 2), 10.0), np.full(2, 1.0)
    _native.csr_gram(X.data, X.indices, X.indptr, 2, np.array([0, 1]), G, s)
    assert G.tolist() == [[11.0, 12.0], [10.0, 14.0]] and s.tolist() == [2.0, 3.0]


def _args():
    X = sp.csr_matrix(np.array([[1.0, 0, 2], [0, 3, 4]]))
    return dict(data=X.data, indices=X.indices, indptr=X.indptr, ncols=3,
                genes=np.array([0, 2]), gram=np.zeros((2, 2)), sums=np.zeros(2))


@pytest.mark.parametrize("change, message", [
    (dict(genes=np.array([2, 0])), "genes must be increasing: genes[0] = 2 >= genes[1] = 0"),
    (dict(genes=np.array([0, 0])), "genes must be increasing"),
    (dict(genes=np.array([0, 3])), "genes[1] = 3 is outside 0..ncols-1 (ncols = 3)"),
    (dict(genes=np.array([-1])), "genes[0] = -1 is outside 0..ncols-1"),
    (dict(genes=np.zeros((1, 1), dtype=np.int64)), "genes must be a 1-D integer array"),
    (dict(gram=np.zeros((2, 3))), "gram must have shape (2, 2)"),
    (dict(gram=np.zeros((2, 2), dtype=np.float32)), "gram must be float64, got float32"),
    (dict(gram=np.zeros((2, 2)).T), "gram must be C-contiguous and aligned"),
    (dict(gram=np.zeros((4, 4))[::2, ::2]), "gram must be C-contiguous and aligned"),
    (dict(sums=np.zeros(3)), "sums must have shape (2,)"),
    (dict(indices=np.array([0, 2, 1, 5])), "indices[3] = 5 is outside 0..ncols-1 (ncols = 3)"),
    (dict(indptr=np.array([0, 3, 2])), "indptr must not decrease"),
    (dict(indptr=np.array([0, 2, 9])), "data has 4 elements but indptr refers to 9"),
    (dict(n_threads=100000), "n_threads = 100000 exceeds the limit"),
])
def test_csr_gram_errors(change, message):
    kwargs = {**_args(), **change}
    with pytest.raises(RuntimeError) as err:
        _native.csr_gram(**kwargs)
    assert message in str(err.value)


def test_read_only_accumulator_is_refused():
    kwargs = _args()
    kwargs["gram"].setflags(write=False)
    with pytest.raises(RuntimeError, match="gram is read-only: it is added to in place"):
        _native.csr_gram(**kwargs)


@pytest.mark.parametrize("change, message", [
    (dict(indices=np.array([1, 0, 1])), "the row indices of column 0 are not sorted "
                                        "(indices[1] = 0 < indices[0] = 1); sort them first"),
    (dict(indices=np.array([0, 1, 2])), "indices[2] = 2 is outside 0..nrows-1 (nrows = 2)"),
    (dict(nrows=-1), "nrows = -1 must not be negative"),
])
def test_csc_errors(change, message):
    kwargs = dict(data=np.array([1.0, 2.0, 3.0]), indices=np.array([0, 1, 1]),
                  indptr=np.array([0, 2, 3]), nrows=2, genes=np.array([0, 1]))
    kwargs.update(change)
    with pytest.raises(RuntimeError) as err:
        _native.csc_gram(**kwargs, gram=np.zeros((2, 2)), sums=np.zeros(2))
    assert message in str(err.value)
    with pytest.raises(RuntimeError) as err:
        _native.csc_project(**kwargs, vectors=np.eye(2))
    assert message in str(err.value)


def test_unselected_columns_are_not_checked_for_order():
    """Only the selected columns are read, so only they must be sorted."""
    C = sp.csc_matrix((np.array([1.0, 2.0, 3.0]), np.array([1, 0, 1]), np.array([0, 2, 3])),
                      shape=(2, 2))
    G, s = np.zeros((1, 1)), np.zeros(1)
    _native.csc_gram(C.data, C.indices, C.indptr, 2, np.array([1]), G, s)
    assert G.tolist() == [[9.0]]


def test_project_vectors_must_match_the_genes():
    kw = _args()
    with pytest.raises(RuntimeError, match=r"vectors must be a 2-D array of shape "
                                           r"\(len\(genes\) = 2, ncomp\)"):
        _native.csr_project(kw["data"], kw["indices"], kw["indptr"], 3, kw["genes"],
                            np.zeros((3, 2)))
