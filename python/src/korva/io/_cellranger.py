"""Cell Ranger's .h5 matrix file."""

from __future__ import annotations

import os
import warnings
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from ._files import InputError, check_file, first_line

if TYPE_CHECKING:
    from anndata import AnnData

#: Datasets of the features group that are not copied into ``var`` as they are.
_NAMED_FEATURES = ("name", "feature_type", "id", "gene_id", "_all_tag_keys")


def read_10x_h5(filename: str | os.PathLike, *, genome: str | None = None,
                gex_only: bool = True, backup_url: str | None = None) -> "AnnData":
    """A Cell Ranger .h5 matrix: the 'matrix' group of Cell Ranger 3 and later,
    or a genome group of Cell Ranger 2 (``genome``, else the first).

    Laid out as :func:`scanpy.read_10x_h5` lays it out: cells x genes in SciPy
    CSR, integer counts as float32, the barcodes as ``obs_names``, the gene
    symbols as ``var_names`` (as written: they may repeat), ``var["gene_ids"]``
    and, from Cell Ranger 3, ``var["feature_types"]`` and the other datasets of
    the features group (``genome``, ...). ``gex_only`` keeps the "Gene
    Expression" features only; ``genome`` keeps that genome's. The arguments
    are scanpy's; korva reads local files only: ``backup_url`` is accepted for
    a file that exists (as scanpy, which then ignores it), and a missing file
    raises naming the URL to fetch it from.

    Raises :class:`InputError` for a file that is not HDF5 or holds no Cell
    Ranger matrix, and for a genome it does not hold.

    Examples
    --------
    >>> import korva
    >>> adata = korva.io.read_10x_h5("filtered_feature_bc_matrix.h5")
    >>> adata.var_names_make_unique()
    """
    import h5py

    path = Path(filename)
    if backup_url is not None and not path.exists():
        raise InputError(f"no such file: {path}; korva does not download: fetch "
                         f"backup_url={backup_url!r} to {path} first")
    check_file(path, "a Cell Ranger .h5 file")
    try:
        with h5py.File(path, "r") as f:
            legacy = "matrix" not in f
            if not legacy:
                adata = _matrix_group(f["matrix"], path)
            else:
                tops = [k for k in f if isinstance(f[k], h5py.Group) and "data" in f[k]]
                if not tops:
                    raise InputError(f"{path} holds no Cell Ranger matrix (no 'matrix' "
                                     "group with data, indices, indptr, shape)")
                if genome is not None and genome not in tops:
                    raise InputError(f"no genome '{genome}' in {path} "
                                     f"(genomes: {', '.join(tops)})")
                adata = _genome_group(f[genome if genome is not None else tops[0]])
    except InputError:
        raise
    except (OSError, KeyError, ValueError) as e:
        raise InputError(f"cannot read {path} as a Cell Ranger .h5 file: {first_line(e)}") \
            from None
    keep = np.ones(adata.n_vars, dtype=bool)
    if genome is not None and not legacy:
        genomes = adata.var["genome"].to_numpy() if "genome" in adata.var else np.array([])
        if genome not in genomes:
            have = ", ".join(dict.fromkeys(map(str, genomes))) or "none"
            raise InputError(f"no genome '{genome}' in {path} (genomes: {have})")
        keep &= genomes == genome
    if gex_only and "feature_types" in adata.var:
        keep &= adata.var["feature_types"].to_numpy() == "Gene Expression"
    if not keep.all():
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", r".*names are not unique", UserWarning)
            adata = adata[:, keep].copy()
    return adata


def _text(values) -> np.ndarray:
    return np.array([v.decode() if isinstance(v, bytes) else str(v) for v in values],
                    dtype=object)


def _counts(group, ngenes: int, ncells: int):
    """The stored arrays: by cell, so the CSR form of cells x genes."""
    import scipy.sparse as sp

    data = group["data"][:]
    if data.dtype.kind in "iub":
        data = data.astype(np.float32)
    return sp.csr_matrix((data, group["indices"][:], group["indptr"][:]),
                         shape=(ncells, ngenes))


def _frame(names: np.ndarray, columns: dict, n: int, fallback: str):
    """A DataFrame of ``columns`` (those of length ``n``) indexed by ``names``, or
    by ``fallback`` + position when the names do not fit."""
    import pandas as pd

    if names.size != n:
        names = np.array([f"{fallback}{i}" for i in range(n)], dtype=object)
    kept = {k: v for k, v in columns.items() if len(v) == n}
    return pd.DataFrame(kept, index=pd.Index(names))


def _build(X, obs, var):
    import anndata

    with warnings.catch_warnings():
        # Symbols repeat in real data; scanpy keeps them as written too.
        warnings.filterwarnings("ignore", r".*names are not unique", UserWarning)
        return anndata.AnnData(X=X, obs=obs, var=var)


def _matrix_group(g, path: Path):
    import h5py

    ngenes, ncells = (int(v) for v in g["shape"][:2])
    X = _counts(g, ngenes, ncells)
    features = g["features"]
    names = _text(features["name"][:] if "name" in features else features["id"][:])
    columns = {}
    if "gene_id" in features:  # a probe-barcode matrix
        columns["gene_ids"] = _text(features["gene_id"][:])
        columns["probe_ids"] = _text(features["id"][:])
    elif "id" in features:
        columns["gene_ids"] = _text(features["id"][:])
    if "feature_type" in features:
        columns["feature_types"] = _text(features["feature_type"][:])
    for key, item in features.items():
        if isinstance(item, h5py.Dataset) and key not in _NAMED_FEATURES:
            columns[key] = item[:].astype(bool) if item.dtype.kind == "b" else _text(item[:])
    barcodes = _text(g["barcodes"][:]) if "barcodes" in g else np.array([])
    cells = {}
    if "filtered_barcodes" in g:
        cells["filtered_barcodes"] = g["filtered_barcodes"][:].astype(bool)
    return _build(X, _frame(barcodes, cells, ncells, ""), _frame(names, columns, ngenes, "gene"))


def _genome_group(g):
    ngenes, ncells = (int(v) for v in g["shape"][:2])
    X = _counts(g, ngenes, ncells)
    names = _text(g["gene_names"][:] if "gene_names" in g else g["genes"][:])
    columns = {"gene_ids": _text(g["genes"][:])} if "genes" in g else {}
    barcodes = _text(g["barcodes"][:]) if "barcodes" in g else np.array([])
    return _build(X, _frame(barcodes, {}, ncells, ""), _frame(names, columns, ngenes, "gene"))
