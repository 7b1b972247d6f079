"""Representative calls of every function on shared inputs, for the
concurrency and memory tests: `calls()` gives successful calls, `failing_calls()`
calls that fail a check after their arguments were converted (so a converted
copy exists when the error is raised)."""

import numpy as np

from korva import _accel
from sparse_data import random_csc


def shared_inputs(ncells=400, ngenes=300, density=0.1, seed=11):
    data, indices, indptr, dense = random_csc(ncells, ngenes, density, seed=seed)
    return dict(ncells=ncells, ngenes=ngenes, data=data, data32=data.astype(np.float32),
                indices=indices, indptr=indptr, dense=dense)


def calls(x):
    """name -> zero-argument callable; several per function."""
    out = {}
    for t in (1, 2, 3, 0):
        for lognorm in (False, True):
            out[f"col_mean_var t={t} log={lognorm}"] = (
                lambda t=t, lognorm=lognorm: _accel.col_mean_var(
                    x["data"], x["indptr"], x["ncells"], n_threads=t, lognorm=lognorm))
    out["col_mean_var float32"] = lambda: _accel.col_mean_var(x["data32"], x["indptr"],
                                                              x["ncells"], 2, True)
    return out


def failing_calls(x):
    n = x["indptr"].size
    # int32 offsets are converted to an int64 copy before the checks fail.
    decreasing = x["indptr"].astype(np.int32)[::-1].copy()
    past_end = x["indptr"].astype(np.int32) + 1
    return {
        "col_mean_var decreasing indptr": lambda: _accel.col_mean_var(
            x["data"], decreasing, x["ncells"]),
        "col_mean_var indptr past the end": lambda: _accel.col_mean_var(
            x["data"], past_end, x["ncells"]),
        "col_mean_var thread limit": lambda: _accel.col_mean_var(
            x["data"], x["indptr"], x["ncells"], n_threads=10**6),
        "col_mean_var 2-D indptr": lambda: _accel.col_mean_var(
            x["data"], x["indptr"].reshape(1, n), x["ncells"]),
    }
