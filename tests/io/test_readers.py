"""korva.io's readers: each gives an AnnData of cells x genes laid out as scanpy's
reader of the same name lays it out, and refuses a file it cannot use with one
InputError line that says what is wrong."""

from __future__ import annotations

import ast
import gzip
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import scipy.io
import scipy.sparse as sp
from numpy.testing import assert_array_equal

import korva
from references import scanpy_reference
from korva import io
from korva._errors import ArgumentError
from korva.io import InputError

h5py = pytest.importorskip("h5py")
sc = pytest.importorskip("scanpy")

#: Six features as Cell Ranger lists them: symbols repeat, one is an antibody.
IDS = [f"ENSG{j:05d}" for j in range(6)]
SYMBOLS = ["CD3E", "MS4A1", "CD3E", "LYZ", "CD4_TotalSeqB", "CD3E"]
TYPES = ["Gene Expression"] * 4 + ["Antibody Capture", "Gene Expression"]
BARCODES = [f"AAACCTG{i:03d}-1" for i in range(7)]


@pytest.fixture(scope="module")
def counts():
    """7 cells x 6 genes of whole counts, CSR, with an empty cell and an empty gene."""
    rng = np.random.default_rng(5)
    dense = rng.poisson(2.0, (7, 6)) * (rng.random((7, 6)) < 0.6)
    dense[3] = 0
    dense[:, 1] = 0
    dense[0, 0] = 70_000   # a count beyond int16
    return sp.csr_matrix(dense.astype(np.int64))


def _text(path: Path, lines, gz: bool) -> None:
    text = "".join(line + "\n" for line in lines)
    if gz:
        with gzip.open(path.with_name(path.name + ".gz"), "wt") as f:
            f.write(text)
    else:
        path.write_text(text)


def write_10x_folder(folder: Path, X, legacy=False, prefix="", gz=None) -> Path:
    """Cell Ranger 3's folder (gzipped unless ``gz=False``; features.tsv with feature
    types) or Cell Ranger 2's (plain; genes.tsv of ids and symbols), each file's
    name starting with ``prefix``."""
    gz = not legacy if gz is None else gz
    folder.mkdir()
    matrix = folder / f"{prefix}matrix.mtx"
    scipy.io.mmwrite(str(matrix), X.T.tocoo())
    if legacy:
        _text(folder / f"{prefix}genes.tsv", [f"{i}\t{s}" for i, s in zip(IDS, SYMBOLS)],
              False)
    else:
        if gz:
            with open(matrix, "rb") as src, \
                    gzip.open(matrix.with_name(matrix.name + ".gz"), "wb") as dst:
                dst.write(src.read())
            matrix.unlink()
        _text(folder / f"{prefix}features.tsv",
              [f"{i}\t{s}\t{t}" for i, s, t in zip(IDS, SYMBOLS, TYPES)], gz)
    _text(folder / f"{prefix}barcodes.tsv", BARCODES, gz)
    return folder


def write_10x_h5(path: Path, X, legacy=False) -> Path:
    """Cell Ranger 3's 'matrix' group (features with types and genome) or Cell
    Ranger 2's genome group."""
    with h5py.File(path, "w") as f:
        g = f.create_group("GRCh38" if legacy else "matrix")
        g["data"] = X.data.astype(np.int32)
        g["indices"] = X.indices.astype(np.int64)
        g["indptr"] = X.indptr.astype(np.int64)
        g["shape"] = np.array([X.shape[1], X.shape[0]], dtype=np.int32)
        g["barcodes"] = np.array([b.encode() for b in BARCODES])
        if legacy:
            g["gene_names"] = np.array([s.encode() for s in SYMBOLS])
            g["genes"] = np.array([i.encode() for i in IDS])
        else:
            features = g.create_group("features")
            features["name"] = np.array([s.encode() for s in SYMBOLS])
            features["id"] = np.array([i.encode() for i in IDS])
            features["feature_type"] = np.array([t.encode() for t in TYPES])
            features["genome"] = np.array([b"GRCh38"] * len(IDS))
    return path


def assert_same_anndata(got, want):
    """Same matrix (format, dtype, stored arrays), names and annotations."""
    assert type(got.X) is type(want.X) and got.X.dtype == want.X.dtype
    assert got.shape == want.shape
    assert_array_equal(got.X.indptr, want.X.indptr)
    assert_array_equal(got.X.indices, want.X.indices)
    assert_array_equal(got.X.data, want.X.data)
    assert list(got.obs_names) == list(want.obs_names)
    assert list(got.var_names) == list(want.var_names)
    for frame, other in ((got.obs, want.obs), (got.var, want.var)):
        assert list(frame.columns) == list(other.columns)
        for column in frame.columns:
            assert frame[column].dtype.kind == other[column].dtype.kind, column
            assert list(frame[column].astype(str)) == list(other[column].astype(str)), column


def _scanpy(read, *args, **kwargs):
    with warnings.catch_warnings():  # scanpy's notes on repeated names
        warnings.simplefilter("ignore")
        return read(*args, **kwargs)


TENX = [
    ("folder", False, {}),
    ("folder", False, dict(make_unique=False, gex_only=False)),
    ("folder", False, dict(var_names="gene_ids")),
    ("folder", True, {}),
    ("folder", True, dict(make_unique=False)),
    ("h5", False, {}),
    ("h5", False, dict(gex_only=False)),
    ("h5", False, dict(genome="GRCh38")),
    ("h5", True, {}),
]


@pytest.mark.parametrize("kind, legacy, options", TENX, ids=[
    f"{k}-{'cellranger2' if old else 'cellranger3'}-"
    f"{','.join(f'{a}={v}' for a, v in o.items()) or 'defaults'}" for k, old, o in TENX])
def test_10x_readers_lay_out_the_data_as_scanpy(tmp_path, counts, kind, legacy, options):
    if kind == "folder":
        path = write_10x_folder(tmp_path / "filtered_feature_bc_matrix", counts, legacy)
        got, want = io.read_10x_mtx(path, **options), _scanpy(sc.read_10x_mtx, path, **options)
    else:
        path = write_10x_h5(tmp_path / "filtered_feature_bc_matrix.h5", counts, legacy)
        got, want = io.read_10x_h5(path, **options), _scanpy(sc.read_10x_h5, path, **options)
    assert_same_anndata(got, want)
    # What scanpy gives, spelled out for the defaults.
    if not options and not legacy:
        gex = [j for j, t in enumerate(TYPES) if t == "Gene Expression"]
        assert list(got.obs_names) == BARCODES
        assert list(got.var["gene_ids"]) == [IDS[j] for j in gex]
        assert list(got.var["feature_types"]) == ["Gene Expression"] * len(gex)
        assert_array_equal(got.X.toarray(), counts.toarray()[:, gex])
        assert got.X.dtype == np.float32
        assert list(got.var_names) == (["CD3E", "MS4A1", "CD3E-1", "LYZ", "CD3E-2"]
                                       if kind == "folder" else
                                       ["CD3E", "MS4A1", "CD3E", "LYZ", "CD3E"])


def test_top_level_readers_are_korva_io_with_scanpys_arguments():
    """korva.read_10x_h5, read_10x_mtx and read_h5ad are korva.io's readers, and
    take every argument of scanpy's by its name, kind and default (the defaults
    scanpy spells with objects of its own or of SciPy: None, meaning the same)."""
    import inspect

    own = {"cache_compression", "as_sparse_fmt"}
    for name in ("read_10x_h5", "read_10x_mtx", "read_h5ad"):
        reader = getattr(korva, name)
        assert reader is getattr(io, name) and name in korva.__all__
        ours = inspect.signature(reader).parameters
        for p in inspect.signature(getattr(sc, name)).parameters.values():
            assert p.name in ours, (name, p.name)
            assert ours[p.name].kind == p.kind, (name, p.name)
            assert ours[p.name].default == (None if p.name in own else p.default), \
                (name, p.name)


@pytest.mark.parametrize("prefix, gz", [("patientA_", True), ("", False),
                                        ("patientB_", False)])
def test_10x_folder_prefix_and_plain_files_as_scanpy(tmp_path, counts, prefix, gz):
    """scanpy's prefix= and compressed= (STARsolo writes plain files): korva finds
    the files, gzipped or plain, whatever compressed says."""
    scanpy_reference()  # compressed= came with scanpy 1.12
    path = write_10x_folder(tmp_path / "out", counts, prefix=prefix, gz=gz)
    want = _scanpy(sc.read_10x_mtx, path, prefix=prefix, compressed=gz)
    for compressed in (True, False):
        assert_same_anndata(korva.read_10x_mtx(path, prefix=prefix, compressed=compressed),
                            want)


def test_backup_url_of_a_file_that_exists_and_h5ad_options(tmp_path, counts):
    import anndata

    h5 = write_10x_h5(tmp_path / "ok.h5", counts)
    assert_same_anndata(korva.read_10x_h5(filename=h5, backup_url="https://example.org/x"),
                        _scanpy(sc.read_10x_h5, h5))
    path = tmp_path / "a.h5ad"
    anndata.AnnData(X=counts.toarray().astype(np.float32), obs=pd.DataFrame(index=BARCODES),
                    var=pd.DataFrame(index=IDS)).write_h5ad(path)
    backed = korva.read_h5ad(path, backed="r")
    assert backed.isbacked and backed.filename == path
    assert_array_equal(backed.X[:], counts.toarray())
    backed.file.close()
    sparse = korva.read_h5ad(filename=path, as_sparse=["X"], as_sparse_fmt=sp.csc_matrix,
                             chunk_size=2)
    assert isinstance(sparse.X, sp.csc_matrix)
    assert_array_equal(sparse.X.toarray(), counts.toarray())


def test_read_mtx_reads_as_scanpy_does(tmp_path, counts):
    """A Matrix Market file alone: cells x genes as stored, float32 CSR."""
    path = tmp_path / "counts.mtx"
    scipy.io.mmwrite(str(path), counts)
    got = io.read_mtx(path, orientation="cells-by-genes")
    want = sc.read_mtx(path)
    assert type(got.X) is type(want.X) and got.X.dtype == want.X.dtype == np.float32
    assert_array_equal(got.X.toarray(), want.X.toarray())
    assert list(got.var_names) == [f"gene{j}" for j in range(6)]
    assert list(got.obs_names) == [str(i) for i in range(7)]


@pytest.mark.parametrize("written", ["genes-by-cells", "cells-by-genes"])
@pytest.mark.parametrize("delimiter", ["\t", ",", ";"])
def test_read_mtx_takes_the_cell_table_as_obs(tmp_path, counts, written, delimiter):
    """The side as long as the cell table is the cells, whichever way the file is
    written; the table's columns become obs as text."""
    path = tmp_path / "matrix.mtx"
    scipy.io.mmwrite(str(path), counts.T.tocoo() if written == "genes-by-cells" else counts)
    table = tmp_path / "cells.csv"
    rows = [["barcode", "cell type", "x"]] + [[b, "T" if i % 2 else "B", f"{i / 2}"]
                                             for i, b in enumerate(BARCODES)]
    table.write_text("".join(delimiter.join(r) + "\n" for r in rows))
    adata = io.read_mtx(path, obs=table, dtype=None)
    assert adata.shape == (7, 6)
    # The stored dtype: an integer Matrix Market file holds int64.
    assert adata.X.dtype == np.int64
    assert_array_equal(adata.X.toarray(), counts.toarray())
    assert list(adata.obs.columns) == ["barcode", "cell type", "x"]
    assert list(adata.obs["barcode"]) == BARCODES
    assert list(adata.obs["cell type"]) == ["B", "T"] * 3 + ["B"]
    assert list(adata.obs["x"]) == [f"{i / 2}" for i in range(7)]


def test_read_mtx_takes_the_10x_files_beside_it(tmp_path, counts):
    """A matrix.mtx.gz in a 10x folder: names and orientation from the files beside
    it, every feature kept."""
    folder = write_10x_folder(tmp_path / "out", counts)
    adata = io.read_mtx(folder / "matrix.mtx.gz")
    assert adata.shape == (7, 6) and list(adata.obs_names) == BARCODES
    assert list(adata.var_names) == ["CD3E", "MS4A1", "CD3E-1", "LYZ", "CD4_TotalSeqB", "CD3E-2"]
    assert list(adata.var["feature_types"]) == TYPES
    assert_array_equal(adata.X.toarray(), counts.toarray())


def test_read_h5ad_reads_as_anndata_does(tmp_path, counts):
    import anndata

    path = tmp_path / "a.h5ad"
    obs = pd.DataFrame({"cell type": pd.Categorical(["B", "T"] * 3 + ["B"])}, index=BARCODES)
    anndata.AnnData(X=counts.astype(np.float32), obs=obs,
                    var=pd.DataFrame(index=IDS)).write_h5ad(path)
    got, want = io.read_h5ad(path), anndata.read_h5ad(path)
    assert_same_anndata(got, want)
    assert got.obs["cell type"].dtype == "category"


def test_read_zarr_is_the_one_on_disk_reader(tmp_path, counts):
    import anndata

    from korva.io import _ondisk

    assert io.read_zarr is korva.read_zarr is _ondisk.read_zarr
    path = tmp_path / "a.zarr"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        anndata.AnnData(X=counts.astype(np.float32), obs=pd.DataFrame(index=BARCODES),
                        var=pd.DataFrame(index=IDS)).write_zarr(path)
    adata = io.read_zarr(path)
    assert isinstance(adata.X, io.ZarrCSRMatrix) and adata.shape == (7, 6)
    assert list(adata.obs_names) == BARCODES and list(adata.var_names) == IDS
    assert_array_equal(adata.X.to_memory().toarray(), counts.toarray())


# ---------------------------------------------------------------------------
# Files the readers refuse


def _cases(tmp_path: Path, counts) -> dict:
    """name -> (call reading a file, exception type, message or its start + '...')."""
    mtx = tmp_path / "counts.mtx"
    scipy.io.mmwrite(str(mtx), counts)                    # 7 x 6
    garbage = tmp_path / "broken.mtx"
    garbage.write_text("this is not a matrix\n")
    empty_mtx = tmp_path / "empty.mtx"
    scipy.io.mmwrite(str(empty_mtx), sp.coo_matrix((0, 6)))
    table = tmp_path / "cells.tsv"
    table.write_text("barcode\tgroup\n" + "".join(f"c{i}\ta\n" for i in range(5)))
    blank = tmp_path / "blank.tsv"
    blank.write_text("")
    latin = tmp_path / "latin.tsv"
    latin.write_bytes(b"barcode\tgroup\n\xe9\xff\n")
    folder = tmp_path / "folder"
    folder.mkdir()
    tenx = write_10x_folder(tmp_path / "short", counts)
    with gzip.open(tenx / "barcodes.tsv.gz", "wt") as f:
        f.write("AAAC-1\n" * 3)
    h5 = write_10x_h5(tmp_path / "ok.h5", counts)
    legacy_h5 = write_10x_h5(tmp_path / "legacy.h5", counts, legacy=True)
    not_h5 = tmp_path / "broken.h5"
    not_h5.write_bytes(b"\x00" * 64)
    odd = tmp_path / "odd.h5"
    with h5py.File(odd, "w") as f:
        f["something"] = np.zeros(3)
    no_indptr = tmp_path / "no_indptr.h5"
    with h5py.File(no_indptr, "w") as f:
        g = f.create_group("matrix")
        g["shape"] = np.array([6, 7])
        g["data"] = np.zeros(1)
        g["indices"] = np.zeros(1, dtype=np.int64)
    h5ad = tmp_path / "broken.h5ad"
    h5ad.write_bytes(b"\x00" * 64)
    missing = tmp_path / "nowhere"
    return {
        "mtx missing": (lambda: io.read_mtx(missing), InputError, f"no such file: {missing}"),
        "mtx a folder": (lambda: io.read_mtx(folder), InputError,
                         f"{folder} is a directory, not a Matrix Market file"),
        "mtx not Matrix Market": (lambda: io.read_mtx(garbage), InputError,
                                  f"cannot read {garbage} as a Matrix Market file: ..."),
        "mtx without cells": (lambda: io.read_mtx(empty_mtx, orientation="cells-by-genes"),
                              InputError, f"{empty_mtx}: the matrix has no cells"),
        "mtx orientation": (lambda: io.read_mtx(mtx, orientation="sideways"), ArgumentError,
                            "orientation='sideways' must be one of 'auto', 'genes-by-cells', "
                            "'cells-by-genes'"),
        "cell table missing": (lambda: io.read_mtx(mtx, obs=missing), InputError,
                               f"no such file: {missing}"),
        "cell table a folder": (lambda: io.read_mtx(mtx, obs=folder), InputError,
                                f"{folder} is a directory, not a cell table"),
        "cell table empty": (lambda: io.read_mtx(mtx, obs=blank), InputError,
                             f"{blank} is empty; a header line with column names is expected"),
        "cell table not text": (lambda: io.read_mtx(mtx, obs=latin), InputError,
                                f"cannot read {latin} as a CSV/TSV table: ..."),
        "cell table fits neither side": (lambda: io.read_mtx(mtx, obs=table), InputError,
                                         f"{table} has 5 rows but the matrix is 7 x 6: one "
                                         "side must be the cells"),
        "cell table against the orientation": (
            lambda: io.read_mtx(mtx, obs=table, orientation="cells-by-genes"), InputError,
            f"{table} has 5 rows for 7 cells"),
        "10x folder missing": (lambda: io.read_10x_mtx(missing), InputError,
                               f"no such file: {missing}"),
        "10x folder a file": (lambda: io.read_10x_mtx(mtx), InputError,
                              f"{mtx} is a file, not a 10x matrix folder"),
        "10x folder without matrix": (lambda: io.read_10x_mtx(folder), InputError,
                                      f"{folder} is a folder without matrix.mtx or "
                                      "matrix.mtx.gz; a 10x matrix folder is expected"),
        "10x barcodes fit neither side": (lambda: io.read_10x_mtx(tenx), InputError,
                                          f"{tenx / 'barcodes.tsv.gz'} has 3 rows but the "
                                          "matrix is 6 x 7: one side must be the cells"),
        "10x var_names": (lambda: io.read_10x_mtx(tenx, var_names="symbols"), ArgumentError,
                          "var_names='symbols' must be 'gene_symbols' or 'gene_ids'"),
        "10x cache": (lambda: io.read_10x_mtx(tenx, cache=True), ArgumentError,
                      "cache=True: korva reads the 10x folder itself each time and keeps no "
                      ".h5ad copy of it; pass cache=False (the default)"),
        "10x prefix": (lambda: io.read_10x_mtx(tenx, prefix="patientA_"), InputError,
                       f"{tenx} is a folder without patientA_matrix.mtx or "
                       "patientA_matrix.mtx.gz; a 10x matrix folder is expected"),
        "h5 missing": (lambda: io.read_10x_h5(missing), InputError, f"no such file: {missing}"),
        "h5 missing, backup_url": (lambda: io.read_10x_h5(missing, backup_url="https://x/y.h5"),
                                   InputError, f"no such file: {missing}; korva does not "
                                   f"download: fetch backup_url='https://x/y.h5' to {missing} "
                                   "first"),
        "h5 a folder": (lambda: io.read_10x_h5(folder), InputError,
                        f"{folder} is a directory, not a Cell Ranger .h5 file"),
        "h5 not HDF5": (lambda: io.read_10x_h5(not_h5), InputError,
                        f"cannot read {not_h5} as a Cell Ranger .h5 file: ..."),
        "h5 without a matrix": (lambda: io.read_10x_h5(odd), InputError,
                                f"{odd} holds no Cell Ranger matrix (no 'matrix' group with "
                                "data, indices, indptr, shape)"),
        "h5 matrix without offsets": (lambda: io.read_10x_h5(no_indptr), InputError,
                                      f"cannot read {no_indptr} as a Cell Ranger .h5 file: ..."),
        "h5 genome": (lambda: io.read_10x_h5(h5, genome="mm10"), InputError,
                      f"no genome 'mm10' in {h5} (genomes: GRCh38)"),
        "h5 genome, Cell Ranger 2": (lambda: io.read_10x_h5(legacy_h5, genome="mm10"),
                                     InputError, f"no genome 'mm10' in {legacy_h5} "
                                                 "(genomes: GRCh38)"),
        "h5ad missing": (lambda: io.read_h5ad(missing), InputError, f"no such file: {missing}"),
        "h5ad a folder": (lambda: io.read_h5ad(folder), InputError,
                          f"{folder} is a directory, not an .h5ad file"),
        "h5ad not HDF5": (lambda: io.read_h5ad(h5ad), InputError,
                          f"cannot read {h5ad} as an .h5ad file: ..."),
    }


CASES = ["mtx missing", "mtx a folder", "mtx not Matrix Market", "mtx without cells",
         "mtx orientation", "cell table missing", "cell table a folder", "cell table empty",
         "cell table not text", "cell table fits neither side",
         "cell table against the orientation", "10x folder missing", "10x folder a file",
         "10x folder without matrix", "10x barcodes fit neither side", "10x var_names",
         "10x cache", "10x prefix", "h5 missing", "h5 missing, backup_url", "h5 a folder", "h5 not HDF5", "h5 without a matrix",
         "h5 matrix without offsets", "h5 genome", "h5 genome, Cell Ranger 2", "h5ad missing",
         "h5ad a folder", "h5ad not HDF5"]


@pytest.mark.parametrize("case", CASES)
def test_readers_refuse_what_they_cannot_use_in_one_line(tmp_path, counts, case):
    read, kind, message = _cases(tmp_path, counts)[case]
    with pytest.raises(kind) as e:
        read()
    assert isinstance(e.value, ValueError)
    text = str(e.value)
    assert "\n" not in text
    if message.endswith("..."):
        assert text.startswith(message[:-3]) and len(text) > len(message) - 3, text
    else:
        assert text == message


def test_cases_table_is_complete(tmp_path, counts):
    assert sorted(_cases(tmp_path, counts)) == sorted(CASES)


def test_readers_do_not_import_the_compute_layer():
    """The readers sit below the API: nothing of korva._compute (nor pp, tl, get)."""
    folder = Path(io.__file__).parent
    for path in sorted(folder.glob("*.py")):
        if path.name == "_ondisk.py":
            continue
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom):
                modules = [node.module or ""] + [a.name for a in node.names]
            elif isinstance(node, ast.Import):
                modules = [a.name for a in node.names]
            else:
                continue
            for module in modules:
                assert not {"_compute", "pp", "tl", "get", "cli"} & set(module.split(".")), \
                    (path.name, module)
