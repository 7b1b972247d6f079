"""anndata's .h5ad file."""

from __future__ import annotations

import os
from pathlib import Path
from typing import TYPE_CHECKING, Literal, Sequence

from ._files import InputError, check_file, first_line

if TYPE_CHECKING:
    from anndata import AnnData


def read_h5ad(filename: str | os.PathLike, backed: Literal["r", "r+"] | bool | None = None,
              *, as_sparse: Sequence[str] = (), as_sparse_fmt: type | None = None,
              chunk_size: int = 6000) -> "AnnData":
    """An .h5ad file, read by :func:`anndata.read_h5ad` (scanpy's ``read_h5ad``),
    whose arguments it takes: ``backed`` leaves ``X`` in the file (anndata's
    backed mode; korva's statistics do not read such a matrix: load it with
    ``adata.to_memory()``); ``as_sparse`` names dense elements read as sparse
    matrices of ``as_sparse_fmt`` (None: anndata's default, CSR) in chunks of
    ``chunk_size`` rows.

    Raises :class:`InputError` for a path that is missing or a folder, and for
    a file anndata cannot read (the message carries anndata's reason).
    """
    path = Path(filename)
    check_file(path, "an .h5ad file")
    try:
        import anndata
    except ImportError:
        raise InputError("reading .h5ad files needs the anndata package "
                         "(pip install 'korva[h5ad]')") from None
    options = {} if as_sparse_fmt is None else {"as_sparse_fmt": as_sparse_fmt}
    try:
        return anndata.read_h5ad(path, backed=backed, as_sparse=as_sparse,
                                 chunk_size=chunk_size, **options)
    except Exception as e:  # h5py and anndata raise many kinds
        raise InputError(f"cannot read {path} as an .h5ad file: {first_line(e)}") from None
