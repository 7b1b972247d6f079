"""``report.html``: one self-contained page of a run (no network: the plots are
data: URIs, the cells a base64 block read by inline JavaScript).

At the top, the embedding drawn on a canvas in the viewer order
(``obs["viewer_order"]``: cluster by cluster, inside a cluster along a Hilbert
curve), progressively, a batch of cells per animation frame. The order is read
coarse to fine: the first pass draws every S-th cell of the order (S a power
of two, about 4096 cells in all), the next passes the cells between them, so
the shape of the whole embedding shows after the first few thousand cells and
each pass fills it in, cluster by cluster. Below: the numbers of each step and
its time, the filters, the top markers per cluster and the plots.

The canvas sits at the top left of the page, ``MARGIN`` pixels in, ``WIDTH`` x
``HEIGHT``: a screenshot's crop of that box holds only the cells.
"""

from __future__ import annotations

import base64
import html
from pathlib import Path

import numpy as np

from .. import __version__
from ._pipeline import (
    CLUSTERS,
    Results,
    parameters,
    recovery,
    software_versions,
    top_markers,
    top_variable_genes,
)

MARGIN, WIDTH, HEIGHT = 16, 720, 540
#: Cells of the first pass of the drawing.
FIRST_PASS = 4096
#: Cells drawn per animation frame.
BATCH = 50_000


def cell_bytes(res: Results) -> tuple[bytes, int]:
    """The cells in the viewer order as one byte string: x then y as uint16 over
    the canvas box, then the cluster codes (uint8, or uint16 above 255
    clusters); and the byte width of a code."""
    out = res.adata
    order = np.argsort(out.obs["viewer_order"].to_numpy(), kind="stable")
    emb = np.asarray(out.obsm["X_umap"], dtype=np.float64)[order, :2]
    lo, hi = emb.min(axis=0), emb.max(axis=0)
    span = np.where(hi > lo, hi - lo, 1.0)
    # One scale for both axes, so the picture keeps its proportions.
    scale = min((WIDTH - 8) / span[0], (HEIGHT - 8) / span[1])
    xy = np.empty_like(emb)
    for a, size in ((0, WIDTH), (1, HEIGHT)):
        xy[:, a] = (emb[:, a] - lo[a]) * scale + (size - span[a] * scale) / 2
    xy[:, 1] = HEIGHT - 1 - xy[:, 1]   # the canvas counts y downwards
    xy = np.clip(np.round(xy), 0, 65535).astype("<u2")
    codes = out.obs[CLUSTERS].cat.codes.to_numpy()[order]
    width = 1 if len(res.cluster_names) <= 255 else 2
    codes = codes.astype("<u1" if width == 1 else "<u2")
    return xy[:, 0].tobytes() + xy[:, 1].tobytes() + codes.tobytes(), width


_SCRIPT = """
(function () {
  const n = NCELLS, width = CODEWIDTH, colours = COLOURS;
  const raw = atob(document.getElementById("cells-data").textContent.trim());
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  const view = new DataView(bytes.buffer);
  const x = (i) => view.getUint16(2 * i, true);
  const y = (i) => view.getUint16(2 * (n + i), true);
  const code = width === 1 ? (i) => bytes[4 * n + i] : (i) => view.getUint16(4 * n + 2 * i, true);
  const canvas = document.getElementById("cells");
  const ctx = canvas.getContext("2d");
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  const size = n > 200000 ? 1 : n > 20000 ? 2 : 3;
  let stride = 1;
  while (n / stride > FIRSTPASS) stride *= 2;
  // Offsets of the passes in bit-reversed order: each pass halves the gaps.
  const bits = Math.round(Math.log2(stride));
  const offsets = [];
  for (let k = 0; k < stride; k++) {
    let r = 0;
    for (let b = 0; b < bits; b++) if (k & (1 << b)) r |= 1 << (bits - 1 - b);
    offsets.push(r);
  }
  const status = document.getElementById("drawn");
  let pass = 0, next = offsets[0], drawn = 0;
  function frame() {
    let budget = BATCH;
    while (budget > 0 && pass < stride) {
      if (next >= n) { pass += 1; next = offsets[pass]; continue; }
      ctx.fillStyle = colours[code(next)];
      ctx.fillRect(x(next), y(next), size, size);
      next += stride; drawn += 1; budget -= 1;
    }
    status.textContent = drawn.toLocaleString("en") + " of " + n.toLocaleString("en") +
        " cells drawn";
    if (pass < stride) requestAnimationFrame(frame);
    else canvas.dataset.done = "1";
  }
  requestAnimationFrame(frame);
})();
"""

_STYLE = """
body { margin: MARGINpx; font: 14px/1.4 system-ui, sans-serif; color: #222; }
.top { display: flex; gap: 24px; align-items: flex-start; }
canvas { display: block; border: 0; }
h1 { font-size: 20px; margin: 0 0 6px; } h2 { font-size: 16px; margin: 24px 0 6px; }
table { border-collapse: collapse; margin: 4px 0; }
td, th { padding: 2px 10px 2px 0; text-align: left; vertical-align: top; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
.swatch { display: inline-block; width: 10px; height: 10px; margin-right: 6px;
          border-radius: 50%; vertical-align: baseline; }
.legend { columns: 2; font-size: 12px; } .note { color: #a15c00; }
img { max-width: 100%; border: 1px solid #eee; margin: 6px 0; }
small, .muted { color: #666; }
"""


def _e(text) -> str:
    return html.escape(str(text))


def _data_uri(path: Path) -> str:
    return "data:image/png;base64," + base64.b64encode(Path(path).read_bytes()).decode()


def _step_summary(res: Results) -> dict[str, str]:
    """One line per step: what it found."""
    out = res.adata
    removed_cells = sum(f.cells for f in res.filters)
    removed_genes = sum(f.genes for f in res.filters)
    ratio = out.uns["pca"]["variance_ratio"]
    lines = {
        "quality control": f"{res.input_shape[0]:,} cells x {res.input_shape[1]:,} genes in; "
                           f"{removed_cells:,} cells and {removed_genes:,} genes removed; "
                           f"{res.n_mt} mitochondrial genes",
        "normalisation": f"counts per cell scaled to {res.target_sum:,.0f}, then log1p"
                         + (" (on the fly: the counts stay on disk)" if res.streamed else ""),
        "highly variable genes": f"{res.n_hvg:,} genes ({res.hvg_flavor}); korva's "
                                 "overdispersion score beside them",
        "principal components": f"{res.n_comps} components, "
                                f"{100 * float(np.sum(ratio)):.1f}% of the selected genes' "
                                "variance",
        "neighbours": (f"{out.uns['neighbors']['params']['n_neighbors']} nearest neighbours "
                       "per cell" if "neighbors" in out.uns else "not computed"),
        "clusters": f"{len(res.cluster_names)} clusters: {res.clusters_source}",
        "UMAP": "umap-learn layout of the graph" if "umap" in out.uns
                else "first two principal components",
        "markers": f"Wilcoxon rank-sum, each cluster against the rest; "
                   f"{int((res.markers['pvalue_adj'] <= 0.05).sum()):,} (cluster, gene) pairs "
                   "at adjusted p <= 0.05",
        "two-group ranking": (f"{res.compare_group} against the rest "
                              f"({res.compare_sizes[0]:,} vs {res.compare_sizes[1]:,} cells)"
                              if res.compare_group is not None else "one group: none"),
        "viewer order": "cluster by cluster, along a Hilbert curve over the UMAP",
    }
    return lines


def _table(header: list[str], rows, numeric: set[int] = frozenset()) -> str:
    """An HTML table; the columns in ``numeric`` right-aligned."""
    def cells(values, tag):
        return "".join(f"<{tag}{' class=n' if k in numeric else ''}>{_e(v)}</{tag}>"
                       for k, v in enumerate(values))
    return ("<table><tr>" + cells(header, "th") + "</tr>"
            + "".join(f"<tr>{cells(r, 'td')}</tr>" for r in rows) + "</table>")


def _hvg_section(res: Results, top: int) -> str:
    var = res.adata.var
    key, order = top_variable_genes(var, top)
    rows = [(r, var.index[j], f"{var['means'].iloc[j]:.4f}", f"{var[key].iloc[j]:.4f}",
             f"{var['overdispersion'].iloc[j]:.2f}") for r, j in enumerate(order, 1)]
    return (f"<h2>Highly variable genes</h2><p class='muted'>{res.n_hvg:,} genes selected "
            f"({_e(res.hvg_flavor)}) of the {res.n_counted:,} genes with counts; the top "
            f"{len(rows)} by {_e(key)}. Every gene's columns are in adata.h5ad's var.</p>"
            + _table(["rank", "gene", "mean", key, "overdispersion"], rows, {0, 2, 3, 4}))


def _two_group_section(res: Results, top: int) -> str:
    if res.compare_group is None:
        return ("<h2>One group against the rest</h2><p class='muted'>One group: no "
                "ranking.</p>")
    n_group, n_rest = res.compare_sizes
    sampled = (n_group, n_rest) != res.compare_available
    rows = [(r, gene, f"{row['mean_group']:.4f}", f"{row['mean_reference']:.4f}",
             f"{row['mean_difference']:+.4f}", f"{row['log2_fold_change']:+.2f}")
            for r, (gene, row) in enumerate(res.compare_table.head(top).iterrows(), 1)]
    return (f"<h2>{_e(res.compare_groupby)} {_e(res.compare_group)} against the rest</h2>"
            f"<p class='muted'>{n_group:,} vs {n_rest:,} cells"
            f"{' (subsampled)' if sampled else ''}: the mean normalised log value of each "
            "side, genes by their difference; the log2 fold change is scanpy's "
            "(rank_genes_groups' logfoldchanges, as in markers.csv).</p>"
            + _table(["rank", "gene", "mean in group", "mean in rest", "difference",
                      "log2 fold change"], rows, {0, 2, 3, 4, 5}))


def write(res: Results, path: Path, plots: list[Path], extra_timings=(),
          n_top: int = 10) -> Path:
    out = res.adata
    data, code_width = cell_bytes(res)
    colours = list(out.uns[f"{CLUSTERS}_colors"])
    summary = _step_summary(res)
    timings = list(res.timings) + list(extra_timings)
    total = sum(t for _, t in timings)
    parts = [f"<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'>"
             f"<title>korva report: {_e(res.name)}</title>"
             f"<style>{_STYLE.replace('MARGIN', str(MARGIN))}</style></head><body>"]
    legend = "".join(
        f"<div><span class='swatch' style='background:{c}'></span>{_e(name)} "
        f"<span class='muted'>({size:,})</span></div>"
        for name, c, size in zip(res.cluster_names, colours, res.cluster_sizes))
    parts.append(
        f"<div class='top'><canvas id='cells' width='{WIDTH}' height='{HEIGHT}'></canvas>"
        f"<div><h1>korva {_e(__version__)}: analysis run</h1>"
        f"<div>{_e(res.name)}</div>"
        f"<div>{out.n_obs:,} cells x {out.n_vars:,} genes analysed</div>"
        f"<div class='muted' id='drawn'></div>"
        f"<h2>UMAP by cluster</h2><div class='legend'>{legend}</div></div></div>")
    parts.append("<h2 id='warnings'>Warnings</h2>" + (
        "<ul>" + "".join(f"<li class='note'>{_e(t)}</li>" for t in res.notes) + "</ul>"
        if res.notes else "<p class='muted'>none</p>"))
    rows = "".join(f"<tr><td>{_e(step)}</td><td class='n'>{t:.2f} s</td>"
                   f"<td>{_e(summary.get(step, ''))}</td></tr>" for step, t in timings)
    parts.append(f"<h2>Steps</h2><table><tr><th>step</th><th class='n'>time</th>"
                 f"<th>result</th></tr>{rows}<tr><td><b>total</b></td>"
                 f"<td class='n'><b>{total:.2f} s</b></td><td></td></tr></table>")
    frows = "".join(f"<tr><td>{_e(f.what)}</td><td class='n'>{f.cells:,}</td>"
                    f"<td class='n'>{f.genes:,}</td></tr>" for f in res.filters)
    parts.append(f"<h2>Filters</h2><table><tr><th>filter</th><th class='n'>cells removed"
                 f"</th><th class='n'>genes removed</th></tr>{frows}</table>")
    mrows = []
    for name, c in zip(res.cluster_names, colours):
        top = top_markers(res.markers, name, 5)
        genes = ", ".join(
            f"{_e(r.gene)} <small>({r.log2_fold_change:+.1f}, {100 * r.fraction_in_group:.0f}%"
            f" vs {100 * r.fraction_rest:.0f}%)</small>" for r in top.itertuples()) \
            or "<span class='muted'>no gene at least 2-fold up and significant</span>"
        mrows.append(f"<tr><td><span class='swatch' style='background:{c}'></span>"
                     f"{_e(name)}</td><td>{genes}</td></tr>")
    parts.append("<h2>Top markers per cluster</h2><p class='muted'>Wilcoxon rank-sum "
                 "against the rest; genes at least 2-fold up (log2 fold change shown), "
                 "adjusted p &le; 0.05, in at least 25% of the cluster's cells (fraction "
                 "in the cluster vs the rest). Every gene is in markers.csv.</p><table>"
                 + "".join(mrows) + "</table>")
    parts.append(_hvg_section(res, n_top))
    parts.append(_two_group_section(res, n_top))
    found = recovery(res)
    if found is not None:
        per = ", ".join(f"{_e(g)} &rarr; cluster {_e(found.cluster_of[g])}: "
                        f"{found.markers_found[g]}/{found.markers_planted[g]}"
                        for g in found.markers_found)
        parts.append(f"<h2>Recovered from what was planted</h2><p>Adjusted Rand index of "
                     f"the clusters against the planted groups: {found.ari:.3f}.<br>"
                     f"Planted markers among their cluster's top markers: {per}</p>")
    if plots:
        parts.append("<h2>Plots</h2>" + "".join(
            f"<div><img alt='{_e(p.name)}' src='{_data_uri(p)}'></div>" for p in plots))
    parts.append("<h2 id='parameters'>Parameters</h2>"
                 + _table(["option", "value used"], parameters(res)))
    parts.append("<h2 id='software'>Software</h2>"
                 + _table(["package", "version"], software_versions()))
    script = (_SCRIPT.replace("NCELLS", str(out.n_obs)).replace("CODEWIDTH", str(code_width))
              .replace("COLOURS", "[" + ",".join(f'"{c}"' for c in colours) + "]")
              .replace("FIRSTPASS", str(FIRST_PASS)).replace("BATCH", str(BATCH)))
    parts.append("<script type='application/octet-stream' id='cells-data'>"
                 + base64.b64encode(data).decode() + "</script>")
    parts.append(f"<script>{script}</script></body></html>")
    Path(path).write_text("".join(parts), encoding="utf-8")
    return Path(path)
