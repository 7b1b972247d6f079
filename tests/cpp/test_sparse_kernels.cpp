// Kernel behaviour the Python bindings never reach: other index types and
// index checks reported by exception when no position slot is given.
#include <korva/sparse.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

TEST(CscToCsr, Int32IndicesFollowTheSameCountingSort) {
    // 3 x 2: column 0 holds row 2 = 1 and row 0 = 2; column 1 holds row 1 = 3.
    const std::vector<float> data{1.f, 2.f, 3.f};
    const std::vector<int32_t> indices{2, 0, 1};
    const std::vector<int32_t> indptr{0, 2, 3};
    auto csr = korva::csc_to_csr(data.data(), indices.data(), indptr.data(), 3, 2);
    EXPECT_EQ(csr.data, (std::vector<float>{2.f, 3.f, 1.f}));
    EXPECT_EQ(csr.indices, (std::vector<int32_t>{0, 1, 0}));
    EXPECT_EQ(csr.indptr, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(csr.nrows, 3);
    EXPECT_EQ(csr.ncols, 2);
}

TEST(CscToCsr, BadRowIndexIsReportedNotFollowed) {
    const std::vector<double> data{1.0, 2.0};
    const std::vector<int64_t> indices{0, 5};
    const std::vector<int64_t> indptr{0, 2};
    EXPECT_THROW(korva::csc_to_csr(data.data(), indices.data(), indptr.data(), 2, 1),
                 std::out_of_range);
    int64_t bad = -1;
    auto csr = korva::csc_to_csr(data.data(), indices.data(), indptr.data(), 2, 1, &bad);
    EXPECT_EQ(bad, 1);
    EXPECT_TRUE(csr.data.empty() && csr.indices.empty() && csr.indptr.empty());
}

TEST(SubsampleDeRank, BadGeneIndexIsReportedNotFollowed) {
    const std::vector<double> data{1.0, 2.0, 3.0};
    const std::vector<int64_t> indptr{0, 1, 3};
    const std::vector<int64_t> indices{0, 1, -3};
    const std::vector<int> membership{0, -1};  // the bad index sits in a skipped cell
    EXPECT_THROW(korva::subsample_de_rank(data.data(), indptr.data(), indices.data(), 2, 2,
                                          membership.data(), false),
                 std::out_of_range);
    int64_t bad = -1;
    auto r = korva::subsample_de_rank(data.data(), indptr.data(), indices.data(), 2, 2,
                                      membership.data(), false, &bad);
    EXPECT_EQ(bad, 2);
    EXPECT_TRUE(r.meanA.empty());
}

TEST(ColSumByGroup, NegativeGroupCountFailsTheAllocation) {
    const std::vector<double> data{1.0};
    const std::vector<int64_t> indptr{0, 1};
    const std::vector<int64_t> indices{0};
    const std::vector<int> groups{0};
    EXPECT_THROW(korva::csc_col_sum_by_group(data.data(), indptr.data(), indices.data(), 1, 1,
                                             groups.data(), -1, false, 1),
                 std::length_error);
    // A product beyond 64 bits must not wrap into a small allocation.
    EXPECT_THROW(korva::csc_col_sum_by_group(data.data(), indptr.data(), indices.data(), 1,
                                             INT64_MAX / 2, groups.data(), 3, false, 1),
                 std::length_error);
}

}  // namespace
