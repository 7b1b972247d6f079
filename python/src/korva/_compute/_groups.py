"""Cell groups for the API: integer codes and group names from a column of labels."""

from __future__ import annotations

import numpy as np

from .._errors import ArgumentError
from ._anndata import is_anndata

__all__ = ["group_codes", "pick_group"]


def group_codes(data, groupby, ncells: int, arg: str = "groupby"
                ) -> tuple[np.ndarray, list[str], str]:
    """(int32 code per cell, -1 for none; group names; label for messages).

    ``groupby`` is a column of ``adata.obs``, or, for a bare matrix, the labels
    themselves, one per cell. A categorical gives its categories; other labels
    (strings, numbers) are taken as ``pandas.Categorical(labels)`` takes them, as
    scanpy does: the sorted distinct labels are the groups, a missing label (NaN,
    None) is in none."""
    import pandas as pd

    if is_anndata(data) and isinstance(groupby, str):
        if groupby not in data.obs.columns:
            have = ", ".join(map(str, data.obs.columns)) or "none"
            raise ArgumentError(f"{arg}={groupby!r} is not a column of adata.obs "
                                f"(columns: {have})")
        col = data.obs[groupby]
        label = f"adata.obs[{groupby!r}]"
    elif isinstance(groupby, str):
        raise ArgumentError(f"{arg}={groupby!r} names a column, but the data is a bare "
                            f"matrix; pass an AnnData, or the labels of the cells (a "
                            f"pandas.Categorical, list or array of one label per cell) as "
                            f"{arg}")
    else:
        col = groupby
        label = arg
    if isinstance(col, pd.Series):
        col = col.array
    if not isinstance(col, pd.Categorical):
        col = _as_categorical(col, label)
    if len(col) != ncells:
        raise ArgumentError(f"{label} has {len(col)} labels for {ncells} cells; pass one "
                            "label per cell")
    names = [str(c) for c in col.categories]
    return np.ascontiguousarray(col.codes, dtype=np.int32), names, label


def _as_categorical(labels, label: str):
    import pandas as pd

    if np.ndim(labels) != 1:
        raise ArgumentError(f"{label} must hold one label per cell, not "
                            f"{type(labels).__name__} of shape {np.shape(labels)}")
    try:
        return pd.Categorical(labels)
    except (TypeError, ValueError) as e:
        raise ArgumentError(f"{label} cannot be grouped: {e}; pass labels of one type "
                            "(strings or numbers), or a pandas.Categorical") from None


def pick_group(names: list[str], group, arg: str) -> int:
    """Code of the group named ``group`` (a name; a category's own value is accepted)."""
    key = str(group)
    if key not in names:
        raise ArgumentError(f"{arg}={group!r} is not a group (groups: {', '.join(names)})")
    return names.index(key)
