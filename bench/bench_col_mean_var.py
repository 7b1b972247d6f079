"""col_mean_var against what a user would otherwise run for per-gene mean/variance."""

from __future__ import annotations

import numpy as np

from common import compare, shared_matrix
from korva import _accel


def scipy_mean_var(X, lognorm: bool):
    """Plain SciPy/NumPy route: mean and mean of squares, sample variance."""
    if lognorm:
        X = X.copy()
        np.log1p(X.data, out=X.data)
    n = X.shape[0]
    mean = np.asarray(X.mean(axis=0)).ravel()
    sq = X.copy()
    sq.data **= 2
    mean_sq = np.asarray(sq.mean(axis=0)).ravel()
    return mean, (mean_sq - mean**2) * (n / (n - 1))


def stream_read(arrays, threads: int = 2):
    """The machine's streaming-read limit for the bytes of ``arrays``: each of
    ``threads`` threads add-reduces its share of them as 32-bit words (NumPy
    releases the GIL in the reduction, which is vectorised and bound by
    memory, not by the adder)."""
    from concurrent.futures import ThreadPoolExecutor

    chunks = []
    for a in arrays:
        words = a.view(np.int32) if a.nbytes % 4 == 0 else a.view(np.uint8)
        chunks.extend(np.array_split(words, threads))
    pool = ThreadPoolExecutor(threads)

    def read():
        return list(pool.map(np.add.reduce, chunks))
    return read


def run(smoke: bool = False):
    repeat = 1 if smoke else 5
    rows = []
    try:
        from fast_array_utils.stats import mean_var
    except ImportError:  # benchmark-only dependency
        mean_var = None
    for dtype in (np.float32, np.float64):
        X = shared_matrix(smoke, dtype)
        for lognorm in (False, True):
            case = f"{np.dtype(dtype).name} lognorm={lognorm}"

            def ours(t, X=X, lognorm=lognorm):
                return _accel.col_mean_var(X.data, X.indptr, X.shape[0], n_threads=t,
                                           lognorm=lognorm)

            rows.append(compare("col_mean_var", case, ours, "scipy mean/mean-sq",
                                lambda X=X, l=lognorm: scipy_mean_var(X, l), repeat=repeat))
            if not lognorm:
                # x 2t >= 1/1.4 means within 1.4x of the read limit of the bytes read.
                rows.append(compare("col_mean_var", case, ours,
                                    "2-thread read of data+indptr",
                                    stream_read([X.data, X.indptr]), repeat=repeat))
            if mean_var is not None:
                def fau(X=X, lognorm=lognorm):
                    if lognorm:
                        X = X.copy()
                        np.log1p(X.data, out=X.data)
                    return mean_var(X, axis=0, correction=1)
                rows.append(compare("col_mean_var", case, ours, "fast_array_utils.mean_var",
                                    fau, repeat=repeat))
    return rows
