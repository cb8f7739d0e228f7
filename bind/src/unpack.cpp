/*
 * Takes exactly n items from a Python iterable, with errors like those of Python's own unpacking
 * assignment.
 */
#include "vexor/bind/unpack.hpp"

#include <string>

namespace vexor::bind {

std::vector<nb::object> unpack(nb::handle value, std::size_t n) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    // Only a TypeError is reworded; other errors from __iter__ pass through.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    raise_type_error("cannot unpack non-iterable " + kind_name(value) + " object");
  }
  nb::object iter = nb::steal(it);
  std::vector<nb::object> items;
  items.reserve(n);
  while (items.size() < n) {
    PyObject* item = PyIter_Next(iter.ptr());
    if (!item) {
      // PyIter_Next returns null both at the end and on error.
      if (PyErr_Occurred()) throw nb::python_error();
      raise_value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                        std::to_string(items.size()) + ")");
    }
    items.push_back(nb::steal(item));
  }
  // One further item is requested to detect surplus, so an endless iterator fails after n + 1
  // items.
  PyObject* extra = PyIter_Next(iter.ptr());
  if (extra) {
    Py_DECREF(extra);
    raise_value_error("too many values to unpack (expected " + std::to_string(n) + ")");
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return items;
}

}  // namespace vexor::bind
