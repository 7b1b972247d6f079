from ._ondisk import ZarrCSCMatrix, ZarrCSRMatrix, open_zarr_matrix, read_zarr
