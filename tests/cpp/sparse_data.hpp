// Random sparse matrices with the awkward parts real data has: the C++ twin of
// tests/sparse_data.py (counts-like values, some explicitly stored zeros, row
// indices in random order inside each column). The one generator of the C++
// suites.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace korva_test {

// A CSC matrix: values, row indices and column offsets.
struct Csc {
    std::vector<double> data;
    std::vector<int64_t> indices, indptr;
    int64_t nrows = 0, ncols = 0;
};

inline Csc random_csc(int64_t nrows, int64_t ncols, double density, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::poisson_distribution<int> counts(3.0);
    Csc m{{}, {}, {0}, nrows, ncols};
    std::vector<int64_t> rows;
    for (int64_t j = 0; j < ncols; ++j) {
        rows.clear();
        const size_t begin = m.data.size();
        for (int64_t i = 0; i < nrows; ++i) {
            const double draw = u(rng);
            if (draw < density) {
                rows.push_back(i);
                m.data.push_back(counts(rng) + u(rng));
            } else if (draw < density * 1.25) {  // a stored zero
                rows.push_back(i);
                m.data.push_back(0.0);
            }
        }
        // The same random order for the rows and their values.
        std::vector<size_t> order(rows.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<double> vals(m.data.begin() + static_cast<std::ptrdiff_t>(begin), m.data.end());
        for (size_t k = 0; k < order.size(); ++k) {
            m.indices.push_back(rows[order[k]]);
            m.data[begin + k] = vals[order[k]];
        }
        m.indptr.push_back(static_cast<int64_t>(m.data.size()));
    }
    return m;
}

}  // namespace korva_test
