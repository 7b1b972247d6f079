"""The shipped type stub of korva._accel matches the built module."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from korva import _accel
from workloads import FUNCTIONS, one_call

ROOT = Path(__file__).resolve().parent.parent
TOOL = ROOT / "tools" / "stubs.py"


def _tool():
    spec = importlib.util.spec_from_file_location("stubs_tool", TOOL)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def test_stub_and_marker_ship_with_the_module():
    here = Path(_accel.__file__).parent
    assert (here / "py.typed").is_file()
    installed = (here / "_accel.pyi").read_text()
    assert installed == (ROOT / "python" / "src" / "korva" / "_accel.pyi").read_text()


def test_stub_matches_built_module():
    """Regenerates the stub from the built module and compares it with the shipped one."""
    out = subprocess.run([sys.executable, str(TOOL), "--check"], capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr


def test_stub_names_every_function():
    text = (ROOT / "python" / "src" / "korva" / "_accel.pyi").read_text()
    public = sorted(n for n in dir(_accel) if not n.startswith("_"))
    for name in public:
        assert (f"def {name}(" in text) or (f"{name}: " in text), name


def _calls(name):
    """The small call of name from the shared table, and, when it takes matrix
    values, the same call with float32 values."""
    fn, kwargs = one_call(name)
    out = [kwargs]
    if "data" in kwargs:
        out.append({**kwargs, "data": kwargs["data"].astype(np.float32)})
    return fn, out


_KINDS = {
    "numpy.typing.NDArray[numpy.float64]": {np.dtype(np.float64)},
    "numpy.typing.NDArray[numpy.int64]": {np.dtype(np.int64)},
    "numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.float64]":
        {np.dtype(np.float32), np.dtype(np.float64)},
}


@pytest.mark.parametrize("name", sorted(_tool().RESULTS))
def test_tuple_result_annotations_match_results(name):
    """The element types the stub declares for each tuple result are what comes back."""
    declared = _tool().RESULTS[name]
    parts = declared[len("tuple["):-1].split(", ")
    fn, calls = _calls(name)
    for kwargs in calls:
        got = fn(**kwargs)
        assert isinstance(got, tuple) and len(got) == len(parts)
        for value, kind in zip(got, parts):
            if kind == "int":
                assert type(value) is int
            else:
                assert isinstance(value, np.ndarray) and value.dtype in _KINDS[kind], \
                    (name, kind, value.dtype)
    if name == "csc_to_csr":  # float32 values stay float32
        assert fn(**calls[1])[0].dtype == np.float32


def test_every_tuple_result_is_annotated():
    tuples = {name for name in FUNCTIONS
              if isinstance(one_call(name)[0](**one_call(name)[1]), tuple)}
    assert tuples == set(_tool().RESULTS)
