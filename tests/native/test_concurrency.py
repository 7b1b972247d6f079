"""Several Python threads calling the kernels at once on shared inputs."""

import threading

import numpy as np
import pytest

from korva import _accel
from workloads import FAILURES, calls, failing_calls, shared_inputs


def in_threads(work, timeout=300):
    """Runs each callable of work in its own thread, all released together;
    returns their results in order and re-raises the first error."""
    barrier = threading.Barrier(len(work))
    results = [None] * len(work)
    errors = []

    def target(i, fn):
        try:
            barrier.wait()
            results[i] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            errors.append(e)

    threads = [threading.Thread(target=target, args=(i, fn)) for i, fn in enumerate(work)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
        assert not t.is_alive(), "a thread did not finish"
    if errors:
        raise errors[0]
    return results


def same(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    return a == b


@pytest.fixture(scope="module")
def inputs():
    return shared_inputs()


def test_concurrent_calls_match_serial_calls(inputs):
    work = calls(inputs)
    names = list(work)
    serial = {name: work[name]() for name in names}

    def worker(shift):
        # Every thread runs every call, each starting at another one.
        order = names[shift:] + names[:shift]
        return [(name, work[name]()) for _ in range(3) for name in order]

    for results in in_threads([lambda s=s: worker(s) for s in range(6)]):
        for name, got in results:
            assert same(got, serial[name]), name


def test_concurrent_failures_leave_other_calls_intact(inputs):
    good = calls(inputs)
    bad = failing_calls(inputs)
    serial = {name: fn() for name, fn in good.items()}

    def failing():
        messages = []
        for _ in range(20):
            for fn in bad.values():
                with pytest.raises(FAILURES) as info:
                    fn()
                messages.append(str(info.value))
        return messages

    def succeeding():
        return [(name, fn()) for _ in range(3) for name, fn in good.items()]

    out = in_threads([failing, succeeding, failing, succeeding])
    assert out[0] == out[2]
    for results in (out[1], out[3]):
        for name, got in results:
            assert same(got, serial[name]), name


def test_thread_setting_stays_with_its_thread(inputs):
    # Each thread sets its own default with a positive n_threads, then checks
    # many times, while the others run kernels with theirs, that its own
    # default is still the one it set.
    main_before = _accel.max_threads()
    data, indptr, n = inputs["data"], inputs["indptr"], inputs["ncells"]

    def worker(mine):
        _accel.col_mean_var(data, indptr, n, n_threads=mine)
        seen = set()
        for _ in range(200):
            _accel.col_mean_var(data, indptr, n, n_threads=0)
            seen.add(_accel.max_threads())
        return seen

    wanted = [1, 2, 3, 4, 5, 6]
    assert in_threads([lambda m=m: worker(m) for m in wanted]) == [{m} for m in wanted]
    assert _accel.max_threads() == main_before
