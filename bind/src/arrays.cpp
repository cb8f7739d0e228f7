/*
 * Moves numbers between Python values and C++ vectors. Reading first tries to view an array's
 * memory in place and, where the function allows it, falls back to a NumPy conversion whose result
 * is viewed the same way. Writing goes the other way without copying: the new array uses the
 * vector's own storage.
 */
#include "vexor/bind/arrays.hpp"

#include <nanobind/ndarray.h>

namespace vexor::bind {

namespace {

template <class T>
using View = nb::ndarray<const T, nb::c_contig, nb::device::cpu>;

Late np_ascontiguousarray("numpy", "ascontiguousarray");
Late np_float64("numpy", "float64");
Late np_float32("numpy", "float32");

// Only an in-place view: no conversion, so a value of another dtype or
// layout is left to NumPy's own conversion by the callers.
template <class T>
bool append_view(nb::handle value, std::vector<double>& out) {
  View<T> view;
  if (!nb::try_cast(value, view, false)) return false;
  const T* data = view.data();
  out.insert(out.end(), data, data + view.size());
  return true;
}

template <class T>
nb::object owning_vector(std::vector<T> values) {
  // The vector moves to the heap because the array points into its storage. The capsule, held as
  // the array's owner, deletes it once the array no longer needs it.
  auto* owned = new std::vector<T>(std::move(values));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  size_t shape[1] = {owned->size()};
  return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<1>>(owned->data(), 1, shape, owner));
}

}  // namespace

// Takes float64 or float32 arrays only, widening the latter, and returns false for anything else
// without converting it.
bool append_float_values(nb::handle value, std::vector<double>& out) {
  return append_view<double>(value, out) || append_view<float>(value, out);
}

void append_float64_values(nb::handle value, std::vector<double>& out) {
  if (nb::isinstance<nb::float_>(value)) {
    out.push_back(nb::cast<double>(value));
    return;
  }
  if (append_view<double>(value, out)) return;
  // Reached by ints, lists and arrays of another dtype or layout. The result has at least one
  // dimension, so the int 3 adds a single 3.0.
  nb::object array = np_ascontiguousarray(value, nb::arg("dtype") = np_float64.get());
  if (!append_view<double>(array, out)) raise_runtime_error("unexpected array layout");
}

std::vector<double> float64_values(nb::handle value) {
  std::vector<double> out;
  append_float64_values(value, out);
  return out;
}

std::vector<float> float32_values(nb::handle value) {
  if (nb::isinstance<nb::float_>(value)) return {static_cast<float>(nb::cast<double>(value))};
  nb::object array = np_ascontiguousarray(value, nb::arg("dtype") = np_float32.get());
  View<float> view;
  if (!nb::try_cast(array, view, false)) raise_runtime_error("unexpected array layout");
  return std::vector<float>(view.data(), view.data() + view.size());
}

nb::object numpy_vector(std::vector<double> values) { return owning_vector<double>(std::move(values)); }
nb::object numpy_vector(std::vector<float> values) { return owning_vector<float>(std::move(values)); }

}  // namespace vexor::bind
