/*
 * Adds floats, or their squares, in NumPy's pairwise order, so that rounding falls as it does
 * there. The public functions choose an element operation and go through chunked, which sums each
 * chunk pairwise and adds the chunk totals from left to right. Regrouping any addition can change
 * the last bits of a result.
 */
#include "vexor/float_sum.hpp"

namespace vexor {
namespace {

struct Plain {
  template <class T>
  double operator()(T x) const {
    return static_cast<double>(x);
  }
};

struct Square {
  template <class T>
  double operator()(T x) const {
    // Rounded to a double before it is added (the build disables contraction
    // into fused multiply-adds).
    double d = static_cast<double>(x);
    return d * d;
  }
};

template <class T, class Op>
double pairwise(const T* a, std::size_t n, Op op) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += op(a[i]);
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = op(a[j]);
    std::size_t i = 8;
    // Stops at the last full group of eight: for n = 20 it covers elements 8 to 15, and the tail
    // loop adds 16 to 19 one by one.
    for (; i < n - (n % 8); i += 8) {
      r[0] += op(a[i + 0]);
      r[1] += op(a[i + 1]);
      r[2] += op(a[i + 2]);
      r[3] += op(a[i + 3]);
      r[4] += op(a[i + 4]);
      r[5] += op(a[i + 5]);
      r[6] += op(a[i + 6]);
      r[7] += op(a[i + 7]);
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += op(a[i]);
    return res;
  }
  std::size_t n2 = n / 2;
  // Keeps the left part a multiple of eight: n = 200 splits into 96 and 104, not 100 and 100.
  n2 -= n2 % 8;
  return pairwise(a, n2, op) + pairwise(a + n2, n - n2, op);
}

template <class T, class Op>
double chunked(const T* a, std::size_t n, std::size_t chunk, Op op) {
  // A chunk of 0 means one pairwise run over the whole input.
  if (chunk == 0) chunk = n ? n : 1;
  double total = 0.0;
  for (std::size_t start = 0; start < n; start += chunk) {
    std::size_t len = n - start < chunk ? n - start : chunk;
    total += pairwise(a + start, len, op);
  }
  return total;
}

}  // namespace

double numpy_sum(const double* a, std::size_t n, std::size_t chunk) { return chunked(a, n, chunk, Plain{}); }
double numpy_sum(const float* a, std::size_t n, std::size_t chunk) { return chunked(a, n, chunk, Plain{}); }
double numpy_sum_squares(const double* a, std::size_t n, std::size_t chunk) {
  return chunked(a, n, chunk, Square{});
}
double numpy_sum_squares(const float* a, std::size_t n, std::size_t chunk) {
  return chunked(a, n, chunk, Square{});
}

}  // namespace vexor
