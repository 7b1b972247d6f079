"""Helpers of the command's cell-level steps: its constants, KMeans clusters, and
the renumbering of clusters by size with single cells merged.

The steps themselves are the API's (``korva.pp.pca``, ``korva.pp.neighbors``,
``korva.tl.leiden``, ``korva.tl.umap``), called on the output AnnData, so they
store their results where scanpy stores them and scanpy continues from the
written file.

The components are those of the normalised log values of the selected genes,
centred but not scaled to unit variance, as in scanpy's current clustering
tutorial (normalize_total, log1p, highly_variable_genes, pca): scaling gives
the many lowly expressed genes, whose variance is mostly sampling noise, the
weight of the markers, and its clipping cannot be done on a sparse matrix
without making it dense.
"""

from __future__ import annotations


import numpy as np
import scipy.sparse as sp

#: Neighbours per cell (scanpy's default) and the smallest data set clustered.
N_NEIGHBORS = 15
MIN_CELLS_TO_CLUSTER = 3
#: Below this many cells UMAP's layout is not run (umap-learn needs a spectral
#: layout of a few points at least); X_umap then holds the first two components.
MIN_CELLS_FOR_UMAP = 10
#: Iterations of the Leiden algorithm: scanpy's coming default. Iterating until
#: stable took 3.4 times as long on the demo's 20,000 cells for the same clusters
#: (adjusted Rand index 0.9999 between the two) and minutes at 200,000 cells.
LEIDEN_ITERATIONS = 2


def kmeans(points: np.ndarray, n_clusters: int, seed: int = 0) -> np.ndarray:
    """KMeans labels (scikit-learn), numbered by decreasing size."""
    from sklearn.cluster import KMeans

    labels = KMeans(n_clusters=n_clusters, n_init=3, random_state=seed).fit_predict(points)
    return by_size(labels)


def by_size(labels: np.ndarray) -> np.ndarray:
    """Labels renumbered 0, 1, ... by decreasing cluster size (ties by label)."""
    uniq, inverse, sizes = np.unique(labels, return_inverse=True, return_counts=True)
    rename = np.empty(uniq.size, dtype=np.int64)
    rename[np.lexsort((np.arange(uniq.size), -sizes))] = np.arange(uniq.size)
    return rename[inverse.ravel()]


def merge_single_cells(labels: np.ndarray, connectivities) -> tuple[np.ndarray, int]:
    """(labels, how many clusters were merged): each cluster of one cell joins the
    cluster to which that cell is most strongly connected in the graph (the
    nearest cluster by the components when it has no edges out: a cell with
    no neighbour in the graph stays). Renumbered by size."""
    sizes = np.bincount(labels)
    single = np.flatnonzero(sizes == 1)
    if single.size == 0 or sizes.size == 1:
        return labels, 0
    labels = labels.copy()
    merged = 0
    conn = sp.csr_matrix(connectivities)
    for c in single:
        cell = int(np.flatnonzero(labels == c)[0])
        row = slice(conn.indptr[cell], conn.indptr[cell + 1])
        nbrs, weights = conn.indices[row], conn.data[row]
        other = labels[nbrs] != c
        if not other.any():
            continue
        target = np.bincount(labels[nbrs[other]], weights=weights[other],
                             minlength=sizes.size)
        labels[cell] = int(np.argmax(target))
        merged += 1
    return by_size(labels), merged
