"""The results do not depend on how they are computed: bit for bit the same
for every thread request, and for float32 values the same as for those values
widened to float64 (all arithmetic is in double). The one table of both
properties, for every function of korva._accel and korva._native that takes
n_threads or float32 values.
"""

import numpy as np
import pytest

from korva import _accel, _native
from sparse_data import random_csc

THREADS = (1, 2, 3, 7, 0, -4)

# (ncells, ngenes, density, special values)
SHAPES = [(0, 0, 0.0, False), (0, 5, 0.3, False), (6, 0, 0.3, False), (1, 1, 1.0, False),
          (9, 5, 0.6, False), (24, 12, 0.5, True), (200, 31, 0.3, False),
          (33, 120, 0.05, True), (3000, 257, 0.05, False)]

SPECIAL = np.array([np.nan, np.inf, -np.inf, -2.0, -1.0, -0.0, -0.75, 1e38, -1e38, 1e-40,
                    1e-45], dtype=np.float32)


def matrix(shape):
    ncells, ngenes, density, special = shape
    data, indices, indptr, _ = random_csc(ncells, ngenes, density, np.float32,
                                          seed=ncells * 31 + ngenes, duplicates=True)
    if special and data.size:
        rng = np.random.default_rng(ncells)
        at = rng.random(data.size) < 0.2
        data[at] = rng.choice(SPECIAL, size=int(at.sum()))
    codes = np.random.default_rng(ngenes).integers(-1, 6, size=ncells).astype(np.int32)
    return dict(data=data, indices=indices, indptr=indptr, ncells=ncells, ngenes=ngenes,
                codes=codes)


def col_mean_var(m, data, lognorm, t=0):
    return _accel.col_mean_var(data, m["indptr"], m["ncells"], t, lognorm)


def col_sum_by_group(m, data, lognorm, t=0):
    return _accel.col_sum_by_group(data, m["indptr"], m["indices"], m["ncells"], m["ngenes"],
                                   m["codes"], 5, lognorm, t)


def csc_to_csr(m, data, lognorm, t=None):
    return _accel.csc_to_csr(data, m["indices"], m["indptr"], m["ncells"], m["ngenes"])


def subsample_de_rank(m, data, lognorm, t=None):
    # The matrix read as the CSR form of its transpose: ngenes "cells".
    membership = np.arange(m["ngenes"], dtype=np.int32) % 3 - 1
    return _accel.subsample_de_rank(data, m["indptr"], m["indices"], m["ngenes"], m["ncells"],
                                    membership, lognorm)


# The CSC arrays read as CSR: ngenes rows of ncells genes.

def csr_col_mean_var(m, data, lognorm, t=0):
    return _native.csr_col_mean_var(data, m["indices"], m["indptr"], m["ncells"], lognorm, t)


def csr_col_sum_by_group(m, data, lognorm, t=0):
    codes = (np.arange(m["ngenes"]) % 6 - 1).astype(np.int32)
    return _native.csr_col_sum_by_group(data, m["indices"], m["indptr"], m["ncells"], codes, 5,
                                        lognorm, t)


def dense(m, data):
    """The (ncells, ngenes) matrix of the stored values, in data's dtype."""
    X = np.zeros((m["ncells"], m["ngenes"]), data.dtype)
    X[m["indices"], np.repeat(np.arange(m["ngenes"]), np.diff(m["indptr"]))] = data
    return X


def dense_col_mean_var(m, data, lognorm, t=0):
    return _native.dense_col_mean_var(dense(m, data), lognorm, t)


def dense_col_sum_by_group(m, data, lognorm, t=0):
    return _native.dense_col_sum_by_group(dense(m, data), m["codes"], 5, lognorm, t)


THREADED = [col_mean_var, col_sum_by_group, csr_col_mean_var, csr_col_sum_by_group,
            dense_col_mean_var, dense_col_sum_by_group]


def same_bits(a, b):
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    return type(a) is type(b) and a == b


def widened(result):
    """float32 arrays of a result as float64 (exact), the rest as they are."""
    return tuple(r.astype(np.float64) if isinstance(r, np.ndarray) and r.dtype == np.float32
                 else r for r in result)


def shape_id(s):
    return f"{s[0]}x{s[1]}@{s[2]}" + ("-special" if s[3] else "")


@pytest.mark.parametrize("lognorm", [False, True])
@pytest.mark.parametrize("shape", SHAPES, ids=shape_id)
@pytest.mark.parametrize("fn", THREADED, ids=lambda f: f.__name__)
def test_same_bits_for_every_thread_count(fn, shape, lognorm):
    m = matrix(shape)
    default = _accel.max_threads()
    try:
        for data in (m["data"], m["data"].astype(np.float64)):
            runs = [fn(m, data, lognorm, t) for t in THREADS]
            for run in runs[1:]:
                assert all(same_bits(a, b) for a, b in zip(runs[0], run))
        # The last positive request stays the calling thread's default.
        assert _accel.max_threads() == 7
    finally:
        _accel.col_mean_var(np.zeros(0), np.array([0]), 1, n_threads=default)


@pytest.mark.parametrize("lognorm", [False, True])
@pytest.mark.parametrize("shape", SHAPES, ids=shape_id)
@pytest.mark.parametrize("fn", THREADED + [csc_to_csr, subsample_de_rank],
                         ids=lambda f: f.__name__)
def test_float32_gives_the_float64_results(fn, shape, lognorm):
    m = matrix(shape)
    single = fn(m, m["data"], lognorm)
    double = fn(m, m["data"].astype(np.float64), lognorm)
    assert len(single) == len(double)
    assert all(same_bits(a, b) for a, b in zip(widened(single), double))
