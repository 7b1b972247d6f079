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
#: The step before them, in the command's report.
LOAD_STEP = "read / generate data"

#: Column of obs that holds the input's groups, in the input and in the output.
GROUPS = "group"
#: Key of obsm that holds the input's 2-D embedding, in the input and in the output.
EMBEDDING = "X_embedding"
#: Column of obs that holds the clusters of the run.
CLUSTERS = "leiden"
#: Gene-name prefixes of mitochondrial genes (human, mouse).
MT_PREFIXES = ("MT-", "mt-")
HVG_FLAVORS = ("seurat_v3", "seurat", "cell_ranger")
#: The QC columns of every input cell kept for the QC plot.
QC_PLOTTED = ("n_genes_by_counts", "total_counts", "pct_counts_mt")


def steps_for(grouped: bool) -> list[str]:
    """The steps a run takes (the same with or without the input's groups)."""
    return list(STEPS)


#: The filters' defaults, made for whole-transcriptome data.
DEFAULT_MIN_GENES = 100
DEFAULT_MAX_MT_PCT = 20.0
#: A default filter that would remove more than this share of the cells does not
#: fit the data (a targeted panel, shallow sequencing): a valid filtered matrix
#: is not thrown away by a threshold the user never chose.
MOST_CELLS = 0.5
#: Such a filter is set at this quantile of the cells' values instead (the low
#: tail of genes per cell, the high tail of the mitochondrial share), so that it
#: still removes the outliers, at most this share of the cells.
FIT_QUANTILE = 0.05
#: Shares of each cell's counts in its top genes, as scanpy's default.
PERCENT_TOP = (50, 100, 200, 500)


@dataclass
class Options:
    #: None: the default, fitted to the data when it would remove most cells.
    min_genes: int | None = None
    min_cells: int = 0
    max_mt_pct: float | None = None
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
    #: The process's peak resident memory (MiB) at the end of each step.
    peaks: dict[str, float] = field(default_factory=dict)
    min_genes: int = DEFAULT_MIN_GENES          # the thresholds the filters applied
    max_mt_pct: float = DEFAULT_MAX_MT_PCT
    #: Every input cell's genes, total counts (and mitochondrial share), and
    #: whether the filters kept it.
    qc_cells: Any = None
    n_counted: int = 0                  # genes with counts in the cells analysed
    counts_source: str | None = None    # where an AnnData input's counts came from


def top_variable_genes(var, n: int) -> tuple[str, np.ndarray]:
    """(the column the flavor ranks by, the positions of the ``n`` genes it ranks
    highest), as the report and the page list them."""
    key = ("variances_norm" if "variances_norm" in var else
           "dispersions_norm" if "dispersions_norm" in var else "overdispersion")
    order = np.argsort(-np.nan_to_num(var[key].to_numpy(dtype=np.float64), nan=-np.inf),
                       kind="stable")
    return key, order[:n]


#: Python distributions whose versions the page lists, when installed.
SOFTWARE = ("korva", "numpy", "scipy", "pandas", "anndata", "scanpy", "h5py", "zarr",
            "scikit-learn", "scikit-misc", "umap-learn", "pynndescent", "numba",
            "igraph", "matplotlib")


def software_versions() -> list[tuple[str, str]]:
    """(distribution, version) of each of :data:`SOFTWARE` installed, and Python's;
    read from the installed metadata, so nothing is imported."""
    import platform
    from importlib import metadata

    found = [("python", platform.python_version())]
    for name in SOFTWARE:
        try:
            found.append((name, metadata.version(name)))
        except metadata.PackageNotFoundError:
            continue
    return found


def parameters(res: "Results") -> list[tuple[str, str]]:
    """The parameters of a run as (option, value used) pairs, saying where a value
    is a default and where the run chose it from the data."""
    o = res.options

    def fitted(given, used, default, unit=""):
        if given is not None:
            return f"{used:g}{unit}"
        return (f"{used:g}{unit} (default {default:g}{unit}, fitted to the data)"
                if used != default else f"{used:g}{unit} (default)")

    rows = [("input", res.name)]
    if res.counts_source is not None:
        rows.append(("counts from", res.counts_source))
    rows += [
        ("--min-genes", fitted(o.min_genes, res.min_genes, DEFAULT_MIN_GENES)),
        ("--min-cells", f"{o.min_cells}"),
        ("--max-mt-pct", fitted(o.max_mt_pct, res.max_mt_pct, DEFAULT_MAX_MT_PCT, "%")),
        ("--target-sum", f"{res.target_sum:g}" + (" (the median of the cells' total counts)"
                                                  if o.target_sum is None else "")),
        ("--hvg-flavor", o.hvg_flavor),
        ("--n-top-genes", f"{o.n_top_genes} ({res.n_hvg} selected of {res.n_counted} genes "
                          "with counts)"),
        ("--n-pcs", f"{o.n_comps} ({res.n_comps} computed)"),
        ("--n-neighbors", f"{o.n_neighbors}"),
        ("--clusterer", o.clusterer),
        (("--resolution", f"{o.resolution:g}") if o.clusterer == "leiden"
         else ("--n-clusters", f"{o.n_clusters}")),
        ("--compare", o.compare if o.compare is not None else
         f"the largest group ({res.compare_group})" if res.compare_group is not None
         else "none (one group)"),
        ("--max-cells", f"{o.max_cells}"),
        ("--threads", f"{o.n_threads}" if o.n_threads else "0 (OpenMP's default)"),
        ("random seed", f"{o.seed}"),
    ]
    return rows


#: Called with ("start", step, None) before a step and ("done", step, seconds) after it.
Progress = Callable[[str, str, "float | None"], None]
#: Given a step's name, the callback (blocks done, blocks total) of a stream in it.
Bar = Callable[[str], Callable[[int, int], None]]


def peak_memory_mib() -> float:
    """The process's peak resident memory so far, in MiB: where it rises after a
    step, that step set the run's peak."""
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # KiB on Linux


class _Clock:
    """Times each step, notes the peak memory at its end, and tells ``progress``
    when one starts and ends."""

    def __init__(self, progress: Progress | None):
        self.progress = progress
        self.timings: list[tuple[str, float]] = []
        self.peaks: dict[str, float] = {}

    @contextmanager
    def step(self, name: str) -> Iterator[None]:
        if self.progress:
            self.progress("start", name, None)
        t0 = time.perf_counter()
        yield
        dt = time.perf_counter() - t0
        self.timings.append((name, dt))
        self.peaks[name] = peak_memory_mib()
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
    """korva.pp.calculate_qc_metrics into obs and var: every column scanpy's gives
    (the top-gene shares that fit the genes), in the dtypes scanpy gives on the
    cells x genes CSR matrix its Cell Ranger .h5 and .h5ad readers return: genes
    per cell from its row offsets (int32 while the entries fit them), cells per
    gene counted (int64). The run holds the counts gene-major, which would give
    the two the other way round."""
    top = tuple(n for n in PERCENT_TOP if n <= out.n_vars) or None
    _call(pp.calculate_qc_metrics, out, qc_vars=qc_vars, percent_top=top, log1p=True,
          inplace=True, n_threads=n_threads, progress=progress)
    offsets = np.int32 if out.X.nnz < 2**31 else np.int64
    out.obs["n_genes_by_counts"] = out.obs["n_genes_by_counts"].to_numpy().astype(offsets)
    out.var["n_cells_by_counts"] = out.var["n_cells_by_counts"].to_numpy().astype(np.int64)


def _thresholds(out: "AnnData", opts: Options, has_mt: bool, say) -> tuple[int, float]:
    """(min_genes, max_mt_pct): the user's, else the defaults, each fitted to the
    data (:data:`FIT_QUANTILE` of the cells) where it would remove most cells."""
    genes = out.obs["n_genes_by_counts"].to_numpy()
    n = genes.size
    min_genes = opts.min_genes
    if min_genes is None:
        min_genes = DEFAULT_MIN_GENES
        removed = int((genes < min_genes).sum())
        if removed > MOST_CELLS * n:
            min_genes = int(np.quantile(genes, FIT_QUANTILE))
            say(f"the default --min-genes {DEFAULT_MIN_GENES} would remove {removed} of the "
                f"{n} cells (median {np.median(genes):g} genes per cell: a targeted panel "
                f"or shallow data); lowered to {min_genes}, the "
                f"{100 * FIT_QUANTILE:g}th percentile of genes per cell (set --min-genes "
                "to choose)")
    max_mt = opts.max_mt_pct
    if max_mt is None:
        max_mt = DEFAULT_MAX_MT_PCT
        if has_mt:
            share = out.obs["pct_counts_mt"].to_numpy(dtype=np.float64)
            removed = int((share > max_mt).sum())
            if removed > MOST_CELLS * n:
                max_mt = float(np.nanquantile(share, 1 - FIT_QUANTILE))
                say(f"the default --max-mt-pct {DEFAULT_MAX_MT_PCT:g} would remove {removed} "
                    f"of the {n} cells (median {np.nanmedian(share):.3g}% mitochondrial "
                    f"counts); raised to {max_mt:.4g}, the {100 * (1 - FIT_QUANTILE):g}th "
                    "percentile of the cells' share (set --max-mt-pct to choose)")
    return min_genes, max_mt


def _filter(out: "AnnData", opts: Options, has_mt: bool, streamed: bool, name: str,
            note, min_genes: int, max_mt: float
            ) -> tuple["AnnData", list[Filtered], np.ndarray]:
    """The cells and genes the filters keep, in scanpy's order: cells by genes, genes
    by cells (over the cells kept), cells by mitochondrial share; and the mask of
    the input's cells kept."""
    import scipy.sparse as sp

    ngenes_of_cell = out.obs["n_genes_by_counts"].to_numpy()
    keep_cells = ngenes_of_cell >= min_genes
    filters = [Filtered(f"cells with fewer than {min_genes} genes",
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
    removed_by_mt = 0
    if has_mt:
        mt_ok = out.obs["pct_counts_mt"].to_numpy(dtype=np.float64) <= max_mt
        removed_by_mt = int((keep_cells & ~mt_ok).sum())
        filters.append(Filtered(f"cells above {max_mt:g}% mitochondrial counts",
                                removed_by_mt, 0))
        keep_cells &= mt_ok
    if not keep_cells.any():
        fixes = (["lower --min-genes"] if filters[0].cells else []) + \
            (["raise --max-mt-pct"] if removed_by_mt else [])
        raise InputError(f"{name}: the filters removed every cell ("
                         + "; ".join(f"{f.what}: {f.cells}" for f in filters if f.cells)
                         + "); " + " or ".join(fixes))
    if not keep_genes.any():
        raise InputError(f"{name}: the filters removed every gene (genes in fewer than "
                         f"{opts.min_cells} cells); lower --min-cells")
    if keep_cells.all() and keep_genes.all():
        return out, filters, keep_cells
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
        return new, filters, keep_cells
    return out[keep_cells, keep_genes].copy(), filters, keep_cells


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
        min_genes, max_mt = _thresholds(out, opts, has_mt, say)
        qc_cells = out.obs[[c for c in QC_PLOTTED if c in out.obs]].copy()
        out, filters, kept = _filter(out, opts, has_mt, streamed, name, say, min_genes,
                                     max_mt)
        qc_cells["kept"] = kept
        streamed = on_disk(out.X)
        totals = out.obs["total_counts"].to_numpy(dtype=np.float64)
        target_sum = (float(opts.target_sum) if opts.target_sum is not None else
                      float(np.median(totals[totals > 0])) if (totals > 0).any() else 1.0)

    # 2. normalisation
    with clock.step(STEPS[1]):
        transform = None
        if streamed:
            # uns["log1p"] is set when the statistics are done: the API refuses a
            # transform of values it marks as log1p'd.
            transform = _transform(target_sum)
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
    with reading(STEPS[2]):
        table = _call(pp.highly_variable_genes, out, flavor="overdispersion", inplace=False,
                      transform=transform, n_threads=opts.n_threads,
                      progress=stream(STEPS[2]))
        # Genes without a count in the cells analysed are never selected.
        counted = table["means"].to_numpy() > 0
        n_counted = int(counted.sum())
        if n_counted == 0:
            raise InputError(f"{name}: no gene has a count in the {out.n_obs} cells "
                             "analysed")
        n_top = min(opts.n_top_genes, n_counted)
        if opts.n_top_genes > n_counted:
            say(f"--n-top-genes {opts.n_top_genes} is more than the {n_counted} genes with "
                f"counts in the cells analysed ({out.n_vars - n_counted} of the "
                f"{out.n_vars} genes have none): those {n_counted} are selected")
        loess_genes = int((out.var["n_cells_by_counts"].to_numpy() > 1).sum())
        if opts.hvg_flavor == "seurat_v3" and loess_genes < MIN_GENES_FOR_LOESS:
            say(f"{loess_genes} genes are expressed in more than one cell, too few for "
                "seurat_v3's loess fit: every gene with counts is taken as highly variable")
            out.var["highly_variable"] = counted
        elif opts.hvg_flavor == "seurat_v3":
            _seurat_v3(out, n_top, counts_layer, opts, stream(STEPS[2]), say)
        else:
            _call(pp.highly_variable_genes, out, flavor=opts.hvg_flavor, n_top_genes=n_top,
                  transform=transform, n_threads=opts.n_threads, progress=stream(STEPS[2]))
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
        n_comps = int(min(opts.n_comps, hvg.size, max(out.n_obs - 1, 1)))
        mask_var = None if hvg.size == out.n_vars else "highly_variable"
        if streamed:
            # The selected genes' normalised values, read from the counts on disk.
            sub = _normalised_columns(out, hvg, streamed, target_sum)
            scores, loadings, ratio, variance = pp.pca(
                sub, n_comps, return_info=True, n_threads=opts.n_threads,
                progress=stream(STEPS[3]))
            del sub
            pcs = np.zeros((out.n_vars, n_comps), dtype=loadings.dtype)
            pcs[hvg] = loadings.T
            out.obsm["X_pca"], out.varm["PCs"] = scores, pcs
            out.uns["pca"] = {"params": {"zero_center": True,
                                         "use_highly_variable": mask_var is not None,
                                         "mask_var": mask_var},
                              "variance": variance, "variance_ratio": ratio}
        else:
            pp.pca(out, n_comps, mask_var=mask_var, n_threads=opts.n_threads,
                   progress=stream(STEPS[3]))
        scores = out.obsm["X_pca"]

    # 5-7. neighbours, clusters, UMAP
    n = out.n_obs
    clusterable = n >= _analysis.MIN_CELLS_TO_CLUSTER
    with clock.step(STEPS[4]):
        if clusterable:
            pp.neighbors(out, n_neighbors=min(opts.n_neighbors, n), use_rep="X_pca",
                         random_state=opts.seed)
    with clock.step(STEPS[5]):
        labels, source = _clusters(out, opts, clusterable, say)
        names = [str(c) for c in range(int(labels.max()) + 1)]
        import pandas as pd

        out.obs[CLUSTERS] = pd.Categorical.from_codes(labels, categories=names)
        sizes = np.bincount(labels, minlength=len(names))
    with clock.step(STEPS[6]):
        if clusterable and n >= _analysis.MIN_CELLS_FOR_UMAP:
            tl.umap(out, random_state=opts.seed)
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
        group, table, shown, available = _two_groups(out, compare_by, opts, transform)

    # 10. viewer order
    with clock.step(STEPS[9]):
        tl.viewer_order(out, CLUSTERS, basis="X_umap")
    if streamed:
        out.uns["log1p"] = {"base": None}

    return Results(adata=out, name=name, input_shape=(ncells, ngenes), streamed=streamed,
                   filters=filters, n_mt=int(mt.sum()), target_sum=target_sum,
                   hvg_flavor=opts.hvg_flavor, n_hvg=int(hvg.size), n_comps=n_comps,
                   clusters_source=source, cluster_names=names, cluster_sizes=sizes,
                   markers=markers, compare_groupby=compare_by if group is not None else None,
                   compare_group=group, compare_table=table, compare_sizes=shown,
                   compare_available=available, options=opts, notes=notes, timings=clock.timings,
                   peaks=clock.peaks,
                   min_genes=min_genes, max_mt_pct=max_mt, qc_cells=qc_cells,
                   n_counted=n_counted)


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
        tl.leiden(out, resolution=opts.resolution, random_state=opts.seed,
                  n_iterations=_analysis.LEIDEN_ITERATIONS, key_added=CLUSTERS)
        found = out.obs[CLUSTERS]
        labels = _analysis.by_size(found.cat.categories.astype(np.int64).to_numpy()[
            found.cat.codes.to_numpy()])
        source = (f"Leiden (igraph, modularity, resolution {opts.resolution:g}) on the "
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


def _two_groups(out, groupby: str, opts: Options, transform):
    """(group, :func:`two_group_table`, (cells compared per side), (cells available
    per side)); (None, None, (0, 0), (0, 0)) when there is only one group. The
    normalised log values are compared: X in memory (taken as it is), the counts
    on disk through ``transform``."""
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
    table = two_group_table(out, tl.rank_two_groups(
        out, groupby, names[g], max_cells=opts.max_cells, seed=opts.seed,
        transform=transform))
    shown = (int(table.attrs["n_group"]), int(table.attrs["n_reference"]))
    return names[g], table, shown, (int(sizes[g]), rest)


def two_group_table(out, table):
    """rank_two_groups' table (genes by the difference of the sides' mean
    normalised log values, ties in gene order) with that difference named
    ``mean_difference`` and scanpy's log2 fold change of the means beside it
    (rank_genes_groups' ``logfoldchanges``: log2 of the ratio of expm1 of the
    means, each plus 1e-9); ``out.uns["rank_two_groups"]`` the same, the fold
    change under scanpy's name. One fold change in every output: the one
    markers.csv gives for a cluster against the rest."""
    from ..tl._marker_statistics import log2_fold_change

    base = (out.uns.get("log1p") or {}).get("base")
    result = table.rename(columns={"logfoldchange": "mean_difference"})
    result["log2_fold_change"] = log2_fold_change(
        result["mean_group"].to_numpy(dtype=np.float64),
        result["mean_reference"].to_numpy(dtype=np.float64), base)
    record = out.uns["rank_two_groups"]
    record["mean_difference"] = record.pop("logfoldchange")
    record["logfoldchanges"] = result["log2_fold_change"].to_numpy()
    return result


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
