#include "vexor/bind/args.hpp"
#include "vexor/bind/py.hpp"

namespace vexor::bind {

namespace {

[[noreturn]] void refuse(nb::handle value, const char* expected, const char* arg_name, NoneOk none_ok) {
  raise_type_error(std::string("Argument '") + arg_name + "' must be of type " + expected +
                   (none_ok == NoneOk::yes ? " or None" : "") + ", got " + kind_name(value));
}

nb::object exact(nb::handle value, PyTypeObject* kind, const char* expected, const char* arg_name,
                 NoneOk none_ok) {
  if (Py_TYPE(value.ptr()) == kind || (none_ok == NoneOk::yes && value.is_none())) return nb::borrow(value);
  refuse(value, expected, arg_name, none_ok);
}

}  // namespace

nb::object text_arg(nb::handle value, const char* arg_name, NoneOk none_ok) {
  return exact(value, &PyUnicode_Type, "str", arg_name, none_ok);
}

nb::object dict_arg(nb::handle value, const char* arg_name, NoneOk none_ok) {
  return exact(value, &PyDict_Type, "dict", arg_name, none_ok);
}

bool is_number(nb::handle value) {
  // The built-in kinds answer without the abstract-class machinery.
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
  static Late number("numbers", "Number");
  return isinstance(value, number.get());
}

nb::object int_arg(nb::handle value, const char* arg_name) {
  if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
  if (!is_number(value)) refuse(value, "int", arg_name, NoneOk::no);
  return py_int(value);
}

nb::object real_arg(nb::handle value, const char* arg_name) {
  if (PyFloat_CheckExact(value.ptr())) return nb::borrow(value);
  if (!is_number(value)) refuse(value, "float", arg_name, NoneOk::no);
  return py_float(value);
}

}  // namespace vexor::bind
