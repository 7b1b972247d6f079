"""The C++ directory store (zarr::DirectoryStore) against zarr-python.

zarr-python writes Zarr hierarchies (format 3 with a sharded array, format 2
with both chunk key separators) to a temporary folder; the C++ store, driven
through the zarr_store_tool program, must list the same keys as zarr-python's
own LocalStore and return byte-identical values, slices and suffixes.
"""

import asyncio
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
import zarr
from zarr.abc.store import RangeByteRequest, SuffixByteRequest
from zarr.core.buffer import default_buffer_prototype
from zarr.storage import LocalStore

REPO = Path(__file__).resolve().parents[2]
TOOL = Path(
    os.environ.get("KORVA_ZARR_STORE_TOOL", REPO / "build" / "cpp" / "tests" / "cpp" / "zarr_store_tool")
)


@pytest.fixture(scope="module")
def tool():
    if not (TOOL.is_file() and os.access(TOOL, os.X_OK)):
        pytest.fail(
            f"the C++ store tool is missing: {TOOL} does not exist. Build it with "
            "`make test-cpp` (make test and make test-python build it first), or point "
            "KORVA_ZARR_STORE_TOOL at it."
        )

    def run(*args, status=0):
        proc = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True)
        assert proc.returncode == status, (args, proc.returncode, proc.stderr)
        return proc.stdout, proc.stderr

    return run


# --- hierarchies written by zarr-python --------------------------------------


def _fill(arr, seed):
    rng = np.random.default_rng(seed)
    arr[...] = rng.integers(0, 1000, size=arr.shape).astype(arr.dtype)


def write_format3(root):
    g = zarr.open_group(root, mode="w", zarr_format=3, attributes={"title": "cells"})
    counts = g.create_array("counts", shape=(9, 7), chunks=(4, 3), dtype="int32")
    _fill(counts, 1)
    emb = g.create_array("obsm/emb", shape=(10, 6), chunks=(2, 2), shards=(4, 6), dtype="float64")
    _fill(emb, 2)
    sparse = g.create_array("obsm/partly", shape=(12,), chunks=(4,), dtype="uint8", fill_value=0)
    sparse[4:8] = 7  # chunks 0 and 2 stay unwritten
    g.create_group("uns/empty")


def write_format2(root):
    g = zarr.open_group(root, mode="w", zarr_format=2, attributes={"title": "cells"})
    dotted = g.create_array("counts", shape=(9, 7), chunks=(4, 3), dtype="float32")
    _fill(dotted, 3)
    slashed = g.create_array(
        "layers/raw",
        shape=(6, 5),
        chunks=(3, 2),
        dtype="int64",
        chunk_key_encoding={"name": "v2", "separator": "/"},
    )
    _fill(slashed, 4)


@pytest.fixture(scope="module", params=[3, 2], ids=["format3", "format2"])
def hierarchy(request, tmp_path_factory):
    root = tmp_path_factory.mktemp(f"zarr_v{request.param}") / "store.zarr"
    (write_format3 if request.param == 3 else write_format2)(str(root))
    return root


# --- zarr-python's own view of the folder -----------------------------------


class ZarrView:
    """Synchronous access to zarr-python's LocalStore over one folder."""

    def __init__(self, root):
        self.root = root

    def _run(self, fn):
        async def go():
            store = await LocalStore.open(str(self.root), read_only=True)
            return await fn(store)

        return asyncio.run(go())

    def list(self):
        return self._run(lambda s: _collect(s.list()))

    def list_prefix(self, prefix):
        return self._run(lambda s: _collect(s.list_prefix(prefix)))

    def list_dir(self, prefix):
        return self._run(lambda s: _collect(s.list_dir(prefix)))

    def get_all(self, keys, make_range=lambda n: None):
        """Values of keys; with make_range(n) -> list of requests, those parts."""

        async def go(store):
            out = {}
            proto = default_buffer_prototype()
            for key in keys:
                whole = (await store.get(key, prototype=proto)).to_bytes()
                reqs = make_range(len(whole))
                if reqs is None:
                    out[key] = whole
                else:
                    out[key] = [
                        (await store.get(key, prototype=proto, byte_range=r)).to_bytes() for r in reqs
                    ]
            return out

        return self._run(go)


async def _collect(aiter):
    return sorted([k async for k in aiter])


def folders(keys):
    """Every folder prefix ("a/", "a/b/") under which keys lie, and the root ""."""
    out = {""}
    for k in keys:
        parts = k.split("/")[:-1]
        out.update("/".join(parts[: i + 1]) + "/" for i in range(len(parts)))
    return sorted(out)


def slices(n):
    """(offset, length) pairs covering the edges of a value of n bytes."""
    cand = {(0, n), (0, 0), (n, 0), (n // 3, n // 2), (n - min(n, 5), min(n, 5)), (1, max(n - 2, 0))}
    return sorted((o, ln) for o, ln in cand if o + ln <= n)


# --- tests ------------------------------------------------------------------


def test_hierarchy_reads_back_in_zarr(hierarchy):
    # The fixture wrote what it meant to: a sanity check of the peer's side.
    g = zarr.open_group(str(hierarchy), mode="r")
    assert g.attrs["title"] == "cells"
    assert g["counts"].shape == (9, 7)


def test_lists_the_same_keys(tool, hierarchy):
    view = ZarrView(hierarchy)
    keys = view.list()
    assert len(keys) > 10
    out, _ = tool("list", hierarchy)
    assert out.splitlines() == keys
    # Folder prefixes: same keys as zarr-python's list_prefix, in sorted order.
    for prefix in folders(keys):
        out, _ = tool("list", hierarchy, prefix)
        assert out.splitlines() == view.list_prefix(prefix), prefix


def test_list_dir_matches_zarr(tool, hierarchy):
    view = ZarrView(hierarchy)
    for prefix in folders(view.list()):
        out, _ = tool("dir", hierarchy, prefix)
        lines = out.splitlines()
        keys = [ln[len("key ") :] for ln in lines if ln.startswith("key ")]
        prefixes = [ln[len("prefix ") :] for ln in lines if ln.startswith("prefix ")]
        assert len(keys) + len(prefixes) == len(lines)
        assert keys == sorted(keys) and prefixes == sorted(prefixes)
        assert all(k.startswith(prefix) and "/" not in k[len(prefix) :] for k in keys)
        assert all(p.startswith(prefix) and p.endswith("/") for p in prefixes)
        children = sorted([k[len(prefix) :] for k in keys] + [p[len(prefix) : -1] for p in prefixes])
        assert children == view.list_dir(prefix), prefix


def test_values_are_byte_identical(tool, hierarchy):
    view = ZarrView(hierarchy)
    keys = view.list()
    values = view.get_all(keys)
    for key in keys:
        out, _ = tool("read", hierarchy, key)
        assert bytes.fromhex(out.strip()) == values[key], key
        assert values[key] == (hierarchy / key).read_bytes()
        out, _ = tool("size", hierarchy, key)
        assert int(out) == len(values[key]), key


def test_slices_match_zarr_ranges(tool, hierarchy):
    view = ZarrView(hierarchy)
    keys = view.list()
    sizes = {k: len(v) for k, v in view.get_all(keys).items()}
    theirs = view.get_all(keys, lambda n: [RangeByteRequest(o, o + ln) for o, ln in slices(n)])
    # One read_many over every key and slice.
    args, expected = [], []
    for key in keys:
        for (o, ln), part in zip(slices(sizes[key]), theirs[key]):
            args += [key, o, ln]
            expected.append(part)
    out, _ = tool("many", hierarchy, *args)
    assert [bytes.fromhex(line) for line in out.splitlines()] == expected
    # And each slice on its own.
    for key in keys:
        for (o, ln), part in zip(slices(sizes[key]), theirs[key]):
            out, _ = tool("range", hierarchy, key, o, ln)
            assert bytes.fromhex(out.strip()) == part, (key, o, ln)


def test_suffixes_match_zarr(tool, hierarchy):
    # Sharded arrays keep their index at the end of each shard: readers fetch
    # it with a suffix request.
    view = ZarrView(hierarchy)
    keys = view.list()
    sizes = {k: len(v) for k, v in view.get_all(keys).items()}

    def lengths(n):
        return sorted({1, min(n, 16), n} - {0}) if n else []

    theirs = view.get_all(keys, lambda n: [SuffixByteRequest(s) for s in lengths(n)])
    for key in keys:
        for s, part in zip(lengths(sizes[key]), theirs[key]):
            out, _ = tool("suffix", hierarchy, key, s)
            assert bytes.fromhex(out.strip()) == part, (key, s)
        out, _ = tool("suffix", hierarchy, key, 0)
        assert out == "\n"


def test_errors_and_absent_keys(tool, hierarchy):
    key = ZarrView(hierarchy).list()[0]
    n = (hierarchy / key).stat().st_size
    _, err = tool("range", hierarchy, key, n, 1, status=1)
    assert err.strip() == f'read_range: slice at offset {n} of length 1 out of bounds for "{key}" ({n} bytes)'
    _, err = tool("suffix", hierarchy, key, n + 1, status=1)
    assert err.strip() == f'read_range: suffix of length {n + 1} out of bounds for "{key}" ({n} bytes)'
    out, _ = tool("range", hierarchy, "counts/c/99/99", 2**64 - 1, 2, status=2)
    assert out == "absent\n"
    out, _ = tool("read", hierarchy, "counts", status=2)  # a folder, not a key
    assert out == "absent\n"
    # The folder zarr wrote to sits inside a temporary folder; never reach it.
    _, err = tool("read", hierarchy / "counts", f"../{key}", status=1)
    assert err.strip() == f'read: invalid key "../{key}" (\'.\' and \'..\' are not allowed)'
