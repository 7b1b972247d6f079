"""Ranking of genes per group, shared by the tools: orders by score and fold
change, and the record arrays scanpy's readers expect."""

from __future__ import annotations

import numpy as np

__all__ = ["SCORE_CAP", "marker_order", "full_order", "top_order", "dense_rank", "records"]

#: Scores are -ln(marker score) with the sign of the fold change; the marker score
#: clamps at 1e-12, so |score| stops at this value.
SCORE_CAP = -np.log(1e-12)


def marker_order(lfc: np.ndarray, marker_score: np.ndarray, group: int) -> np.ndarray:
    """Genes higher in ``group`` than in the rest, strongest first: by marker score
    (ascending), ties (scores clamp at 1e-12) by fold change (descending)."""
    up = np.flatnonzero(lfc[:, group] > 0)
    order = np.lexsort((-lfc[up, group], marker_score[up, group]))
    return up[order]


def full_order(lfc: np.ndarray, score: np.ndarray, group: int) -> np.ndarray:
    """Every gene by decreasing signed score, ties by decreasing fold change, then
    gene order: the genes up in the group first, in :func:`marker_order`'s order."""
    return top_order(-score[:, group], -lfc[:, group], score.shape[0])


def dense_rank(x: np.ndarray) -> np.ndarray:
    """0, 1, ... by ascending value, equal values (-0.0 and 0.0; NaN and NaN) one
    rank, NaN last: the comparisons NumPy's sorts make."""
    order = np.argsort(x)
    xs = x[order]
    nan = np.isnan(xs)
    step = np.zeros(x.size, dtype=np.int64)
    step[1:] = ~((xs[1:] == xs[:-1]) | (nan[1:] & nan[:-1]))
    rank = np.empty(x.size, dtype=np.int64)
    rank[order] = np.cumsum(step)
    return rank


def top_order(key: np.ndarray, tie: np.ndarray, k: int) -> np.ndarray:
    """The first ``k`` of ``np.lexsort((tie, key))``: genes by ascending ``key``,
    ties by ascending ``tie``, then gene order (NaN after every number, as
    NumPy sorts it), for a fraction of the cost of two stable sorts.

    Beyond the k-th smallest key nothing can enter the top, so only the genes up
    to it (with every gene tied with it) are sorted, by one unstable sort of the
    key. The runs of equal keys it leaves (-0.0 and 0.0, NaN and NaN are equal)
    are then put in order all at once: (run, rank of tie, gene) packed in one
    integer per tied gene, whose plain sort is the stable sort by run and tie."""
    genes = None
    if k < key.size:
        kth = np.partition(key, k - 1)[k - 1]
        if kth == kth:  # NaN keys come last: a number as k-th leaves them all out
            genes = np.flatnonzero(key <= kth)
            key, tie = key[genes], tie[genes]
    m = key.size
    order = np.argsort(key)
    ks = key[order]
    nan = np.isnan(ks)
    same = (ks[1:] == ks[:-1]) | (nan[1:] & nan[:-1])
    if same.any():
        tied = np.zeros(m, dtype=bool)
        tied[1:] = same
        tied[:-1] |= same
        pos = np.flatnonzero(tied)
        run = np.cumsum(~same)[np.maximum(pos, 1) - 1]  # runs begin where keys differ
        run[pos == 0] = 0
        sub = order[pos]
        bits = max(1, int(m - 1).bit_length())
        if 3 * bits <= 63:
            packed = (run << (2 * bits)) | (dense_rank(tie[sub]) << bits) | sub
            packed.sort()
            order[pos] = packed & ((1 << bits) - 1)
        else:
            order[pos] = sub[np.lexsort((sub, tie[sub], run))]
    order = order[:k]
    return order if genes is None else genes[order]


def records(names: list[str], table: np.ndarray, dtype) -> np.recarray:
    """A record array of one field per group (``names``) from ``table`` (rows =
    records, one column per group), as ``np.rec.fromarrays`` builds it from the
    columns: numbers are the table's bytes seen as records, with no copy per field."""
    rec = np.dtype((np.record, [(n, dtype) for n in names]))
    if np.dtype(dtype).hasobject:  # references cannot be reinterpreted: field by field
        # (np.zeros lays out references far faster than np.empty's per-field None;
        # every field is overwritten.)
        out = np.zeros(table.shape[0], dtype=rec)
        for i, n in enumerate(names):
            out[n] = table[:, i]
        return out.view(np.recarray)
    flat = np.ascontiguousarray(table, dtype=dtype)
    return flat.view(rec).reshape(flat.shape[0]).view(np.recarray)
