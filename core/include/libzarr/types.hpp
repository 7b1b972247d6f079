// Types shared by the Zarr layer.
#pragma once

#include <stdexcept>

namespace zarr {

// The one exception type of the Zarr layer. Messages begin with the name of the
// operation that failed ("read_range: ...", "write: ..."). Catching
// std::runtime_error catches it too.
class error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace zarr
