// Flattening of nested action masks (see action_mask.hpp).
#include "vexor/train/action_mask.hpp"

#include <cstring>
#include <optional>

#include "vexor/bind/py.hpp"
#include "vexor/dtype.hpp"
#include "vexor/ledger/columns.hpp"

namespace vexor::train {

namespace vl = vexor::ledger;

namespace {

// Reads a nested Python mask into floats appended to a caller's vector, and builds a NumPy array
// from such a vector. flatten_mask_with handles one level, giving members to one callback and flat
// runs to another; flatten_mask passes itself as the first and append_f32 as the second.
// append_f32 tries the direct readers, which return false for what they cannot take, and then
// falls back to NumPy.
Late np_module("numpy", "ascontiguousarray");
Late np_asarray("numpy", "asarray");
Late np_float32("numpy", "float32");
Late np_ndarray("numpy", "ndarray");
Late np_empty("numpy", "empty");

// A float32 significand has 24 bits, so integers up to 16777216 in magnitude convert without
// rounding; 16777217 does not and is left to NumPy.
constexpr long long kExactIntInFloat = 1LL << 24;

// A plain Python number that converts exactly as NumPy converts it.
bool scalar_f32(PyObject* o, float& out) {
  if (PyFloat_CheckExact(o)) {
    out = static_cast<float>(PyFloat_AS_DOUBLE(o));
    return true;
  }
  if (PyBool_Check(o)) {
    out = o == Py_True ? 1.0f : 0.0f;
    return true;
  }
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // On overflow the call returns -1 without raising, which would pass the range test, so the
    // flag is needed too.
    if (overflow || v > kExactIntInFloat || v < -kExactIntInFloat) return false;
    out = static_cast<float>(v);
    return true;
  }
  return false;
}

// Nested lists and tuples of plain numbers with a rectangular shape. Returns
// false when the value needs NumPy's own conversion (the caller then drops
// what was appended).
bool nested_f32(PyObject* o, std::vector<float>& out, std::vector<Py_ssize_t>& shape, std::size_t depth,
                std::size_t& leaf_depth) {
  constexpr std::size_t unknown = static_cast<std::size_t>(-1);
  RecursionGuard level(" while reading nested numbers");
  Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
  PyObject** items = PySequence_Fast_ITEMS(o);
  // The first list met at a depth fixes that dimension: [[1, 2], [3]] records {2, 2}, then fails
  // because 1 != 2.
  if (depth == shape.size()) {
    shape.push_back(n);
  } else if (shape[depth] != n) {
    return false;
  }
  if (n == 0) {
    // An empty list counts as having its numbers one level down, so both halves of [[], []] agree
    // on leaf_depth 2.
    if (leaf_depth == unknown) leaf_depth = depth + 1;
    return leaf_depth == depth + 1;
  }
  if (PyList_Check(items[0]) || PyTuple_Check(items[0])) {
    // Numbers already found at this depth rule out a list here: in [[1], [[2]]] leaf_depth is 1
    // when the second element is read at depth 1.
    if (leaf_depth != unknown && leaf_depth <= depth) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!(PyList_Check(items[i]) || PyTuple_Check(items[i]))) return false;
      if (!nested_f32(items[i], out, shape, depth + 1, leaf_depth)) return false;
    }
    return true;
  }
  if (leaf_depth == unknown) leaf_depth = depth;
  if (leaf_depth != depth) return false;
  std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A list after a leading number is refused here too; the slots already added stay for the
    // caller to drop.
    if (!scalar_f32(items[i], out[at + static_cast<std::size_t>(i)])) return false;
  }
  return true;
}

// The elements of a C-contiguous array of a plain numeric type.
bool array_f32(nb::handle array, std::vector<float>& out) {
  Py_buffer buf{};
  if (PyObject_GetBuffer(array.ptr(), &buf, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    // A strided array refuses a contiguous view; the error is cleared because false only selects
    // another route, with nothing appended yet.
    PyErr_Clear();
    return false;
  }
  std::optional<vexor::DType> t =
      vexor::dtype_of_buffer_format(buf.format, static_cast<std::size_t>(buf.itemsize));
  if (!t) {
    PyBuffer_Release(&buf);
    return false;
  }
  std::size_t n = static_cast<std::size_t>(buf.len) / vexor::dtype_size(*t);
  std::size_t at = out.size();
  out.resize(at + n);
  vl::cast_values(*t, buf.buf, vexor::DType::Float32, out.data() + at, n);
  PyBuffer_Release(&buf);
  return true;
}

}  // namespace

bool is_ndarray(nb::handle v) {
  int r = PyObject_IsInstance(v.ptr(), np_ndarray.get().ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

void append_f32(nb::handle value, std::vector<float>& out) {
  PyObject* o = value.ptr();
  float f;
  if (scalar_f32(o, f)) {
    out.push_back(f);
    return;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    nb::object fast = nb::steal(PySequence_Fast(o, "values"));
    if (!fast.is_valid()) throw nb::python_error();
    std::size_t at = out.size();
    std::vector<Py_ssize_t> shape;
    std::size_t leaf_depth = static_cast<std::size_t>(-1);
    if (nested_f32(fast.ptr(), out, shape, 0, leaf_depth)) return;
    // Without this cut, values read before the refusal would appear twice, once from here and once
    // from NumPy.
    out.resize(at);
  } else if (is_ndarray(value)) {
    if (array_f32(value, out)) return;
  }
  nb::object arr = np_asarray(value, nb::arg("dtype") = np_float32.get());
  if (!array_f32(arr, out)) {
    // asarray can return a float32 array with its strides unchanged, so the retry uses a
    // contiguous copy in row order.
    nb::object c = np_module(arr);
    if (!array_f32(c, out)) raise_type_error("cannot read the float32 values of " + kind_name(value));
  }
}

bool is_mask_container(nb::handle v) {
  return PyDict_Check(v.ptr()) || PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || is_ndarray(v);
}

void flatten_mask_with(nb::handle mask, std::vector<float>& out, const MaskPart& member,
                       const MaskPart& leaf) {
  RecursionGuard level(" while flattening an action mask");
  PyObject* o = mask.ptr();
  if (PyDict_Check(o)) {
    // The dict's own iteration order (a subclass keeps its own).
    nb::object values = nb::borrow(mask).attr("values")();
    for (nb::handle v : values) member(v, out);
    return;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    nb::object fast = nb::steal(PySequence_Fast(o, "mask"));
    if (!fast.is_valid()) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    bool nested = false;
    // One container is enough: [1, [2, 3]] is walked and gives 1, 2, 3, though nested_f32 would
    // refuse it as a run. An empty list goes to leaf.
    for (Py_ssize_t i = 0; i < n && !nested; ++i) nested = is_mask_container(items[i]);
    // A sequence of plain numbers is one run (walking it number by number
    // gives the same values).
    if (!nested) {
      leaf(mask, out);
      return;
    }
    for (Py_ssize_t i = 0; i < n; ++i) member(items[i], out);
    return;
  }
  leaf(mask, out);
}

void flatten_mask(nb::handle mask, std::vector<float>& out) {
  MaskPart self;
  // Captured by reference because self is still empty while the lambda is built; a copy would keep
  // that empty function and throw at the first member.
  self = [&self](nb::handle part, std::vector<float>& into) {
    flatten_mask_with(part, into, self, append_f32);
  };
  self(mask, out);
}

nb::object f32_array(const std::vector<float>& values) {
  nb::object arr = np_empty(values.size(), nb::arg("dtype") = np_float32.get());
  Py_buffer buf{};
  if (PyObject_GetBuffer(arr.ptr(), &buf, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0) throw nb::python_error();
  // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
  if (!values.empty()) std::memcpy(buf.buf, values.data(), values.size() * sizeof(float));
  PyBuffer_Release(&buf);
  return arr;
}

}  // namespace vexor::train
