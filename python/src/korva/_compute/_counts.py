"""The one rule for values of which log1p is taken: they must be counts.

:func:`require_counts` owns it (the test and the message users see). Each kind
of matrix only finds its smallest stored value, in the cheapest pass it has:
the CSR and dense group sums test every value inside their own pass, an on-disk
stream notes the smallest value it reads, and the other in-memory matrices
reduce their stored values with :func:`smallest_stored`.

Counts are also whole numbers, but values that are not (ambient-corrected
counts) are only warned about, as scanpy warns: :func:`whole_numbers` is
scanpy's test of a block of values; :func:`stored_whole_numbers` reads a
matrix's blocks with it and stops at the first that fails, and
:func:`sampled_not_whole` tests its first blocks only.
"""

from __future__ import annotations

import logging
import os
import warnings

import numpy as np

from .. import _accel
from .._errors import ArgumentError

__all__ = ["require_counts", "smallest_stored", "LOG1P_OPTION", "TRANSFORM_OPTION",
           "whole_numbers", "stored_whole_numbers", "sampled_not_whole",
           "warn_not_whole", "warn_raw_counts", "WHOLE_SAMPLE"]

#: korva's messages that scanpy writes to its log (not Python warnings).
log = logging.getLogger("korva")

#: Warnings point at the caller's line, outside the package.
_PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


#: How a function's options ask for log1p of the values, and leave it out: the
#: message of :func:`require_counts` names them.
LOG1P_OPTION = ("log1p=True", "log1p=False")


#: The same for functions that take ``transform=``.
TRANSFORM_OPTION = ('transform="log1p"', "transform=None")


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


# ---------------------------------------------------------------------------
# Whole numbers: warned about, never refused

#: Where no pass over the matrix tests its values for whole numbers, the first
#: blocks holding about this many stored values are tested: what a transform of
#: counts expects costs one block, not a second pass over the matrix.
WHOLE_SAMPLE = 1 << 20

#: Blocks read by :func:`stored_whole_numbers` hold about this many values: the
#: first value that fails stops the reading early, and the test's temporary
#: arrays stay a few hundred KiB (the API reads conforming matrices in place).
_SCAN_ENTRIES = 1 << 16


def whole_numbers(vals: np.ndarray) -> bool:
    """Whether every value is a non-negative whole number: scanpy's
    ``check_nonnegative_integers`` (a negative zero, NaN or infinity is not)."""
    if vals.dtype.kind in "ub":
        return True
    if np.signbit(vals).any():
        return False
    if vals.dtype.kind == "i":
        return True
    with np.errstate(invalid="ignore"):
        return not np.any((vals % 1) != 0)


def _block_values(block, genes: np.ndarray | None) -> np.ndarray:
    """The stored values of a block (every value of a dense one), of the genes
    where the mask ``genes`` is true."""
    X = block.X
    if isinstance(X, np.ndarray):
        return X if genes is None else X[:, genes]
    nnz = int(X.indptr[-1])
    vals = X.data[:nnz]
    if genes is None:
        return vals
    if block.by_cells:
        return vals[genes[X.indices[:nnz]]]
    return vals[np.repeat(genes[block.lo:block.hi], np.diff(X.indptr))]


def _stored_values(m, genes: np.ndarray | None, max_entries: int | None):
    """The stored values of ``m`` (of the genes where ``genes`` is true), block by
    block; with ``max_entries``, the first blocks holding about that many."""
    step = _SCAN_ENTRIES if max_entries is None else max(1, min(_SCAN_ENTRIES, max_entries))
    seen = 0
    for block in m.blocks(step):
        vals = _block_values(block, genes)
        yield vals
        seen += vals.size
        if max_entries is not None and seen >= max_entries:
            return


def stored_whole_numbers(m, genes: np.ndarray | None = None) -> bool:
    """:func:`whole_numbers` of the stored values of the matrix ``m`` (of the
    genes where the boolean mask ``genes`` is true), read block by block and
    stopped at the first block that fails."""
    return all(whole_numbers(v) for v in _stored_values(m, genes, None))


def sampled_not_whole(m) -> bool:
    """Whether the first :data:`WHOLE_SAMPLE` stored values of ``m`` hold one
    that is not a whole number, and none that is negative or NaN (those are not
    counts at all: :func:`require_counts` refuses them in the pass that takes
    log1p, with the smallest value of the whole matrix)."""
    found = False
    for vals in _stored_values(m, None, WHOLE_SAMPLE):
        low = smallest_stored(vals)
        if low is not None and not low >= 0:
            return False
        found = found or not whole_numbers(vals)
    return found


def warn_not_whole(option: str) -> None:
    """scanpy's warning for counts that are not whole numbers, naming the option
    that expects counts (``flavor='seurat_v3'``, ``transform='log1p'``)."""
    warnings.warn(f"`{option}` expects raw count data, but non-integers were found.",
                  UserWarning, skip_file_prefixes=(_PACKAGE,))


def warn_raw_counts(m, genes: np.ndarray | None, function: str) -> None:
    """scanpy's log message when a function that expects log-normalised values
    is given counts: every stored value (of the genes where ``genes`` is true) a
    non-negative whole number. Log-normalised values stop the test at their
    first block."""
    if stored_whole_numbers(m, genes):
        log.warning(f"It seems you use {function} on the raw count data. Please "
                    f"logarithmize your data before calling {function}.")
