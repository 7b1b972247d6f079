"""The one rule for values of which log1p is taken: they must be counts.

:func:`require_counts` owns it (the test and the message users see). Each kind
of matrix only finds its smallest stored value, in the cheapest pass it has:
the CSR and dense group sums test every value inside their own pass, an on-disk
stream notes the smallest value it reads, and the other in-memory matrices
reduce their stored values with :func:`smallest_stored`.
"""

from __future__ import annotations

import numpy as np

from .. import _accel
from .._errors import ArgumentError

__all__ = ["require_counts", "smallest_stored", "LOG1P_OPTION", "TRANSFORM_OPTION",
           "wants_log1p"]


#: How a function's options ask for log1p of the values, and leave it out: the
#: message of :func:`require_counts` names them.
LOG1P_OPTION = ("log1p=True", "log1p=False")


#: The same for functions that take ``transform=``.
TRANSFORM_OPTION = ('transform="log1p"', "transform=None")


def wants_log1p(transform) -> bool:
    """Whether ``transform`` asks for log1p of the values: None (values as they are)
    or "log1p" (counts, of which log1p is taken on the fly)."""
    if transform is None:
        return False
    if isinstance(transform, str) and transform == "log1p":
        return True
    raise ArgumentError(f"transform={transform!r} is not one of None (values as they are) "
                        "and 'log1p' (counts, of which log1p is taken)")


def require_counts(arg: str, smallest, option: tuple[str, str] = LOG1P_OPTION) -> None:
    """Refuse values that are not counts: ``smallest``, the smallest stored value
    of the matrix the user named ``arg``, must be non-negative (NaN is not). None
    means the values were not read (nothing stored, or a type that holds no
    negative value) and passes. ``option`` is (the argument that asked for
    log1p, the one that takes the values as they are), for the message."""
    if smallest is not None and not smallest >= 0:  # `not >=` also catches NaN
        asked, as_given = option
        raise ArgumentError(
            f"{arg} holds negative or NaN values (smallest {smallest}); {asked} needs "
            f"counts: pass the raw counts (layer=...) or {as_given} for values already "
            "transformed") from None


#: Fewer values than this are reduced on the calling thread alone.
_SPLIT_MIN = 1 << 20


def smallest_stored(vals: np.ndarray, n_threads: int = 0):
    """``vals.min()`` (NaN if any value is NaN) in ``vals``' dtype, or None when
    there is nothing to test: no value, or unsigned and boolean values.

    Large arrays are reduced in contiguous parts on threads of their own
    (``n_threads``, 0: OpenMP's default), as the native kernels would share the
    pass out; NumPy releases the GIL while it reduces, and the minimum of the
    parts' minima is the same value."""
    import threading

    if vals.size == 0 or vals.dtype.kind in "ub":
        return None
    nt = _accel.max_threads() if n_threads == 0 else n_threads
    nt = max(1, min(int(nt), vals.size // _SPLIT_MIN))
    if nt < 2 or not vals.flags.c_contiguous:
        return vals.min()
    flat = vals.reshape(-1)
    cut = [flat.size * i // nt for i in range(nt + 1)]
    parts = [None] * nt

    def part(i: int) -> None:
        parts[i] = flat[cut[i]:cut[i + 1]].min()

    helpers = [threading.Thread(target=part, args=(i,)) for i in range(1, nt)]
    for h in helpers:
        h.start()
    part(0)
    for h in helpers:
        h.join()
    return np.array(parts, dtype=vals.dtype).min()
