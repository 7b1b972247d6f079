"""Repeated calls, successful or failing, do not grow the process.

Each test runs in a fresh interpreter and compares its resident set size
after a warm-up with the size after a thousand more calls or so. Every call
allocates over a hundred kilobytes (result vectors, converted copies), so a
leak of any of them per call would add many times the tolerance.
"""

import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.no_sanitizer("ASan holds freed memory in quarantine, so RSS grows")

TOLERANCE = 24 * 2**20

SCRIPT = """
import os, sys
sys.path[:0] = {paths!r}
import numpy as np
from workloads import FAILURES, {which}, shared_inputs

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def run_all(work):
    # Successful calls must succeed and failing calls must fail, every time.
    for name, fn in work.items():
        try:
            fn()
        except FAILURES:
            if {failing}:
                continue
            raise
        if {failing}:
            raise AssertionError(name + " did not fail")

# Many genes and few stored entries: every call allocates a lot and computes
# little.
work = {which}(shared_inputs(ncells=50, ngenes=20000, density=0.02))
for _ in range(20):
    run_all(work)
before = rss()
for _ in range({rounds}):
    run_all(work)
print(rss() - before)
"""


def growth(which, rounds):
    paths = [p for p in sys.path if p]
    code = SCRIPT.format(paths=paths, which=which, rounds=rounds,
                         failing=which == "failing_calls")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    return int(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("which, rounds", [("calls", 40), ("failing_calls", 200)])
def test_repeated_calls_do_not_grow_memory(which, rounds):
    assert growth(which, rounds) < TOLERANCE
