"""The analysis chain over one data set, step by step through the native kernels.

1. per-gene mean and variance of log1p counts (``col_mean_var``), then each gene's
   overdispersion against the mean-variance trend (``overdispersion``);
2. per-group sums and expressing counts (``col_sum_by_group``), then each group's
   markers against the rest of the cells (``markers_one_vs_rest``);
3. the cell-major copy of the matrix (``csc_to_csr``), then one group against the
   rest on a subsample of cells (``subsample_de_rank``);
4. the order in which a viewer draws the cells (``viewer_cell_order``).

:func:`run` returns every result together with the time each step took; the
caller prints and plots them.
"""

from __future__ import annotations

import time
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Callable, Iterator

import numpy as np

from . import _accel
from .datasets import Dataset, InputError

#: Steps in the order :func:`run` takes them, as they are reported.
STEPS = (
    "mean and variance",
    "overdispersion",
    "per-group sums",
    "one-vs-rest markers",
    "cell-major copy",
    "two-group ranking",
    "embedding",
    "viewer order",
)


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
    embedding: np.ndarray            # (ncells, 2)
    embedding_source: str
    display_pos: np.ndarray          # per cell, its position in the viewer order
    timings: list[tuple[str, float]] = field(default_factory=list)


#: Called with ("start", step, None) before a step and ("done", step, seconds) after it.
Progress = Callable[[str, str, "float | None"], None]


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


def marker_order(lfc: np.ndarray, padj: np.ndarray, group: int) -> np.ndarray:
    """Genes higher in ``group`` than in the rest, strongest first: by marker
    score (ascending), ties (scores clamp at 1e-12) by fold change (descending)."""
    up = np.flatnonzero(lfc[:, group] > 0)
    order = np.lexsort((-lfc[up, group], padj[up, group]))
    return up[order]


def pca_embedding(ds: Dataset, genes: np.ndarray, seed: int = 0) -> np.ndarray:
    """First two principal components of the cells over ``genes`` (log1p counts,
    centred): the embedding used when the input carries none."""
    X = np.zeros((ds.nrows, genes.size), dtype=np.float64)
    for k, j in enumerate(genes):
        lo, hi = ds.indptr[j], ds.indptr[j + 1]
        X[ds.indices[lo:hi], k] = np.log1p(ds.data[lo:hi])
    X -= X.mean(axis=0)
    if genes.size < 2 or ds.nrows < 2:
        out = np.zeros((ds.nrows, 2))
        out[:, : min(2, X.shape[1])] = X[:, :2]
        return out
    cov = X.T @ X
    w, v = np.linalg.eigh(cov)
    top = v[:, np.argsort(w)[::-1][:2]]
    # Fix each component's sign so the picture does not flip between runs.
    top *= np.sign(top[np.argmax(np.abs(top), axis=0), [0, 1]])
    return X @ top


def run(ds: Dataset, *, n_threads: int = 0, compare: int | None = None,
        max_cells: int = 5_000, seed: int = 0, embedding_genes: int = 500,
        progress: Progress | None = None) -> Results:
    """Run the whole chain on ``ds``.

    ``compare`` is the group ranked against the rest (default: the largest);
    each side of that comparison is a random subsample of at most ``max_cells``
    cells. ``n_threads`` goes to the parallel kernels (0: OpenMP's default).
    """
    if ds.nrows < 1:
        raise InputError("the matrix has no cells")
    if ds.ncols < 1:
        raise InputError("the matrix has no genes")
    ngroups = len(ds.group_names)
    grouped = ds.groups[(ds.groups >= 0) & (ds.groups < ngroups)]
    nper = np.bincount(grouped, minlength=ngroups).astype(np.int64)
    if nper.sum() == 0:
        raise InputError("no cell belongs to a group")
    if compare is None:
        compare = int(np.argmax(nper))
    if not 0 <= compare < ngroups or nper[compare] == 0:
        raise InputError(f"group {compare} has no cells to compare")
    clock = _Clock(progress)
    ncells, ngenes = ds.nrows, ds.ncols

    with clock.step(STEPS[0]):
        mean, var, nnz = _accel.col_mean_var(ds.data, ds.indptr, ncells,
                                             n_threads=n_threads, lognorm=True)
    with clock.step(STEPS[1]):
        nobs = np.full(ngenes, ncells, dtype=np.int64)
        od = _accel.overdispersion(mean, var, nobs)
        od_rank = np.lexsort((np.arange(ngenes), -od))

    with clock.step(STEPS[2]):
        S, _sumsq, NE = _accel.col_sum_by_group(
            ds.data, ds.indptr, ds.indices, ncells, ngenes, ds.groups, ngroups,
            lognorm=True, n_threads=n_threads)
    with clock.step(STEPS[3]):
        # The rest of a group is every other grouped cell; cells without a group
        # take no part.
        lfc, padj = _accel.markers_one_vs_rest(S, NE, nper, int(nper.sum()))
        marker_rank = {g: marker_order(lfc, padj, g) for g in range(ngroups)}

    with clock.step(STEPS[4]):
        r_data, r_indices, r_indptr = _accel.csc_to_csr(ds.data, ds.indices, ds.indptr,
                                                        ncells, ngenes)
    with clock.step(STEPS[5]):
        rng = np.random.default_rng(seed)
        membership = np.full(ncells, -1, dtype=np.int32)
        for side, cells in ((0, np.flatnonzero(ds.groups == compare)),
                            (1, np.flatnonzero((ds.groups >= 0) & (ds.groups < ngroups)
                                               & (ds.groups != compare)))):
            if cells.size > max_cells:
                cells = rng.choice(cells, size=max_cells, replace=False)
            membership[cells] = side
        mean_a, mean_b, de_lfc, n_a, n_b = _accel.subsample_de_rank(
            r_data, r_indptr, r_indices, ncells, ngenes, membership, lognorm=True)
        de_rank = np.lexsort((np.arange(ngenes), -de_lfc))
        del r_data, r_indices, r_indptr

    with clock.step(STEPS[6]):
        if ds.embedding is not None:
            emb = np.asarray(ds.embedding, dtype=np.float64)[:, :2]
            source = ds.embedding_source or "the input's embedding"
        else:
            k = int(min(embedding_genes, np.count_nonzero(od > 0) or ngenes))
            emb = pca_embedding(ds, np.sort(od_rank[:k]))
            source = f"PCA over the {k} most overdispersed genes"
    with clock.step(STEPS[7]):
        pos = _accel.viewer_cell_order(ds.groups, emb)

    return Results(mean=mean, var=var, nnz=nnz, od=od, od_rank=od_rank, nper=nper,
                   group_sum=S, group_nexpr=NE, lfc=lfc, padj=padj,
                   marker_rank=marker_rank, compare_group=compare,
                   de_mean_a=mean_a, de_mean_b=mean_b, de_lfc=de_lfc, de_n=(n_a, n_b),
                   de_rank=de_rank, embedding=emb, embedding_source=source,
                   display_pos=pos, timings=clock.timings)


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
