// Types shared by the Zarr layer.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace zarr {

// The one exception type of the Zarr layer. Messages begin with the name of the
// operation that failed ("read_range: ...", "write: ..."). Catching
// std::runtime_error catches it too.
class error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Resizes a buffer that is reused for chunk after chunk or block after block:
// it takes exactly the capacity asked when it grows (no doubling), and keeps
// its first elements only when `keep` asks for them (else nothing is copied
// into the new allocation).
template <class V>
void resize_buffer(std::vector<V>& v, size_t n, bool keep = true) {
    if (n > v.capacity()) {
        if (!keep) v.clear();
        v.reserve(n);
    }
    v.resize(n);
}

}  // namespace zarr
