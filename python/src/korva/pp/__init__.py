"""Preprocessing on AnnData or bare matrices (scanpy's ``pp`` names)."""

from .._compute._transform import NormalizeLog1p
from ._highly_variable_genes import highly_variable_genes

__all__ = ["highly_variable_genes", "NormalizeLog1p"]
