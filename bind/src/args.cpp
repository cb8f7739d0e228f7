#include "vexor/bind/args.hpp"

#include "vexor/bind/convert.hpp"
#include "vexor/bind/py.hpp"

namespace vexor::bind {

void refuse_kind(nb::handle value, const char* name, const char* expected) {
  raise_type_error(std::string(name) + " must be " + expected + ", not " + kind_name(value));
}

nb::object exact_arg(nb::handle value, PyTypeObject* kind, const char* name, NoneOk none_ok) {
  if (Py_TYPE(value.ptr()) == kind || (none_ok == NoneOk::yes && value.is_none())) return nb::borrow(value);
  std::string expected =
      nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(kind)).attr("__name__"));
  if (none_ok == NoneOk::yes) expected += " or None";
  refuse_kind(value, name, expected.c_str());
}

void require_instance(nb::handle value, nb::handle kind, const char* name) {
  if (isinstance(value, kind)) return;
  std::string expected;
  if (PyTuple_Check(kind.ptr())) {
    for (nb::handle k : kind) {
      if (!expected.empty()) expected += " or ";
      expected += nb::cast<std::string>(k.attr("__name__"));
    }
  } else {
    expected = nb::cast<std::string>(kind.attr("__name__"));
  }
  refuse_kind(value, name, expected.c_str());
}

bool is_number(nb::handle value) {
  // The built-in kinds answer without the abstract-class machinery.
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
  static Late number("numbers", "Number");
  return isinstance(value, number.get());
}

bool is_real(nb::handle value, Numbers rule) {
  if (rule == Numbers::any) return is_number(value);
  bool bools = rule == Numbers::real;
  PyObject* o = value.ptr();
  if (PyBool_Check(o)) return bools;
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
  return bool_kind.is_valid() && isinstance(value, bool_kind) && bools;
}

nb::object real_value(nb::handle value, const char* name, Numbers rule, const char* expected) {
  if (PyFloat_CheckExact(value.ptr())) return nb::borrow(value);
  if (!is_real(value, rule)) refuse_kind(value, name, expected);
  return py_float(value);
}

nb::object int_value(nb::handle value, const char* name, Numbers rule, const char* expected) {
  if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
  if (!is_real(value, rule)) refuse_kind(value, name, expected);
  return py_int(value);
}

}  // namespace vexor::bind
