"""markers_one_vs_rest against the vectorised NumPy route a user would write.

The kernel is serial, so it is timed with one thread only. As in every
comparison (common.compare), ours and the peer's calls alternate, one of each per
round: a burst of load from elsewhere on the machine then hits both sides alike.
"""

from __future__ import annotations

import numpy as np

from common import compare, shared_groups, shared_matrix, size_text
from korva import _accel


def group_summaries(smoke: bool):
    """Per-group sums and stored-entry counts of log1p counts of the shared data set."""
    X = shared_matrix(smoke)
    codes, _ = shared_groups(smoke)
    ngroups = int(codes.max()) + 1
    S, _, NE = _accel.col_sum_by_group(X.data, X.indptr, X.indices, *X.shape, codes, ngroups,
                                       lognorm=True)
    return S, NE, np.bincount(codes, minlength=ngroups).astype(np.int64), X.shape[0]


# The timed peer route, vectorised as a user would write it (the tests'
# reference is tests/references.py:dense_markers).
def numpy_markers(S, NE, nper, ncells):
    """Vectorised NumPy: rest = grand total minus the group; group-major results."""
    grand = S.sum(axis=0)
    ng1 = np.maximum(1.0, nper.astype(np.float64))[:, None]
    nr = np.maximum(1.0, ncells - nper.astype(np.float64))[:, None]
    d = S / ng1 - (grand - S) / nr
    p = np.clip(np.exp(-np.abs(np.sqrt(1.0 + NE) * d)), 1e-12, 1.0)
    return d, p


def run(smoke: bool = False):
    S, NE, nper, ncells = group_summaries(smoke)
    ngroups, ngenes = S.shape
    # Milliseconds a call: many rounds for a stable median.
    return [compare("markers_one_vs_rest", f"{ngroups} groups, from group sums",
                    lambda t: _accel.markers_one_vs_rest(S, NE, nper, ncells),
                    "numpy (group-major)", lambda: numpy_markers(S, NE, nper, ncells),
                    threads=(1,), repeat=1 if smoke else 21,
                    size=size_text(shared_matrix(smoke).shape))]
