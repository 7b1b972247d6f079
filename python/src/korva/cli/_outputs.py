"""The files of a run in ``--out``: ``adata.h5ad`` (what scanpy continues from)
and ``markers.csv``; the plots are :mod:`._plots`' and the page :mod:`._html`'s.

``adata.h5ad`` holds X = the normalised log values (``uns["log1p"]``), the
counts in ``layers["counts"]``, the QC columns in obs and var, the selected
genes (``highly_variable`` and the flavor's columns) and korva's
``overdispersion`` in var, ``obsm["X_pca"]``, ``varm["PCs"]``, ``uns["pca"]``,
the kNN graph (``obsp``, ``uns["neighbors"]``), the clusters (categorical
``obs["leiden"]``, their colours in ``uns["leiden_colors"]``),
``obsm["X_umap"]``, ``uns["rank_genes_groups"]`` (Wilcoxon, with ``pts``) and
the viewer order (``obs["viewer_order"]``). Counts left on disk are written a
block at a time, normalised on the way, so the file never needs them in
memory.
"""

from __future__ import annotations

import os
import warnings
from pathlib import Path

import numpy as np

from ._pipeline import Results

H5AD = "adata.h5ad"
MARKERS = "markers.csv"


def check_writable(folder: Path) -> str | None:
    """Why ``folder`` cannot take the outputs (None when it can): it is created
    when missing, and a file is written into it and removed."""
    folder = Path(folder)
    if folder.exists() and not folder.is_dir():
        return f"--out {folder} exists and is not a folder"
    try:
        folder.mkdir(parents=True, exist_ok=True)
        probe = folder / f".korva-write-test-{os.getpid()}"
        probe.write_bytes(b"")
        probe.unlink()
    except OSError as e:
        return f"--out {folder} cannot be written: {e.strerror or e}"
    return None


def write_markers(res: Results, path: Path) -> Path:
    res.markers.to_csv(path, index=False, float_format="%.6g")
    return path


def write_h5ad(res: Results, path: Path) -> Path:
    out = res.adata
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # anndata's notes on names and string columns
        if not res.streamed:
            out.write_h5ad(path)
        else:
            _write_streamed(res, path)
    return path


def _write_streamed(res: Results, path: Path) -> None:
    """The AnnData without its matrix, then X (normalised log values) and
    layers["counts"] appended one block of the store at a time."""
    import anndata
    import h5py
    import scipy.sparse as sp
    from anndata.io import sparse_dataset, write_elem

    from .._compute import resolve

    out = res.adata
    shell = anndata.AnnData(obs=out.obs, var=out.var, obsm=dict(out.obsm),
                            varm=dict(out.varm), obsp=dict(out.obsp), uns=dict(out.uns))
    shell.write_h5ad(path)
    totals = out.obs["total_counts"].to_numpy(dtype=np.float64)
    factors = np.where(totals > 0, res.target_sum / np.where(totals > 0, totals, 1), 0.0)
    m = resolve(out)
    with h5py.File(path, "a") as f:
        if "layers" not in f:
            f.create_group("layers")
        first = True
        for block in m.blocks():
            counts = block.X
            values = counts.copy()
            values.data = values.data.astype(np.float32)
            if block.by_cells:
                rows = np.repeat(np.arange(block.lo, block.hi), np.diff(values.indptr))
            else:
                rows = values.indices
            values.data = np.log1p(values.data * factors[rows].astype(np.float32))
            if first:
                kind = sp.csr_matrix if block.by_cells else sp.csc_matrix
                write_elem(f, "X", kind(values))
                write_elem(f["layers"], "counts", kind(counts))
                first = False
            else:
                sparse_dataset(f["X"]).append(values)
                sparse_dataset(f["layers/counts"]).append(counts)
