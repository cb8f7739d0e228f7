// Checks of values that come from outside (arguments, attributes a caller may
// set, stream and file data): the one family every module uses, with one
// wording, Python's own:
//
//   <name> must be <expected kind>, not <kind given>
//   job_id must be str, not int
//   agent_config must be dict or None, not list
//   rate must be a number, not str
//
//   text_arg(x, "name")            exactly a str (subclasses refused); or_none admits None
//   dict_arg(x, "name")            exactly a dict (subclasses refused); or_none admits None
//   exact_arg(x, &PyList_Type, "name")   exactly that built-in kind
//   checked<nb::dict>(x, "name")   isinstance check for nanobind's wrapper T
//                                  (dict, list, tuple, str, bytes ...), then x as T
//   require_instance(x, kind, "name")   isinstance(x, kind), kind a class or a tuple
//   int_value(x, "name")           int(x) of a number (floats truncate)
//   real_value(x, "name")          float(x) of a number
//   refuse_kind(x, "name", "kind") the refusal itself, for checks of another shape
//   bind_fast_args(...)            the arguments of a fast call bound to named
//                                  parameters, as Python binds them
//
// Numbers follow one of three rules (Numbers): `real` (int, float, any
// numbers.Real, NumPy's bool_, and bool), `real_no_bool` (the same without
// True and False) and `any` (any numbers.Number: Fraction, Decimal, complex;
// a value that int() or float() cannot convert then fails with that
// conversion's own error). An exact int (int_value) or float (real_value) is
// used as it is.
//
//   nb::object id = text_arg(job_id, "job_id");
//   nb::object config = dict_arg(agent_config, "agent_config", or_none);
//   nb::dict payload = checked<nb::dict>(message, "payload");
//   nb::object n = int_value(cycles_total, "cycles_total", Numbers::any);
#pragma once

#include <cstddef>

#include "vexor/bind/common.hpp"

namespace vexor::bind {

// TypeError "<name> must be <expected>, not <kind of value>".
[[noreturn]] void refuse_kind(nb::handle value, const char* name, const char* expected);

enum class NoneOk : bool { no = false, yes = true };
inline constexpr NoneOk or_none = NoneOk::yes;

// The value itself when its kind is exactly `kind` (or it is None, when allowed).
nb::object exact_arg(nb::handle value, PyTypeObject* kind, const char* name, NoneOk none_ok = NoneOk::no);
inline nb::object text_arg(nb::handle value, const char* name, NoneOk none_ok = NoneOk::no) {
  return exact_arg(value, &PyUnicode_Type, name, none_ok);
}
inline nb::object dict_arg(nb::handle value, const char* name, NoneOk none_ok = NoneOk::no) {
  return exact_arg(value, &PyDict_Type, name, none_ok);
}

// The value as the typed wrapper T (nb::dict, nb::list, nb::tuple, nb::str,
// nb::bytes, ...) after nanobind's kind check for T (subclasses admitted).
template <class T>
T checked(nb::handle value, const char* name) {
  if (!nb::isinstance<T>(value)) refuse_kind(value, name, T::Name.text);
  return nb::borrow<T>(value);
}

// isinstance(value, kind) or TypeError; a tuple of classes is named
// "A or B" in the message.
void require_instance(nb::handle value, nb::handle kind, const char* name);

enum class Numbers { real, real_no_bool, any };

// Whether the value is a number under the rule.
bool is_real(nb::handle value, Numbers rule = Numbers::real);
// True for any numbers.Number (the built-in numbers, bool, Fraction,
// Decimal, NumPy scalars).
bool is_number(nb::handle value);
// int(value) / float(value) of a number under the rule; TypeError
// "<name> must be <expected>, not <kind>" for anything else.
nb::object int_value(nb::handle value, const char* name, Numbers rule = Numbers::real,
                     const char* expected = "int");
nb::object real_value(nb::handle value, const char* name, Numbers rule = Numbers::real,
                      const char* expected = "a number");

// The arguments of a fast call (a METH_FASTCALL | METH_KEYWORDS method, or a
// vectorcall with nargs = PyVectorcall_NARGS(nargsf)) bound to parameters
// that are all required and may each be given by position or by keyword, as
// Python binds `def add(step_number, data)`: slots[i] receives the argument of
// names[i] (borrowed). A call that Python would refuse raises its TypeError,
// in its order and words, naming the function `function`:
//
//   add() got an unexpected keyword argument 'x'
//   add() got multiple values for argument 'step_number'
//   add() takes 2 positional arguments but 3 were given
//   add() missing 1 required positional argument: 'data'
//   add() missing 2 required positional arguments: 'step_number' and 'data'
//
//   PyObject* given[2];
//   bind_fast_args("add", {"step_number", "data"}, args, nargs, kwnames, given);
//
// A call with every argument by position costs a count check and a copy.
void bind_fast_args(const char* function, const char* const* names, Py_ssize_t count, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);

template <std::size_t N>
inline void bind_fast_args(const char* function, const char* const (&names)[N], PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames, PyObject* (&slots)[N]) {
  if (!kwnames && nargs == static_cast<Py_ssize_t>(N)) {
    for (std::size_t i = 0; i < N; ++i) slots[i] = args[i];
    return;
  }
  bind_fast_args(function, names, static_cast<Py_ssize_t>(N), args, nargs, kwnames, slots);
}

}  // namespace vexor::bind
