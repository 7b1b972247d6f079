"""Data sets for the analysis run: a generated one with known answers, and readers
for the files a user brings (Matrix Market with a cell table, .h5ad, anndata's Zarr
store).

Every reader returns a :class:`Dataset`: a cells-by-genes count matrix in CSC form
(float32 values; indices and offsets 32-bit when they fit, else 64-bit) or, for a
Zarr store, the matrix left on disk to be streamed; one group label per cell (or
none: the run then clusters the cells) and, when there is one, a 2-D embedding of
the cells.
"""

from __future__ import annotations

import csv
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np


class InputError(Exception):
    """Input the analysis cannot use; the message says what is wrong, in one line."""


@dataclass
class Truth:
    """What the generator planted, so a run can be checked against it."""

    markers: dict[int, np.ndarray]   # group code -> its marker genes (column indices)
    overdispersed: np.ndarray        # column indices of the overdispersed genes


@dataclass
class Dataset:
    name: str
    data: np.ndarray | None          # stored counts, float32 (None: the counts stay on disk)
    indices: np.ndarray | None       # row (cell) of each stored count, index_dtype
    indptr: np.ndarray | None        # ngenes + 1 column offsets, index_dtype
    nrows: int                       # cells
    ncols: int                       # genes
    genes: np.ndarray                # gene names, str
    groups: np.ndarray               # int32 group code per cell, -1 for no group
    group_names: list[str]           # name of each code; empty: no groups given
    embedding: np.ndarray | None = None   # (ncells, 2) float64
    embedding_source: str | None = None   # where the embedding came from
    truth: Truth | None = None
    ondisk: Any = None               # the counts left on disk (korva.ondisk), streamed

    @property
    def nnz(self) -> int:
        return int(self.ondisk.nnz if self.ondisk is not None else self.indptr[-1])

    @property
    def dtype(self) -> np.dtype:
        return np.dtype(self.ondisk.dtype if self.ondisk is not None else self.data.dtype)


def index_dtype(nrows: int, nnz: int) -> np.dtype:
    """The narrowest index type that holds every row number and offset."""
    return np.dtype(np.int32) if max(nrows, nnz) < 2**31 else np.dtype(np.int64)


# ---------------------------------------------------------------------------
# Generated data


#: Stored entries drawn per block of genes by :func:`synthetic`.
_GEN_BLOCK = 1 << 23


def _zero_truncated_nb(seg: np.ndarray, q: np.ndarray, r: np.ndarray,
                       rng: np.random.Generator, chunk: int = 1 << 22) -> np.ndarray:
    """One draw per element of ``seg`` from the negative binomial of parameter set
    ``seg`` (success-free probability ``q``, size ``r``, so mean r q / (1 - q)),
    conditioned on being at least 1. Inverse CDF, all draws at once.

    Walks k = 1, 2, ... with the pmf recurrence P(k+1) = P(k) q (k + r) / (k + 1),
    keeping only the draws that have not reached their uniform yet, so the work
    is proportional to the sum of the drawn values.
    """
    lp0 = r * np.log1p(-q)                       # ln P(0) = r ln(1 - q), per set
    p1 = r * np.exp(lp0) * q                     # P(1)
    nz = -np.expm1(lp0)                          # 1 - P(0)
    out = np.empty(seg.size, dtype=np.float32)
    for lo in range(0, seg.size, chunk):
        s = seg[lo:lo + chunk]
        target = rng.random(s.size) * nz[s]      # u (1 - P(0))
        pk = p1[s]
        acc = pk.copy()
        k = np.ones(s.size, dtype=np.float32)
        live = np.flatnonzero(acc < target)
        step = 1
        while live.size:
            step += 1
            sl = s[live]
            pk_l = pk[live] * q[sl] * ((step - 1 + r[sl]) / step)
            acc_l = acc[live] + pk_l
            k[live] = step
            # A pmf tail lost to rounding must not keep a draw going forever.
            keep = (acc_l < target[live]) & (pk_l > 0)
            live = live[keep]
            pk[live] = pk_l[keep]
            acc[live] = acc_l[keep]
        out[lo:lo + s.size] = k
    return out


def _bernoulli_positions(n: int, p: np.ndarray, rng: np.random.Generator):
    """For each segment s, the positions 0 <= i < n picked by independent
    Bernoulli(p[s]) trials, as (segment, position) arrays in segment order with
    increasing positions. Gaps between picks are geometric (1 + floor(E / -ln(1-p))
    with E exponential), drawn in one go with a margin; the rare segment that the
    margin did not carry past its end is drawn again.
    """
    seg_out, pos_out = [], []
    todo = np.flatnonzero(p > 0)
    while todo.size:
        ps = np.minimum(p[todo], 1.0)
        mean = n * ps
        m = np.ceil(mean + 6.0 * np.sqrt(mean * (1.0 - ps)) + 8.0).astype(np.int64)
        m = np.minimum(m, n + 1)
        rate = np.repeat(-np.log1p(-np.minimum(ps, 1 - 1e-12)), m)
        gaps = rng.standard_exponential(rate.size)
        gaps /= rate
        del rate
        np.minimum(gaps, n + 1, out=gaps)        # no overflow for tiny rates
        gaps = gaps.astype(np.int64)
        gaps += 1
        # Restart the running sum at each segment: the first gap of a segment
        # takes away the previous segment's total, so one cumulative sum gives
        # positions within segments.
        starts = np.zeros(todo.size, dtype=np.int64)
        np.cumsum(m[:-1], out=starts[1:])
        gaps[starts[1:]] -= np.add.reduceat(gaps, starts)[:-1]
        pos = np.cumsum(gaps)
        pos -= 1
        del gaps
        ends = starts + m
        # A segment is complete when its last gap lands past the end.
        done = pos[ends - 1] >= n
        keep = (pos < n) & np.repeat(done, m)
        seg_out.append(np.repeat(todo, m)[keep])
        pos_out.append(pos[keep])
        todo = todo[~done]
    if not seg_out:
        return np.empty(0, np.int64), np.empty(0, np.int64)
    if len(seg_out) == 1:
        return seg_out[0], pos_out[0]
    seg = np.concatenate(seg_out)
    pos = np.concatenate(pos_out)
    order = np.argsort(seg, kind="stable")
    return seg[order], pos[order]


def synthetic(ncells: int = 50_000, ngenes: int = 20_000, ngroups: int = 8,
              markers_per_group: int = 20, n_overdispersed: int = 100,
              seed: int = 7) -> Dataset:
    """A negative-binomial count matrix with planted groups, markers and
    overdispersed genes, and a 2-D embedding in which the groups are clusters.

    - Cells fall into ``ngroups`` groups of unequal size, in random order.
    - Gene j has a base mean drawn log-normally; in each cell its count is
      negative binomial with that mean and size 2 (variance mu + mu^2 / 2).
    - Each group has ``markers_per_group`` marker genes (disjoint between groups)
      whose mean is 4 to 12 times higher in that group's cells.
    - ``n_overdispersed`` other genes have size 0.05 instead of 2: the same mean,
      a far larger variance.
    - The embedding places each group's cells as a Gaussian blob around its own
      centre.

    Deterministic for a given seed.
    """
    if ncells < 1 or ngenes < 1 or ngroups < 1:
        raise InputError("a generated data set needs at least one cell, gene and group")
    need = ngroups * markers_per_group + n_overdispersed
    if need > ngenes:
        raise InputError(f"a generated data set of {ngroups} groups needs at least {need} "
                         f"genes ({markers_per_group} planted markers per group and "
                         f"{n_overdispersed} overdispersed genes), not {ngenes}")
    rng = np.random.default_rng(seed)

    # Groups: unequal sizes, cells shuffled.
    weights = rng.uniform(0.5, 2.0, size=ngroups)
    sizes = np.floor(weights / weights.sum() * ncells).astype(np.int64)
    sizes[: ncells - sizes.sum()] += 1
    groups = np.repeat(np.arange(ngroups, dtype=np.int32), sizes)
    rng.shuffle(groups)

    # Gene means and sizes.
    base = rng.lognormal(-5.2, 2.0, size=ngenes)
    size = np.full(ngenes, 2.0)
    # Markers and overdispersed genes come from genes expressed at a readable level.
    readable = np.flatnonzero((base > 0.05) & (base < 3.0))
    if readable.size < need:
        readable = np.argsort(-base)[: max(need, 1)]
    picked = rng.choice(readable, size=min(need, readable.size), replace=False)
    marker_genes = picked[: ngroups * markers_per_group].reshape(ngroups, markers_per_group) \
        if markers_per_group else np.empty((ngroups, 0), np.int64)
    od_genes = np.sort(picked[ngroups * markers_per_group:])
    size[od_genes] = 0.05

    mu = np.repeat(base[None, :], ngroups, axis=0)           # (ngroups, ngenes)
    for g in range(ngroups):
        mu[g, marker_genes[g]] *= rng.uniform(4.0, 12.0, size=markers_per_group)

    # Which cells store a count. A count is stored where it is positive:
    # P(X > 0) = 1 - (1 - q)^size with q = mu / (mu + size). Per gene, cells are
    # picked at the largest of its groups' rates along the cell axis (rows come
    # out sorted), then thinned to each cell's own group rate. Genes go in blocks
    # so that the draws' temporaries stay small next to the matrix; the matrix is
    # written into arrays sized for the most a gene can store (the positions'
    # margin), whose unused tail is never touched.
    q = mu / (mu + size)                                     # (ngroups, ngenes)
    p_nz = -np.expm1(size * np.log1p(-q))
    p_top = p_nz.max(axis=0)
    varies = (p_nz != p_top).any(axis=0)
    ps = np.minimum(p_top, 1.0)
    expect = ncells * ps
    most = np.minimum(np.ceil(expect + 6.0 * np.sqrt(expect * (1.0 - ps)) + 8.0), ncells)
    most = np.where(p_top > 0, most, 0).astype(np.int64)
    cap = int(most.sum())
    idx = index_dtype(ncells, cap)
    data = np.empty(cap, dtype=np.float32)
    rows_all = np.empty(cap, dtype=idx)
    per_gene = np.zeros(ngenes, dtype=np.int64)
    q_flat = q.ravel()
    size_flat = np.broadcast_to(size, q.shape).ravel()
    ends = np.cumsum(most)
    nnz = 0
    a = 0
    while a < ngenes:
        b = int(np.searchsorted(ends, (ends[a - 1] if a else 0) + _GEN_BLOCK, side="right"))
        b = min(max(b, a + 1), ngenes)
        gene, rows = _bernoulli_positions(ncells, p_top[a:b], rng)
        gene += a
        at = np.flatnonzero(varies[gene])
        if at.size:
            ratio = p_nz[groups[rows[at]], gene[at]] / p_top[gene[at]]
            drop = at[rng.random(at.size) >= ratio]
            if drop.size:
                keep = np.ones(gene.size, dtype=bool)
                keep[drop] = False
                gene, rows = gene[keep], rows[keep]
        # Counts, given that they are positive, per (group, gene) parameter set.
        seg = groups[rows].astype(np.int64) * ngenes + gene
        k = gene.size
        data[nnz:nnz + k] = _zero_truncated_nb(seg, q_flat, size_flat, rng)
        rows_all[nnz:nnz + k] = rows
        per_gene[a:b] = np.bincount(gene - a, minlength=b - a)
        nnz += k
        a = b
        del gene, rows, seg
    indptr = np.zeros(ngenes + 1, dtype=idx)
    np.cumsum(per_gene, out=indptr[1:])
    data, rows = data[:nnz], rows_all[:nnz]

    # Embedding: group centres on a jittered ring, Gaussian blobs around them.
    angle = 2 * np.pi * np.arange(ngroups) / ngroups + rng.uniform(-0.2, 0.2, ngroups)
    radius = rng.uniform(6.0, 10.0, ngroups)
    centres = np.stack([radius * np.cos(angle), radius * np.sin(angle)], axis=1)
    spread = rng.uniform(0.8, 1.6, size=(ngroups, 1))
    emb = centres[groups] + rng.standard_normal((ncells, 2)) * spread[groups]

    return Dataset(
        name=f"generated ({ncells} cells, {ngenes} genes, {ngroups} groups, seed {seed})",
        data=data, indices=rows, indptr=indptr, nrows=ncells, ncols=ngenes,
        genes=np.array([f"g{j:05d}" for j in range(ngenes)]),
        groups=groups, group_names=[f"group{g}" for g in range(ngroups)],
        embedding=emb, embedding_source="the generated embedding (groups as clusters)",
        truth=Truth(markers={g: np.sort(marker_genes[g]) for g in range(ngroups)},
                    overdispersed=od_genes))



# ---------------------------------------------------------------------------
# Files a user brings


def _need(path: Path, what: str) -> None:
    if not path.exists():
        raise InputError(f"no such file: {path}")
    if path.is_dir():
        raise InputError(f"{path} is a directory, not {what}")


def _codes(values: list[str], column: str, source: str) -> tuple[np.ndarray, list[str]]:
    """Group codes from a column of labels; empty and NA labels belong to no group."""
    missing = {"", "nan", "na", "none", "null"}
    labels = np.array([str(v).strip() for v in values], dtype=object)
    has = np.array([lab.lower() not in missing for lab in labels], dtype=bool)
    names = sorted(set(labels[has]))
    if not names:
        raise InputError(f"column '{column}' of {source} holds no group labels")
    lookup = {name: code for code, name in enumerate(names)}
    codes = np.full(labels.size, -1, dtype=np.int32)
    codes[has] = [lookup[lab] for lab in labels[has]]
    return codes, [str(n) for n in names]


def _finish(name: str, X, genes, groups, group_names, embedding=None,
            embedding_source=None) -> Dataset:
    """A Dataset from any SciPy sparse or dense cells-by-genes matrix, checked."""
    import scipy.sparse as sp

    ncells, ngenes = X.shape
    if ncells == 0:
        raise InputError(f"{name}: the matrix has no cells")
    if ngenes == 0:
        raise InputError(f"{name}: the matrix has no genes")
    X = sp.csc_matrix(X)
    X.sum_duplicates()
    data = X.data
    if data.size and (not np.all(np.isfinite(data)) or data.min() < 0):
        raise InputError(f"{name}: the matrix holds negative or non-finite values; "
                         "counts are expected")
    if data.dtype.kind in "iub" or (data.dtype != np.float32 and data.size
                                    and np.all(data == np.round(data))
                                    and data.max() < 2**24):
        data = data.astype(np.float32)   # counts: exact in float32
    elif data.dtype not in (np.float32, np.float64):
        data = data.astype(np.float64)
    if groups is None:
        groups, group_names = np.full(ncells, -1, dtype=np.int32), []
    if groups.size != ncells:
        raise InputError(f"{name}: {groups.size} cell labels for {ncells} cells")
    if embedding is not None:
        embedding = _checked_embedding(name, embedding, ncells)
    idx = index_dtype(ncells, X.nnz)
    return Dataset(name=name, data=np.ascontiguousarray(data),
                   indices=X.indices.astype(idx, copy=False),
                   indptr=X.indptr.astype(idx, copy=False),
                   nrows=int(ncells), ncols=int(ngenes), genes=np.asarray(genes, dtype=str),
                   groups=groups, group_names=group_names, embedding=embedding,
                   embedding_source=embedding_source)


def _read_table(path: Path) -> tuple[list[str], list[list[str]]]:
    """Header and rows of a CSV or TSV file (delimiter from the first line)."""
    _need(path, "a cell table")
    import gzip

    opener = gzip.open if path.suffix == ".gz" else open
    try:
        with opener(path, "rt", newline="") as f:
            first = f.readline()
            delim = "\t" if "\t" in first else ("," if "," in first else
                                               ";" if ";" in first else "\t")
            rows = list(csv.reader([first] + f.readlines(), delimiter=delim))
    except (OSError, UnicodeDecodeError, csv.Error) as e:
        raise InputError(f"cannot read {path} as a CSV/TSV table: {e}") from None
    if not rows or not rows[0]:
        raise InputError(f"{path} is empty; a header line with column names is expected")
    return [h.strip() for h in rows[0]], rows[1:]


def _gene_names_beside(mtx: Path, ngenes: int) -> np.ndarray:
    """Gene names from a 10x features.tsv / genes.tsv next to the matrix, if any."""
    for stem in ("features.tsv", "genes.tsv"):
        for cand in (mtx.parent / stem, mtx.parent / (stem + ".gz")):
            if cand.is_file():
                import gzip

                opener = gzip.open if cand.suffix == ".gz" else open
                with opener(cand, "rt") as f:
                    rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
                if len(rows) == ngenes:
                    return np.array([r[1] if len(r) > 1 else r[0] for r in rows])
    return np.array([f"gene{j}" for j in range(ngenes)])


def _beside(mtx: Path, stems: tuple[str, ...]) -> Path | None:
    for stem in stems:
        for cand in (mtx.parent / stem, mtx.parent / (stem + ".gz")):
            if cand.is_file():
                return cand
    return None


def _count_lines(path: Path) -> int:
    import gzip

    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rt") as f:
        return sum(1 for line in f if line.strip())


def read_mtx(path: str | os.PathLike, cells: str | os.PathLike | None,
             group_column: str | None, embedding: str | None = None,
             orientation: str = "auto") -> Dataset:
    """A Matrix Market matrix, with its cell table (CSV/TSV, one row per cell in
    matrix order, a header line of column names) when the groups come from one.

    10x writes genes by cells; a plain export is often cells by genes. With
    ``orientation="auto"`` the side whose length matches the cell table (or the
    10x barcodes.tsv beside the matrix) is the cell axis (genes by cells when
    both match; genes by cells for a matrix with neither beside it, as 10x
    writes it). ``embedding`` names two numeric columns of the cell table, "X,Y".
    Without ``group_column`` the cells carry no groups.
    """
    path = Path(path)
    _need(path, "a Matrix Market file")
    if cells is None and group_column is not None:
        raise InputError("a Matrix Market input needs its cell table (--obs FILE) "
                         "for the groups")
    if cells is not None and group_column is None:
        raise InputError(f"name the column of {cells} that holds the cell groups "
                         "(--group-column NAME), or leave out --obs to compute clusters")
    if cells is None and embedding:
        raise InputError("--embedding X,Y names columns of the cell table (--obs FILE)")
    header, rows = _read_table(Path(cells)) if cells is not None else ([], None)
    if group_column is not None and group_column not in header:
        raise InputError(f"no column '{group_column}' in {cells} "
                         f"(columns: {', '.join(header)})")
    import scipy.io

    try:
        try:
            M = scipy.io.mmread(str(path), spmatrix=False)
        except TypeError:  # SciPy before 1.15 has no spmatrix switch
            M = scipy.io.mmread(str(path))
    except Exception as e:  # the reader's errors name no common type
        msg = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        raise InputError(f"cannot read {path} as a Matrix Market file: {msg}") from None
    if rows is not None:
        n, what = len(rows), str(cells)
    else:
        barcodes = _beside(path, ("barcodes.tsv",))
        n, what = (_count_lines(barcodes), str(barcodes)) if barcodes else (None, None)
    if orientation == "auto":
        if n is None or M.shape[1] == n:
            orientation = "genes-by-cells"
        elif M.shape[0] == n:
            orientation = "cells-by-genes"
        else:
            raise InputError(f"{what} has {n} rows but the matrix is "
                             f"{M.shape[0]} x {M.shape[1]}: one side must be the cells")
    X = M.T if orientation == "genes-by-cells" else M
    if X.shape[0] == 0:
        raise InputError(f"{path}: the matrix has no cells")
    if n is not None and X.shape[0] != n:
        raise InputError(f"{what} has {n} rows for {X.shape[0]} cells")
    groups, names = None, []
    if group_column is not None:
        col = header.index(group_column)
        groups, names = _codes([r[col] if col < len(r) else "" for r in rows],
                               group_column, str(cells))
    emb = None
    if embedding:
        wanted = [c.strip() for c in embedding.split(",")]
        lost = [c for c in wanted if c not in header]
        if len(wanted) != 2 or lost:
            raise InputError(f"--embedding needs two columns of {cells} as X,Y "
                             f"(columns: {', '.join(header)})")
        try:
            emb = np.array([[float(r[header.index(c)]) for c in wanted] for r in rows])
        except (ValueError, IndexError):
            raise InputError(f"columns {embedding} of {cells} are not all numbers") from None
    return _finish(str(path), X, _gene_names_beside(path, X.shape[1]), groups, names,
                   emb, f"columns {embedding} of the cell table" if emb is not None else None)


def read_10x_dir(path: str | os.PathLike) -> Dataset:
    """A 10x matrix folder (matrix.mtx, features.tsv or genes.tsv, barcodes.tsv;
    each gzipped or not), without groups."""
    path = Path(path)
    mtx = _beside(path / "matrix.mtx", ("matrix.mtx",))
    if mtx is None:
        raise InputError(f"{path} is a folder without matrix.mtx or matrix.mtx.gz; a 10x "
                         "matrix folder is expected")
    return read_mtx(mtx, None, None)


def read_10x_h5(path: str | os.PathLike) -> Dataset:
    """A Cell Ranger .h5 matrix (the 'matrix' group of Cell Ranger 3 and later, or
    the one genome group of Cell Ranger 2), without groups."""
    import h5py
    import scipy.sparse as sp

    path = Path(path)
    _need(path, "a Cell Ranger .h5 file")
    try:
        with h5py.File(path, "r") as f:
            if "matrix" in f:
                g = f["matrix"]
                genes = g["features/name"][:] if "features/name" in g else g["features/id"][:]
            else:
                tops = [k for k in f if isinstance(f[k], h5py.Group) and "data" in f[k]]
                if not tops:
                    raise InputError(f"{path} holds no Cell Ranger matrix (no 'matrix' "
                                     "group with data, indices, indptr, shape)")
                g = f[tops[0]]
                genes = g["gene_names"][:] if "gene_names" in g else g["genes"][:]
            ngenes, ncells = (int(v) for v in g["shape"][:2])
            # Stored by cell: the arrays are the CSR form of cells x genes.
            X = sp.csr_matrix((g["data"][:], g["indices"][:], g["indptr"][:]),
                              shape=(ncells, ngenes))
    except InputError:
        raise
    except (OSError, KeyError, ValueError) as e:
        msg = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        raise InputError(f"cannot read {path} as a Cell Ranger .h5 file: {msg}") from None
    names = np.array([v.decode() if isinstance(v, bytes) else str(v) for v in genes])
    if names.size != ngenes:
        names = np.array([f"gene{j}" for j in range(ngenes)])
    return _finish(str(path), X, names, None, [])


def read_h5ad(path: str | os.PathLike, group_column: str | None, layer: str | None = None,
              embedding: str | None = None) -> Dataset:
    """An AnnData file: counts from ``X`` (or a layer), groups from an ``obs``
    column, the embedding from ``obsm`` (``embedding``, else the first of
    X_umap, X_tsne, X_pca that is there)."""
    path = Path(path)
    _need(path, "an .h5ad file")
    try:
        import anndata
    except ImportError:
        raise InputError("reading .h5ad files needs the anndata package "
                         "(pip install 'korva[h5ad]')") from None
    try:
        adata = anndata.read_h5ad(path)
    except Exception as e:  # h5py and anndata raise many kinds
        msg = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        raise InputError(f"cannot read {path} as an .h5ad file: {msg}") from None
    return _from_anndata(adata, path, group_column, layer, embedding)


def read_zarr(path: str | os.PathLike, group_column: str | None, layer: str | None = None,
              embedding: str | None = None) -> Dataset:
    """anndata's Zarr store (format 2 or 3) with its counts (``X``, or the layer
    ``layer``) left on disk: the run streams them through the native reader
    (korva.ondisk) instead of loading them. Besides the matrix's metadata only the
    gene names, the group column and the first two columns of the embedding
    (``embedding``, else the first of X_umap, X_tsne, X_pca in ``obsm``) are read."""
    path = Path(path)
    if not (path / "zarr.json").is_file() and not (path / ".zgroup").is_file():
        raise InputError(f"{path} is not a Zarr store (no zarr.json or .zgroup)")
    try:
        import anndata as ad
        import zarr
    except ImportError:
        raise InputError("reading .zarr stores needs the anndata package "
                         "(pip install 'korva[h5ad]')") from None
    from .ondisk import open_matrix

    read_elem = ad.io.read_elem if hasattr(ad, "io") and hasattr(ad.io, "read_elem") \
        else ad.experimental.read_elem
    try:
        # Each element's own metadata: a consolidated copy may be stale.
        root = zarr.open_group(str(path), mode="r", use_consolidated=False)
        if layer is not None:
            layers = sorted(root["layers"].keys()) if "layers" in root else []
            if layer not in layers:
                raise InputError(f"no layer '{layer}' in {path} "
                                 f"(layers: {', '.join(layers) or 'none'})")
            where = f"layers/{layer}"
        elif "X" not in root:
            raise InputError(f"{path} holds no matrix X")
        else:
            where = "X"
        X = open_matrix(path, where)
        ncells, ngenes = X.shape
        if ncells == 0:
            raise InputError(f"{path}: the matrix has no cells")
        if ngenes == 0:
            raise InputError(f"{path}: the matrix has no genes")
        genes = (np.asarray(read_elem(root["var"]).index, dtype=str) if "var" in root
                 else np.array([str(j) for j in range(ngenes)]))
        groups, names = None, []
        if group_column is not None:
            obs = root["obs"] if "obs" in root else None
            columns = ([str(c) for c in obs.attrs.get("column-order", [])]
                       if obs is not None else [])
            if group_column not in columns:
                raise _no_column(group_column, path, columns)
            col = read_elem(obs[group_column])
            if len(col) != ncells:
                raise InputError(f"{path}: {len(col)} cell labels for {ncells} cells")
            groups, names = _codes(_labels(col), group_column, str(path))
        emb, source = None, None
        keys = [str(k) for k in root["obsm"].keys()] if "obsm" in root else []
        if embedding and embedding not in keys:
            raise _no_embedding(embedding, path, keys)
        pick = [embedding] if embedding else [k for k in ("X_umap", "X_tsne", "X_pca")
                                              if k in keys]
        if pick:
            node, source = root["obsm"][pick[0]], f"obsm['{pick[0]}']"
            if isinstance(node, zarr.Array):
                # Only the two coordinates the run draws are read.
                shape = node.shape
                if len(shape) != 2 or shape[0] != ncells or shape[1] < 2:
                    raise _bad_embedding(str(path), shape)
                emb = np.asarray(node[:, :2], dtype=np.float64)
            else:
                emb = _checked_embedding(str(path), read_elem(node), ncells)
    except (InputError, MemoryError):
        raise
    except Exception as e:  # the native reader, zarr and anndata raise many kinds
        msg = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        raise InputError(f"cannot read {path} as anndata's Zarr store: {msg}") from None
    if groups is None:
        groups = np.full(ncells, -1, dtype=np.int32)
    return Dataset(name=str(path), data=None, indices=None, indptr=None, nrows=int(ncells),
                   ncols=int(ngenes), genes=genes, groups=groups, group_names=names,
                   embedding=emb, embedding_source=source, ondisk=X)


def _labels(col) -> list:
    """A column's values with missing ones (None, NaN) as empty labels."""
    return [("" if v is None or (isinstance(v, float) and v != v) else v)
            for v in col.tolist()]


def _no_column(column: str, path: Path, columns) -> InputError:
    return InputError(f"no column '{column}' in the cells (obs) of {path} "
                      f"(columns: {', '.join(map(str, columns)) or 'none'})")


def _no_embedding(key: str, path: Path, keys) -> InputError:
    return InputError(f"no embedding '{key}' in obsm of {path} "
                      f"(obsm: {', '.join(map(str, keys)) or 'none'})")


def _bad_embedding(name: str, shape) -> InputError:
    return InputError(f"{name}: the embedding must have one row of at least two "
                      f"coordinates per cell, not shape {tuple(shape)}")


def _checked_embedding(name: str, embedding, ncells: int) -> np.ndarray:
    """The first two columns of a per-cell embedding, as float64."""
    embedding = np.asarray(embedding, dtype=np.float64)
    if embedding.ndim != 2 or embedding.shape[0] != ncells or embedding.shape[1] < 2:
        raise _bad_embedding(name, embedding.shape)
    return embedding[:, :2]


def _from_anndata(adata, path: Path, group_column: str | None, layer: str | None,
                  embedding: str | None) -> Dataset:
    if group_column is not None and group_column not in adata.obs.columns:
        raise _no_column(group_column, path, adata.obs.columns)
    if layer is not None:
        if layer not in adata.layers:
            raise InputError(f"no layer '{layer}' in {path} "
                             f"(layers: {', '.join(adata.layers.keys()) or 'none'})")
        X = adata.layers[layer]
    else:
        X = adata.X
    if X is None:
        raise InputError(f"{path} holds no matrix X")
    if X.shape[0] == 0:
        raise InputError(f"{path}: the matrix has no cells")
    groups, names = None, []
    if group_column is not None:
        groups, names = _codes(_labels(adata.obs[group_column]), group_column, str(path))
    emb, source = None, None
    keys = [embedding] if embedding else [k for k in ("X_umap", "X_tsne", "X_pca")
                                          if k in adata.obsm]
    if embedding and embedding not in adata.obsm:
        raise _no_embedding(embedding, path, adata.obsm.keys())
    if keys:
        emb, source = np.asarray(adata.obsm[keys[0]]), f"obsm['{keys[0]}']"
    return _finish(str(path), X, np.asarray(adata.var_names, dtype=str), groups, names,
                   emb, source)


def load(path: str | os.PathLike, *, cells=None, group_column: str | None = None,
         layer: str | None = None, embedding: str | None = None,
         orientation: str = "auto") -> Dataset:
    """Read ``path`` by its kind: ``.mtx`` / ``.mtx.gz``, a 10x matrix folder, a
    Cell Ranger ``.h5``, ``.h5ad`` or anndata's Zarr store (``.zarr``). Without
    ``group_column`` the data set has no groups (the run clusters the cells)."""
    p = Path(path)
    name = p.name.lower()
    if not p.exists():
        raise InputError(f"no such file: {p}")
    if name.rstrip("/").endswith(".zarr"):  # a folder too, but not a 10x one
        return read_zarr(p, group_column, layer, embedding)
    if p.is_dir():
        if cells is not None or group_column is not None or embedding is not None:
            raise InputError(f"{p} is a 10x matrix folder: --obs, --group-column and "
                             "--embedding apply to a .mtx with its cell table")
        return read_10x_dir(p)
    if name.endswith((".mtx", ".mtx.gz")):
        return read_mtx(p, cells, group_column, embedding, orientation)
    if name.endswith(".h5ad"):
        return read_h5ad(p, group_column, layer, embedding)
    if name.endswith(".h5"):
        if group_column is not None or cells is not None:
            raise InputError(f"{p} is a Cell Ranger .h5 file, which holds no cell groups; "
                             "leave out --group-column and --obs (the run computes clusters)")
        return read_10x_h5(p)
    raise InputError(f"{p}: unknown input format; expected a Matrix Market file "
                     "(.mtx, .mtx.gz), a 10x matrix folder, a Cell Ranger .h5, an "
                     "AnnData file (.h5ad) or anndata's Zarr store (.zarr)")
