"""col_mean_var (CSC, per-gene mean and variance) against fast_array_utils' mean_var,
the call a scanpy user makes, on the shared data set as float32 and float64."""

from __future__ import annotations

import statistics

import numpy as np

from common import compare, measured, shared_matrix, size_text
from korva import _accel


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
    try:
        from fast_array_utils.stats import mean_var
    except ImportError:  # benchmark-only dependency
        print("bench_col_mean_var: fast-array-utils not installed (pip install korva[bench]); "
              "skipped")
        return []
    repeat = 1 if smoke else 3
    rows = []
    for dtype in (np.float32, np.float64):
        X = shared_matrix(smoke, dtype)
        for lognorm in (False, True):
            def ours(t, X=X, lognorm=lognorm):
                return _accel.col_mean_var(X.data, X.indptr, X.shape[0], n_threads=t,
                                           lognorm=lognorm)

            def fau(X=X, lognorm=lognorm):
                if lognorm:  # as its users do: log1p of a copy first
                    X = X.copy()
                    np.log1p(X.data, out=X.data)
                return mean_var(X, axis=0, correction=1)

            row = compare("col_mean_var", f"CSC {np.dtype(dtype).name}, lognorm={lognorm}",
                          ours, "fast_array_utils.mean_var", fau, repeat=repeat,
                          size=size_text(X.shape))
            if not lognorm:
                read = stream_read([X.data, X.indptr])
                limit = statistics.median(measured(read)[0] for _ in range(3))
                row.notes.append(f"{row.case}: a 2-thread read of data+indptr alone takes "
                                 f"{1e3 * limit:.1f} ms (the memory-bandwidth limit)")
            rows.append(row)
    return rows
