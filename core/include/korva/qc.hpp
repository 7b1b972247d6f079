// Per-cell kernels of a cells-by-genes matrix stored by rows (CSR or dense C
// order, the forms of csr.hpp): the quality-control sums of each cell
// (qc_cells), and the in-place scaling of each cell's values (scale_rows).
//
// Every result of a row is computed start to end by one thread, from that
// row's values alone, in one fixed order: the results are the same bits for
// every thread count and schedule.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>
#include <vector>

#include <omp.h>

namespace korva {

namespace qc_detail {

// An unsigned key per value whose order is the values' order: -inf < ... <
// -0.0 < 0.0 < ... < +inf < NaN (every NaN the same key, the largest, as
// NumPy's sort places NaN last). A total order, so the selections below are
// well defined for any bits.
template <class T>
struct OrderKey {
    using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    static constexpr U kSign = U(1) << (8 * sizeof(T) - 1);

    static U of(T v) {
        if (v != v) return ~U(0);
        U u;
        std::memcpy(&u, &v, sizeof u);
        return (u & kSign) ? ~u : (u | kSign);
    }
    static T value(U key) {
        const U u = (key & kSign) ? (key ^ kSign) : ~key;
        T v;
        std::memcpy(&v, &u, sizeof v);
        return v;
    }
};

// How many of a row's stored values, largest first, add up to the sum of its n
// largest values of all ncols (the implicit zeros included): the positive
// ones, then zeros (stored or implicit, adding nothing), then the other stored
// values once the zeros run out.
inline int64_t take_count(int64_t n, int64_t positive, int64_t stored, int64_t implicit) {
    return std::min(std::max(std::min(n, positive), n - implicit), stored);
}

// Per-thread working memory of qc_row: keys and gathered keys for the longest
// row, and the bucket table (count, sum, smallest and largest key).
template <class T>
struct Scratch {
    using U = typename OrderKey<T>::U;
    static constexpr int kMaxBucketBits = 11;
    std::vector<U> keys, gathered, low, high;
    std::vector<int64_t> count;
    std::vector<double> sum;
    explicit Scratch(int64_t width)
        : keys(static_cast<size_t>(width)), gathered(static_cast<size_t>(width)),
          low(size_t(1) << kMaxBucketBits), high(size_t(1) << kMaxBucketBits),
          count(size_t(1) << kMaxBucketBits), sum(size_t(1) << kMaxBucketBits) {}
};

// The sum of the m largest of the c keys of keys[0..len) that fall in bucket
// b (0 < m < c), whose keys are not all one: gathered and selected.
template <class T>
double bucket_top(Scratch<T>& s, int64_t len, typename OrderKey<T>::U lowest, int shift,
                  int64_t b, int64_t m) {
    using U = typename OrderKey<T>::U;
    U* g = s.gathered.data();
    int64_t c = 0;
    for (int64_t k = 0; k < len; ++k) {
        const U key = s.keys[k];
        g[c] = key;
        c += static_cast<int64_t>((key - lowest) >> shift) == b;
    }
    std::nth_element(g, g + m, g + c, std::greater<U>());
    double acc = 0.0;
    for (int64_t k = 0; k < m; ++k) acc += static_cast<double>(OrderKey<T>::value(g[k]));
    return acc;
}

// The QC sums of one row of `len` stored values vals[k] in columns col(k).
//
// The top sums: the row's keys go into at most 2^kMaxBucketBits buckets of
// equal key ranges between its smallest and largest key, each bucket with its
// count and its sum (in stored order). A top sum is the sum of the whole
// buckets from the largest down, plus, from the bucket it ends in, the sum of
// that bucket's largest values (selected; a bucket of one value, the usual
// case for counts, is that value times how many are taken).
template <class T, class Col>
void qc_row(const T* vals, int64_t len, const Col& col, int64_t ncols, const int64_t* ns,
            int nns, const uint8_t* masks, int nmasks, int64_t nrows, int64_t r, Scratch<T>& s,
            int64_t* nnz, double* total, double* top, double* mask_total) {
    using Key = OrderKey<T>;
    using U = typename Key::U;
    double sum = 0.0;
    int64_t nonzero = 0, positive = 0;
    U* keys = s.keys.data();
    U lowest = ~U(0), highest = 0;
    if (nns == 0) {
        for (int64_t k = 0; k < len; ++k) {
            const T v = vals[k];
            sum += static_cast<double>(v);
            nonzero += v != T(0);
            positive += v > T(0);
        }
    } else {
        for (int64_t k = 0; k < len; ++k) {
            const T v = vals[k];
            sum += static_cast<double>(v);
            nonzero += v != T(0);
            positive += v > T(0);
            const U key = Key::of(v);
            keys[k] = key;
            lowest = std::min(lowest, key);
            highest = std::max(highest, key);
        }
    }
    nnz[r] = nonzero;
    total[r] = sum;
    for (int q = 0; q < nmasks; ++q) {
        const uint8_t* mask = masks + static_cast<int64_t>(q) * ncols;
        double t = 0.0;
        for (int64_t k = 0; k < len; ++k)
            if (mask[col(k)]) t += static_cast<double>(vals[k]);
        mask_total[static_cast<int64_t>(q) * nrows + r] = t;
    }
    if (nns == 0) return;
    double* out = top + r * nns;
    const int64_t implicit = ncols - len;
    auto take = [&](int j) { return take_count(ns[j], positive, len, implicit); };
    if (take(nns - 1) == 0) {
        std::fill(out, out + nns, 0.0);
        return;
    }
    // Buckets: about one per stored value, at most 2^kMaxBucketBits.
    int bits = 4;
    while (bits < Scratch<T>::kMaxBucketBits && (int64_t(1) << bits) < len) ++bits;
    int span = 0;
    for (U range = highest - lowest; range != 0; range >>= 1) ++span;
    const int shift = std::max(0, span - bits);
    const int64_t nb = static_cast<int64_t>((highest - lowest) >> shift) + 1;
    int64_t* count = s.count.data();
    double* bsum = s.sum.data();
    U* low = s.low.data();
    U* high = s.high.data();
    std::fill(count, count + nb, int64_t(0));
    std::fill(bsum, bsum + nb, 0.0);
    std::fill(low, low + nb, ~U(0));
    std::fill(high, high + nb, U(0));
    for (int64_t k = 0; k < len; ++k) {
        const U key = keys[k];
        const int64_t b = static_cast<int64_t>((key - lowest) >> shift);
        ++count[b];
        bsum[b] += static_cast<double>(vals[k]);
        low[b] = std::min(low[b], key);
        high[b] = std::max(high[b], key);
    }
    int64_t b = nb - 1, above = 0;
    double above_sum = 0.0;
    for (int j = 0; j < nns; ++j) {
        const int64_t t = take(j);
        while (b >= 0 && above + count[b] <= t) {
            above += count[b];
            above_sum += bsum[b];
            --b;
        }
        if (above == t)
            out[j] = above_sum;
        else if (low[b] == high[b])
            out[j] = above_sum + static_cast<double>(t - above) *
                                     static_cast<double>(Key::value(low[b]));
        else
            out[j] = above_sum + bucket_top(s, len, lowest, shift, b, t - above);
    }
}

// Runs body(r, scratch) for every row over an OpenMP team, each thread with
// its own scratch for rows of up to `width` values. Thread request as
// parallel_for_columns.
template <class T, class Body>
void for_rows(int64_t nrows, int64_t width, int n_threads, const Body& body) {
    if (n_threads > 0) omp_set_num_threads(n_threads);
#pragma omp parallel if (n_threads != 1) default(none) shared(nrows, width, body)
    {
        Scratch<T> scratch(width);
#pragma omp for schedule(dynamic, 64)
        for (int64_t r = 0; r < nrows; ++r) body(r, scratch);
    }
}

// nnz and total of the rows [r0, r1) of a CSR matrix, four
// rows at a time: each row's values are still added one by one in stored order
// (the same bits as one row at a time), but four rows' additions interleave, so
// that the latency of one addition no longer bounds the pass.
template <class T, class I>
void row_totals(const T* data, const I* indptr, int64_t r0, int64_t r1, int64_t* nnz,
                double* total) {
    constexpr int kSlots = 4;
    const T* p[kSlots];
    int64_t left[kSlots], row[kSlots], nz[kSlots];
    double sum[kSlots];
    int64_t next = r0;
    int active = 0;
    auto start = [&](int q) {
        while (next < r1) {
            const int64_t r = next++;
            const int64_t s = indptr[r], len = static_cast<int64_t>(indptr[r + 1]) - s;
            if (len == 0) {
                nnz[r] = 0;
                total[r] = 0.0;
                continue;
            }
            p[q] = data + s, left[q] = len, row[q] = r, nz[q] = 0, sum[q] = 0.0;
            return true;
        }
        return false;
    };
    for (int q = 0; q < kSlots; ++q)
        if (start(q)) ++active;
        else break;
    while (active == kSlots) {
        const int64_t step = std::min(std::min(left[0], left[1]), std::min(left[2], left[3]));
        for (int64_t k = 0; k < step; ++k) {
            for (int q = 0; q < kSlots; ++q) {
                const T v = p[q][k];
                sum[q] += static_cast<double>(v);
                nz[q] += v != T(0);
            }
        }
        for (int q = 0; q < kSlots; ++q) {
            p[q] += step;
            left[q] -= step;
        }
        int kept = 0;
        for (int q = 0; q < kSlots; ++q) {
            if (left[q] == 0) {
                nnz[row[q]] = nz[q];
                total[row[q]] = sum[q];
                if (!start(q)) continue;      // no row left for this slot
            }
            if (kept != q) {
                p[kept] = p[q], left[kept] = left[q], row[kept] = row[q];
                nz[kept] = nz[q], sum[kept] = sum[q];
            }
            ++kept;
        }
        active = kept;
    }
    // The last rows (fewer than the slots): one at a time.
    for (int q = 0; q < active; ++q) {
        for (int64_t k = 0; k < left[q]; ++k) {
            sum[q] += static_cast<double>(p[q][k]);
            nz[q] += p[q][k] != T(0);
        }
        nnz[row[q]] = nz[q];
        total[row[q]] = sum[q];
    }
}

}  // namespace qc_detail

// Per-cell quality-control sums of a CSR matrix (the form of csr.hpp):
//
//   nnz[r]          stored values of row r that are not 0 (NaN counts)
//   total[r]        the sum of row r's values
//   top[r*nns + j]  the sum of row r's ns[j] largest values among all ncols,
//                   implicit zeros included: they rank above negative values
//   mask_total[q*nrows + r]  the sum of row r's values in the columns c with
//                   masks[q*ncols + c] != 0
//
// Sums are of the values as doubles, added one by one: total and mask_total
// in stored order, top by buckets of values from the largest down (qc_row; a
// NaN value ranks largest). ns[0..nns) ascending, each in 1..ncols. indices are read only
// when nmasks > 0, and then must all be in 0..ncols-1; indptr from 0, never
// decreasing. Working memory per thread: two keys per value of the longest
// row and 2^11 buckets. Cost O(nnz), plus O(row length) per row and n whose last value
// shares its bucket with others.
template <class T, class I>
void csr_qc_cells(const T* data, const I* indices, const I* indptr, int64_t nrows, int64_t ncols,
                  const int64_t* ns, int nns, const uint8_t* masks, int nmasks, int n_threads,
                  int64_t* nnz, double* total, double* top, double* mask_total) {
    if (nns == 0 && nmasks == 0) {
        // Totals alone (a row sum pass): blocks of rows, four rows at a time.
        constexpr int64_t kBlock = 1024;
        const int64_t nblocks = (nrows + kBlock - 1) / kBlock;
        if (n_threads > 0) omp_set_num_threads(n_threads);
#pragma omp parallel for if (n_threads != 1) schedule(dynamic, 1) default(none) \
    shared(data, indptr, nrows, nblocks, nnz, total)
        for (int64_t b = 0; b < nblocks; ++b)
            qc_detail::row_totals(data, indptr, b * kBlock, std::min(nrows, (b + 1) * kBlock),
                                  nnz, total);
        return;
    }
    int64_t width = 0;
    if (nns > 0)
        for (int64_t r = 0; r < nrows; ++r)
            width = std::max(width, static_cast<int64_t>(indptr[r + 1] - indptr[r]));
    qc_detail::for_rows<T>(nrows, width, n_threads, [&](int64_t r, qc_detail::Scratch<T>& scratch) {
        const int64_t start = indptr[r];
        const int64_t len = static_cast<int64_t>(indptr[r + 1]) - start;
        const I* idx = indices + start;
        qc_detail::qc_row(data + start, len, [idx](int64_t k) { return idx[k]; }, ncols, ns,
                          nns, masks, nmasks, nrows, r, scratch, nnz, total, top, mask_total);
    });
}

// The same sums for a dense X[nrows * ncols], C order: every element is a
// stored value (no implicit zeros), in column order.
template <class T>
void dense_qc_cells(const T* X, int64_t nrows, int64_t ncols, const int64_t* ns, int nns,
                    const uint8_t* masks, int nmasks, int n_threads, int64_t* nnz,
                    double* total, double* top, double* mask_total) {
    qc_detail::for_rows<T>(nrows, nns > 0 ? ncols : 0, n_threads,
                           [&](int64_t r, qc_detail::Scratch<T>& scratch) {
        qc_detail::qc_row(X + r * ncols, ncols, [](int64_t k) { return k; }, ncols, ns, nns,
                          masks, nmasks, nrows, r, scratch, nnz, total, top, mask_total);
    });
}

// Each row's total of a CSC (gene-major) matrix: out[r] = the sum, in float64,
// of row r's stored values in storage order (column after column), as
// np.bincount(indices, weights=values) adds them. Each thread owns a range of
// rows and reads every entry, so each total is added in that same order by one
// thread: the same bits for every thread count, and nothing is copied.
// indptr from 0, never decreasing; indices within [0, nrows).
template <class T, class I>
void csc_row_sums(const T* values, const I* indices, const I* indptr, int64_t ncols,
                  int64_t nrows, int n_threads, double* out) {
    if (n_threads > 0) omp_set_num_threads(n_threads);
    const int64_t nnz = static_cast<int64_t>(indptr[ncols]);
#pragma omp parallel if (n_threads != 1) default(none) shared(values, indices, nnz, nrows, out)
    {
        const int nt = omp_get_num_threads(), t = omp_get_thread_num();
        const int64_t lo = nrows * t / nt, hi = nrows * (t + 1) / nt;
        for (int64_t r = lo; r < hi; ++r) out[r] = 0.0;
        for (int64_t k = 0; k < nnz; ++k) {
            const int64_t r = static_cast<int64_t>(indices[k]);
            if (r >= lo && r < hi) out[r] += static_cast<double>(values[k]);
        }
    }
}

// values[k] = values[k] / divisor[r] for every stored value k of row r, in
// place, in T's own arithmetic (as NumPy divides two T arrays). indptr from
// 0, never decreasing; values hold indptr[nrows] elements.
template <class T, class I>
void csr_scale_rows(T* values, const I* indptr, int64_t nrows, const T* divisor, int n_threads) {
    if (n_threads > 0) omp_set_num_threads(n_threads);
#pragma omp parallel for if (n_threads != 1) schedule(static, 1024) default(none) \
    shared(values, indptr, nrows, divisor)
    for (int64_t r = 0; r < nrows; ++r) {
        const T d = divisor[r];
        for (int64_t k = indptr[r]; k < static_cast<int64_t>(indptr[r + 1]); ++k)
            values[k] = values[k] / d;
    }
}

// The same for a dense X[nrows * ncols], C order.
template <class T>
void dense_scale_rows(T* X, int64_t nrows, int64_t ncols, const T* divisor, int n_threads) {
    if (n_threads > 0) omp_set_num_threads(n_threads);
#pragma omp parallel for if (n_threads != 1) schedule(static, 64) default(none) \
    shared(X, nrows, ncols, divisor)
    for (int64_t r = 0; r < nrows; ++r) {
        const T d = divisor[r];
        T* row = X + r * ncols;
        for (int64_t c = 0; c < ncols; ++c) row[c] = row[c] / d;
    }
}

}  // namespace korva
