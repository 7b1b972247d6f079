"""Input files for the korva command's tests, written from a generated data set
(an AnnData of korva.datasets.synthetic): what Cell Ranger writes (a matrix
folder, gzipped or not, and the .h5 file), a Matrix Market file with a cell
table, .h5ad and anndata's Zarr store."""

from __future__ import annotations

import gzip
import warnings

import numpy as np
import scipy.io
import scipy.sparse as sp

from anndata_zarr import write_with_anndata


def counts(adata) -> sp.csc_matrix:
    """The cells x genes counts of a generated data set."""
    return sp.csc_matrix(adata.X)


def group_labels(adata) -> np.ndarray:
    """Each cell's group name (None for no group)."""
    return np.array(adata.obs["group"].astype(object), dtype=object)


def _write(path, text, gz):
    if gz:
        with gzip.open(path.with_name(path.name + ".gz"), "wt") as f:
            f.write(text)
    else:
        path.write_text(text)


def write_10x_folder(folder, adata, gz=True, features="features.tsv", genes=None):
    """matrix.mtx (genes x cells), features/genes and barcodes, as Cell Ranger writes."""
    folder.mkdir()
    genes = adata.var_names if genes is None else genes
    X = counts(adata).T.tocoo()
    X.data = X.data.astype(np.int64)
    mtx = folder / "matrix.mtx"
    scipy.io.mmwrite(str(mtx), X)
    if gz:
        with open(mtx, "rb") as src, gzip.open(folder / "matrix.mtx.gz", "wb") as dst:
            dst.write(src.read())
        mtx.unlink()
    _write(folder / features, "".join(f"ENSG{j:05d}\t{name}\tGene Expression\n"
                                      for j, name in enumerate(genes)), gz)
    _write(folder / "barcodes.tsv", "".join(f"AAAC{i:06d}-1\n" for i in range(adata.n_obs)),
           gz)
    return folder


def write_10x_h5(path, adata):
    """The 'matrix' group of a Cell Ranger 3 .h5: the cells x genes CSR arrays."""
    import h5py

    X = counts(adata).tocsr()
    with h5py.File(path, "w") as f:
        g = f.create_group("matrix")
        g["data"] = X.data.astype(np.int32)
        g["indices"] = X.indices.astype(np.int64)
        g["indptr"] = X.indptr.astype(np.int64)
        g["shape"] = np.array([adata.n_vars, adata.n_obs], dtype=np.int32)
        g["barcodes"] = np.array([f"AAAC{i:06d}-1".encode() for i in range(adata.n_obs)])
        feat = g.create_group("features")
        feat["name"] = np.array([n.encode() for n in adata.var_names])
        feat["id"] = np.array([f"ENSG{j:05d}".encode() for j in range(adata.n_vars)])
        feat["feature_type"] = np.array([b"Gene Expression"] * adata.n_vars)
    return path


def write_mtx(folder, adata, cells_by_genes=False, column="cluster", empty=False):
    """matrix.mtx and its cell table cells.tsv (barcode, the group column, x, y)."""
    X = counts(adata)
    if empty:
        X = sp.csc_matrix((0, adata.n_vars))
    mtx = folder / "matrix.mtx"
    scipy.io.mmwrite(str(mtx), X if cells_by_genes else X.T.tocoo())
    table = folder / "cells.tsv"
    labels = [] if empty else list(group_labels(adata))
    embedding = adata.obsm["X_embedding"]
    table.write_text(f"barcode\t{column}\tx\ty\n" + "".join(
        f"c{i}\t{label}\t{embedding[i, 0]}\t{embedding[i, 1]}\n"
        for i, label in enumerate(labels)))
    return mtx, table


def write_h5ad(path, X, obs):
    import anndata
    import pandas as pd

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        anndata.AnnData(X=X, obs=pd.DataFrame(obs, index=[f"c{i}" for i in range(X.shape[0])])
                        ).write_h5ad(path)


def write_store(folder, adata, fmt="csr", zarr_format=3, groups=True, embedding=True,
                layer=False, obsm=None, X=None):
    """The data set as an AnnData in a Zarr store (anndata's writer) and in an .h5ad
    file: obs 'cluster' (every 13th cell in no group), obsm X_umap; with ``layer``,
    the counts go to layers['counts'] and X holds something else."""
    import anndata as ad
    import pandas as pd

    X = counts(adata) if X is None else X
    X = X.tocsr() if fmt == "csr" else X.tocsc()
    labels = group_labels(adata)
    labels[::13] = None
    obs = pd.DataFrame({"cluster": pd.Categorical(labels)} if groups else {},
                       index=[f"c{i}" for i in range(adata.n_obs)])
    if obsm is None:
        obsm = {"X_umap": adata.obsm["X_embedding"]} if embedding else {}
    a = ad.AnnData(X=X, obs=obs, var=pd.DataFrame(index=list(adata.var_names)), obsm=obsm)
    if layer:
        a.layers["counts"] = X
        a.X = X * 0.5
    zpath, hpath = folder / "a.zarr", folder / "a.h5ad"
    write_with_anndata(a, zpath, zarr_format)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a.write_h5ad(hpath)
    return zpath, hpath


def panel(seed=0, ncells=1107, ngenes=507, nexpressed=201, sizes=(0.5, 0.34, 0.16),
          markers=12, depth=30.0):
    """A targeted panel as Cell Ranger's filtered matrix gives it: 1,107 cells, 507
    genes of which 306 have no count, about 19 genes per cell; three groups of
    cells, each with 12 marker genes 12 times as frequent there; two
    mitochondrial genes among the expressed ones."""
    import anndata
    import pandas as pd

    rng = np.random.default_rng(seed)
    expressed = np.sort(rng.choice(ngenes, nexpressed, replace=False))
    base = rng.lognormal(0.0, 1.2, nexpressed)
    groups = rng.choice(len(sizes), ncells, p=np.array(sizes) / sum(sizes))
    rates = np.tile(base, (len(sizes), 1))
    marks = rng.choice(nexpressed, len(sizes) * markers, replace=False).reshape(len(sizes), -1)
    for g in range(len(sizes)):
        rates[g, marks[g]] *= 12.0
    rates /= rates.sum(axis=1, keepdims=True)
    library = rng.lognormal(np.log(depth), 0.5, ncells)
    X = np.zeros((ncells, ngenes), dtype=np.float32)
    X[:, expressed] = rng.poisson(library[:, None] * rates[groups])
    names = [f"P{j:03d}" for j in range(ngenes)]
    names[expressed[0]], names[expressed[1]] = "MT-CO1", "MT-ND4"
    obs = pd.DataFrame({"group": pd.Categorical([f"type{g}" for g in groups])},
                       index=[str(i) for i in range(ncells)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return anndata.AnnData(X=sp.csc_matrix(X), obs=obs,
                               var=pd.DataFrame(index=pd.Index(names, dtype=object)))
