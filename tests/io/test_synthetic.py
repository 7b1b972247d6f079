"""korva.datasets.synthetic: negative-binomial counts with planted groups, markers
and overdispersed genes, as an AnnData that records what was planted."""

from __future__ import annotations

import hashlib

import numpy as np
import pytest
import scipy.sparse as sp
from numpy.testing import assert_array_equal

from korva._errors import ArgumentError
from korva.datasets import _synthetic, synthetic

SMALL = dict(ncells=3_000, ngenes=1_500, ngroups=5, markers_per_group=12, n_overdispersed=40,
             seed=3)


@pytest.fixture(scope="module")
def small():
    return synthetic(**SMALL)


@pytest.mark.parametrize("mu, size", [(0.05, 2.0), (1.0, 2.0), (6.0, 0.05), (25.0, 2.0)])
def test_generated_counts_are_negative_binomial(mu, size):
    """Stored positions (Bernoulli at P(count > 0)) and zero-truncated values make
    the same distribution as NumPy's negative binomial draws."""
    rng = np.random.default_rng(11)
    n = 400_000
    q = np.array([mu / (mu + size)])
    p_nz = -np.expm1(size * np.log1p(-q))
    seg, pos = _synthetic._bernoulli_positions(n, p_nz, rng)
    assert np.all(seg == 0) and np.all(np.diff(pos) > 0) and pos.min() >= 0 and pos.max() < n
    vals = _synthetic._zero_truncated_nb(np.zeros(pos.size, np.int64), q, np.array([size]), rng)
    assert vals.min() >= 1 and np.all(vals == np.round(vals))
    x = np.zeros(n)
    x[pos] = vals
    ref = rng.negative_binomial(size, 1 - q[0], n)
    # Means within 4 standard errors; zero fractions likewise; variances within 10%.
    se = np.sqrt(ref.var() / n)
    assert abs(x.mean() - mu) < 4 * se and abs(ref.mean() - mu) < 4 * se
    p0 = (1 - q[0]) ** size
    assert abs((x == 0).mean() - p0) < 4 * np.sqrt(p0 * (1 - p0) / n)
    assert x.var() == pytest.approx(mu + mu * mu / size, rel=0.1)


def test_generated_matrix_is_well_formed_and_deterministic(small):
    X = small.X
    # SciPy's CSC matrix of float32 counts, index arrays as wide as the data needs.
    assert type(X) is sp.csc_matrix and X.shape == (3_000, 1_500)
    assert X.indices.dtype == X.indptr.dtype == np.int32 and X.data.dtype == np.float32
    assert X.indptr[0] == 0 and np.all(np.diff(X.indptr) >= 0) and X.indptr[-1] == X.nnz
    assert X.indices.min() >= 0 and X.indices.max() < X.shape[0]
    for j in range(0, X.shape[1], 97):       # rows increase inside each column
        assert np.all(np.diff(X.indices[X.indptr[j]:X.indptr[j + 1]]) > 0)
    assert X.data.min() >= 1 and np.all(X.data == np.round(X.data))
    again = synthetic(**SMALL)
    for a, b in ((X.data, again.X.data), (X.indices, again.X.indices),
                 (X.indptr, again.X.indptr), (small.obsm["X_embedding"],
                                              again.obsm["X_embedding"])):
        assert_array_equal(a, b)
    assert small.obs.equals(again.obs) and small.var.equals(again.var)
    other = synthetic(**{**SMALL, "seed": 4})
    assert other.X.nnz != X.nnz or not np.array_equal(other.X.indices, X.indices)


def test_groups_embedding_and_names_are_laid_out_in_the_anndata(small):
    groups = small.obs["group"]
    assert groups.dtype == "category"
    assert list(groups.cat.categories) == [f"group{g}" for g in range(5)]
    assert set(groups.cat.codes) == set(range(5))
    assert list(small.var_names[[0, 1, 1_499]]) == ["g00000", "g00001", "g01499"]
    assert list(small.obs_names[:2]) == ["0", "1"] and small.obs_names.is_unique
    embedding = small.obsm["X_embedding"]
    assert embedding.dtype == np.float64 and embedding.shape == (3_000, 2)
    # The groups are clusters of the embedding: each cell is nearer its own group's
    # centre than any other group's.
    codes = groups.cat.codes.to_numpy()
    centres = np.array([embedding[codes == g].mean(axis=0) for g in range(5)])
    nearest = np.argmin(((embedding[:, None, :] - centres[None]) ** 2).sum(axis=2), axis=1)
    assert np.mean(nearest == codes) > 0.99


def test_planted_genes_are_recorded_in_var_and_behave_as_planted(small):
    """Each group has its own markers, disjoint from the others' and from the
    overdispersed genes; a marker's mean is higher in its group than in the rest,
    an overdispersed gene's variance far above its mean."""
    marks = small.var["planted_marker"].to_numpy()
    overdispersed = small.var["planted_overdispersed"].to_numpy()
    assert overdispersed.dtype == bool and overdispersed.sum() == 40
    assert set(marks) == {""} | {f"group{g}" for g in range(5)}
    assert all(np.count_nonzero(marks == f"group{g}") == 12 for g in range(5))
    assert not np.any(overdispersed & (marks != ""))
    dense = small.X.toarray()
    codes = small.obs["group"].cat.codes.to_numpy()
    for g in range(5):
        genes = np.flatnonzero(marks == f"group{g}")
        inside = dense[codes == g][:, genes].mean(axis=0)
        outside = dense[codes != g][:, genes].mean(axis=0)
        assert np.all(inside > 2 * outside), g
    # (variance - mean) / mean^2 estimates 1 / size: 20 planted, 0.5 otherwise.
    def inverse_size(genes):
        mean, var = dense[:, genes].mean(axis=0), dense[:, genes].var(axis=0)
        return np.median((var - mean) / mean**2)

    plain = np.flatnonzero(~overdispersed & (marks == "") & (dense.mean(axis=0) > 0.05))
    assert inverse_size(np.flatnonzero(overdispersed)) > 8
    assert inverse_size(plain) < 1


#: sha256 of the counts' data, indices and offsets, the group codes, the embedding,
#: each group's planted markers and the overdispersed genes (positions as int64),
#: as the generator made them before it returned an AnnData: bench and the
#: command's reports of generated data stay comparable across versions.
DIGESTS = [
    (dict(ncells=900, ngenes=300, ngroups=3, markers_per_group=15, n_overdispersed=5, seed=4),
     "37c4a7ab93120e4aa604e9c6cd33467aeee28841ec33bce62e31d5e7e4e6d8e4"),
    (dict(ncells=2000, ngenes=800, ngroups=4, seed=7),
     "262bb4036bd9b9156a33f488cfbe3e3cd334d8d8f9ff175b0cf94b7f50765286"),
    (dict(ncells=60, ngenes=30, ngroups=3, markers_per_group=3, n_overdispersed=3, seed=1),
     "8c678a069f1ccf37f40b32ef20cabe01e551f13ca2f6a386f344d2254d1da8b8"),
]


@pytest.mark.parametrize("kwargs, digest", DIGESTS, ids=["900x300", "2000x800", "60x30"])
def test_same_seed_gives_the_same_data_set_bit_for_bit(kwargs, digest):
    adata = synthetic(**kwargs)
    h = hashlib.sha256()
    for a in (adata.X.data, adata.X.indices, adata.X.indptr,
              adata.obs["group"].cat.codes.to_numpy().astype(np.int32),
              adata.obsm["X_embedding"]):
        h.update(np.ascontiguousarray(a).tobytes())
    marks = adata.var["planted_marker"].to_numpy()
    for name in adata.obs["group"].cat.categories:
        h.update(np.flatnonzero(marks == name).astype(np.int64).tobytes())
    h.update(np.flatnonzero(adata.var["planted_overdispersed"].to_numpy()).astype(np.int64)
             .tobytes())
    assert h.hexdigest() == digest


@pytest.mark.parametrize("kwargs, message", [
    (dict(ncells=0), "a generated data set needs at least one cell, gene and group"),
    (dict(ngenes=0), "a generated data set needs at least one cell, gene and group"),
    (dict(ngroups=0), "a generated data set needs at least one cell, gene and group"),
    (dict(ngenes=259), "a generated data set of 8 groups needs at least 260 genes (20 planted "
                       "markers per group and 100 overdispersed genes), not 259"),
    (dict(ngenes=10, ngroups=2, markers_per_group=3, n_overdispersed=5),
     "a generated data set of 2 groups needs at least 11 genes (3 planted markers per group "
     "and 5 overdispersed genes), not 10"),
])
def test_impossible_sizes_are_refused(kwargs, message):
    with pytest.raises(ArgumentError) as e:
        synthetic(**{"ncells": 50, **kwargs})
    assert str(e.value) == message
