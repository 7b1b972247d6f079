// Streaming statistics of Zarr sparse matrices against the in-memory CSC
// kernels, across block sizes and thread counts, in bounded buffers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "korva/zarr_stream.hpp"
#include "zarr_fixtures.hpp"

namespace {

struct Csc {
    int64_t nrows, ncols;
    std::vector<int64_t> indptr;
    std::vector<int64_t> indices;
    std::vector<double> data;
};

// A random cells x genes matrix with empty rows and columns, as CSC, and its CSR form.
struct Matrix {
    Csc csc;
    std::vector<int64_t> r_indptr;
    std::vector<int32_t> r_indices;
    std::vector<double> r_data;
};

Matrix random_matrix(int64_t nrows, int64_t ncols, double density, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::vector<std::pair<int64_t, double>>> rows(static_cast<size_t>(nrows));
    for (int64_t i = 0; i < nrows; ++i) {
        if (i % 7 == 3) continue;  // empty rows
        for (int64_t j = 0; j < ncols; ++j)
            if (j % 5 != 2 && u(rng) < density)
                // Counts in even genes (log1p from its table), others off the table.
                rows[static_cast<size_t>(i)].push_back({j, std::floor(u(rng) * 20.0) + (j % 2 ? 0.25 : 0.0)});
    }
    Matrix m;
    m.r_indptr.push_back(0);
    for (auto& r : rows) {
        for (auto& [j, v] : r) {
            m.r_indices.push_back(static_cast<int32_t>(j));
            m.r_data.push_back(v);
        }
        m.r_indptr.push_back(static_cast<int64_t>(m.r_data.size()));
    }
    Csc& c = m.csc;
    c.nrows = nrows;
    c.ncols = ncols;
    c.indptr.assign(static_cast<size_t>(ncols) + 1, 0);
    for (int32_t j : m.r_indices) ++c.indptr[static_cast<size_t>(j) + 1];
    for (int64_t j = 0; j < ncols; ++j) c.indptr[j + 1] += c.indptr[j];
    std::vector<int64_t> fill(c.indptr.begin(), c.indptr.end() - 1);
    c.indices.resize(m.r_data.size());
    c.data.resize(m.r_data.size());
    for (int64_t i = 0; i < nrows; ++i)
        for (int64_t k = m.r_indptr[i]; k < m.r_indptr[i + 1]; ++k) {
            const auto j = static_cast<size_t>(m.r_indices[k]);
            c.indices[fill[j]] = i;
            c.data[fill[j]++] = m.r_data[k];
        }
    return m;
}

template <class T>
std::vector<T> cast(const std::vector<double>& v) {
    return std::vector<T>(v.begin(), v.end());
}

template <class T>
std::shared_ptr<zarr::MemoryStore> store_of(const Matrix& m, bool csr, const zfix::Compressor& comp,
                                            const zfix::Layout& l) {
    auto s = std::make_shared<zarr::MemoryStore>();
    if (csr) {
        zfix::write_sparse(*s, "X", true, m.csc.nrows, m.csc.ncols, cast<T>(m.r_data), m.r_indices,
                           m.r_indptr, comp, l);
    } else {
        std::vector<int32_t> idx(m.csc.indices.begin(), m.csc.indices.end());
        zfix::write_sparse(*s, "X", false, m.csc.nrows, m.csc.ncols, cast<T>(m.csc.data), idx,
                           m.csc.indptr, comp, l);
    }
    return s;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Threads of this process (workers left running would show here).
size_t count_tasks() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

// A joined thread can stay listed in /proc for a moment after join returns
// (the kernel wakes the joiner before it has reaped the task), so the count
// is read again until it falls to `expected` or a second has passed; a
// worker left running never leaves.
size_t threads_running(size_t expected) {
    size_t n = count_tasks();
    for (int i = 0; i < 1000 && n > expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = count_tasks();
    }
    return n;
}

// Rows 0..nrows-1 of m, then `extra` empty rows: a block can hold nothing.
Matrix with_empty_tail(Matrix m, int64_t extra) {
    for (int64_t i = 0; i < extra; ++i) m.r_indptr.push_back(m.r_indptr.back());
    m.csc.nrows += extra;
    return m;
}

template <class T>
class Stream : public ::testing::Test {};
using ValueTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Stream, ValueTypes);

// Mean and counts bit for bit, variance within the stated bound, for CSR and
// CSC, several block sizes (one slice per block up to the whole matrix),
// formats, codecs and thread counts; every run of one layout gives the same bits.
TYPED_TEST(Stream, MeanVarMatchesInMemory) {
    using T = TypeParam;
    for (auto [nrows, ncols, density] : std::vector<std::tuple<int64_t, int64_t, double>>{
             {1, 1, 1.0}, {2, 3, 0.5}, {203, 37, 0.2}, {500, 64, 0.05}}) {
        const Matrix m = random_matrix(nrows, ncols, density, 42 + nrows);
        const std::vector<T> cdata = cast<T>(m.csc.data);
        for (bool lognorm : {false, true}) {
            const korva::ColStats ref = korva::csc_col_mean_var(cdata.data(), m.csc.indptr.data(),
                                                                ncols, nrows, 1, lognorm);
            for (bool csr : {true, false}) {
                for (int format : {2, 3}) {
                    auto store = store_of<T>(m, csr, {format == 3 ? "zstd" : "blosc"}, zfix::Layout{format, 16});
                    const auto sm = zarr::SparseMatrix::open(store, "X");
                    std::vector<double> first_var;
                    for (int64_t block_nnz : {int64_t{1}, int64_t{50}, int64_t{1} << 30}) {
                        for (int threads : {1, 2, 3}) {
                            SCOPED_TRACE(::testing::Message() << nrows << "x" << ncols << " csr=" << csr
                                                              << " v" << format << " block=" << block_nnz
                                                              << " threads=" << threads << " log=" << lognorm);
                            korva::StreamOptions opt;
                            opt.block_nnz = block_nnz;
                            opt.n_threads = threads;
                            const auto got = korva::stream_col_mean_var<T>(sm, lognorm, opt);
                            EXPECT_TRUE(same_bits(got.stats.mean, ref.mean));
                            EXPECT_EQ(got.stats.nnz, ref.nnz);
                            if (!csr) {
                                EXPECT_TRUE(same_bits(got.stats.var, ref.var));
                            } else {
                                for (int64_t j = 0; j < ncols; ++j) {
                                    const double bound = 1e-12 * (ref.var[j] + ref.mean[j] * ref.mean[j]);
                                    EXPECT_LE(std::abs(got.stats.var[j] - ref.var[j]), bound) << "gene " << j;
                                }
                                if (threads == 1) first_var = got.stats.var;
                                else EXPECT_TRUE(same_bits(got.stats.var, first_var));
                            }
                        }
                    }
                }
            }
        }
    }
}

TYPED_TEST(Stream, GroupSumsMatchInMemory) {
    using T = TypeParam;
    const int64_t nrows = 301, ncols = 29;
    const Matrix m = random_matrix(nrows, ncols, 0.15, 7);
    const std::vector<T> cdata = cast<T>(m.csc.data);
    std::vector<int32_t> codes(nrows);
    for (int64_t i = 0; i < nrows; ++i) codes[i] = static_cast<int32_t>(i * 13 % 6) - 1;  // -1: no group
    const int ngroups = 4;  // code 4 is outside the groups too
    for (bool lognorm : {false, true}) {
        const korva::GroupStats ref = korva::csc_col_sum_by_group(
            cdata.data(), m.csc.indptr.data(), m.csc.indices.data(), nrows, ncols, codes.data(), ngroups,
            lognorm, 1);
        for (bool csr : {true, false}) {
            auto store = store_of<T>(m, csr, {"gzip"}, zfix::Layout{3, 40, 8});
            const auto sm = zarr::SparseMatrix::open(store, "X");
            for (int64_t block_nnz : {int64_t{1}, int64_t{77}, int64_t{1} << 30}) {
                for (int threads : {1, 2}) {
                    SCOPED_TRACE(::testing::Message() << "csr=" << csr << " block=" << block_nnz << " threads=" << threads);
                    korva::StreamOptions opt;
                    opt.block_nnz = block_nnz;
                    opt.n_threads = threads;
                    const auto got = korva::stream_col_sum_by_group<T>(sm, codes.data(), ngroups, lognorm, opt);
                    EXPECT_TRUE(same_bits(got.stats.sum, ref.sum));
                    EXPECT_TRUE(same_bits(got.stats.sumsq, ref.sumsq));
                    EXPECT_TRUE(same_bits(got.stats.n_expr, ref.n_expr));
                }
            }
        }
    }
}

// The fold is split by gene range and shared by the workers however they
// interleave: every count of workers, of ranges (more than there are genes
// too), of ring buffers and every block size gives the bits of one worker
// folding one range through one buffer. Means and group sums are also the
// in-memory kernels' bits.
TYPED_TEST(Stream, SameBitsForEveryWorkerRangeAndRingCount) {
    using T = TypeParam;
    const int64_t ncols = 11;
    const Matrix m = with_empty_tail(random_matrix(157, ncols, 0.3, 21), 40);
    const int64_t nrows = m.csc.nrows;
    std::vector<int32_t> codes(static_cast<size_t>(nrows));
    for (int64_t i = 0; i < nrows; ++i) codes[i] = static_cast<int32_t>(i * 5 % 7) - 1;
    const int ngroups = 5;
    const std::vector<T> cdata = cast<T>(m.csc.data);
    auto store = store_of<T>(m, true, {"zstd"}, zfix::Layout{3, 64, 16});
    const auto sm = zarr::SparseMatrix::open(store, "X");
    for (bool lognorm : {false, true}) {
        const korva::ColStats mem = korva::csc_col_mean_var(cdata.data(), m.csc.indptr.data(), ncols, nrows, 1, lognorm);
        const korva::GroupStats mem_g = korva::csc_col_sum_by_group(
            cdata.data(), m.csc.indptr.data(), m.csc.indices.data(), nrows, ncols, codes.data(), ngroups, lognorm, 1);
        for (int64_t block_nnz : {int64_t{1}, int64_t{13}, int64_t{1} << 30}) {
            korva::StreamOptions one;
            one.block_nnz = block_nnz;
            one.n_threads = 1;
            one.col_ranges = 1;
            one.in_flight = 1;
            const auto ref = korva::stream_gene_stats<T>(sm, codes.data(), ngroups, lognorm, one);
            EXPECT_EQ(ref.report.parts, 1);
            EXPECT_TRUE(same_bits(ref.mean_var.mean, mem.mean));
            EXPECT_EQ(ref.mean_var.nnz, mem.nnz);
            EXPECT_TRUE(same_bits(ref.groups.sum, mem_g.sum));
            EXPECT_TRUE(same_bits(ref.groups.sumsq, mem_g.sumsq));
            EXPECT_TRUE(same_bits(ref.groups.n_expr, mem_g.n_expr));
            for (int threads : {1, 2, 3, 4}) {
                for (int ranges : {0, 7, 64}) {
                    for (int ring : {0, 1}) {
                        SCOPED_TRACE(::testing::Message() << "log=" << lognorm << " block=" << block_nnz
                                                          << " threads=" << threads << " ranges=" << ranges
                                                          << " ring=" << ring);
                        korva::StreamOptions opt;
                        opt.block_nnz = block_nnz;
                        opt.n_threads = threads;
                        opt.col_ranges = ranges;
                        opt.in_flight = ring;
                        const auto got = korva::stream_gene_stats<T>(sm, codes.data(), ngroups, lognorm, opt);
                        if (ranges > 0) {
                            EXPECT_EQ(got.report.parts, ranges);
                        }
                        EXPECT_EQ(got.report.blocks, ref.report.blocks);
                        EXPECT_TRUE(same_bits(got.mean_var.mean, ref.mean_var.mean));
                        EXPECT_TRUE(same_bits(got.mean_var.var, ref.mean_var.var));
                        EXPECT_EQ(got.mean_var.nnz, ref.mean_var.nnz);
                        EXPECT_TRUE(same_bits(got.groups.sum, ref.groups.sum));
                        EXPECT_TRUE(same_bits(got.groups.sumsq, ref.groups.sumsq));
                        EXPECT_TRUE(same_bits(got.groups.n_expr, ref.groups.n_expr));
                        const auto mv = korva::stream_col_mean_var<T>(sm, lognorm, opt);
                        EXPECT_TRUE(same_bits(mv.stats.var, ref.mean_var.var));
                        const auto gs = korva::stream_col_sum_by_group<T>(sm, codes.data(), ngroups, lognorm, opt);
                        EXPECT_TRUE(same_bits(gs.stats.sumsq, ref.groups.sumsq));
                    }
                }
            }
        }
    }
}

// Buckets hold a gene's place in its range and a cell's group in 16 bits
// when both fit: at the widest range and the most groups that fit, and one
// past each, the results are still the in-memory kernels' bits.
TYPED_TEST(Stream, GroupAndGeneAtTheLimitsOfCompactBuckets) {
    using T = TypeParam;
    struct Case {
        int64_t ncols;
        int ngroups;
    };
    for (const Case c : {Case{65536, 3}, Case{65537, 3}, Case{4, 65535}, Case{4, 65536}}) {
        const Matrix m = random_matrix(30, c.ncols, 0.5, 5);
        const int64_t nrows = m.csc.nrows;
        ASSERT_GT(m.csc.indptr[c.ncols] - m.csc.indptr[c.ncols - 1], 0);  // the last gene is stored
        // The highest codes of the groups, the first codes outside them, and -1.
        const int32_t top = c.ngroups - 1;
        const std::vector<int32_t> cycle{top, 0, top + 1, top - 1, -1, top + 2};
        std::vector<int32_t> codes(static_cast<size_t>(nrows));
        for (int64_t i = 0; i < nrows; ++i) codes[i] = cycle[static_cast<size_t>(i) % cycle.size()];
        const std::vector<T> cdata = cast<T>(m.csc.data);
        auto store = store_of<T>(m, true, {"zstd"}, zfix::Layout{3, 1 << 12});
        const auto sm = zarr::SparseMatrix::open(store, "X");
        for (bool lognorm : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.ncols << " genes, " << c.ngroups << " groups, log=" << lognorm);
            const korva::ColStats mem = korva::csc_col_mean_var(cdata.data(), m.csc.indptr.data(), c.ncols, nrows, 1, lognorm);
            const korva::GroupStats mem_g = korva::csc_col_sum_by_group(
                cdata.data(), m.csc.indptr.data(), m.csc.indices.data(), nrows, c.ncols, codes.data(), c.ngroups,
                lognorm, 1);
            korva::StreamOptions opt;
            opt.col_ranges = 1;
            opt.block_nnz = 100;
            const auto got = korva::stream_gene_stats<T>(sm, codes.data(), c.ngroups, lognorm, opt);
            EXPECT_TRUE(same_bits(got.mean_var.mean, mem.mean));
            EXPECT_EQ(got.mean_var.nnz, mem.nnz);
            EXPECT_TRUE(same_bits(got.groups.sum, mem_g.sum));
            EXPECT_TRUE(same_bits(got.groups.sumsq, mem_g.sumsq));
            EXPECT_TRUE(same_bits(got.groups.n_expr, mem_g.n_expr));
        }
    }
}

// One worker reads every chunk of the file once, whatever the blocks: a
// chunk across two or more blocks (chunks longer than blocks, blocks ending
// on a chunk boundary or not) is decoded by the first and kept for the rest;
// the results are those of several workers.
TEST(StreamCache, OneWorkerDecodesEachChunkOnce) {
    const Matrix m = with_empty_tail(random_matrix(157, 11, 0.3, 21), 10);
    std::vector<int32_t> codes(static_cast<size_t>(m.csc.nrows));
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<int32_t>(i % 3);
    for (const auto& [comp, layout] : std::vector<std::pair<zfix::Compressor, zfix::Layout>>{
             {{"zstd"}, zfix::Layout{3, 16}},
             {{"blosc"}, zfix::Layout{2, 16}},
             {{"zstd"}, zfix::Layout{3, 64, 16}},
             {{"none"}, zfix::Layout{3, 32, 8, false, false}}}) {
        auto store = std::make_shared<zfix::CountingStore>();
        zfix::write_sparse(*store, "X", true, m.csc.nrows, m.csc.ncols, m.r_data, m.r_indices, m.r_indptr,
                           comp, layout);
        const auto sm = zarr::SparseMatrix::open(store, "X");
        for (int64_t block_nnz : {int64_t{3}, int64_t{16}, int64_t{50}, int64_t{1} << 30}) {
            SCOPED_TRACE(::testing::Message() << comp.name << " chunk " << layout.chunk << " inner "
                                              << layout.inner << " block " << block_nnz);
            korva::StreamOptions one;
            one.block_nnz = block_nnz;
            store->reset();
            const auto ref = korva::stream_gene_stats<double>(sm, codes.data(), 3, true, one);
            const auto reads = store->reads();
            EXPECT_FALSE(reads.empty());
            for (const auto& [key, n] : reads) EXPECT_EQ(n, 1) << key;
            store->reset();
            korva::stream_scan<float>(sm, one);
            EXPECT_EQ(store->reads(), reads);
            korva::StreamOptions many = one;
            many.n_threads = 3;
            const auto got = korva::stream_gene_stats<double>(sm, codes.data(), 3, true, many);
            EXPECT_TRUE(same_bits(got.mean_var.mean, ref.mean_var.mean));
            EXPECT_TRUE(same_bits(got.mean_var.var, ref.mean_var.var));
            EXPECT_TRUE(same_bits(got.groups.sum, ref.groups.sum));
            EXPECT_TRUE(same_bits(got.groups.sumsq, ref.groups.sumsq));
        }
    }
}

// A matrix with no stored values, and one with no genes: nothing to fold,
// every block still passes through.
TEST(StreamEdges, NoValuesAndNoGenes) {
    for (int64_t ncols : {int64_t{0}, int64_t{4}}) {
        Matrix m = with_empty_tail(random_matrix(0, ncols, 0.5, 1), 30);
        auto store = store_of<double>(m, true, {"none"}, zfix::Layout{2, 8});
        const auto sm = zarr::SparseMatrix::open(store, "X");
        std::vector<int32_t> codes(30, 1);
        for (int threads : {1, 3}) {
            korva::StreamOptions opt;
            opt.block_nnz = 1;
            opt.n_threads = threads;
            opt.col_ranges = 8;
            const auto got = korva::stream_gene_stats<double>(sm, codes.data(), 2, true, opt);
            EXPECT_EQ(got.report.blocks, 1);
            EXPECT_EQ(got.mean_var.mean, std::vector<double>(static_cast<size_t>(ncols), 0.0));
            EXPECT_EQ(got.mean_var.var, std::vector<double>(static_cast<size_t>(ncols), 0.0));
            EXPECT_EQ(got.groups.sum, std::vector<double>(static_cast<size_t>(2 * ncols), 0.0));
        }
    }
}

TEST(StreamPlan, BlocksCoverEverySliceWithinTheBudget) {
    const std::vector<int64_t> indptr = {0, 3, 3, 10, 11, 12, 20, 20};
    EXPECT_EQ(korva::plan_blocks(indptr, 4), (std::vector<int64_t>{0, 2, 3, 5, 6, 7}));
    EXPECT_EQ(korva::plan_blocks(indptr, 100), (std::vector<int64_t>{0, 7}));
    EXPECT_EQ(korva::plan_blocks({0}, 4), (std::vector<int64_t>{0}));
}

// The block buffers stay under a limit set here while the matrix they stream
// is many times larger: memory follows the block size, not the matrix.
TEST(StreamMemory, BuffersBoundedByBlocksNotMatrix) {
    const Matrix m = random_matrix(10000, 50, 0.3, 3);
    auto store = store_of<float>(m, true, {"zstd"}, zfix::Layout{3, 2048});
    const auto sm = zarr::SparseMatrix::open(store, "X");
    const size_t matrix_bytes = m.r_data.size() * (sizeof(float) + sizeof(int64_t));
    korva::StreamOptions opt;
    opt.block_nnz = 500;
    opt.n_threads = 2;
    opt.in_flight = 3;
    // The ring holds in_flight buffers; a buffer reused for several blocks
    // keeps the largest entries and the largest offsets any of them needed.
    const std::vector<int64_t> bounds = korva::plan_blocks(sm.indptr(), opt.block_nnz);
    size_t most_nnz = 0, most_rows = 0;
    for (size_t b = 0; b + 1 < bounds.size(); ++b) {
        most_nnz = std::max(most_nnz, static_cast<size_t>(sm.indptr()[bounds[b + 1]] - sm.indptr()[bounds[b]]));
        most_rows = std::max(most_rows, static_cast<size_t>(bounds[b + 1] - bounds[b]));
    }
    // Each worker reads a block into its own buffer (value and index per
    // entry, an offset per row, four counts per gene range); each ring slot
    // holds a block split by gene range (16 bytes per entry, an offset per
    // range, a sum and a count per gene). Ranges never outnumber genes.
    const size_t ranges = 50;
    const size_t worker = most_nnz * (sizeof(float) + sizeof(int64_t)) + (most_rows + 1) * sizeof(int64_t) +
                          4 * ranges * sizeof(int64_t);
    const size_t slot = most_nnz * 16 + (ranges + 1) * sizeof(int64_t) + 2 * 50 * sizeof(double);
    // Each worker also keeps a chunk's encoded bytes and two decoded buffers;
    // the stream's two chunk caches (indices, data) each hold at most
    // n_threads + 1 decoded chunks, one more being decoded and one more being
    // copied out per worker, and two spare buffers.
    const size_t chunk = 2048 * sizeof(float);  // int32 indices too
    const size_t scratch = ZSTD_compressBound(chunk) + 2 * chunk;
    const size_t cache = 2 * (3 + 2 * 2 + 2) * chunk;
    const size_t limit = 2 * (worker + scratch) + 3 * slot + cache;
    ASSERT_GT(matrix_bytes, 4 * limit);
    const auto got = korva::stream_col_mean_var<float>(sm, false, opt);
    EXPECT_GT(got.report.blocks, 20);
    EXPECT_GT(got.report.peak_buffer_bytes, 0u);
    EXPECT_LE(got.report.peak_buffer_bytes, limit);
}

TEST(StreamErrors, DamagedChunkMidwayStopsEveryThread) {
    const Matrix m = random_matrix(400, 20, 0.3, 5);
    auto store = store_of<double>(m, true, {"zstd"}, zfix::Layout{2, 64});
    zarr::Bytes b = *store->read("X/data/5");
    b.resize(b.size() / 2);
    store->write("X/data/5", b);
    const auto sm = zarr::SparseMatrix::open(store, "X");
    std::vector<int32_t> codes(400, 0);
    const size_t before = count_tasks();
    for (int threads : {1, 2, 3, 4}) {
        for (int stat = 0; stat < 3; ++stat) {
            SCOPED_TRACE(::testing::Message() << "threads=" << threads << " statistic " << stat);
            korva::StreamOptions opt;
            opt.block_nnz = 30;
            opt.n_threads = threads;
            int64_t calls = 0;
            opt.progress = [&](int64_t, int64_t) { ++calls; };
            try {
                if (stat == 0) korva::stream_col_mean_var<double>(sm, true, opt);
                if (stat == 1) korva::stream_col_sum_by_group<double>(sm, codes.data(), 1, true, opt);
                if (stat == 2) korva::stream_gene_stats<double>(sm, codes.data(), 1, false, opt);
                ADD_FAILURE() << "no error";
            } catch (const zarr::error& e) {
                EXPECT_NE(std::string(e.what()).find("\"X/data/5\""), std::string::npos) << e.what();
            }
            EXPECT_LT(calls, 400 * 20 * 0.3 / 30);
            EXPECT_EQ(threads_running(before), before);
        }
    }
}

// A progress callback that throws (an interrupt, in Python) stops the stream
// after the blocks reported; every worker has stopped when it reaches the caller.
TEST(StreamErrors, ProgressThatThrowsStopsEveryThread) {
    const Matrix m = random_matrix(300, 20, 0.3, 6);
    auto store = store_of<float>(m, true, {"zstd"}, zfix::Layout{3, 64});
    const auto sm = zarr::SparseMatrix::open(store, "X");
    const size_t before = count_tasks();
    for (int threads : {1, 2, 4}) {
        korva::StreamOptions opt;
        opt.block_nnz = 20;
        opt.n_threads = threads;
        int64_t calls = 0;
        opt.progress = [&](int64_t done, int64_t) {
            ++calls;
            if (done == 3) throw std::runtime_error("stop here");
        };
        EXPECT_THROW(korva::stream_col_mean_var<float>(sm, false, opt), std::runtime_error);
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(threads_running(before), before);
    }
}

TEST(StreamProgress, ReportsEveryBlockInOrder) {
    const Matrix m = random_matrix(100, 10, 0.3, 9);
    auto store = store_of<double>(m, false, {"none"}, zfix::Layout{3, 16});
    const auto sm = zarr::SparseMatrix::open(store, "X");
    korva::StreamOptions opt;
    opt.block_nnz = 20;
    opt.n_threads = 2;
    std::vector<std::pair<int64_t, int64_t>> seen;
    opt.progress = [&](int64_t d, int64_t t) { seen.push_back({d, t}); };
    const auto got = korva::stream_col_mean_var<double>(sm, false, opt);
    ASSERT_EQ(static_cast<int64_t>(seen.size()), got.report.blocks);
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], std::make_pair(static_cast<int64_t>(i + 1), got.report.blocks));
}

}  // namespace
