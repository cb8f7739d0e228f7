// NumPy arrays read and made in place, through nanobind's ndarray views: the
// float values of outside arrays for the core's numeric work, and new
// one-dimensional arrays that own a core result.
//
//   append_float_values(v, out)  the values of a C-ordered float32/float64
//                                array (any shape) appended as doubles;
//                                false (nothing read) for anything else
//   float64_values(v)            numpy.asarray(v, float64).reshape(-1)
//   float32_values(v)            numpy.asarray(v, float32).reshape(-1)
//   numpy_vector(values)         a new 1-D array owning `values`
//
// NumPy's own conversion (and its errors) decides what the *_values forms
// accept; a float scalar is read directly.
#pragma once

#include <vector>

#include "vexor/bind/common.hpp"

namespace vexor::bind {

bool append_float_values(nb::handle value, std::vector<double>& out);

std::vector<double> float64_values(nb::handle value);
void append_float64_values(nb::handle value, std::vector<double>& out);
std::vector<float> float32_values(nb::handle value);

nb::object numpy_vector(std::vector<double> values);
nb::object numpy_vector(std::vector<float> values);

}  // namespace vexor::bind
