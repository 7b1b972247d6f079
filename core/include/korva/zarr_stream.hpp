// Statistics of an anndata sparse matrix read from a Zarr store in blocks of
// major slices (rows of CSR, columns of CSC), never holding the matrix whole.
//
// Blocks are fixed by the offsets alone (plan_blocks: consecutive slices up
// to block_nnz stored entries, at least one slice each), so results depend on
// neither the thread count nor timing. Worker threads take whatever is ready:
// read the next block into a free slot of a ring of `in_flight` buffers, or
// fold a block already read for one part of the result. A CSR block is
// folded range of genes by range of genes: the task for range p touches only
// the accumulators of the genes in p, and range p folds the blocks in block
// order, one at a time, so every accumulator receives exactly the additions,
// in exactly the order, of one thread folding whole blocks in order.
// Memory is bounded by in_flight split blocks plus, per worker, the block it
// is reading and the chunk being decoded.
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
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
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
    int n_threads = 1;                      // workers, each decoding and folding blocks
    int in_flight = 0;                      // block buffers; 0: n_threads + 1
    int col_ranges = 0;                     // CSR gene ranges folded apart; 0: chosen here
    std::function<void(int64_t, int64_t)> progress;  // (blocks done, blocks total)
};

struct StreamReport {
    int64_t blocks = 0;
    int parts = 0;                 // independent parts each block was folded in
    size_t peak_buffer_bytes = 0;  // largest total held by block buffers and scratch at once
    // Statistics of log1p: the smallest stored value read (NaN if any is NaN,
    // +inf if none), for the caller to refuse what is not a count. Otherwise
    // not looked at (+inf).
    double smallest = std::numeric_limits<double>::infinity();
};

// Streams every block of m through a job on opt.n_threads workers:
//   Job::Slot                    a ring buffer's content, with bytes()
//   job.parts()                  parts the fold of a block splits into (0: none)
//   job.load(w, begin, end, s)   on worker w: read slices [begin, end) into
//                                slot s, with any per-block work that needs
//                                no shared state
//   job.fold(w, s, p)            part p of the fold of the block in slot s;
//                                part p folds the blocks in block order, one
//                                at a time
//   job.worker_bytes(w)          worker w's own buffers, for the report
//   job.shared_bytes()           buffers shared by the workers, for the report
// A ring slot is reused once every part has folded its block. The calling
// thread reports progress (blocks folded by every part, in order); the first
// failure (load, fold or progress) stops every worker, and is rethrown here
// once all have stopped.
template <class Job>
StreamReport stream_parts(const zarr::SparseMatrix& m, const StreamOptions& opt, Job& job) {
    const std::vector<int64_t> bounds = plan_blocks(m.indptr(), std::max<int64_t>(1, opt.block_nnz));
    const int64_t nblocks = static_cast<int64_t>(bounds.size()) - 1;
    const int nthreads = std::max(1, opt.n_threads);
    const int slots = opt.in_flight > 0 ? opt.in_flight : nthreads + 1;
    const int parts = job.parts();

    std::vector<typename Job::Slot> ring(static_cast<size_t>(slots));
    std::vector<int64_t> holds(static_cast<size_t>(slots), -1);  // block ready in each slot
    std::vector<int> left(static_cast<size_t>(slots), 0);        // parts yet to fold it
    std::vector<size_t> slot_bytes(static_cast<size_t>(slots), 0);
    std::vector<size_t> worker_bytes(static_cast<size_t>(nthreads), 0);
    std::vector<int64_t> folded(static_cast<size_t>(parts), 0);  // blocks each part has folded
    std::vector<char> busy(static_cast<size_t>(parts), 0);
    std::mutex mu;
    std::condition_variable cv;
    int64_t next = 0, released = 0;
    bool stop = false;
    std::exception_ptr failure;
    StreamReport report;
    report.blocks = nblocks;
    report.parts = parts;

    // With mu held.
    auto fail = [&](std::exception_ptr e) {
        if (!failure) failure = e;
        stop = true;
        cv.notify_all();
    };
    auto note_bytes = [&](int w) {
        worker_bytes[static_cast<size_t>(w)] = job.worker_bytes(w);
        size_t total = 0;
        for (size_t b : slot_bytes) total += b;
        for (size_t b : worker_bytes) total += b;
        total += job.shared_bytes();
        report.peak_buffer_bytes = std::max(report.peak_buffer_bytes, total);
    };
    // Blocks are released in order: block b is complete only after every part
    // folded b - 1 before it.
    auto release = [&] {
        while (released < nblocks) {
            const size_t s = static_cast<size_t>(released % slots);
            if (holds[s] != released || left[s] != 0) break;
            holds[s] = -1;
            ++released;
        }
    };

    auto worker = [&](int w) {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            if (stop) return;
            // Folding first frees ring slots soonest; of the parts ready, the
            // one furthest behind.
            int p = -1;
            for (int q = 0; q < parts; ++q) {
                const int64_t b = folded[static_cast<size_t>(q)];
                if (busy[static_cast<size_t>(q)] || b >= nblocks || holds[static_cast<size_t>(b % slots)] != b)
                    continue;
                if (p < 0 || b < folded[static_cast<size_t>(p)]) p = q;
            }
            if (p >= 0) {
                const size_t s = static_cast<size_t>(folded[static_cast<size_t>(p)] % slots);
                busy[static_cast<size_t>(p)] = 1;
                lock.unlock();
                try {
                    job.fold(w, static_cast<const typename Job::Slot&>(ring[s]), p);
                } catch (...) {
                    lock.lock();
                    fail(std::current_exception());
                    return;
                }
                lock.lock();
                busy[static_cast<size_t>(p)] = 0;
                ++folded[static_cast<size_t>(p)];
                --left[s];
                release();
                note_bytes(w);
                cv.notify_all();
                continue;
            }
            if (next < nblocks && next < released + slots) {
                const int64_t b = next++;
                const size_t s = static_cast<size_t>(b % slots);
                lock.unlock();
                try {
                    job.load(w, bounds[static_cast<size_t>(b)], bounds[static_cast<size_t>(b) + 1], ring[s]);
                } catch (...) {
                    lock.lock();
                    fail(std::current_exception());
                    return;
                }
                lock.lock();
                holds[s] = b;
                left[s] = parts;
                slot_bytes[s] = ring[s].bytes();
                release();
                note_bytes(w);
                cv.notify_all();
                continue;
            }
            if (released >= nblocks) return;
            cv.wait(lock);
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
        for (int w = 0; w < nthreads; ++w) threads.emplace_back(worker, w);
        int64_t reported = 0;
        std::unique_lock<std::mutex> lock(mu);
        while (reported < nblocks) {
            cv.wait(lock, [&] { return failure || released > reported; });
            if (failure) break;
            const int64_t done = released;
            if (opt.progress) {
                lock.unlock();
                for (int64_t d = reported + 1; d <= done; ++d) opt.progress(d, nblocks);
                lock.lock();
            }
            reported = done;
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    if (failure) std::rethrow_exception(failure);
    return report;
}

namespace detail {

// Decoded chunks a stream keeps per array: the chunks across the boundaries
// of the blocks being read at once, and one more.
inline size_t chunk_cache_capacity(const StreamOptions& opt) {
    return static_cast<size_t>(std::max(1, opt.n_threads)) + 1;
}

// Reads every block and drops it.
template <class T>
struct ScanJob {
    struct Slot {
        zarr::SparseBlock<T> block;
        size_t bytes() const { return block.bytes(); }
    };
    ScanJob(const zarr::SparseMatrix& m, const StreamOptions& opt)
        : m_(m), scratch_(static_cast<size_t>(std::max(1, opt.n_threads))),
          cache_(chunk_cache_capacity(opt)) {}
    int parts() const { return 0; }
    void load(int w, int64_t begin, int64_t end, Slot& s) {
        m_.read_block(begin, end, s.block, &scratch_[static_cast<size_t>(w)], &cache_);
    }
    void fold(int, const Slot&, int) {}
    size_t worker_bytes(int w) const { return scratch_[static_cast<size_t>(w)].bytes(); }
    size_t shared_bytes() const { return cache_.peak_bytes(); }

private:
    const zarr::SparseMatrix& m_;
    std::vector<zarr::ReadScratch> scratch_;  // one per worker
    zarr::SparseCache cache_;
};

// The smallest of v[0..n) (+inf when n is 0), NaN if any is NaN.
template <class T>
double smallest_value(const T* v, size_t n) {
    T lo = std::numeric_limits<T>::infinity();
    bool nan = false;
    for (size_t k = 0; k < n; ++k) {
        const T x = v[k];
        lo = x < lo ? x : lo;
        nan |= x != x;
    }
    return nan ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(lo);
}

// The smaller of a and b, NaN if either is.
inline double smaller_or_nan(double a, double b) {
    return a != a || b != b ? std::numeric_limits<double>::quiet_NaN() : std::min(a, b);
}

// Capacity for exactly n elements: a buffer reused for every block would
// otherwise keep whatever doubling resize() chose. Its old content is not
// needed.
template <class V>
void resize_exact(std::vector<V>& v, size_t n) {
    zarr::resize_buffer(v, n, false);
}

}  // namespace detail

// Reads and decodes every block and does nothing with it: the cost of the
// stream alone, which bounds how fast any statistic over it can be.
template <class T>
StreamReport stream_scan(const zarr::SparseMatrix& m, const StreamOptions& opt) {
    detail::ScanJob<T> job(m, opt);
    return stream_parts(m, opt, job);
}

struct StreamColStats {
    ColStats stats;
    StreamReport report;
};

struct StreamGroupStats {
    GroupStats stats;
    StreamReport report;
};

// Gene ranges a CSR block is folded in: a few per worker, so that a worker
// finishing one finds another, and enough that one range's accumulators (7
// doubles per gene for mean/variance, 3 per group and gene) stay within about
// half a core's L2 cache. Results do not depend on the count.
inline int auto_col_ranges(int64_t ncols, bool mean_var, int ngroups, int n_threads) {
    constexpr double kRangeBytes = 1 << 20;
    const double per_gene = 8.0 * ((mean_var ? 7.0 : 0.0) + 3.0 * std::max(0, ngroups));
    int64_t p = static_cast<int64_t>(std::ceil(static_cast<double>(ncols) * per_gene / kRangeBytes));
    p = std::max<int64_t>(p, 4 * int64_t{std::max(1, n_threads)});
    p = std::min<int64_t>(p, 256);
    return static_cast<int>(std::max<int64_t>(1, std::min(p, ncols)));
}

// Per-gene mean, variance (divisor cells - 1) and stored-entry count, and per
// group and gene the sum, sum of squares and stored-entry count (group codes
// outside 0..ngroups-1: no group), of the cells x genes matrix m (CSR or CSC),
// log1p of each value when lognorm; either or both, in one pass.
//
// A CSR block is read into the worker's own buffer and split there by gene
// range: each entry, in row order, goes to its range's bucket with its value
// (log1p taken) and its cell's group. The ring holds only the buckets, and
// the fold of range p streams bucket p, which holds every entry of its genes
// in row order: the order of additions of a fold by rows.
//
// The buckets are written once and read once per entry, so their size is
// most of the split's cost: float32 values go in 8-byte entries as stored
// (log1p taken again in the fold, the same bits) when a range's genes and the
// group codes fit in 16 bits; otherwise in 16-byte entries with the value as
// it enters the sums.
template <class T>
class GeneStatsJob {
public:
    struct Entry {
        uint32_t gene;  // within the range
        int32_t group;  // -1: none
        double value;
    };
    struct PackedEntry {
        static constexpr uint16_t kNoGroup = 0xFFFF;
        uint16_t gene;   // within the range
        uint16_t group;  // kNoGroup: none
        float value;     // as stored
    };
    struct Slot {
        zarr::SparseBlock<T> block;  // CSC: the block as read
        // CSR: range p's entries are bucket[start[p]] .. bucket[start[p+1]-1].
        // For mean/variance, each gene's sum and count over the block.
        int64_t begin = 0, end = 0;
        std::vector<int64_t> start;
        std::vector<Entry> bucket;         // one of these two holds the buckets
        std::vector<PackedEntry> packed;
        std::vector<double> gene_sum;  // sum, count of gene j at 2j, 2j+1
        size_t bytes() const {
            return block.bytes() + start.capacity() * sizeof(int64_t) + bucket.capacity() * sizeof(Entry) +
                   packed.capacity() * sizeof(PackedEntry) + gene_sum.capacity() * sizeof(double);
        }
    };

    GeneStatsJob(const zarr::SparseMatrix& m, bool mean_var, bool groups, const int32_t* group_of_cell,
                 int ngroups, bool lognorm, const StreamOptions& opt)
        : m_(m), csr_(m.csr()), mv_(mean_var), groups_(groups), lognorm_(lognorm),
          nrows_(m.nrows()), ncols_(m.ncols()), nc_(static_cast<size_t>(m.ncols())),
          codes_(group_of_cell), ngroups_(ngroups),
          table_(lognorm ? detail::log1p_table() : nullptr),
          scratch_(static_cast<size_t>(std::max(1, opt.n_threads))),
          cache_(detail::chunk_cache_capacity(opt)) {
        if (groups_) {
            if (ngroups < 0) throw std::invalid_argument("ngroups must not be negative");
            if (ngroups > 0 && ncols_ > INT64_MAX / ngroups)
                throw std::length_error("stream_col_sum_by_group: ngroups * ncols is too large");
            st_.ngroups = ngroups;
            st_.ngenes = ncols_;
            const size_t sz = static_cast<size_t>(int64_t{ngroups} * ncols_);
            st_.sum.assign(sz, 0.0);
            st_.sumsq.assign(sz, 0.0);
            st_.n_expr.assign(sz, 0.0);
            // Gene-major, the sum, sum of squares and count of one (gene,
            // group) side by side: a range's groups are one run of memory.
            if (csr_) acc_.assign(3 * sz, 0.0);
        }
        if (mv_) {
            mean_.assign(nc_, 0.0);
            var_.assign(nc_, 0.0);
            nnz_.assign(nc_, 0);
            if (csr_) {
                col_.assign(nc_, ColAcc{});
                mean_before_.assign(nc_, 0.0);
            }
        }
        int p = 1;
        if (csr_) {
            p = opt.col_ranges > 0 ? opt.col_ranges
                                   : auto_col_ranges(ncols_, mv_, groups_ ? ngroups_ : 0, opt.n_threads);
            if (p > 65535) throw std::invalid_argument("col_ranges must be at most 65535");
            // A gene's place in its range is held in 32 bits.
            p = static_cast<int>(std::max<int64_t>(p, ncols_ / (int64_t{1} << 32) + 1));
        }
        // ncols * q / p without the product overflowing.
        range_lo_.resize(static_cast<size_t>(p) + 1);
        for (int q = 0; q <= p; ++q)
            range_lo_[static_cast<size_t>(q)] = ncols_ / p * q + ncols_ % p * q / p;
        if (csr_) {
            range_of_.resize(nc_);
            int64_t widest = 0;
            for (int q = 0; q < p; ++q) {
                std::fill(range_of_.begin() + range_lo_[static_cast<size_t>(q)],
                          range_of_.begin() + range_lo_[static_cast<size_t>(q) + 1], static_cast<uint16_t>(q));
                widest = std::max(widest, range_lo_[static_cast<size_t>(q) + 1] - range_lo_[static_cast<size_t>(q)]);
            }
            packed_ = std::is_same<T, float>::value && widest <= 65536 &&
                      (!groups_ || ngroups_ <= int{PackedEntry::kNoGroup});
        }
    }

    int parts() const { return static_cast<int>(range_lo_.size()) - 1; }

    void load(int w, int64_t begin, int64_t end, Slot& s) {
        Scratch& sc = scratch_[static_cast<size_t>(w)];
        zarr::SparseBlock<T>& b = csr_ ? sc.raw : s.block;
        m_.read_block(begin, end, b, &sc.read, &cache_);
        if (lognorm_)
            sc.smallest = detail::smaller_or_nan(sc.smallest, detail::smallest_value(b.data.data(), b.data.size()));
        if (!csr_) return;
        if (lognorm_) split<true>(sc, s);
        else split<false>(sc, s);
    }

    void fold(int, const Slot& s, int p) {
        if (!csr_) return fold_csc(s.block);
        fold_range(s, p);
    }

    size_t worker_bytes(int w) const {
        const Scratch& sc = scratch_[static_cast<size_t>(w)];
        return sc.raw.bytes() + sc.cursor.capacity() * sizeof(int64_t) + sc.read.bytes();
    }

    size_t shared_bytes() const { return cache_.peak_bytes(); }

    // See StreamReport::smallest.
    double smallest() const {
        double lo = std::numeric_limits<double>::infinity();
        for (const Scratch& sc : scratch_) lo = detail::smaller_or_nan(lo, sc.smallest);
        return lo;
    }

    ColStats mean_var() {
        if (csr_) {
            const double rn = static_cast<double>(nrows_);
            for (size_t j = 0; j < nc_; ++j) {
                mean_[j] = col_[j].total / rn;
                var_[j] = nrows_ > 1 ? var_[j] / static_cast<double>(nrows_ - 1) : 0.0;
            }
        }
        ColStats out;
        out.mean = std::move(mean_);
        out.var = std::move(var_);
        out.nnz = std::move(nnz_);
        return out;
    }

    GroupStats groups() {
        if (!acc_.empty()) {
            const size_t ng = static_cast<size_t>(ngroups_);
            for (size_t j = 0; j < nc_; ++j) {
                for (size_t g = 0; g < ng; ++g) {
                    const double* slot = acc_.data() + 3 * (j * ng + g);
                    st_.sum[g * nc_ + j] = slot[0];
                    st_.sumsq[g * nc_ + j] = slot[1];
                    st_.n_expr[g * nc_ + j] = slot[2];
                }
            }
        }
        return std::move(st_);
    }

private:
    // A gene's running total over the blocks so far (the mean's numerator),
    // and the current block's mean and sum of squared deviations about it.
    struct ColAcc {
        double total = 0.0, bmean = 0.0, bm2 = 0.0;
    };
    struct Scratch {
        zarr::SparseBlock<T> raw;     // the block as read
        std::vector<int64_t> cursor;  // counts, then the next free entry of each bucket
        zarr::ReadScratch read;       // encoded and decoded chunks
        double smallest = std::numeric_limits<double>::infinity();  // of the blocks read, with log1p
    };

    template <bool Log>
    void split(Scratch& sc, Slot& s) const {
        const zarr::SparseBlock<T>& b = sc.raw;
        const size_t n = static_cast<size_t>(b.nnz());
        const size_t np = static_cast<size_t>(parts());
        const int64_t* idx = b.indices.data();
        const uint16_t* range_of = range_of_.data();
        s.begin = b.begin;
        s.end = b.end;
        // Entries per range, counted four ways: a run of one range's entries
        // then does not wait on one counter.
        detail::resize_exact(sc.cursor, 4 * np);
        std::fill(sc.cursor.begin(), sc.cursor.end(), 0);
        int64_t* cur = sc.cursor.data();
        size_t k = 0;
        for (; k + 4 <= n; k += 4) {
            ++cur[range_of[idx[k]]];
            ++cur[np + range_of[idx[k + 1]]];
            ++cur[2 * np + range_of[idx[k + 2]]];
            ++cur[3 * np + range_of[idx[k + 3]]];
        }
        for (; k < n; ++k) ++cur[range_of[idx[k]]];
        detail::resize_exact(s.start, np + 1);
        int64_t* st = s.start.data();
        st[0] = 0;
        for (size_t q = 0; q < np; ++q) {
            st[q + 1] = st[q] + cur[q] + cur[np + q] + cur[2 * np + q] + cur[3 * np + q];
            cur[q] = st[q];
        }
        double* gsum = nullptr;
        if (mv_) {
            detail::resize_exact(s.gene_sum, 2 * nc_);
            std::fill(s.gene_sum.begin(), s.gene_sum.end(), 0.0);
            gsum = s.gene_sum.data();
        }
        if (packed_) {
            detail::resize_exact(s.packed, n);
            if (gsum) place<Log, true>(b, cur, s.packed.data(), gsum);
            else place<Log, false>(b, cur, s.packed.data(), nullptr);
        } else {
            detail::resize_exact(s.bucket, n);
            if (gsum) place<Log, true>(b, cur, s.bucket.data(), gsum);
            else place<Log, false>(b, cur, s.bucket.data(), nullptr);
        }
    }

    static Entry make_entry(Entry*, int64_t gene, int32_t group, T, double value) {
        return Entry{static_cast<uint32_t>(gene), group, value};
    }
    static PackedEntry make_entry(PackedEntry*, int64_t gene, int32_t group, T stored, double) {
        return PackedEntry{static_cast<uint16_t>(gene),
                           group < 0 ? PackedEntry::kNoGroup : static_cast<uint16_t>(group),
                           static_cast<float>(stored)};
    }
    template <bool Log>
    static double value_of(const Entry& e, const double*) {
        return e.value;
    }
    // log1p_lookup written out: GCC leaves that a call per value in this loop.
    template <bool Log>
    static double value_of(const PackedEntry& e, const double* table) {
        const double v = static_cast<double>(e.value);
        if constexpr (Log) {
            uint64_t at;
            if (__builtin_expect(detail::log1p_in_table(v, at), 1)) return table[at];
            return std::log1p(v);
        }
        return v;
    }
    static int32_t group_of(const Entry& e) { return e.group; }
    static int32_t group_of(const PackedEntry& e) {
        return e.group == PackedEntry::kNoGroup ? -1 : int32_t{e.group};
    }

    // Puts each entry of the block, in row order, at its range's next free
    // place; with Sums, adds it to its gene's block sum and count.
    template <bool Log, bool Sums, class E>
    void place(const zarr::SparseBlock<T>& b, int64_t* __restrict cur, E* __restrict out,
               double* __restrict gsum) const {
        const int64_t rows = b.end - b.begin;
        const int64_t* __restrict ip = b.indptr.data();
        const int64_t* __restrict idx = b.indices.data();
        const T* __restrict data = b.data.data();
        const uint16_t* __restrict range_of = range_of_.data();
        const int64_t* __restrict lo = range_lo_.data();
        const double* __restrict table = table_;
        const int32_t* codes = codes_;
        const bool groups = groups_;
        const int ngroups = ngroups_;
        const int64_t first_row = b.begin;
        for (int64_t i = 0; i < rows; ++i) {
            int32_t g = -1;
            if (groups) {
                const int32_t c = codes[first_row + i];
                if (c >= 0 && c < ngroups) g = c;
            }
            const int64_t stop = ip[i + 1];
            for (int64_t k = ip[i]; k < stop; ++k) {
                const int64_t j = idx[k];
                const uint16_t q = range_of[j];
                double v = static_cast<double>(data[k]);
                if constexpr (Log) v = detail::log1p_lookup(v, table);
                out[cur[q]++] = make_entry(out, j - lo[q], g, data[k], v);
                if constexpr (Sums) {
                    gsum[2 * j] += v;
                    gsum[2 * j + 1] += 1.0;
                }
            }
        }
    }

    // One range's entries in row order: the running totals and squared
    // deviations about the block's means (MeanVar), the group sums (Groups).
    // One loop per combination, so the hot loop tests nothing it does not need.
    template <bool MeanVar, bool Groups, bool Log, class E>
    static void fold_entries(const E* first, const E* last, ColAcc* col, double* acc, size_t ng,
                             const double* table) {
        for (const E* e = first; e != last; ++e) {
            const double v = value_of<Log>(*e, table);
            const size_t gene = e->gene;
            if constexpr (MeanVar) {
                ColAcc& c = col[gene];
                c.total += v;
                const double d = v - c.bmean;
                c.bm2 += d * d;
            }
            if constexpr (Groups) {
                const int32_t group = group_of(*e);
                if (group >= 0) {
                    double* slot = acc + 3 * (gene * ng + static_cast<size_t>(group));
                    slot[0] += v;
                    slot[1] += v * v;
                    slot[2] += 1.0;
                }
            }
        }
    }

    template <bool Log, class E>
    void fold_kind(const E* first, const E* last, ColAcc* col, double* acc, size_t ng) const {
        if (mv_ && groups_)
            fold_entries<true, true, Log>(first, last, col, acc, ng, table_);
        else if (mv_)
            fold_entries<true, false, Log>(first, last, col, acc, ng, table_);
        else
            fold_entries<false, true, Log>(first, last, col, acc, ng, table_);
    }

    // Range p of one CSR block, entries in row order, in one pass: the
    // running totals, the block's squared deviations about its own means (its
    // sums came with the block) and the group sums; then the merge of the
    // block into the variance over the rows before (Chan et al.).
    void fold_range(const Slot& s, int p) {
        const int64_t lo = range_lo_[static_cast<size_t>(p)];
        const int64_t hi = range_lo_[static_cast<size_t>(p) + 1];
        const int64_t width = hi - lo;
        const size_t ng = static_cast<size_t>(std::max(0, ngroups_));
        double* acc = acc_.data() + 3 * static_cast<size_t>(lo) * ng;
        ColAcc* col = col_.data() + lo;
        const double r = static_cast<double>(s.end - s.begin);
        if (mv_) {
            const double* gsum = s.gene_sum.data() + 2 * lo;
            for (int64_t j = 0; j < width; ++j) col[j].bmean = gsum[2 * j] / r;
        }
        const int64_t from = s.start[static_cast<size_t>(p)], to = s.start[static_cast<size_t>(p) + 1];
        if (packed_ && lognorm_)
            fold_kind<true>(s.packed.data() + from, s.packed.data() + to, col, acc, ng);
        else if (packed_)
            fold_kind<false>(s.packed.data() + from, s.packed.data() + to, col, acc, ng);
        else
            fold_kind<false>(s.bucket.data() + from, s.bucket.data() + to, col, acc, ng);
        if (!mv_) return;

        const double* gsum = s.gene_sum.data() + 2 * lo;
        const double na = static_cast<double>(s.begin);  // rows before the block
        const double nt = na + r;
        for (int64_t j = 0; j < width; ++j) {
            ColAcc& c = col[j];
            const size_t u = static_cast<size_t>(lo + j);
            const double mb = c.bmean;
            const double bnnz = gsum[2 * j + 1];
            const double block_m2 = c.bm2 + (mb * mb) * (r - bnnz);
            if (s.begin == 0) {
                var_[u] = block_m2;
            } else {
                const double delta = mb - mean_before_[u];
                var_[u] = var_[u] + block_m2 + (delta * delta) * (na * r / nt);
            }
            nnz_[u] += static_cast<int64_t>(bnnz);
            mean_before_[u] = c.total / nt;
            c.bm2 = 0.0;
        }
    }

    // Whole genes: the in-memory kernels' own results for them.
    void fold_csc(const zarr::SparseBlock<T>& b) {
        const int64_t w = b.end - b.begin;
        if (mv_) {
            const ColStats part = csc_col_mean_var(b.data.data(), b.indptr.data(), w, nrows_, 1, lognorm_);
            std::copy(part.mean.begin(), part.mean.end(), mean_.begin() + b.begin);
            std::copy(part.var.begin(), part.var.end(), var_.begin() + b.begin);
            std::copy(part.nnz.begin(), part.nnz.end(), nnz_.begin() + b.begin);
        }
        if (groups_) {
            const GroupStats part = csc_col_sum_by_group(b.data.data(), b.indptr.data(), b.indices.data(),
                                                         nrows_, w, codes_, ngroups_, lognorm_, 1);
            for (int64_t g = 0; g < ngroups_; ++g) {
                const size_t src = static_cast<size_t>(g * w);
                const size_t dst = static_cast<size_t>(g * ncols_ + b.begin);
                std::copy_n(part.sum.begin() + src, w, st_.sum.begin() + dst);
                std::copy_n(part.sumsq.begin() + src, w, st_.sumsq.begin() + dst);
                std::copy_n(part.n_expr.begin() + src, w, st_.n_expr.begin() + dst);
            }
        }
    }

    const zarr::SparseMatrix& m_;
    bool csr_, mv_, groups_, lognorm_;
    int64_t nrows_, ncols_;
    size_t nc_;
    const int32_t* codes_;
    int ngroups_;
    const double* table_;
    std::vector<int64_t> range_lo_;  // range p: genes range_lo_[p] .. range_lo_[p + 1] - 1
    std::vector<uint16_t> range_of_;  // each gene's range
    bool packed_ = false;             // buckets of PackedEntry, else of Entry
    std::vector<Scratch> scratch_;    // one per worker
    zarr::SparseCache cache_;         // chunks across block boundaries
    // Mean/variance: CSR folds into col_, var_ and mean_before_ (a gene's mean
    // over the blocks before); mean_ is filled at the end.
    std::vector<ColAcc> col_;
    std::vector<double> mean_, var_, mean_before_;
    std::vector<int64_t> nnz_;
    GroupStats st_;
    std::vector<double> acc_;  // CSR group sums, gene-major, interleaved
};

template <class T>
StreamColStats stream_col_mean_var(const zarr::SparseMatrix& m, bool lognorm,
                                   const StreamOptions& opt) {
    GeneStatsJob<T> job(m, true, false, nullptr, 0, lognorm, opt);
    StreamColStats out;
    out.report = stream_parts(m, opt, job);
    out.report.smallest = job.smallest();
    out.stats = job.mean_var();
    return out;
}

// Per group and gene: sum, sum of squares and count of stored entries (log1p
// of each value when lognorm) of cells whose code is in 0..ngroups-1;
// group_of_cell has one code per cell (row).
template <class T>
StreamGroupStats stream_col_sum_by_group(const zarr::SparseMatrix& m, const int32_t* group_of_cell,
                                         int ngroups, bool lognorm, const StreamOptions& opt) {
    GeneStatsJob<T> job(m, false, true, group_of_cell, ngroups, lognorm, opt);
    StreamGroupStats out;
    out.report = stream_parts(m, opt, job);
    out.report.smallest = job.smallest();
    out.stats = job.groups();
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
    GeneStatsJob<T> job(m, true, true, group_of_cell, ngroups, lognorm, opt);
    StreamGeneStats out;
    out.report = stream_parts(m, opt, job);
    out.report.smallest = job.smallest();
    out.mean_var = job.mean_var();
    out.groups = job.groups();
    return out;
}

}  // namespace korva
