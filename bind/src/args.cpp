/*
 * Checks the arguments of bound functions and raises a TypeError that names the offending
 * argument. bind_fast_args sorts a call's values into one slot per parameter, while the other
 * functions each judge a single value by exact type, by isinstance or as a number. Their refusals
 * all go through refuse_kind, which gives the messages one form. Slots hold borrowed pointers,
 * whereas exact_arg, real_value and int_value return owned references.
 */
#include "vexor/bind/args.hpp"

#include <string>
#include <vector>

#include "vexor/bind/convert.hpp"
#include "vexor/bind/py.hpp"

namespace vexor::bind {

void refuse_kind(nb::handle value, const char* name, const char* expected) {
  raise_type_error(std::string(name) + " must be " + expected + ", not " + kind_name(value));
}

// Compares the type itself, so subclasses are refused: with `kind` int, True fails because its
// type is bool. None passes only with NoneOk::yes, and the message then says "or None".
nb::object exact_arg(nb::handle value, PyTypeObject* kind, const char* name, NoneOk none_ok) {
  if (Py_TYPE(value.ptr()) == kind || (none_ok == NoneOk::yes && value.is_none())) return nb::borrow(value);
  std::string expected =
      nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(kind)).attr("__name__"));
  if (none_ok == NoneOk::yes) expected += " or None";
  refuse_kind(value, name, expected.c_str());
}

// `kind` may be one class or a tuple of classes, as for Python's isinstance. A tuple (int, str) is
// reported as "int or str".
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

// bool is a subclass of int, so True and False count as numbers here.
bool is_number(nb::handle value) {
  // The built-in kinds answer without the abstract-class machinery.
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
  static Late number("numbers", "Number");
  return isinstance(value, number.get());
}

// Numbers::any also admits complex values, through is_number. The other rules want a real number,
// and only Numbers::real lets bools in.
bool is_real(nb::handle value, Numbers rule) {
  if (rule == Numbers::any) return is_number(value);
  bool bools = rule == Numbers::real;
  PyObject* o = value.ptr();
  // Has to come before the PyLong_Check below, which is also true for a bool and would let it
  // through under every rule.
  if (PyBool_Check(o)) return bools;
  if (PyLong_Check(o) || PyFloat_Check(o)) return true;
  static Late real("numbers", "Real");
  if (isinstance(value, real.get())) return true;
  // NumPy's bool_ is not registered as a number, yet behaves as 0/1.
  PyObject* numpy = PyImport_GetModule(nb::str("numpy").ptr());
  // PyImport_GetModule only looks in sys.modules and does not import NumPy. If it was never
  // loaded, the value cannot be a NumPy bool, so a null without an error means no.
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

// Only an exact int is returned as it is. A bool depends on `rule`, and a float passes is_real
// too, so its conversion is left to py_int.
nb::object int_value(nb::handle value, const char* name, Numbers rule, const char* expected) {
  if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
  if (!is_real(value, rule)) refuse_kind(value, name, expected);
  return py_int(value);
}

// `args` holds the `nargs` positional values followed by the keyword values in the order of
// `kwnames`. With names a, b and the call f(1, b=2), nargs is 1, so slot 0 takes args[0] and slot
// 1 takes args[1 + 0]. Every parameter is required, and `slots` needs room for `count` pointers.
void bind_fast_args(const char* function, const char* const* names, Py_ssize_t count, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  for (Py_ssize_t i = 0; i < count; ++i) slots[i] = i < nargs ? args[i] : nullptr;
  // As the interpreter binds a call: the keywords first, then the count of
  // positional arguments, then what is still missing.
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t slot = 0;
    while (slot < count && PyUnicode_CompareWithASCIIString(key, names[slot]) != 0) ++slot;
    if (slot == count) {
      raise_type_error(std::string(function) + "() got an unexpected keyword argument '" + py_str(key) + "'");
    }
    // A filled slot means the name was already given by position, as in f(1, a=2).
    if (slots[slot]) {
      raise_type_error(std::string(function) + "() got multiple values for argument '" + names[slot] + "'");
    }
    slots[slot] = args[nargs + k];
  }
  if (nargs > count) {
    raise_type_error(std::string(function) + "() takes " + std::to_string(count) + " positional argument" +
                     (count == 1 ? "" : "s") + " but " + std::to_string(nargs) +
                     (nargs == 1 ? " was" : " were") + " given");
  }
  std::vector<const char*> missing;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!slots[i]) missing.push_back(names[i]);
  }
  if (missing.empty()) return;
  std::string list;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Two names read "'a' and 'b'"; three read "'a', 'b', and 'c'".
    if (i > 0) list += missing.size() == 2 ? " and " : i + 1 == missing.size() ? ", and " : ", ";
    list += std::string("'") + missing[i] + "'";
  }
  raise_type_error(std::string(function) + "() missing " + std::to_string(missing.size()) +
                   " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " + list);
}

}  // namespace vexor::bind
