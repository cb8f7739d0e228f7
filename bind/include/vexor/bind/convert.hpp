// Checked conversions of values that come from outside (arguments, attributes
// a caller may set, stream and file data). Each does what the Python
// expression beside it does, with Python's own errors:
//
//   as_list(x)                  list(x)              any iterable
//   as_tuple(x)                 tuple(x)             any iterable
//   as_str(x)                   str(x)               the text form, never the object
//   is_dict/is_list/is_text(x)  isinstance(x, dict/list/str)
//   is_seq(x)                   isinstance(x, (list, tuple))
//   require_dict(x, "name")     TypeError "name must be a dict, not K" unless a dict
//   checked<nb::dict>(x, "name")  x as a typed wrapper after the kind check
//   attr_or_none(obj, "a")      getattr(obj, "a", None)
//   attr_or(obj, "a", fb)       getattr(obj, "a", fb)   (only AttributeError means absent)
//   is_real(x, bools)           a real number: int, float, numbers.Real, NumPy
//                               bool_; True/False as the rule says
//   real_value(x, "name", ...)  float(x) of a real number, TypeError otherwise
//   int_value(x, "name", ...)   int(x) of a real number, TypeError otherwise
//
// nanobind's accessor conversions (`nb::list l = obj.attr("a")`,
// `nb::str(obj.attr("a"))`) and nb::borrow<T>/nb::steal<T> check nothing:
// a tuple read as a list crashes the interpreter. Use these instead; a typed
// borrow is only sound right after a type check, which checked<T>() does.
#pragma once

#include "vexor/bind/common.hpp"

namespace vexor::bind {

// list(value), tuple(value): any iterable; "'int' object is not iterable" as in Python.
nb::list as_list(nb::handle value);
nb::tuple as_tuple(nb::handle value);
// str(value): the text form (its __str__), errors of __str__ propagate.
nb::str as_str(nb::handle value);

inline bool is_dict(nb::handle v) { return PyDict_Check(v.ptr()); }
inline bool is_list(nb::handle v) { return PyList_Check(v.ptr()); }
inline bool is_text(nb::handle v) { return PyUnicode_Check(v.ptr()); }
inline bool is_seq(nb::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// TypeError "<name> must be <expected>, not <kind of value>".
[[noreturn]] void refuse_kind(nb::handle value, const char* name, const char* expected);

// The value as a dict (subclasses admitted); TypeError naming it otherwise.
nb::dict require_dict(nb::handle value, const char* name);
// The value as a str (subclasses admitted); TypeError naming it otherwise.
nb::str require_text(nb::handle value, const char* name);

// The value as the typed wrapper T (nb::dict, nb::list, nb::tuple, nb::str,
// nb::bytes, ...) after nanobind's kind check for T; TypeError
// "<name> must be <T's Python name>, not <kind>" otherwise.
template <class T>
T checked(nb::handle value, const char* name) {
  if (!nb::isinstance<T>(value)) refuse_kind(value, name, T::Name.text);
  return nb::borrow<T>(value);
}

// getattr(obj, name, fallback): only an AttributeError of the lookup means
// absent; any other error of the lookup propagates.
nb::object attr_or(nb::handle obj, const char* name, nb::handle fallback);
nb::object attr_or(nb::handle obj, nb::handle name, nb::handle fallback);
inline nb::object attr_or_none(nb::handle obj, const char* name) { return attr_or(obj, name, nb::none()); }
// getattr(obj, name) or an empty (invalid) object when absent.
nb::object attr_if_present(nb::handle obj, nb::handle name);

// Whether True and False count as numbers for a rule.
enum class Bools : bool { refused = false, accepted = true };

// A real number: int, float, any numbers.Real (Fraction, NumPy real
// scalars) and NumPy's bool_; bool only when `bools` accepts it.
bool is_real(nb::handle value, Bools bools = Bools::accepted);
// float(value) / int(value) (floats truncate) of a real number; a value that
// is no real number is TypeError "<name> must be <expected>, not <kind>".
nb::object real_value(nb::handle value, const char* name, Bools bools = Bools::accepted,
                      const char* expected = "a number");
nb::object int_value(nb::handle value, const char* name, Bools bools = Bools::accepted,
                     const char* expected = "a number");

}  // namespace vexor::bind
