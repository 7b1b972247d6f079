"""Per-group summaries of AnnData or bare matrices (scanpy's ``get`` names)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Iterable

import numpy as np

from . import _matrix
from ._groups import group_codes
from ._matrix import ArgumentError

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["aggregate"]

FUNCS = ("sum", "count_nonzero", "mean", "var")


def aggregate(
    data: "AnnData | Any",
    by: "str | Any",
    func: "str | Iterable[str]" = FUNCS,
    *,
    layer: str | None = None,
    use_raw: bool = False,
    log1p: bool = False,
    n_threads: int = 0,
    progress: bool = False,
) -> "AnnData":
    """Per-group, per-gene sums, counts, means and variances, as ``scanpy.get.aggregate``.

    Parameters
    ----------
    data
        An AnnData, or a bare cells x genes matrix: SciPy CSR or CSC (any index
        width), a NumPy array, or a Dask array of CSR chunks, read in place; or
        the on-disk matrix of :func:`korva.read_zarr`, streamed in blocks and
        never loaded whole.
    by
        The ``adata.obs`` column of groups (categorical); for a bare matrix a
        pandas Categorical of one label per cell. Cells with a missing label are
        left out; groups without cells are dropped, as scanpy does.
    func
        Any of ``"sum"``, ``"count_nonzero"`` (stored entries of the group: the
        nonzero values when the matrix stores no explicit zeros), ``"mean"`` and
        ``"var"`` (sample variance, divisor ``n - 1``, NaN for a group of one cell,
        as scanpy's ``dof=1``).
    layer, use_raw
        Which matrix of an AnnData to read, as in scanpy.
    log1p
        Aggregate ``log1p`` of the values (which must then be counts) instead of
        the values.
    n_threads
        OpenMP threads (0: OpenMP's default). Results do not depend on it.
    progress
        Draw a bar of blocks done over blocks total on stderr while an on-disk
        matrix streams; other matrices are read in one go and draw nothing.

    Returns
    -------
    A new AnnData with one observation per group (index = group names, column
    ``by`` = the group as a categorical, ``n_obs_aggregated`` = its cells), ``var`` a copy of the input's, no ``X``,
    and one layer per function named after it (``"sum"``, ``"count_nonzero"``,
    ``"mean"``, ``"var"``; float64 arrays, counts int64) of shape
    (groups, genes).

    Examples
    --------
    >>> import korva
    >>> pb = korva.get.aggregate(adata, by="cell_type", func=["sum", "mean"], layer="counts")
    >>> pb.layers["sum"].shape
    """
    import anndata
    import pandas as pd

    funcs = [func] if isinstance(func, str) else list(func)
    bad = [f for f in funcs if f not in FUNCS]
    if bad or not funcs:
        raise ArgumentError(f"func={func!r}: each must be one of {', '.join(FUNCS)}")
    m = _matrix.resolve(data, layer=layer, use_raw=use_raw)
    codes, names, _ = group_codes(data, by, m.nrows, arg="by")
    # Sums of squares only for the variance: the kernel skips them otherwise. With
    # log1p the values must be counts: tested by the sums' own pass where it can.
    S, SS, NE = _matrix.col_sum_by_group(m, codes, len(names), lognorm=log1p,
                                         n_threads=n_threads, progress=progress,
                                         sumsq="var" in funcs, counts=log1p)
    valid = codes[codes >= 0]
    nper = np.bincount(valid, minlength=len(names)).astype(np.int64)
    present = np.flatnonzero(nper > 0)
    S, NE, n = S[present], NE[present], nper[present].astype(np.float64)
    layers: dict[str, np.ndarray] = {}
    mean = S / n[:, None]
    for f in funcs:
        if f == "sum":
            layers[f] = S
        elif f == "count_nonzero":
            layers[f] = NE.astype(np.int64)
        elif f == "mean":
            layers[f] = mean
        else:
            with np.errstate(invalid="ignore", divide="ignore"):
                var = np.maximum(SS[present] - S * mean, 0.0) / (n - 1.0)[:, None]
            var[n == 1] = np.nan
            layers[f] = var
    group_names = [names[g] for g in present]
    label = by if isinstance(by, str) else "by"
    obs = pd.DataFrame({label: pd.Categorical(group_names, categories=group_names),
                        "n_obs_aggregated": nper[present]},
                       index=pd.Index(group_names))
    if _matrix.is_anndata(data):
        var_df = (data.raw.var if use_raw else data.var).copy()
    else:
        var_df = pd.DataFrame(index=pd.Index([str(j) for j in range(m.ncols)]))
    return anndata.AnnData(obs=obs, var=var_df, layers=layers)
