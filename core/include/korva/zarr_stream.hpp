// Statistics of an anndata sparse matrix read from a Zarr store in blocks of
// major slices (rows of CSR, columns of CSC), never holding the matrix whole.
//
// Blocks are fixed by the offsets alone (plan_blocks: consecutive slices up
// to block_nnz stored entries, at least one slice each), so results depend on
// neither the thread count nor timing. Decoder threads fill a ring of
// `in_flight` block buffers ahead of the calling thread, which folds the
// blocks in order; memory is bounded by in_flight blocks plus each decoder's
// chunk being decoded.
//
// Equalities with the in-memory kernels (sparse.hpp), on the same values:
// - CSC blocks hold whole genes, so mean/variance and group sums are the CSC
//   kernels' own results on each block: bit for bit.
// - CSR: a gene's sum and its group sums, sums of squares and counts add the
//   gene's values in row order, the order of the CSC kernels (rows ascending
//   within a column): bit for bit. The variance merges per-block sums of
//   squared deviations in block order (Chan et al.), where the CSC kernel makes
//   a second pass about the final mean; the two agree to within a few units of
//   rounding, |var - var_csc| <= 1e-12 * (var_csc + mean^2) (tested).
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "../libzarr/anndata.hpp"
#include "sparse.hpp"

namespace korva {

// Block boundaries: bounds[0] = 0 < bounds[1] < ... < bounds.back() = major.
inline std::vector<int64_t> plan_blocks(const std::vector<int64_t>& indptr, int64_t block_nnz) {
    const int64_t major = static_cast<int64_t>(indptr.size()) - 1;
    std::vector<int64_t> bounds{0};
    int64_t i = 0;
    while (i < major) {
        int64_t j = i + 1;
        while (j < major && indptr[j + 1] - indptr[i] <= block_nnz) ++j;
        bounds.push_back(j);
        i = j;
    }
    return bounds;
}

struct StreamOptions {
    int64_t block_nnz = int64_t{1} << 22;  // stored entries per block (at least one slice)
    int n_threads = 1;                      // decoder threads
    int in_flight = 0;                      // block buffers; 0: n_threads + 1
    std::function<void(int64_t, int64_t)> progress;  // (blocks done, blocks total)
};

struct StreamReport {
    int64_t blocks = 0;
    size_t peak_buffer_bytes = 0;  // largest total held by the block buffers at once
};

// Decodes every block and hands it to consume(block) on the calling thread, in
// block order. The first failure (decoder or consume) stops every thread and
// is rethrown here.
//
// prepare(block), when given, runs on the decoder thread right after the
// block is read, so per-entry work that needs no shared state (log1p) is
// spread over the decoders instead of the single folding thread.
template <class T, class Consume, class Prepare>
StreamReport stream_blocks(const zarr::SparseMatrix& m, const StreamOptions& opt,
                           Consume&& consume, Prepare&& prepare) {
    const std::vector<int64_t> bounds = plan_blocks(m.indptr(), std::max<int64_t>(1, opt.block_nnz));
    const int64_t nblocks = static_cast<int64_t>(bounds.size()) - 1;
    const int nthreads = std::max(1, opt.n_threads);
    const int slots = opt.in_flight > 0 ? opt.in_flight : nthreads + 1;

    std::vector<zarr::SparseBlock<T>> ring(static_cast<size_t>(slots));
    std::vector<int64_t> holds(static_cast<size_t>(slots), -1);  // block ready in each slot
    std::vector<size_t> slot_bytes(static_cast<size_t>(slots), 0);
    std::mutex mu;
    std::condition_variable cv;
    int64_t next = 0, consumed = 0;
    bool stop = false;
    std::exception_ptr failure;
    StreamReport report;
    report.blocks = nblocks;

    auto decoder = [&] {
        for (;;) {
            int64_t b;
            {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] { return stop || next >= nblocks || next < consumed + slots; });
                if (stop || next >= nblocks) return;
                b = next++;
            }
            zarr::SparseBlock<T>& blk = ring[static_cast<size_t>(b % slots)];
            try {
                m.read_block(bounds[static_cast<size_t>(b)], bounds[static_cast<size_t>(b) + 1], blk);
                prepare(blk);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mu);
                if (!failure) failure = std::current_exception();
                stop = true;
                cv.notify_all();
                return;
            }
            std::lock_guard<std::mutex> lock(mu);
            holds[static_cast<size_t>(b % slots)] = b;
            slot_bytes[static_cast<size_t>(b % slots)] = blk.bytes();
            size_t total = 0;
            for (size_t s : slot_bytes) total += s;
            report.peak_buffer_bytes = std::max(report.peak_buffer_bytes, total);
            cv.notify_all();
        }
    };

    std::vector<std::thread> threads;
    auto finish = [&] {
        {
            std::lock_guard<std::mutex> lock(mu);
            stop = true;
        }
        cv.notify_all();
        for (std::thread& t : threads) t.join();
        threads.clear();
    };
    try {
        for (int t = 0; t < nthreads; ++t) threads.emplace_back(decoder);
        for (int64_t b = 0; b < nblocks; ++b) {
            const size_t s = static_cast<size_t>(b % slots);
            {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] { return failure || holds[s] == b; });
                if (failure) break;
            }
            consume(static_cast<const zarr::SparseBlock<T>&>(ring[s]));
            {
                std::lock_guard<std::mutex> lock(mu);
                holds[s] = -1;
                ++consumed;
            }
            cv.notify_all();
            if (opt.progress) opt.progress(b + 1, nblocks);
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    if (failure) std::rethrow_exception(failure);
    return report;
}

template <class T, class Consume>
StreamReport stream_blocks(const zarr::SparseMatrix& m, const StreamOptions& opt,
                           Consume&& consume) {
    return stream_blocks<T>(m, opt, std::forward<Consume>(consume), [](zarr::SparseBlock<T>&) {});
}

// Reads and decodes every block and does nothing with it: the cost of the
// stream alone, which bounds how fast any statistic over it can be.
template <class T>
StreamReport stream_scan(const zarr::SparseMatrix& m, const StreamOptions& opt) {
    return stream_blocks<T>(m, opt, [](const zarr::SparseBlock<T>&) {});
}

struct StreamColStats {
    ColStats stats;
    StreamReport report;
};

struct StreamGroupStats {
    GroupStats stats;
    StreamReport report;
};

namespace detail {

template <class T>
inline double stored_value(T v, bool lognorm) {
    const double d = static_cast<double>(v);
    return lognorm ? std::log1p(d) : d;
}

// Fills a CSR block's prepared values (log1p when lognorm) on the decoder
// thread; CSC blocks go to the in-memory kernels as they are.
//
// With colstats, also the block's own column sums, counts and sums of squared
// deviations about the block's column means (3 x genes, in that order): all
// that the variance merge needs from a block, and independent of other blocks.
template <class T>
auto value_preparer(const zarr::SparseMatrix& m, bool lognorm, bool colstats = false) {
    const bool csr = m.csr();
    const size_t nc = static_cast<size_t>(m.ncols());
    return [csr, lognorm, colstats, nc](zarr::SparseBlock<T>& b) {
        if (!csr) return;
        const size_t n = b.data.size();
        b.values.reserve(n);
        b.values.resize(n);
        for (size_t k = 0; k < n; ++k) b.values[k] = stored_value(b.data[k], lognorm);
        if (!colstats) return;
        b.colstats.reserve(3 * nc);
        b.colstats.assign(3 * nc, 0.0);
        double* bsum = b.colstats.data();
        double* bnnz = bsum + nc;
        double* bm2 = bnnz + nc;
        for (size_t k = 0; k < n; ++k) {
            const size_t j = static_cast<size_t>(b.indices[k]);
            bsum[j] += b.values[k];
            bnnz[j] += 1.0;
        }
        const double r = static_cast<double>(b.end - b.begin);
        for (size_t k = 0; k < n; ++k) {
            const size_t j = static_cast<size_t>(b.indices[k]);
            const double d = b.values[k] - bsum[j] / r;
            bm2[j] += d * d;
        }
    };
}

}  // namespace detail

// Per-gene mean, variance (divisor cells - 1) and stored-entry count of the
// cells x genes matrix m (CSR or CSC), log1p of each value when lognorm; one
// block at a time, in block order.
template <class T>
class MeanVarFold {
public:
    MeanVarFold(const zarr::SparseMatrix& m, bool lognorm)
        : csr_(m.csr()), lognorm_(lognorm), nrows_(m.nrows()), nc_(static_cast<size_t>(m.ncols())) {
        mean_.assign(nc_, 0.0);
        var_.assign(nc_, 0.0);
        nnz_.assign(nc_, 0);
        if (csr_) mean_before_.assign(nc_, 0.0);
    }

    void operator()(const zarr::SparseBlock<T>& b) {
        if (!csr_) {
            // Whole genes: the in-memory kernel's own result for them.
            const ColStats part = csc_col_mean_var(b.data.data(), b.indptr.data(), b.end - b.begin,
                                                   nrows_, 1, lognorm_);
            std::copy(part.mean.begin(), part.mean.end(), mean_.begin() + b.begin);
            std::copy(part.var.begin(), part.var.end(), var_.begin() + b.begin);
            std::copy(part.nnz.begin(), part.nnz.end(), nnz_.begin() + b.begin);
            return;
        }
        // mean_ holds running sums and var_ running sums of squared deviations
        // until finish(); the block's own summaries come prepared (colstats).
        const int64_t rows = b.end - b.begin;
        const size_t n = static_cast<size_t>(b.nnz());
        const double* vals = b.values.data();
        for (size_t k = 0; k < n; ++k)
            mean_[static_cast<size_t>(b.indices[k])] += vals[k];  // row order over the matrix
        const double* bsum = b.colstats.data();
        const double* bnnz = bsum + nc_;
        const double* bm2 = bnnz + nc_;
        const double r = static_cast<double>(rows);
        const double na = static_cast<double>(rows_before_);
        const double nt = na + r;
        for (size_t j = 0; j < nc_; ++j) {
            const double mb = bsum[j] / r;
            const double block_m2 = bm2[j] + (mb * mb) * (r - bnnz[j]);
            if (rows_before_ == 0) {
                var_[j] = block_m2;
            } else {
                const double delta = mb - mean_before_[j];
                var_[j] = var_[j] + block_m2 + (delta * delta) * (na * r / nt);
            }
            nnz_[j] += static_cast<int64_t>(bnnz[j]);
            mean_before_[j] = mean_[j] / nt;
        }
        rows_before_ += rows;
    }

    ColStats finish() {
        if (csr_) {
            const double rn = static_cast<double>(nrows_);
            for (size_t j = 0; j < nc_; ++j) {
                mean_[j] = mean_[j] / rn;
                var_[j] = nrows_ > 1 ? var_[j] / static_cast<double>(nrows_ - 1) : 0.0;
            }
        }
        ColStats out;
        out.mean = std::move(mean_);
        out.var = std::move(var_);
        out.nnz = std::move(nnz_);
        return out;
    }

private:
    bool csr_, lognorm_;
    int64_t nrows_;
    size_t nc_;
    int64_t rows_before_ = 0;
    std::vector<double> mean_, var_, mean_before_;
    std::vector<int64_t> nnz_;
};

// Per group and gene: sum, sum of squares and count of stored entries (log1p
// of each value when lognorm) of cells whose code is in 0..ngroups-1;
// group_of_cell has one code per cell (row).
template <class T>
class GroupFold {
public:
    GroupFold(const zarr::SparseMatrix& m, const int32_t* group_of_cell, int ngroups, bool lognorm)
        : csr_(m.csr()), lognorm_(lognorm), nrows_(m.nrows()), ncols_(m.ncols()),
          codes_(group_of_cell), ngroups_(ngroups) {
        if (ngroups < 0) throw std::invalid_argument("ngroups must not be negative");
        if (ngroups > 0 && ncols_ > INT64_MAX / ngroups)
            throw std::length_error("stream_col_sum_by_group: ngroups * ncols is too large");
        st_.ngroups = ngroups;
        st_.ngenes = ncols_;
        const size_t sz = static_cast<size_t>(int64_t{ngroups} * ncols_);
        st_.sum.assign(sz, 0.0);
        st_.sumsq.assign(sz, 0.0);
        st_.n_expr.assign(sz, 0.0);
    }

    void operator()(const zarr::SparseBlock<T>& b) {
        if (!csr_) {
            const int64_t w = b.end - b.begin;
            const GroupStats part = csc_col_sum_by_group(b.data.data(), b.indptr.data(), b.indices.data(),
                                                         nrows_, w, codes_, ngroups_, lognorm_, 1);
            for (int64_t g = 0; g < ngroups_; ++g) {
                const size_t src = static_cast<size_t>(g * w);
                const size_t dst = static_cast<size_t>(g * ncols_ + b.begin);
                std::copy_n(part.sum.begin() + src, w, st_.sum.begin() + dst);
                std::copy_n(part.sumsq.begin() + src, w, st_.sumsq.begin() + dst);
                std::copy_n(part.n_expr.begin() + src, w, st_.n_expr.begin() + dst);
            }
            return;
        }
        // Sum, sum of squares and count of one (group, gene) side by side: one
        // cache line per stored entry instead of three. The block's rows are
        // taken group by group (ascending within each group, so every slot
        // still adds in row order), so the slots in use at a time are one
        // group's, which stay in cache.
        if (acc_.empty()) acc_.assign(3 * st_.sum.size(), 0.0);
        const double* vals = b.values.data();
        const int64_t nrows = b.end - b.begin;
        start_.assign(static_cast<size_t>(ngroups_) + 1, 0);
        for (int64_t i = 0; i < nrows; ++i) {
            const int g = codes_[b.begin + i];
            if (g >= 0 && g < ngroups_) ++start_[static_cast<size_t>(g) + 1];
        }
        for (size_t g = 0; g < static_cast<size_t>(ngroups_); ++g) start_[g + 1] += start_[g];
        order_.resize(static_cast<size_t>(start_.back()));
        fill_ = start_;
        for (int64_t i = 0; i < nrows; ++i) {
            const int g = codes_[b.begin + i];
            if (g >= 0 && g < ngroups_) order_[static_cast<size_t>(fill_[static_cast<size_t>(g)]++)] = i;
        }
        for (int g = 0; g < ngroups_; ++g) {
            double* row = acc_.data() + 3 * static_cast<size_t>(int64_t{g} * ncols_);
            const int64_t q_end = start_[static_cast<size_t>(g) + 1];
            for (int64_t q = start_[static_cast<size_t>(g)]; q < q_end; ++q) {
                const auto i = static_cast<size_t>(order_[static_cast<size_t>(q)]);
                const int64_t e = b.indptr[i + 1];
                for (int64_t k = b.indptr[i]; k < e; ++k) {
                    const double v = vals[k];
                    double* slot = row + 3 * static_cast<size_t>(b.indices[static_cast<size_t>(k)]);
                    slot[0] += v;
                    slot[1] += v * v;
                    slot[2] += 1.0;
                }
            }
        }
    }

    GroupStats finish() {
        if (!acc_.empty()) {
            for (size_t s = 0; s < st_.sum.size(); ++s) {
                st_.sum[s] = acc_[3 * s];
                st_.sumsq[s] = acc_[3 * s + 1];
                st_.n_expr[s] = acc_[3 * s + 2];
            }
        }
        return std::move(st_);
    }


private:
    bool csr_, lognorm_;
    int64_t nrows_, ncols_;
    const int32_t* codes_;
    int ngroups_;
    GroupStats st_;
    std::vector<double> acc_;
    std::vector<int64_t> start_, fill_, order_;  // the block's rows by group
};

template <class T>
StreamColStats stream_col_mean_var(const zarr::SparseMatrix& m, bool lognorm,
                                   const StreamOptions& opt) {
    MeanVarFold<T> fold(m, lognorm);
    StreamColStats out;
    out.report = stream_blocks<T>(m, opt, [&](const zarr::SparseBlock<T>& b) { fold(b); },
                                  detail::value_preparer<T>(m, lognorm, true));
    out.stats = fold.finish();
    return out;
}

template <class T>
StreamGroupStats stream_col_sum_by_group(const zarr::SparseMatrix& m, const int32_t* group_of_cell,
                                         int ngroups, bool lognorm, const StreamOptions& opt) {
    GroupFold<T> fold(m, group_of_cell, ngroups, lognorm);
    StreamGroupStats out;
    out.report = stream_blocks<T>(m, opt, [&](const zarr::SparseBlock<T>& b) { fold(b); },
                                  detail::value_preparer<T>(m, lognorm));
    out.stats = fold.finish();
    return out;
}

// Both in one pass over the file: each block is decoded once.
struct StreamGeneStats {
    ColStats mean_var;
    GroupStats groups;
    StreamReport report;
};

template <class T>
StreamGeneStats stream_gene_stats(const zarr::SparseMatrix& m, const int32_t* group_of_cell,
                                  int ngroups, bool lognorm, const StreamOptions& opt) {
    MeanVarFold<T> mv(m, lognorm);
    GroupFold<T> gs(m, group_of_cell, ngroups, lognorm);
    StreamGeneStats out;
    out.report = stream_blocks<T>(
        m, opt,
        [&](const zarr::SparseBlock<T>& b) {
            mv(b);
            gs(b);
        },
        detail::value_preparer<T>(m, lognorm, true));
    out.mean_var = mv.finish();
    out.groups = gs.finish();
    return out;
}

}  // namespace korva
