"""
anndata sparse matrices in Zarr stores, streamed through the gene statistics
"""
from __future__ import annotations
import numpy
import numpy.typing
import typing
__all__: list[str] = ['ZarrError', 'ZarrSparse', 'read_array']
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
def read_array(root: str, path: str) -> numpy.ndarray:
    ...
