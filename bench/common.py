"""Shared benchmark machinery: synthetic data, timing, peak memory, the table.

Each ``bench/bench_<area>.py`` defines ``run(smoke: bool) -> list[Comparison]``;
``bench/run.py`` runs them all and prints one table.
"""

from __future__ import annotations

import functools
import gc
import statistics
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np


# ---------------------------------------------------------------------------
# Synthetic data

#: Size of the one data set every benchmark runs on: full and smoke.
SHARED_SIZE = {False: (100_000, 20_000, 20), True: (2_000, 500, 4)}


@functools.lru_cache(maxsize=None)
def shared_dataset(smoke: bool = False):
    """The data set all benchmarks share, generated once per run: the package's
    negative-binomial counts as an AnnData (``X`` cells x genes, CSC, float32,
    about 3% stored; planted groups in ``obs['group']``; a 2-D embedding in which
    the groups are clusters in ``obsm['X_embedding']``)."""
    from korva.datasets import synthetic

    ncells, ngenes, ngroups = SHARED_SIZE[smoke]
    t0 = time.perf_counter()
    adata = synthetic(ncells, ngenes, ngroups, seed=7)
    print(f"  shared data set: {ncells} cells x {ngenes} genes, {adata.X.nnz} stored, "
          f"{ngroups} groups (generated in {time.perf_counter() - t0:.1f} s)", flush=True)
    return adata


@functools.lru_cache(maxsize=None)
def shared_groups(smoke: bool = False):
    """The shared cells' planted groups: an int32 code per cell (the kernels'
    own type, so no call pays a conversion) and the group names."""
    groups = shared_dataset(smoke).obs["group"].cat
    return groups.codes.to_numpy().astype(np.int32), [str(g) for g in groups.categories]


def shared_embedding(smoke: bool = False) -> np.ndarray:
    """The shared cells' 2-D embedding, float64 (the kernels' own type)."""
    return np.ascontiguousarray(shared_dataset(smoke).obsm["X_embedding"], dtype=np.float64)


@functools.lru_cache(maxsize=None)
def shared_matrix(smoke: bool = False, dtype=np.float32):
    """The shared counts as a SciPy CSC matrix of ``dtype`` with SciPy's own
    index arrays (int32, as SciPy narrows indices that fit): peers and kernels
    get the arrays a user has."""
    import scipy.sparse as sp

    X = shared_dataset(smoke).X
    data = X.data if np.dtype(dtype) == X.data.dtype else X.data.astype(dtype)
    return sp.csc_matrix((data, X.indices, X.indptr), shape=X.shape)


@functools.lru_cache(maxsize=None)
def shared_anndata(smoke: bool = False):
    """The shared counts as a scanpy user holds them: an AnnData whose X is CSR with
    SciPy's own int32 indices, the groups in obs['group'] (categorical)."""
    import anndata
    import pandas as pd

    ds = shared_dataset(smoke)
    X = shared_matrix(smoke).tocsr()
    codes, names = shared_groups(smoke)
    obs = pd.DataFrame({"group": pd.Categorical.from_codes(codes, names)},
                       index=pd.RangeIndex(ds.n_obs).astype(str))
    var = pd.DataFrame(index=pd.Index([str(g) for g in ds.var_names]))
    return anndata.AnnData(X=X, obs=obs, var=var)


# ---------------------------------------------------------------------------
# Measurement

def _rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def measured(fn: Callable[[], Any]) -> tuple[float, float]:
    """(wall seconds, peak growth of the resident set in MiB) of one call of ``fn``.

    The resident set is sampled every millisecond by a helper thread, so native
    allocations (C++ vectors) count as well as NumPy's. The result is dropped
    before returning.
    """
    gc.collect()
    base = peak = _rss_bytes()
    done = threading.Event()

    def sample():
        nonlocal peak
        while not done.is_set():
            peak = max(peak, _rss_bytes())
            time.sleep(0.001)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    t0 = time.perf_counter()
    result = fn()
    seconds = time.perf_counter() - t0
    peak = max(peak, _rss_bytes())
    done.set()
    sampler.join()
    del result
    return seconds, max(0.0, (peak - base) / 2**20)


def size_text(shape) -> str:
    """'100,000 x 20,000': a matrix's cells x genes, as the table states sizes."""
    return " x ".join(f"{n:,}" for n in shape)


@dataclass
class Comparison:
    function: str
    case: str
    peer: str
    ours_s: dict[int, float]          # thread count -> median seconds
    peer_s: float
    ours_peak_mib: float
    peer_peak_mib: float
    notes: list[str] = field(default_factory=list)
    size: str = ""                    # the data's cells x genes (size_text)

    def ratio(self, threads: int) -> float:
        return self.peer_s / self.ours_s[threads]


def compare(function: str, case: str, ours: Callable[[int], Any], peer_name: str,
            peer: Callable[[], Any], threads=(1, 2), repeat: int = 3, size: str = "",
            budget_s: float = 20.0) -> Comparison:
    """Time ``ours(n_threads)`` for each thread count and ``peer()`` in one run,
    the calls interleaved (ours at each thread count, then the peer, round after
    round) so that a change of load during the run slows every side alike;
    medians over the rounds. After one untimed warm-up call of each, as many
    rounds as fit in ``budget_s`` seconds (by the warm-up's time), at least one
    and at most ``repeat``; then one more call of each side measures its memory."""
    calls = [(t, lambda t=t: ours(t)) for t in threads] + [(None, peer)]
    t0 = time.perf_counter()
    for _, fn in calls:  # warm-up: first-use costs (imports, numba) stay out
        fn()
    per_round = time.perf_counter() - t0
    rounds = max(1, min(repeat, int(budget_s / max(per_round, 1e-9))))
    times = {key: [] for key, _ in calls}
    for _ in range(rounds):
        for key, fn in calls:
            gc.collect()
            t0 = time.perf_counter()
            fn()
            times[key].append(time.perf_counter() - t0)
    return Comparison(function, case, peer_name,
                      {t: statistics.median(times[t]) for t in threads},
                      statistics.median(times[None]),
                      measured(lambda: ours(max(threads)))[1], measured(peer)[1], size=size)


def print_table(rows: list[Comparison]) -> None:
    head = (f"{'function':<26} {'case':<34} {'size':<18} {'ours 1t':>9} {'ours 2t':>9} "
            f"{'peer':<30} {'peer':>9} {'x 1t':>6} {'x 2t':>6} {'MiB ours':>8} {'MiB peer':>8}")
    print(head)
    print("-" * len(head))
    fmt = lambda s: f"{1e3 * s:8.1f}ms" if s is not None else f"{'-':>10}"
    for r in rows:
        rat = lambda t: f"{r.ratio(t):6.1f}" if t in r.ours_s else f"{'-':>6}"
        print(f"{r.function:<26} {r.case:<34} {r.size:<18}{fmt(r.ours_s.get(1))}"
              f"{fmt(r.ours_s.get(2))} {r.peer:<30}{fmt(r.peer_s)} {rat(1)} {rat(2)} "
              f"{r.ours_peak_mib:8.1f} {r.peer_peak_mib:8.1f}")
    print("times are medians; x = peer time / our time, measured in the same run;"
          " MiB = peak resident growth during one call")
    for r in rows:
        for note in r.notes:
            print(f"note, {r.function} vs {r.peer}: {note}")


def machine_line() -> str:
    """CPU model, cores and memory of this machine, for the record."""
    import os
    import platform

    model, mem = platform.processor() or platform.machine(), ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as f:
            kib = int(f.readline().split()[1])
            mem = f", {kib / 2**20:.0f} GiB memory"
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores{mem}"
