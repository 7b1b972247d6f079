"""The shipped type stubs of korva._accel and korva._native match the built
modules."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import scipy.sparse as sp

from korva import _accel, _native
from workloads import FUNCTIONS, one_call

ROOT = Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "stubs.py"


def _tool():
    spec = importlib.util.spec_from_file_location("stubs_tool", TOOL)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


MODULES = {"_accel": _accel, "_native": _native}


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
        assert (f"def {name}(" in text) or (f"{name}: " in text) or \
            (f"class {name}(" in text) or (f"class {name}:" in text), name


def test_zarr_stub_names_every_method():
    text = (ROOT / "python" / "src" / "korva" / "_native.pyi").read_text()
    public = sorted(n for n in dir(_native.ZarrSparse) if not n.startswith("_"))
    assert "read_block" in public
    for name in public:
        assert (f"def {name}(" in text), name


def _calls(name):
    """(function, keyword-argument sets) of small calls of name: _accel's from the
    shared table (and, when it takes matrix values, the same call with float32
    values), _native's from the table below."""
    if name in _CSR_CALLS:
        return getattr(_native, name), _CSR_CALLS[name]()
    fn, kwargs = one_call(name)
    out = [kwargs]
    if "data" in kwargs:
        out.append({**kwargs, "data": kwargs["data"].astype(np.float32)})
    return fn, out


def _csr_small():
    d32 = np.array([1.0, 2.0, 3.0], dtype=np.float32)
    rptr = np.array([0, 1, 2, 3], dtype=np.int64)    # 3 cells x 2 genes, one entry per row
    rind = np.array([0, 1, 0], dtype=np.int64)
    codes = np.array([0, 1, 1], dtype=np.int32)
    csr = dict(indices=rind, indptr=rptr, ncols=2)
    return d32, csr, codes


_CSR_CALLS = {
    "csr_col_mean_var": lambda: [dict(data=d, **c) for d, c, _ in [_csr_small()]
                                 for d in (d, d.astype(np.float64))],
    "csr_col_sum_by_group": lambda: [dict(data=d, group_of_cell=g, ngroups=2, sumsq=sq, **c)
                                     for d, c, g in [_csr_small()] for sq in (True, False)],
    "dense_col_mean_var": lambda: [dict(X=np.eye(3, dtype=np.float32)), dict(X=np.eye(3))],
    "dense_col_sum_by_group": lambda: [dict(X=np.eye(3), group_of_cell=_csr_small()[2],
                                            ngroups=2, sumsq=sq) for sq in (True, False)],
    "csr_rank_sums": lambda: [dict(data=d, group_of_cell=g, ngroups=2, reference=r, **c)
                              for d, c, g in [_csr_small()] for r in (-1, 1)],
    "csc_rank_sums": lambda: [dict(data=d, indices=c["indices"], indptr=np.array([0, 2, 3]),
                                   nrows=3, group_of_cell=g, ngroups=2, reference=r)
                              for d, c, g in [_csr_small()] for r in (-1, 1)],
    "dense_rank_sums": lambda: [dict(X=x, group_of_cell=_csr_small()[2], ngroups=2)
                                for x in (np.eye(3), np.eye(3, dtype=np.float32))],
    "csr_qc_cells": lambda: [dict(data=d, percent_top=np.array([1, 2]),
                                  qc_masks=np.ones((1, 2), bool), **c)
                             for d, c, _ in [_csr_small()] for d in (d, d.astype(np.float64))],
    "dense_qc_cells": lambda: [dict(X=x, percent_top=np.array([1]), qc_masks=np.eye(3) > 0)
                               for x in (np.eye(3), np.eye(3, dtype=np.float32))],
    "csr_col_stats": lambda: [dict(data=d, group_of_cell=g, ngroups=2, sqdev=dev, **c)
                              for d, c, g in [_csr_small()] for d in (d, d.astype(np.float64))
                              for dev in (True, False)],
    "csc_col_stats": lambda: [dict(data=d, indices=c["indices"], indptr=np.array([0, 2, 3]),
                                   nrows=3, group_of_cell=g, ngroups=2, check_integral=True)
                              for d, c, g in [_csr_small()]],
    "dense_col_stats": lambda: [dict(X=x, group_of_cell=_csr_small()[2], ngroups=2)
                                for x in (np.eye(3), np.eye(3, dtype=np.float32))],
    "csr_subset_columns": lambda: [dict(data=d.astype(t), indices=c["indices"].astype(i),
                                        indptr=c["indptr"].astype(i), keep=np.array([True, False]))
                                   for d, c, _ in [_csr_small()] for t in (np.float32, np.int64)
                                   for i in (np.int32, np.int64)],
    "csr_subset_rows": lambda: [dict(data=d.astype(t), indices=c["indices"].astype(i),
                                     indptr=c["indptr"].astype(i),
                                     keep=np.array([True, False, True]))
                                for d, c, _ in [_csr_small()] for t in (np.float32, np.int64)
                                for i in (np.int32, np.int64)],
}

#: Public functions of korva._native whose result is one array (or None: they work
#: in place), not a tuple.
_CSR_PLAIN = {"overdispersion", "read_array", "csr_scale_rows", "dense_scale_rows", "csr_gram",
              "csc_gram", "csr_project", "csc_project", "umap_layout",
              "csc_row_sums"}


_KINDS = {
    "numpy.typing.NDArray[numpy.float64]": {np.dtype(np.float64)},
    "numpy.typing.NDArray[numpy.int64]": {np.dtype(np.int64)},
    "numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.float64]":
        {np.dtype(np.float32), np.dtype(np.float64)},
    "numpy.typing.NDArray[numpy.int32] | numpy.typing.NDArray[numpy.int64]":
        {np.dtype(np.int32), np.dtype(np.int64)},
    # the values' own dtype, as passed (the calls pass these)
    "numpy.typing.NDArray[typing.Any]": {np.dtype(np.float32), np.dtype(np.int64)},
}


def _declared():
    tool = _tool()
    return {**tool.RESULTS, **tool.CSR_RESULTS}


@pytest.fixture(scope="module")
def zarr_handles(tmp_path_factory):
    """ZarrSparse handles of a small float32 and float64 store."""
    import zarr

    out = []
    for dtype in (np.float32, np.float64):
        path = tmp_path_factory.mktemp("stub") / "m.zarr"
        X = sp.random(7, 4, density=0.5, format="csr", dtype=dtype, random_state=1)
        g = zarr.open_group(path, mode="w", zarr_format=3).create_group("X")
        g.attrs.update({"encoding-type": "csr_matrix", "encoding-version": "0.1.0",
                        "shape": list(X.shape)})
        for name in ("data", "indices", "indptr"):
            g.create_array(name, data=getattr(X, name), chunks=(5,))
        out.append(_native.ZarrSparse(str(path), "X"))
    return out


_ZARR_CALLS = {  # None: a property
    "shape": None,
    "read_block": dict(begin=0, end=7),
    "mean_var": dict(),
    "sum_by_group": dict(codes=np.arange(7, dtype=np.int32) % 2, ngroups=2),
    "gene_stats": dict(codes=np.arange(7, dtype=np.int32) % 2, ngroups=2),
    "scan": dict(),
    "rank_sums": dict(codes=np.arange(7, dtype=np.int32) % 2, ngroups=2),
}


def _check_annotation(name, declared, got):
    parts = declared[len("tuple["):-1].split(", ")
    assert isinstance(got, tuple) and len(got) == len(parts), name
    for value, kind in zip(got, parts):
        if kind in ("int", "float"):
            assert type(value) is {"int": int, "float": float}[kind], (name, value)
        else:
            assert isinstance(value, np.ndarray) and value.dtype in _KINDS[kind], \
                (name, kind, value.dtype)


@pytest.mark.parametrize("name", sorted(_tool().ZARR_RESULTS))
def test_zarr_result_annotations_match_results(name, zarr_handles):
    declared = _tool().ZARR_RESULTS[name]
    for h in zarr_handles:
        call = _ZARR_CALLS[name]
        got = getattr(h, name) if call is None else getattr(h, name)(**call)
        _check_annotation(name, declared, got)
    # read_block keeps the store's value type
    assert [h.read_block(0, 7)[0].dtype for h in zarr_handles] == [np.float32, np.float64]


def test_every_zarr_tuple_result_is_annotated(zarr_handles):
    h = zarr_handles[0]
    tuples = {n for n in dir(_native.ZarrSparse) if not n.startswith("_")
              and isinstance(getattr(h, n)(**_ZARR_CALLS.get(n) or {})
                             if callable(getattr(h, n)) else getattr(h, n), tuple)}
    assert tuples == set(_tool().ZARR_RESULTS) == set(_ZARR_CALLS)


@pytest.mark.parametrize("name", sorted(_declared()))
def test_tuple_result_annotations_match_results(name):
    """The element types the stub declares for each tuple result are what comes back."""
    declared = _declared()[name]
    parts = declared[len("tuple["):-1].split(", ")
    fn, calls = _calls(name)
    for kwargs in calls:
        got = fn(**kwargs)
        assert isinstance(got, tuple) and len(got) == len(parts)
        for value, kind in zip(got, parts):
            if kind in ("int", "bool"):
                assert type(value) is {"int": int, "bool": bool}[kind], (name, value)
            elif kind.endswith(" | None") and value is None:
                assert False in (kwargs.get("sumsq"), kwargs.get("sqdev")), (name, kwargs)
            else:
                kind = kind.removesuffix(" | None")
                assert isinstance(value, np.ndarray) and value.dtype in _KINDS[kind], \
                    (name, kind, value.dtype)
    if name == "csc_to_csr":  # float32 values stay float32
        assert fn(**calls[1])[0].dtype == np.float32


def test_every_tuple_result_is_annotated():
    tuples = {name for name in FUNCTIONS
              if isinstance(one_call(name)[0](**one_call(name)[1]), tuple)}
    assert tuples == set(_tool().RESULTS)
    functions = {n for n, v in vars(_native).items()
                 if callable(v) and not isinstance(v, type) and not n.startswith("_")}
    assert set(_CSR_CALLS) == set(_tool().CSR_RESULTS) == functions - _CSR_PLAIN
