"""Per-group summaries of AnnData or bare matrices, and results as tables (scanpy's
``get`` names)."""

from ._aggregate import FUNCS, aggregate
from ._rank_genes_groups_df import rank_genes_groups_df

__all__ = ["aggregate", "rank_genes_groups_df"]
