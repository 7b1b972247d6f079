"""The module itself: import checks, attributes, argument handling, threads, the GIL."""

import importlib
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from korva import _accel

DOC = "libkorva compute kernels (OpenMP) for the korva Python package"


def run_python(code: str, exe: str = sys.executable) -> subprocess.CompletedProcess:
    return subprocess.run([exe, "-c", code], capture_output=True, text=True, timeout=120)


def test_attributes():
    assert _accel.__doc__ == DOC
    assert _accel.openmp is True
    assert isinstance(_accel.max_threads(), int) and _accel.max_threads() >= 1


def test_version_is_the_one_in_pyproject():
    import tomllib

    import korva

    project = tomllib.loads((Path(__file__).resolve().parents[2] / "pyproject.toml")
                            .read_text())["project"]
    assert korva.__version__ == project["version"]


def test_second_import_returns_same_module():
    first = sys.modules.pop("korva._accel")
    try:
        again = importlib.import_module("korva._accel")
        assert again is first
    finally:
        sys.modules["korva._accel"] = first


def _other_python(version: str):
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip() \
        if subprocess.run(["sh", "-c", "command -v pyenv"], capture_output=True).returncode == 0 \
        else os.environ.get("PYENV_ROOT", str(Path.home() / ".pyenv"))
    found = sorted(Path(root, "versions").glob(f"{version}.*/bin/python{version}"))
    return str(found[-1]) if found else None


@pytest.mark.parametrize("module", ["_accel", "_csr"])
@pytest.mark.parametrize("version", ["3.11", "3.13"])
def test_other_interpreter_refuses_module(version, module):
    exe = _other_python(version)
    if exe is None:
        pytest.skip(f"CPython {version} is not installed here")
    code = f"""
import importlib.machinery, importlib.util
path = {importlib.import_module("korva." + module).__file__!r}
loader = importlib.machinery.ExtensionFileLoader({module!r}, path)
spec = importlib.util.spec_from_file_location({module!r}, path, loader=loader)
try:
    importlib.util.module_from_spec(spec)
except ImportError as e:
    print(e)
"""
    out = run_python(code, exe)
    assert out.returncode == 0, out.stderr
    full = run_python("import sys; print(sys.version)", exe).stdout.strip()
    assert out.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {full}.")


# ---------------------------------------------------------------------------
# Arguments

IP = np.array([0, 2], dtype=np.int64)
D = np.array([1.0, 3.0])


def test_defaults_and_keywords():
    base = _accel.col_mean_var(D, IP, 4)
    by_kw = _accel.col_mean_var(data=D, indptr=IP, nrows=4, lognorm=False)
    for a, b in zip(base, by_kw):
        np.testing.assert_array_equal(a, b)
    logged = _accel.col_mean_var(data=D, indptr=IP, nrows=4, lognorm=True)
    assert logged[0][0] == pytest.approx(3 * np.log(2) / 4)


@pytest.mark.parametrize("args, kwargs", [
    (([1.0, 3.0], IP, 4), {}),                       # list for an array
    ((D, None, 4), {}),                               # None for an array
    ((D, IP, 4.0), {}),                               # float for an int
    ((D, IP, 2**63), {}),                             # beyond int64
    ((D, IP, 4), {"n_threads": 2**31}),               # beyond int32
    ((D, IP, 4), {"lognorm": [1]}),                   # list for a flag
    ((D, IP), {}),                                    # missing argument
    ((D, IP, 4), {"nthreads": 2}),                    # unknown keyword
    ((D, IP, 4, 0, False, 1), {}),                    # too many
])
def test_bad_arguments_are_type_errors(args, kwargs):
    with pytest.raises(TypeError):
        _accel.col_mean_var(*args, **kwargs)


@pytest.mark.parametrize("flag, truth", [(None, False), (0, False), (1.0, True), (0.0, False),
                                         (np.bool_(True), True), (np.bool_(False), False)])
def test_flag_conversions(flag, truth):
    # A flag is the truth value of what is passed.
    got = _accel.col_mean_var(D, IP, 4, lognorm=flag)
    want = _accel.col_mean_var(D, IP, 4, lognorm=truth)
    other = _accel.col_mean_var(D, IP, 4, lognorm=not truth)
    assert got[0].tolist() == want[0].tolist() != other[0].tolist()
    assert got[1].tolist() == want[1].tolist()


@pytest.mark.parametrize("nrows", [np.int64(4), np.int32(4), np.uint8(4)])
def test_numpy_integers_are_ints(nrows):
    m, _, _ = _accel.col_mean_var(D, IP, nrows)
    assert m.tolist() == [1.0]


# name -> [(argument, default or REQUIRED)], in registration order
REQUIRED = object()
TABLE = {
    "col_mean_var": [("data", REQUIRED), ("indptr", REQUIRED), ("nrows", REQUIRED),
                     ("n_threads", "0"), ("lognorm", "False")],
    "csc_to_csr": [("data", REQUIRED), ("indices", REQUIRED), ("indptr", REQUIRED),
                   ("nrows", REQUIRED), ("ncols", REQUIRED)],
    "col_sum_by_group": [("data", REQUIRED), ("indptr", REQUIRED), ("indices", REQUIRED),
                         ("nrows", REQUIRED), ("ncols", REQUIRED), ("group_of_cell", REQUIRED),
                         ("ngroups", REQUIRED), ("lognorm", "False"), ("n_threads", "0")],
    "subsample_de_rank": [("data", REQUIRED), ("indptr", REQUIRED), ("indices", REQUIRED),
                          ("nrows", REQUIRED), ("ngenes", REQUIRED), ("membership", REQUIRED),
                          ("lognorm", "True")],
    "markers_one_vs_rest": [("S", REQUIRED), ("NE", REQUIRED), ("nper", REQUIRED),
                            ("ncells", REQUIRED)],
    "overdispersion": [("mean", REQUIRED), ("var", REQUIRED), ("nobs", REQUIRED)],
    "viewer_cell_order": [("primary_code", REQUIRED), ("emb", "None"), ("grid", "1024")],
    "max_threads": [],
}


def _signature(doc: str):
    """(name, [(argument, default)]) from a generated signature line."""
    head = doc.splitlines()[0]
    name, rest = head.split("(", 1)
    params = rest.rsplit(")", 1)[0]
    out = []
    for part in filter(None, (p.strip() for p in params.split(", "))):
        arg, _, default = part.partition(" = ")
        out.append((arg.split(":")[0], default or REQUIRED))
    return name, out


def test_function_table():
    functions = [k for k, v in vars(_accel).items() if callable(v) and not k.startswith("_")]
    assert functions == list(TABLE)
    for name, params in TABLE.items():
        assert _signature(getattr(_accel, name).__doc__) == (name, params)


# ---------------------------------------------------------------------------
# Threads

def in_new_thread(fn):
    box = {}

    def target():
        try:
            box["value"] = fn()
        except BaseException as e:  # pragma: no cover - reported below
            box["error"] = e

    t = threading.Thread(target=target)
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box["value"]


def test_positive_request_becomes_thread_default():
    def body():
        before = _accel.max_threads()
        _accel.col_mean_var(D, IP, 4, n_threads=3)
        after_3 = _accel.max_threads()
        _accel.col_mean_var(D, IP, 4, n_threads=0)
        _accel.col_mean_var(D, IP, 4, n_threads=-5)
        return before, after_3, _accel.max_threads()

    main_before = _accel.max_threads()
    before, after_3, later = in_new_thread(body)
    assert (after_3, later) == (3, 3)
    # The setting belongs to the calling thread only.
    assert _accel.max_threads() == main_before
    assert in_new_thread(_accel.max_threads) == before


def test_threadpoolctl_sees_and_limits_the_runtime():
    threadpoolctl = pytest.importorskip("threadpoolctl")
    libs = [i for i in threadpoolctl.threadpool_info() if i["user_api"] == "openmp"]
    assert libs, "the module's OpenMP runtime is not visible to threadpoolctl"

    def body():
        with threadpoolctl.threadpool_limits(limits=1, user_api="openmp"):
            return _accel.max_threads()

    assert in_new_thread(body) == 1


@pytest.mark.parametrize("n_threads", [100_000, 2_000_000_000, 2**31 - 1])
def test_impossible_thread_request_is_refused(n_threads):
    # Run in a child: were the request handed to the runtime, it would kill the process.
    out = run_python(f"""
import numpy as np
from korva import _accel
before = _accel.max_threads()
try:
    _accel.col_mean_var(np.ones(2), np.array([0, 2]), 4, n_threads={n_threads})
except RuntimeError as e:
    print("refused:", e)
print("unchanged", _accel.max_threads() == before)
""")
    assert out.returncode == 0, out.stderr
    limit = max(64, 8 * len(os.sched_getaffinity(0)))
    assert f"refused: n_threads = {n_threads} exceeds the limit of {limit}" in out.stdout
    assert "unchanged True" in out.stdout


def test_request_at_the_limit_runs():
    out = run_python("""
import os, numpy as np
from korva import _accel
limit = max(64, 8 * len(os.sched_getaffinity(0)))
m, v, n = _accel.col_mean_var(np.arange(1000.0), np.arange(0, 1001, 10), 100, n_threads=limit)
print(_accel.max_threads() == limit, n.tolist() == [10] * 100)
""")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True"]


def test_lock_is_released_during_kernel():
    rng = np.random.default_rng(0)
    data = rng.random(30_000_000)
    indptr = np.linspace(0, data.size, 301).astype(np.int64)
    span = {}

    def call():
        span["t0"] = time.perf_counter()
        _accel.col_mean_var(data, indptr, data.size, n_threads=1, lognorm=True)
        span["t1"] = time.perf_counter()

    t = threading.Thread(target=call)
    stamps = []
    t.start()
    while t.is_alive():
        stamps.append(time.perf_counter())
    t.join()
    inside = [s for s in stamps if span["t0"] < s < span["t1"]]
    # With the lock held, this thread could not run at all during the call.
    assert len(inside) > 100, (len(inside), span["t1"] - span["t0"])
