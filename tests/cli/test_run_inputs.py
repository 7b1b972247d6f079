"""What the korva command gives its run (korva.cli._inputs): the counts of every
kind of file as the same CSC matrix (float32 for whole numbers, 32-bit indices),
the groups of a column of labels, the embedding, and a Zarr store's counts left
on disk."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from numpy.testing import assert_array_equal

from korva import io
from korva.cli import _inputs
from korva.datasets import synthetic
from run_files import (
    counts,
    group_labels,
    write_10x_folder,
    write_10x_h5,
    write_mtx,
    write_store,
)

pytest.importorskip("h5py")


@pytest.fixture(scope="module")
def planted():
    return synthetic(ncells=900, ngenes=300, ngroups=3, markers_per_group=15,
                     n_overdispersed=5, seed=4)


def _h5ad(path, X, obs=None, obsm=None, var=None):
    import anndata

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        anndata.AnnData(X=X, obs=obs, obsm=obsm, var=var).write_h5ad(path)
    return path


FILES = ["10x folder, gzipped", "10x folder, plain genes.tsv", "gzipped matrix file",
         "Cell Ranger .h5", "mtx genes x cells", "mtx cells x genes", ".h5ad CSR",
         ".h5ad dense"]


def _file(tmp_path, adata, kind):
    X = counts(adata)
    if kind == "10x folder, gzipped":
        return write_10x_folder(tmp_path / "gz", adata), {}
    if kind == "10x folder, plain genes.tsv":
        return write_10x_folder(tmp_path / "plain", adata, gz=False, features="genes.tsv"), {}
    if kind == "gzipped matrix file":
        return write_10x_folder(tmp_path / "file", adata) / "matrix.mtx.gz", {}
    if kind == "Cell Ranger .h5":
        return write_10x_h5(tmp_path / "filtered_feature_bc_matrix.h5", adata), {}
    if kind.startswith("mtx"):
        mtx, table = write_mtx(tmp_path, adata, cells_by_genes=kind.endswith("cells x genes"))
        return mtx, dict(cells=table, group_column="cluster")
    dense = kind.endswith("dense")
    path = _h5ad(tmp_path / "a.h5ad", X.toarray() if dense else X.tocsr().astype(np.float64),
                 obs=pd.DataFrame({"cluster": group_labels(adata)},
                                  index=[str(i) for i in range(adata.n_obs)]),
                 var=pd.DataFrame(index=adata.var_names))
    return path, dict(group_column="cluster")


@pytest.mark.parametrize("kind", FILES)
def test_every_file_kind_gives_the_written_counts_as_csc(tmp_path, planted, kind):
    path, options = _file(tmp_path, planted, kind)
    data = _inputs.load(path, **options)
    want = counts(planted)
    X = data.adata.X
    assert type(X) is sp.csc_matrix and X.shape == want.shape
    assert X.data.dtype == np.float32
    assert X.indices.dtype == X.indptr.dtype == np.int32
    assert_array_equal(X.indptr, want.indptr)
    assert_array_equal(X.indices, want.indices)
    assert_array_equal(X.data, want.data)
    # A Matrix Market file without a gene table names the genes by position.
    genes = [f"gene{j}" for j in range(300)] if kind.startswith("mtx") else planted.var_names
    assert_array_equal(data.adata.var_names, genes)
    assert data.grouped == bool(options)
    if options:
        assert_array_equal(data.adata.obs["group"].cat.codes, planted.obs["group"].cat.codes)
        assert list(data.adata.obs["group"].cat.categories) == ["group0", "group1", "group2"]
    # A folder is named by its matrix file, as the errors about the matrix name it.
    matrix = [p for p in path.iterdir() if p.name.startswith("matrix")] if path.is_dir() \
        else [path]
    assert [data.name] == [str(p) for p in matrix]


@pytest.mark.parametrize("dtype, values, held", [
    (np.int64, [1, 3, 70_000], np.float32),
    (np.int32, [1, 3, 7], np.float32),
    (np.float64, [1.0, 3.0, 7.0], np.float32),
    (np.float64, [1.0, 3.0, 2.0**24], np.float64),   # beyond float32's whole numbers
    (np.float64, [0.5, 3.0, 7.0], np.float64),
    (np.float32, [0.5, 3.0, 7.0], np.float32),
])
def test_whole_counts_are_held_as_float32(tmp_path, dtype, values, held):
    """Values that are not whole numbers are counts only where --layer names them
    (an AnnData's X holding them is not taken as counts)."""
    import anndata

    X = sp.csr_matrix((np.array(values, dtype=dtype), [0, 1, 2], [0, 1, 2, 3]), shape=(3, 4))
    whole = all(float(v).is_integer() for v in values)
    path = tmp_path / "a.h5ad"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        anndata.AnnData(X=X, layers={"counts": X}).write_h5ad(path)
    data = _inputs.load(path, layer=None if whole else "counts")
    assert data.adata.X.dtype == held
    assert_array_equal(data.adata.X.toarray(), X.toarray())
    assert data.notes == ([] if whole else [
        f"layers['counts'] of {path} holds values that are not whole numbers: taken as "
        "counts, as --layer names them"])


def test_labels_give_groups_in_sorted_order_and_missing_ones_none(tmp_path):
    labels = ["b", " a ", "NA", None, "", "c", "nan", "b", "null", "None"]
    X = sp.csr_matrix(np.ones((len(labels), 3), dtype=np.float32))
    obs = pd.DataFrame({"kind": pd.array(labels, dtype=object)},
                       index=[str(i) for i in range(len(labels))])
    data = _inputs.load(_h5ad(tmp_path / "a.h5ad", X, obs=obs), group_column="kind")
    groups = data.adata.obs["group"]
    assert list(groups.cat.categories) == ["a", "b", "c"]
    assert list(groups.cat.codes) == [1, 0, -1, -1, -1, 2, -1, 1, -1, -1]


def test_mtx_cell_table_gives_groups_and_embedding(tmp_path, planted):
    mtx, table = write_mtx(tmp_path, planted)
    data = _inputs.load(mtx, cells=table, group_column="cluster", embedding="x, y")
    assert_array_equal(data.adata.obs["group"].cat.codes, planted.obs["group"].cat.codes)
    np.testing.assert_allclose(data.adata.obsm["X_embedding"], planted.obsm["X_embedding"],
                               rtol=1e-15)
    assert data.basis == "X_embedding"
    assert data.embedding_source == "columns x, y of the cell table"


def test_anndata_embedding_is_the_first_of_umap_tsne_pca(tmp_path):
    X = sp.csr_matrix(np.ones((4, 3), dtype=np.float32))
    pca, tsne = np.arange(12.0).reshape(4, 3), -np.arange(8.0).reshape(4, 2)
    path = _h5ad(tmp_path / "a.h5ad", X, obsm={"X_pca": pca, "X_tsne": tsne})
    data = _inputs.load(path)
    assert data.embedding_source == "obsm['X_tsne']"
    assert_array_equal(data.adata.obsm["X_embedding"], tsne)
    data = _inputs.load(path, embedding="X_pca")
    assert data.embedding_source == "obsm['X_pca']"
    assert_array_equal(data.adata.obsm["X_embedding"], pca[:, :2])
    assert _inputs.load(_h5ad(tmp_path / "b.h5ad", X)).basis is None


def test_generated_data_set_is_named_by_its_parameters():
    data = _inputs.generated(300, 300, 2, 5)
    assert data.name == "generated (300 cells, 300 genes, 2 groups, seed 5)"
    assert data.embedding_source == "the generated embedding (groups as clusters)"
    assert data.grouped and data.basis == "X_embedding"


@pytest.mark.parametrize("zarr_format, fmt, layer", [(3, "csr", False), (2, "csc", False),
                                                     (3, "csr", True)])
def test_zarr_store_is_read_as_the_h5ad_but_left_on_disk(tmp_path, planted, zarr_format, fmt,
                                                         layer):
    zpath, hpath = write_store(tmp_path, planted, fmt, zarr_format, layer=layer)
    options = dict(group_column="cluster", layer="counts" if layer else None)
    z, h = _inputs.load(zpath, **options), _inputs.load(hpath, **options)
    assert isinstance(z.adata.X, io.ZarrCSRMatrix if fmt == "csr" else io.ZarrCSCMatrix)
    assert z.adata.X.group == ("layers/counts" if layer else "X")
    assert z.name == str(zpath)
    assert (z.adata.shape, z.adata.X.nnz, z.adata.X.dtype) == \
        (h.adata.shape, h.adata.X.nnz, h.adata.X.dtype)
    assert_array_equal(z.adata.var_names, h.adata.var_names)
    assert_array_equal(z.adata.obs["group"].cat.codes, h.adata.obs["group"].cat.codes)
    assert list(z.adata.obs["group"].cat.categories) == \
        list(h.adata.obs["group"].cat.categories)
    assert z.embedding_source == h.embedding_source == "obsm['X_umap']"
    assert_array_equal(z.adata.obsm["X_embedding"], h.adata.obsm["X_embedding"])


# ---------------------------------------------------------------------------
# An AnnData whose X is not counts: the counts are looked for where scanpy keeps them


def _log_normalised(X):
    """normalize_total (1e4) and log1p of counts, as NumPy computes them (CSR)."""
    X = sp.csr_matrix(X, dtype=np.float64)
    totals = np.asarray(X.sum(axis=1)).ravel()
    Y = sp.diags(1e4 / totals) @ X
    Y.data = np.log1p(Y.data)
    return sp.csr_matrix(Y)


def _annotated(path, planted, *, logged, where):
    """An .h5ad of the planted counts with X log-normalised (``logged``: and
    uns['log1p'] set), the counts in ``where`` ('layer', 'raw', 'raw of more genes',
    'nowhere', 'layer not counts')."""
    import anndata

    whole = counts(planted).tocsr()
    log = _log_normalised(whole)
    genes = list(planted.var_names)
    a = anndata.AnnData(X=log, var=pd.DataFrame(index=genes))
    if logged:
        a.uns["log1p"] = {"base": None}
    if where == "layer":
        a.layers["counts"] = whole
    if where == "layer not counts":
        a.layers["counts"] = log
    if where.startswith("raw") or where == "layer not counts":
        a.raw = anndata.AnnData(X=whole, var=pd.DataFrame(index=genes))
    if where == "raw of more genes":   # X holds some of the genes, as after subsetting
        a = a[:, 50:].copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a.write_h5ad(path)
    return whole


MARKED = "X is marked log1p'd (uns['log1p'] is set)"
FRACTIONS = "X holds values that are not whole numbers"


@pytest.mark.parametrize("logged, where, source, why", [
    (True, "layer", "layers['counts']", MARKED),
    (False, "layer", "layers['counts']", FRACTIONS),
    (True, "raw", ".raw.X", MARKED),
    (True, "raw of more genes", ".raw.X", MARKED),
    (False, "layer not counts", ".raw.X", FRACTIONS),
])
def test_anndata_counts_are_taken_where_x_is_not_counts(tmp_path, planted, logged, where,
                                                         source, why):
    path = tmp_path / "a.h5ad"
    want = _annotated(path, planted, logged=logged, where=where)
    data = _inputs.load(path)
    assert data.counts_source == source
    assert data.notes == [f"{why}: the counts are taken from {source} of {path}"]
    assert data.adata.X.dtype == np.float32
    assert (data.adata.X != want).nnz == 0
    assert_array_equal(data.adata.var_names, planted.var_names)
    # Named by --layer, the layer is taken as it is, without a note.
    if where == "layer":
        named = _inputs.load(path, layer="counts")
        assert (named.counts_source, named.notes) == ("layers['counts']", [])


@pytest.mark.parametrize("logged, where, tried", [
    (True, "nowhere", "no layers['counts']; no .raw.X"),
    (False, "layer not counts",
     "layers['counts'] holds values that are not whole numbers; no .raw.X"),
])
def test_anndata_without_counts_is_refused_naming_layer(tmp_path, planted, logged, where,
                                                        tried):
    import anndata

    path = tmp_path / "a.h5ad"
    _annotated(path, planted, logged=logged, where=where)
    if where == "layer not counts":   # without the raw counts
        a = anndata.read_h5ad(path)
        del a.raw
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            a.write_h5ad(path)
    layers = "counts" if where == "layer not counts" else "none"
    with pytest.raises(io.InputError) as e:
        _inputs.load(path)
    assert str(e.value) == (
        f"{path}: {MARKED if logged else FRACTIONS}, and no counts were found ({tried}); "
        f"name the layer that holds the counts with --layer NAME (layers: {layers})")


def test_counts_of_an_anndata_x_are_taken_from_x(tmp_path, planted):
    """Whole numbers in X without uns['log1p']: X, whatever else the file holds."""
    import anndata

    path = tmp_path / "a.h5ad"
    X = counts(planted).tocsr()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        anndata.AnnData(X=X, layers={"counts": X * 2}).write_h5ad(path)
    data = _inputs.load(path)
    assert (data.counts_source, data.notes) == ("X", [])
    assert (data.adata.X != X).nnz == 0


def test_zarr_store_counts_are_taken_from_its_layer_where_x_is_not_counts(tmp_path, planted):
    """The store's X holds halves of the counts: its first blocks show values that
    are not whole numbers, and the counts come from layers/counts, left on disk."""
    zpath, _ = write_store(tmp_path, planted, "csr", 3, layer=True)
    data = _inputs.load(zpath)
    assert data.counts_source == "layers['counts']"
    assert data.adata.X.group == "layers/counts"
    assert data.notes == [f"{FRACTIONS}: the counts are taken from layers['counts'] of "
                          f"{zpath}"]
