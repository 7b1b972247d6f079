"""The API's package layout: every module of the API imports alone, importing
korva loads no optional library, one read_zarr, and the shared parameter texts."""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import pytest

import korva
from korva._docs import doc_params

API_MODULES = ["korva", "korva._errors", "korva._docs", "korva._compute",
               "korva._compute._kinds", "korva._compute._counts", "korva._compute._anndata",
               "korva._compute._groups", "korva.pp", "korva.pp._highly_variable_genes",
               "korva.pp._filter", "korva.tl._leiden", "korva.get._rank_genes_groups_df",
               "korva.tl", "korva.tl._ranking", "korva.tl._rank_genes_groups",
               "korva.tl._marker_statistics",
               "korva.tl._rank_two_groups", "korva.tl._viewer_order", "korva.get",
               "korva.get._aggregate", "korva.io", "korva.io._ondisk", "korva.dask"]


def _run(code: str) -> str:
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.mark.parametrize("module", API_MODULES)
def test_every_module_imports_alone(module):
    # A module that needs another to be imported first (an import circle entered
    # from the wrong end) fails here.
    _run(f"import {module}")


def test_importing_korva_loads_no_optional_library():
    loaded = _run("import sys, korva; print(' '.join(sorted(sys.modules)))").split()
    for heavy in ("anndata", "scipy", "dask", "pandas", "zarr"):
        assert heavy not in loaded, heavy


def test_one_read_zarr():
    assert korva.read_zarr is korva.io.read_zarr
    assert set(korva.__all__) >= {"get", "io", "pp", "tl", "read_zarr"}


def test_scanpys_notebook_names():
    """The calls of scanpy's first notebook, by the same names."""
    for module, names in [(korva, ["read_10x_h5", "read_10x_mtx", "read_h5ad"]),
                          (korva.pp, ["filter_cells", "filter_genes", "calculate_qc_metrics",
                                      "normalize_total", "log1p", "highly_variable_genes"]),
                          (korva.tl, ["leiden", "rank_genes_groups"]),
                          (korva.get, ["rank_genes_groups_df", "aggregate"])]:
        for name in names:
            assert name in module.__all__ and callable(getattr(module, name)), name


def test_argument_error_is_public_and_a_value_error():
    # Callers catch the API's errors without importing a private module.
    from korva._errors import ArgumentError

    assert korva.ArgumentError is ArgumentError and "ArgumentError" in korva.__all__
    assert issubclass(korva.ArgumentError, ValueError)
    with pytest.raises(korva.ArgumentError, match="transform='log' is not one of None"):
        korva.pp.highly_variable_genes(np.zeros((3, 2)), transform="log")


def test_doc_params_fills_placeholders_and_leaves_other_braces():
    @doc_params(extra="extra\n    Two lines,\n\n    one blank.")
    def f():
        """Head {'flavor': 'x'}.

        Parameters
        ----------
        {n_threads}
        {extra}
        """

    assert f.__doc__ == ("Head {'flavor': 'x'}.\n\n        Parameters\n        ----------\n"
                         "        n_threads\n            OpenMP threads (0: OpenMP's default). "
                         "Results do not depend on it.\n        extra\n            Two lines,\n"
                         "\n            one blank.\n        ")
    with pytest.raises(KeyError, match="placeholder {nothing} has no shared text"):
        @doc_params()
        def g():
            """{nothing}"""
