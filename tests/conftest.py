"""Settings shared by the test suites: hypothesis profiles and the checked build.

`make test-sanitize` runs the suites against the AddressSanitizer build with
KORVA_SANITIZE=1. There the hypothesis profile is smaller (everything runs
several times slower), and tests marked `no_sanitizer` are skipped: those that
need the plain allocator (a failed huge allocation must come back as
MemoryError, which ASan turns into a fatal report instead) or that measure the
process's memory (ASan keeps freed memory in quarantine).

HYPOTHESIS_PROFILE=thorough runs many more examples, for a longer search.
"""

import os

import pytest
from hypothesis import HealthCheck, settings

SANITIZED = os.environ.get("KORVA_SANITIZE") == "1"

_common = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow],
               derandomize=os.environ.get("CI") == "true", print_blob=True)
settings.register_profile("default", max_examples=60, **_common)
settings.register_profile("sanitize", max_examples=20, **_common)
settings.register_profile("thorough", max_examples=2000, **_common)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "sanitize" if SANITIZED else "default"))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "no_sanitizer(reason): cannot run in the AddressSanitizer build")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    for item in items:
        mark = item.get_closest_marker("no_sanitizer")
        if mark is not None:
            item.add_marker(pytest.mark.skip(reason=f"AddressSanitizer build: {mark.args[0]}"))
