"""The report of a run, on stdout."""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from .. import _accel
from ._pipeline import Results, recovery

if TYPE_CHECKING:
    from anndata import AnnData


def _planted_roles(adata: "AnnData", res: Results) -> dict[int, str]:
    """Planted role of each gene of a generated data set (recorded in ``var``)."""
    roles: dict[int, str] = {}
    if "planted_marker" in adata.var and "planted_overdispersed" in adata.var:
        for j in np.flatnonzero(adata.var["planted_overdispersed"].to_numpy()):
            roles[int(j)] = "planted overdispersed"
        marks = adata.var["planted_marker"].to_numpy()
        for name in res.group_names:
            for j in np.flatnonzero(marks == name):
                roles[int(j)] = f"planted marker of {name}"
    return roles


def report(adata: "AnnData", name: str, res: Results, load_seconds: float, top: int,
           plots: list[Path], plot_note: str | None) -> None:
    """Print what the run found over ``adata`` (the input, called ``name``)."""
    roles = _planted_roles(adata, res)

    def gene(j: int) -> str:
        role = roles.get(int(j))
        return f"{res.genes[j]}{' [' + role + ']' if role else ''}"

    ncells, ngenes = adata.shape
    n_stored = int(adata.X.nnz)
    print()
    print("== data")
    print(f"  {name}")
    print(f"  {ncells} cells x {ngenes} genes, {n_stored} stored counts "
          f"({100.0 * n_stored / (ncells * ngenes):.2f}% dense, {np.dtype(adata.X.dtype)})")
    sizes = ", ".join(f"{n} {c}" for n, c in zip(res.group_names, res.group_sizes))
    in_none = ncells - int(res.group_sizes.sum())
    print(f"  {len(res.group_names)} groups: {sizes}"
          + (f"; {in_none} cells in none" if in_none else ""))
    print(f"  groups: {res.groups_source}")

    print()
    print("== time per step")
    total = load_seconds + sum(t for _, t in res.timings)
    print(f"  {'read / generate data':<24} {load_seconds:8.3f} s")
    for step, t in res.timings:
        print(f"  {step:<24} {t:8.3f} s")
    print(f"  {'total':<24} {total:8.3f} s   ({_accel.max_threads()} OpenMP threads)")

    print()
    print(f"== top {top} overdispersed genes (log1p counts, nobs = {ncells} cells)")
    print(f"  {'rank':>4}  {'gene':<34} {'mean':>8} {'variance':>9} {'score':>10}")
    for r, j in enumerate(res.overdispersed[:top], 1):
        print(f"  {r:4d}  {gene(j):<34} {res.mean[j]:8.4f} {res.variance[j]:9.4f} "
              f"{res.overdispersion[j]:10.2f}")

    shown = min(5, top)
    print()
    print(f"== top {shown} markers per group (one vs rest; lfc of mean log1p counts, score)")
    for g, group in enumerate(res.group_names):
        listed = ", ".join(f"{res.genes[j]} {res.lfc[j, g]:+.2f} ({res.marker_score[j, g]:.0e})"
                           for j in res.markers[g][:shown]) or "(no gene higher than in the rest)"
        print(f"  {group} ({res.group_sizes[g]} cells): {listed}")

    g = res.compare_group
    n_group, n_rest = res.compare_sizes
    print()
    print(f"== {res.group_names[g]} against the rest: {n_group} vs {n_rest} cells "
          f"(subsampled), genes by fold change of mean log1p counts")
    print(f"  {'rank':>4}  {'gene':<34} {'in group':>9} {'in rest':>9} {'lfc':>8}")
    for r, j in enumerate(res.compare_order[:top], 1):
        print(f"  {r:4d}  {gene(j):<34} {res.compare_mean_group[j]:9.4f} "
              f"{res.compare_mean_rest[j]:9.4f} {res.compare_lfc[j]:+8.4f}")

    found = recovery(adata, res)
    if found is not None:
        print()
        print("== recovered from what was planted")
        print(f"  overdispersed genes: {found.overdispersed_found} of "
              f"{found.overdispersed_planted} in the top {found.window} scores (the window "
              "adds the planted markers, which vary between groups too)")
        markers_found = sum(found.markers_found.values())
        markers_planted = sum(found.markers_planted.values())
        per_group = ", ".join(f"{res.group_names[h]} {found.markers_found[h]}/"
                              f"{found.markers_planted[h]}" for h in found.markers_found)
        print(f"  markers, each group's top ranks: {markers_found} of {markers_planted} "
              f"({per_group})")
        print(f"  {res.group_names[g]} against the rest: {found.compared_found} of "
              f"{found.compared_planted} of its markers in the top {found.compared_planted} "
              "fold changes")

    print()
    print(f"== viewer order: cells by group, then along a Hilbert curve over "
          f"{res.embedding_source}")
    if plots:
        print()
        print(f"== plots written to {plots[0].parent.resolve()}/")
        for p in plots:
            print(f"  {p.name}")
    elif plot_note:
        print()
        print(f"== {plot_note}")
