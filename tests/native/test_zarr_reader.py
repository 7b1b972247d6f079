"""The native Zarr reader (korva._native, and korva.io's on-disk matrices over
it) against files written by zarr-python and anndata: every value equal to what
anndata reads, for formats 2 and 3, sharded and not, each codec; streaming
statistics equal to the in-memory kernels; damaged files raise errors that name
the key."""

import io
import json
import math
import os
import warnings

import anndata as ad
import numcodecs
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
import zarr
from zarr.codecs import BloscCodec, GzipCodec, ZstdCodec

import korva
from korva import _accel, _native
from korva.io import ProgressBar, ZarrCSCMatrix, ZarrCSRMatrix, open_zarr_matrix
from anndata_zarr import CASES, anndata_reads, matrix, write_sparse, write_with_anndata
from sparse_data import AWKWARD_VALUES, awkward_csc, random_csc, random_csr


def assert_same_matrix(got, want):
    major = want.shape[0] if want.format == "csr" else want.shape[1]
    data, indices, indptr = got._h.read_block(0, major)
    np.testing.assert_array_equal(indptr, want.indptr)
    np.testing.assert_array_equal(indices, want.indices)
    assert data.dtype == want.data.dtype
    np.testing.assert_array_equal(data, want.data)


@pytest.mark.parametrize("zarr_format,codec,shards", CASES,
                         ids=[f"v{f}-{c}-{'shard' if s else 'plain'}" for f, c, s in CASES])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_every_value_as_anndata_reads_it(tmp_path, zarr_format, codec, shards, dtype):
    # Chunks of 13 and shards of 39 both end part-way through the stored entries.
    X = matrix(31, 17, 0.2, dtype, seed=zarr_format)
    path = write_sparse(tmp_path / "m.zarr", X, zarr_format, codec, shards=shards)
    want = anndata_reads(path)
    m = open_zarr_matrix(path)
    assert isinstance(m, ZarrCSRMatrix) and m.shape == X.shape and m.dtype == dtype
    assert m.nnz == X.nnz and m.nnz % 13 != 0
    assert_same_matrix(m, want)
    # Blocks that start and end inside chunks, and an empty block.
    for a, b in [(0, 1), (3, 17), (30, 31), (7, 7)]:
        data, indices, indptr = m._h.read_block(a, b)
        part = want[a:b]
        np.testing.assert_array_equal(data, part.data)
        np.testing.assert_array_equal(indices, part.indices)
        np.testing.assert_array_equal(indptr, part.indptr)


@pytest.mark.parametrize("zarr_format", [2, 3])
def test_arrays_match_zarr_python_int64_indices_and_csc(tmp_path, zarr_format):
    X = matrix(40, 23, 0.3, np.float64, seed=5, fmt="csc")
    path = write_sparse(tmp_path / "m.zarr", X, zarr_format, "gzip", chunks=10,
                        index_dtype=np.int64)
    m = open_zarr_matrix(path)
    assert isinstance(m, ZarrCSCMatrix)
    assert_same_matrix(m, anndata_reads(path))
    for name in ("data", "indices", "indptr"):
        np.testing.assert_array_equal(_native.read_array(str(path), f"X/{name}"),
                                      zarr.open_array(path / "X" / name, mode="r")[:])


@pytest.mark.parametrize("zarr_format,shards", [(2, None), (3, None), (3, 30)])
def test_empty_chunks_and_matrix_without_values(tmp_path, zarr_format, shards):
    # Stored zeros fill whole chunks, which zarr-python does not write.
    X = matrix(30, 12, 0.4, np.float32, seed=3)
    X.data[:25] = 0.0
    path = write_sparse(tmp_path / "z.zarr", X, zarr_format, "zstd", chunks=10, shards=shards)
    # The test needs chunk 0 absent: no file, or an empty shard index entry.
    if shards is None:
        assert not (path / "X" / "data" / ("c/0" if zarr_format == 3 else "0")).exists()
    else:
        shard = (path / "X" / "data" / "c" / "0").read_bytes()
        assert shard[-(16 * 3 + 4):-(16 * 2 + 4)] == b"\xff" * 16
    assert_same_matrix(open_zarr_matrix(path), anndata_reads(path))

    empty = sp.csr_matrix((5, 4), dtype=np.float64)
    path = write_sparse(tmp_path / "e.zarr", empty, zarr_format, "zstd", chunks=4,
                        shards=8 if shards else None)
    m = open_zarr_matrix(path)
    assert m.nnz == 0 and m.shape == (5, 4)
    mean, var, nnz = m.mean_var()
    np.testing.assert_array_equal(mean, np.zeros(4))
    np.testing.assert_array_equal(var, np.zeros(4))
    np.testing.assert_array_equal(nnz, np.zeros(4))


@pytest.mark.parametrize("zarr_format", [2, 3])
def test_read_zarr_from_anndata_writer(tmp_path, zarr_format):
    X = matrix(60, 25, 0.2, np.float32, seed=11)
    obs = pd.DataFrame({"cluster": pd.Categorical(np.arange(60) % 4).astype(str),
                        "depth": np.arange(60.0)}, index=[f"c{i}" for i in range(60)])
    var = pd.DataFrame({"name": [f"g{j}" for j in range(25)]}, index=[f"g{j}" for j in range(25)])
    a = ad.AnnData(X=X, obs=obs, var=var, obsm={"X_umap": np.ones((60, 2))})
    write_with_anndata(a, tmp_path / "a.zarr", zarr_format)
    assert (tmp_path / "a.zarr" / ("zarr.json" if zarr_format == 3 else ".zgroup")).exists()
    assert korva.read_zarr is korva.io.read_zarr
    b = korva.read_zarr(tmp_path / "a.zarr")
    with warnings.catch_warnings():  # older zarr: consolidated metadata in format 3
        warnings.filterwarnings("ignore", message="Consolidated metadata")
        ref = ad.read_zarr(tmp_path / "a.zarr")
    assert isinstance(b.X, ZarrCSRMatrix)
    pd.testing.assert_frame_equal(b.obs, ref.obs)
    pd.testing.assert_frame_equal(b.var, ref.var)
    np.testing.assert_array_equal(b.obsm["X_umap"], ref.obsm["X_umap"])
    assert (b.X.to_memory() != ref.X).nnz == 0
    assert (b.X[5:9] != ref.X[5:9]).nnz == 0
    assert (b.X[[3, 1, 40], 2:10] != ref.X[[3, 1, 40], 2:10]).nnz == 0


# ---------------------------------------------------------------------------
# Streaming statistics against the in-memory kernels


@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("lognorm", [False, True])
def test_streamed_statistics_equal_in_memory(tmp_path, fmt, dtype, lognorm):
    X = matrix(257, 41, 0.15, dtype, seed=17, fmt=fmt)
    path = write_sparse(tmp_path / "m.zarr", X, 3, "blosc-lz4-shuffle", chunks=50, shards=200)
    m = open_zarr_matrix(path)
    C = X.tocsc()
    C.sort_indices()
    mean0, var0, nnz0 = _accel.col_mean_var(C.data, C.indptr, C.shape[0], lognorm=lognorm)
    codes = (np.arange(257) * 7 % 6 - 1).astype(np.int32)
    ref = _accel.col_sum_by_group(C.data, C.indptr, C.indices, 257, 41, codes, 5,
                                  lognorm=lognorm)
    dense = np.log1p(X.toarray().astype(np.float64)) if lognorm else X.toarray().astype(np.float64)
    runs = []
    for block_nnz in (1, 97, 1 << 30):
        for n_threads in (1, 2, 3):
            mean, var, nnz = m.mean_var(lognorm, n_threads, block_nnz=block_nnz)
            groups = m.sum_by_group(codes, 5, lognorm, n_threads, block_nnz=block_nnz)
            np.testing.assert_array_equal(mean, mean0)  # same additions, same order
            np.testing.assert_array_equal(nnz, nnz0)
            if fmt == "csc":
                np.testing.assert_array_equal(var, var0)
            else:
                assert np.all(np.abs(var - var0) <= 1e-12 * (var0 + mean0 ** 2))
            for got, want in zip(groups, ref):
                np.testing.assert_array_equal(got, want)
            both = m.gene_stats(codes, 5, lognorm, n_threads, block_nnz=block_nnz)
            for got, want in zip(both, (mean, var, nnz, *groups)):
                np.testing.assert_array_equal(got, want)
            runs.append((mean, var, *groups))
    for run in runs[1:]:  # every block size and thread count: the same bits
        for a, b in zip(run[:1] + run[2:], runs[0][:1] + runs[0][2:]):
            np.testing.assert_array_equal(a, b)
    np.testing.assert_allclose(mean0, dense.mean(0), rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(var0, dense.var(0, ddof=1), rtol=1e-10, atol=1e-15)
    for g in range(5):
        np.testing.assert_allclose(ref[0][g], dense[codes == g].sum(0), rtol=1e-12)


def block_plan(indptr, block_nnz):
    """Block boundaries as the stream draws them: consecutive rows up to
    block_nnz stored entries, at least one row each."""
    bounds, i, major = [0], 0, len(indptr) - 1
    while i < major:
        j = i + 1
        while j < major and indptr[j + 1] - indptr[i] <= block_nnz:
            j += 1
        bounds.append(j)
        i = j
    return np.array(bounds)


def library_log1p(v):
    """The C library's log1p of each float64 value (math.log1p calls it; it
    refuses -1 and below, where the library gives -inf and NaN)."""
    return np.array([-np.inf if x == -1 else np.nan if x < -1 else math.log1p(x) for x in v])


def fold_by_blocks(X, codes, ngroups, lognorm, block_nnz):
    """(mean, var, nnz, sum, sumsq, n_expr) of a CSR matrix folded one block
    at a time in block order, as the stream defines them: every gene's sums
    add its values in row order (np.add.at adds in entry order), and the
    variance merges each block's sum of squared deviations about the block's
    own mean into the rows before it (Chan et al.)."""
    nrows, ncols = X.shape
    vals = X.data.astype(np.float64)
    if lognorm:
        vals = library_log1p(vals)
    total, var, before = np.zeros(ncols), np.zeros(ncols), np.zeros(ncols)
    nnz = np.zeros(ncols, np.int64)
    sums, sumsq, n_expr = (np.zeros((ngroups, ncols)) for _ in range(3))
    row_of = np.repeat(np.arange(nrows), np.diff(X.indptr))
    bounds = block_plan(X.indptr, block_nnz)
    with np.errstate(all="ignore"):  # inf and NaN among the values are part of the case
        for a, e in zip(bounds[:-1], bounds[1:]):
            k = slice(X.indptr[a], X.indptr[e])
            j, v = X.indices[k], vals[k]
            r, na = float(e - a), float(a)
            nt = na + r
            np.add.at(total, j, v)
            bsum, bnnz, bm2 = np.zeros(ncols), np.zeros(ncols), np.zeros(ncols)
            np.add.at(bsum, j, v)
            np.add.at(bnnz, j, 1.0)
            mb = bsum / r
            d = v - mb[j]
            np.add.at(bm2, j, d * d)
            block_m2 = bm2 + (mb * mb) * (r - bnnz)
            if a == 0:
                var = block_m2
            else:
                delta = mb - before
                var = var + block_m2 + (delta * delta) * (na * r / nt)
            nnz += bnnz.astype(np.int64)
            before = total / nt
            g = codes[row_of[k]]
            ok = (g >= 0) & (g < ngroups)
            np.add.at(sums, (g[ok], j[ok]), v[ok])
            np.add.at(sumsq, (g[ok], j[ok]), v[ok] * v[ok])
            np.add.at(n_expr, (g[ok], j[ok]), 1.0)
        var = var / (nrows - 1) if nrows > 1 else np.zeros(ncols)
        return total / nrows, var, nnz, sums, sumsq, n_expr


def assert_same_bits(got, want):
    """Equal bit for bit (so 0.0 is not -0.0); a NaN only where the other has one,
    whatever its sign (which NaN an addition of two keeps is the compiler's choice)."""
    assert got.dtype == want.dtype and got.shape == want.shape
    nan = np.isnan(got) if got.dtype.kind == "f" else np.zeros(got.shape, bool)
    np.testing.assert_array_equal(nan, np.isnan(want) if want.dtype.kind == "f" else nan)
    np.testing.assert_array_equal(got[~nan].view(np.uint8), want[~nan].view(np.uint8))


def awkward_csr(dtype):
    """Counts with the values a log1p table could get wrong (AWKWARD_VALUES),
    genes out of order inside rows, empty rows and genes side by side."""
    data, indices, indptr = awkward_csc(60, 45, seed=3, values=AWKWARD_VALUES)  # as CSR: 45 x 60
    with np.errstate(over="ignore"):  # 1e300 is inf in float32
        data = data.astype(dtype)
    return sp.csr_matrix((data, indices, indptr), shape=(45, 60))


def empty_rows_csr(dtype):
    """Stored rows between long runs of empty ones: whole blocks hold nothing."""
    X = matrix(40, 17, 0.3, dtype, seed=23)
    rows = [X[i] if i % 4 == 0 else sp.csr_matrix((25, 17), dtype=dtype) for i in range(40)]
    return sp.vstack(rows, format="csr")


FOLD_CASES = {
    "float32 unsorted with duplicates": lambda: sp.csr_matrix(
        random_csr(83, 29, 0.25, np.float32, seed=31, unsorted=True, duplicates=True)[:3],
        shape=(83, 29)),
    "float64": lambda: matrix(120, 23, 0.2, np.float64, seed=32),
    "awkward values float64": lambda: awkward_csr(np.float64),
    "awkward values float32": lambda: awkward_csr(np.float32),
    "empty rows and blocks": lambda: empty_rows_csr(np.float32),
    "no stored values": lambda: sp.csr_matrix((30, 6), dtype=np.float64),
}


@pytest.mark.parametrize("case", FOLD_CASES.values(), ids=FOLD_CASES.keys())
@pytest.mark.parametrize("lognorm", [False, True])
def test_streamed_csr_statistics_are_the_block_fold_bit_for_bit(tmp_path, case, lognorm):
    X = case()
    path = write_sparse(tmp_path / "m.zarr", X, 3, "zstd", chunks=31)
    m = open_zarr_matrix(path)
    codes = (np.arange(X.shape[0]) * 5 % 8 - 1).astype(np.int32)  # -1 and 6: no group
    for block_nnz in (1, 7, 97, 1 << 30):
        want = fold_by_blocks(X, codes, 6, lognorm, block_nnz)
        for n_threads in (1, 2, 3, 4):
            got = m.gene_stats(codes, 6, lognorm, n_threads, block_nnz=block_nnz)
            for g, w in zip(got, want):
                assert_same_bits(g, w)
            for g, w in zip(m.mean_var(lognorm, n_threads, block_nnz=block_nnz), want[:3]):
                assert_same_bits(g, w)
            for g, w in zip(m.sum_by_group(codes, 6, lognorm, n_threads, block_nnz=block_nnz),
                            want[3:]):
                assert_same_bits(g, w)


def threads_running():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("n_threads", [1, 2, 3, 4])
def test_damaged_chunk_midway_raises_and_leaves_no_worker(tmp_path, n_threads):
    X = matrix(400, 20, 0.3, np.float64, seed=5)
    root = write_sparse(tmp_path / "m.zarr", X, 3, "zstd", chunks=64)
    p = root / "X" / "data" / "c" / "20"
    intact = p.read_bytes()
    p.write_bytes(intact[: len(intact) // 2])
    m = open_zarr_matrix(root)
    codes = np.zeros(400, np.int32)
    before = threads_running()
    calls = (lambda **kw: m.mean_var(True, **kw),
             lambda **kw: m.sum_by_group(codes, 1, True, **kw),
             lambda **kw: m.gene_stats(codes, 1, False, **kw))
    for call in calls:
        seen = []
        with pytest.raises(_native.ZarrError, match=r'read_chunk: "X/data/c/20"'):
            call(n_threads=n_threads, block_nnz=30, progress=lambda d, t: seen.append(d))
        assert threads_running() == before
        assert seen == list(range(1, len(seen) + 1)) and len(seen) < X.nnz // 30
    # Workers do not wait for progress to be reported, so they may reach the
    # damaged chunk before block 2 is reported: the interrupt reads an intact file.
    p.write_bytes(intact)
    def stop(done, total):
        if done == 2:
            raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        m.mean_var(n_threads=n_threads, block_nnz=5, progress=stop)
    assert threads_running() == before


def test_block_buffers_bounded_while_the_matrix_is_larger(tmp_path):
    X = matrix(12000, 60, 0.25, np.float32, seed=2)
    path = write_sparse(tmp_path / "m.zarr", X, 3, "zstd", chunks=4096)
    m = open_zarr_matrix(path)
    block_nnz, n_threads = 600, 2
    bounds = block_plan(X.indptr, block_nnz)
    most_nnz = np.diff(X.indptr[bounds]).max()
    most_rows = np.diff(bounds).max()
    # Each worker reads a block into its own buffer (float32 value and int64
    # index per entry, an offset per row, four counts per gene range); each of
    # the n_threads + 1 ring slots holds a block split by gene range (16 bytes
    # per entry, an offset per range, a float64 sum and count per gene).
    # Ranges never outnumber genes.
    worker = most_nnz * 12 + (most_rows + 1) * 8 + 4 * 60 * 8
    slot = most_nnz * 16 + 61 * 8 + 2 * 60 * 8
    # Each worker also keeps a chunk's encoded bytes (at most zstd's bound) and
    # two decoded buffers; the two chunk caches (indices, data) each hold at
    # most n_threads + 1 decoded chunks, one more being decoded and one more
    # being copied out per worker, and two spare buffers.
    chunk = 4096 * 4  # float32 values, int32 indices
    scratch = chunk + chunk // 256 + 64 + 2 * chunk
    cache = 2 * (n_threads + 1 + 2 * n_threads + 2) * chunk
    limit = n_threads * (worker + scratch) + (n_threads + 1) * slot + cache
    assert X.nnz * 12 > 4 * limit
    *_, peak, _ = m._h.mean_var(False, n_threads, block_nnz, None)
    assert 0 < peak <= limit
    *_, peak, _ = m._h.sum_by_group(np.zeros(12000, np.int32), 1, False, n_threads, block_nnz,
                                    None)
    assert 0 < peak <= limit


def test_progress_bar_counts_blocks(tmp_path):
    X = matrix(100, 10, 0.3, np.float64, seed=4)
    path = write_sparse(tmp_path / "m.zarr", X, 2, "zstd", chunks=16)
    m = open_zarr_matrix(path)
    seen = []
    m.mean_var(progress=lambda d, t: seen.append((d, t)), block_nnz=40)
    total = seen[-1][1]
    assert total >= X.nnz // 40 and seen == [(i, total) for i in range(1, total + 1)]
    out = io.StringIO()
    m.mean_var(progress=ProgressBar("mv", stream=out, width=10), block_nnz=1 << 20)
    assert out.getvalue() == "\rmv [##########] 1/1 blocks\n"

    def stop(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.mean_var(progress=stop, block_nnz=40)


def test_argument_errors(tmp_path):
    X = matrix(10, 4, 0.5, np.float64, seed=1)
    m = open_zarr_matrix(write_sparse(tmp_path / "m.zarr", X, 3))
    with pytest.raises(RuntimeError, match="codes must be a 1-D integer array with one code per cell"):
        m.sum_by_group(np.zeros(9, np.int32), 2)
    with pytest.raises(RuntimeError, match="ngroups = -1 must not be negative"):
        m.sum_by_group(np.zeros(10, np.int32), -1)
    with pytest.raises(RuntimeError, match="block_nnz = 0 must be positive"):
        m.mean_var(block_nnz=0)
    with pytest.raises(RuntimeError, match="progress must be callable"):
        m.mean_var(progress=3)
    with pytest.raises(FileNotFoundError, match="no Zarr store"):
        open_zarr_matrix(tmp_path / "absent.zarr")


# ---------------------------------------------------------------------------
# Unsupported and damaged files


def rewrite_json(path, patch):
    doc = json.loads(path.read_text())
    patch(doc)
    path.write_text(json.dumps(doc))


def break_big_endian_v3(root):
    rewrite_json(root / "X" / "data" / "zarr.json",
                 lambda d: d["codecs"][0]["configuration"].update(endian="big"))


def break_big_endian_v2(root):
    rewrite_json(root / "X" / "data" / ".zarray", lambda d: d.update(dtype=">f8"))


def break_codec_v2(root):
    rewrite_json(root / "X" / "indices" / ".zarray",
                 lambda d: d.update(compressor={"id": "lz4", "acceleration": 1}))


def break_filter_v2(root):
    rewrite_json(root / "X" / "data" / ".zarray",
                 lambda d: d.update(filters=[{"id": "delta", "dtype": "<f8"}]))


def break_codec_v3(root):
    rewrite_json(root / "X" / "indptr" / "zarr.json",
                 lambda d: d["codecs"].append({"name": "lz4"}))


def truncate_chunk(root):
    p = root / "X" / "data" / "c" / "1"
    p.write_bytes(p.read_bytes()[:-5])


def decreasing_offsets(root):
    arr = zarr.open_array(root / "X" / "indptr", mode="r+")
    arr[4] = arr[3] - 1


def attrs_v3(root):
    rewrite_json(root / "X" / "zarr.json",
                 lambda d: d["attributes"].update({"encoding-type": "dataframe"}))


def huge_shape_v3(root):
    # One more offset than rows is past int64 here: the count must not overflow.
    rewrite_json(root / "X" / "zarr.json",
                 lambda d: d["attributes"].update({"shape": [2**63 - 1, 10]}))


BREAKS = [
    (3, break_big_endian_v3, "X/data/zarr.json", "big-endian"),
    (2, break_big_endian_v2, "X/data/.zarray", "big-endian dtype \">f8\""),
    (2, break_codec_v2, "X/indices/.zarray", "unsupported compressor \"lz4\""),
    (2, break_filter_v2, "X/data/.zarray", "unsupported filter \"delta\""),
    (3, break_codec_v3, "X/indptr/zarr.json", "unsupported codec \"lz4\""),
    (3, decreasing_offsets, "X/indptr", "decreases"),
    (3, attrs_v3, "\"X\"", "encoding-type \"dataframe\""),
    (3, huge_shape_v3, "X/indptr", "expected 9223372036854775808 for shape"),
]


@pytest.mark.parametrize("zarr_format,damage,key,what", BREAKS,
                         ids=[b[1].__name__ for b in BREAKS])
def test_unsupported_or_damaged_metadata_names_the_key(tmp_path, zarr_format, damage, key, what):
    X = matrix(30, 10, 0.3, np.float64, seed=8)
    root = write_sparse(tmp_path / "m.zarr", X, zarr_format, "zstd", chunks=13)
    damage(root)
    with pytest.raises(_native.ZarrError) as e:
        open_zarr_matrix(root).mean_var()
    assert key in str(e.value) and what in str(e.value)
    assert isinstance(e.value, ValueError)


@pytest.mark.parametrize("codec", ["zstd", "gzip", "blosc-lz4-shuffle", "none"])
def test_truncated_chunk_names_its_key(tmp_path, codec):
    X = matrix(40, 10, 0.3, np.float64, seed=9)
    root = write_sparse(tmp_path / "m.zarr", X, 3, codec, chunks=20)
    truncate_chunk(root)
    m = open_zarr_matrix(root)
    for call in (m.mean_var, m.to_memory):
        with pytest.raises(_native.ZarrError, match=r'read_chunk: "X/data/c/1"'):
            call()


def test_corrupt_shard_index(tmp_path):
    X = matrix(40, 10, 0.3, np.float32, seed=10)
    root = write_sparse(tmp_path / "m.zarr", X, 3, "zstd", chunks=10, shards=40)
    shard = root / "X" / "indices" / "c" / "0"
    raw = bytearray(shard.read_bytes())
    # Entry 2's offset points past the end; the crc32c after the index is
    # recomputed by zarr-python's rules, so only the bounds check can catch it.
    index = raw[-(16 * 4 + 4):-4]
    index[32:40] = (len(raw) + 100).to_bytes(8, "little")
    crc = numcodecs.CRC32C()
    new_index = bytes(crc.encode(bytes(index)))
    shard.write_bytes(bytes(raw[:-(16 * 4 + 4)]) + new_index)
    with pytest.raises(_native.ZarrError, match=r'"X/indices/c/0".*entry 2.*past the end'):
        open_zarr_matrix(root).mean_var()
    # A flipped bit without a new checksum: the checksum catches it.
    raw[-20] ^= 1
    shard.write_bytes(bytes(raw))
    with pytest.raises(_native.ZarrError, match=r'"X/indices/c/0".*crc32c'):
        open_zarr_matrix(root).mean_var()
