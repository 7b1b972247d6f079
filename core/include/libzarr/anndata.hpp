// anndata's sparse matrices in a Zarr store: a group with the attributes
// encoding-type "csr_matrix" or "csc_matrix" and shape [rows, cols], holding
// the 1-D arrays data, indices and indptr.
//
// open() reads the metadata and the whole offsets array (8 bytes per row of a
// CSR matrix), and checks it: indptr[0] = 0, never decreasing, its end within
// data and indices. read_block() then decodes the stored entries of a range of
// rows (columns for CSC) and checks every index against the other dimension,
// so a block handed to a kernel is always well formed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "array.hpp"

namespace zarr {

// One block of major slices [begin, end): indptr relative to the block
// (indptr[0] = 0), indices into the minor dimension, values as T.
template <class T>
struct SparseBlock {
    int64_t begin = 0;
    int64_t end = 0;
    std::vector<int64_t> indptr;
    std::vector<int64_t> indices;
    std::vector<T> data;

    int64_t nnz() const { return indptr.empty() ? 0 : indptr.back(); }
    size_t bytes() const {
        return indptr.capacity() * sizeof(int64_t) + indices.capacity() * sizeof(int64_t) +
               data.capacity() * sizeof(T);
    }
};

// The chunk caches of one stream of blocks over a matrix's indices and data
// (see ChunkCache), shared by every thread reading blocks of it.
struct SparseCache {
    explicit SparseCache(size_t capacity) : indices(capacity), data(capacity) {}
    ChunkCache indices, data;
    size_t peak_bytes() const { return indices.peak_bytes() + data.peak_bytes(); }
};

class SparseMatrix {
public:
    static SparseMatrix open(std::shared_ptr<Store> store, const std::string& path) {
        const std::string where = path.empty() ? "/" : path;
        const nlohmann::json attrs = read_attributes(*store, path);
        auto fail = [&](const std::string& what) -> void {
            throw error("open_sparse: \"" + where + "\": " + what);
        };
        const auto enc = attrs.find("encoding-type");
        if (enc == attrs.end() || !enc->is_string())
            fail("not a sparse matrix group (no encoding-type attribute)");
        const std::string type = enc->get<std::string>();
        if (type != "csr_matrix" && type != "csc_matrix")
            fail("encoding-type \"" + type + "\" is not csr_matrix or csc_matrix");
        const auto shape = attrs.find("shape");
        if (shape == attrs.end() || !shape->is_array() || shape->size() != 2 ||
            !(*shape)[0].is_number_integer() || !(*shape)[1].is_number_integer() ||
            (*shape)[0].get<int64_t>() < 0 || (*shape)[1].get<int64_t>() < 0)
            fail("shape attribute must be two non-negative integers");

        SparseMatrix m(store, path);
        m.csr_ = type == "csr_matrix";
        m.nrows_ = (*shape)[0].get<int64_t>();
        m.ncols_ = (*shape)[1].get<int64_t>();
        const std::string base = path.empty() ? "" : path + "/";
        m.data_ = std::make_unique<Array>(Array::open(store, base + "data"));
        m.indices_ = std::make_unique<Array>(Array::open(store, base + "indices"));
        Array indptr = Array::open(store, base + "indptr");
        const DType dt = m.data_->dtype();
        if (dt != DType::float32 && dt != DType::float64)
            fail(std::string("data has dtype ") + dtype_name(dt) + "; float32 or float64 is needed");
        for (const Array* a : {m.indices_.get(), &indptr}) {
            if (a->dtype() != DType::int32 && a->dtype() != DType::int64)
                fail("\"" + a->meta().path + "\" has dtype " + dtype_name(a->dtype()) +
                     "; int32 or int64 is needed");
        }
        const int64_t major = m.major();
        if (indptr.length() != static_cast<uint64_t>(major) + 1)
            fail("\"" + indptr.meta().path + "\" has " + std::to_string(indptr.length()) +
                 " elements, expected " + std::to_string(static_cast<uint64_t>(major) + 1) +
                 " for shape " + shape->dump());
        m.indptr_ = indptr.read_all<int64_t>();
        const std::string ip = indptr.meta().path;
        if (m.indptr_[0] != 0) fail("\"" + ip + "\"[0] = " + std::to_string(m.indptr_[0]) + " must be 0");
        for (int64_t i = 1; i <= major; ++i) {
            if (m.indptr_[i] < m.indptr_[i - 1])
                fail("\"" + ip + "\" decreases: [" + std::to_string(i - 1) +
                     "] = " + std::to_string(m.indptr_[i - 1]) + " > [" + std::to_string(i) +
                     "] = " + std::to_string(m.indptr_[i]));
        }
        const uint64_t nnz = static_cast<uint64_t>(m.indptr_[major]);
        for (const Array* a : {m.data_.get(), m.indices_.get()}) {
            if (a->length() < nnz)
                fail("\"" + a->meta().path + "\" has " + std::to_string(a->length()) +
                     " elements but \"" + ip + "\" refers to " + std::to_string(nnz));
        }
        return m;
    }

    bool csr() const { return csr_; }
    int64_t nrows() const { return nrows_; }
    int64_t ncols() const { return ncols_; }
    int64_t major() const { return csr_ ? nrows_ : ncols_; }
    int64_t minor() const { return csr_ ? ncols_ : nrows_; }
    int64_t nnz() const { return indptr_.back(); }
    DType value_type() const { return data_->dtype(); }
    const std::vector<int64_t>& indptr() const { return indptr_; }
    const Array& data_array() const { return *data_; }
    const Array& indices_array() const { return *indices_; }

    // Decodes major slices [begin, end) into `out` (its vectors reused). A
    // reader of block after block passes its own scratch and the stream's
    // caches (Array::read).
    template <class T>
    void read_block(int64_t begin, int64_t end, SparseBlock<T>& out, ReadScratch* scratch = nullptr,
                    SparseCache* cache = nullptr) const {
        if (begin < 0 || begin > end || end > major())
            throw error("read_block: slices " + std::to_string(begin) + ".." + std::to_string(end) +
                        " outside 0.." + std::to_string(major()));
        const int64_t a = indptr_[static_cast<size_t>(begin)];
        const int64_t b = indptr_[static_cast<size_t>(end)];
        out.begin = begin;
        out.end = end;
        const size_t n = static_cast<size_t>(b - a);
        resize_buffer(out.indptr, static_cast<size_t>(end - begin + 1), false);
        for (int64_t i = begin; i <= end; ++i)
            out.indptr[static_cast<size_t>(i - begin)] = indptr_[static_cast<size_t>(i)] - a;
        resize_buffer(out.indices, n, false);
        resize_buffer(out.data, n, false);
        indices_->read(static_cast<uint64_t>(a), static_cast<uint64_t>(b), out.indices.data(), scratch,
                       cache ? &cache->indices : nullptr);
        data_->read(static_cast<uint64_t>(a), static_cast<uint64_t>(b), out.data.data(), scratch,
                    cache ? &cache->data : nullptr);
        const uint64_t bound = static_cast<uint64_t>(minor());
        for (size_t k = 0; k < out.indices.size(); ++k) {
            if (static_cast<uint64_t>(out.indices[k]) >= bound)
                throw error("read_block: \"" + indices_->meta().path + "\"[" +
                            std::to_string(a + static_cast<int64_t>(k)) + "] = " +
                            std::to_string(out.indices[k]) + " is outside 0.." +
                            std::to_string(minor() - 1));
        }
    }

private:
    SparseMatrix(std::shared_ptr<Store> store, std::string path)
        : store_(std::move(store)), path_(std::move(path)) {}

    std::shared_ptr<Store> store_;
    std::string path_;
    bool csr_ = true;
    int64_t nrows_ = 0, ncols_ = 0;
    std::unique_ptr<Array> data_, indices_;
    std::vector<int64_t> indptr_;
};

}  // namespace zarr
