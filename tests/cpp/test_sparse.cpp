// Kernel parameters of the sparse kernels that the Python bindings never pass.
#include <korva/sparse.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// 4 cells x 2 genes; gene 0 stores rows 0 and 2, gene 1 stores rows 1, 2, 3.
const std::vector<double> kData{1.0, 3.0, 2.0, 4.0, 6.0};
const std::vector<int64_t> kIndices{0, 2, 1, 2, 3};
const std::vector<int64_t> kIndptr{0, 2, 5};
const std::vector<double> kDepth{2.0, 4.0, 0.5, 8.0};

// Dense reference: column j scaled by scale/depth[row] (when depth is given),
// optionally log1p'd, variance with the chosen divisor.
void reference(int j, const double* depth, double scale, bool lognorm, bool population,
               double* mean, double* var) {
    std::vector<double> col(4, 0.0);
    for (int64_t k = kIndptr[j]; k < kIndptr[j + 1]; ++k) {
        double v = kData[k];
        if (depth) v = v * scale / depth[kIndices[k]];
        col[kIndices[k]] = lognorm ? std::log1p(v) : v;
    }
    double s = 0;
    for (double v : col) s += v;
    *mean = s / 4;
    double ss = 0;
    for (double v : col) ss += (v - *mean) * (v - *mean);
    *var = ss / (population ? 4.0 : 3.0);
}

TEST(ColMeanVar, DepthScalingAndPopulationDivisor) {
    for (bool lognorm : {false, true}) {
        for (bool population : {false, true}) {
            auto st = korva::csc_col_mean_var(kData.data(), kIndptr.data(), 2, 4, 1, lognorm,
                                              kIndices.data(), kDepth.data(), 10.0, population);
            for (int j = 0; j < 2; ++j) {
                double m, v;
                reference(j, kDepth.data(), 10.0, lognorm, population, &m, &v);
                EXPECT_NEAR(st.mean[j], m, 1e-12) << j << lognorm << population;
                EXPECT_NEAR(st.var[j], v, 1e-12) << j << lognorm << population;
            }
            EXPECT_EQ(st.nnz, (std::vector<int64_t>{2, 3}));
        }
    }
}

TEST(ColMeanVar, IndicesIgnoredWithoutDepth) {
    // Without depth the row indices are not read: a null pointer is fine.
    auto st = korva::csc_col_mean_var(kData.data(), kIndptr.data(), 2, 4, 1, false);
    EXPECT_DOUBLE_EQ(st.mean[0], 1.0);
    EXPECT_DOUBLE_EQ(st.var[0], 2.0);
    auto pop = korva::csc_col_mean_var(kData.data(), kIndptr.data(), 2, 4, 1, false, nullptr,
                                       nullptr, 1.0, true);
    EXPECT_DOUBLE_EQ(pop.var[0], 1.5);
}

TEST(ColMeanVar, PopulationDivisorWithOneRow) {
    const std::vector<double> d{5.0};
    const std::vector<int64_t> p{0, 1};
    auto sample = korva::csc_col_mean_var(d.data(), p.data(), 1, 1, 1, false);
    auto pop = korva::csc_col_mean_var(d.data(), p.data(), 1, 1, 1, false, nullptr, nullptr, 1.0,
                                       true);
    EXPECT_EQ(sample.var[0], 0.0);  // divisor 0 -> exactly 0
    EXPECT_EQ(pop.var[0], 0.0);     // one value: no spread
    EXPECT_EQ(pop.mean[0], 5.0);
}

TEST(ParallelForColumns, EveryColumnOnceForAnyTeam) {
    for (int threads : {1, 2, 3, 7}) {
        for (int64_t ncols : {0, 1, 5, 64, 1001}) {
            std::vector<int> hits(static_cast<size_t>(ncols), 0);
            korva::parallel_for_columns(ncols, threads, [&](int64_t j) { hits[j] += 1; });
            for (int h : hits) ASSERT_EQ(h, 1);
        }
    }
}

}  // namespace
