// Bindings of the Zarr reader: anndata sparse matrices on disk, read in
// blocks and streamed through the gene statistics.
#include <korva/zarr_rank.hpp>
#include <korva/zarr_stream.hpp>
#include <libzarr/anndata.hpp>
#include <libzarr/directory_store.hpp>

#include <pybind11/functional.h>

#include <memory>
#include <string>

#include "rank_args.hpp"
#include "rules.hpp"

namespace korva_bind {

// An open sparse group: the checked offsets in memory, everything else on disk.
class ZarrSparse {
public:
    // Opening reads from disk, so it is done without the interpreter lock. A zarr::error thrown
    // here reaches Python as ZarrError, and no object is created.
    ZarrSparse(const std::string& root, const std::string& group) {
        auto store = std::make_shared<zarr::DirectoryStore>(root);
        matrix_ = std::make_shared<zarr::SparseMatrix>(without_gil([&] {
            return zarr::SparseMatrix::open(store, group);
        }));
    }

    // Calls f(float{}) or f(double{}) by the stored value type.
    template <class F>
    py::tuple visit(F&& f) const {
        // The argument is only a tag whose type matters. Any stored type other than float32 is
        // read as double, while dtype() still reports the stored one.
        if (matrix_->value_type() == zarr::DType::float32) return f(float{});
        return f(double{});
    }

    // The reference is valid only as long as this object or a copy of it lives.
    const zarr::SparseMatrix& matrix() const { return *matrix_; }

    // Always rows by columns, also for a CSC matrix, whose major slices are the columns.
    py::tuple shape() const { return py::make_tuple(matrix_->nrows(), matrix_->ncols()); }
    std::string format() const { return matrix_->csr() ? "csr" : "csc"; }
    int64_t nnz() const { return matrix_->nnz(); }
    std::string dtype() const { return zarr::dtype_name(matrix_->value_type()); }

    // Major slices [begin, end) as (data, indices, indptr), indptr from 0.
    py::tuple read_block(int64_t begin, int64_t end) const {
        // begin and end count rows in a CSR matrix and columns in a CSC one.
        return visit([&](auto tag) {
            using T = decltype(tag);
            // A plain C++ block, so it can be filled without the lock; the NumPy arrays are made
            // from it once the lock is back.
            zarr::SparseBlock<T> b;
            without_gil([&] { matrix_->read_block(begin, end, b); });
            return py::tuple(py::make_tuple(to_numpy(b.data), to_numpy(b.indices), to_numpy(b.indptr)));
        });
    }

    // Returns (mean, var, nnz, peak buffer bytes, smallest stored value), the statistics being one
    // value per gene.
    py::tuple mean_var(bool lognorm, int n_threads, int64_t block_nnz, py::object progress) const {
        // Built before the lock is released, since it looks at a Python object, and before any
        // reading, so bad arguments fail at once.
        const korva::StreamOptions opt = options(n_threads, block_nnz, progress);
        return visit([&](auto tag) {
            using T = decltype(tag);
            korva::StreamColStats r =
                without_gil([&] { return korva::stream_col_mean_var<T>(*matrix_, lognorm, opt); });
            return py::tuple(py::make_tuple(to_numpy(r.stats.mean), to_numpy(r.stats.var),
                                            to_numpy(r.stats.nnz), r.report.peak_buffer_bytes,
                                            r.report.smallest));
        });
    }

    // Returns (sum, sumsq, n_expr, peak buffer bytes, smallest stored value).
    py::tuple sum_by_group(py::array codes_in, int ngroups, bool lognorm, int n_threads,
                           int64_t block_nnz, py::object progress) const {
        // The converted array is held in this local for the whole pass, because the kernel works
        // from its bare pointer after the lock is released.
        auto codes = checked_codes(codes_in, ngroups);
        const korva::StreamOptions opt = options(n_threads, block_nnz, progress);
        return visit([&](auto tag) {
            using T = decltype(tag);
            korva::StreamGroupStats r = without_gil([&] {
                return korva::stream_col_sum_by_group<T>(*matrix_, codes.data(), ngroups, lognorm,
                                                         opt);
            });
            const korva::GroupStats& s = r.stats;
            // Each statistic is one flat vector of ngroups * ngenes elements, returned as a 2-D
            // array with a row per group.
            return py::tuple(py::make_tuple(to_numpy(s.sum, s.ngroups, s.ngenes),
                                            to_numpy(s.sumsq, s.ngroups, s.ngenes),
                                            to_numpy(s.n_expr, s.ngroups, s.ngenes),
                                            r.report.peak_buffer_bytes, r.report.smallest));
        });
    }

    // Mean/variance and group sums in one pass: (mean, var, nnz, sum, sumsq,
    // n_expr, peak buffer bytes, smallest stored value with lognorm).
    py::tuple gene_stats(py::array codes_in, int ngroups, bool lognorm, int n_threads,
                         int64_t block_nnz, py::object progress) const {
        // Gives in one read of the file what mean_var and sum_by_group would need two for; the
        // checks are the same as in sum_by_group.
        auto codes = checked_codes(codes_in, ngroups);
        const korva::StreamOptions opt = options(n_threads, block_nnz, progress);
        return visit([&](auto tag) {
            using T = decltype(tag);
            korva::StreamGeneStats r = without_gil([&] {
                return korva::stream_gene_stats<T>(*matrix_, codes.data(), ngroups, lognorm, opt);
            });
            const korva::GroupStats& s = r.groups;
            return py::tuple(py::make_tuple(
                to_numpy(r.mean_var.mean), to_numpy(r.mean_var.var), to_numpy(r.mean_var.nnz),
                to_numpy(s.sum, s.ngroups, s.ngenes), to_numpy(s.sumsq, s.ngroups, s.ngenes),
                to_numpy(s.n_expr, s.ngroups, s.ngenes), r.report.peak_buffer_bytes, r.report.smallest));
        });
    }

    // Rank sums per group and gene, as korva._native.csr_rank_sums on the same
    // matrix: (rank_sum, tie_sum, n_ranked, passes over the file, peak buffer
    // bytes). A CSR matrix is read once to count each gene's entries, then once
    // per range of genes whose entries fit in max_bytes with the blocks in
    // flight (at least one gene a range); a CSC matrix once.
    py::tuple rank_sums(py::array codes_in, int ngroups, int reference, bool lognorm,
                        int n_threads, int64_t max_bytes, int64_t block_nnz,
                        py::object progress) const {
        rank_bind::check_cells(matrix_->nrows());
        auto codes = checked_codes(codes_in, ngroups);
        rank_bind::check_reference(reference, ngroups);
        // Even 1 is accepted, because a range always takes at least one gene. A small limit costs
        // time on a CSR matrix, up to one pass per gene after the counting pass.
        if (max_bytes < 1) fail("max_bytes = " + std::to_string(max_bytes) + " must be positive");
        const korva::StreamOptions opt = options(n_threads, block_nnz, progress);
        // The result type does not depend on the stored value type, so it is declared outside the
        // visitor and can be used after it.
        korva::StreamRankSums r;
        visit([&](auto tag) {
            using T = decltype(tag);
            r = without_gil([&] {
                return korva::stream_rank_sums<T>(*matrix_, codes.data(), ngroups, reference,
                                                  lognorm, max_bytes, opt);
            });
            // visit has to return a tuple; this empty one is dropped.
            return py::tuple();
        });
        // NaN has no rank, so the result is refused before any array is built. The test comes
        // after the passes because the values are seen only while streaming, and outside the
        // unlocked part because it may raise.
        rank_bind::refuse_nan(r.sums.nan, lognorm, "the matrix");
        const int64_t ncols = matrix_->ncols();
        // Without a reference (a negative value) the ties come as a 1-D array. Against a reference
        // they depend on which group is compared with it, so there is a row per group and a column
        // per gene, as in the rank sums.
        py::array tie = reference < 0 ? py::array(to_numpy(r.sums.tie_sum))
                                      : py::array(to_numpy(r.sums.tie_sum, ngroups, ncols));
        return py::make_tuple(to_numpy(r.sums.rank_sum, ngroups, ncols), tie,
                              to_numpy(r.sums.n_ranked), r.passes, r.report.peak_buffer_bytes);
    }

    // Decodes every block and drops it: (blocks, peak buffer bytes).
    py::tuple scan(int n_threads, int64_t block_nnz) const {
        // There is no progress callable here, so the pass never needs to take the interpreter lock
        // back.
        const korva::StreamOptions opt = options(n_threads, block_nnz, py::none());
        return visit([&](auto tag) {
            using T = decltype(tag);
            // The blocks are decoded as the same type the statistics would use, so the buffer peak
            // is measured for that element size.
            korva::StreamReport r = without_gil([&] { return korva::stream_scan<T>(*matrix_, opt); });
            return py::tuple(py::make_tuple(r.blocks, r.peak_buffer_bytes));
        });
    }

private:
    // Cells are the rows whichever way the matrix is stored, so the length is compared with nrows
    // for CSC too. A failed conversion gives an empty handle, which must be tested before its
    // dimensions are read.
    py::array_t<int32_t, kForced> checked_codes(py::array codes_in, int ngroups) const {
        auto codes = code_array(codes_in);
        if (!codes || codes.ndim() != 1 || codes.size() != matrix_->nrows())
            fail("codes must be a 1-D integer array with one code per cell (" +
                 std::to_string(matrix_->nrows()) + ")");
        check_not_negative(ngroups, "ngroups");
        return codes;
    }

    // The progress callable runs on the calling thread, between blocks, with
    // the interpreter lock taken back for the call.
    static korva::StreamOptions options(int n_threads, int64_t block_nnz, py::object progress) {
        // Must be called with the interpreter lock held. It checks everything it is given before
        // the caller starts to read.
        check_thread_request(n_threads);
        if (block_nnz < 1) fail("block_nnz = " + std::to_string(block_nnz) + " must be positive");
        korva::StreamOptions opt;
        // A request of 0 is turned into the OpenMP default here, so the streaming code is handed
        // an actual thread count.
        opt.n_threads = n_threads > 0 ? n_threads : omp_get_max_threads();
        opt.block_nnz = block_nnz;
        if (!progress.is_none()) {
            // Checked now, so that a wrong object fails at once and not after the first block has
            // been read.
            if (!PyCallable_Check(progress.ptr())) fail("progress must be callable or None");
            // The capture by value holds a reference to the Python object. Copying or destroying
            // this function changes its reference count and needs the lock, which is why the
            // callers keep the options outside their unlocked lambdas.
            opt.progress = [progress](int64_t done, int64_t total) {
                // The streaming runs unlocked, so calling Python without this would be undefined.
                // An exception raised by the callable leaves here as a C++ exception.
                py::gil_scoped_acquire gil;
                progress(done, total);
            };
        }
        return opt;
    }

    // Set once by the constructor and only read afterwards; copies of this object share the same
    // open matrix.
    std::shared_ptr<zarr::SparseMatrix> matrix_;
};

// A whole 1-D array as float64 or int64 (for checks against other readers).
static py::array zarr_read_array(const std::string& root, const std::string& path) {
    // Opening happens with the lock held; only the read of the elements releases it.
    auto store = std::make_shared<zarr::DirectoryStore>(root);
    const zarr::Array a = zarr::Array::open(store, path);
    // float32 widens to double without loss, so a comparison with another reader's values can be
    // exact.
    if (a.dtype() == zarr::DType::float32 || a.dtype() == zarr::DType::float64) {
        std::vector<double> v = without_gil([&] { return a.read_all<double>(); });
        return to_numpy(v);
    }
    // Everything that is not one of the two float types is read as int64.
    std::vector<int64_t> v = without_gil([&] { return a.read_all<int64_t>(); });
    return to_numpy(v);
}

// ZarrError derives from ValueError, so Python code that catches ValueError also catches damaged
// files.
void register_zarr(py::module_& m) {
    // Damaged or unsupported files are the caller's input, not a fault here.
    py::register_exception<zarr::error>(m, "ZarrError", PyExc_ValueError);
    // The default block_nnz, 1 << 22, is 4194304 entries, and max_bytes, 1 << 30, is 1 GiB. The
    // default reference of -1 means that no group is the reference, and n_threads = 0 takes the
    // OpenMP default.
    py::class_<ZarrSparse>(m, "ZarrSparse")
        .def(py::init<const std::string&, const std::string&>(), py::arg("root"),
             py::arg("group") = "X")
        .def_property_readonly("shape", &ZarrSparse::shape)
        .def_property_readonly("format", &ZarrSparse::format)
        .def_property_readonly("nnz", &ZarrSparse::nnz)
        .def_property_readonly("dtype", &ZarrSparse::dtype)
        .def("read_block", &ZarrSparse::read_block, py::arg("begin"), py::arg("end"))
        .def("mean_var", &ZarrSparse::mean_var, py::arg("lognorm") = false, py::arg("n_threads") = 0,
             py::arg("block_nnz") = int64_t{1} << 22, py::arg("progress") = py::none())
        .def("gene_stats", &ZarrSparse::gene_stats, py::arg("codes"), py::arg("ngroups"),
             py::arg("lognorm") = false, py::arg("n_threads") = 0,
             py::arg("block_nnz") = int64_t{1} << 22, py::arg("progress") = py::none())
        .def("rank_sums", &ZarrSparse::rank_sums, py::arg("codes"), py::arg("ngroups"),
             py::arg("reference") = -1, py::arg("lognorm") = false, py::arg("n_threads") = 0,
             py::arg("max_bytes") = int64_t{1} << 30, py::arg("block_nnz") = int64_t{1} << 22,
             py::arg("progress") = py::none())
        .def("scan", &ZarrSparse::scan, py::arg("n_threads") = 0,
             py::arg("block_nnz") = int64_t{1} << 22)
        .def("sum_by_group", &ZarrSparse::sum_by_group, py::arg("codes"), py::arg("ngroups"),
             py::arg("lognorm") = false, py::arg("n_threads") = 0,
             py::arg("block_nnz") = int64_t{1} << 22, py::arg("progress") = py::none());
    m.def("read_array", &zarr_read_array, py::arg("root"), py::arg("path"));
}

}  // namespace korva_bind
