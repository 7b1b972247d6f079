"""Parameter texts shared by the API's docstrings, and :func:`doc_params`, which
puts them in.

A docstring names a shared text by a placeholder alone on its line, e.g.
``    {layer_use_raw}``; the text is indented as the placeholder is. Other braces
in a docstring (``{'flavor': 'korva'}``) are left as they are.
"""

from __future__ import annotations

import re
from typing import Callable, TypeVar

__all__ = ["doc_params", "SHARED"]

F = TypeVar("F", bound=Callable)

DATA = """\
data
    An AnnData, or a bare cells x genes matrix: SciPy CSR or CSC (``sparray``
    or ``spmatrix``, 32- or 64-bit indices), a NumPy array, a Dask array of
    CSR or NumPy chunks of cells, or the on-disk matrix of
    :func:`korva.read_zarr`. CSR, CSC and C-ordered dense matrices are read in
    place; an on-disk matrix is streamed in blocks and never loaded whole."""

LAYER_USE_RAW = """\
layer, use_raw
    Which matrix of an AnnData to read, as in scanpy: ``adata.layers[layer]``,
    ``adata.raw.X``, else ``adata.X``."""

GROUPBY = """\
{name}
    The ``adata.obs`` column of groups; for a bare matrix the labels
    themselves, one per cell (a pandas Categorical or Series, a list or an
    array). A categorical gives its categories as the groups; labels of any
    other type (strings, numbers) are grouped as ``pandas.Categorical(labels)``
    groups them, as scanpy does: the sorted distinct labels. Cells with a
    missing label (NaN, None) belong to no group."""

N_THREADS = """\
n_threads
    OpenMP threads (0: OpenMP's default). Results do not depend on it."""

PROGRESS = """\
progress
    Draw a bar of blocks done over blocks total on stderr while an on-disk
    matrix streams; other matrices are read in one go and draw nothing."""

GENE_NAMES = """\
gene_names
    Gene names for a bare matrix, one per gene (default "0", "1", ...). Refused
    with an AnnData, whose ``var_names`` are the names."""

TRANSFORM = """\
transform
    How the values are taken. ``None`` (default): as they are, as scanpy takes
    them (log-normalised values). The other choices take counts (negative or
    NaN values are refused) and compute the statistics of transformed counts on
    the fly, without a transformed copy of the matrix; the results equal, within
    rounding, the same call on the transformed matrix:

    - ``"log1p"``: ``log1p`` of the counts (as on ``np.log1p`` of the matrix);
    - ``korva.pp.NormalizeLog1p(target_sum=...)``: each cell's counts scaled to
      ``target_sum`` in total, then ``log1p``, as
      ``scanpy.pp.normalize_total(adata, target_sum=...)`` then
      ``scanpy.pp.log1p(adata)`` give them (``target_sum=None``: the median of
      the total counts of the cells with counts; cells without counts stay 0).
      The cells' totals take one more pass over the matrix."""

#: Every shared text by its placeholder's name.
SHARED = {
    "data": DATA,
    "layer_use_raw": LAYER_USE_RAW,
    "groupby": GROUPBY.replace("{name}", "groupby"),
    "by": GROUPBY.replace("{name}", "by"),
    "n_threads": N_THREADS,
    "progress": PROGRESS,
    "gene_names": GENE_NAMES,
    "transform": TRANSFORM,
}

_PLACEHOLDER = re.compile(r"^([ \t]*)\{(\w+)\}[ \t]*$", re.MULTILINE)


def doc_params(**texts: str) -> Callable[[F], F]:
    """Fill the placeholders of the decorated object's docstring with ``texts``
    (by default the :data:`SHARED` text of each placeholder's name). A
    placeholder with no text raises KeyError at import, not a stray brace in
    the help."""
    table = {**SHARED, **texts}

    def fill(match: re.Match) -> str:
        indent, name = match.groups()
        if name not in table:
            raise KeyError(f"docstring placeholder {{{name}}} has no shared text")
        return "\n".join(indent + line if line else line
                         for line in table[name].splitlines())

    def decorate(obj: F) -> F:
        if obj.__doc__:
            obj.__doc__ = _PLACEHOLDER.sub(fill, obj.__doc__)
        return obj

    return decorate
