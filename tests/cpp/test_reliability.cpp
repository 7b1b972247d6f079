// Kernels at the edges of their arguments and under concurrent use. Most of
// these pass trivially in the plain build; their point is the checked build
// (make test-sanitize), where an overflow, an out-of-bounds access or a leak on
// an exception path ends the run.
#include <korva/korva.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A random CSC matrix: values, row indices and column offsets.
struct Csc {
    std::vector<double> data;
    std::vector<int64_t> indices, indptr;
    int64_t nrows, ncols;
};

Csc random_csc(int64_t nrows, int64_t ncols, double density, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Csc m{{}, {}, {0}, nrows, ncols};
    for (int64_t j = 0; j < ncols; ++j) {
        for (int64_t i = 0; i < nrows; ++i) {
            if (u(rng) < density) {
                m.data.push_back(std::floor(u(rng) * 20.0));
                m.indices.push_back(i);
            }
        }
        m.indptr.push_back(static_cast<int64_t>(m.data.size()));
    }
    return m;
}

TEST(Edges, ColMeanVarAnyRowCount) {
    const std::vector<double> d{1.0, 2.0, 3.0};
    const std::vector<int64_t> p{0, 2, 3};
    for (int64_t nrows : {kMin, kMin + 1, int64_t{-1}, int64_t{0}, int64_t{1}, kMax}) {
        for (bool population : {false, true}) {
            auto st = korva::csc_col_mean_var(d.data(), p.data(), 2, nrows, 1, false, nullptr,
                                              nullptr, 1.0, population);
            EXPECT_EQ(st.nnz, (std::vector<int64_t>{2, 1})) << nrows;
            EXPECT_EQ(st.mean[0], 3.0 / static_cast<double>(nrows)) << nrows;
        }
    }
}

TEST(Edges, NegativeColumnCountThrowsAndLeaksNothing) {
    const std::vector<double> d{1.0};
    const std::vector<int64_t> p{0, 1};
    EXPECT_THROW(korva::csc_col_mean_var(d.data(), p.data(), -1, 4, 2, false),
                 std::length_error);
}

// Kernels called from several threads at once, each with its own thread
// request, give the serial results bit for bit.
TEST(Concurrency, ColMeanVarFromManyThreads) {
    const Csc m = random_csc(300, 257, 0.1, 7);
    const auto want = korva::csc_col_mean_var(m.data.data(), m.indptr.data(), m.ncols, m.nrows,
                                              1, true);
    std::vector<korva::ColStats> got(6);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 5; ++rep)
                got[t] = korva::csc_col_mean_var(m.data.data(), m.indptr.data(), m.ncols, m.nrows,
                                                 t % 4, true);
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& g : got) {
        EXPECT_EQ(g.mean, want.mean);
        EXPECT_EQ(g.var, want.var);
        EXPECT_EQ(g.nnz, want.nnz);
    }
}

}  // namespace
