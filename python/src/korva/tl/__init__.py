"""Tools on AnnData or bare matrices (scanpy's ``tl`` names): Leiden clusters of the
neighbourhood graph, markers per group, one group against another on a subsample,
the order in which a viewer draws cells."""

from ._leiden import leiden
from ._rank_genes_groups import rank_genes_groups
from ._rank_two_groups import rank_two_groups
from ._ranking import SCORE_CAP
from ._umap import umap
from ._viewer_order import viewer_order

__all__ = ["leiden", "rank_genes_groups", "rank_two_groups", "viewer_order", "umap"]
