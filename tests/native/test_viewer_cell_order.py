"""viewer_cell_order: display positions by code, Hilbert key over an embedding, index."""

from __future__ import annotations

import numpy as np
import pytest

from korva import _accel
from references import np_hilbert_keys, np_positions

order = _accel.viewer_cell_order


def check_result(pos, n):
    assert isinstance(pos, np.ndarray) and pos.dtype == np.int64 and pos.shape == (n,)
    np.testing.assert_array_equal(np.sort(pos), np.arange(n))


def random_case(rng, ncells, ncodes, npoints, ncols=2):
    """Codes with repeats (negatives included) and an embedding drawn from a
    small pool of points, so equal codes and equal points both occur."""
    code = rng.integers(-ncodes, ncodes, size=ncells).astype(np.int32)
    pool = rng.normal(size=(npoints, ncols)) * rng.uniform(0.1, 100)
    emb = pool[rng.integers(0, npoints, size=ncells)]
    return code, emb


# ---------------------------------------------------------------------------
# Worked examples and basic orders

def test_codes_only():
    pos = order(np.array([2, 1, 2, 1], dtype=np.int32))
    np.testing.assert_array_equal(pos, [2, 0, 3, 1])
    check_result(pos, 4)


@pytest.mark.parametrize("grid", [2, 1024, 4, 2**31])
def test_hilbert_example(grid):
    emb = np.array([[1, 0], [0, 0], [1, 1], [0, 1]], dtype=np.float64)
    pos = order(np.zeros(4, dtype=np.int32), emb, grid)
    np.testing.assert_array_equal(pos, [3, 0, 2, 1])


def test_defaults_and_keywords():
    code = np.array([0, 0, 0, 0], dtype=np.int32)
    emb = [[1, 0], [0, 0], [1, 1], [0, 1]]
    np.testing.assert_array_equal(order(code), [0, 1, 2, 3])
    np.testing.assert_array_equal(order(primary_code=code, emb=emb), [3, 0, 2, 1])
    np.testing.assert_array_equal(order(primary_code=code, grid=64), [0, 1, 2, 3])


def test_negative_codes_first_and_code_beats_key():
    code = np.array([5, -3, 0, np.iinfo(np.int32).min, np.iinfo(np.int32).max], dtype=np.int32)
    # Cell 4 has the smallest key (origin) but the largest code.
    emb = np.array([[1, 1], [1, 0], [0, 1], [0.5, 0.5], [0, 0]])
    np.testing.assert_array_equal(order(code, emb), [3, 1, 2, 0, 4])


@pytest.mark.parametrize("emb", [None, np.zeros((0, 2)), np.zeros((0, 5))])
def test_zero_cells(emb):
    pos = order(np.zeros(0, dtype=np.int32), emb)
    assert pos.dtype == np.int64 and pos.shape == (0,)


# ---------------------------------------------------------------------------
# Against the NumPy reference

@pytest.mark.parametrize("grid", [1024, 2, 3, 7, 64, 1, 0, -5, 2**31])
@pytest.mark.parametrize("ncells,ncodes,npoints", [(1, 1, 1), (50, 1, 10), (500, 4, 60),
                                                   (3000, 20, 3000)])
def test_matches_numpy(grid, ncells, ncodes, npoints):
    rng = np.random.default_rng(ncells * 7 + ncodes)
    code, emb = random_case(rng, ncells, ncodes, npoints)
    pos = order(code, emb, grid)
    check_result(pos, ncells)
    np.testing.assert_array_equal(pos, np_positions(code, emb, grid))
    np.testing.assert_array_equal(order(code, None, grid), np_positions(code))


@pytest.mark.parametrize("grid", [1024, 16, 2])
def test_degenerate_grids_give_code_index_order(grid):
    rng = np.random.default_rng(3)
    code, emb = random_case(rng, 200, 3, 50)
    for g in (1, 0, -(2**63)):
        np.testing.assert_array_equal(order(code, emb, g), np_positions(code))
    # A real grid does reorder inside the codes.
    assert not np.array_equal(order(code, emb, grid), np_positions(code))


def special(rng, n, kinds):
    v = rng.normal(size=n)
    for k in kinds:
        v[rng.integers(0, n, size=max(1, n // 10))] = k
    return v


NAN, INF = np.nan, np.inf


@pytest.mark.parametrize("xs,ys", [
    ([NAN], []),                 # some x NaN
    ([NAN], [NAN]),              # NaN on both axes
    ([INF], []),                 # infinite x: every point in column 0
    ([-INF], [INF]),
    ([INF, -INF, NAN], [NAN]),
    ("allnan", []),              # every x NaN: sentinels stay, extent negative
    ("equal", []),               # every x equal: extent 1
    ("equal", "equal"),
    ("above", []),               # every x equal and above 1e300
    ("below", "above"),
])
def test_special_coordinates_match_numpy(xs, ys):
    rng = np.random.default_rng(11)
    n = 400

    def column(kind):
        if kind == "allnan":
            return np.full(n, np.nan)
        if kind == "equal":
            return np.full(n, 2.5)
        if kind == "above":
            return np.full(n, 1e305)
        if kind == "below":
            return np.full(n, -1e305)
        return special(rng, n, kind)

    emb = np.column_stack([column(xs), column(ys)])
    code = rng.integers(0, 3, size=n).astype(np.int32)
    for grid in (1024, 8, 5):
        pos = order(code, emb, grid)
        check_result(pos, n)
        np.testing.assert_array_equal(pos, np_positions(code, emb, grid))


def test_nan_and_infinite_cells_by_hand():
    code = np.zeros(3, dtype=np.int32)
    # NaN x lands in column 0 (with y at the top): (0,0)=0, (0,3)=5, (3,3)=10 on a 4-grid.
    emb = np.array([[0, 0], [np.nan, 4], [4, 4]])
    np.testing.assert_array_equal(order(code, emb, 4), [0, 1, 2])
    # Infinite x: every point in column 0, so y alone orders them.
    emb = np.array([[0, 2], [np.inf, 0], [2, 1]])
    np.testing.assert_array_equal(order(code, emb, 4), [2, 0, 1])


def test_equal_points_and_keys_keep_index_order():
    code = np.array([1, 0, 1, 0, 1], dtype=np.int32)
    emb = np.array([[3.0, 3.0]] * 5)
    np.testing.assert_array_equal(order(code, emb), [2, 0, 3, 1, 4])
    # On a 3-grid different cells can share a key; ties still go by index.
    keys = np_hilbert_keys(np.array([[0, 0], [1, 0], [2, 2], [0, 2]], float), 3)
    assert len(set(keys.tolist())) < 4
    emb = np.array([[0, 0], [1, 0], [2, 2], [0, 2]], dtype=float)
    np.testing.assert_array_equal(order(np.zeros(4, np.int32), emb, 3),
                                  np_positions(np.zeros(4), emb, 3))


def test_only_first_two_columns_matter():
    rng = np.random.default_rng(5)
    code, emb = random_case(rng, 300, 3, 40, ncols=5)
    emb[:, 2:] = np.nan
    expected = order(code, np.ascontiguousarray(emb[:, :2]))
    np.testing.assert_array_equal(order(code, emb), expected)
    emb[:, 2:] = rng.normal(size=(300, 3)) * 1e10
    np.testing.assert_array_equal(order(code, emb), expected)
    np.testing.assert_array_equal(order(code, np.asfortranarray(emb)), expected)
    np.testing.assert_array_equal(order(code, emb.astype(np.float32)),
                                  np_positions(code, emb.astype(np.float32)))


# ---------------------------------------------------------------------------
# Argument kinds and conversions


def test_conversions():
    emb = [[1, 0], [0, 0], [1, 1], [0, 1]]           # nested lists
    np.testing.assert_array_equal(order(np.zeros(4, np.int32), emb, 2), [3, 0, 2, 1])
    np.testing.assert_array_equal(order(np.zeros(4, np.int32), tuple(map(tuple, emb))),
                                  [3, 0, 2, 1])
    # Float codes are truncated toward zero: 1.9 -> 1, -0.5 -> 0.
    np.testing.assert_array_equal(order(np.array([1.9, -0.5, 1.0, -1.2])), [2, 1, 3, 0])
    # Strided and big-endian codes are converted.
    code = np.array([3, 9, 1, 9, 2, 9, 0, 9], dtype=">i8")[::2]
    np.testing.assert_array_equal(order(code), [3, 1, 2, 0])


def test_inputs_untouched():
    rng = np.random.default_rng(2)
    code, emb = random_case(rng, 100, 2, 30, ncols=3)
    code0, emb0 = code.copy(), emb.copy()
    order(code, emb)
    np.testing.assert_array_equal(code, code0)
    np.testing.assert_array_equal(emb, emb0)


@pytest.mark.parametrize("code,emb,message", [
    (np.zeros((2, 2), np.int32), None, "primary_code must be a 1-D int array"),
    (np.array(0, np.int32), None, "primary_code must be a 1-D int array"),
    (np.array(["a", "b"]), None, "primary_code must be a 1-D int array"),
    # primary_code is checked before emb.
    (np.zeros((2, 2), np.int32), np.zeros(3), "primary_code must be a 1-D int array"),
    (np.zeros(3, np.int32), np.zeros(3), "emb must be (ncells, >=2)"),
    (np.zeros(3, np.int32), np.zeros((3, 1)), "emb must be (ncells, >=2)"),
    (np.zeros(3, np.int32), np.zeros((3, 2, 1)), "emb must be (ncells, >=2)"),
    (np.zeros(3, np.int32), [["x", "y"]] * 3, "emb must be (ncells, >=2)"),
    (np.zeros(3, np.int32), "not numbers", "emb must be (ncells, >=2)"),
    (np.zeros(3, np.int32), np.zeros((4, 2)), "emb rows must equal ncells"),
    (np.zeros(3, np.int32), np.zeros((0, 2)), "emb rows must equal ncells"),
    # The column count is reported before the row count.
    (np.zeros(3, np.int32), np.zeros((4, 1)), "emb must be (ncells, >=2)"),
])
def test_errors(code, emb, message):
    with pytest.raises(RuntimeError) as info:
        order(code, emb)
    assert str(info.value) == message


def test_grid_whose_keys_overflow_is_rejected():
    code = np.zeros(3, np.int32)
    emb = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]])
    np.testing.assert_array_equal(order(code, emb, 2**31), [0, 2, 1])
    for grid in (2**31 + 1, 2**40, 2**63 - 1):
        with pytest.raises(RuntimeError, match=r"grid = \d+ exceeds 2\^31"):
            order(code, emb, grid)
    # The shape checks come first; without an embedding the grid is unused.
    with pytest.raises(RuntimeError, match="emb rows must equal ncells"):
        order(code, np.zeros((2, 2)), 2**40)
    np.testing.assert_array_equal(order(code, None, 2**40), [0, 1, 2])
