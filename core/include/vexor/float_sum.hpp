// Sums of floating-point arrays in NumPy's order of addition.
//
// NumPy reduces a contiguous float64 array in chunks of its buffer size
// (np.getbufsize(), 8192 elements by default) and sums every chunk pairwise:
// below 8 elements one running sum, up to 128 elements eight interleaved
// partial sums, above that the chunk is halved (at a multiple of 8). The
// chunk sums are added in order to a total that starts at 0.0. Following the
// same order gives results equal to the last bit, which matters wherever a
// sum feeds a digest.
//
// float elements are widened to double before anything is added, exactly as
// summing np.asarray(a, dtype=np.float64) does.
#pragma once

#include <cstddef>

namespace vexor {

// sum(a) as np.sum(a) gives it for a contiguous float64 array.
double numpy_sum(const double* a, std::size_t n, std::size_t chunk = 8192);
double numpy_sum(const float* a, std::size_t n, std::size_t chunk = 8192);

// sum(a * a) as np.sum(a ** 2) gives it (each square rounded on its own).
double numpy_sum_squares(const double* a, std::size_t n, std::size_t chunk = 8192);
double numpy_sum_squares(const float* a, std::size_t n, std::size_t chunk = 8192);

}  // namespace vexor
