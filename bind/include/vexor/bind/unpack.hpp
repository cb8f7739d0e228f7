// Python's unpacking of an iterable into a fixed number of names, as in
// `a, b = value`: the same errors with the same messages.
//
//   auto [observation, state] = unpack<2>(pair);
//   std::vector<nb::object> parts = unpack(result, 6);
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "vexor/bind/common.hpp"

namespace vexor::bind {

// The first `n` items of `value`. TypeError "cannot unpack non-iterable X
// object" when it is not iterable; ValueError "not enough values to unpack
// (expected n, got k)" or "too many values to unpack (expected n)".
std::vector<nb::object> unpack(nb::handle value, std::size_t n);

template <std::size_t N>
std::array<nb::object, N> unpack(nb::handle value) {
  std::vector<nb::object> items = unpack(value, N);
  std::array<nb::object, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = std::move(items[i]);
  return out;
}

}  // namespace vexor::bind
