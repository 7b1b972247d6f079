"""Per-gene statistics of a generated count matrix with ``col_mean_var``.

Run with ``python -m korva.demo``.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from . import _accel


def generate_csc(ncells: int, ngenes: int, density: float, seed: int = 0):
    """A cells-by-genes negative-binomial count matrix in CSC form."""
    rng = np.random.default_rng(seed)
    per_gene = rng.binomial(ncells, density, size=ngenes)
    indptr = np.zeros(ngenes + 1, dtype=np.int64)
    np.cumsum(per_gene, out=indptr[1:])
    gene_mean = rng.lognormal(0.0, 1.0, size=ngenes)
    indices = np.empty(indptr[-1], dtype=np.int64)
    for j in range(ngenes):
        indices[indptr[j]:indptr[j + 1]] = np.sort(
            rng.choice(ncells, size=per_gene[j], replace=False))
    means = np.repeat(gene_mean, per_gene)
    # NB with dispersion 2; counts of zero become ones (every stored entry is expressed).
    counts = rng.negative_binomial(2, 2 / (2 + means))
    data = np.maximum(counts, 1).astype(np.float32)
    return data, indices, indptr


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--cells", type=int, default=50_000)
    ap.add_argument("--genes", type=int, default=5_000)
    ap.add_argument("--density", type=float, default=0.05)
    args = ap.parse_args(argv)

    t0 = time.perf_counter()
    data, indices, indptr = generate_csc(args.cells, args.genes, args.density)
    t1 = time.perf_counter()
    print(f"generated {args.cells} cells x {args.genes} genes, {data.size} stored counts "
          f"({t1 - t0:.2f} s)")

    t0 = time.perf_counter()
    mean, var, nnz = _accel.col_mean_var(data, indptr, args.cells, lognorm=True)
    t1 = time.perf_counter()
    print(f"col_mean_var(lognorm=True) on {_accel.max_threads()} threads: {1e3 * (t1 - t0):.1f} ms")
    top = np.argsort(var)[::-1][:5]
    print("genes with the largest log1p variance:")
    print("   gene      mean  variance  stored")
    for j in top:
        print(f"  {j:5d}  {mean[j]:8.4f}  {var[j]:8.4f}  {nnz[j]:6d}")


if __name__ == "__main__":
    main()
