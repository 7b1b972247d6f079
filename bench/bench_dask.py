"""korva.dask out of core: a Zarr-backed matrix several times larger than a worker's
memory limit, on a local cluster, against the in-memory kernels on the loaded matrix.

The matrix is written block by block to a Zarr store (CSR arrays as anndata keeps
them) and read back by the workers chunk by chunk. Reported per function: the time
of the Dask route (reading included) and of the in-memory kernels (matrix already in
memory), and the peak resident memory of each worker process (its high-water mark,
interpreter and imports included; the workers are restarted before each function).
"""

from __future__ import annotations

import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from common import compare, size_text

# The reader of the stored matrix is the one the tests use.
sys.path.append(str(Path(__file__).resolve().parent.parent / "tests"))
from zarr_csr import read_zarr_rows, share_with_workers, zarr_as_dask  # noqa: E402

MiB = 2**20


def write_matrix(path, ncells, ngenes, density, rows_per_block, seed=0):
    """A negative-binomial count matrix (float32 values, int32 gene indices) written
    to Zarr in row blocks, never held whole in memory (so not with the tests'
    write_zarr_csr, which takes a matrix in memory); read with zarr_csr's reader."""
    import zarr

    rng = np.random.default_rng(seed)
    mu = rng.lognormal(0.0, 1.0, ngenes)
    group = zarr.open_group(str(path), mode="w")
    group.attrs["shape"] = [ncells, ngenes]
    est = int(ncells * ngenes * density * 1.01) + 1024
    chunk = 1 << 20
    data = group.create_array("data", shape=(est,), dtype=np.float32, chunks=(chunk,),
                              compressors=None)
    indices = group.create_array("indices", shape=(est,), dtype=np.int32, chunks=(chunk,),
                                 compressors=None)
    indptr = np.zeros(ncells + 1, dtype=np.int64)
    pos = 0
    for start in range(0, ncells, rows_per_block):
        n = min(rows_per_block, ncells - start)
        per_row = rng.binomial(ngenes, density, n)
        cols = rng.integers(0, ngenes, int(per_row.sum()), dtype=np.int32)
        vals = np.maximum(rng.negative_binomial(2, 2 / (2 + mu[cols])), 1).astype(np.float32)
        if pos + cols.size > est:
            est = int((pos + cols.size) * 1.05)
            data.resize((est,))
            indices.resize((est,))
        data[pos:pos + cols.size] = vals
        indices[pos:pos + cols.size] = cols
        indptr[start + 1:start + n + 1] = pos + np.cumsum(per_row)
        pos += cols.size
    data.resize((pos,))
    indices.resize((pos,))
    group.create_array("indptr", shape=indptr.shape, dtype=np.int64,
                       chunks=(min(indptr.size, chunk),), compressors=None)[:] = indptr
    return pos


def worker_peaks_mib(client):
    def peak():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        return 0

    return sorted(v / MiB for v in client.run(peak).values())


def run(smoke: bool = False):
    try:
        import dask  # noqa: F401
        from distributed import Client, LocalCluster
    except ImportError:
        print("bench_dask: dask/distributed not installed (pip install korva[dask]); skipped")
        return []

    from korva import _accel
    from korva import dask as kd

    if smoke:
        ncells, ngenes, density, rows, limit, repeat = 4_000, 300, 0.05, 500, "512MiB", 1
    else:
        ncells, ngenes, density, rows, limit, repeat = 300_000, 20_000, 0.02, 2_000, "256MiB", 2
    ngroups = 30
    codes = np.random.default_rng(1).integers(0, ngroups, ncells).astype(np.int32)

    tmp = tempfile.mkdtemp(prefix="korva-bench-dask-")
    rows_out = []
    try:
        path = f"{tmp}/matrix.zarr"
        t0 = time.perf_counter()
        nnz = write_matrix(path, ncells, ngenes, density, rows_per_block=10 * rows)
        size = nnz * 8 + (ncells + 1) * 8
        print(f"  matrix {ncells} x {ngenes}, {nnz} stored entries, {size / MiB:.0f} MiB "
              f"(CSR float32/int32) written in {time.perf_counter() - t0:.1f}s; "
              f"{len(range(0, ncells, rows))} chunks of {rows} cells")
        X = zarr_as_dask(path, (ncells, ngenes), np.float32, rows)

        # The in-memory route on the loaded matrix.
        M = read_zarr_rows(path, 0, ncells)
        C = M.tocsc()
        cdata, cind, cptr = C.data, C.indices.astype(np.int64), C.indptr.astype(np.int64)
        del M, C
        valid = codes[(codes >= 0) & (codes < ngroups)]
        nper = np.bincount(valid, minlength=ngroups).astype(np.int64)

        def mem_mean_var():
            return _accel.col_mean_var(cdata, cptr, ncells, lognorm=True)

        def mem_markers():
            s, _, ne = _accel.col_sum_by_group(cdata, cptr, cind, ncells, ngenes, codes,
                                               ngroups, lognorm=True)
            return _accel.markers_one_vs_rest(s, ne, nper, ncells)

        cases = [
            ("col_mean_var", lambda t: kd.col_mean_var(X, lognorm=True, n_threads=t),
             mem_mean_var),
            ("markers_one_vs_rest",
             lambda t: kd.markers_one_vs_rest(X, codes, ngroups, lognorm=True, n_threads=t),
             mem_markers),
        ]
        with share_with_workers(), \
                LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                             memory_limit=limit, dashboard_address=None) as cluster, \
                Client(cluster) as client:
            for name, ours, peer in cases:
                client.restart()
                # Same numbers as in memory, before anything is timed.
                got, ref = ours(1), peer()
                for a, b in zip(got, ref):
                    np.testing.assert_allclose(a, b, rtol=1e-10, atol=1e-12)
                row = compare(name, f"korva.dask, Zarr, 2 workers x {limit}", ours,
                              "korva in memory", peer, threads=(1,), repeat=repeat,
                              size=size_text((ncells, ngenes)))
                peaks = worker_peaks_mib(client)
                row.notes.append("MiB ours is the client's; worker peak MiB: "
                                 + ", ".join(f"{p:.0f}" for p in peaks))
                print(f"  {name}: dask {row.ours_s[1]:.2f}s, in memory {row.peer_s:.2f}s; "
                      f"matrix {size / MiB:.1f} MiB = {size / (limit_bytes(limit)):.1f}x one "
                      f"worker's limit; worker peak resident "
                      + ", ".join(f"{p:.0f}" for p in peaks) + " MiB")
                rows_out.append(row)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return rows_out


def limit_bytes(limit: str) -> float:
    return float(limit.removesuffix("MiB")) * MiB
