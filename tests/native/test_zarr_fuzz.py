"""Damaged Zarr stores fed to the native reader: every byte of a chunk, a shard
or a metadata document may be cut, flipped or padded, and every metadata field
may hold a value of the wrong kind or size. The reader must either read a matrix
that is well formed or raise ZarrError; it must never crash, hang or read
outside a buffer (`make test-sanitize` runs these under AddressSanitizer)."""

import json
import shutil

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from korva import _native
from korva.io import open_zarr_matrix
from anndata_zarr import matrix, write_sparse

# (format, codec, shard size): chunks of 7 entries, so each array has many.
STORES = [
    (3, "zstd", 21),
    (3, "none", 14),
    (3, "blosc-lz4-shuffle", None),
    (3, "zstd-checksum", None),
    (2, "gzip", None),
    (2, "none", None),
    (2, "blosc-zstd-bitshuffle", None),
]
IDS = [f"v{f}-{c}-{'shard' if s else 'plain'}" for f, c, s in STORES]


@pytest.fixture(scope="module")
def originals(tmp_path_factory):
    """Each store of STORES written once by zarr-python; examples damage copies."""
    root = tmp_path_factory.mktemp("zarr-originals")
    out = {}
    for i, (fmt, codec, shards) in enumerate(STORES):
        X = matrix(23, 11, 0.35, np.float32 if i % 2 else np.float64, seed=i)
        out[IDS[i]] = write_sparse(root / f"{i}.zarr", X, fmt, codec, chunks=7, shards=shards)
    return out


def fresh_copy(src, tmp_path):
    """A copy of the store src for one example to damage (tmp_path is shared by
    the examples of a test, so an earlier example's copy is replaced)."""
    dst = tmp_path / "copy.zarr"
    shutil.rmtree(dst, ignore_errors=True)
    shutil.copytree(src, dst)
    return dst


def files_of(root):
    return sorted(p for p in root.rglob("*") if p.is_file())


HUGE = 10**7  # cells or genes past which results no longer fit comfortably


def read_everything(root):
    """Open the store and read it through every entry point; check what comes back."""
    m = open_zarr_matrix(root)
    nrows, ncols = m.shape
    major, minor = (nrows, ncols) if m.format == "csr" else (ncols, nrows)
    data, indices, indptr = m._h.read_block(0, major)
    assert indptr[0] == 0 and np.all(np.diff(indptr) >= 0)
    assert len(indices) == len(data) == indptr[-1] == m.nnz
    assert np.all((indices >= 0) & (indices < minor))
    if max(nrows, ncols) > HUGE:
        # A shape edited to billions of cells or genes is not malformed, only
        # large: per-gene results of that length need that much memory (the
        # kernels would zero tens of GiB), so the statistics are not run.
        return
    codes = (np.arange(nrows) % 3).astype(np.int32)
    for block_nnz in (1, 5, 1 << 20):
        m._h.gene_stats(codes, 3, lognorm=False, n_threads=2, block_nnz=block_nnz)
    m._h.mean_var(lognorm=True, n_threads=1, block_nnz=3)
    m._h.scan(2, 4)


def outcome(root):
    """'ok' when the damaged store reads as a well-formed matrix, else the error."""
    try:
        read_everything(root)
        return "ok"
    except _native.ZarrError as e:
        assert str(e), "an error must say what is wrong"
        return "error"


# The profile in conftest.py sets how many examples; a fresh copy per example
# makes the function-scoped tmp_path safe to share.
FUZZ = settings(suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])


@pytest.mark.parametrize("store", IDS)
@FUZZ
@given(data=st.data())
def test_damaged_bytes_never_crash(tmp_path, originals, store, data):
    dst = fresh_copy(originals[store], tmp_path)
    files = files_of(dst)
    victim = data.draw(st.sampled_from(files), label="file")
    raw = bytearray(victim.read_bytes())
    how = data.draw(st.sampled_from(["cut", "flip", "pad", "splice", "empty"]), label="how")
    if how == "cut" and raw:
        raw = raw[:data.draw(st.integers(0, len(raw) - 1), label="keep")]
    elif how == "flip" and raw:
        for _ in range(data.draw(st.integers(1, 4), label="flips")):
            at = data.draw(st.integers(0, len(raw) - 1), label="at")
            raw[at] ^= data.draw(st.integers(1, 255), label="xor")
    elif how == "pad":
        raw += data.draw(st.binary(min_size=1, max_size=64), label="tail")
    elif how == "splice" and raw:
        at = data.draw(st.integers(0, len(raw)), label="at")
        raw[at:at] = data.draw(st.binary(min_size=1, max_size=16), label="insert")
    elif how == "empty":
        raw = bytearray()
    victim.write_bytes(bytes(raw))
    outcome(dst)


# Values of the wrong kind or size for the metadata fields the reader uses.
ODD_VALUES = st.sampled_from([
    None, True, -1, 0, 1, 2**31, 2**63 - 1, 2**64, -2**63, 1.5, "", "x", [], [0], [-1],
    [0, 0], [2**62], [2**62, 2**62], {}, {"name": "zstd"}, [{"name": "bytes"}],
    "<f4", "<i8", ">f8", "|b1", "<f2", "float32", "int64", "complex64",
])


def metadata_files(root):
    return [p for p in files_of(root) if p.name in ("zarr.json", ".zarray", ".zattrs")
            and json.loads(p.read_text())]


def json_paths(doc, prefix=()):
    """Every (path, value) of a JSON document, containers included."""
    yield prefix, doc
    if isinstance(doc, dict):
        for k, v in doc.items():
            yield from json_paths(v, prefix + (k,))
    elif isinstance(doc, list):
        for i, v in enumerate(doc):
            yield from json_paths(v, prefix + (i,))


@pytest.mark.parametrize("store", IDS)
@FUZZ
@given(data=st.data())
def test_odd_metadata_values_never_crash(tmp_path, originals, store, data):
    dst = fresh_copy(originals[store], tmp_path)
    victim = data.draw(st.sampled_from(metadata_files(dst)), label="file")
    doc = json.loads(victim.read_text())
    paths = [p for p, _ in json_paths(doc) if p]
    path = data.draw(st.sampled_from(paths), label="field")
    value = data.draw(ODD_VALUES, label="value")
    parent = doc
    for k in path[:-1]:
        parent = parent[k]
    parent[path[-1]] = value
    victim.write_text(json.dumps(doc))
    outcome(dst)


@pytest.mark.parametrize("store", IDS)
def test_fuzzing_copies_start_from_readable_stores(originals, store):
    # The examples above start from these stores: each must read, so that a
    # damaged copy failing is the damage's doing.
    assert outcome(originals[store]) == "ok"


@pytest.mark.parametrize("store", ["v3-zstd-checksum-plain", "v3-zstd-shard"])
def test_checksummed_bytes_flipped_are_refused(tmp_path, originals, store):
    # zstd's frame checksum and the shard index's crc32c turn any flipped bit in
    # what they cover into an error, never a silently different value.
    dst = tmp_path / "copy.zarr"
    shutil.copytree(originals[store], dst)
    chunk = files_of(dst / "X" / "data" / "c")[0]
    raw = bytearray(chunk.read_bytes())
    # The last byte of a checksummed zstd frame is its checksum; of a shard, its
    # index's crc32c.
    raw[-1] ^= 0x10
    chunk.write_bytes(bytes(raw))
    with pytest.raises(_native.ZarrError, match=r"X/data/c/0"):
        read_everything(dst)
