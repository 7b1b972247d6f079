"""anndata's .h5ad file."""

from __future__ import annotations

import os
from pathlib import Path
from typing import TYPE_CHECKING

from ._files import InputError, check_file, first_line

if TYPE_CHECKING:
    from anndata import AnnData


def read_h5ad(path: str | os.PathLike) -> "AnnData":
    """An .h5ad file, read whole by :func:`anndata.read_h5ad`.

    Raises :class:`InputError` for a path that is missing or a folder, and for
    a file anndata cannot read (the message carries anndata's reason).
    """
    path = Path(path)
    check_file(path, "an .h5ad file")
    try:
        import anndata
    except ImportError:
        raise InputError("reading .h5ad files needs the anndata package "
                         "(pip install 'korva[h5ad]')") from None
    try:
        return anndata.read_h5ad(path)
    except Exception as e:  # h5py and anndata raise many kinds
        raise InputError(f"cannot read {path} as an .h5ad file: {first_line(e)}") from None
