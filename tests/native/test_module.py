"""The modules themselves: import checks, attributes, function tables and their
conventions, array arguments, the thread-count rule, the GIL."""

import importlib
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from korva import _accel, _native
from workloads import one_call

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


@pytest.mark.parametrize("module", ["_accel", "_native"])
def test_second_import_returns_same_module(module):
    first = sys.modules.pop("korva." + module)
    try:
        again = importlib.import_module("korva." + module)
        assert again is first
    finally:
        sys.modules["korva." + module] = first


def _other_python(version: str):
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip() \
        if subprocess.run(["sh", "-c", "command -v pyenv"], capture_output=True).returncode == 0 \
        else os.environ.get("PYENV_ROOT", str(Path.home() / ".pyenv"))
    found = sorted(Path(root, "versions").glob(f"{version}.*/bin/python{version}"))
    return str(found[-1]) if found else None


@pytest.mark.parametrize("module", ["_accel", "_native"])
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
# Function tables

IP = np.array([0, 2], dtype=np.int64)
D = np.array([1.0, 3.0])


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


NATIVE_NAMES = {"csr_col_mean_var", "csr_col_sum_by_group", "dense_col_mean_var",
                "dense_col_sum_by_group", "csr_rank_sums", "csc_rank_sums", "dense_rank_sums",
                "csr_qc_cells", "dense_qc_cells", "csr_scale_rows", "dense_scale_rows",
                "csr_gram", "csc_gram", "csr_project", "csc_project", "umap_layout",
                "csc_row_sums", "csr_col_stats", "csc_col_stats", "dense_col_stats",
                "csr_subset_columns", "csr_subset_rows", "overdispersion", "read_array",
                "ZarrSparse", "ZarrError"}


def native_signatures():
    """{name: [(argument, default)]} of every function of _native and every
    method of ZarrSparse (as "ZarrSparse.name", self left out)."""
    out = {}
    for name, fn in vars(_native).items():
        if callable(fn) and not isinstance(fn, type) and not name.startswith("_"):
            out[name] = _signature(fn.__doc__)[1]
    for name, fn in vars(_native.ZarrSparse).items():
        if callable(fn) and not name.startswith("_"):
            out["ZarrSparse." + name] = [p for p in _signature(fn.__doc__)[1] if p[0] != "self"]
    return out


def test_native_names():
    assert {n for n in dir(_native) if not n.startswith("_")} == NATIVE_NAMES
    assert issubclass(_native.ZarrError, ValueError)


def test_native_flags_are_lognorm_then_n_threads():
    # One convention across the module: the matrix arrays as data, indices,
    # indptr (data, indptr for a kernel that reads no column); then lognorm=False
    # immediately followed by n_threads=0, before any other flag.
    signatures = native_signatures()
    with_lognorm = set()
    for name, params in signatures.items():
        args = [a for a, _ in params]
        defaults = dict(params)
        if "indptr" in args:
            assert (args[:3] == ["data", "indices", "indptr"]
                    or args[:2] == ["data", "indptr"] and "indices" not in args), name
        if "n_threads" in args:
            assert defaults["n_threads"] == "0", name
        if "lognorm" in args:
            with_lognorm.add(name)
            i = args.index("lognorm")
            assert args[i + 1] == "n_threads", name
            assert defaults["lognorm"] == "False", name
            # Before the flags: the arrays and sizes, and a kernel's own options
            # (a rank sum's reference group), never another flag.
            assert not {"n_threads", "sumsq", "check_counts", "check_integral"} & set(args[:i]), name
    assert with_lognorm == {"csr_col_mean_var", "csr_col_sum_by_group", "dense_col_mean_var",
                            "dense_col_sum_by_group", "csr_rank_sums", "csc_rank_sums",
                            "dense_rank_sums", "csr_col_stats", "csc_col_stats",
                            "dense_col_stats", "ZarrSparse.mean_var",
                            "ZarrSparse.sum_by_group", "ZarrSparse.gene_stats",
                            "ZarrSparse.rank_sums"}
    assert "n_threads" in dict(signatures["overdispersion"])
    # The per-cell kernels: the matrix, the kernel's own arrays, then n_threads last.
    for name in ("csr_qc_cells", "dense_qc_cells", "csr_scale_rows", "dense_scale_rows",
                 "csr_gram", "csc_gram", "csr_project", "csc_project", "umap_layout",
                 "csc_row_sums", "csr_subset_columns", "csr_subset_rows"):
        assert signatures[name][-1] == ("n_threads", "0"), name
        assert all(d is REQUIRED for _, d in signatures[name][:-1]), name


def test_native_docstrings_say_what_comes_back():
    for name in ("csr_qc_cells", "dense_qc_cells", "csr_scale_rows", "dense_scale_rows"):
        doc = getattr(_native, name).__doc__.split("\n", 1)[1]
        assert len(doc.strip()) > 40, name
    assert "(nnz, total, top, qc_totals)" in _native.csr_qc_cells.__doc__
    assert "in place" in _native.csr_scale_rows.__doc__


def test_native_flags_by_position():
    # The order is the one the results follow: a call by position gives what
    # the same call by keyword gives.
    data, indices, indptr = np.array([1.0, 3.0, 7.0]), np.array([0, 1, 1]), np.array([0, 2, 3])
    X = np.array([[1.0, 0.0], [0.0, 3.0], [0.0, 7.0]])
    codes, dense_codes = np.array([0, 1], np.int32), np.array([0, 1, 1], np.int32)
    pairs = [
        (_native.csr_col_mean_var(data, indices, indptr, 2, True, 2),
         _native.csr_col_mean_var(data, indices, indptr, 2, lognorm=True, n_threads=2)),
        (_native.csr_col_sum_by_group(data, indices, indptr, 2, codes, 2, True, 2, False),
         _native.csr_col_sum_by_group(data, indices, indptr, 2, codes, 2, lognorm=True,
                                      n_threads=2, sumsq=False)),
        (_native.dense_col_mean_var(X, True, 2), _native.dense_col_mean_var(X, lognorm=True)),
        (_native.dense_col_sum_by_group(X, dense_codes, 2, True, 2, False),
         _native.dense_col_sum_by_group(X, dense_codes, 2, lognorm=True, sumsq=False)),
    ]
    for by_position, by_keyword in pairs:
        for a, b in zip(by_position, by_keyword):
            if b is None:
                assert a is None
            else:
                np.testing.assert_array_equal(a, b)
    # The flag in third-last place is lognorm: log1p(1) over two rows.
    assert pairs[0][0][0][0] == np.log(2.0) / 2


# ---------------------------------------------------------------------------
# Array arguments

def native_call(name):
    """(function, fresh keyword arguments) of one small valid call of a _native
    function (workloads.one_call has the _accel ones)."""
    data, indices, indptr = np.array([1.0, 3.0, 2.0]), np.array([0, 1, 1]), np.array([0, 2, 3])
    kwargs = {
        "csr_col_mean_var": lambda: dict(data=data, indices=indices, indptr=indptr, ncols=2),
        "csr_col_sum_by_group": lambda: dict(data=data, indices=indices, indptr=indptr, ncols=2,
                                             group_of_cell=np.array([0, 1], np.int32),
                                             ngroups=2),
        "dense_col_mean_var": lambda: dict(X=np.eye(3)),
        "dense_col_sum_by_group": lambda: dict(X=np.eye(3), group_of_cell=np.array([0, 1, 1]),
                                               ngroups=2),
        "csr_qc_cells": lambda: dict(data=data, indices=indices, indptr=indptr, ncols=2,
                                     percent_top=np.array([1, 2]),
                                     qc_masks=np.array([[True, False]])),
        "dense_qc_cells": lambda: dict(X=np.eye(3), percent_top=np.array([1]),
                                       qc_masks=np.eye(3) > 0),
        "csr_scale_rows": lambda: dict(data=data.copy(), indptr=indptr,
                                       divisor=np.array([2.0, 4.0])),
        "dense_scale_rows": lambda: dict(X=np.eye(3), divisor=np.array([1.0, 2.0, 4.0])),
        "csr_subset_columns": lambda: dict(data=data, indices=indices, indptr=indptr,
                                           keep=np.array([False, True])),
        "csr_subset_rows": lambda: dict(data=data, indices=indices, indptr=indptr,
                                        keep=np.array([True, False])),
        "overdispersion": lambda: dict(mean=np.linspace(0.1, 2.0, 20),
                                       var=np.linspace(0.1, 2.0, 20) ** 2,
                                       nobs=np.full(20, 100)),
    }[name]()
    return getattr(_native, name), kwargs


def call_of(module, name):
    return one_call(name) if module == "_accel" else native_call(name)


NATIVE_CALLED = ["csr_col_mean_var", "csr_col_sum_by_group", "dense_col_mean_var",
                 "dense_col_sum_by_group", "csr_qc_cells", "dense_qc_cells", "csr_scale_rows",
                 "dense_scale_rows", "csr_subset_columns", "csr_subset_rows", "overdispersion"]
CALLED = ([("_accel", name) for name in TABLE if name != "max_threads"]
          + [("_native", name) for name in NATIVE_CALLED])
# Every array argument, except emb: an embedding may be any sequence of rows.
ARRAY_ARGUMENTS = [(module, name, arg) for module, name in CALLED
                   for arg, value in call_of(module, name)[1].items()
                   if isinstance(value, np.ndarray) and arg != "emb"]


@pytest.mark.parametrize("replacement", [
    lambda a: a.tolist(), lambda a: tuple(a.tolist()), lambda a: None, lambda a: 3,
], ids=["list", "tuple", "None", "number"])
@pytest.mark.parametrize("module, name, arg", ARRAY_ARGUMENTS)
def test_array_arguments_must_be_ndarrays(module, name, arg, replacement):
    # NumPy arrays only: a sequence is not converted for them (emb aside).
    fn, kwargs = call_of(module, name)
    fn(**kwargs)
    kwargs[arg] = replacement(kwargs[arg])
    with pytest.raises(TypeError):
        fn(**kwargs)


# ---------------------------------------------------------------------------
# Threads

THREADED = [(module, name) for module, name in CALLED
            if "n_threads" in dict(_signature(getattr(
                _accel if module == "_accel" else _native, name).__doc__)[1])]


def test_every_kernel_with_n_threads_is_in_the_thread_tables():
    assert THREADED == [("_accel", "col_mean_var"), ("_accel", "col_sum_by_group")] + [
        ("_native", name) for name in NATIVE_CALLED]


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


@pytest.mark.parametrize("module, name", THREADED)
def test_positive_request_becomes_thread_default(module, name):
    fn, kwargs = call_of(module, name)

    def body():
        before = _accel.max_threads()
        fn(**{**kwargs, "n_threads": 3})
        after_3 = _accel.max_threads()
        fn(**{**kwargs, "n_threads": 0})
        fn(**{**kwargs, "n_threads": -5})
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


IMPOSSIBLE = [100_000, 2_000_000_000, 2**31 - 1]


def test_impossible_thread_request_is_refused():
    # Run in a child: were a request handed to the runtime, it would kill the
    # process. Every threaded kernel, every request, in one child.
    out = run_python(f"""
import sys
sys.path[:0] = {[str(Path(__file__).parent)] + [p for p in sys.path if p]!r}
from korva import _accel
from test_module import THREADED, call_of
before = _accel.max_threads()
for module, name in THREADED:
    fn, kwargs = call_of(module, name)
    for n_threads in {IMPOSSIBLE!r}:
        try:
            fn(**{{**kwargs, "n_threads": n_threads}})
        except RuntimeError as e:
            print(module, name, "refused:", e)
        print(module, name, "unchanged", _accel.max_threads() == before)
""")
    assert out.returncode == 0, out.stderr
    limit = max(64, 8 * len(os.sched_getaffinity(0)))
    lines = out.stdout.splitlines()
    assert len(lines) == 2 * len(THREADED) * len(IMPOSSIBLE), out.stdout
    for module, name in THREADED:
        for n_threads in IMPOSSIBLE:
            assert (f"{module} {name} refused: n_threads = {n_threads} exceeds the limit "
                    f"of {limit} (8 per processor, at least 64)") in lines
        assert lines.count(f"{module} {name} unchanged True") == len(IMPOSSIBLE)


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


def long_calls():
    """name -> a call of the kernel on one thread that runs for a while (a
    tenth of a second or more)."""
    rng = np.random.default_rng(0)
    data = rng.random(12_000_000)
    indptr = np.linspace(0, data.size, 301).astype(np.int64)
    # 6M entries over 20000 rows of 300 genes, and a dense matrix of 12M.
    cells = np.linspace(0, 6_000_000, 20_001).astype(np.int64)
    genes = rng.integers(0, 300, 6_000_000)
    dense = data.reshape(20_000, 600)
    scaled = data[6_000_000:].copy()
    codes = rng.integers(0, 8, 20_000).astype(np.int32)
    return {
        "col_mean_var": lambda: _accel.col_mean_var(data, indptr, data.size, n_threads=1,
                                                    lognorm=True),
        "csr_col_mean_var": lambda: _native.csr_col_mean_var(data[:6_000_000], genes, cells,
                                                             300, lognorm=True, n_threads=1),
        "csr_col_sum_by_group": lambda: _native.csr_col_sum_by_group(
            data[:6_000_000], genes, cells, 300, codes, 8, lognorm=True, n_threads=1),
        "dense_col_mean_var": lambda: _native.dense_col_mean_var(dense, lognorm=True,
                                                                 n_threads=1),
        "dense_col_sum_by_group": lambda: _native.dense_col_sum_by_group(
            dense, codes, 8, lognorm=True, n_threads=1),
        "csr_qc_cells": lambda: _native.csr_qc_cells(
            data[:6_000_000], genes, cells, 300, np.array([5, 50, 200]),
            np.stack([np.arange(300) % 2 == 0]), n_threads=1),
        "csr_scale_rows": lambda: _native.csr_scale_rows(
            scaled, cells, np.full(20_000, 1.5), n_threads=1),
        "csr_subset_columns": lambda: _native.csr_subset_columns(
            data[:6_000_000], genes, cells, np.arange(300) % 3 != 0, n_threads=1),
    }


def runs_beside(call):
    """How many times this thread ran Python code in the middle half of call,
    made on another thread. The interpreter may hand the lock to this thread
    between the bytecodes just before and after the call, so only the middle
    counts: a call that holds the lock throughout allows none there."""
    span = {}

    def target():
        span["t0"] = time.perf_counter()
        call()
        span["t1"] = time.perf_counter()

    t = threading.Thread(target=target)
    stamps = []
    t.start()
    while t.is_alive():
        stamps.append(time.perf_counter())
    t.join()
    quarter = (span["t1"] - span["t0"]) / 4
    return sum(span["t0"] + quarter < s < span["t1"] - quarter for s in stamps)


@pytest.fixture(scope="module")
def long_call_table():
    return long_calls()


@pytest.mark.parametrize("name", ["col_mean_var", "csr_col_mean_var", "csr_col_sum_by_group",
                                  "dense_col_mean_var", "dense_col_sum_by_group",
                                  "csr_qc_cells", "csr_scale_rows", "csr_subset_columns"])
def test_lock_is_released_during_kernel(name, long_call_table):
    assert runs_beside(long_call_table[name]) > 100


def test_a_call_holding_the_lock_is_seen():
    # The measure above tells the two apart: a C call made with the lock held
    # (ctypes.PyDLL keeps it) lets this thread run nowhere in its middle half,
    # the same call without the lock (ctypes.CDLL) lets it run throughout.
    import ctypes

    assert runs_beside(lambda: ctypes.PyDLL(None).usleep(200_000)) == 0
    assert runs_beside(lambda: ctypes.CDLL(None).usleep(200_000)) > 100
