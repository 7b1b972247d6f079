"""What the API computes on, private to korva: the matrix a user names (an
AnnData's ``X``, layer or ``raw``, or a bare matrix) dispatched on its type to the
kernels of its kind, the groups of cells, and the one rule for counts.

- :func:`resolve` / :func:`as_matrix`: a :class:`Matrix` of the right kind
  (``functools.singledispatch`` on the matrix's type);
- :func:`col_mean_var`, :func:`col_sum_by_group`, :func:`rows_csr`: the statistics,
  on a bare matrix or a resolved :class:`Matrix`;
- :func:`apply_transform`: the ``transform=`` option, as the matrix to compute on;
- :func:`require_counts`: values of which log1p is taken must be counts;
  :func:`warn_raw_counts`: scanpy's message when counts reach a function that
  expects log-normalised values;
- :func:`group_codes`, :func:`pick_group`, :func:`gene_labels`: groups and names.
"""

from __future__ import annotations

import numpy as np

from ._anndata import gene_labels, is_anndata, resolve
from ._counts import TRANSFORM_OPTION, require_counts, smallest_stored, warn_raw_counts
from ._groups import group_codes, pick_group
from ._kinds import Block, Matrix, as_matrix
from ._transform import apply_transform

__all__ = ["Matrix", "Block", "as_matrix", "apply_transform", "resolve", "is_anndata", "col_mean_var",
           "col_sum_by_group", "rank_sums", "rows_csr", "require_counts", "smallest_stored",
           "group_codes", "pick_group", "gene_labels", "TRANSFORM_OPTION",
           "warn_raw_counts"]


def col_mean_var(X, *, lognorm: bool = False, n_threads: int = 0, progress: bool = False):
    """Per-gene (mean, variance with divisor n - 1, stored entries) of any matrix
    kind; see :meth:`Matrix.col_mean_var`."""
    return as_matrix(X).col_mean_var(lognorm=lognorm, n_threads=n_threads,
                                     progress=progress)


def col_sum_by_group(X, codes: np.ndarray, ngroups: int, *, lognorm: bool = False,
                     n_threads: int = 0, progress: bool = False, sumsq: bool = True):
    """Per-group, per-gene (sum, sum of squares, stored entries) of any matrix kind;
    see :meth:`Matrix.col_sum_by_group`."""
    return as_matrix(X).col_sum_by_group(codes, ngroups, lognorm=lognorm,
                                         n_threads=n_threads, progress=progress,
                                         sumsq=sumsq)


def rank_sums(X, codes: np.ndarray, ngroups: int, *, reference: int | None = None,
              genes: np.ndarray | None = None, nnz_per_gene: np.ndarray | None = None,
              n_threads: int = 0, progress=False):
    """Per-group rank sums and tie terms of any matrix kind (the Wilcoxon rank-sum
    statistics); see :meth:`Matrix.rank_sums`."""
    return as_matrix(X).rank_sums(codes, ngroups, reference=reference, genes=genes,
                                  nnz_per_gene=nnz_per_gene, n_threads=n_threads,
                                  progress=progress)


def rows_csr(X, rows: np.ndarray):
    """The CSR arrays of the cells ``rows`` (ascending) of any matrix kind; see
    :meth:`Matrix.rows_csr`."""
    return as_matrix(X).rows_csr(rows)
