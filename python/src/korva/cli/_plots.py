"""PNG figures of an analysis run (matplotlib, from the ``demo`` extra): the QC
distributions, the UMAP by cluster, the mean-variance relation with the
selected genes, and the markers' dot plot. Labels placed on the data are
pushed apart until their boxes no longer overlap."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from ._pipeline import CLUSTERS, Results, top_markers

#: Plot file names, in the order they are written.
PLOTS = ("qc.png", "umap.png", "mean_variance.png", "markers_dotplot.png")


def _figure(w: float, h: float):
    # Figures are drawn off screen without pyplot, so nothing global changes.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(w, h), dpi=110, layout="constrained")
    FigureCanvasAgg(fig)  # a renderer to measure the labels with
    return fig


def separate_labels(ax, texts, iterations: int = 200) -> None:
    """Moves the annotation ``texts`` of ``ax`` apart (in display space) until no two
    boxes overlap, each step pushing every overlapping pair apart along the line
    between their centres."""
    if len(texts) < 2:
        return
    fig = ax.figure
    renderer = fig.canvas.get_renderer()
    fig.draw_without_rendering()
    to_data = ax.transData.inverted()
    for _ in range(iterations):
        boxes = [t.get_window_extent(renderer).expanded(1.1, 1.2) for t in texts]
        moved = False
        for i in range(len(texts)):
            for j in range(i + 1, len(texts)):
                a, b = boxes[i], boxes[j]
                if not a.overlaps(b):
                    continue
                moved = True
                d = np.array([b.x0 + b.x1 - a.x0 - a.x1, b.y0 + b.y1 - a.y0 - a.y1]) / 2
                if not d.any():
                    d = np.array([0.0, 1.0])
                step = d / np.linalg.norm(d) * 3.0
                for t, sign in ((texts[i], -1), (texts[j], 1)):
                    x, y = ax.transData.transform(t.get_position())
                    t.set_position(to_data.transform((x + sign * step[0], y + sign * step[1])))
        if not moved:
            return
        fig.draw_without_rendering()


def labels_overlap(ax, texts) -> bool:
    renderer = ax.figure.canvas.get_renderer()
    boxes = [t.get_window_extent(renderer) for t in texts]
    return any(boxes[i].overlaps(boxes[j]) for i in range(len(boxes))
               for j in range(i + 1, len(boxes)))


def qc(res: Results, path: Path) -> Path:
    qc_figure(res).savefig(path)
    return path


def qc_figure(res: Results):
    """Histograms of genes per cell, counts per cell (log axis) and the
    mitochondrial share of every input cell, the cells the filters kept and those
    they removed stacked, with the thresholds applied."""
    cells = res.qc_cells
    kept = cells["kept"].to_numpy()
    panels = [("n_genes_by_counts", "genes per cell", res.min_genes, False),
              ("total_counts", "counts per cell (log scale)", None, True)]
    if "pct_counts_mt" in cells:
        panels.append(("pct_counts_mt", "% mitochondrial counts", res.max_mt_pct, False))
    fig = _figure(4.0 * len(panels), 3.6)
    axes = fig.subplots(1, len(panels), squeeze=False)[0]
    for ax, (key, label, cut, log) in zip(axes, panels):
        values = cells[key].to_numpy(dtype=np.float64)
        finite = np.isfinite(values) & (values > 0 if log else True)
        shown = values[finite]
        lo, hi = (shown.min(), shown.max()) if shown.size else (0.0, 1.0)
        if log:
            bins = np.geomspace(lo, max(hi, lo * 1.01), 61)
            ax.set_xscale("log")
        else:
            bins = np.linspace(lo, hi if hi > lo else lo + 1, 61)
        ax.hist([values[finite & kept], values[finite & ~kept]], bins=bins, stacked=True,
                color=["#4a7ab5", "#d9a441"],
                label=[f"kept ({int(kept.sum()):,})", f"removed ({int((~kept).sum()):,})"])
        if cut is not None:
            ax.axvline(cut, color="#d62728", lw=1.2, ls="--", label=f"filter: {cut:g}")
        ax.legend(fontsize=7, loc="upper right")
        ax.set_xlabel(label)
        ax.set_ylabel("cells")
    fig.suptitle(f"Quality control of the {len(kept):,} input cells: {int(kept.sum()):,} "
                 "kept", fontsize=10)
    return fig


def umap(res: Results, path: Path) -> Path:
    """The UMAP coloured by cluster, the clusters' numbers on the data and a legend."""
    out = res.adata
    emb = out.obsm["X_umap"]
    n = emb.shape[0]
    codes = out.obs[CLUSTERS].cat.codes.to_numpy()
    colours = np.array(out.uns[f"{CLUSTERS}_colors"])
    fig = _figure(8.2, 6.2)
    ax = fig.add_subplot()
    # A fixed random drawing order so that no cluster hides the others.
    draw = np.random.default_rng(0).permutation(n)
    size = float(np.clip(3e4 / max(n, 1), 0.3, 30))
    ax.scatter(emb[draw, 0], emb[draw, 1], s=size, c=colours[codes[draw]], lw=0,
               rasterized=True)
    texts = []
    for c, name in enumerate(res.cluster_names):
        sel = codes == c
        if sel.any():
            centre = np.median(emb[sel], axis=0)
            texts.append(ax.text(centre[0], centre[1], name, fontsize=9, weight="bold",
                                 ha="center", va="center",
                                 bbox=dict(boxstyle="round,pad=0.15", fc="white",
                                           ec=colours[c], alpha=0.85)))
        ax.scatter([], [], s=30, c=colours[c], label=f"{name} ({res.cluster_sizes[c]})")
    separate_labels(ax, texts)
    ax.legend(title="cluster (cells)", loc="center left", bbox_to_anchor=(1.01, 0.5),
              fontsize=8, title_fontsize=8, frameon=False,
              ncols=1 if len(res.cluster_names) <= 20 else 2)
    ax.set_xlabel("UMAP 1")
    ax.set_ylabel("UMAP 2")
    ax.set_xticks([])
    ax.set_yticks([])
    ax.set_title(f"UMAP by cluster: {len(res.cluster_names)} clusters", fontsize=10)
    fig.savefig(path)
    return path


def mean_variance(res: Results, path: Path) -> Path:
    mean_variance_figure(res).savefig(path)
    return path


def mean_variance_figure(res: Results):
    """Log variance against log mean of each gene, the selected genes highlighted
    and the five with the highest normalised variance named."""
    var = res.adata.var
    mean = var["means"].to_numpy()
    # seurat and cell_ranger give dispersions (variance over mean) instead.
    variance = (var["variances"].to_numpy() if "variances" in var
                else var["dispersions"].to_numpy() * mean)
    selected = var["highly_variable"].to_numpy()
    ok = (mean > 0) & (variance > 0)
    fig = _figure(7.5, 5.5)
    ax = fig.add_subplot()
    rest = ok & ~selected
    ax.scatter(np.log10(mean[rest]), np.log10(variance[rest]), s=3, c="0.7", lw=0,
               rasterized=True, label=f"{int(rest.sum())} other genes")
    hi = ok & selected
    # The legend counts every selected gene, as the report does; one the log axes
    # cannot place is said.
    unplaced = int((selected & ~ok).sum())
    ax.scatter(np.log10(mean[hi]), np.log10(variance[hi]), s=5, c="#d62728", lw=0,
               rasterized=True,
               label=f"{int(selected.sum())} highly variable ({res.hvg_flavor})"
               + (f", {unplaced} of zero variance not drawn" if unplaced else ""))
    if (~ok & ~selected).any():
        ax.scatter([], [], s=0, label=f"{int((~ok & ~selected).sum())} genes without counts "
                                      "(or of zero variance) not drawn")
    rank_key = ("variances_norm" if "variances_norm" in var else
                "dispersions_norm" if "dispersions_norm" in var else "overdispersion")
    rank = np.nan_to_num(var[rank_key].to_numpy(dtype=np.float64), nan=-np.inf)
    texts = []
    for j in np.argsort(-rank, kind="stable")[:5]:
        if ok[j]:
            texts.append(ax.text(np.log10(mean[j]), np.log10(variance[j]),
                                 str(var.index[j]), fontsize=7,
                                 bbox=dict(boxstyle="round,pad=0.1", fc="white", ec="none",
                                           alpha=0.8)))
    separate_labels(ax, texts)
    space = "counts" if res.hvg_flavor == "seurat_v3" else "normalised values"
    ax.set_xlabel(f"log10 mean ({space})")
    ax.set_ylabel(f"log10 variance ({space})")
    ax.set_title("Mean-variance relation and the selected genes", fontsize=10)
    ax.legend(loc="upper left", fontsize=8, markerscale=3)
    return fig


def marker_dots(res: Results, path: Path, per_group: int = 3) -> Path:
    """Dot plot: clusters by rows, each cluster's top markers by columns; dot area
    is the fraction of the cluster's cells expressing the gene, colour its mean
    normalised log value in the cluster."""
    import scipy.sparse as sp

    out = res.adata
    genes: list[str] = []
    for name in res.cluster_names:
        for gene in top_markers(res.markers, name, per_group)["gene"]:
            if gene not in genes:
                genes.append(gene)
    codes = out.obs[CLUSTERS].cat.codes.to_numpy()
    ngroups = len(res.cluster_names)
    frac = np.zeros((ngroups, len(genes)))
    avg = np.zeros((ngroups, len(genes)))
    if genes and not res.streamed:
        cols = sp.csc_matrix(out.X[:, out.var_names.get_indexer(genes)])
        for c in range(ngroups):
            block = cols[codes == c]
            cells = max(block.shape[0], 1)
            frac[c] = np.asarray((block != 0).sum(axis=0)).ravel() / cells
            avg[c] = np.asarray(block.sum(axis=0)).ravel() / cells
    elif genes:
        pts = out.uns["rank_genes_groups"]["pts"]
        frac = pts.loc[genes, res.cluster_names].to_numpy().T
        m = res.markers.set_index(["group", "gene"])["log2_fold_change"]
        avg = np.array([[m.get((g, gene), 0.0) for gene in genes] for g in res.cluster_names])
    fig = _figure(max(5.0, 2.2 + 0.3 * len(genes)), max(3.2, 1.6 + 0.34 * ngroups))
    ax = fig.add_subplot()
    gx, gy = np.meshgrid(np.arange(len(genes)), np.arange(ngroups))
    sc = ax.scatter(gx.ravel(), gy.ravel(), s=np.clip(frac.ravel(), 0, 1) * 160 + 1,
                    c=avg.ravel(), cmap="Reds", edgecolors="0.3", linewidths=0.3)
    fig.colorbar(sc, ax=ax, shrink=0.8,
                 label="mean log1p normalised value" if not res.streamed else "log2 FC")
    for f in (0.25, 0.5, 1.0):
        ax.scatter([], [], s=f * 160 + 1, c="0.5", label=f"{int(f * 100)}%")
    fig.legend(title="cells expressing", loc="outside lower center", ncols=3,
               fontsize=7, title_fontsize=7, frameon=False)
    ax.set_xticks(np.arange(len(genes)), genes, rotation=90, fontsize=7)
    ax.set_yticks(np.arange(ngroups),
                  [f"{n} ({c})" for n, c in zip(res.cluster_names, res.cluster_sizes)],
                  fontsize=8)
    ax.set_xlim(-0.6, max(len(genes), 1) - 0.4)
    ax.set_ylim(ngroups - 0.5, -0.5)
    ax.set_ylabel("cluster (cells)")
    ax.set_title(f"Top {per_group} markers per cluster (Wilcoxon, at least 2-fold up)",
                 fontsize=10)
    fig.savefig(path)
    return path


def write_all(res: Results, outdir: Path) -> list[Path]:
    outdir.mkdir(parents=True, exist_ok=True)
    return [qc(res, outdir / PLOTS[0]), umap(res, outdir / PLOTS[1]),
            mean_variance(res, outdir / PLOTS[2]), marker_dots(res, outdir / PLOTS[3])]
