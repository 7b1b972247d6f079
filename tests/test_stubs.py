"""The shipped type stubs of korva._accel and korva._csr match the built modules."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from korva import _accel, _csr

ROOT = Path(__file__).resolve().parent.parent
TOOL = ROOT / "tools" / "stubs.py"


def _tool():
    spec = importlib.util.spec_from_file_location("stubs_tool", TOOL)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


MODULES = {"_accel": _accel, "_csr": _csr}


@pytest.mark.parametrize("name", MODULES)
def test_stub_and_marker_ship_with_the_module(name):
    here = Path(MODULES[name].__file__).parent
    assert (here / "py.typed").is_file()
    installed = (here / f"{name}.pyi").read_text()
    assert installed == (ROOT / "python" / "src" / "korva" / f"{name}.pyi").read_text()


def test_stub_matches_built_module():
    """Regenerates the stub from the built module and compares it with the shipped one."""
    out = subprocess.run([sys.executable, str(TOOL), "--check"], capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr


@pytest.mark.parametrize("module", MODULES)
def test_stub_names_every_function(module):
    text = (ROOT / "python" / "src" / "korva" / f"{module}.pyi").read_text()
    public = sorted(n for n in dir(MODULES[module]) if not n.startswith("_"))
    assert public
    for name in public:
        assert (f"def {name}(" in text) or (f"{name}: " in text), name


def _tiny_calls():
    d32 = np.array([1.0, 2.0, 3.0], dtype=np.float32)
    ind = np.array([0, 2, 1], dtype=np.int64)
    ptr = np.array([0, 2, 3], dtype=np.int64)        # 3 cells x 2 genes, CSC
    rptr = np.array([0, 1, 2, 3], dtype=np.int64)    # its CSR: one entry per row
    rind = np.array([0, 1, 0], dtype=np.int64)
    codes = np.array([0, 1, 1], dtype=np.int32)
    S = np.ones((2, 2))
    nper = np.array([1, 2], dtype=np.int64)
    return {
        "col_mean_var": [(d32, ptr, 3), (d32.astype(np.float64), ptr, 3)],
        "csc_to_csr": [(d32, ind, ptr, 3, 2), (d32.astype(np.float64), ind, ptr, 3, 2)],
        "col_sum_by_group": [(d32, ptr, ind, 3, 2, codes, 2)],
        "subsample_de_rank": [(d32, rptr, rind, 3, 2, codes)],
        "markers_one_vs_rest": [(S, S, nper, 3)],
        "csr_col_mean_var": [(d32, rind, rptr, 2), (d32.astype(np.float64), rind, rptr, 2)],
        "csr_col_sum_by_group": [(d32, rind, rptr, 2, codes, 2)],
        "dense_col_mean_var": [(np.eye(3, dtype=np.float32),), (np.eye(3),)],
        "dense_col_sum_by_group": [(np.eye(3), codes, 2)],
    }


_KINDS = {
    "numpy.typing.NDArray[numpy.float64]": {np.dtype(np.float64)},
    "numpy.typing.NDArray[numpy.int64]": {np.dtype(np.int64)},
    "numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.float64]":
        {np.dtype(np.float32), np.dtype(np.float64)},
}


def test_every_tuple_result_is_tried():
    tool = _tool()
    assert sorted(_tiny_calls()) == sorted({**tool.RESULTS, **tool.CSR_RESULTS})


@pytest.mark.parametrize("name", sorted(_tiny_calls()))
def test_tuple_result_annotations_match_results(name):
    """The element types the stub declares for each tuple result are what comes back."""
    tool = _tool()
    module = _accel if name in tool.RESULTS else _csr
    declared = {**tool.RESULTS, **tool.CSR_RESULTS}[name]
    parts = declared[len("tuple["):-1].split(", ")
    for args in _tiny_calls()[name]:
        got = getattr(module, name)(*args)
        assert isinstance(got, tuple) and len(got) == len(parts)
        for value, kind in zip(got, parts):
            if kind == "int":
                assert type(value) is int
            else:
                assert isinstance(value, np.ndarray) and value.dtype in _KINDS[kind], \
                    (name, kind, value.dtype)
    if name == "csc_to_csr":  # float32 values stay float32
        assert _accel.csc_to_csr(*_tiny_calls()[name][0])[0].dtype == np.float32
