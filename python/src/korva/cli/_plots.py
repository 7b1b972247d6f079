"""PNG figures of an analysis run (matplotlib, from the ``demo`` extra)."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from ._pipeline import Results


def _figure(w: float, h: float):
    # Figures are drawn off screen without pyplot, so nothing global changes.
    from matplotlib.figure import Figure

    return Figure(figsize=(w, h), dpi=110, layout="constrained")


def mean_variance(res: Results, path: Path, top: int = 100) -> Path:
    """Log variance against log mean of every scored gene, the ``top`` most
    overdispersed highlighted and the ten highest named."""
    fig = _figure(7.5, 5.5)
    ax = fig.add_subplot()
    ok = (res.mean > 0) & (res.variance > 0)
    x, y = np.log10(res.mean[ok]), np.log10(res.variance[ok])
    ax.scatter(x, y, s=3, c="0.65", lw=0, rasterized=True, label=f"{ok.sum()} genes")
    hi = res.overdispersed[:top]
    hi = hi[ok[hi]]
    sc = ax.scatter(np.log10(res.mean[hi]), np.log10(res.variance[hi]), s=12,
                    c=np.log10(res.overdispersion[hi]), cmap="autumn_r", lw=0,
                    label=f"{hi.size} most overdispersed")
    fig.colorbar(sc, ax=ax, label="log10 overdispersion score")
    # A binned median as a guide to the trend the scores were measured against.
    edges = np.quantile(x, np.linspace(0, 1, 41))
    mid, med = [], []
    for lo, up in zip(edges[:-1], edges[1:]):
        sel = (x >= lo) & (x <= up)
        if sel.sum() >= 5:
            mid.append(np.median(x[sel]))
            med.append(np.median(y[sel]))
    ax.plot(mid, med, color="tab:blue", lw=1.5, label="binned median")
    for k, j in enumerate(res.overdispersed[:5]):
        if ok[j]:
            ax.annotate(str(res.genes[j]), (np.log10(res.mean[j]), np.log10(res.variance[j])),
                        fontsize=7, xytext=(-60, 14 - 11 * k), textcoords="offset points",
                        arrowprops=dict(arrowstyle="-", lw=0.4, color="0.4"))
    ax.set_xlabel("log10 mean of log1p counts")
    ax.set_ylabel("log10 variance of log1p counts")
    ax.set_title("Mean-variance relation and overdispersed genes")
    ax.legend(loc="upper left", fontsize=8, markerscale=2)
    fig.savefig(path)
    return path


def marker_dots(res: Results, path: Path, per_group: int = 3) -> Path:
    """Dot plot: groups by rows, each group's top markers by columns; dot area is
    the fraction of the group's cells storing the gene, colour its mean log1p
    count in the group."""
    ngroups = len(res.group_names)
    genes: list[int] = []
    for g in range(ngroups):
        for j in res.markers[g][:per_group]:
            if j not in genes:
                genes.append(int(j))
    columns = np.array(genes, dtype=np.int64)
    cells = np.maximum(res.group_sizes, 1)[:, None].astype(np.float64)
    frac = res.group_n_stored[:, columns] / cells if genes else np.zeros((ngroups, 0))
    avg = res.group_sums[:, columns] / cells if genes else np.zeros((ngroups, 0))
    fig = _figure(max(5.0, 1.6 + 0.32 * len(genes)), max(3.0, 1.4 + 0.38 * ngroups))
    ax = fig.add_subplot()
    gx, gy = np.meshgrid(np.arange(len(genes)), np.arange(ngroups))
    sc = ax.scatter(gx.ravel(), gy.ravel(), s=np.clip(frac.ravel(), 0, 1) * 180 + 1,
                    c=avg.ravel(), cmap="Reds", edgecolors="0.3", linewidths=0.3)
    fig.colorbar(sc, ax=ax, label="mean log1p count in group", shrink=0.8)
    for f in (0.25, 0.5, 1.0):
        ax.scatter([], [], s=f * 180 + 1, c="0.5", label=f"{int(f * 100)}%")
    fig.legend(title="cells storing the gene", loc="outside lower center", ncols=3,
               fontsize=7, title_fontsize=7, frameon=False)
    ax.set_xticks(np.arange(len(genes)), [str(res.genes[j]) for j in genes], rotation=90,
                  fontsize=7)
    ax.set_yticks(np.arange(ngroups),
                  [f"{n} ({c})" for n, c in zip(res.group_names, res.group_sizes)], fontsize=8)
    ax.set_xlim(-0.6, len(genes) - 0.4)
    ax.set_ylim(ngroups - 0.5, -0.5)
    ax.set_title(f"Top {per_group} markers per group (one vs rest)")
    fig.savefig(path)
    return path


def embedding(res: Results, path: Path) -> Path:
    """The embedding twice: cells coloured by group, and by display position."""
    fig = _figure(11.0, 5.0)
    ax1, ax2 = fig.subplots(1, 2)
    emb = res.embedding
    n = emb.shape[0]
    # Draw in a fixed random order so no group hides the others.
    draw = np.random.default_rng(0).permutation(n)
    size = float(np.clip(2e4 / max(n, 1), 0.5, 12))
    cmap = "tab10" if len(res.group_names) <= 10 else "tab20"
    codes = np.where(res.groups >= 0, res.groups, -1)
    ax1.scatter(emb[draw, 0], emb[draw, 1], s=size, c=codes[draw], cmap=cmap, lw=0,
                rasterized=True, vmin=-0.5, vmax=max(9.5, len(res.group_names) - 0.5))
    for g, name in enumerate(res.group_names):
        sel = res.groups == g
        if sel.any():
            cx, cy = np.median(emb[sel, 0]), np.median(emb[sel, 1])
            ax1.annotate(name, (cx, cy), fontsize=8, ha="center", va="center",
                         bbox=dict(boxstyle="round,pad=0.2", fc="white", ec="none", alpha=0.7))
    ax1.set_title("cells by group")
    sc = ax2.scatter(emb[draw, 0], emb[draw, 1], s=size,
                     c=res.viewer_position[draw] / max(n - 1, 1), cmap="viridis", lw=0,
                     rasterized=True)
    fig.colorbar(sc, ax=ax2, label="display position (fraction of cells)")
    ax2.set_title("viewer order: by group, then along a Hilbert curve")
    for ax in (ax1, ax2):
        ax.set_xlabel("embedding 1")
        ax.set_ylabel("embedding 2")
        ax.set_aspect("equal", adjustable="datalim")
    fig.suptitle(f"Embedding: {res.embedding_source}", fontsize=10)
    fig.savefig(path)
    return path


def write_all(res: Results, outdir: Path) -> list[Path]:
    outdir.mkdir(parents=True, exist_ok=True)
    return [mean_variance(res, outdir / "mean_variance.png"),
            marker_dots(res, outdir / "markers_dotplot.png"),
            embedding(res, outdir / "embedding_order.png")]
