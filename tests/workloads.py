"""Representative calls of every function: the one table of them.

`one_call(name)` is one small valid call of each function, by keyword, for the
tests that swap one argument at a time (dtypes, layouts, dimensions) or check
the kinds of the results. On the shared inputs of `shared_inputs()`, for the
concurrency and memory tests, `calls()` gives several successful calls per
function and `failing_calls()` calls that raise RuntimeError or ValueError
after their arguments were converted (so a converted copy exists when the
error is raised), some of them from inside the kernel.
"""

import numpy as np

from korva import _accel
from sparse_data import random_csc

FAILURES = (RuntimeError, ValueError)

# name -> keyword arguments of one small valid call.
_SMALL = {
    "col_mean_var": lambda: dict(data=np.array([1.0, 3.0, 2.0, 5.0]), indptr=np.array([0, 2, 4]),
                                 nrows=5, n_threads=2),
    "col_sum_by_group": lambda: dict(data=np.array([1.0, 3.0, 2.0, 5.0]),
                                     indptr=np.array([0, 2, 4]), indices=np.array([0, 2, 1, 2]),
                                     nrows=3, ncols=2, group_of_cell=np.array([0, 1, 1]),
                                     ngroups=2, lognorm=True, n_threads=2),
    "csc_to_csr": lambda: dict(data=np.array([1.0, 2.0, 3.0]), indices=np.array([2, 0, 1]),
                               indptr=np.array([0, 2, 3]), nrows=3, ncols=2),
    "subsample_de_rank": lambda: dict(data=np.array([1.0, 3.0, 2.0, 4.0]),
                                      indptr=np.array([0, 1, 3, 4]),
                                      indices=np.array([0, 0, 1, 1]), nrows=3, ngenes=2,
                                      membership=np.array([0, 1, 1]), lognorm=False),
    "markers_one_vs_rest": lambda: dict(S=np.array([[20.0, 1.0], [10.0, 2.0]]),
                                        NE=np.array([[8.0, 1.0], [3.0, 2.0]]),
                                        nper=np.array([10, 10]), ncells=20),
    "overdispersion": lambda: dict(mean=np.linspace(0.1, 2.0, 20),
                                   var=np.linspace(0.1, 2.0, 20) ** 2, nobs=np.full(20, 100)),
    "viewer_cell_order": lambda: dict(primary_code=np.array([2, 1, 2, 1]),
                                      emb=np.array([[1.0, 0], [0, 0], [1, 1], [0, 1]]), grid=2),
}

FUNCTIONS = list(_SMALL)


def one_call(name):
    """(function, fresh keyword arguments) of one small valid call of name."""
    return getattr(_accel, name), _SMALL[name]()


def shared_inputs(ncells=400, ngenes=300, density=0.1, seed=11, ngroups=5):
    rng = np.random.default_rng(seed)
    data, indices, indptr, dense = random_csc(ncells, ngenes, density, seed=seed)
    group = rng.integers(-1, ngroups, size=ncells).astype(np.int32)
    S = np.stack([dense[group == g].sum(axis=0) for g in range(ngroups)])
    NE = np.stack([(dense[group == g] != 0).sum(axis=0) for g in range(ngroups)]).astype(float)
    nper = np.bincount(group[group >= 0], minlength=ngroups).astype(np.int64)
    mean = dense.mean(axis=0)
    var = dense.var(axis=0, ddof=1) if ncells > 1 else np.zeros(ngenes)
    csr = _accel.csc_to_csr(data, indices, indptr, ncells, ngenes)
    return dict(ncells=ncells, ngenes=ngenes, data=data, data32=data.astype(np.float32),
                csr_data=csr[0], csr_indices=csr[1], csr_indptr=csr[2],
                indices=indices, indptr=indptr, dense=dense, group=group, ngroups=ngroups,
                S=S, NE=NE, nper=nper, mean=mean, var=var,
                nobs=np.full(ngenes, ncells, dtype=np.int64),
                emb=rng.normal(size=(ncells, 3)), code=(group + 1).astype(np.int32))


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
    for t in (1, 2, 0):
        out[f"col_sum_by_group t={t}"] = lambda t=t: _accel.col_sum_by_group(
            x["data"], x["indptr"], x["indices"], x["ncells"], x["ngenes"], x["group"],
            x["ngroups"], True, t)
    out["col_sum_by_group float32"] = lambda: _accel.col_sum_by_group(
        x["data32"], x["indptr"], x["indices"], x["ncells"], x["ngenes"], x["group"],
        x["ngroups"], False, 2)
    out["csc_to_csr"] = lambda: _accel.csc_to_csr(x["data"], x["indices"], x["indptr"],
                                                  x["ncells"], x["ngenes"])
    out["csc_to_csr float32"] = lambda: _accel.csc_to_csr(x["data32"], x["indices"], x["indptr"],
                                                          x["ncells"], x["ngenes"])
    for lognorm in (False, True):
        out[f"subsample_de_rank log={lognorm}"] = lambda lognorm=lognorm: _accel.subsample_de_rank(
            x["csr_data"], x["csr_indptr"], x["csr_indices"], x["ncells"], x["ngenes"],
            x["group"], lognorm)
    out["markers_one_vs_rest"] = lambda: _accel.markers_one_vs_rest(x["S"], x["NE"], x["nper"],
                                                                    x["ncells"])
    out["overdispersion"] = lambda: _accel.overdispersion(x["mean"], x["var"], x["nobs"])
    for grid in (1024, 16):
        out[f"viewer_cell_order grid={grid}"] = lambda grid=grid: _accel.viewer_cell_order(
            x["code"], x["emb"], grid)
    out["viewer_cell_order codes"] = lambda: _accel.viewer_cell_order(x["code"])
    return out


def failing_calls(x):
    n = x["indptr"].size
    # Bounds one short of the largest stored row and gene index, so that the
    # index checks fail whatever the random matrix holds.
    last_row, last_gene = int(x["indices"].max()), int(x["csr_indices"].max())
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
        "col_sum_by_group row index": lambda: _accel.col_sum_by_group(
            x["data"], x["indptr"], x["indices"], last_row, x["ngenes"],
            x["group"][:last_row], x["ngroups"]),
        "col_sum_by_group group length": lambda: _accel.col_sum_by_group(
            x["data"], x["indptr"].astype(np.int32), x["indices"].astype(np.int32),
            x["ncells"], x["ngenes"], x["group"][:-1].astype(np.int64), x["ngroups"]),
        # The CSR result is allocated before the bad row index is found.
        "csc_to_csr row index": lambda: _accel.csc_to_csr(
            x["data"], x["indices"], x["indptr"], last_row, x["ngenes"]),
        "csc_to_csr indptr start": lambda: _accel.csc_to_csr(
            x["data"], x["indices"].astype(np.int32), x["indptr"] + 1, x["ncells"], x["ngenes"]),
        # The per-gene sums are allocated before the bad gene index is found.
        "subsample_de_rank gene index": lambda: _accel.subsample_de_rank(
            x["csr_data"], x["csr_indptr"], x["csr_indices"], x["ncells"], last_gene,
            x["group"]),
        "subsample_de_rank membership": lambda: _accel.subsample_de_rank(
            x["csr_data"], x["csr_indptr"].astype(np.int32), x["csr_indices"], x["ncells"],
            x["ngenes"], x["group"][1:].astype(np.int64)),
        # Failures inside the kernel, with the interpreter lock released.
        "col_sum_by_group negative ngroups": lambda: _accel.col_sum_by_group(
            x["data"], x["indptr"], x["indices"], x["ncells"], x["ngenes"], x["group"], -1),
        "subsample_de_rank negative ngenes": lambda: _accel.subsample_de_rank(
            x["csr_data"], x["csr_indptr"], x["csr_indices"].astype(np.int32), x["ncells"], -1,
            x["group"]),
        # Each converted (float32 -> float64, int32 -> int64) before the check fails.
        "markers NE shape": lambda: _accel.markers_one_vs_rest(
            x["S"].astype(np.float32), x["NE"][:, :-1].astype(np.float32), x["nper"],
            x["ncells"]),
        "markers nper length": lambda: _accel.markers_one_vs_rest(
            x["S"].astype(np.float32), x["NE"].astype(np.float32),
            x["nper"][:-1].astype(np.int32), x["ncells"]),
        "overdispersion lengths": lambda: _accel.overdispersion(
            x["mean"].astype(np.float32), x["var"].astype(np.float32),
            x["nobs"][:-1].astype(np.int32)),
        "viewer_cell_order emb rows": lambda: _accel.viewer_cell_order(
            x["code"].astype(np.int64), x["emb"][:-1].astype(np.float32)),
        "viewer_cell_order grid": lambda: _accel.viewer_cell_order(
            x["code"].astype(np.int64), x["emb"].astype(np.float32), 2**40),
    }
