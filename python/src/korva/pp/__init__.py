"""Preprocessing on AnnData or bare matrices (scanpy's ``pp`` names)."""

from .._compute._transform import NormalizeLog1p
from ._filter import filter_cells, filter_genes
from ._highly_variable_genes import highly_variable_genes
from ._normalize import log1p, normalize_total
from ._neighbors import neighbors
from ._pca import pca
from ._qc import calculate_qc_metrics

__all__ = ["filter_cells", "filter_genes", "highly_variable_genes", "calculate_qc_metrics",
           "normalize_total", "log1p", "NormalizeLog1p", "pca", "neighbors"]
