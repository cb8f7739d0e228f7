// Flattening of nested action masks into one run of 32-bit floats.
//
// A structured mask (a dict of member masks, a tuple, a list of arrays, an
// array, one number) lays out end to end in the order its containers list
// their members: dict values in the dict's own order, sequence elements in
// order. A list or tuple whose elements are all plain numbers is one flat
// run; it is walked element by element only when some element is itself a
// dict, list, tuple or array. Every module that reads masks (the episode
// ledger, the inference units, the steward) shares this walk.
#pragma once

#include <functional>
#include <vector>

#include "vexor/bind/common.hpp"

namespace vexor::train {

namespace nb = nanobind;
// The training layer is written on the binding toolkit.
using namespace vexor::bind;

// Appends what numpy.asarray(value, dtype=float32).reshape(-1) holds: plain
// numbers, rectangular nests of lists and tuples of plain numbers and numeric
// arrays are read here; anything else goes through NumPy.
void append_f32(nb::handle value, std::vector<float>& out);

// isinstance(value, numpy.ndarray)
bool is_ndarray(nb::handle value);

// Whether a value is a container the walk descends into: a dict, list, tuple
// or NumPy array.
bool is_mask_container(nb::handle value);

// The walk. `member` is applied to every member of a dict and to every
// element of a list or tuple holding containers (a caller passes its own
// recursion, or a replaceable operation); `leaf` appends the values of a run
// that is flattened as a whole (an array, a list of numbers, a number).
using MaskPart = std::function<void(nb::handle, std::vector<float>&)>;
void flatten_mask_with(nb::handle mask, std::vector<float>& out, const MaskPart& member,
                       const MaskPart& leaf);

// The walk applied to every level, with append_f32 for the runs.
void flatten_mask(nb::handle mask, std::vector<float>& out);

// A new one-dimensional float32 NumPy array holding `values`.
nb::object f32_array(const std::vector<float>& values);

}  // namespace vexor::train
