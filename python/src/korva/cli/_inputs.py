"""The input of a run: a file read by :mod:`korva.io` (or a generated data set),
checked for what the analysis needs and given to it as an AnnData of the counts
with the groups in ``obs["group"]`` and the embedding in ``obsm["X_embedding"]``.

Counts read into memory are held as a CSC matrix: float32 for whole numbers,
32-bit indices when they fit. A Zarr store's counts stay on disk; besides the
matrix's metadata only the gene names, the group column and the first two
columns of the embedding are read.
"""

from __future__ import annotations

import os
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from .. import io
from ..io import InputError
from ._pipeline import EMBEDDING, GROUPS

if TYPE_CHECKING:
    from anndata import AnnData

#: obsm keys tried in turn for the embedding of an AnnData input.
EMBEDDING_KEYS = ("X_umap", "X_tsne", "X_pca")
#: Labels that put a cell in no group (compared in lower case).
MISSING_LABELS = {"", "nan", "na", "none", "null"}


@dataclass
class RunInput:
    """The AnnData a run reads (counts in ``X``; ``obs["group"]`` and
    ``obsm["X_embedding"]`` when the input has them), what the report calls it,
    and where its embedding came from."""

    adata: "AnnData"
    name: str
    embedding_source: str | None = None
    #: Where an AnnData input's counts came from ("X", "layers['counts']", ...);
    #: None for the files that hold one matrix.
    counts_source: str | None = None
    #: Warnings of the reading, for the run's warnings.
    notes: list[str] = field(default_factory=list)

    @property
    def grouped(self) -> bool:
        return GROUPS in self.adata.obs

    @property
    def basis(self) -> str | None:
        return EMBEDDING if EMBEDDING in self.adata.obsm else None


def generated(ncells: int, ngenes: int, ngroups: int, seed: int) -> RunInput:
    """:func:`korva.datasets.synthetic`'s data set, with its groups and embedding."""
    from .._errors import ArgumentError
    from ..datasets import synthetic

    try:
        adata = synthetic(ncells, ngenes, ngroups, seed=seed)
    except ArgumentError as e:
        raise InputError(str(e)) from None
    return RunInput(adata, f"generated ({ncells} cells, {ngenes} genes, {ngroups} groups, "
                           f"seed {seed})", "the generated embedding (groups as clusters)")


def load(path: str | os.PathLike, *, cells=None, group_column: str | None = None,
         layer: str | None = None, embedding: str | None = None,
         orientation: str = "auto") -> RunInput:
    """Read ``path`` by its kind: ``.mtx`` / ``.mtx.gz``, a 10x matrix folder, a
    Cell Ranger ``.h5``, ``.h5ad`` or anndata's Zarr store (``.zarr``). Without
    ``group_column`` the cells have no groups (the run clusters them)."""
    p = Path(path)
    name = p.name.lower()
    if not p.exists():
        raise InputError(f"no such file: {p}")
    if name.rstrip("/").endswith(".zarr"):  # a folder too, but not a 10x one
        return _zarr_store(p, group_column, layer, embedding)
    if p.is_dir():
        if cells is not None or group_column is not None or embedding is not None:
            raise InputError(f"{p} is a 10x matrix folder: --obs, --group-column and "
                             "--embedding apply to a .mtx with its cell table")
        adata = io.read_10x_mtx(p, make_unique=False, gex_only=False, dtype=None)
        matrix = next(f for f in (p / "matrix.mtx", p / "matrix.mtx.gz") if f.is_file())
        return _in_memory(str(matrix), adata.X, adata.var_names)
    if name.endswith((".mtx", ".mtx.gz")):
        return _matrix_market(p, cells, group_column, embedding, orientation)
    if name.endswith(".h5ad"):
        return _h5ad(p, group_column, layer, embedding)
    if name.endswith(".h5"):
        if group_column is not None or cells is not None:
            raise InputError(f"{p} is a Cell Ranger .h5 file, which holds no cell groups; "
                             "leave out --group-column and --obs (the run computes clusters)")
        adata = io.read_10x_h5(p, gex_only=False)
        return _in_memory(str(p), adata.X, adata.var_names)
    raise InputError(f"{p}: unknown input format; expected a Matrix Market file "
                     "(.mtx, .mtx.gz), a 10x matrix folder, a Cell Ranger .h5, an "
                     "AnnData file (.h5ad) or anndata's Zarr store (.zarr)")


def _matrix_market(path: Path, cells, group_column: str | None, embedding: str | None,
                   orientation: str) -> RunInput:
    """A Matrix Market matrix, with its cell table when the groups come from one."""
    if cells is None and group_column is not None:
        raise InputError("a Matrix Market input needs its cell table (--obs FILE) "
                         "for the groups")
    if cells is not None and group_column is None:
        raise InputError(f"name the column of {cells} that holds the cell groups "
                         "(--group-column NAME), or leave out --obs to compute clusters")
    if cells is None and embedding:
        raise InputError("--embedding X,Y names columns of the cell table (--obs FILE)")
    header = _header(Path(cells)) if cells is not None else None
    if group_column is not None and header is not None and group_column not in header:
        # Said before the matrix is read: it may take long.
        raise _no_table_column(group_column, cells, header)
    adata = io.read_mtx(path, obs=cells, orientation=orientation, dtype=None,
                        make_unique=False)
    table = adata.obs
    columns = ", ".join(header if header is not None else map(str, table.columns))
    if group_column is not None and group_column not in table.columns:
        raise _no_table_column(group_column, cells, table.columns)
    groups = None
    if group_column is not None:
        groups = _group_codes(table[group_column].tolist(), group_column, str(cells))
    coordinates = None
    if embedding:
        wanted = [c.strip() for c in embedding.split(",")]
        if len(wanted) != 2 or any(c not in table.columns for c in wanted):
            raise InputError(f"--embedding needs two columns of {cells} as X,Y "
                             f"(columns: {columns})")
        try:
            coordinates = np.array([[float(x), float(y)] for x, y in
                                    zip(table[wanted[0]], table[wanted[1]])])
        except ValueError:
            raise InputError(f"columns {embedding} of {cells} are not all numbers") from None
    return _in_memory(str(path), adata.X, adata.var_names, groups, coordinates,
                      f"columns {embedding} of the cell table" if embedding else None)


def _header(table: Path) -> list[str] | None:
    """The column names on the first line of a cell table (CSV or TSV, as
    :func:`korva.io.read_mtx` reads it), or None where that reader will say why it
    cannot read the table."""
    import csv
    import gzip

    try:
        with (gzip.open(table, "rt") if table.suffix == ".gz" else open(table)) as f:
            first = f.readline()
    except (OSError, UnicodeDecodeError):
        return None
    delimiter = "\t" if "\t" in first else ("," if "," in first else
                                           ";" if ";" in first else "\t")
    names = next(csv.reader([first], delimiter=delimiter), [])
    return [name.strip() for name in names] or None


def _no_table_column(column: str, table, columns) -> InputError:
    return InputError(f"no column '{column}' in {table} "
                      f"(columns: {', '.join(map(str, columns))})")


def _h5ad(path: Path, group_column: str | None, layer: str | None,
          embedding: str | None) -> RunInput:
    """Counts from ``layer`` when named, else from ``X`` when it holds counts, else
    from ``layers["counts"]`` or ``.raw`` (see :func:`_h5ad_counts`); groups from
    an ``obs`` column, the embedding from ``obsm`` (``embedding``, else the first
    of X_umap, X_tsne, X_pca that is there)."""
    adata = io.read_h5ad(path)
    if group_column is not None and group_column not in adata.obs.columns:
        raise _no_column(group_column, path, adata.obs.columns)
    notes: list[str] = []
    if layer is not None:
        if layer not in adata.layers:
            raise InputError(f"no layer '{layer}' in {path} (layers: {_layers(adata)})")
        values, source, genes = _Values.of(adata.layers[layer]), f"layers['{layer}']", \
            adata.var_names
        if not values.bad and not values.whole:
            notes.append(f"{source} of {path} holds values that are not whole numbers: "
                         "taken as counts, as --layer names them")
    else:
        values, source, genes, note = _h5ad_counts(adata, path)
        if note:
            notes.append(note)
    if values.source.shape[0] == 0:
        raise InputError(f"{path}: the matrix has no cells")
    groups = None
    if group_column is not None:
        groups = _group_codes(_labels(adata.obs[group_column]), group_column, str(path))
    if embedding and embedding not in adata.obsm:
        raise _no_embedding(embedding, path, adata.obsm.keys())
    keys = [embedding] if embedding else [k for k in EMBEDDING_KEYS if k in adata.obsm]
    coordinates, emb_source = None, None
    if keys:
        coordinates, emb_source = np.asarray(adata.obsm[keys[0]]), f"obsm['{keys[0]}']"
    data = _in_memory(str(path), values, genes, groups, coordinates, emb_source,
                      note_fractions=False)
    data.counts_source, data.notes = source, notes
    return data


def _layers(adata) -> str:
    # (anndata lists None among the layers' keys of some files.)
    return ", ".join(str(k) for k in adata.layers.keys() if k is not None) or "none"


#: Where the counts of an AnnData are looked for when X does not hold them.
COUNTS_LAYER = "counts"


def _h5ad_counts(adata, path: Path):
    """(values, source, gene names, note): X when it holds counts, else the first of
    ``layers["counts"]`` and ``.raw.X`` that does. X does not when
    ``uns["log1p"]`` is set (scanpy's mark of log1p'd values) or when its values
    are not non-negative whole numbers. Each candidate is read once."""
    X = adata.X
    if X is None:
        why = "the file holds no matrix X"
    else:
        values = _Values.of(X)
        why = _not_counts(values, "log1p" in adata.uns)
        if why is None:
            return values, "X", adata.var_names, None
        why = f"X {why}"
    tried = []
    candidates = [(f"layers['{COUNTS_LAYER}']", lambda: adata.layers[COUNTS_LAYER],
                   adata.var_names, COUNTS_LAYER in adata.layers)]
    raw = adata.raw
    candidates.append((".raw.X", lambda: raw.X, raw.var_names if raw is not None else None,
                       raw is not None and raw.X is not None))
    for source, matrix, genes, there in candidates:
        if not there:
            tried.append(f"no {source}")
            continue
        values = _Values.of(matrix())
        problem = _not_counts(values, False)
        if problem is None:
            return values, source, genes, (f"{why}: the counts are taken from "
                                           f"{source} of {path}")
        tried.append(f"{source} {problem}")
    raise InputError(f"{path}: {why}, and no counts were found ({'; '.join(tried)}); "
                     f"name the layer that holds the counts with --layer NAME "
                     f"(layers: {_layers(adata)})")


#: Why the values of a matrix are not counts, as the messages say it.
_LOGGED = "is marked log1p'd (uns['log1p'] is set)"
_NOT_WHOLE = "holds values that are not whole numbers"


def _not_counts(values: "_Values", logged: bool) -> str | None:
    """Why values are not counts, or None."""
    if logged:
        return _LOGGED
    if values.bad:
        return "holds negative or non-finite values"
    if not values.whole:
        return _NOT_WHOLE
    return None


def _zarr_store(path: Path, group_column: str | None, layer: str | None,
                embedding: str | None) -> RunInput:
    """anndata's Zarr store (format 2 or 3) with its counts (``X``, or the layer
    ``layer``) left on disk (:func:`korva.io.open_zarr_matrix`): the run streams
    them instead of loading them."""
    if not (path / "zarr.json").is_file() and not (path / ".zgroup").is_file():
        raise InputError(f"{path} is not a Zarr store (no zarr.json or .zgroup)")
    try:
        import anndata
        import zarr
    except ImportError:
        raise InputError("reading .zarr stores needs the anndata package "
                         "(pip install 'korva[h5ad]')") from None
    read_elem = (anndata.io.read_elem if hasattr(anndata, "io")
                 and hasattr(anndata.io, "read_elem") else anndata.experimental.read_elem)
    try:
        # Each element's own metadata: a consolidated copy may be stale.
        root = zarr.open_group(str(path), mode="r", use_consolidated=False)
        layers = sorted(root["layers"].keys()) if "layers" in root else []
        notes: list[str] = []
        if layer is not None:
            if layer not in layers:
                raise InputError(f"no layer '{layer}' in {path} "
                                 f"(layers: {', '.join(layers) or 'none'})")
            where, source = f"layers/{layer}", f"layers['{layer}']"
            X = io.open_zarr_matrix(path, where)
            if X.shape[0] and _sampled_not_whole(X):
                notes.append(f"{source} of {path} holds values that are not whole numbers: "
                             "taken as counts, as --layer names them")
        elif "X" not in root:
            raise InputError(f"{path} holds no matrix X")
        else:
            where, source, X, note = _store_counts(path, root, layers)
            notes += [note] if note else []
        ncells, ngenes = X.shape
        if ncells == 0:
            raise InputError(f"{path}: the matrix has no cells")
        if ngenes == 0:
            raise InputError(f"{path}: the matrix has no genes")
        var = root["raw"]["var"] if where == "raw/X" else root["var"] if "var" in root \
            else None
        genes = (np.asarray(read_elem(var).index, dtype=str) if var is not None
                 else np.array([str(j) for j in range(ngenes)]))
        groups = None
        if group_column is not None:
            obs = root["obs"] if "obs" in root else None
            columns = ([str(c) for c in obs.attrs.get("column-order", [])]
                       if obs is not None else [])
            if group_column not in columns:
                raise _no_column(group_column, path, columns)
            labels = read_elem(obs[group_column])
            if len(labels) != ncells:
                raise InputError(f"{path}: {len(labels)} cell labels for {ncells} cells")
            groups = _group_codes(_labels(labels), group_column, str(path))
        coordinates, emb_source = None, None
        keys = [str(k) for k in root["obsm"].keys()] if "obsm" in root else []
        if embedding and embedding not in keys:
            raise _no_embedding(embedding, path, keys)
        pick = [embedding] if embedding else [k for k in EMBEDDING_KEYS if k in keys]
        if pick:
            node, emb_source = root["obsm"][pick[0]], f"obsm['{pick[0]}']"
            if isinstance(node, zarr.Array):
                # Only the two coordinates the run draws are read.
                if len(node.shape) != 2 or node.shape[0] != ncells or node.shape[1] < 2:
                    raise _bad_embedding(str(path), node.shape)
                coordinates = np.asarray(node[:, :2], dtype=np.float64)
            else:
                coordinates = _checked_embedding(str(path), read_elem(node), ncells)
    except (InputError, MemoryError):
        raise
    except Exception as e:  # the native reader, zarr and anndata raise many kinds
        raise InputError(f"cannot read {path} as anndata's Zarr store: {_first_line(e)}") \
            from None
    return RunInput(_anndata(X, genes, groups, coordinates), str(path), emb_source,
                    counts_source=source, notes=notes)


def _sampled_not_whole(X) -> bool:
    """Whether the first blocks of the on-disk matrix hold a value that is not a
    whole number: the run reads the store once, so only a bounded sample is
    tested before it."""
    from .._compute import as_matrix
    from .._compute._counts import sampled_not_whole

    return sampled_not_whole(as_matrix(X))


def _store_counts(path: Path, root, layers: list[str]):
    """(where, source, matrix, note): the store's counts, chosen as
    :func:`_h5ad_counts` chooses them (X, else layers/counts, else raw/X) from
    ``uns/log1p`` and a sample of the first blocks of each."""
    X = io.open_zarr_matrix(path, "X")
    logged = "uns" in root and "log1p" in root["uns"]
    if not logged and not (X.shape[0] and _sampled_not_whole(X)):
        return "X", "X", X, None
    why = f"X {_LOGGED if logged else _NOT_WHOLE}"
    tried = []
    for where, source, there in (
            (f"layers/{COUNTS_LAYER}", f"layers['{COUNTS_LAYER}']", COUNTS_LAYER in layers),
            ("raw/X", ".raw.X", "raw" in root and "X" in root["raw"])):
        if not there:
            tried.append(f"no {source}")
            continue
        matrix = io.open_zarr_matrix(path, where)
        if matrix.shape[0] and _sampled_not_whole(matrix):
            tried.append(f"{source} {_NOT_WHOLE}")
            continue
        return where, source, matrix, (f"{why}: the counts are taken from "
                                       f"{source} of {path}")
    raise InputError(f"{path}: {why}, and no counts were found "
                     f"({'; '.join(tried)}); name the layer that holds the counts with "
                     f"--layer NAME (layers: {', '.join(layers) or 'none'})")


def _first_line(error: BaseException) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def _labels(column) -> list:
    """A column's values with missing ones (None, NaN) as empty labels."""
    return [("" if v is None or (isinstance(v, float) and v != v) else v)
            for v in column.tolist()]


def _group_codes(values: list, column: str, source: str) -> tuple[np.ndarray, list[str]]:
    """Group codes from a column of labels (their names in sorted order); empty and
    NA labels belong to no group."""
    labels = np.array([str(v).strip() for v in values], dtype=object)
    has = np.array([label.lower() not in MISSING_LABELS for label in labels], dtype=bool)
    names = sorted(set(labels[has]))
    if not names:
        raise InputError(f"column '{column}' of {source} holds no group labels")
    lookup = {name: code for code, name in enumerate(names)}
    codes = np.full(labels.size, -1, dtype=np.int32)
    codes[has] = [lookup[label] for label in labels[has]]
    return codes, [str(n) for n in names]


def _no_column(column: str, path: Path, columns) -> InputError:
    return InputError(f"no column '{column}' in the cells (obs) of {path} "
                      f"(columns: {', '.join(map(str, columns)) or 'none'})")


def _no_embedding(key: str, path: Path, keys) -> InputError:
    return InputError(f"no embedding '{key}' in obsm of {path} "
                      f"(obsm: {', '.join(map(str, keys)) or 'none'})")


def _bad_embedding(name: str, shape) -> InputError:
    return InputError(f"{name}: the embedding must have one row of at least two "
                      f"coordinates per cell, not shape {tuple(shape)}")


def _checked_embedding(name: str, coordinates, ncells: int) -> np.ndarray:
    """The first two columns of a per-cell embedding, as float64."""
    coordinates = np.asarray(coordinates, dtype=np.float64)
    if coordinates.ndim != 2 or coordinates.shape[0] != ncells or coordinates.shape[1] < 2:
        raise _bad_embedding(name, coordinates.shape)
    return coordinates[:, :2]


@dataclass
class _Values:
    """A matrix as the run holds it (CSC, duplicates summed) and what its stored
    values are, from one pass over them. The values are tested as stored: a
    matrix that is not the counts is never copied."""

    source: Any
    bad: bool       # a negative or non-finite value
    whole: bool     # every value a non-negative whole number

    @classmethod
    def of(cls, X) -> "_Values":
        import scipy.sparse as sp

        from .._compute._counts import whole_numbers

        data = X.data if sp.issparse(X) else np.asarray(X)
        bad = bool(data.size and (not np.all(np.isfinite(data)) or data.min() < 0))
        return cls(X, bad, not bad and whole_numbers(data))

    @property
    def X(self):
        import scipy.sparse as sp

        X = sp.csc_matrix(self.source)
        X.sum_duplicates()
        return X


def _in_memory(name: str, X, genes, groups=None, coordinates=None,
               embedding_source: str | None = None, note_fractions: bool = True) -> RunInput:
    """A run's input from any SciPy sparse or dense cells x genes matrix (or its
    :class:`_Values`), checked to hold counts and held as CSC. Values that are not
    whole numbers are taken as counts with a note (``note_fractions``)."""
    import scipy.sparse as sp

    values = X if isinstance(X, _Values) else None
    ncells, ngenes = (values.source if values else X).shape
    if ncells == 0:
        raise InputError(f"{name}: the matrix has no cells")
    if ngenes == 0:
        raise InputError(f"{name}: the matrix has no genes")
    values = values or _Values.of(X)
    X = values.X
    data = X.data
    if values.bad:
        raise InputError(f"{name}: the matrix holds negative or non-finite values; "
                         "counts are expected")
    notes = []
    if note_fractions and not values.whole:
        notes.append(f"{name} holds values that are not whole numbers: they are taken "
                     "as counts")
    if data.dtype.kind in "iub" or (data.dtype != np.float32 and data.size and values.whole
                                    and data.max() < 2**24):
        data = data.astype(np.float32)   # counts: exact in float32
    elif data.dtype not in (np.float32, np.float64):
        data = data.astype(np.float64)
    if groups is not None and groups[0].size != ncells:
        raise InputError(f"{name}: {groups[0].size} cell labels for {ncells} cells")
    if coordinates is not None:
        coordinates = _checked_embedding(name, coordinates, ncells)
    # The narrowest index type that holds every row number and offset; the arrays
    # are set as they are (SciPy's constructor would pick its own).
    index_type = np.int32 if max(ncells, X.nnz) < 2**31 else np.int64
    counts = sp.csc_matrix((ncells, ngenes), dtype=data.dtype)
    counts.data = np.ascontiguousarray(data)
    counts.indices = X.indices.astype(index_type, copy=False)
    counts.indptr = X.indptr.astype(index_type, copy=False)
    return RunInput(_anndata(counts, genes, groups, coordinates), name, embedding_source,
                    notes=notes)


def _anndata(X, genes, groups, coordinates) -> "AnnData":
    """The lean AnnData a run reads: the counts, the gene names, the groups and the
    embedding, nothing else of the input."""
    import anndata
    import pandas as pd

    obs = pd.DataFrame(index=pd.Index([str(i) for i in range(X.shape[0])]))
    if groups is not None:
        codes, names = groups
        obs[GROUPS] = pd.Categorical.from_codes(codes, categories=pd.Index(names, dtype=object))
    var = pd.DataFrame(index=pd.Index(np.asarray(genes, dtype=str).astype(object)))
    with warnings.catch_warnings():
        # Gene symbols repeat in real data; the run goes by position.
        warnings.simplefilter("ignore")
        adata = anndata.AnnData(X=X, obs=obs, var=var)
    if coordinates is not None:
        adata.obsm[EMBEDDING] = coordinates
    return adata
