"""Preprocessing on AnnData or bare matrices (scanpy's ``pp`` names)."""

from ._highly_variable_genes import highly_variable_genes

__all__ = ["highly_variable_genes"]
