"""The analysis run over one AnnData of counts, as a scientist runs it in scanpy,
through korva's public API and the libraries scanpy calls (:mod:`._analysis`):

1. quality control: ``korva.pp.calculate_qc_metrics`` (mitochondrial genes,
   named ``MT-``/``mt-``, as ``qc_vars=["mt"]``), then the filters: cells with
   fewer than ``min_genes`` genes, genes in fewer than ``min_cells`` cells,
   cells above ``max_mt_pct`` percent mitochondrial counts;
2. normalisation: ``korva.pp.normalize_total`` and ``korva.pp.log1p`` on a copy
   of the values (sharing the index arrays of the counts, which stay in
   ``layers["counts"]``); counts left on disk are not copied: the statistics
   take ``korva.pp.NormalizeLog1p`` on the fly;
3. highly variable genes: ``korva.pp.highly_variable_genes`` (seurat_v3 on the
   counts by default), korva's overdispersion score kept beside them;
4. principal components of the selected genes' normalised log values;
5. the kNN graph; 6. clusters (Leiden, or KMeans); 7. the UMAP embedding;
8. each cluster's markers against the rest (``korva.tl.rank_genes_groups``,
   Wilcoxon, with the fraction of cells expressing each gene);
9. one group against the rest on a seeded subsample of cells
   (``korva.tl.rank_two_groups``);
10. the order in which a viewer draws the cells (``korva.tl.viewer_order``).

:func:`run` returns the AnnData scanpy continues from (see :mod:`._outputs`)
with what the report needs and the time of each step.
"""

from __future__ import annotations

import inspect
import time
import warnings
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Iterator

import numpy as np

from .. import io, pp, tl
from .._errors import ArgumentError
from ..io import InputError
from . import _analysis
from ._palette import palette

if TYPE_CHECKING:
    from anndata import AnnData

#: Steps in the order :func:`run` takes them, as they are reported.
STEPS = (
    "quality control",
    "normalisation",
    "highly variable genes",
    "principal components",
    "neighbours",
    "clusters",
    "UMAP",
    "markers",
    "two-group ranking",
    "viewer order",
)

#: Column of obs that holds the input's groups, in the input and in the output.
GROUPS = "group"
#: Key of obsm that holds the input's 2-D embedding, in the input and in the output.
EMBEDDING = "X_embedding"
#: Column of obs that holds the clusters of the run.
CLUSTERS = "leiden"
#: Gene-name prefixes of mitochondrial genes (human, mouse).
MT_PREFIXES = ("MT-", "mt-")
HVG_FLAVORS = ("seurat_v3", "seurat", "cell_ranger")


def steps_for(grouped: bool) -> list[str]:
    """The steps a run takes (the same with or without the input's groups)."""
    return list(STEPS)


@dataclass
class Options:
    min_genes: int = 100
    min_cells: int = 0
    max_mt_pct: float = 20.0
    target_sum: float | None = None
    hvg_flavor: str = "seurat_v3"
    n_top_genes: int = 2000
    n_comps: int = 50
    n_neighbors: int = _analysis.N_NEIGHBORS
    clusterer: str = "leiden"
    resolution: float = 1.0
    n_clusters: int = 8
    compare: str | None = None
    max_cells: int = 5_000
    seed: int = 0
    n_threads: int = 0


@dataclass
class Filtered:
    """What one filter removed."""

    what: str
    cells: int
    genes: int


@dataclass
class Results:
    adata: Any                          # the output AnnData (see _outputs)
    name: str
    input_shape: tuple[int, int]
    streamed: bool
    filters: list[Filtered]
    n_mt: int                           # mitochondrial genes found
    target_sum: float
    hvg_flavor: str
    n_hvg: int
    n_comps: int
    clusters_source: str
    cluster_names: list[str]
    cluster_sizes: np.ndarray
    markers: Any                        # DataFrame: every cluster's markers (markers.csv)
    compare_groupby: str | None
    compare_group: str | None
    compare_table: Any                  # rank_two_groups' DataFrame, or None
    compare_sizes: tuple[int, int]
    compare_available: tuple[int, int]  # cells of the group and of the rest
    options: Options = field(default_factory=Options)
    notes: list[str] = field(default_factory=list)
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


def _call(fn, *args, **kwargs):
    """``fn`` with the korva-only options it takes (n_threads, progress, ...)."""
    accepted = inspect.signature(fn).parameters
    return fn(*args, **{k: v for k, v in kwargs.items()
                        if k in accepted or k not in ("n_threads", "progress")})


# ---------------------------------------------------------------------------
# The output AnnData


def gene_names(names, note: Callable[[str], None]) -> "list[str]":
    """Gene names for var_names: a missing name becomes ``gene<position>`` and a
    repeated one is made unique (``-1``, ``-2``, ... as anndata makes them), each
    said once by ``note``."""
    import pandas as pd

    names = [("" if n is None else str(n)).strip() for n in names]
    missing = [j for j, n in enumerate(names) if n.lower() in ("", "nan", "none")]
    for j in missing:
        names[j] = f"gene{j}"
    if missing:
        note(f"{len(missing)} genes have no name; they are named by position "
             f"(gene{missing[0]}, ...)")
    index = pd.Index(names)
    if not index.is_unique:
        import anndata

        n_dup = int(index.duplicated(keep=False).sum())
        names = list(anndata.utils.make_index_unique(index))
        note(f"{n_dup} genes share a name with another; var_names made unique with "
             "-1, -2, ... (the names as given are in var['gene_symbol'])")
    return names


def _output_anndata(adata: "AnnData", note) -> "AnnData":
    import anndata
    import pandas as pd

    symbols = np.asarray(adata.var_names, dtype=object)
    var = pd.DataFrame(index=pd.Index(gene_names(symbols, note), dtype=object))
    if not pd.Index(symbols).is_unique:
        var["gene_symbol"] = symbols.astype(str)
    obs = pd.DataFrame(index=pd.Index(np.asarray(adata.obs_names, dtype=str).astype(object)))
    if GROUPS in adata.obs:
        obs[GROUPS] = adata.obs[GROUPS].values
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = anndata.AnnData(X=adata.X, obs=obs, var=var)
    if EMBEDDING in adata.obsm:
        out.obsm[EMBEDDING] = np.asarray(adata.obsm[EMBEDDING])
    for key in ("planted_marker", "planted_overdispersed"):
        if key in adata.var:
            out.var[key] = adata.var[key].to_numpy()
    return out


# ---------------------------------------------------------------------------
# Quality control


def _qc_metrics(out: "AnnData", qc_vars: list[str], n_threads: int, progress) -> None:
    """korva.pp.calculate_qc_metrics into obs and var."""
    _call(pp.calculate_qc_metrics, out, qc_vars=qc_vars, percent_top=None, log1p=False,
          inplace=True, n_threads=n_threads, progress=progress)


def _filter(out: "AnnData", opts: Options, has_mt: bool, streamed: bool, name: str,
            note) -> tuple["AnnData", list[Filtered]]:
    """The cells and genes the filters keep, in scanpy's order: cells by genes, genes
    by cells (over the cells kept), cells by mitochondrial share."""
    import scipy.sparse as sp

    ngenes_of_cell = out.obs["n_genes_by_counts"].to_numpy()
    keep_cells = ngenes_of_cell >= opts.min_genes
    filters = [Filtered(f"cells with fewer than {opts.min_genes} genes",
                        int((~keep_cells).sum()), 0)]
    if opts.min_cells > 0:
        cells_of_gene = out.var["n_cells_by_counts"].to_numpy()
        if not keep_cells.all():
            from .._compute import resolve

            m = resolve(out)
            counted = np.zeros(m.ncols, dtype=np.int64)
            for block in m.blocks():
                X = block.X
                if block.by_cells:
                    rows = keep_cells[block.lo:block.hi]
                    counted += np.asarray((sp.csr_matrix(X)[rows] != 0).sum(axis=0)).ravel()
                else:
                    counted[block.lo:block.hi] = np.asarray(
                        (sp.csc_matrix(X)[keep_cells] != 0).sum(axis=0)).ravel()
            cells_of_gene = counted
        keep_genes = cells_of_gene >= opts.min_cells
    else:
        keep_genes = np.ones(out.n_vars, dtype=bool)
    filters.append(Filtered(f"genes in fewer than {opts.min_cells} cells"
                            if opts.min_cells > 0 else "genes: none (--min-cells 0)", 0,
                            int((~keep_genes).sum())))
    if has_mt:
        mt_ok = out.obs["pct_counts_mt"].to_numpy() <= opts.max_mt_pct
        filters.append(Filtered(f"cells above {opts.max_mt_pct:g}% mitochondrial counts",
                                int((keep_cells & ~mt_ok).sum()), 0))
        keep_cells &= mt_ok
    if not keep_cells.any():
        raise InputError(f"{name}: the filters removed every cell ("
                         + "; ".join(f"{f.what}: {f.cells}" for f in filters if f.cells)
                         + "); lower --min-genes or raise --max-mt-pct")
    if not keep_genes.any():
        raise InputError(f"{name}: the filters removed every gene (genes in fewer than "
                         f"{opts.min_cells} cells); lower --min-cells")
    if keep_cells.all() and keep_genes.all():
        return out, filters
    if streamed:
        note(f"the filters removed cells or genes of {name}: the cells kept are read "
             "into memory")
        from .._compute import resolve

        kept = resolve(out).rows_csr(np.flatnonzero(keep_cells))
        X = sp.csc_matrix(kept)[:, keep_genes]
        sub = out[keep_cells, keep_genes]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            import anndata

            new = anndata.AnnData(X=X, obs=sub.obs.copy(), var=sub.var.copy(),
                                  obsm={k: np.asarray(v) for k, v in sub.obsm.items()})
        return new, filters
    return out[keep_cells, keep_genes].copy(), filters


# ---------------------------------------------------------------------------


def _size_factors(out: "AnnData", target_sum: float) -> np.ndarray:
    totals = out.obs["total_counts"].to_numpy(dtype=np.float64)
    with np.errstate(divide="ignore"):
        return np.where(totals > 0, target_sum / totals, 0.0)


def _normalised_columns(out: "AnnData", genes: np.ndarray, streamed: bool,
                        target_sum: float):
    """The normalised log values of ``genes`` (ascending) for every cell, CSC: a
    column slice of X in memory; read from the counts on disk and normalised."""
    import scipy.sparse as sp

    if not streamed:
        return sp.csc_matrix(out.X[:, genes])
    from .._compute import resolve

    sub = sp.csc_matrix(resolve(out).gene_columns(genes))
    factors = _size_factors(out, target_sum).astype(sub.dtype)
    sub.data = np.log1p(sub.data * factors[sub.indices])
    return sub


def _transform(target_sum: float):
    return pp.NormalizeLog1p(target_sum=target_sum)


def run(adata: "AnnData", *, groupby: str | None = GROUPS, name: str = "the input",
        options: Options | None = None, progress: Progress | None = None,
        bar: Bar | None = None, note: Callable[[str], None] | None = None) -> Results:
    """Run the whole analysis on ``adata``'s counts (``X``; in memory as SciPy
    sparse, or on disk as korva's Zarr matrix, which every step streams).

    ``groupby``: the categorical column of obs with the input's groups (None:
    none); they are kept in the output and ranked one against the rest
    (otherwise the clusters are). ``note`` receives each warning as it arises.
    ``adata`` is not changed."""
    opts = options or Options()
    notes: list[str] = []

    def say(text: str) -> None:
        notes.append(text)
        if note is not None:
            note(text)

    ncells, ngenes = adata.shape
    if ncells < 1:
        raise InputError("the matrix has no cells")
    if ngenes < 1:
        raise InputError("the matrix has no genes")
    clock = _Clock(progress)
    streamed = on_disk(adata.X)

    def stream(step: str):
        return bar(step) if bar is not None else None

    def reading(step: str):
        return clock.step(step) if not streamed else _timed_from_disk(clock, step, name)

    out = _output_anndata(adata, say)
    if groupby is None and GROUPS in out.obs:
        del out.obs[GROUPS]

    # 1. quality control
    with reading(STEPS[0]):
        mt = out.var_names.str.startswith(MT_PREFIXES)
        out.var["mt"] = mt
        has_mt = bool(mt.any())
        _qc_metrics(out, ["mt"] if has_mt else [], opts.n_threads, stream(STEPS[0]))
        out, filters = _filter(out, opts, has_mt, streamed, name, say)
        streamed = on_disk(out.X)
        totals = out.obs["total_counts"].to_numpy(dtype=np.float64)
        target_sum = (float(opts.target_sum) if opts.target_sum is not None else
                      float(np.median(totals[totals > 0])) if (totals > 0).any() else 1.0)

    # 2. normalisation
    with clock.step(STEPS[1]):
        transform = None
        if streamed:
            transform = _transform(target_sum)
            out.uns["log1p"] = {"base": None}
        else:
            import scipy.sparse as sp

            counts = sp.csc_matrix(out.X)
            values = sp.csc_matrix(counts.shape, dtype=counts.dtype)
            values.data, values.indices, values.indptr = (counts.data.copy(), counts.indices,
                                                          counts.indptr)
            out.layers["counts"] = counts
            out.X = values
            pp.normalize_total(out, target_sum=target_sum)
            pp.log1p(out)
    counts_layer = None if streamed else "counts"

    # 3. highly variable genes
    n_top = int(min(opts.n_top_genes, out.n_vars))
    with reading(STEPS[2]):
        expressed = int((out.var["n_cells_by_counts"].to_numpy() > 1).sum())
        if opts.hvg_flavor == "seurat_v3" and expressed < MIN_GENES_FOR_LOESS:
            say(f"{expressed} genes are expressed in more than one cell, too few for "
                "seurat_v3's loess fit: every gene is taken as highly variable")
            out.var["highly_variable"] = True
        elif opts.hvg_flavor == "seurat_v3":
            _seurat_v3(out, n_top, counts_layer, opts, stream(STEPS[2]), say)
        else:
            _call(pp.highly_variable_genes, out, flavor=opts.hvg_flavor, n_top_genes=n_top,
                  transform=transform, n_threads=opts.n_threads, progress=stream(STEPS[2]))
        table = _call(pp.highly_variable_genes, out, flavor="overdispersion", inplace=False,
                      transform=transform, n_threads=opts.n_threads,
                      progress=stream(STEPS[2]))
        out.var["overdispersion"] = table["overdispersion"].to_numpy()
        for column in ("means", "variances"):
            if column not in out.var:
                out.var[column] = table[column].to_numpy()
        hvg = np.flatnonzero(out.var["highly_variable"].to_numpy())
        if hvg.size == 0:
            say("no gene was selected as highly variable: the components use every gene")
            hvg = np.arange(out.n_vars)

    # 4. principal components
    with reading(STEPS[3]):
        if streamed:
            sub = _normalised_columns(out, hvg, streamed, target_sum)
            scores, loadings, variance, total = _analysis.covariance_pca(
                sub, opts.n_comps, progress=stream(STEPS[3]))
            del sub
        else:  # chunks of the selected genes straight from X
            scores, loadings, variance, total = _analysis.covariance_pca(
                out.X, opts.n_comps, hvg, progress=stream(STEPS[3]))
        n_comps = scores.shape[1]
        pcs = np.zeros((out.n_vars, n_comps), dtype=np.float32)
        pcs[hvg] = loadings
        out.obsm["X_pca"] = scores
        out.varm["PCs"] = pcs
        out.uns["pca"] = {"params": {"zero_center": True, "use_highly_variable": True,
                                     "mask_var": "highly_variable"},
                          "variance": variance,
                          "variance_ratio": variance / total if total > 0 else variance * 0}

    # 5-7. neighbours, clusters, UMAP
    n = out.n_obs
    clusterable = n >= _analysis.MIN_CELLS_TO_CLUSTER
    with clock.step(STEPS[4]):
        k = min(opts.n_neighbors, n)
        if clusterable:
            idx, dist = _analysis.knn(scores, k, opts.seed)
            distances, connectivities = _analysis.neighbour_graph(idx, dist)
            out.obsp["distances"], out.obsp["connectivities"] = distances, connectivities
            out.uns["neighbors"] = {"connectivities_key": "connectivities",
                                    "distances_key": "distances",
                                    "params": {"n_neighbors": k, "method": "umap",
                                               "random_state": opts.seed,
                                               "metric": "euclidean", "use_rep": "X_pca",
                                               "n_pcs": n_comps}}
    with clock.step(STEPS[5]):
        labels, source = _clusters(out, opts, clusterable, say)
        names = [str(c) for c in range(int(labels.max()) + 1)]
        import pandas as pd

        out.obs[CLUSTERS] = pd.Categorical.from_codes(labels, categories=names)
        out.uns[CLUSTERS] = {"params": {"resolution": opts.resolution,
                                        "random_state": opts.seed,
                                        "n_iterations": _analysis.LEIDEN_ITERATIONS}}
        sizes = np.bincount(labels, minlength=len(names))
    with clock.step(STEPS[6]):
        if clusterable and n >= _analysis.MIN_CELLS_FOR_UMAP:
            coords, (a, b) = _analysis.umap_layout(scores, out.obsp["connectivities"],
                                                   opts.seed)
            out.uns["umap"] = {"params": {"a": a, "b": b}}
        else:
            say(f"too few cells ({n}) for a UMAP layout: X_umap holds the first two "
                "principal components")
            coords = np.zeros((n, 2), dtype=np.float32)
            coords[:, :min(2, n_comps)] = scores[:, :2]
        out.obsm["X_umap"] = coords
        out.uns[f"{CLUSTERS}_colors"] = palette(len(names))

    # 8. markers
    with reading(STEPS[7]):
        if len(names) > 1:
            _call(tl.rank_genes_groups, out, CLUSTERS, method="wilcoxon", pts=True,
                  use_raw=False, transform=transform, n_threads=opts.n_threads,
                  progress=stream(STEPS[7]))
            markers = marker_table(out)
        else:
            say("one cluster: no markers against the rest")
            markers = marker_table(None)

    # 9. two-group ranking
    compare_by = GROUPS if GROUPS in out.obs else CLUSTERS
    with reading(STEPS[8]):
        group, table, shown, available = _two_groups(out, compare_by, opts, counts_layer)

    # 10. viewer order
    with clock.step(STEPS[9]):
        tl.viewer_order(out, CLUSTERS, basis="X_umap")

    return Results(adata=out, name=name, input_shape=(ncells, ngenes), streamed=streamed,
                   filters=filters, n_mt=int(mt.sum()), target_sum=target_sum,
                   hvg_flavor=opts.hvg_flavor, n_hvg=int(hvg.size), n_comps=n_comps,
                   clusters_source=source, cluster_names=names, cluster_sizes=sizes,
                   markers=markers, compare_groupby=compare_by if group is not None else None,
                   compare_group=group, compare_table=table, compare_sizes=shown,
                   compare_available=available, options=opts, notes=notes, timings=clock.timings)


#: Fewer genes expressed in more than one cell than this: no loess fit (scikit-misc's
#: loess crashes the process on a handful of points).
MIN_GENES_FOR_LOESS = 50

#: The loess spans seurat_v3 tries in turn: scikit-misc's loess fails on some
#: data (many genes with nearly the same few counts) at scanpy's 0.3.
SEURAT_V3_SPANS = (0.3, 0.5, 0.8)


def _seurat_v3(out, n_top: int, layer, opts: Options, progress, say) -> None:
    for k, span in enumerate(SEURAT_V3_SPANS):
        try:
            _call(pp.highly_variable_genes, out, flavor="seurat_v3", n_top_genes=n_top,
                  layer=layer, span=span, n_threads=opts.n_threads, progress=progress)
        except ArgumentError:
            raise
        except ValueError:  # scikit-misc's loess: a singular or ill-conditioned fit
            if k + 1 == len(SEURAT_V3_SPANS):
                raise
            continue
        if k:
            say(f"seurat_v3's loess fit failed at span {SEURAT_V3_SPANS[0]} (scikit-misc: "
                f"a singular fit); the genes were selected with span {span}")
        return


def _clusters(out, opts: Options, clusterable: bool, say) -> tuple[np.ndarray, str]:
    n = out.n_obs
    if not clusterable:
        say(f"too few cells ({n}) to cluster: every cell is in cluster 0")
        return np.zeros(n, dtype=np.int64), "none (too few cells to cluster)"
    if opts.clusterer == "kmeans":
        most = max(1, n // MIN_CLUSTER_MEAN)
        k = opts.n_clusters
        if k > most:
            say(f"--n-clusters {k} is more than {n} cells support (clusters of "
                f"{MIN_CLUSTER_MEAN} cells on average): {most} clusters made")
            k = most
        labels = _analysis.kmeans(out.obsm["X_pca"], k, opts.seed)
        source = (f"KMeans (scikit-learn, k = {k}) on {out.obsm['X_pca'].shape[1]} "
                  "principal components")
    else:
        labels = _analysis.leiden(out.obsp["connectivities"], opts.resolution, opts.seed)
        source = (f"Leiden (leidenalg, resolution {opts.resolution:g}) on the "
                  f"{out.uns['neighbors']['params']['n_neighbors']}-nearest-neighbour graph "
                  f"of {out.obsm['X_pca'].shape[1]} principal components")
    labels, merged = _analysis.merge_single_cells(labels, out.obsp["connectivities"])
    if merged:
        say(f"{merged} clusters of a single cell were merged into the cluster each "
            "cell is most connected to")
    left = int((np.bincount(labels) == 1).sum())
    if left and np.unique(labels).size > 1:
        say(f"{left} clusters hold a single cell with no neighbour in another cluster")
    return labels, source


#: KMeans makes at most one cluster per this many cells.
MIN_CLUSTER_MEAN = 10


def marker_table(out):
    """Every cluster's genes from ``uns["rank_genes_groups"]``, by decreasing score:
    group, gene, score, log2 fold change, p-value, adjusted p-value, and the
    fraction of the cluster's and of the other cells expressing it."""
    import pandas as pd

    columns = ["group", "gene", "score", "log2_fold_change", "pvalue", "pvalue_adj",
               "fraction_in_group", "fraction_rest"]
    if out is None or "rank_genes_groups" not in out.uns:
        return pd.DataFrame({c: [] for c in columns})
    rec = out.uns["rank_genes_groups"]
    parts = []
    for g in rec["names"].dtype.names:
        genes = np.asarray(rec["names"][g], dtype=object)
        part = pd.DataFrame({
            "group": g, "gene": genes,
            "score": np.asarray(rec["scores"][g], dtype=np.float64),
            "log2_fold_change": np.asarray(rec["logfoldchanges"][g], dtype=np.float64),
            "pvalue": np.asarray(rec["pvals"][g]), "pvalue_adj": np.asarray(rec["pvals_adj"][g]),
            "fraction_in_group": rec["pts"][g].reindex(genes).to_numpy(),
            "fraction_rest": rec["pts_rest"][g].reindex(genes).to_numpy()})
        parts.append(part)
    return pd.concat(parts, ignore_index=True)[columns]


def top_markers(markers, group: str, n: int, *, min_log2fc: float = 1.0,
                max_padj: float = 0.05, min_fraction: float = 0.25):
    """A cluster's top ``n`` markers by score among the genes at least 2-fold up
    (log2 fold change >= ``min_log2fc``), significant and expressed in at least
    ``min_fraction`` of its cells (scanpy's ``filter_rank_genes_groups`` bounds)."""
    m = markers[markers["group"] == group]
    keep = ((m["log2_fold_change"] >= min_log2fc) & (m["pvalue_adj"] <= max_padj)
            & (m["fraction_in_group"] >= min_fraction))
    return m[keep].head(n)


def _two_groups(out, groupby: str, opts: Options, layer: str | None):
    """(group, rank_two_groups' table, (cells compared per side), (cells available
    per side)); (None, None, (0, 0), (0, 0)) when there is only one group."""
    column = out.obs[groupby]
    names = [str(c) for c in column.cat.categories]
    codes = column.cat.codes.to_numpy()
    sizes = np.bincount(codes[codes >= 0], minlength=len(names))
    if opts.compare is not None:
        if opts.compare not in names:
            raise InputError(f"no group '{opts.compare}' to compare "
                             f"(groups: {', '.join(names)})")
        g = names.index(opts.compare)
    else:
        g = int(np.argmax(sizes))
    if sizes[g] == 0:
        raise InputError(f"group {names[g]} has no cells to compare")
    rest = int(sizes.sum() - sizes[g])
    if rest == 0:
        return None, None, (0, 0), (0, 0)
    table = tl.rank_two_groups(out, groupby, names[g], max_cells=opts.max_cells,
                               seed=opts.seed, layer=layer, log1p=True)
    shown = (int(table.attrs["n_group"]), int(table.attrs["n_reference"]))
    return names[g], table, shown, (int(sizes[g]), rest)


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
    """How much of what the generator planted the run found."""

    ari: float                          # adjusted Rand index, clusters vs planted groups
    markers_found: dict[str, int]       # planted group -> its markers among its cluster's
    markers_planted: dict[str, int]     # top markers (as many as were planted)
    cluster_of: dict[str, str]          # planted group -> the cluster most of it fell in


def recovery(res: Results) -> Recovery | None:
    """Compare a run with what :func:`korva.datasets.synthetic` planted (kept in the
    output's var and obs); None for data without that record."""
    out = res.adata
    if "planted_marker" not in out.var or GROUPS not in out.obs:
        return None
    from sklearn.metrics import adjusted_rand_score

    truth = out.obs[GROUPS]
    clusters = out.obs[CLUSTERS].to_numpy()
    has = truth.notna().to_numpy()
    ari = float(adjusted_rand_score(truth.to_numpy()[has].astype(str), clusters[has]))
    marks = out.var["planted_marker"].to_numpy()
    found, planted, cluster_of = {}, {}, {}
    for name in truth.cat.categories:
        genes = set(out.var_names[marks == name])
        inside = clusters[(truth == name).to_numpy()]
        if not inside.size:
            continue
        values, counts = np.unique(inside, return_counts=True)
        c = str(values[np.argmax(counts)])
        cluster_of[str(name)] = c
        top = res.markers[res.markers["group"] == c].head(len(genes))["gene"]
        found[str(name)] = len(genes & set(top))
        planted[str(name)] = len(genes)
    return Recovery(ari, found, planted, cluster_of)
