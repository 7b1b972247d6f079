"""A generated count matrix whose answers are known: groups, their marker genes and
overdispersed genes are planted, and recorded in the AnnData beside the counts."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from .._errors import ArgumentError

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["synthetic"]

#: Stored entries drawn per block of genes by :func:`synthetic`.
_GEN_BLOCK = 1 << 23


def _zero_truncated_nb(seg: np.ndarray, q: np.ndarray, r: np.ndarray,
                       rng: np.random.Generator, chunk: int = 1 << 22) -> np.ndarray:
    """One draw per element of ``seg`` from the negative binomial of parameter set
    ``seg`` (success-free probability ``q``, size ``r``, so mean r q / (1 - q)),
    conditioned on being at least 1. Inverse CDF, all draws at once.

    Walks k = 1, 2, ... with the pmf recurrence P(k+1) = P(k) q (k + r) / (k + 1),
    keeping only the draws that have not reached their uniform yet, so the work
    is proportional to the sum of the drawn values.
    """
    lp0 = r * np.log1p(-q)                       # ln P(0) = r ln(1 - q), per set
    p1 = r * np.exp(lp0) * q                     # P(1)
    nz = -np.expm1(lp0)                          # 1 - P(0)
    out = np.empty(seg.size, dtype=np.float32)
    for lo in range(0, seg.size, chunk):
        s = seg[lo:lo + chunk]
        target = rng.random(s.size) * nz[s]      # u (1 - P(0))
        pk = p1[s]
        acc = pk.copy()
        k = np.ones(s.size, dtype=np.float32)
        live = np.flatnonzero(acc < target)
        step = 1
        while live.size:
            step += 1
            sl = s[live]
            pk_l = pk[live] * q[sl] * ((step - 1 + r[sl]) / step)
            acc_l = acc[live] + pk_l
            k[live] = step
            # A pmf tail lost to rounding must not keep a draw going forever.
            keep = (acc_l < target[live]) & (pk_l > 0)
            live = live[keep]
            pk[live] = pk_l[keep]
            acc[live] = acc_l[keep]
        out[lo:lo + s.size] = k
    return out


def _bernoulli_positions(n: int, p: np.ndarray, rng: np.random.Generator):
    """For each segment s, the positions 0 <= i < n picked by independent
    Bernoulli(p[s]) trials, as (segment, position) arrays in segment order with
    increasing positions. Gaps between picks are geometric (1 + floor(E / -ln(1-p))
    with E exponential), drawn in one go with a margin; the rare segment that the
    margin did not carry past its end is drawn again.
    """
    seg_out, pos_out = [], []
    todo = np.flatnonzero(p > 0)
    while todo.size:
        ps = np.minimum(p[todo], 1.0)
        mean = n * ps
        m = np.ceil(mean + 6.0 * np.sqrt(mean * (1.0 - ps)) + 8.0).astype(np.int64)
        m = np.minimum(m, n + 1)
        rate = np.repeat(-np.log1p(-np.minimum(ps, 1 - 1e-12)), m)
        gaps = rng.standard_exponential(rate.size)
        gaps /= rate
        del rate
        np.minimum(gaps, n + 1, out=gaps)        # no overflow for tiny rates
        gaps = gaps.astype(np.int64)
        gaps += 1
        # Restart the running sum at each segment: the first gap of a segment
        # takes away the previous segment's total, so one cumulative sum gives
        # positions within segments.
        starts = np.zeros(todo.size, dtype=np.int64)
        np.cumsum(m[:-1], out=starts[1:])
        gaps[starts[1:]] -= np.add.reduceat(gaps, starts)[:-1]
        pos = np.cumsum(gaps)
        pos -= 1
        del gaps
        ends = starts + m
        # A segment is complete when its last gap lands past the end.
        done = pos[ends - 1] >= n
        keep = (pos < n) & np.repeat(done, m)
        seg_out.append(np.repeat(todo, m)[keep])
        pos_out.append(pos[keep])
        todo = todo[~done]
    if not seg_out:
        return np.empty(0, np.int64), np.empty(0, np.int64)
    if len(seg_out) == 1:
        return seg_out[0], pos_out[0]
    seg = np.concatenate(seg_out)
    pos = np.concatenate(pos_out)
    order = np.argsort(seg, kind="stable")
    return seg[order], pos[order]


def synthetic(ncells: int = 50_000, ngenes: int = 20_000, ngroups: int = 8,
              markers_per_group: int = 20, n_overdispersed: int = 100,
              seed: int = 7) -> "AnnData":
    """A negative-binomial count matrix with planted groups, markers and
    overdispersed genes, and a 2-D embedding in which the groups are clusters.

    - Cells fall into ``ngroups`` groups of unequal size, in random order.
    - Gene j has a base mean drawn log-normally; in each cell its count is
      negative binomial with that mean and size 2 (variance mu + mu^2 / 2).
    - Each group has ``markers_per_group`` marker genes (disjoint between groups)
      whose mean is 4 to 12 times higher in that group's cells.
    - ``n_overdispersed`` other genes have size 0.05 instead of 2: the same mean,
      a far larger variance.
    - The embedding places each group's cells as a Gaussian blob around its own
      centre.

    Deterministic for a given seed.

    Returns
    -------
    An AnnData of ``ncells`` x ``ngenes``:

    - ``X``: the counts, a SciPy ``csc_matrix`` of float32 whose index arrays are
      int32 (int64 when the matrix needs them);
    - ``obs["group"]``: each cell's group, categorical (``group0``, ``group1``, ...);
    - ``obsm["X_embedding"]``: the (ncells, 2) float64 embedding;
    - ``var_names``: ``g00000``, ``g00001``, ...;
    - ``var["planted_marker"]``: the name of the group a gene marks, ``""`` for a
      gene that marks none;
    - ``var["planted_overdispersed"]``: whether the gene was made overdispersed.

    Raises :class:`korva.ArgumentError` when a count is below 1 or the genes are too
    few for the planted ones.

    Examples
    --------
    >>> import korva
    >>> adata = korva.datasets.synthetic(ncells=2_000, ngenes=1_000, ngroups=4)
    >>> korva.tl.rank_genes_groups(adata, "group")
    """
    if ncells < 1 or ngenes < 1 or ngroups < 1:
        raise ArgumentError("a generated data set needs at least one cell, gene and group")
    need = ngroups * markers_per_group + n_overdispersed
    if need > ngenes:
        raise ArgumentError(f"a generated data set of {ngroups} groups needs at least {need} "
                            f"genes ({markers_per_group} planted markers per group and "
                            f"{n_overdispersed} overdispersed genes), not {ngenes}")
    rng = np.random.default_rng(seed)

    # Groups: unequal sizes, cells shuffled.
    weights = rng.uniform(0.5, 2.0, size=ngroups)
    sizes = np.floor(weights / weights.sum() * ncells).astype(np.int64)
    sizes[: ncells - sizes.sum()] += 1
    groups = np.repeat(np.arange(ngroups, dtype=np.int32), sizes)
    rng.shuffle(groups)

    # Gene means and sizes.
    base = rng.lognormal(-5.2, 2.0, size=ngenes)
    size = np.full(ngenes, 2.0)
    # Markers and overdispersed genes come from genes expressed at a readable level.
    readable = np.flatnonzero((base > 0.05) & (base < 3.0))
    if readable.size < need:
        readable = np.argsort(-base)[: max(need, 1)]
    picked = rng.choice(readable, size=min(need, readable.size), replace=False)
    marker_genes = picked[: ngroups * markers_per_group].reshape(ngroups, markers_per_group) \
        if markers_per_group else np.empty((ngroups, 0), np.int64)
    overdispersed_genes = np.sort(picked[ngroups * markers_per_group:])
    size[overdispersed_genes] = 0.05

    mu = np.repeat(base[None, :], ngroups, axis=0)           # (ngroups, ngenes)
    for g in range(ngroups):
        mu[g, marker_genes[g]] *= rng.uniform(4.0, 12.0, size=markers_per_group)

    # Which cells store a count. A count is stored where it is positive:
    # P(X > 0) = 1 - (1 - q)^size with q = mu / (mu + size). Per gene, cells are
    # picked at the largest of its groups' rates along the cell axis (rows come
    # out sorted), then thinned to each cell's own group rate. Genes go in blocks
    # so that the draws' temporaries stay small next to the matrix; the matrix is
    # written into arrays sized for the most a gene can store (the positions'
    # margin), whose unused tail is never touched.
    q = mu / (mu + size)                                     # (ngroups, ngenes)
    p_nz = -np.expm1(size * np.log1p(-q))
    p_top = p_nz.max(axis=0)
    varies = (p_nz != p_top).any(axis=0)
    ps = np.minimum(p_top, 1.0)
    expect = ncells * ps
    most = np.minimum(np.ceil(expect + 6.0 * np.sqrt(expect * (1.0 - ps)) + 8.0), ncells)
    most = np.where(p_top > 0, most, 0).astype(np.int64)
    cap = int(most.sum())
    # The narrowest index type that holds every row number and offset.
    index_type = np.dtype(np.int32) if max(ncells, cap) < 2**31 else np.dtype(np.int64)
    data = np.empty(cap, dtype=np.float32)
    rows_all = np.empty(cap, dtype=index_type)
    per_gene = np.zeros(ngenes, dtype=np.int64)
    q_flat = q.ravel()
    size_flat = np.broadcast_to(size, q.shape).ravel()
    ends = np.cumsum(most)
    nnz = 0
    a = 0
    while a < ngenes:
        b = int(np.searchsorted(ends, (ends[a - 1] if a else 0) + _GEN_BLOCK, side="right"))
        b = min(max(b, a + 1), ngenes)
        gene, rows = _bernoulli_positions(ncells, p_top[a:b], rng)
        gene += a
        at = np.flatnonzero(varies[gene])
        if at.size:
            ratio = p_nz[groups[rows[at]], gene[at]] / p_top[gene[at]]
            drop = at[rng.random(at.size) >= ratio]
            if drop.size:
                keep = np.ones(gene.size, dtype=bool)
                keep[drop] = False
                gene, rows = gene[keep], rows[keep]
        # Counts, given that they are positive, per (group, gene) parameter set.
        seg = groups[rows].astype(np.int64) * ngenes + gene
        k = gene.size
        data[nnz:nnz + k] = _zero_truncated_nb(seg, q_flat, size_flat, rng)
        rows_all[nnz:nnz + k] = rows
        per_gene[a:b] = np.bincount(gene - a, minlength=b - a)
        nnz += k
        a = b
        del gene, rows, seg
    indptr = np.zeros(ngenes + 1, dtype=index_type)
    np.cumsum(per_gene, out=indptr[1:])
    data, rows = data[:nnz], rows_all[:nnz]

    # Embedding: group centres on a jittered ring, Gaussian blobs around them.
    angle = 2 * np.pi * np.arange(ngroups) / ngroups + rng.uniform(-0.2, 0.2, ngroups)
    radius = rng.uniform(6.0, 10.0, ngroups)
    centres = np.stack([radius * np.cos(angle), radius * np.sin(angle)], axis=1)
    spread = rng.uniform(0.8, 1.6, size=(ngroups, 1))
    embedding = centres[groups] + rng.standard_normal((ncells, 2)) * spread[groups]

    group_names = [f"group{g}" for g in range(ngroups)]
    planted_marker = np.full(ngenes, "", dtype=object)
    for g in range(ngroups):
        planted_marker[marker_genes[g]] = group_names[g]
    planted_overdispersed = np.zeros(ngenes, dtype=bool)
    planted_overdispersed[overdispersed_genes] = True
    return _anndata(data, rows, indptr, ncells, ngenes, groups, group_names, embedding,
                    planted_marker, planted_overdispersed)


def _anndata(data, rows, indptr, ncells: int, ngenes: int, groups, group_names, embedding,
             planted_marker, planted_overdispersed) -> "AnnData":
    import anndata
    import pandas as pd
    import scipy.sparse as sp

    # SciPy's constructor would narrow or widen the index arrays (a copy); the
    # arrays are set as they are.
    X = sp.csc_matrix((ncells, ngenes), dtype=data.dtype)
    X.data, X.indices, X.indptr = data, rows, indptr
    obs = pd.DataFrame(
        {"group": pd.Categorical.from_codes(groups, categories=pd.Index(group_names,
                                                                         dtype=object))},
        index=pd.Index([str(i) for i in range(ncells)]))
    var = pd.DataFrame({"planted_marker": planted_marker,
                        "planted_overdispersed": planted_overdispersed},
                       index=pd.Index([f"g{j:05d}" for j in range(ngenes)]))
    return anndata.AnnData(X=X, obs=obs, var=var, obsm={"X_embedding": embedding})
