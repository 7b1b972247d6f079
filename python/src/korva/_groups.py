"""Cell groups for the API: integer codes and names from a categorical column."""

from __future__ import annotations

import numpy as np

from ._matrix import ArgumentError, is_anndata


def group_codes(data, groupby, ncells: int, arg: str = "groupby"
                ) -> tuple[np.ndarray, list[str], str]:
    """(int32 code per cell, -1 for none; category names; label for messages).

    ``groupby`` is a column of ``adata.obs`` holding a categorical, or, for a bare
    matrix, a pandas Categorical (or categorical Series) of one label per cell."""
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
                            f"matrix; pass an AnnData, or a pandas.Categorical of one label "
                            f"per cell as {arg}")
    else:
        col = groupby
        label = arg
    if isinstance(col, pd.Series):
        col = col.array
    if not isinstance(col, pd.Categorical):
        kind = getattr(col, "dtype", type(col).__name__)
        fix = (f"adata.obs[{groupby!r}] = adata.obs[{groupby!r}].astype('category')"
               if isinstance(groupby, str) else "pandas.Categorical(labels)")
        raise ArgumentError(f"{label} must be categorical, not {kind}: codes of another "
                            f"type have no group names; convert it with {fix}")
    if len(col) != ncells:
        raise ArgumentError(f"{label} has {len(col)} labels for {ncells} cells; pass one "
                            "label per cell")
    names = [str(c) for c in col.categories]
    return np.ascontiguousarray(col.codes, dtype=np.int32), names, label


def pick_group(names: list[str], group, arg: str) -> int:
    """Code of the group named ``group`` (a name; a category's own value is accepted)."""
    key = str(group)
    if key not in names:
        raise ArgumentError(f"{arg}={group!r} is not a group (groups: {', '.join(names)})")
    return names.index(key)
