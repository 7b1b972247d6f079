"""Per-group sums, counts, means and variances, as ``scanpy.get.aggregate``."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Iterable

import numpy as np

from .._compute import group_codes, is_anndata, resolve
from .._docs import doc_params
from .._errors import ArgumentError

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["aggregate", "FUNCS"]

#: The functions aggregate computes, in the order of its default.
FUNCS = ("sum", "count_nonzero", "mean", "var")


@doc_params()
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
    {data}
    {by}
        Groups without cells are dropped, as scanpy does.
    func
        Any of ``"sum"``, ``"count_nonzero"`` (stored entries of the group: the
        nonzero values when the matrix stores no explicit zeros), ``"mean"`` and
        ``"var"`` (sample variance, divisor ``n - 1``, NaN for a group of one cell,
        as scanpy's ``dof=1``).
    {layer_use_raw}
    log1p
        Aggregate ``log1p`` of the values (which must then be counts) instead of
        the values.
    {n_threads}
    {progress}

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
    m = resolve(data, layer=layer, use_raw=use_raw)
    codes, names, _ = group_codes(data, by, m.nrows, arg="by")
    # Sums of squares only for the variance: the kernel skips them otherwise.
    sums, sumsq, n_stored = m.col_sum_by_group(codes, len(names), lognorm=log1p,
                                               n_threads=n_threads, progress=progress,
                                               sumsq="var" in funcs)
    cells = np.bincount(codes[codes >= 0], minlength=len(names)).astype(np.int64)
    present = np.flatnonzero(cells > 0)
    sums, n_stored = sums[present], n_stored[present]
    n = cells[present].astype(np.float64)
    layers: dict[str, np.ndarray] = {}
    mean = sums / n[:, None]
    for f in funcs:
        if f == "sum":
            layers[f] = sums
        elif f == "count_nonzero":
            layers[f] = n_stored.astype(np.int64)
        elif f == "mean":
            layers[f] = mean
        else:
            with np.errstate(invalid="ignore", divide="ignore"):
                var = np.maximum(sumsq[present] - sums * mean, 0.0) / (n - 1.0)[:, None]
            var[n == 1] = np.nan
            layers[f] = var
    group_names = [names[g] for g in present]
    label = by if isinstance(by, str) else "by"
    obs = pd.DataFrame({label: pd.Categorical(group_names, categories=group_names),
                        "n_obs_aggregated": cells[present]},
                       index=pd.Index(group_names))
    if is_anndata(data):
        var_df = (data.raw.var if use_raw else data.var).copy()
    else:
        var_df = pd.DataFrame(index=pd.Index([str(j) for j in range(m.ncols)]))
    return anndata.AnnData(obs=obs, var=var_df, layers=layers)
