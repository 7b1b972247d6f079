"""Leiden clusters of the neighbourhood graph: scanpy's ``leiden`` with its flavor
"igraph" (igraph's ``community_leiden``, modularity, the graph undirected).

The graph is the one scanpy builds: an edge per stored non-zero entry of the
adjacency, in the order the matrix stores them (both (i, j) and (j, i) of a
symmetric matrix), handed to igraph as one array of pairs and one of weights,
and igraph draws its random numbers from a NumPy ``RandomState`` of
``random_state``, as scanpy seeds it: the same clusters as scanpy, label for
label. The graph from one triangle only is the same partition problem but
igraph's steps go otherwise (adjusted Rand index about 0.96 against scanpy's
labels on its pbmc68k_reduced).
"""

from __future__ import annotations

import random
import re
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from .._compute import is_anndata
from .._errors import ArgumentError

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["leiden"]


def leiden(
    adata: "AnnData",
    resolution: float = 1,
    *,
    restrict_to: tuple[str, Sequence[str]] | None = None,
    random_state: Any = 0,
    key_added: str = "leiden",
    adjacency=None,
    directed: bool | None = None,
    use_weights: bool = True,
    n_iterations: int = -1,
    partition_type=None,
    neighbors_key: str | None = None,
    obsp: str | None = None,
    copy: bool = False,
    flavor: str | None = None,
    **clustering_args,
):
    """Leiden clusters of the cells, as ``scanpy.tl.leiden(adata, flavor="igraph")``
    finds them: the same labels for the same arguments.

    igraph's ``Graph.community_leiden`` optimises the modularity of the
    undirected, weighted neighbourhood graph (``adata.obsp["connectivities"]``
    of ``scanpy.pp.neighbors``). scanpy's other flavor, leidenalg's, is not run
    here; for scanpy's coming defaults pass ``n_iterations=2``.

    Parameters
    ----------
    adata
        An AnnData holding the graph (or give ``adjacency``).
    resolution
        Higher values give more, smaller clusters (None: igraph's default, 1).
    restrict_to
        ``(obs column, [categories])``: cluster only the cells of those
        categories again, each new cluster labelled ``"<categories joined by
        '-'>,<n>"`` and the other cells keeping their label.
    random_state
        The seed of igraph's random numbers: an int, a ``numpy.random.RandomState``
        (advanced in place), or None (NumPy's global one).
    key_added
        The ``adata.obs`` column of the labels (``"leiden_R"`` when
        ``restrict_to`` is given and this is left ``"leiden"``).
    adjacency
        The graph, an n_obs x n_obs SciPy sparse or NumPy matrix; default the
        connectivities of ``neighbors_key`` or ``obsp``.
    directed
        False or None: the graph is undirected, as igraph's Leiden takes it;
        True is refused.
    use_weights
        Weight the edges by the adjacency's values.
    n_iterations
        Iterations of the algorithm; -1: until the partition stops changing.
    partition_type
        leidenalg's; refused (scanpy refuses it with the igraph flavor too).
    neighbors_key
        The ``adata.uns`` entry of the graph (``"neighbors"`` by default), whose
        ``connectivities_key`` names the ``obsp`` matrix.
    obsp
        The ``adata.obsp`` matrix to use as the graph (not with ``neighbors_key``).
    copy
        Cluster a copy of ``adata`` and return it.
    flavor
        ``"igraph"`` or None (the same); ``"leidenalg"`` is refused, naming
        scanpy's call for it.
    **clustering_args
        Passed to ``igraph.Graph.community_leiden`` (e.g. ``beta``,
        ``objective_function="CPM"``).

    Returns
    -------
    None (the copy with ``copy``). Sets ``adata.obs[key_added]``, a categorical
    of the labels ``"0"``, ``"1"``, ... (categories in natural order), and
    ``adata.uns[key_added]``: ``params`` (``resolution``, ``random_state``,
    ``n_iterations``) and ``modularity``, igraph's modularity of the partition.

    Examples
    --------
    >>> import korva, scanpy as sc
    >>> adata = sc.datasets.pbmc68k_reduced()
    >>> korva.tl.leiden(adata, n_iterations=2)
    >>> adata.obs["leiden"].value_counts().head()
    """
    _check_flavor(flavor, partition_type, directed)
    if not is_anndata(adata):
        raise ArgumentError(f"leiden takes an AnnData, not a {type(adata).__name__}; for a "
                            "bare graph pass anndata.AnnData(obs=...) with adjacency=")
    try:
        import igraph
    except ImportError:
        raise ImportError("korva.tl.leiden needs the igraph package: pip install igraph "
                          "(or korva[demo])") from None
    import pandas as pd

    clustering_args = dict(clustering_args)
    adata = adata.copy() if copy else adata
    if adata.is_view:
        adata._init_as_actual(adata.copy())
    if adjacency is None:
        adjacency = _graph(adata, obsp, neighbors_key)
    _check_adjacency(adjacency, adata.n_obs)
    if restrict_to is not None:
        restrict_key, restrict_categories = restrict_to
        restrict_indices = _restricted_cells(adata, restrict_key, restrict_categories)
        if getattr(adjacency, "format", None) not in (None, "csr", "csc"):
            adjacency = adjacency.tocsr()     # COO and others take no indexing
        adjacency = adjacency[restrict_indices, :][:, restrict_indices]
    edges, weights = _edges(adjacency)
    graph = igraph.Graph(n=adjacency.shape[0], edges=edges, directed=False)
    clustering_args["n_iterations"] = n_iterations
    if use_weights:
        clustering_args["weights"] = weights
    if resolution is not None:
        clustering_args["resolution"] = resolution
    clustering_args.setdefault("objective_function", "modularity")
    igraph.set_random_number_generator(_IgraphRandom(random_state))
    try:
        part = graph.community_leiden(**clustering_args)
    finally:
        # igraph's own default: Python's random module.
        igraph.set_random_number_generator(random)
    groups = np.asarray(part.membership).astype("U")
    if restrict_to is not None:
        if key_added == "leiden":
            key_added += "_R"
        labels = np.array(adata.obs[restrict_key].astype("U"), dtype=object)
        prefix = f"{'-'.join(restrict_categories)},"
        labels[restrict_indices] = [prefix + g for g in groups]
        groups = labels.astype("U")
    adata.obs[key_added] = pd.Categorical(
        values=groups, categories=sorted(np.unique(groups).tolist(), key=natural_key))
    adata.uns[key_added] = {
        "params": {"resolution": resolution, "random_state": random_state,
                   "n_iterations": n_iterations},
        "modularity": part.modularity,
    }
    return adata if copy else None


def _check_flavor(flavor, partition_type, directed) -> None:
    if flavor == "leidenalg":
        raise ArgumentError("flavor='leidenalg': korva.tl.leiden runs igraph's Leiden only; "
                            "pass flavor='igraph' (or leave it None), or call "
                            "scanpy.tl.leiden(adata, flavor='leidenalg') for leidenalg's")
    if flavor not in (None, "igraph"):
        raise ArgumentError(f"flavor must be either 'igraph' or 'leidenalg', but {flavor!r} "
                            "was passed")
    if directed:
        raise ArgumentError("Cannot use igraph’s leiden implementation with a directed graph.")
    if partition_type is not None:
        raise ArgumentError("Do not pass in partition_type argument when using igraph.")


def _graph(adata, obsp: str | None, neighbors_key: str | None):
    """The connectivities of ``obsp`` or of the ``neighbors_key`` entry, as scanpy
    finds them."""
    if obsp is not None and neighbors_key is not None:
        raise ArgumentError("You can't specify both obsp, neighbors_key. Please select only "
                            "one.")
    if obsp is not None:
        if obsp not in adata.obsp:
            have = ", ".join(map(repr, adata.obsp.keys())) or "none"
            raise ArgumentError(f"obsp={obsp!r} is not in adata.obsp (keys: {have})")
        return adata.obsp[obsp]
    key = "neighbors" if neighbors_key is None else neighbors_key
    if key not in adata.uns:
        raise ArgumentError(f"adata.uns has no {key!r}: compute the neighbourhood graph "
                            "first (scanpy.pp.neighbors), or pass adjacency= or obsp=")
    entry = adata.uns[key]
    conns = "connectivities" if key == "neighbors" else entry.get("connectivities_key")
    if conns in adata.obsp:
        return adata.obsp[conns]
    if "connectivities" in entry:   # written by old scanpy releases
        return entry["connectivities"]
    raise ArgumentError(f"adata.uns[{key!r}] names no connectivities in adata.obsp: run "
                        "scanpy.pp.neighbors first to compute a neighborhood graph")


def _check_adjacency(adjacency, n_obs: int) -> None:
    shape = getattr(adjacency, "shape", None)
    if shape is None or len(shape) != 2 or not hasattr(adjacency, "nonzero"):
        raise ArgumentError(f"adjacency is a {type(adjacency).__name__}; pass a SciPy sparse "
                            "or NumPy matrix of the cells' graph")
    if tuple(shape) != (n_obs, n_obs):
        raise ArgumentError(f"adjacency has shape {tuple(shape)}; the graph of "
                            f"{n_obs} cells is {n_obs} x {n_obs}")


def _restricted_cells(adata, key: str, categories) -> np.ndarray:
    """The cells of ``categories`` of the categorical ``adata.obs[key]``."""
    if key not in adata.obs.columns:
        raise ArgumentError(f"restrict_to names {key!r}, which is not a column of adata.obs")
    column = adata.obs[key]
    if not hasattr(column, "cat"):
        raise ArgumentError(f"restrict_to: adata.obs[{key!r}] must be categorical; convert "
                            "it with .astype('category')")
    if isinstance(categories, str) or len(categories) == 0:
        raise ArgumentError("restrict_to takes (key, [categories]): a list of category "
                            "names")
    if not isinstance(categories[0], str):
        raise ArgumentError("You need to use strings to label categories, e.g. '1' instead "
                            "of 1.")
    for c in categories:
        if c not in column.cat.categories:
            raise ArgumentError(f"{c!r} is not a valid category for {key!r}")
    return column.isin(categories).to_numpy()


def _edges(adjacency) -> tuple[np.ndarray, np.ndarray]:
    """(edges (m, 2) int64, weights float64): one edge per stored non-zero entry,
    in stored order, as scanpy lists them."""
    import scipy.sparse as sp

    if sp.issparse(adjacency):
        coo = adjacency.tocoo()                  # stored order, duplicates kept
        keep = coo.data != 0
        rows, cols = coo.row[keep], coo.col[keep]
        if coo.has_canonical_format or isinstance(adjacency, (sp.coo_matrix, sp.coo_array)):
            weights = coo.data[keep]
        else:
            # Entries stored twice: each edge weighs their sum, as indexing gives it.
            weights = np.asarray(adjacency.tocsr()[rows, cols]).ravel()
    else:
        adjacency = np.asarray(adjacency)
        rows, cols = np.nonzero(adjacency)
        weights = adjacency[rows, cols]
    edges = np.column_stack([rows, cols]).astype(np.int64, copy=False)
    return edges, np.asarray(weights, dtype=np.float64)


class _IgraphRandom:
    """igraph's random numbers from a NumPy ``RandomState``, drawn as scanpy draws
    them (so that both give the same clusters)."""

    def __init__(self, random_state):
        if random_state is None:
            self._rng = np.random.mtrand._rand
        elif isinstance(random_state, np.random.RandomState):
            self._rng = random_state
        elif isinstance(random_state, (int, np.integer)) and not isinstance(random_state,
                                                                            bool):
            self._rng = np.random.RandomState(random_state)
        else:
            raise ArgumentError(f"random_state={random_state!r} must be an int, a "
                                "numpy.random.RandomState or None")

    def getrandbits(self, k: int) -> int:
        return self._rng.tomaxint() & ((1 << k) - 1)

    def randint(self, a: int, b: int) -> int:
        return self._rng.randint(a, b + 1)

    def random(self) -> float:
        return self._rng.random()

    def gauss(self, mu: float, sigma: float) -> float:
        return self._rng.normal(mu, sigma)


_DIGITS = re.compile(r"(\d+)")


def natural_key(label: str) -> tuple:
    """Sort key of natural order ("2" before "10", "3" before "3,0" before "3,1"):
    runs of digits compare as numbers, the text between them as text."""
    parts = _DIGITS.split(label)
    return tuple(int(p) if i % 2 else p for i, p in enumerate(parts))
