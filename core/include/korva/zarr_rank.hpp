// Rank sums (rank_sums.hpp) of an anndata sparse matrix read from a Zarr
// store in blocks (zarr_stream.hpp), never holding the matrix whole. The
// results are those of the in-memory kernels on the same matrix, bit for bit
// (every sum is an exact integer).
//
// CSC: a block holds whole genes; each is ranked as soon as its block is
// read, in one pass over the file.
// CSR: a gene's values are spread over every block, so genes are gathered
// range by range: one pass counts each gene's stored entries, then each pass
// over the file gathers the entries of the longest run of genes whose entries
// fit in the memory bound (at least one gene), and ranks them. The passes are
// as few as the bound allows: 1 + ceil(entries * entry size / room), about,
// where room is the bound less the blocks in flight (at most a quarter of it:
// every pass reads smaller blocks when needed), the chunks being read and the
// rankers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include <omp.h>

#include "rank_sums.hpp"
#include "zarr_stream.hpp"

namespace korva {

struct StreamRankSums {
    RankSums sums;         // as csr_rank_sums; bad_index unused
    StreamReport report;   // peak_buffer_bytes: the most held at once, buckets included
    int passes = 0;        // reads of the whole file
};

namespace rank_detail {

template <class V>
size_t ranker_bytes(size_t capacity) {
    return 2 * capacity * sizeof(typename Keys<V>::Item);
}

// CSC: every gene of a block ranked by the worker that read it.
template <class T, class V>
class CscRankJob {
public:
    struct Slot {
        zarr::SparseBlock<T> block;
        size_t bytes() const { return block.bytes(); }
    };

    CscRankJob(const zarr::SparseMatrix& m, const Slots& slots, const double* table,
               const StreamOptions& opt, size_t capacity, double* rank_sum, double* tie_sum)
        : m_(m), slots_(slots), table_(table), capacity_(capacity), rank_sum_(rank_sum),
          tie_sum_(tie_sum), scratch_(workers(opt)), unsorted_(workers(opt)),
          cache_(detail::chunk_cache_capacity(opt)) {
        rankers_.reserve(workers(opt));
        for (size_t w = 0; w < workers(opt); ++w) rankers_.emplace_back(slots, capacity);
    }

    int parts() const { return 0; }

    void load(int w, int64_t begin, int64_t end, Slot& s) {
        const size_t u = static_cast<size_t>(w);
        zarr::SparseBlock<T>& b = s.block;
        m_.read_block(begin, end, b, &scratch_[u], &cache_);
        GeneRanker<V>& rk = rankers_[u];
        for (int64_t j = 0; j < end - begin; ++j) {
            if (!rank_column(rk, unsorted_[u], b.data.data(), b.indices.data(),
                             b.indptr[static_cast<size_t>(j)], b.indptr[static_cast<size_t>(j) + 1],
                             m_.nrows(), slots_.slot_of_cell.data(), table_))
                throw std::bad_alloc();
            rk.finish(begin + j, m_.ncols(), rank_sum_, tie_sum_);
        }
    }

    void fold(int, const Slot&, int) {}

    size_t worker_bytes(int w) const {
        const UnsortedColumn<T>& un = unsorted_[static_cast<size_t>(w)];
        return scratch_[static_cast<size_t>(w)].bytes() + ranker_bytes<V>(capacity_) +
               un.stamp.capacity() * sizeof(int64_t) +
               un.cells.capacity() * sizeof(std::pair<int64_t, int64_t>);
    }
    size_t shared_bytes() const { return cache_.peak_bytes(); }
    bool saw_nan() const { return any_nan(rankers_); }

private:
    static size_t workers(const StreamOptions& opt) {
        return static_cast<size_t>(std::max(1, opt.n_threads));
    }

    const zarr::SparseMatrix& m_;
    const Slots& slots_;
    const double* table_;
    size_t capacity_;
    double* rank_sum_;
    double* tie_sum_;
    std::vector<zarr::ReadScratch> scratch_;
    std::vector<UnsortedColumn<T>> unsorted_;
    std::vector<GeneRanker<V>> rankers_;
    zarr::SparseCache cache_;
};

// CSR, counting pass: each gene's stored entries of ranked cells.
template <class T>
class CsrCountJob {
public:
    struct Slot {
        zarr::SparseBlock<T> block;
        size_t bytes() const { return block.bytes(); }
    };

    CsrCountJob(const zarr::SparseMatrix& m, const Slots& slots, const StreamOptions& opt)
        : m_(m), slots_(slots), scratch_(static_cast<size_t>(std::max(1, opt.n_threads))),
          count_(scratch_.size(), std::vector<int64_t>(static_cast<size_t>(m.ncols()), 0)),
          cache_(detail::chunk_cache_capacity(opt)) {}

    int parts() const { return 0; }

    void load(int w, int64_t begin, int64_t end, Slot& s) {
        const size_t u = static_cast<size_t>(w);
        zarr::SparseBlock<T>& b = s.block;
        m_.read_block(begin, end, b, &scratch_[u], &cache_);
        int64_t* cnt = count_[u].data();
        for (int64_t i = 0; i < end - begin; ++i) {
            if (slots_.slot_of_cell[static_cast<size_t>(begin + i)] < 0) continue;
            for (int64_t k = b.indptr[static_cast<size_t>(i)]; k < b.indptr[static_cast<size_t>(i) + 1]; ++k)
                ++cnt[b.indices[static_cast<size_t>(k)]];
        }
    }

    void fold(int, const Slot&, int) {}
    size_t worker_bytes(int w) const {
        return scratch_[static_cast<size_t>(w)].bytes() + count_[0].size() * sizeof(int64_t);
    }
    size_t shared_bytes() const { return cache_.peak_bytes(); }

    std::vector<int64_t> counts() const {
        std::vector<int64_t> out(count_[0].size(), 0);
        for (const auto& c : count_)
            for (size_t j = 0; j < out.size(); ++j) out[j] += c[j];
        return out;
    }

private:
    const zarr::SparseMatrix& m_;
    const Slots& slots_;
    std::vector<zarr::ReadScratch> scratch_;
    std::vector<std::vector<int64_t>> count_;  // per worker
    zarr::SparseCache cache_;
};

// CSR, one gathering pass over genes [lo, hi): part p of the fold of each
// block copies the entries of its own genes into their buckets, so a bucket
// is written by one part, block after block. A row whose columns increase
// strictly is searched for the part's genes; any other row is read whole,
// and several entries of one cell are summed (the sum so far stays the
// gene's last entry written; a zero is left behind).
template <class T>
class CsrGatherJob {
public:
    struct Slot {
        zarr::SparseBlock<T> block;
        std::vector<uint8_t> sorted;  // per row of the block
        size_t bytes() const { return block.bytes() + sorted.capacity(); }
    };

    CsrGatherJob(const zarr::SparseMatrix& m, const Slots& slots, const StreamOptions& opt,
                 int64_t lo, int64_t hi, int parts, Entry<T>* out, int64_t* cursor,
                 int64_t* last_row)
        : m_(m), slots_(slots), out_(out), cursor_(cursor),
          last_row_(last_row), scratch_(static_cast<size_t>(std::max(1, opt.n_threads))),
          cache_(detail::chunk_cache_capacity(opt)) {
        const int64_t width = hi - lo;
        const int64_t p = std::max<int64_t>(1, std::min<int64_t>(parts, width));
        for (int64_t q = 0; q <= p; ++q) part_lo_.push_back(lo + width / p * q + width % p * q / p);
    }

    int parts() const { return static_cast<int>(part_lo_.size()) - 1; }

    void load(int w, int64_t begin, int64_t end, Slot& s) {
        zarr::SparseBlock<T>& b = s.block;
        m_.read_block(begin, end, b, &scratch_[static_cast<size_t>(w)], &cache_);
        detail::resize_exact(s.sorted, static_cast<size_t>(end - begin));
        for (int64_t i = 0; i < end - begin; ++i) {
            bool inc = true;
            for (int64_t k = b.indptr[static_cast<size_t>(i)] + 1;
                 k < b.indptr[static_cast<size_t>(i) + 1] && inc; ++k)
                inc = b.indices[static_cast<size_t>(k)] > b.indices[static_cast<size_t>(k) - 1];
            s.sorted[static_cast<size_t>(i)] = inc;
        }
    }

    void fold(int, const Slot& s, int p) {
        const zarr::SparseBlock<T>& b = s.block;
        const int64_t lo = part_lo_[static_cast<size_t>(p)], hi = part_lo_[static_cast<size_t>(p) + 1];
        const int64_t* idx = b.indices.data();
        const T* data = b.data.data();
        for (int64_t i = 0; i < b.end - b.begin; ++i) {
            const int64_t row = b.begin + i;
            const int32_t slot = slots_.slot_of_cell[static_cast<size_t>(row)];
            if (slot < 0) continue;
            const uint32_t us = static_cast<uint32_t>(slot);
            const int64_t a = b.indptr[static_cast<size_t>(i)], e = b.indptr[static_cast<size_t>(i) + 1];
            if (s.sorted[static_cast<size_t>(i)]) {
                for (int64_t k = std::lower_bound(idx + a, idx + e, lo) - idx; k < e && idx[k] < hi; ++k)
                    out_[cursor_[idx[k]]++] = Entry<T>{data[k], us};
                continue;
            }
            for (int64_t k = a; k < e; ++k) {
                const int64_t c = idx[k];
                if (c < lo || c >= hi) continue;
                if (last_row_[c] == row) {
                    Entry<T>& before = out_[cursor_[c] - 1];
                    out_[cursor_[c]++] = Entry<T>{before.value + data[k], us};
                    before.value = T(0);
                } else {
                    last_row_[c] = row;
                    out_[cursor_[c]++] = Entry<T>{data[k], us};
                }
            }
        }
    }

    size_t worker_bytes(int w) const { return scratch_[static_cast<size_t>(w)].bytes(); }
    size_t shared_bytes() const { return cache_.peak_bytes(); }

private:
    const zarr::SparseMatrix& m_;
    const Slots& slots_;
    Entry<T>* out_;
    int64_t* cursor_;
    int64_t* last_row_;
    std::vector<int64_t> part_lo_;
    std::vector<zarr::ReadScratch> scratch_;
    zarr::SparseCache cache_;
};

}  // namespace rank_detail

// Rank sums of the cells x genes matrix m (CSR or CSC), as csc_rank_sums on
// the same matrix: group_of_cell[nrows], reference < 0 or in 0..ngroups-1,
// lognorm. nrows must be below 2^32. max_bytes bounds what a CSR matrix's
// passes hold (the gathered entries, the blocks in flight, the rankers), at
// least one gene's entries; opt as the other streams (progress restarts with
// each pass).
template <class T>
StreamRankSums stream_rank_sums(const zarr::SparseMatrix& m, const int32_t* group_of_cell,
                                int ngroups, int reference, bool lognorm, int64_t max_bytes,
                                const StreamOptions& opt) {
    using namespace rank_detail;
    const int64_t nrows = m.nrows(), ncols = m.ncols();
    const Slots slots = make_slots(group_of_cell, nrows, ngroups, reference);
    StreamRankSums out;
    out.sums = rank_sums_shaped(ncols, ngroups, reference);
    ranked_counts(slots, out.sums.n_ranked.data());
    const double* table = lognorm ? detail::log1p_table() : nullptr;
    double* rank_sum = out.sums.rank_sum.data();
    double* tie_sum = out.sums.tie_sum.data();
    const int workers = std::max(1, opt.n_threads);
    auto note = [&](const StreamReport& r, size_t extra) {
        out.report.blocks += r.blocks;
        out.report.parts = std::max(out.report.parts, r.parts);
        out.report.peak_buffer_bytes = std::max(out.report.peak_buffer_bytes, r.peak_buffer_bytes + extra);
        ++out.passes;
    };
    with_rank_type<T>(lognorm, [&](auto v) {
        using V = decltype(v);
        const std::vector<int64_t>& ptr = m.indptr();
        // Every pass reads smaller blocks when the blocks in flight would take
        // more than a quarter of the bound.
        const int slots_in_flight = opt.in_flight > 0 ? opt.in_flight : workers + 1;
        const int64_t block_bytes =
            int64_t{slots_in_flight + workers} * static_cast<int64_t>(sizeof(T) + 8);
        StreamOptions gather = opt;
        gather.block_nnz = std::max<int64_t>(1, std::min(opt.block_nnz, max_bytes / 4 / block_bytes));
        if (!m.csr()) {
            int64_t longest = 0;
            for (size_t j = 0; j + 1 < ptr.size(); ++j) longest = std::max(longest, ptr[j + 1] - ptr[j]);
            const size_t capacity = static_cast<size_t>(std::min(longest, nrows));
            CscRankJob<T, V> job(m, slots, table, gather, capacity, rank_sum, tie_sum);
            note(stream_parts(m, gather, job), 0);
            out.sums.nan = job.saw_nan();
            return;
        }
        std::vector<int64_t> gene_size;
        {
            CsrCountJob<T> job(m, slots, gather);
            note(stream_parts(m, gather, job), 0);
            gene_size = job.counts();
        }
        // What reading takes besides the blocks: each worker's chunk of both
        // arrays being decoded (compressed and decoded) and the decoded chunks
        // cached across blocks.
        auto chunk_bytes = [](const zarr::Array& a) {
            const zarr::ArrayMeta& meta = a.meta();
            const uint64_t len = meta.sharded ? meta.inner_len : meta.chunk_len;
            return static_cast<int64_t>(len * zarr::itemsize(meta.dtype));
        };
        const int64_t chunks = chunk_bytes(m.data_array()) + chunk_bytes(m.indices_array());
        const int64_t reading =
            (2 * int64_t{workers} + static_cast<int64_t>(detail::chunk_cache_capacity(gather))) *
            chunks;
        const int64_t longest =
            gene_size.empty() ? 0 : *std::max_element(gene_size.begin(), gene_size.end());
        const size_t capacity = static_cast<size_t>(std::min(longest, nrows));
        // What every pass holds besides the entries: rankers, each gene's
        // cursor and last row, the blocks in flight and their chunks.
        const int64_t fixed =
            static_cast<int64_t>(workers) * static_cast<int64_t>(ranker_bytes<V>(capacity)) +
            2 * ncols * 8 + gather.block_nnz * block_bytes + reading;
        const int64_t entry = static_cast<int64_t>(sizeof(Entry<T>));
        const int64_t room = std::max((max_bytes - fixed) / entry, longest);
        std::vector<Entry<T>> buf;
        std::vector<int64_t> cursor(static_cast<size_t>(ncols), 0), start(static_cast<size_t>(ncols), 0);
        std::vector<int64_t> last_row(static_cast<size_t>(ncols), -1);
        std::vector<GeneRanker<V>> rankers = make_rankers<V>(slots, workers, capacity);
        int64_t lo = 0;
        bool nan = false;
        while (lo < ncols) {
            int64_t hi = lo, used = 0;
            while (hi < ncols && (hi == lo || used + gene_size[static_cast<size_t>(hi)] <= room)) {
                start[static_cast<size_t>(hi)] = cursor[static_cast<size_t>(hi)] = used;
                used += gene_size[static_cast<size_t>(hi++)];
            }
            if (buf.size() < static_cast<size_t>(used)) {
                buf.clear();
                buf.shrink_to_fit();
                detail::reserve_huge(buf, static_cast<size_t>(used));
                buf.resize(static_cast<size_t>(used));
            }
            CsrGatherJob<T> job(m, slots, gather, lo, hi, 4 * workers, buf.data(), cursor.data(),
                                last_row.data());
            note(stream_parts(m, gather, job),
                 buf.capacity() * sizeof(Entry<T>) +
                     static_cast<size_t>(workers) * ranker_bytes<V>(capacity) + 3 * ncols * 8);
            const Entry<T>* entries = buf.data();
            const int64_t* first = start.data();
            const int64_t* size = gene_size.data();
#pragma omp parallel num_threads(workers) default(none) \
    shared(entries, first, size, lo, hi, ncols, table, rankers, rank_sum, tie_sum)
            {
                GeneRanker<V>& rk = rankers[static_cast<size_t>(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 8)
                for (int64_t j = lo; j < hi; ++j) {
                    const Entry<T>* e = entries + first[j];
                    for (const Entry<T>* end = e + size[j]; e < end; ++e)
                        rk.add(ranked_value<V>(e->value, table), e->slot);
                    rk.finish(j, ncols, rank_sum, tie_sum);
                }
            }
            lo = hi;
        }
        nan = any_nan(rankers);
        out.sums.nan = nan;
    });
    return out;
}

}  // namespace korva
