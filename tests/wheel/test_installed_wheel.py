"""The release wheel (make wheel) installed by pip into a new virtual environment
(its dependencies from PyPI), used where no compiler and no -dev package play a
part: its native modules load the zstd, blosc and OpenMP libraries it carries
in korva.libs/, never the system's, and an analysis through them gives the
expected numbers. `make test-wheel` runs it with KORVA_WHEEL set to the wheel;
without it the module is skipped."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

WHEEL = os.environ.get("KORVA_WHEEL")
if not WHEEL:
    pytest.skip("the release wheel is checked by make test-wheel (KORVA_WHEEL=path of the "
                "wheel)", allow_module_level=True)

import h5py  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from numpy.testing import assert_allclose, assert_array_equal  # noqa: E402
from scipy.stats import rankdata  # noqa: E402

from anndata_zarr import write_sparse  # noqa: E402

HERE = Path(__file__).resolve().parent
# Libraries every manylinux policy lets a wheel take from the system (auditwheel's
# policy lists; libz among them), and the loader's own.
POLICY = {"libc.so.6", "libm.so.6", "libmvec.so.1", "libstdc++.so.6", "libgcc_s.so.1",
          "libpthread.so.0", "libdl.so.2", "librt.so.1", "libatomic.so.1", "libz.so.1",
          "linux-vdso.so.1", "ld-linux-x86-64.so.2"}
# What each module must load from the wheel: the runtime of OpenMP, the codecs.
BUNDLED = {"_accel": {"libgomp"}, "_native": {"libgomp", "libzstd", "libblosc"}}
CODECS = re.compile(r"lib(zstd|blosc|gomp|lz4|snappy)\b")


def clean_env():
    """The environment of a user's shell: nothing pointing at this checkout or at
    other libraries, LD_LIBRARY_PATH empty."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PYTHON", "LD_", "VIRTUAL_ENV", "KORVA_"))}
    env["LD_LIBRARY_PATH"] = ""
    return env


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A new venv with the wheel installed (pip's cache serves the dependencies;
    no byte-compiling of them all: that took longer than the rest together)."""
    wheel = Path(WHEEL).resolve()
    assert wheel.is_file(), f"KORVA_WHEEL={WHEEL} is not a file"
    root = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", str(root)], check=True, env=clean_env())
    python = root / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    "--no-compile", str(wheel)], check=True, env=clean_env(), cwd=root)
    site = subprocess.run([str(python), "-I", "-c", "import sysconfig; "
                           "print(sysconfig.get_paths()['platlib'])"], check=True,
                          capture_output=True, text=True, env=clean_env()).stdout.strip()
    return python, Path(site)


def test_wheel_name_carries_a_manylinux_tag():
    assert re.fullmatch(r"korva-[^-]+-cp312-cp312-manylinux_\d+_\d+_x86_64\.whl",
                        Path(WHEEL).name), WHEEL


def test_modules_resolve_their_libraries_inside_the_wheel(venv):
    _, site = venv
    libs = site / "korva.libs"
    modules = {path.name.split(".")[0]: path for path in (site / "korva").glob("_*.so")}
    assert set(modules) == set(BUNDLED)
    for name, path in modules.items():
        out = subprocess.run(["ldd", str(path)], check=True, capture_output=True, text=True,
                             env=clean_env()).stdout
        resolved = {}
        for line in out.splitlines():
            parts = line.split()
            if not parts or parts[0].startswith(("linux-vdso", "/")):
                continue
            assert parts[1] == "=>" and parts[2] != "not", f"{name}: {line.strip()}"
            resolved[parts[0]] = Path(parts[2]).resolve()
        outside = {lib: str(where) for lib, where in resolved.items()
                   if lib not in POLICY and where.parent != libs}
        assert not outside, f"{name} loads these from outside korva.libs/: {outside}"
        carried = {lib.split("-")[0].split(".")[0] for lib, where in resolved.items()
                   if where.parent == libs}
        assert BUNDLED[name] <= carried, f"{name}:\n{out}"


# Cells in three groups; each group's own genes are higher in it.
NCELLS, NGENES, GROUPS = 150, 30, ["b", "nk", "t"]


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """counts.h5 (Cell Ranger 3's layout), the same counts in a zstd Zarr v3 store
    and a blosc (lz4) Zarr v2 store, and the cells' groups."""
    rng = np.random.default_rng(11)
    labels = np.array(GROUPS)[rng.integers(0, 3, NCELLS)]
    rate = np.full((NCELLS, NGENES), 1.0)
    for k, group in enumerate(GROUPS):
        rate[np.ix_(labels == group, np.arange(k * 5, k * 5 + 5))] = 6.0
    counts = rng.poisson(rate) * (rng.random((NCELLS, NGENES)) < 0.7)
    counts[7] = 0  # an empty cell
    X = sp.csr_matrix(counts.astype(np.float32))
    folder = tmp_path_factory.mktemp("inputs")
    with h5py.File(folder / "counts.h5", "w") as f:
        g = f.create_group("matrix")
        g["data"] = X.data.astype(np.int32)
        g["indices"] = X.indices.astype(np.int64)
        g["indptr"] = X.indptr.astype(np.int64)
        g["shape"] = np.array([NGENES, NCELLS], dtype=np.int32)
        g["barcodes"] = np.array([f"AAACCTG{i:04d}-1".encode() for i in range(NCELLS)])
        features = g.create_group("features")
        features["name"] = np.array([f"G{j}".encode() for j in range(NGENES)])
        features["id"] = np.array([f"ENSG{j:05d}".encode() for j in range(NGENES)])
        features["feature_type"] = np.array([b"Gene Expression"] * NGENES)
        features["genome"] = np.array([b"GRCh38"] * NGENES)
    write_sparse(folder / "zstd.zarr", X, 3, "zstd", chunks=97)
    write_sparse(folder / "blosc.zarr", X, 2, "blosc-lz4-shuffle", chunks=97)
    (folder / "groups.json").write_text(json.dumps(labels.tolist()))
    return folder, X, labels


def wilcoxon_scores(X, labels, group):
    """scanpy's z-scores of the rank sums of a group against every other cell
    (mid-ranks, no tie correction)."""
    dense = X.toarray().astype(np.float64)
    inside = labels == group
    n, n1 = len(labels), inside.sum()
    ranks = rankdata(dense, axis=0)
    return (ranks[inside].sum(axis=0) - n1 * (n + 1) / 2) / np.sqrt(n1 * (n - n1) * (n + 1) / 12)


def test_an_analysis_runs_on_the_bundled_libraries(venv, inputs):
    python, site = venv
    folder, X, labels = inputs
    proc = subprocess.run([str(python), "-I", str(HERE / "run_analysis.py"), str(folder)],
                          capture_output=True, text=True, env=clean_env(), cwd=folder)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)

    # The installed package, not this checkout.
    assert Path(out["korva"]).resolve().is_relative_to(site / "korva"), out["korva"]
    for module in out["modules"]:
        assert Path(module).resolve().parent == site / "korva"
    # Every copy of the codecs and of OpenMP in the process comes from a wheel,
    # korva's own among them.
    codecs = [path for path in out["mapped"] if CODECS.search(Path(path).name)]
    assert all(Path(path).resolve().is_relative_to(site) for path in codecs), codecs
    ours = {CODECS.search(Path(p).name).group(1) for p in codecs
            if Path(p).resolve().parent == site / "korva.libs"}
    assert ours >= {"zstd", "blosc", "gomp"}, codecs

    dense = X.toarray().astype(np.float64)
    qc = out["qc_cells"]
    assert_array_equal(qc["total_counts"], dense.sum(axis=1))
    assert_array_equal(qc["n_genes_by_counts"], (dense > 0).sum(axis=1))
    top3 = -np.sort(-dense, axis=1)[:, :3].sum(axis=1)
    with np.errstate(invalid="ignore"):
        assert_allclose(qc["pct_counts_in_top_3_genes"], 100 * top3 / dense.sum(axis=1),
                        rtol=1e-12, equal_nan=True)
    assert_array_equal(out["qc_genes"]["total_counts"], dense.sum(axis=0))
    assert_array_equal(out["qc_genes"]["n_cells_by_counts"], (dense > 0).sum(axis=0))

    assert set(out["h5"]) == set(GROUPS)
    for k, group in enumerate(GROUPS):
        got = out["h5"][group]
        assert sorted(got["genes"]) == list(range(NGENES))
        assert np.all(np.diff(got["scores"]) <= 0)
        want = wilcoxon_scores(X, labels, group)
        # scanpy keeps the scores as float32
        assert_allclose(got["scores"], want[got["genes"]], rtol=2e-7, atol=1e-9)
        assert set(got["genes"][:5]) == set(range(k * 5, k * 5 + 5))  # its own genes first

    for codec in ("zstd", "blosc"):
        indptr, indices, data = out[codec]["X"]
        assert_array_equal(indptr, X.indptr)
        assert_array_equal(indices, X.indices)
        assert_array_equal(data, X.data)
        for group, got in out[codec]["ranking"].items():
            want = out["h5"][group]
            assert got["scores"] == want["scores"], (codec, group)
            assert dict(zip(got["genes"], got["scores"])) == \
                dict(zip(want["genes"], want["scores"])), (codec, group)


def test_command_runs_from_the_venv(venv):
    python, _ = venv
    proc = subprocess.run([str(python.parent / "korva"), "--version"], capture_output=True,
                          text=True, env=clean_env())
    version = re.match(r"korva-([^-]+)-", Path(WHEEL).name).group(1)
    assert proc.returncode == 0 and version in proc.stdout + proc.stderr, proc
