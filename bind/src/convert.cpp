/*
 * Conversions through the Python C API that turn a failed call into a C++ exception, plus
 * attribute reads that tell a missing attribute from a failing one.
 */
#include "vexor/bind/convert.hpp"

#include "vexor/bind/py.hpp"

namespace vexor::bind {

nb::list as_list(nb::handle value) {
  // Builds a new list even when given a list, so changing the result leaves the input alone.
  PyObject* out = PySequence_List(value.ptr());
  if (!out) throw nb::python_error();
  return nb::steal<nb::list>(out);
}

nb::tuple as_tuple(nb::handle value) {
  PyObject* out = PySequence_Tuple(value.ptr());
  if (!out) throw nb::python_error();
  return nb::steal<nb::tuple>(out);
}

nb::str as_str(nb::handle value) {
  PyObject* out = PyObject_Str(value.ptr());
  if (!out) throw nb::python_error();
  return nb::steal<nb::str>(out);
}

// A missing attribute gives an invalid object, while one set to None gives a valid None.
nb::object attr_if_present(nb::handle obj, nb::handle name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (v) return nb::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::object();
}

nb::object attr_or(nb::handle obj, nb::handle name, nb::handle fallback) {
  nb::object v = attr_if_present(obj, name);
  return v.is_valid() ? v : nb::borrow(fallback);
}

nb::object attr_or(nb::handle obj, const char* name, nb::handle fallback) {
  return attr_or(obj, nb::str(name), fallback);
}

}  // namespace vexor::bind
