"""Matrix Market files: a 10x matrix folder, or a single .mtx with its cell table."""

from __future__ import annotations

import csv
import os
import warnings
from pathlib import Path
from typing import TYPE_CHECKING, Literal

import numpy as np

from .._errors import ArgumentError
from ._files import InputError, beside, check_file, first_line, open_text, tsv_rows

if TYPE_CHECKING:
    import pandas as pd
    from anndata import AnnData

ORIENTATIONS = ("auto", "genes-by-cells", "cells-by-genes")


def read_10x_mtx(
    path: str | os.PathLike,
    *,
    var_names: Literal["gene_symbols", "gene_ids"] = "gene_symbols",
    make_unique: bool = True,
    cache: bool = False,
    cache_compression: str | None = None,
    gex_only: bool = True,
    prefix: str | None = None,
    compressed: bool = True,
    dtype: str | np.dtype | None = "float32",
) -> "AnnData":
    """A 10x matrix folder as Cell Ranger writes it: ``matrix.mtx`` (genes x
    cells), ``features.tsv`` (or ``genes.tsv`` of Cell Ranger 2) and
    ``barcodes.tsv``, each gzipped or not.

    Laid out as :func:`scanpy.read_10x_mtx` lays it out: cells x genes, the
    barcodes as ``obs_names``, the gene symbols as ``var_names`` (made unique
    with ``-1``, ``-2``, ... unless ``make_unique=False``; the Ensembl ids with
    ``var_names="gene_ids"``), ``var["gene_ids"]`` (or ``var["gene_symbols"]``)
    and, from a ``features.tsv``, ``var["feature_types"]``. ``gex_only`` keeps
    the "Gene Expression" features only. ``X`` is SciPy CSC of ``dtype``
    (``None``: the dtype the file stores, int64 for an integer matrix).

    The side of the matrix as long as ``barcodes.tsv`` is the cells (10x
    writes genes x cells; a matrix written the other way round is read too).
    Without a gene table that matches the matrix, genes are named ``gene0``,
    ``gene1``, ...

    The arguments are scanpy's. ``prefix`` starts each file's name
    (``patientA_matrix.mtx``, ...). Each file is read gzipped or plain,
    whichever the folder holds, so ``compressed`` changes nothing. The folder
    is read each time: ``cache=True`` (scanpy's .h5ad copy of it) is refused,
    and ``cache_compression``, which only applies to that copy, is ignored.

    Raises :class:`InputError` for a folder without a matrix, a matrix that
    cannot be read, or a barcode list that matches neither side.

    Examples
    --------
    >>> import korva
    >>> adata = korva.io.read_10x_mtx("filtered_feature_bc_matrix/")
    >>> adata.var[["gene_ids", "feature_types"]].head()
    """
    del cache_compression, compressed   # no effect here: see above
    if cache:
        raise ArgumentError("cache=True: korva reads the 10x folder itself each time and "
                            "keeps no .h5ad copy of it; pass cache=False (the default)")
    prefix = "" if prefix is None else str(prefix)
    folder = Path(path)
    if not folder.exists():
        raise InputError(f"no such file: {folder}")
    if not folder.is_dir():
        raise InputError(f"{folder} is a file, not a 10x matrix folder")
    name = f"{prefix}matrix.mtx"
    matrix = beside(folder / name, (name,))
    if matrix is None:
        raise InputError(f"{folder} is a folder without {name} or {name}.gz; a 10x "
                         "matrix folder is expected")
    adata = _read(matrix, None, "auto", dtype, var_names, make_unique, prefix)
    if gex_only and "feature_types" in adata.var:
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", r".*names are not unique", UserWarning)
            adata = adata[:, adata.var["feature_types"].to_numpy() == "Gene Expression"].copy()
    return adata


def read_mtx(
    path: str | os.PathLike,
    *,
    obs: str | os.PathLike | None = None,
    orientation: Literal["auto", "genes-by-cells", "cells-by-genes"] = "auto",
    dtype: str | np.dtype | None = "float32",
    make_unique: bool = True,
) -> "AnnData":
    """A Matrix Market file (``.mtx`` or ``.mtx.gz``) as a cells x genes AnnData.

    ``obs`` is a cell table: CSV or TSV (the delimiter is found in the header
    line), a header line of column names, then one row per cell in matrix
    order. Its columns become ``adata.obs`` columns, as text.

    10x writes genes x cells; a plain export is often cells x genes. With
    ``orientation="auto"`` the side as long as the cell table (or, without
    one, as a 10x ``barcodes.tsv`` beside the file) is the cells; genes x cells
    when both sides match or nothing tells. Gene names come from a 10x
    ``features.tsv`` / ``genes.tsv`` beside the file, laid out as in
    :func:`read_10x_mtx`; else they are ``gene0``, ``gene1``, ... ``X`` is
    SciPy CSR (cells x genes as stored) or CSC (transposed) of ``dtype``
    (``None``: the stored dtype), as :func:`scanpy.read_mtx` reads it.

    Raises :class:`InputError` for a file or cell table that cannot be read,
    a matrix without cells, or a cell table (barcode list) that matches
    neither side of the matrix.

    Examples
    --------
    >>> import korva
    >>> adata = korva.io.read_mtx("counts.mtx", obs="cells.tsv")
    >>> adata.obs["cell_type"] = adata.obs["cell_type"].astype("category")
    """
    path = Path(path)
    if orientation not in ORIENTATIONS:
        raise ArgumentError(f"orientation={orientation!r} must be one of "
                            f"{', '.join(map(repr, ORIENTATIONS))}")
    return _read(path, None if obs is None else Path(obs), orientation, dtype,
                 "gene_symbols", make_unique)


def _read(path: Path, cells: Path | None, orientation: str, dtype, var_names: str,
          make_unique: bool, prefix: str = "") -> "AnnData":
    import anndata
    import pandas as pd
    import scipy.io
    import scipy.sparse as sp

    check_file(path, "a Matrix Market file")
    if var_names not in ("gene_symbols", "gene_ids"):
        raise ArgumentError(f"var_names={var_names!r} must be 'gene_symbols' or 'gene_ids'")
    header, rows = _read_table(cells) if cells is not None else ([], None)
    try:
        try:
            M = scipy.io.mmread(str(path), spmatrix=False)
        except TypeError:  # SciPy before 1.15 has no spmatrix switch
            M = scipy.io.mmread(str(path))
    except Exception as e:  # the reader's errors name no common type
        raise InputError(f"cannot read {path} as a Matrix Market file: {first_line(e)}") \
            from None
    if dtype is not None:
        M = M.astype(dtype)
    M = sp.csr_matrix(M)
    barcodes = None
    if rows is not None:
        n, what = len(rows), str(cells)
    else:
        found = beside(path, (f"{prefix}barcodes.tsv",))
        if found is not None:
            barcodes = [r[0] for r in tsv_rows(found)]
        n, what = (len(barcodes), str(found)) if found is not None else (None, None)
    if orientation == "auto":
        if n is None or M.shape[1] == n:
            orientation = "genes-by-cells"
        elif M.shape[0] == n:
            orientation = "cells-by-genes"
        else:
            raise InputError(f"{what} has {n} rows but the matrix is "
                             f"{M.shape[0]} x {M.shape[1]}: one side must be the cells")
    # The transpose of CSR is CSC over the same arrays: no copy.
    X = M.T if orientation == "genes-by-cells" else M
    ncells, ngenes = X.shape
    if ncells == 0:
        raise InputError(f"{path}: the matrix has no cells")
    if n is not None and ncells != n:
        raise InputError(f"{what} has {n} rows for {ncells} cells")
    if rows is not None:
        obs_df = _table_frame(header, rows)
    else:
        obs_df = pd.DataFrame(index=pd.Index(barcodes if barcodes is not None
                                             else [str(i) for i in range(ncells)]))
    var_df = _genes_beside(path, ngenes, var_names, make_unique, prefix)
    with warnings.catch_warnings():
        # Repeated names are the caller's choice (make_unique=False).
        warnings.filterwarnings("ignore", r".*names are not unique", UserWarning)
        return anndata.AnnData(X=X, obs=obs_df, var=var_df)


def _read_table(path: Path) -> tuple[list[str], list[list[str]]]:
    """Header and rows of a CSV or TSV file (delimiter from the first line)."""
    check_file(path, "a cell table")
    try:
        with open_text(path) as f:
            first = f.readline()
            delim = "\t" if "\t" in first else ("," if "," in first else
                                               ";" if ";" in first else "\t")
            rows = list(csv.reader([first] + f.readlines(), delimiter=delim))
    except (OSError, UnicodeDecodeError, csv.Error) as e:
        raise InputError(f"cannot read {path} as a CSV/TSV table: {e}") from None
    if not rows or not rows[0]:
        raise InputError(f"{path} is empty; a header line with column names is expected")
    return [h.strip() for h in rows[0]], rows[1:]


def _table_frame(header: list[str], rows: list[list[str]]) -> "pd.DataFrame":
    """The cell table as text columns (a short row's missing fields are empty; of
    two columns of one name, the first)."""
    import pandas as pd

    columns: dict[str, list[str]] = {}
    for at, name in enumerate(header):
        if name not in columns:
            columns[name] = [r[at] if at < len(r) else "" for r in rows]
    frame = pd.DataFrame(columns, index=pd.Index([str(i) for i in range(len(rows))]),
                         dtype=object)
    return frame


def _genes_beside(matrix: Path, ngenes: int, var_names: str, make_unique: bool,
                  prefix: str = "") -> "pd.DataFrame":
    """``var`` from the 10x gene table next to the matrix (its name starting with
    ``prefix``), if one has a row per gene."""
    import pandas as pd

    for stem in (f"{prefix}features.tsv", f"{prefix}genes.tsv"):
        for table in (matrix.parent / stem, matrix.parent / (stem + ".gz")):
            if table.is_file():
                rows = tsv_rows(table)
                if len(rows) == ngenes:
                    return _gene_frame(rows, var_names, make_unique)
    return pd.DataFrame(index=pd.Index([f"gene{j}" for j in range(ngenes)]))


def _gene_frame(rows: list[list[str]], var_names: str, make_unique: bool) -> "pd.DataFrame":
    import anndata
    import pandas as pd

    ids = [r[0] for r in rows]
    symbols = [r[1] if len(r) > 1 else r[0] for r in rows]
    if var_names == "gene_symbols":
        index = pd.Index(symbols)
        if make_unique:
            index = anndata.utils.make_index_unique(index)
        var = pd.DataFrame({"gene_ids": ids}, index=index)
    else:
        var = pd.DataFrame({"gene_symbols": symbols}, index=pd.Index(ids))
    if all(len(r) > 2 for r in rows):
        var["feature_types"] = [r[2] for r in rows]
    return var
