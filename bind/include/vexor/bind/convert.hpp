// Checked conversions of values that come from outside (arguments, attributes
// a caller may set, stream and file data). Each does what the Python
// expression beside it does, with Python's own errors:
//
//   as_list(x)                  list(x)              any iterable
//   as_tuple(x)                 tuple(x)             any iterable
//   as_str(x)                   str(x)               the text form, never the object
//   is_dict/is_list/is_text(x)  isinstance(x, dict/list/str)
//   is_seq(x)                   isinstance(x, (list, tuple))
//   attr_or_none(obj, "a")      getattr(obj, "a", None)
//   attr_or(obj, "a", fb)       getattr(obj, "a", fb)   (only AttributeError means absent)
//
// The checks that refuse a value of the wrong kind (checked<nb::dict>(x,
// "name"), int_value, ...) are args.hpp's, included here.
//
// nanobind's accessor conversions (`nb::list l = obj.attr("a")`,
// `nb::str(obj.attr("a"))`) and nb::borrow<T>/nb::steal<T> check nothing:
// a tuple read as a list crashes the interpreter. Use these instead; a typed
// borrow is only sound right after a type check, which checked<T>() does.
#pragma once

#include "vexor/bind/args.hpp"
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

// getattr(obj, name, fallback): only an AttributeError of the lookup means
// absent; any other error of the lookup propagates.
nb::object attr_or(nb::handle obj, const char* name, nb::handle fallback);
nb::object attr_or(nb::handle obj, nb::handle name, nb::handle fallback);
inline nb::object attr_or_none(nb::handle obj, const char* name) { return attr_or(obj, name, nb::none()); }
// getattr(obj, name) or an empty (invalid) object when absent.
nb::object attr_if_present(nb::handle obj, nb::handle name);

}  // namespace vexor::bind
