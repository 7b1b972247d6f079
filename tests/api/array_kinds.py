"""One table of the matrix kinds the API takes, built from one CSC matrix, and the
Zarr stores the on-disk kinds are read from. Shared by the tests in tests/api.

Each kind says how close to the CSC kernels its results come: ``exact_mean_var``
(the per-gene means and variances are the CSC kernel's bits) and
``exact_group_sums`` (the per-group sums are, for any values); where they are
not, the kind's kernels merge partial results in another order, and agree within
1e-12 relative.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import numpy as np
import scipy.sparse as sp

from anndata_zarr import write_sparse
from sparse_data import as_dask


@dataclass(frozen=True)
class Kind:
    name: str
    build: Callable   # (CSC matrix, folder for stores) -> the matrix of this kind
    exact_mean_var: bool = True
    exact_group_sums: bool = True
    on_disk: bool = False
    stores_explicit_zeros: bool = True
    cell_major: bool = True    # reads each gene's values in cell order


def _with_indices(M, index_dtype):
    """M with its index arrays as index_dtype (SciPy narrows them when it can)."""
    out = M.__class__(M.shape, dtype=M.dtype)
    out.data, out.indices, out.indptr = (M.data, M.indices.astype(index_dtype),
                                         M.indptr.astype(index_dtype))
    return out


def _on_disk(fmt, zarr_format):
    def build(X, folder):
        from korva.io import open_zarr_matrix

        M = X.tocsr() if fmt == "csr" else X.copy()
        path = write_sparse(Path(folder) / f"{fmt}-v{zarr_format}.zarr", M, zarr_format)
        return open_zarr_matrix(path)
    return build


KINDS = [
    Kind("csr_matrix int32", lambda X, _: _with_indices(X.tocsr(), np.int32)),
    Kind("csr_matrix int64", lambda X, _: _with_indices(X.tocsr(), np.int64)),
    Kind("csr_array int64", lambda X, _: _with_indices(sp.csr_array(X.tocsr()), np.int64)),
    Kind("csc_matrix int64", lambda X, _: _with_indices(X, np.int64), cell_major=False),
    Kind("csc_array int32", lambda X, _: _with_indices(sp.csc_array(X), np.int32),
         cell_major=False),
    Kind("dense", lambda X, _: X.toarray(), stores_explicit_zeros=False),
    Kind("dask csr chunks", lambda X, _: as_dask(X.tocsr(), (40, 0, 77, X.shape[0] - 117)),
         exact_mean_var=False, exact_group_sums=False),
    # The stream merges per-block sums of squared deviations for CSR.
    Kind("zarr v3 csr", _on_disk("csr", 3), exact_mean_var=False, on_disk=True),
    Kind("zarr v2 csc", _on_disk("csc", 2), on_disk=True, cell_major=False),
]
KIND_NAMES = [k.name for k in KINDS]
BY_NAME = {k.name: k for k in KINDS}


def stored_csc(X, kind: Kind):
    """The CSC form (int64 indices) of what ``kind`` stores of X, each gene's
    values in the order the kind adds them: a dense array stores no explicit
    zeros, and cell-major kinds read a gene's values in cell order."""
    C = sp.csc_matrix(X.toarray()) if not kind.stores_explicit_zeros else sp.csc_matrix(X)
    if kind.cell_major:
        C = C.copy()
        C.sort_indices()
    return C.data, C.indices.astype(np.int64), C.indptr.astype(np.int64)


NCELLS, NGENES = 157, 43
GROUPS = ["T", "B", "NK", "empty", "mono"]     # "empty" has no cell


def counts(ncells=NCELLS, ngenes=NGENES, dtype=np.float32, seed=0):
    """Integer counts as CSC (rows unsorted inside columns, explicit zeros stored),
    and the labels of each cell (some missing) as a Categorical of GROUPS."""
    import pandas as pd

    from sparse_data import random_csc

    data, indices, indptr, _ = random_csc(ncells, ngenes, 0.2, dtype=np.float64, seed=seed)
    X = sp.csc_matrix((np.floor(data).astype(dtype), indices, indptr), shape=(ncells, ngenes))
    rng = np.random.default_rng(seed)
    labels = np.array(GROUPS, dtype=object)[rng.choice([0, 1, 2, 4], ncells)]
    labels[rng.random(ncells) < 0.1] = None
    return X, pd.Categorical(labels, categories=GROUPS)


def plain_markers_record(lfc, marker_score, group_sizes, names, genes, n_genes, sums):
    """rank_genes_groups' fields for method="marker_score" as the plain route builds
    them: every gene of a group with cells by a full two-key lexsort (-score, then
    -lfc, then gene order), cut to n_genes, and np.rec.fromarrays of the
    per-group columns; the p-value fields NaN; fold changes scanpy's, from the
    sums (the rest: the other grouped cells)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        score = -np.log(marker_score) * np.sign(lfc)
        n = np.asarray(group_sizes, dtype=np.float64)
        log2fc = np.stack([np.log2((np.expm1(sums[g] / n[g]) + 1e-9) / (np.expm1(
            (sums.sum(axis=0) - sums[g]) / (n.sum() - n[g])) + 1e-9))
            for g in range(len(names))], axis=1)
    k = lfc.shape[0] if n_genes is None else min(n_genes, lfc.shape[0])
    keep = [g for g in range(len(names)) if group_sizes[g] > 0]
    orders = [np.lexsort((-lfc[:, g], -score[:, g]))[:k] for g in keep]
    nan = np.full(lfc.shape, np.nan)

    def rec(table, dtype):
        return np.rec.fromarrays([np.asarray(table[o, g], dtype=dtype)
                                  for g, o in zip(keep, orders)],
                                 dtype=[(names[g], dtype) for g in keep])

    return {"names": np.rec.fromarrays([genes[o] for o in orders],
                                       dtype=[(names[g], "O") for g in keep]),
            "scores": rec(score, np.float32), "pvals": rec(nan, np.float64),
            "pvals_adj": rec(nan, np.float64), "logfoldchanges": rec(log2fc, np.float32),
            "marker_score": rec(marker_score, np.float64)}
