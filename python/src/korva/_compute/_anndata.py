"""From what a user holds to the matrix and the names the API reads: an AnnData
(with ``layer=`` / ``use_raw=`` resolved as scanpy resolves them) or a bare matrix."""

from __future__ import annotations

import sys

import numpy as np

from .._errors import ArgumentError
from ._kinds import Matrix, as_matrix

__all__ = ["is_anndata", "resolve", "gene_labels"]


def is_anndata(obj) -> bool:
    # Whoever holds an AnnData has imported anndata: no import here.
    anndata = sys.modules.get("anndata")
    return anndata is not None and isinstance(obj, anndata.AnnData)


def resolve(data, *, layer: str | None = None, use_raw: bool = False) -> Matrix:
    """The matrix of ``data``: ``adata.raw.X`` with ``use_raw``, ``adata.layers[layer]``
    with ``layer``, else ``adata.X``; a bare matrix is taken as it is."""
    if is_anndata(data):
        if use_raw and layer is not None:
            raise ArgumentError(f"use_raw=True and layer={layer!r} name two matrices; "
                                "pass only one of them")
        if use_raw:
            if data.raw is None:
                raise ArgumentError("use_raw=True but adata.raw is None; pass use_raw=False "
                                    "or set adata.raw")
            X, arg = data.raw.X, "adata.raw.X"
        elif layer is not None:
            if layer not in data.layers:
                have = ", ".join(str(k) for k in data.layers.keys() if k is not None) \
                    or "none"
                raise ArgumentError(f"layer={layer!r} is not in adata.layers "
                                    f"(layers: {have})")
            X, arg = data.layers[layer], f"adata.layers[{layer!r}]"
        else:
            X, arg = data.X, "adata.X"
        if X is None:
            raise ArgumentError(f"{arg} is None; pass layer= naming a matrix")
    else:
        if layer is not None or use_raw:
            raise ArgumentError("layer= and use_raw= apply to an AnnData; a bare matrix "
                                "is used as it is")
        X, arg = data, "the matrix"
    m = as_matrix(X, arg)
    # scanpy's log1p records that it transformed adata.X, and nothing of the others.
    m.logged = arg == "adata.X" and "log1p" in data.uns
    return m


def gene_labels(data, ngenes: int, *, use_raw: bool = False, gene_names=None) -> np.ndarray:
    """The genes' names (object array): an AnnData's ``var_names`` (of ``raw`` with
    ``use_raw``), else ``gene_names``, one per gene, else "0", "1", ..."""
    if is_anndata(data):
        if gene_names is not None:
            raise ArgumentError("gene_names= names the genes of a bare matrix; an AnnData's "
                                "genes are its var_names: drop gene_names= (or set "
                                "adata.var_names)")
        return np.asarray(data.raw.var_names if use_raw else data.var_names, dtype=object)
    if gene_names is None:
        return np.array([str(j) for j in range(ngenes)], dtype=object)
    genes = np.asarray(gene_names, dtype=object)
    if genes.shape != (ngenes,):
        raise ArgumentError(f"gene_names has shape {genes.shape}; pass one name per "
                            f"gene ({ngenes})")
    return genes
