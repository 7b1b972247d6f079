"""Per-group summaries of AnnData or bare matrices (scanpy's ``get`` names)."""

from ._aggregate import FUNCS, aggregate

__all__ = ["aggregate"]
