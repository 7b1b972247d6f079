#!/usr/bin/env python3
"""Type stubs of the built korva._accel module.

    python tools/stubs.py           write python/src/korva/_accel.pyi
    python tools/stubs.py --check   exit 1 when the shipped stub differs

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
STUB = ROOT / "python" / "src" / "korva" / "_accel.pyi"

F64 = "numpy.typing.NDArray[numpy.float64]"
I64 = "numpy.typing.NDArray[numpy.int64]"
VALUES = "numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.float64]"

#: Element types of each tuple result, in order.
RESULTS = {
    "col_mean_var": f"tuple[{F64}, {F64}, {I64}]",
    "csc_to_csr": f"tuple[{VALUES}, {I64}, {I64}]",
    "col_sum_by_group": f"tuple[{F64}, {F64}, {F64}]",
    "subsample_de_rank": f"tuple[{F64}, {F64}, {F64}, int, int]",
    "markers_one_vs_rest": f"tuple[{F64}, {F64}]",
}


def generate(python: str = sys.executable) -> str:
    """The stub text for the korva._accel that ``python`` imports."""
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([python, "-m", "pybind11_stubgen", "korva._accel", "-o", tmp,
                        "--exit-code"], check=True, capture_output=True, text=True)
        text = (Path(tmp) / "korva" / "_accel.pyi").read_text()
    out = []
    for line in text.splitlines():
        if line.startswith("def ") and line.endswith(" -> tuple:"):
            name = line[4:line.index("(")]
            if name not in RESULTS:
                raise SystemExit(f"no result types for {name}(); add them to RESULTS "
                                 f"in {Path(__file__).name}")
            line = line[: -len("tuple:")] + RESULTS[name] + ":"
        out.append(line)
    return "\n".join(out) + "\n"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    try:
        text = generate()
    except subprocess.CalledProcessError as e:
        print(f"pybind11-stubgen failed:\n{e.stderr}", file=sys.stderr)
        return 1
    if args.check:
        shipped = STUB.read_text() if STUB.exists() else ""
        if shipped != text:
            sys.stdout.writelines(difflib.unified_diff(
                shipped.splitlines(True), text.splitlines(True), str(STUB), "built module"))
            print("the stub is out of date: run 'make stubs'", file=sys.stderr)
            return 1
        return 0
    STUB.write_text(text)
    print(f"wrote {STUB.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
