"""markers_one_vs_rest: group mean minus rest mean and a score in [1e-12, 1]."""

import numpy as np
import pytest

from korva import _accel
from references import dense_markers


def random_summaries(rng, G, N, density):
    nper = rng.integers(0, 300, size=G)
    ncells = int(nper.sum() + rng.integers(0, 50))
    mask = rng.random((G, N)) < density
    NE = np.where(mask, rng.integers(1, 100, size=(G, N)), 0).astype(np.float64)
    S = np.where(mask, rng.gamma(2.0, 3.0, size=(G, N)) * NE, 0.0)
    return S, NE, nper, ncells


def test_two_group_example():
    lfc, padj = _accel.markers_one_vs_rest(np.array([[20.0], [10.0]]), np.array([[8.0], [3.0]]),
                                           np.array([10, 10]), 20)
    np.testing.assert_allclose(lfc, [[1.0, -1.0]], rtol=0, atol=1e-15)
    np.testing.assert_allclose(padj, [[np.exp(-3.0), np.exp(-2.0)]], rtol=1e-15)


@pytest.mark.parametrize("G,N,density", [(1, 7, 0.5), (3, 40, 0.2), (50, 300, 0.05),
                                         (12, 1, 1.0), (7, 200, 0.9)])
@pytest.mark.parametrize("seed", [0, 1])
def test_against_dense_reference(G, N, density, seed):
    rng = np.random.default_rng(seed)
    S, NE, nper, ncells = random_summaries(rng, G, N, density)
    lfc, padj = _accel.markers_one_vs_rest(S, NE, nper, ncells)
    assert lfc.shape == padj.shape == (N, G)
    assert lfc.dtype == padj.dtype == np.float64
    assert lfc.flags.c_contiguous and padj.flags.c_contiguous
    ref_lfc, ref_padj = dense_markers(S, NE, nper, ncells)
    np.testing.assert_allclose(lfc, ref_lfc, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(padj, ref_padj, rtol=1e-10, atol=0)
    assert np.all((padj >= 1e-12) & (padj <= 1.0))


@pytest.mark.parametrize("convert", [
    lambda a: a.astype(np.float32),
    lambda a: a.astype(np.int32),
    lambda a: np.asfortranarray(a),
    lambda a: np.repeat(a, 2, axis=1)[:, ::2],  # strided view
])
def test_other_layouts_and_dtypes_are_converted(convert):
    rng = np.random.default_rng(5)
    S, NE, nper, ncells = random_summaries(rng, 4, 30, 0.4)
    S = np.round(S)
    S2, NE2 = convert(S), convert(NE)
    lfc, padj = _accel.markers_one_vs_rest(S2, NE2, nper.astype(np.float64), ncells)
    ref_lfc, ref_padj = dense_markers(np.asarray(S2, np.float64), np.asarray(NE2, np.float64),
                                      nper, ncells)
    np.testing.assert_allclose(lfc, ref_lfc, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(padj, ref_padj, rtol=1e-10)


@pytest.mark.parametrize("G,N", [(0, 5), (4, 0), (0, 0)])
def test_empty(G, N):
    lfc, padj = _accel.markers_one_vs_rest(np.zeros((G, N)), np.zeros((G, N)),
                                           np.zeros(G, dtype=np.int64), 10)
    assert lfc.shape == padj.shape == (N, G)
    assert lfc.dtype == padj.dtype == np.float64


def test_edge_values():
    # group 0: no cells (divides by 1); group 1: as large as ncells (rest divides by 1)
    S = np.array([[3.0, 0.0, 1e6, 5.0], [6.0, 0.0, 0.0, 2.0]])
    NE = np.array([[0.0, 0.0, 1e6, -4.0], [0.0, 0.0, 0.0, 1.0]])
    nper = np.array([0, 7])
    lfc, padj = _accel.markers_one_vs_rest(S, NE, nper, 7)
    # group 0 mean is S itself; its rest is group 1's sum over 7 cells
    np.testing.assert_allclose(lfc[:, 0], [3.0 - 6.0 / 7, 0.0, 1e6, 5.0 - 2.0 / 7], rtol=1e-15)
    # group 1 mean over 7 cells; its rest (group 0) over max(1, 0) = 1
    np.testing.assert_allclose(lfc[:, 1], [6.0 / 7 - 3.0, 0.0, -1e6, 2.0 / 7 - 5.0], rtol=1e-15)
    assert padj[1, 0] == padj[1, 1] == 1.0          # d = 0
    assert padj[2, 0] == padj[2, 1] == 1e-12        # huge |d|: clamped, never 0
    assert np.isnan(padj[3, 0])                     # sqrt(1 + NE) with NE < -1
    assert np.isfinite(lfc[3, 0])


# ---------------------------------------------------------------------------
# Errors, in their order

S_MSG = "S must be a 2-D (ngroups, ngenes) array"
NE_MSG = "NE must match S shape"
NPER_MSG = "nper must have length ngroups"

good_S = np.ones((3, 4))
good_NE = np.ones((3, 4))
good_nper = np.ones(3, dtype=np.int64)
text = np.array(["a", "b", "c"])


@pytest.mark.parametrize("S,NE,nper,message", [
    (np.ones(4), good_NE, good_nper, S_MSG),
    (np.ones((3, 4, 1)), good_NE, good_nper, S_MSG),
    (np.array([["x", "y"]]), good_NE, good_nper, S_MSG),
    (np.ones(4), np.ones(2), np.ones(7), S_MSG),             # S reported first
    (good_S, np.ones((4, 3)), good_nper, NE_MSG),            # transposed
    (good_S, np.ones(12), good_nper, NE_MSG),
    (good_S, np.ones((3, 5)), good_nper, NE_MSG),
    (good_S, np.ones((3, 4, 1)), good_nper, NE_MSG),
    (good_S, np.ones((4, 3)), np.ones(9), NE_MSG),           # NE before nper
    (good_S, np.full((3, 4), "q"), good_nper, "NE must be an array of numbers"),
    (good_S, good_NE, np.ones(4), NPER_MSG),
    (good_S, good_NE, np.ones((1, 3, 2)), NPER_MSG),
    (good_S, good_NE, text, "nper must be an array of integers"),
])
def test_errors(S, NE, nper, message):
    with pytest.raises(RuntimeError, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
        _accel.markers_one_vs_rest(S, NE, nper, 10)


def test_too_many_groups_for_a_32_bit_count():
    S = np.zeros((2**31, 0))
    with pytest.raises(RuntimeError, match="more than 2147483647 groups"):
        _accel.markers_one_vs_rest(S, S, np.zeros(3), 10)
