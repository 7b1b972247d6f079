"""The report of a run, on stdout."""

from __future__ import annotations

from pathlib import Path

from .. import _accel
from ._pipeline import LOAD_STEP, Results, recovery, top_markers, top_variable_genes


def report(res: Results, load_seconds: float, top: int, written: list[Path],
           extra_timings=()) -> None:
    """Print what the run found."""
    out = res.adata
    ncells, ngenes = res.input_shape
    print()
    print("== data")
    print(f"  {res.name}")
    if res.counts_source is not None:
        print(f"  counts from {res.counts_source} of the input")
    print(f"  {ncells} cells x {ngenes} genes in; {out.n_obs} cells x {out.n_vars} genes "
          "analysed")
    print(f"  mitochondrial genes (MT-, mt-): {res.n_mt}")
    print()
    print("== filters")
    for f in res.filters:
        print(f"  {f.what:<44} {f.cells:>8} cells {f.genes:>8} genes removed")

    print()
    print("== time per step (and the run's peak resident memory at its end)")
    timings = [(LOAD_STEP, load_seconds)] + list(res.timings) + list(extra_timings)
    for step, t in timings:
        peak = res.peaks.get(step)
        print(f"  {step:<24} {t:8.3f} s" + (f"  {peak:9,.0f} MiB" if peak else ""))
    total = sum(t for _, t in timings)
    print(f"  {'total':<24} {total:8.3f} s   ({_accel.max_threads()} OpenMP threads)")

    var = out.var
    print()
    print(f"== {res.n_hvg} highly variable genes ({res.hvg_flavor}), counts scaled to "
          f"{res.target_sum:g} per cell then log1p; top {top}")
    key, order = top_variable_genes(var, top)
    print(f"  {'rank':>4}  {'gene':<24} {'mean':>9} {key:>15} {'overdispersion':>15}")
    for r, j in enumerate(order, 1):
        print(f"  {r:4d}  {str(var.index[j]):<24} {var['means'].iloc[j]:9.4f} "
              f"{var[key].iloc[j]:15.4f} {var['overdispersion'].iloc[j]:15.2f}")

    print()
    print(f"== {len(res.cluster_names)} clusters: {res.clusters_source}")
    print("  " + ", ".join(f"{n}: {s}" for n, s in zip(res.cluster_names, res.cluster_sizes)))
    shown = min(5, top)
    print()
    print(f"== top {shown} markers per cluster (Wilcoxon against the rest; at least 2-fold up, "
          "adjusted p <= 0.05, in >= 25% of the cluster; log2 fold change)")
    for name, size in zip(res.cluster_names, res.cluster_sizes):
        rows = top_markers(res.markers, name, shown)
        listed = ", ".join(f"{r.gene} {r.log2_fold_change:+.2f}" for r in rows.itertuples())
        print(f"  {name} ({size} cells): {listed or '(no gene passes)'}")

    if res.compare_group is not None:
        n_group, n_rest = res.compare_sizes
        sampled = (n_group, n_rest) != res.compare_available
        print()
        print(f"== {res.compare_groupby} {res.compare_group} against the rest: {n_group} vs "
              f"{n_rest} cells{' (subsampled)' if sampled else ''}: mean normalised log "
              "values, genes by their difference; log2 fold change as scanpy's "
              "rank_genes_groups gives it (logfoldchanges, as markers.csv)")
        print(f"  {'rank':>4}  {'gene':<24} {'in group':>9} {'in rest':>9} "
              f"{'difference':>10} {'log2 FC':>8}")
        table = res.compare_table
        for r, (j, row) in enumerate(table.head(top).iterrows(), 1):
            print(f"  {r:4d}  {str(j):<24} {row['mean_group']:9.4f} "
                  f"{row['mean_reference']:9.4f} {row['mean_difference']:+10.4f} "
                  f"{row['log2_fold_change']:+8.2f}")

    found = recovery(res)
    if found is not None:
        print()
        print("== recovered from what was planted")
        print(f"  adjusted Rand index of the clusters against the planted groups: "
              f"{found.ari:.3f}")
        per = ", ".join(f"{g}->{found.cluster_of[g]} {found.markers_found[g]}/"
                        f"{found.markers_planted[g]}" for g in found.markers_found)
        print(f"  planted markers among their cluster's top markers: "
              f"{sum(found.markers_found.values())} of {sum(found.markers_planted.values())}"
              f" ({per})")

    if res.notes:
        print()
        print("== warnings")
        for text in res.notes:
            print(f"  {text}")
    if written:
        print()
        print(f"== written to {written[0].parent.resolve()}/")
        for p in written:
            print(f"  {p.name}")
