// Thread handling shared by the parallel kernels.
#pragma once

#include <cstdint>

#include <omp.h>

namespace korva {

// Runs body(j) for every column j in [0, ncols) over an OpenMP team.
//
// Thread request: a positive n_threads becomes the calling thread's OpenMP
// default (and stays so after the call); exactly 1 runs on the calling thread
// alone; 0 or negative uses the current default team size.
//
// Columns are split by the static schedule without a chunk size, so thread t
// owns one contiguous block. body must write only the result slots of its own
// column and must not throw: each column is then computed start to end by one
// thread and results do not depend on the team size.
template <class Body>
void parallel_for_columns(int64_t ncols, int n_threads, const Body& body) {
    if (n_threads > 0) omp_set_num_threads(n_threads);
#pragma omp parallel if (n_threads != 1) default(none) shared(ncols, body)
    {
#pragma omp for schedule(static)
        for (int64_t j = 0; j < ncols; ++j) body(j);
    }
}

// The block of columns [*lo, *hi) that thread t of a team of nthreads owns
// under the static schedule without a chunk size: q = ncols / T columns each,
// the first ncols mod T threads one more.
inline void static_block(int64_t ncols, int nthreads, int t, int64_t* lo, int64_t* hi) {
    const int64_t q = ncols / nthreads, r = ncols % nthreads;
    *lo = t < r ? t * (q + 1) : t * q + r;
    *hi = *lo + (t < r ? q + 1 : q);
}

// As parallel_for_columns (same thread request, same partition), but each
// thread gets its whole block at once as body(lo, hi), so it can work on
// several of its columns together. body must not throw.
template <class Body>
void parallel_for_column_blocks(int64_t ncols, int n_threads, const Body& body) {
    if (n_threads > 0) omp_set_num_threads(n_threads);
#pragma omp parallel if (n_threads != 1) default(none) shared(ncols, body)
    {
        int64_t lo, hi;
        static_block(ncols, omp_get_num_threads(), omp_get_thread_num(), &lo, &hi);
        if (lo < hi) body(lo, hi);
    }
}

}  // namespace korva
