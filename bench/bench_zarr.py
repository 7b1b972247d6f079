"""Streaming statistics straight from anndata's Zarr files (korva.io) against
the Dask routes a user has today, on files anndata writes.

The matrix (negative-binomial counts, CSR, float32 values) is generated and
written in row blocks with anndata's own writer (``write_elem`` for the first
block, ``sparse_dataset(...).append`` for the rest), so the writer never holds it
whole: once in Zarr format 3 with zstd (anndata's default sharding), once in
format 2 with Blosc (lz4, byte shuffle). On each file, the same statistics:
per-gene mean and variance of log1p counts plus per-group sums of log1p counts.

- ours: ``X.gene_stats`` (one pass, blocks of ``BLOCK_NNZ`` stored entries,
  2 workers that both read blocks and fold them by gene range);
- anndata's lazy reader (``read_elem_lazy``, Dask) + fast_array_utils'
  ``mean_var`` + a one-hot product per chunk for the group sums, threaded
  scheduler with 2 threads;
- korva.dask on the same lazy Dask array, same scheduler;
- for reference, in the notes: reading and decoding the file's blocks alone
  (the native reader's ``scan``), no statistics.

The routes alternate, round after round (medians); each call's time and the
growth of the resident set while it runs come from common.measured.
"""

from __future__ import annotations

import os
import shutil
import statistics
import tempfile
import time

import numpy as np

from common import Comparison, measured, size_text

MiB = 2**20
BLOCK_NNZ = 1 << 22  # stored entries per block (48 MiB of float32 values + int64 indices)
CHUNK = 1 << 20      # elements per Zarr chunk of data/indices


def generate_blocks(ncells, ngenes, density, rows_per_block, seed=0):
    """Row blocks of a CSR count matrix: sorted, distinct genes per cell (geometric
    gaps), negative-binomial values >= 1."""
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    mu = rng.lognormal(0.0, 1.0, ngenes)
    width = int(ngenes * density * 2) + 16
    for start in range(0, ncells, rows_per_block):
        n = min(rows_per_block, ncells - start)
        cols = np.cumsum(rng.geometric(density, (n, width)), axis=1) - 1
        keep = cols < ngenes
        counts = keep.sum(axis=1)
        idx = cols[keep].astype(np.int32)
        vals = np.maximum(rng.negative_binomial(2, 2 / (2 + mu[idx])), 1).astype(np.float32)
        indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
        yield sp.csr_matrix((vals, idx, indptr), shape=(n, ngenes))


def write_file(path, zarr_format, ncells, ngenes, density, rows_per_block, codes):
    import anndata as ad
    import numcodecs
    import pandas as pd
    import zarr
    from zarr.codecs import ZstdCodec

    if zarr_format == 3:
        kwargs = {"compressors": ZstdCodec(level=3), "chunks": (CHUNK,)}
    else:
        kwargs = {"compressors": numcodecs.Blosc(cname="lz4", clevel=5,
                                                 shuffle=numcodecs.Blosc.SHUFFLE),
                  "chunks": (CHUNK,)}
    g = zarr.open_group(str(path), mode="w", zarr_format=zarr_format)
    ds = None
    for block in generate_blocks(ncells, ngenes, density, rows_per_block):
        if ds is None:
            ad.io.write_elem(g, "X", block, dataset_kwargs=kwargs)
            ds = ad.io.sparse_dataset(g["X"])
        else:
            ds.append(block)
    obs = pd.DataFrame({"group": pd.Categorical(codes.astype(str))},
                       index=[f"c{i}" for i in range(ncells)])
    ad.io.write_elem(g, "obs", obs)
    ad.io.write_elem(g, "var", pd.DataFrame(index=[f"g{j}" for j in range(ngenes)]))
    ad.io.write_elem(g, "obsm", {})
    return ds.shape, g["X"]["data"].shape[0]


def dir_bytes(path) -> int:
    return sum(f.stat().st_size for f in os.scandir(path) if f.is_file()) + sum(
        dir_bytes(d.path) for d in os.scandir(path) if d.is_dir())


# --- the routes --------------------------------------------------------------

def ours(path, codes, ngroups):
    from korva.io import open_zarr_matrix

    X = open_zarr_matrix(path)
    return X.gene_stats(codes, ngroups, lognorm=True, n_threads=2, block_nnz=BLOCK_NNZ)


def scan(path):
    from korva import _native

    return _native.ZarrSparse(str(path), "X").scan(n_threads=2, block_nnz=BLOCK_NNZ)


def lazy_X(path, rows_per_chunk):
    import anndata as ad
    import zarr

    g = zarr.open_group(str(path), mode="r")
    return ad.experimental.read_elem_lazy(g["X"], chunks=(rows_per_chunk, -1))


def _onehot_sum(block, codes, ngroups):
    import scipy.sparse as sp

    n = block.shape[0]
    keep = (codes >= 0) & (codes < ngroups)
    H = sp.csr_matrix((np.ones(int(keep.sum())), (codes[keep], np.flatnonzero(keep))),
                      shape=(ngroups, n))
    return np.asarray((H @ block).todense())


def anndata_fau(path, codes, ngroups, rows_per_chunk):
    import dask
    import dask.array as da
    from fast_array_utils import stats

    X = lazy_X(path, rows_per_chunk).map_blocks(lambda b: b.log1p(), dtype=np.float32)
    mean, var = stats.mean_var(X, axis=0, correction=1)
    bounds = np.cumsum((0,) + X.chunks[0])
    parts = [dask.delayed(_onehot_sum)(blk, codes[a:b], ngroups)
             for blk, a, b in zip(X.to_delayed().ravel(), bounds[:-1], bounds[1:])]
    sums = da.from_delayed(dask.delayed(sum)(parts), shape=(ngroups, X.shape[1]), dtype=float)
    with dask.config.set(scheduler="threads", num_workers=2):
        return dask.compute(mean, var, sums)


def korva_dask(path, codes, ngroups, rows_per_chunk):
    import dask

    from korva import dask as kd

    X = lazy_X(path, rows_per_chunk)
    mv = kd.col_mean_var(X, lognorm=True, compute=False)
    gs = kd.col_sum_by_group(X, codes, ngroups, lognorm=True, compute=False)
    with dask.config.set(scheduler="threads", num_workers=2):
        return dask.compute(mv, gs)


def run(smoke: bool = False):
    try:
        import anndata  # noqa: F401
        import dask  # noqa: F401
        import fast_array_utils  # noqa: F401
    except ImportError as e:
        print(f"bench_zarr: {e.name} not installed (pip install 'korva[bench,dask]'); skipped")
        return []

    if smoke:
        ncells, ngenes, density, write_rows, chunk_rows, repeat = 5_000, 500, 0.025, 1_000, 1_000, 1
    else:
        # 125 million stored values, 1 GB as CSR in memory: streamed in 30 blocks,
        # and written and read in minutes (a million cells took a quarter hour).
        ncells, ngenes, density, write_rows, chunk_rows, repeat = \
            250_000, 20_000, 0.025, 20_000, 10_000, 3
    # A shorter full-size run (same genes and density, fewer cells) for a quick look.
    ncells = int(os.environ.get("KORVA_BENCH_ZARR_CELLS", ncells))
    ngroups = 20
    codes = np.random.default_rng(1).integers(0, ngroups, ncells).astype(np.int32)
    tmp = tempfile.mkdtemp(prefix="korva-bench-zarr-")
    rows = []
    try:
        for zarr_format, label in ((3, "v3 zstd, sharded"), (2, "v2 blosc lz4")):
            path = f"{tmp}/m{zarr_format}.zarr"
            t0 = time.perf_counter()
            shape, nnz = write_file(path, zarr_format, ncells, ngenes, density, write_rows, codes)
            print(f"  {label}: {shape[0]} x {shape[1]}, {nnz} stored, "
                  f"{dir_bytes(path) / MiB:.0f} MiB on disk, written by anndata in "
                  f"{time.perf_counter() - t0:.0f} s", flush=True)

            # Same numbers before anything is timed.
            got = ours(path, codes, ngroups)
            ref_mean, ref_var, ref_sums = anndata_fau(path, codes, ngroups, chunk_rows)
            np.testing.assert_allclose(got[0], ref_mean, rtol=1e-5)
            np.testing.assert_allclose(got[1], ref_var, rtol=1e-4)
            np.testing.assert_allclose(got[3], ref_sums, rtol=1e-5)

            # Interleaved, medians; the memory of each route from its last round.
            routes = {"ours": lambda: ours(path, codes, ngroups),
                      "fau": lambda: anndata_fau(path, codes, ngroups, chunk_rows),
                      "kdask": lambda: korva_dask(path, codes, ngroups, chunk_rows),
                      "scan": lambda: scan(path)}
            t = {k: [] for k in routes}
            mib = {}
            for _ in range(repeat):
                for k, fn in routes.items():
                    seconds, mib[k] = measured(fn)
                    t[k].append(seconds)
            med = {k: statistics.median(v) for k, v in t.items()}
            case = f"{label}, log1p mean/var + {ngroups} group sums"
            note = (f"{label}: blocks of {BLOCK_NNZ} stored entries; read+decode alone "
                    f"{med['scan']:.2f} s, ours / that = {med['ours'] / med['scan']:.2f}")
            print(f"  {note}; ours {med['ours']:.2f} s, anndata+fau {med['fau']:.2f} s "
                  f"(x{med['fau'] / med['ours']:.1f}), korva.dask {med['kdask']:.2f} s "
                  f"(x{med['kdask'] / med['ours']:.1f})", flush=True)
            for peer, k, notes in (("anndata lazy + fau (2 thr)", "fau", [note]),
                                   ("korva.dask on anndata lazy (2 thr)", "kdask", [])):
                rows.append(Comparison("zarr gene_stats", case, peer, {2: med["ours"]},
                                       med[k], mib["ours"], mib[k], notes,
                                       size=size_text(shape)))
            shutil.rmtree(path, ignore_errors=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return rows
