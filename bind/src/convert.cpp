#include "vexor/bind/convert.hpp"
#include "vexor/bind/py.hpp"

namespace vexor::bind {

nb::list as_list(nb::handle value) {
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

void refuse_kind(nb::handle value, const char* name, const char* expected) {
  raise_type_error(std::string(name) + " must be " + expected + ", not " + kind_name(value));
}

nb::dict require_dict(nb::handle value, const char* name) {
  if (!is_dict(value)) refuse_kind(value, name, "a dict");
  return nb::borrow<nb::dict>(value);
}

nb::str require_text(nb::handle value, const char* name) {
  if (!is_text(value)) refuse_kind(value, name, "a str");
  return nb::borrow<nb::str>(value);
}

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

bool is_real(nb::handle value, Bools bools) {
  PyObject* o = value.ptr();
  if (PyBool_Check(o)) return bools == Bools::accepted;
  if (PyLong_Check(o) || PyFloat_Check(o)) return true;
  static Late real("numbers", "Real");
  if (isinstance(value, real.get())) return true;
  // NumPy's bool_ is not registered as a number, yet behaves as 0/1.
  PyObject* numpy = PyImport_GetModule(nb::str("numpy").ptr());
  if (!numpy) {
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
  }
  nb::object np = nb::steal(numpy);
  if (np.is_none()) return false;
  nb::object bool_kind = attr_if_present(np, nb::str("bool_"));
  return bool_kind.is_valid() && isinstance(value, bool_kind) && bools == Bools::accepted;
}

nb::object real_value(nb::handle value, const char* name, Bools bools, const char* expected) {
  if (PyFloat_CheckExact(value.ptr())) return nb::borrow(value);
  if (!is_real(value, bools)) refuse_kind(value, name, expected);
  return py_float(value);
}

nb::object int_value(nb::handle value, const char* name, Bools bools, const char* expected) {
  if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
  if (!is_real(value, bools)) refuse_kind(value, name, expected);
  return py_int(value);
}

}  // namespace vexor::bind
