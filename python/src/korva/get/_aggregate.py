"""Per-group sums, counts, means, variances and medians, as ``scanpy.get.aggregate``.

The groups are of cells (``axis=0``: the result is groups x genes) or of genes
(``axis=1``: cells x groups). Either way the work is a grouping of the rows or of
the columns of one matrix:

- rows (cells of X, or the rows of an ``obsm`` / ``varm`` matrix): the matrix's
  own group-sum kernels (:meth:`Matrix.col_sum_by_group`);
- columns of a SciPy CSR (CSC) matrix: its arrays are those of the CSC (CSR)
  transpose, whose group-sum kernels read them in place, in one pass;
- columns of any other kind: its bounded blocks (:meth:`Matrix.blocks`), each
  added into the per-cell results.

Medians read the values of a range of features (genes, or cells with
``axis=1``) at a time and take order statistics group by group, the implicit
zeros counted as values.
"""

from __future__ import annotations

import warnings
from typing import TYPE_CHECKING, Any, Iterable

import numpy as np

from .._compute import (TRANSFORM_OPTION, Matrix, apply_transform, as_matrix, group_codes,
                        is_anndata, require_counts, resolve, smallest_stored)
from .._compute._kinds import BLOCK_ENTRIES
from .._docs import doc_params
from .._errors import ArgumentError

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["aggregate", "FUNCS"]

#: The functions aggregate computes, as scanpy lists them in its error message.
FUNCS = ("count_nonzero", "sum", "median", "mean", "var")



def _layer_order(funcs) -> tuple[str, ...]:
    """The layers in scanpy's order, whatever the order asked: a mean computed
    with the variance comes after it."""
    if "var" in funcs:
        return ("sum", "count_nonzero", "var", "mean", "median")
    return ("sum", "mean", "count_nonzero", "var", "median")


class _ArgumentTypeError(ArgumentError, TypeError):
    """An argument refused with scanpy's TypeError: caught as either."""


@doc_params()
def aggregate(
    data: "AnnData | Any",
    by: "str | Iterable[str] | Any",
    func: "str | Iterable[str]",
    *,
    axis: "int | str | None" = None,
    mask: "np.ndarray | str | None" = None,
    dof: int = 1,
    layer: str | None = None,
    obsm: str | None = None,
    varm: str | None = None,
    use_raw: bool = False,
    n_threads: int = 0,
    progress: bool = False,
    transform=None,
) -> "AnnData":
    """Per-group sums, counts of nonzero values, means, variances and medians, as
    ``scanpy.get.aggregate``.

    Parameters
    ----------
    {data}
    by
        The column of groups (``adata.obs`` with ``axis=0``, ``adata.var`` with
        ``axis=1``), or a list of columns, grouped by every combination of their
        categories present (named "a_b", as scanpy names them). For a bare
        matrix: the labels themselves, one per cell (per gene with ``axis=1``).
        Labels that are not categorical are grouped as ``pandas.Categorical``
        groups them; unused categories are dropped; cells with a missing label
        belong to no group.
    func
        Any of ``"sum"``, ``"count_nonzero"`` (nonzero values; explicit zeros
        stored in a sparse matrix are not counted), ``"mean"``, ``"var"``
        (divisor ``n - dof``) and ``"median"`` (the implicit zeros counted), one
        or a list.
    axis
        0 or "obs": groups of cells; 1 or "var": groups of genes. Default 0, or 1
        with ``varm``.
    mask
        Boolean mask over the grouped axis (or the name of a boolean column of
        ``adata.obs`` / ``adata.var``): only its True entries are aggregated.
        A group whose entries are all masked out stays, with
        ``n_obs_aggregated`` 0.
    dof
        Degrees of freedom of the variance: the divisor is ``n - dof``; groups of
        ``dof`` or fewer get NaN (with a RuntimeWarning, as scanpy).
    layer
        Aggregate ``adata.layers[layer]`` instead of ``X``.
    obsm, varm
        Aggregate the dense matrix ``adata.obsm[obsm]`` (with ``axis=0``) or
        ``adata.varm[varm]`` (with ``axis=1``) instead of ``X``.
    use_raw
        Aggregate ``adata.raw.X`` (its ``var`` gives the genes).
    {n_threads}
    {progress}
    {transform}

    Returns
    -------
    A new AnnData with one observation per group (``axis=0``; with ``axis=1``
    one variable per group): the index the group names, a categorical column per
    ``by`` column, ``n_obs_aggregated`` the entries aggregated; the other axis
    the input's; no ``X``; one layer per function, dtypes as scanpy's: float64,
    except sums of sparse integers (int64) and counts of sparse matrices (int64),
    and medians of dense float32 (float32).

    Examples
    --------
    >>> import korva
    >>> pb = korva.get.aggregate(adata, by="cell_type", func=["sum", "mean"], layer="counts")
    >>> pb.layers["sum"].shape
    """
    import anndata
    import pandas as pd

    funcs = {func} if isinstance(func, str) else set(func)
    if unknown := funcs - set(FUNCS):
        # scanpy's message, names in its order.
        raise ArgumentError(f"func {unknown} is not one of dict_keys({list(FUNCS)})")
    if isinstance(dof, bool) or not isinstance(dof, (int, np.integer)) or dof < 0:
        raise ArgumentError(f"dof={dof!r} must be a non-negative integer (the variance's "
                            "divisor is n - dof)")
    if axis is None:
        axis = 1 if varm is not None else 0
    if axis in (0, "obs"):
        axis = 0
    elif axis in (1, "var"):
        axis = 1
    else:
        raise ArgumentError(f"`axis` must be either 0, 1, 'obs', or 'var', was {axis!r}")
    dim = "obs" if axis == 0 else "var"
    adata = data if is_anndata(data) else None

    # The matrix, and whether its rows (else its columns) are what is grouped.
    if sum(p is not None for p in (varm, obsm, layer)) > 1:
        raise _ArgumentTypeError("Please only provide one (or none) of varm, obsm, or layer")
    if (obsm is not None or varm is not None) and adata is None:
        raise ArgumentError("obsm= and varm= name matrices of an AnnData; a bare matrix is "
                            "aggregated as it is")
    side_names = None
    if varm is not None or obsm is not None:
        if varm is not None and axis != 1:
            raise ArgumentError("varm can only be used when axis is 1")
        if obsm is not None and axis != 0:
            raise ArgumentError("obsm can only be used when axis is 0")
        if use_raw:
            raise ArgumentError("use_raw=True and obsm=/varm= name two matrices; pass only "
                                "one of them")
        where, key = ("obsm", obsm) if obsm is not None else ("varm", varm)
        store = getattr(adata, where)
        if key not in store:
            have = ", ".join(map(str, store.keys())) or "none"
            raise ArgumentError(f"{where}={key!r} is not in adata.{where} ({where}: {have})")
        M = store[key]
        if isinstance(M, pd.DataFrame):
            side_names = pd.DataFrame(index=M.columns)
            M = M.to_numpy()
        m = as_matrix(M, f"adata.{where}[{key!r}]")
        group_rows = True
    else:
        m = resolve(data, layer=layer, use_raw=use_raw)
        group_rows = axis == 0
    m.log1p_option = TRANSFORM_OPTION
    dense_input = _is_dense(m)
    mt, lognorm = apply_transform(m, transform)
    ngrouped = mt.nrows if group_rows else mt.ncols

    # The groups and the mask, over the grouped axis.
    codes, labels = _groups(adata, by, dim, ngrouped, use_raw)
    keep = _check_mask(adata, mask, dim, ngrouped, use_raw)
    ngroups = len(labels)
    if keep is not None:
        codes = np.where(keep, codes, -1).astype(np.int32)
    n_obs = np.bincount(codes[codes >= 0], minlength=ngroups).astype(np.int64)
    labels["n_obs_aggregated"] = n_obs

    layers = _compute(mt, group_rows, codes, ngroups, n_obs, funcs, lognorm=lognorm,
                      dof=int(dof), dense_input=dense_input, value_dtype=m.dtype,
                      names=labels.index, n_threads=n_threads, progress=progress)

    # The other axis: the input's genes (cells with axis=1), or the columns of
    # obsm / varm.
    nother = mt.ncols if group_rows else mt.nrows
    if side_names is not None:
        other = side_names
    elif obsm is not None or varm is not None or adata is None:
        other = pd.DataFrame(index=pd.RangeIndex(nother).astype(str))
    else:
        source = adata.raw if use_raw else adata
        other = (source.var if axis == 0 else adata.obs).copy()
    if axis == 0:
        return anndata.AnnData(obs=labels, var=other, layers=layers)
    return anndata.AnnData(obs=other, var=labels,
                           layers={f: np.ascontiguousarray(v.T) for f, v in layers.items()})



def _is_dense(m: Matrix) -> bool:
    """Whether scanpy would take the matrix's dense route (float64 counts)."""
    if m.kind == "dense":
        return True
    if m.kind == "dask":
        return isinstance(getattr(m.X, "_meta", None), np.ndarray)
    return False


# ---------------------------------------------------------------------------
# Groups and mask


def _groups(adata, by, dim: str, n: int, use_raw: bool):
    """(int32 code per entry of the grouped axis, -1 for none; the groups' label
    frame: index the group names, a categorical column per ``by`` column), unused
    groups dropped, as scanpy's combined categories."""
    import pandas as pd

    columns = [by] if isinstance(by, str) else None
    if columns is None and adata is not None and isinstance(by, (list, tuple)) and by \
            and all(isinstance(c, str) for c in by):
        columns = list(by)
    if columns is None:
        # Labels given, one per entry.
        codes, _, _ = group_codes(None, by, n, arg="by")
        col = by.array if isinstance(by, pd.Series) else by
        cats = col if isinstance(col, pd.Categorical) else pd.Categorical(col)
        return _combine([cats], ["by"])
    if adata is None:
        raise ArgumentError(f"by={by!r} names a column, but the data is a bare matrix; pass "
                            "an AnnData, or the labels (a pandas.Categorical, list or array "
                            "of one label per entry) as by")
    frame = (adata.raw.var if use_raw and dim == "var" else getattr(adata, dim))
    missing = [c for c in columns if c not in frame.columns]
    if missing:
        have = ", ".join(map(str, frame.columns)) or "none"
        raise ArgumentError(f"by={missing[0]!r} is not a column of adata.{dim} (columns: "
                            f"{have})")
    cats = []
    for c in columns:
        try:
            cats.append(pd.Categorical(frame[c]))
        except (TypeError, ValueError) as e:
            raise ArgumentError(f"adata.{dim}[{c!r}] cannot be grouped: {e}; pass labels "
                                "of one type (strings or numbers), or a pandas.Categorical"
                                ) from None
    return _combine(cats, columns)


def _combine(cats, columns):
    """Codes and label frame of every combination of the categoricals ``cats``
    present, in the order of their categories (the first column slowest)."""
    import pandas as pd
    from itertools import product

    cats = [c.remove_unused_categories() for c in cats]
    sizes = [len(c.categories) for c in cats]
    codes = np.zeros(len(cats[0]), dtype=np.int64)
    missing = np.zeros(len(cats[0]), dtype=bool)
    for c, size in zip(cats, sizes):
        codes = codes * size + c.codes
        missing |= c.codes < 0
    codes[missing] = -1
    total = int(np.prod(sizes, dtype=np.int64))
    present = np.flatnonzero(np.bincount(codes[codes >= 0], minlength=total))
    renumber = np.full(total, -1, dtype=np.int64)
    renumber[present] = np.arange(present.size)
    codes = np.where(codes >= 0, renumber[np.maximum(codes, 0)], -1).astype(np.int32)
    parts = np.unravel_index(present, sizes) if sizes else ()
    names = pd.Index(["_".join(map(str, combo)) for combo in product(*[c.categories
                                                                       for c in cats])])
    frame = pd.DataFrame({col: pd.Categorical.from_codes(p, c.categories)
                          for col, p, c in zip(columns, parts, cats)}, index=names[present])
    return codes, frame


def _check_mask(adata, mask, dim: str, n: int, use_raw: bool):
    """The mask as a boolean array, with scanpy's messages."""
    import pandas as pd

    if mask is None:
        return None
    if isinstance(mask, str):
        if adata is None:
            raise ArgumentError("Cannot refer to mask with string without providing anndata "
                                "object as argument")
        frame = adata.raw.var if use_raw and dim == "var" else getattr(adata, dim)
        if mask not in frame.columns:
            raise ArgumentError(f"Did not find `adata.{dim}[{mask!r}]`. Either add the mask "
                                f"first to `adata.{dim}`or consider using the mask argument "
                                "with an array.")
        values = frame[mask].to_numpy()
    else:
        if len(mask) != n:
            raise ArgumentError("The shape of the mask do not match the data.")
        values = mask.to_numpy() if isinstance(mask, pd.Series) else np.asarray(mask)
    if not pd.api.types.is_bool_dtype(values.dtype):
        raise ArgumentError("Mask array must be boolean.")
    return np.asarray(values, dtype=bool)


# ---------------------------------------------------------------------------
# The statistics


def _compute(mt: Matrix, group_rows: bool, codes, ngroups: int, n_obs, funcs, *, lognorm,
             dof, dense_input, value_dtype, names, n_threads, progress):
    layers: dict[str, np.ndarray] = {}
    moments = funcs & {"sum", "count_nonzero", "mean", "var"}
    if moments:
        want_sq = "var" in funcs
        if group_rows:
            sums, sumsq, stored = mt.col_sum_by_group(codes, ngroups, lognorm=lognorm,
                                                      n_threads=n_threads, progress=progress,
                                                      sumsq=want_sq)
            nonzero = None
            if "count_nonzero" in funcs:
                zeros = mt.explicit_zeros_by_group(codes, ngroups)
                nonzero = stored if zeros is None else stored - zeros
        else:
            sums, sumsq, nonzero = _by_columns(mt, codes, ngroups, lognorm=lognorm,
                                               sumsq=want_sq, nonzero="count_nonzero" in funcs,
                                               n_threads=n_threads)
        n = n_obs.astype(np.float64)[:, None]
        if "sum" in funcs:
            integer = (value_dtype.kind in "iu" and not lognorm and not dense_input
                       and mt.dtype.kind in "iu")
            layers["sum"] = sums.astype(np.int64) if integer else sums
        if "mean" in funcs:
            with np.errstate(invalid="ignore", divide="ignore"):
                mean = sums / n
            if "var" in funcs:
                mean[n_obs == 0] = 0.0   # scanpy's combined pass leaves 0 there
            layers["mean"] = mean
        if "count_nonzero" in funcs:
            layers["count_nonzero"] = nonzero.astype(np.float64 if dense_input else np.int64)
        if "var" in funcs:
            layers["var"] = _variance(sums, sumsq, n_obs, dof, names)
    if "median" in funcs:
        layers["median"] = _median(mt, group_rows, codes, ngroups, n_obs, lognorm=lognorm,
                                   dense_input=dense_input, value_dtype=value_dtype)
    return {f: layers[f] for f in _layer_order(funcs) if f in layers}


def _variance(sums, sumsq, n_obs, dof, names):
    n = n_obs.astype(np.float64)[:, None]
    with np.errstate(invalid="ignore", divide="ignore"):
        m2 = np.where(n > 0, np.maximum(sumsq - sums * (sums / n), 0.0), 0.0)
    if dof == 0:
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(n > 0, m2 / n, 0.0)
    short = n_obs <= dof
    if short.any():
        warnings.warn(f"Group counts matches dof, resulting var for groups "
                      f"{list(names[short])} will be nan", RuntimeWarning, stacklevel=4)
    with np.errstate(invalid="ignore", divide="ignore"):
        var = m2 / (n - dof)
    var[short] = np.nan
    return var


def _by_columns(mt: Matrix, codes, ngroups: int, *, lognorm, sumsq, nonzero, n_threads):
    """(sums, sums of squares or None, nonzero values or None), each (ngroups, rows):
    every row's values added over the columns of each group."""
    import scipy.sparse as sp

    if mt.kind in ("csr", "csc"):
        # The arrays of a CSR matrix are those of its CSC transpose (and the
        # other way round): the transpose's group-sum kernels read them in place.
        X = mt.X
        shape = (mt.ncols, mt.nrows)
        T = (sp.csc_matrix if mt.kind == "csr" else sp.csr_matrix)(shape, dtype=X.dtype)
        T.data, T.indices, T.indptr = X.data, X.indices, X.indptr
        tm = as_matrix(T, mt.arg)
        tm.log1p_option = mt.log1p_option
        sums, sq, stored = tm.col_sum_by_group(codes, ngroups, lognorm=lognorm,
                                               n_threads=n_threads, sumsq=sumsq)
        nz = None
        if nonzero:
            zeros = tm.explicit_zeros_by_group(codes, ngroups)
            nz = stored if zeros is None else stored - zeros
        return sums, (sq if sumsq else None), nz

    sums = np.zeros((ngroups, mt.nrows))
    sq = np.zeros((ngroups, mt.nrows)) if sumsq else None
    nz = np.zeros((ngroups, mt.nrows), dtype=np.int64) if nonzero else None
    # Columns of each group side by side, for dense blocks.
    order = np.argsort(codes, kind="stable")
    order = order[codes[order] >= 0]
    starts = np.searchsorted(codes[order], np.arange(ngroups))
    filled = np.bincount(codes[order], minlength=ngroups) > 0
    for b in mt.blocks(BLOCK_ENTRIES):
        X = b.X
        if isinstance(X, np.ndarray):
            vals = _values(mt, X, lognorm)
            if order.size == 0:
                continue
            side = vals[:, order]
            cut = starts[filled]
            sums[filled, b.lo:b.hi] = np.add.reduceat(side, cut, axis=1).T
            if sumsq:
                sq[filled, b.lo:b.hi] = np.add.reduceat(side * side, cut, axis=1).T
            if nonzero:
                nz[filled, b.lo:b.hi] = np.add.reduceat(side != 0, cut, axis=1,
                                                        dtype=np.int64).T
            continue
        stop = int(X.indptr[-1])
        vals = _values(mt, X.data[:stop], lognorm)
        major = np.repeat(np.arange(X.indptr.size - 1), np.diff(X.indptr))
        minor = X.indices[:stop].astype(np.int64)
        if b.by_cells:     # rows lo:hi, every column
            rows, group, width = major, codes[minor], b.hi - b.lo
        else:              # columns lo:hi, every row
            rows, group, width = minor, codes[major + b.lo], mt.nrows
        inside = group >= 0
        flat = group[inside].astype(np.int64) * width + rows[inside]
        vals = vals[inside]
        size = ngroups * width
        span = slice(b.lo, b.hi) if b.by_cells else slice(None)

        def add(out, weights=None, count=None):
            part = np.bincount(flat if count is None else flat[count], weights=weights,
                               minlength=size).reshape(ngroups, width)
            out[:, span] += part

        add(sums, vals)
        if sumsq:
            add(sq, vals * vals)
        if nonzero:
            add(nz, count=vals != 0)
    return sums, sq, nz


def _values(mt: Matrix, vals: np.ndarray, lognorm: bool) -> np.ndarray:
    """A block's values as float64, log1p of them (which must be counts) with
    ``lognorm``."""
    if lognorm:
        require_counts(mt.arg, smallest_stored(vals), mt.log1p_option)
        return np.log1p(vals, dtype=np.float64)
    return np.asarray(vals, dtype=np.float64)


# ---------------------------------------------------------------------------
# Medians


def _median(mt: Matrix, group_rows: bool, codes, ngroups: int, n_obs, *, lognorm,
            dense_input, value_dtype):
    """(ngroups, features) medians, features the columns (``group_rows``) or the
    rows, read a range of features at a time."""
    nfeat = mt.ncols if group_rows else mt.nrows
    # Dense float32 stays float32 (NumPy's median), as scanpy's dense route.
    keep32 = dense_input and not lognorm and mt.dtype == np.float32
    out = np.full((ngroups, nfeat), np.nan, dtype=np.float64)
    for lo, hi in _feature_ranges(mt, group_rows, nfeat):
        feats = np.arange(lo, hi)
        data, minor, ptr = mt.gene_columns(feats) if group_rows else mt.rows_csr(feats)
        data = np.asarray(data)
        if lognorm:
            data = _values(mt, data, True)
        elif data.dtype.kind != "f":
            data = data.astype(np.float64)
        out[:, lo:hi] = _segment_medians(data, np.asarray(minor), np.asarray(ptr), codes,
                                         ngroups, n_obs)
    return out.astype(np.float32) if keep32 else out


def _feature_ranges(mt: Matrix, group_rows: bool, nfeat: int):
    """Ranges of features holding about BLOCK_ENTRIES values (stored entries for
    sparse kinds) each."""
    if mt.kind == "dense":
        per = max(mt.nrows if group_rows else mt.ncols, 1)
        step = max(1, BLOCK_ENTRIES // per)
        return [(lo, min(lo + step, nfeat)) for lo in range(0, nfeat, step)]
    one = np.zeros(mt.nrows if group_rows else mt.ncols, dtype=np.int32)
    if group_rows:
        _, _, stored = mt.col_sum_by_group(one, 1, lognorm=False, sumsq=False)
    else:
        _, _, stored = _by_columns(mt, one, 1, lognorm=False, sumsq=False, nonzero=True,
                                   n_threads=0)
    cum = np.cumsum(np.asarray(stored[0], dtype=np.int64))
    ranges, lo = [], 0
    while lo < nfeat:
        start = cum[lo - 1] if lo else 0
        hi = int(np.searchsorted(cum, start + BLOCK_ENTRIES, side="right"))
        hi = min(max(hi, lo + 1), nfeat)
        ranges.append((lo, hi))
        lo = hi
    return ranges


def _segment_medians(data, minor, ptr, codes, ngroups, n_obs):
    """Medians of each (group, feature) of the compressed features (data, minor,
    ptr), ``codes`` the group of each minor index; the entries a group does not
    store are zeros. Values are taken as sklearn's ``csc_median_axis_0`` takes
    them: the middle two averaged in the values' own dtype."""
    nfeat = ptr.size - 1
    out = np.zeros((ngroups, nfeat))
    out[n_obs == 0] = np.nan
    feat = np.repeat(np.arange(nfeat), np.diff(ptr))
    group = codes[minor]
    inside = group >= 0
    feat, group, vals = feat[inside], group[inside].astype(np.int64), data[:ptr[-1]][inside]
    if vals.size == 0:
        return out
    order = np.lexsort((vals, feat, group))
    vals, feat, group = vals[order], feat[order], group[order]
    key = group * nfeat + feat
    first = np.flatnonzero(np.r_[True, key[1:] != key[:-1]])
    k = np.diff(np.r_[first, key.size])
    negative = np.add.reduceat((vals < 0).astype(np.int64), first)
    g, f = group[first], feat[first]
    n = n_obs[g]
    z = n - k

    def at(rank):
        below = rank < negative
        zero = (rank >= negative) & (rank < negative + z)
        idx = np.where(below, rank, rank - z)
        idx = first + np.clip(idx, 0, k - 1)
        return np.where(zero, vals.dtype.type(0), vals[idx])

    middle = n // 2
    odd = n % 2 == 1
    upper = at(middle)
    lower = at(np.maximum(middle - 1, 0))
    med = np.where(odd, upper.astype(np.float64),
                   ((lower + upper) / vals.dtype.type(2)).astype(np.float64))
    has_nan = np.add.reduceat(np.isnan(vals).astype(np.int64), first) > 0
    med[has_nan] = np.nan
    out[g, f] = med
    return out
