#!/usr/bin/env python3
"""Type stubs of the built native modules korva._accel and korva._native.

    python tools/stubs.py           write python/src/korva/_accel.pyi and _native.pyi
    python tools/stubs.py --check   exit 1 when a shipped stub differs

pybind11-stubgen reads the signatures from the built module (names, defaults,
argument types). The bindings that return a tuple only say "tuple" there, so
the element types of each such result are filled in from RESULTS below; a test
calls every function and checks its results against these annotations.
"""

from __future__ import annotations

import argparse
import difflib
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "python" / "src" / "korva"
STUB = PACKAGE / "_accel.pyi"

F64 = "numpy.typing.NDArray[numpy.float64]"
I64 = "numpy.typing.NDArray[numpy.int64]"
VALUES = "numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.float64]"
INDEX = "numpy.typing.NDArray[numpy.int32] | numpy.typing.NDArray[numpy.int64]"
ANY = "numpy.typing.NDArray[typing.Any]"

#: Element types of each tuple result, in order.
RESULTS = {
    "col_mean_var": f"tuple[{F64}, {F64}, {I64}]",
    "csc_to_csr": f"tuple[{VALUES}, {I64}, {I64}]",
    "col_sum_by_group": f"tuple[{F64}, {F64}, {F64}]",
    "subsample_de_rank": f"tuple[{F64}, {F64}, {F64}, int, int]",
    "markers_one_vs_rest": f"tuple[{F64}, {F64}]",
}

#: The same for korva._native: its CSR and dense functions,
CSR_RESULTS = {
    "csr_col_mean_var": f"tuple[{F64}, {F64}, {I64}]",
    "csr_col_sum_by_group": f"tuple[{F64}, {F64} | None, {F64}]",  # None: sumsq=False
    "dense_col_mean_var": f"tuple[{F64}, {F64}, {I64}]",
    "dense_col_sum_by_group": f"tuple[{F64}, {F64} | None, {F64}]",
    # rank sums, tie terms, cells per ranking
    "csr_rank_sums": f"tuple[{F64}, {F64}, {I64}]",
    "csc_rank_sums": f"tuple[{F64}, {F64}, {I64}]",
    "dense_rank_sums": f"tuple[{F64}, {F64}, {I64}]",
    # per cell: nonzero values, total, top sums, totals over the masks
    "csr_qc_cells": f"tuple[{I64}, {F64}, {F64}, {F64}]",
    "dense_qc_cells": f"tuple[{I64}, {F64}, {F64}, {F64}]",
    # per group and gene: sum, squared deviations (None: sqdev=False), sum of squares,
    # stored, positive; then whether every value read is a non-negative whole number
    "csr_col_stats": f"tuple[{F64}, {F64} | None, {F64}, {I64}, {I64}, bool]",
    "csc_col_stats": f"tuple[{F64}, {F64} | None, {F64}, {I64}, {I64}, bool]",
    "dense_col_stats": f"tuple[{F64}, {F64} | None, {F64}, {I64}, {I64}, bool]",
    # data (its own dtype), indices, indptr (the input's index width)
    "csr_subset_columns": f"tuple[{ANY}, {INDEX}, {INDEX}]",
    "csr_subset_rows": f"tuple[{ANY}, {INDEX}, {INDEX}]",
}

#: and the methods of its ZarrSparse (an on-disk matrix); each statistic ends with
#: the peak bytes of block buffers held and, with lognorm, the smallest stored
#: value (NaN if one is NaN; +inf otherwise).
ZARR_RESULTS = {
    "shape": "tuple[int, int]",
    "read_block": f"tuple[{VALUES}, {I64}, {I64}]",
    "mean_var": f"tuple[{F64}, {F64}, {I64}, int, float]",
    "sum_by_group": f"tuple[{F64}, {F64}, {F64}, int, float]",
    "gene_stats": f"tuple[{F64}, {F64}, {I64}, {F64}, {F64}, {F64}, int, float]",
    "scan": "tuple[int, int]",
    # rank sums, tie terms, cells per ranking, passes over the file, peak bytes
    "rank_sums": f"tuple[{F64}, {F64}, {I64}, int, int]",
}

#: Each native module with its tuple result types, and the table's name here.
MODULES = {"_accel": RESULTS, "_native": {**CSR_RESULTS, **ZARR_RESULTS}}
TABLES = {"_accel": "RESULTS", "_native": "CSR_RESULTS or ZARR_RESULTS"}


def generate(python: str = sys.executable, module: str = "_accel") -> str:
    """The stub text for the korva.<module> that ``python`` imports."""
    results = MODULES[module]
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([python, "-m", "pybind11_stubgen", f"korva.{module}", "-o", tmp,
                        "--exit-code"], check=True, capture_output=True, text=True)
        text = (Path(tmp) / "korva" / f"{module}.pyi").read_text()
    out = []
    for line in text.splitlines():
        bare = line.lstrip()
        if bare.startswith("def ") and line.endswith(" -> tuple:"):
            name = bare[4:bare.index("(")]
            if name not in results:
                raise SystemExit(f"no result types for {module}.{name}(); add them to "
                                 f"{TABLES[module]} in {Path(__file__).name}")
            line = line[: -len("tuple:")] + results[name] + ":"
        out.append(line)
    # The annotations above name numpy.typing, which stubgen imports only when a
    # signature of its own needs it.
    if "import numpy.typing" not in out and any("numpy.typing." in x for x in out):
        out.insert(out.index("import numpy") + 1, "import numpy.typing")
    return "\n".join(out) + "\n"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    status = 0
    for module in MODULES:
        stub = PACKAGE / f"{module}.pyi"
        try:
            text = generate(module=module)
        except subprocess.CalledProcessError as e:
            print(f"pybind11-stubgen failed for korva.{module}:\n{e.stderr}", file=sys.stderr)
            return 1
        if args.check:
            shipped = stub.read_text() if stub.exists() else ""
            if shipped != text:
                sys.stdout.writelines(difflib.unified_diff(
                    shipped.splitlines(True), text.splitlines(True), str(stub),
                    "built module"))
                print(f"the stub {stub.name} is out of date: run 'make stubs'", file=sys.stderr)
                status = 1
            continue
        stub.write_text(text)
        print(f"wrote {stub.relative_to(ROOT)}")
    return status


if __name__ == "__main__":
    sys.exit(main())
