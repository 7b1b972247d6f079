"""The analysis run over one AnnData, through korva's public API (:mod:`korva.pp`,
:mod:`korva.tl`, :mod:`korva.get`) on a working AnnData that shares the input's
matrix without a copy: a CSC matrix in memory, or the on-disk matrix of a Zarr
store, which every step streams (the principal components keep only the columns
of the genes they use).

1. per-gene mean, variance and overdispersion of log1p counts
   (``korva.pp.highly_variable_genes``);
2. when the data carry no groups: principal components of the most overdispersed
   genes, then KMeans clusters on them (scikit-learn);
3. each group's markers against the rest (``korva.tl.rank_genes_groups``), with
   the groups' sums of log1p counts (``korva.get.aggregate``);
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
from typing import TYPE_CHECKING, Any, Callable, Iterator

import numpy as np

from .. import get, io, pp, tl
from .._errors import ArgumentError
from ..io import InputError

if TYPE_CHECKING:
    from anndata import AnnData

#: Steps in the order :func:`run` takes them, as they are reported; "clusters"
#: runs only when the data carry no groups.
STEPS = (
    "highly variable genes",
    "clusters",
    "one-vs-rest markers",
    "two-group ranking",
    "embedding",
    "viewer order",
)

#: Column of obs that holds the groups, in the input and in the working AnnData.
GROUPS = "group"
#: Key of obsm that holds the 2-D embedding, in the input and in the working AnnData.
EMBEDDING = "X_embedding"


def steps_for(grouped: bool) -> list[str]:
    """The steps a run takes: without groups it makes clusters first."""
    return [s for s in STEPS if s != "clusters" or not grouped]


@dataclass
class Results:
    genes: np.ndarray                # gene names, in matrix order
    group_names: list[str]
    groups: np.ndarray               # int32 group code per cell, -1 for none
    groups_source: str               # how the groups were made
    mean: np.ndarray                 # per gene, log1p scale
    variance: np.ndarray
    n_stored: np.ndarray             # stored entries per gene
    overdispersion: np.ndarray       # overdispersion score per gene
    overdispersed: np.ndarray        # genes by decreasing score
    group_sizes: np.ndarray          # cells per group
    group_sums: np.ndarray           # (groups, genes) sums of log1p counts
    group_n_stored: np.ndarray       # (groups, genes) stored entries
    lfc: np.ndarray                  # (genes, groups) group mean minus rest mean
    marker_score: np.ndarray         # (genes, groups) small is strong; NaN for a group
                                     # without cells
    markers: dict[int, np.ndarray]   # group -> genes up in the group, strongest first
    compare_group: int
    compare_mean_group: np.ndarray   # per gene, mean in the compared group
    compare_mean_rest: np.ndarray    # per gene, mean in the rest (subsample)
    compare_lfc: np.ndarray
    compare_sizes: tuple[int, int]   # cells in the group, cells of the rest
    compare_order: np.ndarray        # genes by decreasing compare_lfc
    embedding: np.ndarray            # (cells, 2)
    embedding_source: str
    viewer_position: np.ndarray      # per cell, its position in the viewer order
    adata: Any = None                # the working AnnData (var_names: gene positions)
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


def on_disk(X) -> bool:
    return isinstance(X, (io.ZarrCSRMatrix, io.ZarrCSCMatrix))


def gene_columns(X, genes: np.ndarray, progress=None):
    """The cells x ``genes`` (ascending) submatrix as CSC, rows ascending in each
    column, whichever way the counts are held: only those genes' entries are kept
    (an on-disk matrix is read a block at a time, ``progress`` drawing the
    blocks), so memory is their entries, never the matrix."""
    import scipy.sparse as sp

    if not on_disk(X):
        sub = X[:, genes]
    elif X.format == "csr":
        sub = X.take(slice(None), genes, progress=progress)
    else:
        sub = X.take(genes, progress=progress)
    sub = sp.csc_matrix(sub)
    if not sub.has_sorted_indices:
        sub.sort_indices()
    return sub


def principal_components(X, genes: np.ndarray, n_comps: int = 2,
                         progress=None) -> np.ndarray:
    """The cells' first ``n_comps`` principal components over ``genes`` (ascending;
    log1p counts, centred), from the genes' Gram matrix: only the chosen columns
    are copied (:func:`gene_columns`), never a dense cells x genes array. The same
    counts give the same bits whether they are in memory or on disk."""
    sub = gene_columns(X, genes, progress)
    sub.data = np.log1p(sub.data, dtype=np.float64)
    ncells = X.shape[0]
    out = np.zeros((ncells, n_comps))
    if genes.size < 1 or ncells < 2:
        return out
    means = np.asarray(sub.mean(axis=0)).ravel()
    gram = (sub.T @ sub).toarray() - ncells * np.outer(means, means)
    eigenvalues, eigenvectors = np.linalg.eigh(gram)
    n_found = min(n_comps, genes.size)
    top = eigenvectors[:, np.argsort(eigenvalues)[::-1][:n_found]]
    # Fix each component's sign so the picture does not flip between runs.
    top *= np.sign(top[np.argmax(np.abs(top), axis=0), np.arange(n_found)])
    out[:, :n_found] = sub @ top - means @ top
    return out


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


def _groups_column(codes: np.ndarray, names: list[str]):
    import pandas as pd

    return pd.Categorical.from_codes(codes, categories=pd.Index(names, dtype=object))


def _working_anndata(adata: "AnnData") -> "AnnData":
    """An AnnData over the input's matrix (no copy) whose genes are named by their
    position, so that every gene a ranking names maps back to one column even
    where the input's symbols repeat."""
    import anndata
    import pandas as pd

    var = pd.DataFrame(index=pd.Index([str(j) for j in range(adata.n_vars)]))
    with warnings.catch_warnings():
        # Cell names may repeat in real data; the run goes by position.
        warnings.simplefilter("ignore")
        return anndata.AnnData(X=adata.X, obs=pd.DataFrame(index=adata.obs_names), var=var)


def _one_vs_rest_lfc(sums: np.ndarray, group_sizes: np.ndarray) -> np.ndarray:
    """(genes, groups): each group's mean minus the mean of the other grouped cells,
    as ``korva.tl.rank_genes_groups`` defines it (a group or a rest without cells
    has mean 0); the rest's sums are the total, summed in group order, less the
    group's. The uns record keeps these as float32; the report prints them from
    float64."""
    ngroups, ngenes = sums.shape
    total = np.zeros(ngenes)
    for g in range(ngroups):
        total = total + sums[g]
    n_all = int(group_sizes.sum())
    lfc = np.empty((ngenes, ngroups))
    for g in range(ngroups):
        n, rest = int(group_sizes[g]), n_all - int(group_sizes[g])
        mean_in = sums[g] / n if n else np.zeros(ngenes)
        mean_rest = (total - sums[g]) / rest if rest else np.zeros(ngenes)
        lfc[:, g] = mean_in - mean_rest
    return lfc


def _markers(record: dict, lfc: np.ndarray, group_names: list[str]):
    """(marker score of shape (genes, groups), NaN for groups the record leaves out;
    per group, the genes up in it, strongest first) from ``uns["rank_genes_groups"]``
    of the working AnnData. The record's order is by score, -ln of the marker
    score, which can tie where the marker scores differ in their last bits; a
    stable sort by the marker score itself puts those in the order of the score,
    ties staying by fold change as the record has them."""
    ngenes, ngroups = lfc.shape
    marker_score = np.full((ngenes, ngroups), np.nan)
    markers = {g: np.empty(0, dtype=np.int64) for g in range(ngroups)}
    for name in record["names"].dtype.names:
        g = group_names.index(name)
        genes = record["names"][name].astype(np.int64)
        marker_score[genes, g] = record["marker_score"][name]
        up = genes[lfc[genes, g] > 0]
        markers[g] = up[np.argsort(marker_score[up, g], kind="stable")]
    return marker_score, markers


def run(adata: "AnnData", *, groupby: str | None = GROUPS, basis: str | None = EMBEDDING,
        embedding_source: str | None = None, name: str = "the input",
        n_threads: int = 0, compare: int | str | None = None, max_cells: int = 5_000,
        seed: int = 0, embedding_genes: int = 500, n_clusters: int = 8, n_comps: int = 20,
        progress: Progress | None = None, bar: Bar | None = None) -> Results:
    """Run the whole chain on ``adata``'s counts (``X``).

    ``groupby`` is the categorical column of ``obs`` with the groups (a missing
    label: no group); without it (None) the cells are clustered first
    (``n_clusters`` KMeans clusters on ``n_comps`` principal components).
    ``basis`` is the key of ``obsm`` holding the embedding (its first two
    columns), described by ``embedding_source``; without it the embedding is
    computed. ``compare`` is the group (code or name) ranked against the rest
    (default: the largest); each side of that comparison is a random subsample
    of at most ``max_cells`` cells. ``n_threads`` goes to the parallel kernels
    (0: OpenMP's default). Counts left on disk are streamed by every step;
    ``bar`` then gives each step's stream a progress callback, and ``name``
    names the store in the errors the stream raises. ``adata`` is not changed.
    """
    ncells, ngenes = adata.shape
    if ncells < 1:
        raise InputError("the matrix has no cells")
    if ngenes < 1:
        raise InputError("the matrix has no genes")
    clock = _Clock(progress)
    X = adata.X
    streamed = on_disk(X)
    work = _working_anndata(adata)
    genes = np.asarray(adata.var_names, dtype=str)

    def stream(step: str):
        """The progress callback of ``step``'s stream (on-disk counts only)."""
        return bar(step) if bar is not None and streamed else None

    def reading(step: str):
        """A step that reads the counts: on disk, its stream's errors are the input's."""
        return clock.step(step) if not streamed else _timed_from_disk(clock, step, name)

    if groupby is not None:
        column = adata.obs[groupby]
        groups = np.ascontiguousarray(column.cat.codes, dtype=np.int32)
        group_names = [str(c) for c in column.cat.categories]
        work.obs[GROUPS] = _groups_column(groups, group_names)

    with reading(STEPS[0]):
        pp.highly_variable_genes(work, n_top_genes=min(embedding_genes, ngenes),
                                 n_threads=n_threads, progress=stream(STEPS[0]))
        table = work.var
        mean, variance = table["means"].to_numpy(), table["variances"].to_numpy()
        n_stored = table["n_stored"].to_numpy()
        overdispersion = table["overdispersion"].to_numpy()
        overdispersed = np.argsort(table["overdispersion_rank"].to_numpy(), kind="stable")

    n_top = int(min(embedding_genes, np.count_nonzero(overdispersion > 0) or ngenes))
    top_genes = np.sort(overdispersed[:n_top])
    pcs = None
    groups_source = "the input's groups"
    if groupby is None:
        with reading(STEPS[1]):
            pcs = principal_components(X, top_genes, max(2, n_comps), stream(STEPS[1]))
            groups = kmeans_clusters(pcs, n_clusters, seed)
            group_names = [f"cluster{g}" for g in range(int(groups.max()) + 1)]
            groups_source = (f"KMeans (scikit-learn, k = {len(group_names)}) on the first "
                             f"{pcs.shape[1]} principal components of the {n_top} most "
                             "overdispersed genes")
            work.obs[GROUPS] = _groups_column(groups, group_names)

    ngroups = len(group_names)
    grouped = groups[(groups >= 0) & (groups < ngroups)]
    group_sizes = np.bincount(grouped, minlength=ngroups).astype(np.int64)
    if group_sizes.sum() == 0:
        raise InputError("no cell belongs to a group")
    if isinstance(compare, str):
        if compare not in group_names:
            raise InputError(f"no group '{compare}' to compare "
                             f"(groups: {', '.join(group_names)})")
        compare = group_names.index(compare)
    if compare is None:
        compare = int(np.argmax(group_sizes))
    if not 0 <= compare < ngroups or group_sizes[compare] == 0:
        raise InputError(f"group {compare} has no cells to compare")

    with reading(STEPS[2]):
        tl.rank_genes_groups(work, GROUPS, method="marker_score", transform="log1p",
                             n_threads=n_threads, progress=stream(STEPS[2]))
        # The same sums rank_genes_groups ranks by, for the fold changes in float64
        # and the plots; groups without cells are not in them.
        totals = get.aggregate(work, GROUPS, func=["sum", "count_nonzero"], log1p=True,
                               n_threads=n_threads)
        present = [group_names.index(str(g)) for g in totals.obs_names]
        group_sums = np.zeros((ngroups, ngenes))
        group_n_stored = np.zeros((ngroups, ngenes), dtype=np.int64)
        group_sums[present] = totals.layers["sum"]
        group_n_stored[present] = totals.layers["count_nonzero"]
        lfc = _one_vs_rest_lfc(group_sums, group_sizes)
        marker_score, markers = _markers(work.uns["rank_genes_groups"], lfc, group_names)

    with reading(STEPS[3]):
        ranking = tl.rank_two_groups(work, GROUPS, group_names[compare], max_cells=max_cells,
                                     seed=seed)
        compare_order = ranking.index.to_numpy().astype(np.int64)
        compare_mean_group, compare_mean_rest, compare_lfc = (
            np.empty(ngenes), np.empty(ngenes), np.empty(ngenes))
        compare_mean_group[compare_order] = ranking["mean_group"].to_numpy()
        compare_mean_rest[compare_order] = ranking["mean_reference"].to_numpy()
        compare_lfc[compare_order] = ranking["logfoldchange"].to_numpy()
        compare_sizes = (int(ranking.attrs["n_group"]), int(ranking.attrs["n_reference"]))

    with reading(STEPS[4]):
        if basis is not None:
            embedding = np.asarray(adata.obsm[basis], dtype=np.float64)[:, :2]
            source = embedding_source or "the input's embedding"
        elif pcs is not None:
            embedding = np.ascontiguousarray(pcs[:, :2])
            source = f"PCA over the {n_top} most overdispersed genes"
        else:
            embedding = principal_components(X, top_genes, 2, stream(STEPS[4]))
            source = f"PCA over the {n_top} most overdispersed genes"
        work.obsm[EMBEDDING] = embedding
    with clock.step(STEPS[5]):
        tl.viewer_order(work, GROUPS, basis=EMBEDDING)
        viewer_position = work.obs["viewer_order"].to_numpy()

    return Results(genes=genes, group_names=group_names, groups=groups,
                   groups_source=groups_source, mean=mean, variance=variance,
                   n_stored=n_stored, overdispersion=overdispersion,
                   overdispersed=overdispersed, group_sizes=group_sizes,
                   group_sums=group_sums, group_n_stored=group_n_stored, lfc=lfc,
                   marker_score=marker_score, markers=markers, compare_group=compare,
                   compare_mean_group=compare_mean_group,
                   compare_mean_rest=compare_mean_rest, compare_lfc=compare_lfc,
                   compare_sizes=compare_sizes, compare_order=compare_order,
                   embedding=embedding, embedding_source=source,
                   viewer_position=viewer_position, adata=work, timings=clock.timings)


@contextmanager
def _timed_from_disk(clock: _Clock, step: str, name: str) -> Iterator[None]:
    """A step over counts on disk, whose errors that show only while they stream
    are said as the readers say theirs: values that are not counts (a matrix in
    memory was checked when it was read) and chunks the reader cannot decode."""
    try:
        with clock.step(step):
            yield
    except ArgumentError:
        raise InputError(f"{name}: the matrix holds negative or non-finite values; "
                         "counts are expected") from None
    except io.ZarrError as e:
        raise InputError(f"cannot read {name} as anndata's Zarr store: {e}") from None


@dataclass
class Recovery:
    """How much of what the generator planted the run found in its top ranks."""

    overdispersed_found: int         # planted overdispersed genes in the top window
    overdispersed_planted: int
    window: int                      # how many top genes were looked at
    markers_found: dict[int, int]    # group -> its planted markers in its top len(planted)
    markers_planted: dict[int, int]
    compared_found: int              # the compared group's markers in the ranking's top
    compared_planted: int


def recovery(adata: "AnnData", res: Results) -> Recovery | None:
    """Compare a run with what :func:`korva.datasets.synthetic` planted (recorded in
    ``var``); None for data without that record.

    Marker genes vary between groups and so are overdispersed too; the window for
    the planted overdispersed genes is therefore the planted overdispersed genes
    plus all planted markers.
    """
    if "planted_marker" not in adata.var or "planted_overdispersed" not in adata.var:
        return None
    marks = adata.var["planted_marker"].to_numpy()
    overdispersed = np.flatnonzero(adata.var["planted_overdispersed"].to_numpy())
    planted = {g: np.flatnonzero(marks == name) for g, name in enumerate(res.group_names)}
    window = overdispersed.size + sum(genes.size for genes in planted.values())
    found = np.intersect1d(res.overdispersed[:window], overdispersed).size
    markers_found, markers_planted = {}, {}
    for g, genes in planted.items():
        markers_found[g] = np.intersect1d(res.markers[g][:genes.size], genes).size
        markers_planted[g] = genes.size
    compared = planted.get(res.compare_group, np.empty(0, np.int64))
    compared_found = np.intersect1d(res.compare_order[:compared.size], compared).size
    return Recovery(overdispersed_found=int(found),
                    overdispersed_planted=int(overdispersed.size), window=int(window),
                    markers_found=markers_found, markers_planted=markers_planted,
                    compared_found=int(compared_found), compared_planted=int(compared.size))
