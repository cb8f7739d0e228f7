// Flattening of nested action masks (see action_mask.hpp).
#include "vexor/bind/action_mask.hpp"

#include <cstring>

namespace vexor::bind {

namespace {

Late np_asarray("numpy", "asarray");
Late np_float32("numpy", "float32");
Late np_ndarray("numpy", "ndarray");
Late np_empty("numpy", "empty");

// PyObject_IsInstance returns -1 with a Python error set, so that case has to throw before the
// result is read as yes or no.
bool is_ndarray(nb::handle v) {
  int r = PyObject_IsInstance(v.ptr(), np_ndarray.get().ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Copies the elements of a float32 array (made contiguous first).
void copy_f32(nb::handle array, std::vector<float>& out) {
  Py_buffer buf{};
  if (PyObject_GetBuffer(array.ptr(), &buf, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) throw nb::python_error();
  // buf.len counts bytes, so a 24-byte buffer holds six floats. The element type is not checked
  // here: the caller must pass float32 data.
  std::size_t n = static_cast<std::size_t>(buf.len) / sizeof(float);
  std::size_t at = out.size();
  out.resize(at + n);
  if (n) std::memcpy(out.data() + at, buf.buf, n * sizeof(float));
  PyBuffer_Release(&buf);
}

}  // namespace

// Appends to `out` and never clears it. An exact float or a bool skips NumPy; other values, ints
// included, become float32 there in row-major order, so [[1, 2], [3, 4]] adds 1, 2, 3, 4.
void append_f32_values(nb::handle value, std::vector<float>& out) {
  PyObject* o = value.ptr();
  if (PyFloat_CheckExact(o)) {
    out.push_back(static_cast<float>(PyFloat_AS_DOUBLE(o)));
    return;
  }
  if (PyBool_Check(o)) {
    out.push_back(o == Py_True ? 1.0f : 0.0f);
    return;
  }
  nb::object arr = np_asarray(value, nb::arg("dtype") = np_float32.get());
  nb::object flat = arr.attr("reshape")(-1);
  copy_f32(flat, out);
}

bool is_mask_container(nb::handle v) {
  return PyDict_Check(v.ptr()) || PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || is_ndarray(v);
}

// Handles one level only: `member` gets each child and decides whether to go deeper, `leaf` gets a
// part taken whole. [1, 0] reaches `leaf` once, while [1, [0, 1]] and (1, 0) reach `member` item
// by item.
void flatten_mask_with(nb::handle mask, std::vector<float>& out, const MaskPart& member, const MaskPart& leaf) {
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
    for (Py_ssize_t i = 0; i < n && !nested; ++i) nested = is_mask_container(items[i]);
    // A tuple is always walked; a list only when it holds containers (an
    // empty sequence contributes nothing either way).
    if (!nested && PyList_Check(o)) {
      leaf(mask, out);
      return;
    }
    for (Py_ssize_t i = 0; i < n; ++i) member(items[i], out);
    return;
  }
  leaf(mask, out);
}

// Passing `self` as the member callback makes the walk recursive. For {"a": (1, [0, 1])} the dict
// hands on the tuple, the tuple hands on 1 and then [0, 1], and `out` gains 1, 0, 1.
void flatten_mask(nb::handle mask, std::vector<float>& out) {
  MaskPart self;
  self = [&self](nb::handle part, std::vector<float>& into) {
    flatten_mask_with(part, into, self, append_f32_values);
  };
  self(mask, out);
}

nb::object f32_array(const std::vector<float>& values) {
  // numpy.empty leaves its elements uninitialised, so the copy below has to cover all of them.
  nb::object arr = np_empty(values.size(), nb::arg("dtype") = np_float32.get());
  Py_buffer buf{};
  if (PyObject_GetBuffer(arr.ptr(), &buf, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0) throw nb::python_error();
  if (!values.empty()) std::memcpy(buf.buf, values.data(), values.size() * sizeof(float));
  PyBuffer_Release(&buf);
  return arr;
}

}  // namespace vexor::bind
