"""
Native statistics of cell-major matrices in memory and of sparse matrices on disk.

Flags come in one order: lognorm=False, then n_threads=0 (0: OpenMP's current
default team size). Results are the same bits for every thread count.

In memory, CSR or dense C order, read in place: each function computes what its
CSC counterpart in korva._accel computes (col_mean_var, col_sum_by_group) on the
same matrix, with nrows = len(indptr) - 1 (or X.shape[0]). How close to the CSC
functions on X.tocsc():
- csr_col_sum_by_group, and the counts: bit-identical (every column's values are
  added in row order, the CSC storage order);
- csr_col_mean_var: bit-identical when nnz + nrows < max(2**18, 16 * ncols);
  larger matrices are read in row tiles merged pairwise, and differ by rounding
  only (tested: within 1e-12 relative).
A dense X gives exactly the results of the CSR matrix of its nonzero elements
(nnz and n_expr count nonzero elements).

indices and indptr are read in place when both are int32 or both int64. Rows may
be unsorted (sorted rows are read faster). Group codes outside 0..ngroups-1 put a
cell in no group. A malformed matrix raises RuntimeError and nothing is returned.

csr_col_sum_by_group and dense_col_sum_by_group with sumsq=False skip the sums of
squares (None in their place); the sums and counts are the same bits. With
check_counts=True the same pass tests every stored value (data[:indptr[-1]], or
every element of X) and raises ValueError after it if one is negative or NaN.

csr_rank_sums, csc_rank_sums and dense_rank_sums give the rank sums and tie terms of
the Wilcoxon rank-sum test per group and gene, each group against the rest or
against a reference group: exact, the same bits for each layout of one matrix.

csr_qc_cells and dense_qc_cells give per-cell sums (quality control, row totals);
csr_scale_rows and dense_scale_rows divide each row's values in place.

csr_gram and csc_gram add the Gram matrix and column sums of selected genes to
arrays of the caller's; csr_project and csc_project project the cells onto
loading vectors (principal components).

csr_col_stats, csc_col_stats and dense_col_stats give per-group, per-gene sums
and squared deviations of a function of the values (expm1, clipped values).

csr_subset_columns and csr_subset_rows copy the kept columns or rows of a CSR (or
CSC) matrix into new arrays, SciPy's subset byte for byte.

umap_layout lays out a weighted graph as UMAP does, the same bits for every
thread count.

overdispersion is korva._accel.overdispersion over n_threads threads: the same
checks, errors and bits for every thread count.

On disk: ZarrSparse opens an anndata sparse matrix (CSR or CSC) in a Zarr store
and streams it through the gene statistics in blocks, never loading it whole;
read_array reads one whole 1-D array. A damaged or unsupported store raises
ZarrError (a ValueError).
"""
from __future__ import annotations
import numpy
import numpy.typing
import typing
__all__: list[str] = ['ZarrError', 'ZarrSparse', 'csc_col_stats', 'csc_gram', 'csc_project', 'csc_rank_sums', 'csc_row_sums', 'csr_col_mean_var', 'csr_col_stats', 'csr_col_sum_by_group', 'csr_gram', 'csr_project', 'csr_qc_cells', 'csr_rank_sums', 'csr_scale_rows', 'csr_subset_columns', 'csr_subset_rows', 'dense_col_mean_var', 'dense_col_stats', 'dense_col_sum_by_group', 'dense_qc_cells', 'dense_rank_sums', 'dense_scale_rows', 'overdispersion', 'read_array', 'umap_layout']
class ZarrError(ValueError):
    pass
class ZarrSparse:
    def __init__(self, root: str, group: str = 'X') -> None:
        ...
    def gene_stats(self, codes: numpy.ndarray, ngroups: typing.SupportsInt | typing.SupportsIndex, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0, block_nnz: typing.SupportsInt | typing.SupportsIndex = 4194304, progress: typing.Any = None) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], int, float]:
        ...
    def mean_var(self, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0, block_nnz: typing.SupportsInt | typing.SupportsIndex = 4194304, progress: typing.Any = None) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64], int, float]:
        ...
    def rank_sums(self, codes: numpy.ndarray, ngroups: typing.SupportsInt | typing.SupportsIndex, reference: typing.SupportsInt | typing.SupportsIndex = -1, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0, max_bytes: typing.SupportsInt | typing.SupportsIndex = 1073741824, block_nnz: typing.SupportsInt | typing.SupportsIndex = 4194304, progress: typing.Any = None) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64], int, int]:
        ...
    def read_block(self, begin: typing.SupportsInt | typing.SupportsIndex, end: typing.SupportsInt | typing.SupportsIndex) -> tuple[numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64]]:
        ...
    def scan(self, n_threads: typing.SupportsInt | typing.SupportsIndex = 0, block_nnz: typing.SupportsInt | typing.SupportsIndex = 4194304) -> tuple[int, int]:
        ...
    def sum_by_group(self, codes: numpy.ndarray, ngroups: typing.SupportsInt | typing.SupportsIndex, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0, block_nnz: typing.SupportsInt | typing.SupportsIndex = 4194304, progress: typing.Any = None) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], int, float]:
        ...
    @property
    def dtype(self) -> str:
        ...
    @property
    def format(self) -> str:
        ...
    @property
    def nnz(self) -> int:
        ...
    @property
    def shape(self) -> tuple[int, int]:
        ...
def csc_col_stats(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, nrows: typing.SupportsInt | typing.SupportsIndex, group_of_cell: typing.Any, ngroups: typing.SupportsInt | typing.SupportsIndex, fn: str = 'identity', scale: typing.SupportsFloat | typing.SupportsIndex = 1.0, bound: typing.Any = None, centre: typing.Any = None, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0, check_integral: bool = False, sqdev: bool = True) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64] | None, numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64], bool]:
    """
    csr_col_stats of a CSC block (genes over every cell), ncols = len(indptr) - 1;
    each gene's values are added in storage order.
    """
def csc_gram(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, nrows: typing.SupportsInt | typing.SupportsIndex, genes: numpy.ndarray, gram: numpy.ndarray, sums: numpy.ndarray, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> None:
    """
    csr_gram of a CSC (gene-major) matrix, ncols = len(indptr) - 1: the same bits as
    csr_gram of the same matrix in CSR. The row indices of the columns genes must
    be sorted.
    """
def csc_project(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, nrows: typing.SupportsInt | typing.SupportsIndex, genes: numpy.ndarray, vectors: numpy.ndarray, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> numpy.typing.NDArray[numpy.float64]:
    """
    csr_project of a CSC matrix (sorted row indices in the columns genes): the same
    bits as csr_project of the same matrix in CSR.
    """
def csc_rank_sums(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, nrows: typing.SupportsInt | typing.SupportsIndex, group_of_cell: numpy.ndarray, ngroups: typing.SupportsInt | typing.SupportsIndex, reference: typing.SupportsInt | typing.SupportsIndex = -1, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64]]:
    """
    Rank sums of a CSC (gene-major) matrix, read in place; ngenes = len(indptr) - 1.
    Rows may be unsorted within a column.
    
    Sums of mid-ranks per group and gene: the statistics of the Wilcoxon rank-sum
    (Mann-Whitney U) test, as scanpy's rank_genes_groups(method="wilcoxon") forms them.
    
    Returns (rank_sum, tie_sum, n_ranked):
    - rank_sum: float64 (ngroups, ngenes), the sum of the ranks of group g's cells in
      gene j's ranking (ranks from 1, tied values get the mean of their ranks);
    - tie_sum: float64, the sum over runs of t tied values of t**3 - t in the same
      ranking: (ngenes,) with reference=-1, (ngroups, ngenes) with a reference;
    - n_ranked: int64 (ngroups,), the cells in group g's ranking.
    
    reference=-1: each group against the rest. Every cell is ranked once per gene,
    cells of no group (a code outside 0..ngroups-1) too: they belong to every
    group's rest. n_ranked[g] = nrows.
    reference=r (0..ngroups-1): each group g != r against group r. The cells of g
    and r (only) are ranked together; n_ranked[g] = |g| + |r|. Row r of rank_sum
    and tie_sum, and n_ranked[r], are 0. Cells of no group are not read.
    
    Values are ranked as given (any sign), or their log1p with lognorm=True. Cells
    without a stored entry have the value 0 and tie with stored zeros (and -0.0).
    Several entries of one cell are summed first, as SciPy does. A NaN in a ranked
    cell raises ValueError (with lognorm, a value below -1 too).
    
    The sums are formed exactly in integers: the same bits for every thread count
    and every layout of the same matrix (CSC, CSR, dense); a rank sum is exact
    while twice it is below 2**53. At most 2**32 - 1 cells.
    """
def csc_row_sums(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, nrows: typing.SupportsInt | typing.SupportsIndex, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> numpy.typing.NDArray[numpy.float64]:
    """
    Each row's total of a CSC (gene-major) matrix read in place, float64 (nrows,):
    the stored values added in storage order, np.bincount(indices, weights=data)'s
    sum without its copies. The same bits for every n_threads.
    """
def csr_col_mean_var(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, ncols: typing.SupportsInt | typing.SupportsIndex, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64]]:
    ...
def csr_col_stats(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, ncols: typing.SupportsInt | typing.SupportsIndex, group_of_cell: typing.Any, ngroups: typing.SupportsInt | typing.SupportsIndex, fn: str = 'identity', scale: typing.SupportsFloat | typing.SupportsIndex = 1.0, bound: typing.Any = None, centre: typing.Any = None, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0, check_integral: bool = False, sqdev: bool = True) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64] | None, numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64], bool]:
    """
    Per-group, per-gene statistics of f(value) over the cells of a CSR block, read in
    place. Returns (sum, sqdev, sumsq, stored, positive, integral): (ngroups, ncols)
    arrays of the sum of f, the sum of squared deviations of f about each group's
    mean (about centre[group, gene] when given), the sum of f^2, the stored entries
    and those with f > 0; integral: every value read is a non-negative whole number
    (True unless check_integral). Cells without an entry hold f(0) = 0.
    The value read is log1p(v) with lognorm, else v (as float64); then f is
    'identity' (v), 'expm1' (expm1(v * scale)), 'clip' (min(v, bound[group, gene]))
    or 'drop_above' (0 where v > bound[group, gene], else v).
    group_of_cell: one code per cell; a code outside 0..ngroups-1 puts the cell in no
    group. With sqdev=False the squared deviations are skipped (None in their
    place; one pass instead of two); the other results are the same bits.
    The same bits for every n_threads.
    """
def csr_col_sum_by_group(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, ncols: typing.SupportsInt | typing.SupportsIndex, group_of_cell: numpy.ndarray, ngroups: typing.SupportsInt | typing.SupportsIndex, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0, sumsq: bool = True, check_counts: bool = False) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64] | None, numpy.typing.NDArray[numpy.float64]]:
    ...
def csr_gram(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, ncols: typing.SupportsInt | typing.SupportsIndex, genes: numpy.ndarray, gram: numpy.ndarray, sums: numpy.ndarray, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> None:
    """
    Adds the Gram matrix of the columns genes of a CSR (cell-major) matrix to gram,
    and their column sums to sums, in place; nrows = len(indptr) - 1.
    genes: increasing, each in 0..ncols-1; gram: float64 (len(genes), len(genes)),
    C order, writeable, of which only the upper triangle (a <= b) is added to;
    sums: float64 (len(genes),). Values are multiplied and added in float64, each
    element cell after cell in row order (a row's repeated columns added first):
    the same bits for every n_threads, and for the rows given in one call or in
    consecutive calls.
    """
def csr_project(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, ncols: typing.SupportsInt | typing.SupportsIndex, genes: numpy.ndarray, vectors: numpy.ndarray, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> numpy.typing.NDArray[numpy.float64]:
    """
    X[:, genes] @ vectors of a CSR matrix, float64 (nrows, ncomp); vectors: (len(genes),
    ncomp). Each cell's entries are added in increasing gene order: the same bits
    for every n_threads.
    """
def csr_qc_cells(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, ncols: typing.SupportsInt | typing.SupportsIndex, percent_top: numpy.ndarray, qc_masks: numpy.ndarray, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
    """
    Per-cell sums of a CSR (cell-major) matrix, read in place; nrows = len(indptr) - 1.
    Returns (nnz, total, top, qc_totals): the stored values that are not 0 (NaN
    counts), the total, top[:, j] the sum of the percent_top[j] largest values of
    the cell's ncols (implicit zeros rank above negative values, NaN above all),
    and qc_totals[q] the total over the genes where qc_masks[q] is true.
    percent_top: ascending, each in 1..ncols; qc_masks: (masks, ncols) booleans.
    The values are added as float64, totals one by one in stored order (the same
    bits as scanpy's CSR row sums). indices are read, and checked, only for the
    masks. The same bits for every n_threads.
    """
def csr_rank_sums(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, ncols: typing.SupportsInt | typing.SupportsIndex, group_of_cell: numpy.ndarray, ngroups: typing.SupportsInt | typing.SupportsIndex, reference: typing.SupportsInt | typing.SupportsIndex = -1, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64]]:
    """
    Rank sums of a CSR (cell-major) matrix, read in place; nrows = len(indptr) - 1.
    Columns may be unsorted within a row (sorted rows are read faster).
    
    Sums of mid-ranks per group and gene: the statistics of the Wilcoxon rank-sum
    (Mann-Whitney U) test, as scanpy's rank_genes_groups(method="wilcoxon") forms them.
    
    Returns (rank_sum, tie_sum, n_ranked):
    - rank_sum: float64 (ngroups, ngenes), the sum of the ranks of group g's cells in
      gene j's ranking (ranks from 1, tied values get the mean of their ranks);
    - tie_sum: float64, the sum over runs of t tied values of t**3 - t in the same
      ranking: (ngenes,) with reference=-1, (ngroups, ngenes) with a reference;
    - n_ranked: int64 (ngroups,), the cells in group g's ranking.
    
    reference=-1: each group against the rest. Every cell is ranked once per gene,
    cells of no group (a code outside 0..ngroups-1) too: they belong to every
    group's rest. n_ranked[g] = nrows.
    reference=r (0..ngroups-1): each group g != r against group r. The cells of g
    and r (only) are ranked together; n_ranked[g] = |g| + |r|. Row r of rank_sum
    and tie_sum, and n_ranked[r], are 0. Cells of no group are not read.
    
    Values are ranked as given (any sign), or their log1p with lognorm=True. Cells
    without a stored entry have the value 0 and tie with stored zeros (and -0.0).
    Several entries of one cell are summed first, as SciPy does. A NaN in a ranked
    cell raises ValueError (with lognorm, a value below -1 too).
    
    The sums are formed exactly in integers: the same bits for every thread count
    and every layout of the same matrix (CSC, CSR, dense); a rank sum is exact
    while twice it is below 2**53. At most 2**32 - 1 cells.
    """
def csr_scale_rows(data: numpy.ndarray, indptr: numpy.ndarray, divisor: numpy.ndarray, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> None:
    """
    data[k] /= divisor[i] for each stored value k of row i, in place on data
    (float32 or float64, C order, writeable; never copied). divisor: one value per
    row, of data's dtype: the division is NumPy's of two arrays of that dtype.
    """
def csr_subset_columns(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, keep: numpy.ndarray, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> tuple[numpy.typing.NDArray[typing.Any], numpy.typing.NDArray[numpy.int32] | numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int32] | numpy.typing.NDArray[numpy.int64]]:
    """
    The columns j of a CSR matrix with keep[j] (len(keep) = ncols), as new arrays
    (data, indices, indptr): SciPy's X[:, keep] (with its index dtype), the same
    bytes. Each row's kept entries stay in stored order (unsorted rows, explicit
    zeros and duplicates as they are); kept column j becomes the number of kept
    columns before it. data keeps its dtype (booleans or numbers of 1 to 16
    bytes); indices and indptr are both int32 when both are int32, else int64.
    On a CSC matrix's arrays it keeps the rows. The same bits for every n_threads.
    """
def csr_subset_rows(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, keep: numpy.ndarray, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> tuple[numpy.typing.NDArray[typing.Any], numpy.typing.NDArray[numpy.int32] | numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int32] | numpy.typing.NDArray[numpy.int64]]:
    """
    The rows r of a CSR matrix with keep[r] (len(keep) = len(indptr) - 1), as new
    arrays (data, indices, indptr): SciPy's X[keep], the same bytes, each row's
    entries copied as stored. Dtypes as csr_subset_columns; indices are copied,
    not read. On a CSC matrix's arrays it keeps the columns. The same bits for
    every n_threads.
    """
def dense_col_mean_var(X: numpy.ndarray, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64]]:
    ...
def dense_col_stats(X: numpy.ndarray, group_of_cell: typing.Any, ngroups: typing.SupportsInt | typing.SupportsIndex, fn: str = 'identity', scale: typing.SupportsFloat | typing.SupportsIndex = 1.0, bound: typing.Any = None, centre: typing.Any = None, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0, check_integral: bool = False, sqdev: bool = True) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64] | None, numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64], bool]:
    """
    csr_col_stats of a dense (cells, genes) block (copied to C order when it is not):
    every element is a stored value.
    """
def dense_col_sum_by_group(X: numpy.ndarray, group_of_cell: numpy.ndarray, ngroups: typing.SupportsInt | typing.SupportsIndex, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0, sumsq: bool = True, check_counts: bool = False) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64] | None, numpy.typing.NDArray[numpy.float64]]:
    ...
def dense_qc_cells(X: numpy.ndarray, percent_top: numpy.ndarray, qc_masks: numpy.ndarray, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
    """
    csr_qc_cells of a dense (cells, genes) matrix (copied to C order when it is
    not): every element is a value of the cell, in column order.
    """
def dense_rank_sums(X: numpy.ndarray, group_of_cell: numpy.ndarray, ngroups: typing.SupportsInt | typing.SupportsIndex, reference: typing.SupportsInt | typing.SupportsIndex = -1, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64]]:
    """
    Rank sums of a dense (cells, genes) matrix (copied to C order when it is not).
    
    Sums of mid-ranks per group and gene: the statistics of the Wilcoxon rank-sum
    (Mann-Whitney U) test, as scanpy's rank_genes_groups(method="wilcoxon") forms them.
    
    Returns (rank_sum, tie_sum, n_ranked):
    - rank_sum: float64 (ngroups, ngenes), the sum of the ranks of group g's cells in
      gene j's ranking (ranks from 1, tied values get the mean of their ranks);
    - tie_sum: float64, the sum over runs of t tied values of t**3 - t in the same
      ranking: (ngenes,) with reference=-1, (ngroups, ngenes) with a reference;
    - n_ranked: int64 (ngroups,), the cells in group g's ranking.
    
    reference=-1: each group against the rest. Every cell is ranked once per gene,
    cells of no group (a code outside 0..ngroups-1) too: they belong to every
    group's rest. n_ranked[g] = nrows.
    reference=r (0..ngroups-1): each group g != r against group r. The cells of g
    and r (only) are ranked together; n_ranked[g] = |g| + |r|. Row r of rank_sum
    and tie_sum, and n_ranked[r], are 0. Cells of no group are not read.
    
    Values are ranked as given (any sign), or their log1p with lognorm=True. Cells
    without a stored entry have the value 0 and tie with stored zeros (and -0.0).
    Several entries of one cell are summed first, as SciPy does. A NaN in a ranked
    cell raises ValueError (with lognorm, a value below -1 too).
    
    The sums are formed exactly in integers: the same bits for every thread count
    and every layout of the same matrix (CSC, CSR, dense); a rank sum is exact
    while twice it is below 2**53. At most 2**32 - 1 cells.
    """
def dense_scale_rows(X: numpy.ndarray, divisor: numpy.ndarray, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> None:
    """
    csr_scale_rows of a dense (cells, genes) matrix, in place on X (C order).
    """
def overdispersion(mean: numpy.ndarray, var: numpy.ndarray, nobs: numpy.ndarray, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> numpy.typing.NDArray[numpy.float64]:
    ...
def read_array(root: str, path: str) -> numpy.ndarray:
    ...
def umap_layout(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, embedding: numpy.ndarray, n_epochs: typing.SupportsInt | typing.SupportsIndex, a: typing.SupportsFloat | typing.SupportsIndex, b: typing.SupportsFloat | typing.SupportsIndex, gamma: typing.SupportsFloat | typing.SupportsIndex, initial_alpha: typing.SupportsFloat | typing.SupportsIndex, negative_sample_rate: typing.SupportsFloat | typing.SupportsIndex, seed: typing.SupportsInt | typing.SupportsIndex, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> numpy.typing.NDArray[numpy.float32]:
    """
    The UMAP layout (umap-learn's optimiser) of a weighted graph from a starting
    embedding (n, dim), returned as a new float32 array. The graph is CSR over the n
    vertices (data: the edges' weights; a symmetric graph, as the fuzzy union is);
    an edge is sampled every max(data) / weight epochs (never when its weight is not
    positive). Deterministic for a seed: the same bits for every n_threads.
    """
