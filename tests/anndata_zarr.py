"""anndata's on-disk layout of a sparse matrix, written for the tests: by
zarr-python with chosen codecs, chunks and shards (``write_sparse``), or by
anndata itself (``write_with_anndata``), and read back by anndata
(``anndata_reads``). Shared by the native reader's tests, the API's table of
array kinds and the command's tests."""

from __future__ import annotations

import warnings
from pathlib import Path

import anndata as ad
import numcodecs
import numpy as np
import scipy.sparse as sp
import zarr
from zarr.codecs import BloscCodec, GzipCodec, ZstdCodec

from sparse_data import random_csc


def matrix(ncells, ngenes, density, dtype, seed, fmt="csr"):
    data, indices, indptr, _ = random_csc(ncells, ngenes, density, dtype=dtype, seed=seed,
                                          unsorted=False)
    X = sp.csc_matrix((data, indices, indptr), shape=(ncells, ngenes))
    return X.tocsr() if fmt == "csr" else X


V3 = {
    "none": None,
    "zstd": ZstdCodec(level=3),
    "zstd-checksum": ZstdCodec(level=1, checksum=True),
    "gzip": GzipCodec(level=5),
    "blosc-lz4-shuffle": BloscCodec(cname="lz4", shuffle="shuffle"),
    "blosc-zstd-bitshuffle": BloscCodec(cname="zstd", shuffle="bitshuffle"),
    "blosc-zlib-noshuffle": BloscCodec(cname="zlib", shuffle="noshuffle"),
    "blosc-blosclz": BloscCodec(cname="blosclz", shuffle="shuffle"),
}
V2 = {
    "none": None,
    "zstd": numcodecs.Zstd(level=3),
    "gzip": numcodecs.GZip(level=5),
    "zlib": numcodecs.Zlib(level=5),
    "blosc-lz4-shuffle": numcodecs.Blosc(cname="lz4", shuffle=numcodecs.Blosc.SHUFFLE),
    "blosc-zstd-bitshuffle": numcodecs.Blosc(cname="zstd", shuffle=numcodecs.Blosc.BITSHUFFLE),
    "blosc-lz4-noshuffle": numcodecs.Blosc(cname="lz4", shuffle=numcodecs.Blosc.NOSHUFFLE),
}
CASES = ([(3, name, shards) for name in V3 for shards in (None, 39)]
         + [(2, name, None) for name in V2])


def write_sparse(path, X, zarr_format, codec="zstd", chunks=13, shards=None,
                 index_dtype=np.int32):
    """anndata's layout of a sparse group "X", written by zarr-python with the
    codec, chunk and shard sizes given."""
    g = zarr.open_group(str(path), mode="w", zarr_format=zarr_format)
    x = g.create_group("X")
    x.attrs.update({"encoding-type": f"{X.format}_matrix", "encoding-version": "0.1.0",
                    "shape": list(X.shape)})
    compressors = (V3 if zarr_format == 3 else V2)[codec]
    for name, arr in (("data", X.data), ("indices", X.indices.astype(index_dtype)),
                      ("indptr", X.indptr.astype(np.int64))):
        x.create_array(name, data=arr, chunks=(chunks,), shards=(shards,) if shards else None,
                       compressors=compressors, fill_value=0)
    return Path(path)


def write_with_anndata(a, path, zarr_format=None):
    """adata.write_zarr in the given format; notices about future defaults (the
    format setting, sharding) and older zarr's note on consolidated metadata in
    format 3 are not failures here."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*default", category=UserWarning)
        warnings.filterwarnings("ignore", message="Consolidated metadata")
        warnings.simplefilter("ignore", DeprecationWarning)
        if zarr_format is None:
            a.write_zarr(path)
        else:
            with ad.settings.override(zarr_write_format=zarr_format):
                a.write_zarr(path)


def anndata_reads(path):
    return ad.io.read_elem(zarr.open_group(str(path), mode="r")["X"])
