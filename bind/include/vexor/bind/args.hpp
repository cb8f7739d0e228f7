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

}  // namespace vexor::bind
