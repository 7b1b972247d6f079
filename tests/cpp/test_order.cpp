// Hilbert keys and display positions, at the kernel level.
#include <korva/order.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <algorithm>
#include <set>
#include <vector>

namespace {

TEST(HilbertXy2d, FourByFourTable) {
    // kTable[y][x], y growing upwards from row 0.
    const int64_t kTable[4][4] = {
        {0, 1, 14, 15},
        {3, 2, 13, 12},
        {4, 7, 8, 11},
        {5, 6, 9, 10},
    };
    for (int64_t y = 0; y < 4; ++y)
        for (int64_t x = 0; x < 4; ++x)
            EXPECT_EQ(korva::hilbert_xy2d(4, x, y), kTable[y][x]) << "cell (" << x << ", " << y << ")";
}

TEST(HilbertXy2d, TwoByTwoOrder) {
    EXPECT_EQ(korva::hilbert_xy2d(2, 0, 0), 0);
    EXPECT_EQ(korva::hilbert_xy2d(2, 0, 1), 1);
    EXPECT_EQ(korva::hilbert_xy2d(2, 1, 1), 2);
    EXPECT_EQ(korva::hilbert_xy2d(2, 1, 0), 3);
}

// On a power-of-two grid the curve visits every cell once, and consecutive
// keys are neighbouring cells.
TEST(HilbertXy2d, PowerOfTwoGridIsAContinuousBijection) {
    for (int64_t n : {2, 4, 8, 32, 64}) {
        std::vector<std::pair<int64_t, int64_t>> at(static_cast<size_t>(n * n), {-1, -1});
        for (int64_t y = 0; y < n; ++y)
            for (int64_t x = 0; x < n; ++x) {
                const int64_t d = korva::hilbert_xy2d(n, x, y);
                ASSERT_GE(d, 0);
                ASSERT_LT(d, n * n);
                ASSERT_EQ(at[static_cast<size_t>(d)].first, -1) << "key " << d << " twice, n=" << n;
                at[static_cast<size_t>(d)] = {x, y};
            }
        EXPECT_EQ(at.front(), std::make_pair(int64_t{0}, int64_t{0}));
        EXPECT_EQ(at.back(), std::make_pair(n - 1, int64_t{0}));
        for (size_t d = 1; d < at.size(); ++d) {
            const int64_t step = std::llabs(at[d].first - at[d - 1].first) +
                                 std::llabs(at[d].second - at[d - 1].second);
            ASSERT_EQ(step, 1) << "n=" << n << " key " << d;
        }
    }
}

TEST(HilbertXy2d, LargestGridKeepsExactKeys) {
    const int64_t n = int64_t{1} << 31;
    // The curve ends in cell (n - 1, 0) with the largest key n^2 - 1.
    EXPECT_EQ(korva::hilbert_xy2d(n, n - 1, 0), (int64_t{1} << 62) - 1);
    EXPECT_EQ(korva::hilbert_xy2d(n, 0, 0), 0);
    // With an odd number of levels (31) the first and last steps are vertical,
    // as for n = 2.
    EXPECT_EQ(korva::hilbert_xy2d(n, 0, 1), 1);
    EXPECT_EQ(korva::hilbert_xy2d(n, n - 1, 1), (int64_t{1} << 62) - 2);
}

TEST(HilbertXy2d, DegenerateSidesGiveZero) {
    for (int64_t n : {int64_t{1}, int64_t{0}, int64_t{-4}, std::numeric_limits<int64_t>::min()})
        EXPECT_EQ(korva::hilbert_xy2d(n, 0, 0), 0);
}

TEST(HilbertIndex, ExtremesLandInTheCornerCells) {
    // x from -3 to 5, y from 10 to 12: (min, min) is cell (0, 0), (max, min) is
    // cell (n-1, 0), the last cell of the curve.
    const std::vector<double> emb{-3, 10, 5, 10, 1, 12, 5, 12};
    const auto keys = korva::hilbert_index(emb.data(), 4, 1024);
    EXPECT_EQ(keys[0], 0);
    EXPECT_EQ(keys[1], 1024 * 1024 - 1);
    EXPECT_EQ(keys[2], korva::hilbert_xy2d(1024, 511, 1023));  // floor(0.5 * 1023)
    EXPECT_EQ(keys[3], korva::hilbert_xy2d(1024, 1023, 1023));
}

TEST(HilbertIndex, NonFiniteCoordinates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN is left out of the box and lands in cell 0 on its axis only.
    {
        const std::vector<double> emb{0, 0, nan, 4, 4, 4};
        const auto keys = korva::hilbert_index(emb.data(), 3, 4);
        EXPECT_EQ(keys[1], korva::hilbert_xy2d(4, 0, 3));
        EXPECT_EQ(keys[2], korva::hilbert_xy2d(4, 3, 3));
    }
    // An infinite x makes the x extent infinite: every point is in column 0.
    {
        const std::vector<double> emb{0, 0, inf, 1, 2, 2};
        const auto keys = korva::hilbert_index(emb.data(), 3, 4);
        EXPECT_EQ(keys[0], korva::hilbert_xy2d(4, 0, 0));
        EXPECT_EQ(keys[1], korva::hilbert_xy2d(4, 0, 1));  // floor(0.5 * 3)
        EXPECT_EQ(keys[2], korva::hilbert_xy2d(4, 0, 3));
    }
    // Every x NaN: the sentinels stay, the extent is negative, every gx is 0.
    {
        const std::vector<double> emb{nan, 0, nan, 1};
        const auto keys = korva::hilbert_index(emb.data(), 2, 4);
        EXPECT_EQ(keys[0], korva::hilbert_xy2d(4, 0, 0));
        EXPECT_EQ(keys[1], korva::hilbert_xy2d(4, 0, 3));
    }
}

TEST(HilbertIndex, SentinelsStayWhenEveryCoordinateIsBeyondThem) {
    // Every x equal and above 1e300: the running min never leaves its 1e300
    // start, so the extent is 1e308 - 1e300 and the shared x sits at the top of
    // the box: every gx is n - 1.
    const std::vector<double> emb{1e308, 0, 1e308, 1};
    const auto keys = korva::hilbert_index(emb.data(), 2, 8);
    EXPECT_EQ(keys[0], korva::hilbert_xy2d(8, 7, 0));
    EXPECT_EQ(keys[1], korva::hilbert_xy2d(8, 7, 7));
}

TEST(HilbertIndex, DegenerateInputs) {
    EXPECT_TRUE(korva::hilbert_index(nullptr, 0, 1024).empty());
    const std::vector<double> one{7.5, -2.0};
    EXPECT_EQ(korva::hilbert_index(one.data(), 1, 1024), std::vector<int64_t>{0});
    const std::vector<double> emb{0, 0, 1, 1, 5, -3};
    for (int64_t n : {int64_t{1}, int64_t{0}, int64_t{-7}, std::numeric_limits<int64_t>::min()})
        EXPECT_EQ(korva::hilbert_index(emb.data(), 3, n), std::vector<int64_t>(3, 0));
}

TEST(CellOrderPos, CodeThenKeyThenIndex) {
    const std::vector<int32_t> code{2, 1, 2, 1, -5, 2};
    const std::vector<int64_t> key{7, 3, 7, 1, 9, -1};
    // Order: cell 4 (code -5); 3, 1 (code 1, keys 1 < 3); 5, 0, 2 (code 2, key -1,
    // then equal keys 7 by index).
    EXPECT_EQ(korva::cell_order_pos(code.data(), key.data(), 6),
              (std::vector<int64_t>{4, 2, 5, 1, 0, 3}));
    // Without keys: code, then index.
    EXPECT_EQ(korva::cell_order_pos(code.data(), nullptr, 6),
              (std::vector<int64_t>{3, 1, 4, 2, 0, 5}));
    EXPECT_TRUE(korva::cell_order_pos(nullptr, nullptr, 0).empty());
}

// Keys over the whole int32 / int64 ranges (every byte varies, both signs),
// drawn from small pools so that equal codes and equal keys both occur;
// checked against a comparison sort under the same rule.
TEST(CellOrderPos, FullRangeKeysMatchComparisonSort) {
    std::mt19937_64 rng(42);
    for (int64_t n : {1, 2, 255, 257, 5000}) {
        std::vector<int32_t> code_pool(7);
        std::vector<int64_t> key_pool(40);
        for (auto& c : code_pool) c = static_cast<int32_t>(static_cast<uint32_t>(rng()));
        for (auto& k : key_pool) k = static_cast<int64_t>(rng());
        code_pool[0] = std::numeric_limits<int32_t>::min();
        code_pool[1] = std::numeric_limits<int32_t>::max();
        key_pool[0] = std::numeric_limits<int64_t>::min();
        key_pool[1] = std::numeric_limits<int64_t>::max();
        key_pool[2] = -1;
        key_pool[3] = 0;
        std::vector<int32_t> code(static_cast<size_t>(n));
        std::vector<int64_t> key(static_cast<size_t>(n));
        for (auto& c : code) c = code_pool[rng() % code_pool.size()];
        for (auto& k : key) k = key_pool[rng() % key_pool.size()];

        for (const int64_t* secondary : {static_cast<const int64_t*>(key.data()),
                                         static_cast<const int64_t*>(nullptr)}) {
            std::vector<int64_t> perm(static_cast<size_t>(n));
            for (int64_t i = 0; i < n; ++i) perm[static_cast<size_t>(i)] = i;
            std::sort(perm.begin(), perm.end(), [&](int64_t a, int64_t b) {
                if (code[a] != code[b]) return code[a] < code[b];
                if (secondary && secondary[a] != secondary[b]) return secondary[a] < secondary[b];
                return a < b;
            });
            std::vector<int64_t> expected(static_cast<size_t>(n));
            for (int64_t p = 0; p < n; ++p) expected[static_cast<size_t>(perm[p])] = p;
            EXPECT_EQ(korva::cell_order_pos(code.data(), secondary, n), expected)
                << "n=" << n << (secondary ? " with keys" : " codes only");
        }
    }
}

TEST(ViewerCellOrder, WorkedExample) {
    const std::vector<int32_t> code{0, 0, 0, 0};
    const std::vector<double> emb{1, 0, 0, 0, 1, 1, 0, 1};
    EXPECT_EQ(korva::hilbert_index(emb.data(), 4, 2), (std::vector<int64_t>{3, 0, 2, 1}));
    for (int64_t grid : {2, 1024})
        EXPECT_EQ(korva::viewer_cell_order(code.data(), emb.data(), 4, grid),
                  (std::vector<int64_t>{3, 0, 2, 1}));
}

}  // namespace
