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
__all__: list[str] = ['ZarrError', 'ZarrSparse', 'csr_col_mean_var', 'csr_col_sum_by_group', 'dense_col_mean_var', 'dense_col_sum_by_group', 'overdispersion', 'read_array']
class ZarrError(ValueError):
    pass
class ZarrSparse:
    def __init__(self, root: str, group: str = 'X') -> None:
        ...
    def gene_stats(self, codes: numpy.ndarray, ngroups: typing.SupportsInt | typing.SupportsIndex, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0, block_nnz: typing.SupportsInt | typing.SupportsIndex = 4194304, progress: typing.Any = None) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], int, float]:
        ...
    def mean_var(self, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0, block_nnz: typing.SupportsInt | typing.SupportsIndex = 4194304, progress: typing.Any = None) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64], int, float]:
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
def csr_col_mean_var(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, ncols: typing.SupportsInt | typing.SupportsIndex, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64]]:
    ...
def csr_col_sum_by_group(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, ncols: typing.SupportsInt | typing.SupportsIndex, group_of_cell: numpy.ndarray, ngroups: typing.SupportsInt | typing.SupportsIndex, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0, sumsq: bool = True, check_counts: bool = False) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64] | None, numpy.typing.NDArray[numpy.float64]]:
    ...
def dense_col_mean_var(X: numpy.ndarray, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64]]:
    ...
def dense_col_sum_by_group(X: numpy.ndarray, group_of_cell: numpy.ndarray, ngroups: typing.SupportsInt | typing.SupportsIndex, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0, sumsq: bool = True, check_counts: bool = False) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64] | None, numpy.typing.NDArray[numpy.float64]]:
    ...
def overdispersion(mean: numpy.ndarray, var: numpy.ndarray, nobs: numpy.ndarray, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> numpy.typing.NDArray[numpy.float64]:
    ...
def read_array(root: str, path: str) -> numpy.ndarray:
    ...
