"""The analysis run over one data set, through the public API (:mod:`korva.pp`,
:mod:`korva.tl`) on an AnnData that wraps the data set's matrix without a copy: the
CSC matrix in memory, or the on-disk matrix of a Zarr store, which every step
streams (the principal components keep only the columns of the genes they use).

1. per-gene mean, variance and overdispersion of log1p counts
   (``korva.pp.highly_variable_genes``);
2. when the data carry no groups: principal components of the most overdispersed
   genes, then KMeans clusters on them (scikit-learn);
3. each group's markers against the rest (``korva.tl.rank_genes_groups``);
4. one group against the rest on a seeded subsample of cells
   (``korva.tl.rank_two_groups``: only the sampled cells are read);
5. the 2-D embedding (the input's, else the first two principal components);
6. the order in which a viewer draws the cells (``korva.tl.viewer_order``).

:func:`run` returns every result together with the time each step took; the
caller prints and plots them.
"""

from __future__ import annotations

import time
import warnings
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator

import numpy as np

from . import _matrix, pp, tl
from .datasets import Dataset, InputError

#: Steps in the order :func:`run` takes them, as they are reported; "clusters"
#: runs only when the data set has no groups.
STEPS = (
    "highly variable genes",
    "clusters",
    "one-vs-rest markers",
    "two-group ranking",
    "embedding",
    "viewer order",
)

#: Column of the AnnData's obs that holds the groups.
GROUP_KEY = "group"


def steps_for(ds: Dataset) -> list[str]:
    return [s for s in STEPS if s != "clusters" or not ds.group_names]


@dataclass
class Results:
    mean: np.ndarray                 # per gene, log1p scale
    var: np.ndarray
    nnz: np.ndarray                  # stored entries per gene
    od: np.ndarray                   # overdispersion score per gene
    od_rank: np.ndarray              # genes by decreasing score
    nper: np.ndarray                 # cells per group
    group_sum: np.ndarray            # (ngroups, ngenes) sums of log1p counts
    group_nexpr: np.ndarray          # (ngroups, ngenes) stored entries
    lfc: np.ndarray                  # (ngenes, ngroups) group mean minus rest mean
    padj: np.ndarray                 # (ngenes, ngroups) marker score, small is strong
    marker_rank: dict[int, np.ndarray]   # group -> genes up in the group, strongest first
    compare_group: int
    de_mean_a: np.ndarray            # per gene, mean in the compared group
    de_mean_b: np.ndarray            # per gene, mean in the rest (subsample)
    de_lfc: np.ndarray
    de_n: tuple[int, int]            # cells in the group, cells of the rest
    de_rank: np.ndarray              # genes by decreasing de_lfc
    de_membership: np.ndarray        # per cell: 0 compared group, 1 rest, -1 not sampled
    embedding: np.ndarray            # (ncells, 2)
    embedding_source: str
    display_pos: np.ndarray          # per cell, its position in the viewer order
    groups_source: str               # how the groups were made
    adata: Any = None                # the AnnData holding the results
    timings: list[tuple[str, float]] = field(default_factory=list)


#: Called with ("start", step, None) before a step and ("done", step, seconds) after it.
Progress = Callable[[str, str, "float | None"], None]

#: Given a step's name, the callback (blocks done, blocks total) of a stream in it.
Bar = Callable[[str], Callable[[int, int], None]]


class _Clock:
    """Times each step and tells ``progress`` when one starts and ends."""

    def __init__(self, progress: Progress | None):
        self.progress = progress
        self.timings: list[tuple[str, float]] = []

    @contextmanager
    def step(self, name: str) -> Iterator[None]:
        if self.progress:
            self.progress("start", name, None)
        t0 = time.perf_counter()
        yield
        dt = time.perf_counter() - t0
        self.timings.append((name, dt))
        if self.progress:
            self.progress("done", name, dt)


marker_order = tl._marker_order


def csc_of(ds: Dataset):
    """The data set's matrix as a SciPy CSC matrix sharing its arrays (SciPy's
    constructor would narrow or widen the index arrays, which copies them)."""
    import scipy.sparse as sp

    X = sp.csc_matrix((ds.nrows, ds.ncols), dtype=ds.data.dtype)
    X.data, X.indices, X.indptr = ds.data, ds.indices, ds.indptr
    return X


def matrix_of(ds: Dataset):
    """The matrix the API reads: the on-disk one of a Zarr store, else :func:`csc_of`."""
    return ds.ondisk if ds.ondisk is not None else csc_of(ds)


def gene_columns(ds: Dataset, genes: np.ndarray, progress=None):
    """The cells x ``genes`` (ascending) submatrix as CSC, rows ascending in each
    column, whichever way the counts are held: only those genes' entries are kept
    (an on-disk matrix is read a block at a time, ``progress`` drawing the
    blocks), so memory is their entries, never the matrix."""
    import scipy.sparse as sp

    X = ds.ondisk
    if X is None:
        sub = csc_of(ds)[:, genes]
    elif X.format == "csr":
        sub = X.take(slice(None), genes, progress=progress)
    else:
        sub = X.take(genes, progress=progress)
    sub = sp.csc_matrix(sub)
    if not sub.has_sorted_indices:
        sub.sort_indices()
    return sub


def to_anndata(ds: Dataset):
    """An AnnData over the data set without copying its matrix: obs[GROUP_KEY] holds
    the groups (categorical; no group is a missing value), obsm['X_embedding'] the
    embedding when there is one."""
    import anndata
    import pandas as pd

    obs = pd.DataFrame(index=pd.RangeIndex(ds.nrows).astype(str))
    obs[GROUP_KEY] = pd.Categorical.from_codes(
        np.where((ds.groups >= 0) & (ds.groups < len(ds.group_names)), ds.groups, -1),
        categories=pd.Index(ds.group_names, dtype=object))
    var = pd.DataFrame(index=pd.Index(np.asarray(ds.genes, dtype=object)))
    var.index = var.index.astype(str)
    with warnings.catch_warnings():
        # Gene symbols repeat in real data; the run looks genes up by position.
        warnings.simplefilter("ignore")
        adata = anndata.AnnData(X=matrix_of(ds), obs=obs, var=var)
    if ds.embedding is not None:
        adata.obsm["X_embedding"] = np.asarray(ds.embedding, dtype=np.float64)[:, :2]
    return adata


def principal_components(ds: Dataset, genes: np.ndarray, n_comps: int = 2,
                         progress=None) -> np.ndarray:
    """The cells' first ``n_comps`` principal components over ``genes`` (ascending;
    log1p counts, centred), from the genes' Gram matrix: only the chosen columns
    are copied (:func:`gene_columns`), never a dense cells x genes array. The same
    counts give the same bits whether they are in memory or on disk."""
    X = gene_columns(ds, genes, progress)
    X.data = np.log1p(X.data, dtype=np.float64)
    n = ds.nrows
    out = np.zeros((n, n_comps))
    if genes.size < 1 or n < 2:
        return out
    mu = np.asarray(X.mean(axis=0)).ravel()
    gram = (X.T @ X).toarray() - n * np.outer(mu, mu)
    w, v = np.linalg.eigh(gram)
    k = min(n_comps, genes.size)
    top = v[:, np.argsort(w)[::-1][:k]]
    # Fix each component's sign so the picture does not flip between runs.
    top *= np.sign(top[np.argmax(np.abs(top), axis=0), np.arange(k)])
    out[:, :k] = X @ top - mu @ top
    return out


def pca_embedding(ds: Dataset, genes: np.ndarray, seed: int = 0,
                  progress=None) -> np.ndarray:
    """First two principal components over ``genes``: the embedding used when the
    input carries none."""
    return principal_components(ds, genes, 2, progress)


def kmeans_clusters(pcs: np.ndarray, n_clusters: int, seed: int) -> np.ndarray:
    """KMeans labels (scikit-learn) of the cells on their principal components,
    renumbered so that cluster 0 is the largest."""
    from sklearn.cluster import KMeans

    k = int(min(n_clusters, pcs.shape[0]))
    labels = KMeans(n_clusters=k, n_init=3, random_state=seed).fit_predict(pcs)
    sizes = np.bincount(labels, minlength=k)
    rename = np.empty(k, dtype=np.int32)
    rename[np.lexsort((np.arange(k), -sizes))] = np.arange(k, dtype=np.int32)
    return rename[labels]


def run(ds: Dataset, *, n_threads: int = 0, compare: int | str | None = None,
        max_cells: int = 5_000, seed: int = 0, embedding_genes: int = 500,
        n_clusters: int = 8, n_comps: int = 20,
        progress: Progress | None = None, bar: Bar | None = None) -> Results:
    """Run the whole chain on ``ds``.

    ``compare`` is the group (code or name) ranked against the rest (default: the
    largest);
    each side of that comparison is a random subsample of at most ``max_cells``
    cells. ``n_threads`` goes to the parallel kernels (0: OpenMP's default).
    A data set without groups is clustered first (``n_clusters`` KMeans clusters
    on ``n_comps`` principal components); its ``groups`` and ``group_names``
    are then set to the clusters. Counts left on disk (``ds.ondisk``) are
    streamed by every step; ``bar`` then gives each step's stream a progress
    callback.
    """
    if ds.nrows < 1:
        raise InputError("the matrix has no cells")
    if ds.ncols < 1:
        raise InputError("the matrix has no genes")
    clock = _Clock(progress)
    ncells, ngenes = ds.nrows, ds.ncols
    adata = to_anndata(ds)

    def stream(step: str):
        """The progress callback of ``step``'s stream (on-disk counts only)."""
        return bar(step) if bar is not None and ds.ondisk is not None else None

    with clock.step(STEPS[0]), _from_disk(ds):
        pp.highly_variable_genes(adata, n_top_genes=min(embedding_genes, ngenes),
                                 n_threads=n_threads, progress=stream(STEPS[0]))
        var = adata.var
        mean, gvar = var["means"].to_numpy(), var["variances"].to_numpy()
        nnz, od = var["n_stored"].to_numpy(), var["overdispersion"].to_numpy()
        od_rank = np.argsort(var["overdispersion_rank"].to_numpy(), kind="stable")

    k = int(min(embedding_genes, np.count_nonzero(od > 0) or ngenes))
    top_genes = np.sort(od_rank[:k])
    pcs = None
    groups_source = "the input's groups"
    if not ds.group_names:
        with clock.step(STEPS[1]), _from_disk(ds):
            pcs = principal_components(ds, top_genes, max(2, n_comps), stream(STEPS[1]))
            labels = kmeans_clusters(pcs, n_clusters, seed)
            ds.groups = labels
            ds.group_names = [f"cluster{g}" for g in range(int(labels.max()) + 1)]
            groups_source = (f"KMeans (scikit-learn, k = {len(ds.group_names)}) on the first "
                             f"{pcs.shape[1]} principal components of the {k} most "
                             "overdispersed genes")
            adata = to_anndata(ds)
            for col in var.columns:
                adata.var[col] = var[col].to_numpy()

    ngroups = len(ds.group_names)
    grouped = ds.groups[(ds.groups >= 0) & (ds.groups < ngroups)]
    nper = np.bincount(grouped, minlength=ngroups).astype(np.int64)
    if nper.sum() == 0:
        raise InputError("no cell belongs to a group")
    if isinstance(compare, str):
        if compare not in ds.group_names:
            raise InputError(f"no group '{compare}' to compare "
                             f"(groups: {', '.join(ds.group_names)})")
        compare = ds.group_names.index(compare)
    if compare is None:
        compare = int(np.argmax(nper))
    if not 0 <= compare < ngroups or nper[compare] == 0:
        raise InputError(f"group {compare} has no cells to compare")
    m = _matrix.resolve(adata)
    codes = np.ascontiguousarray(adata.obs[GROUP_KEY].cat.codes, dtype=np.int32)

    with clock.step(STEPS[2]), _from_disk(ds):
        lfc, padj, nper, S, NE = tl._one_vs_rest(m, codes, ngroups, log1p=True,
                                                n_threads=n_threads,
                                                progress=stream(STEPS[2]))
        adata.uns["rank_genes_groups"] = tl._markers_record(
            lfc, padj, nper, ds.group_names, np.asarray(adata.var_names, dtype=object),
            n_genes=None, groupby=GROUP_KEY, use_raw=False, layer=None)
        marker_rank = {g: marker_order(lfc, padj, g) for g in range(ngroups)}

    with clock.step(STEPS[3]), _from_disk(ds):
        membership = tl._subsample(codes, compare, None, max_cells, seed)
        mean_a, mean_b, de_lfc, n_a, n_b = tl._two_groups(m, membership, log1p=True)
        de_rank = np.lexsort((np.arange(ngenes), -de_lfc))

    with clock.step(STEPS[4]), _from_disk(ds):
        if ds.embedding is not None:
            emb = np.asarray(ds.embedding, dtype=np.float64)[:, :2]
            source = ds.embedding_source or "the input's embedding"
        elif pcs is not None:
            emb = np.ascontiguousarray(pcs[:, :2])
            source = f"PCA over the {k} most overdispersed genes"
        else:
            emb = pca_embedding(ds, top_genes, progress=stream(STEPS[4]))
            source = f"PCA over the {k} most overdispersed genes"
        adata.obsm["X_embedding"] = emb
    with clock.step(STEPS[5]):
        tl.viewer_order(adata, GROUP_KEY, basis="X_embedding")
        pos = adata.obs["viewer_order"].to_numpy()

    return Results(mean=mean, var=gvar, nnz=nnz, od=od, od_rank=od_rank, nper=nper,
                   group_sum=S, group_nexpr=NE, lfc=lfc, padj=padj,
                   marker_rank=marker_rank, compare_group=compare,
                   de_mean_a=mean_a, de_mean_b=mean_b, de_lfc=de_lfc, de_n=(n_a, n_b),
                   de_rank=de_rank, de_membership=membership, embedding=emb,
                   embedding_source=source, display_pos=pos,
                   groups_source=groups_source, adata=adata, timings=clock.timings)


@contextmanager
def _from_disk(ds: Dataset) -> Iterator[None]:
    """Errors that show only while counts stream from disk, said as the readers
    say them: values that are not counts (a matrix in memory was checked when it
    was read) and chunks the reader cannot decode."""
    if ds.ondisk is None:
        yield
        return
    from . import _native

    try:
        yield
    except _matrix.ArgumentError:
        raise InputError(f"{ds.name}: the matrix holds negative or non-finite values; "
                         "counts are expected") from None
    except _native.ZarrError as e:
        raise InputError(f"cannot read {ds.name} as anndata's Zarr store: {e}") from None


@dataclass
class Recovery:
    """How much of what the generator planted the run found in its top ranks."""

    od_found: int                    # planted overdispersed genes in the top len(planted)
    od_planted: int
    od_window: int                   # how many top genes were looked at
    markers_found: dict[int, int]    # group -> its planted markers in its top len(planted)
    markers_planted: dict[int, int]
    de_found: int                    # the compared group's markers in the ranking's top
    de_planted: int


def recovery(ds: Dataset, res: Results) -> Recovery | None:
    """Compare a run with the data set's planted answers (generated data only).

    Marker genes vary between groups and so are overdispersed too; the window for
    the planted overdispersed genes is therefore the planted overdispersed genes
    plus all planted markers.
    """
    t = ds.truth
    if t is None:
        return None
    all_markers = np.concatenate([m for m in t.markers.values()]) if t.markers else \
        np.empty(0, np.int64)
    window = t.overdispersed.size + all_markers.size
    od_found = np.intersect1d(res.od_rank[:window], t.overdispersed).size
    found, planted = {}, {}
    for g, genes in t.markers.items():
        found[g] = np.intersect1d(res.marker_rank[g][:genes.size], genes).size
        planted[g] = genes.size
    cg = t.markers.get(res.compare_group, np.empty(0, np.int64))
    de_found = np.intersect1d(res.de_rank[:cg.size], cg).size
    return Recovery(od_found=int(od_found), od_planted=int(t.overdispersed.size),
                    od_window=int(window), markers_found=found, markers_planted=planted,
                    de_found=int(de_found), de_planted=int(cg.size))
