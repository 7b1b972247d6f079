"""Runs every bench/bench_*.py and prints one comparison table.

    python bench/run.py            full size (under half an hour on 2 cores); writes
                                   docs/benchmarks.md and the README's headline rows
                                   (bench/report.py)
    python bench/run.py --smoke    tiny sizes, checks the benchmarks still run
    python bench/run.py col_mean   only modules whose name contains the word

Only a full run of every module is recorded: a smoke or partial run prints its
table and writes nothing.
"""

from __future__ import annotations

import argparse
import importlib.util
import platform
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from common import machine_line, print_table  # noqa: E402


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("only", nargs="*")
    args = ap.parse_args()

    import numpy as np
    from korva import _accel

    machine = machine_line()
    print(f"machine: {machine}; python {platform.python_version()},"
          f" numpy {np.__version__}, OpenMP default {_accel.max_threads()} threads")
    rows = []
    start = time.perf_counter()
    for path in sorted(HERE.glob("bench_*.py")):
        if args.only and not any(w in path.stem for w in args.only):
            continue
        spec = importlib.util.spec_from_file_location(path.stem, path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        print(f"running {path.name} ...", flush=True)
        t0 = time.perf_counter()
        rows.extend(mod.run(smoke=args.smoke))
        print(f"  {path.name}: {time.perf_counter() - t0:.0f} s", flush=True)
    minutes = (time.perf_counter() - start) / 60
    print()
    print_table(rows)
    print(f"whole run: {minutes:.1f} min")
    if not args.smoke and not args.only:
        import report

        report.write(rows, f"{machine}, CPython {platform.python_version()}",
                     _accel.max_threads(), minutes)


if __name__ == "__main__":
    main()
