// The consistency check shared by the dataset and environment validators:
// under every key, the values keep the exact type of the key's first value
// (the first one that is not None), and arrays keep its shape; a key whose
// first value is a dictionary is checked entry by entry, one key of it at a
// time. Findings are ValueError objects, stored, never raised.
#pragma once

#include <string>

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/py.hpp"

namespace vexor_train::dataset_check {

namespace nb = nanobind;
using namespace vexor::bind;

inline nb::object finding(const std::string& message) {
  return nb::handle(PyExc_ValueError)(nb::str(message.c_str(), message.size()));
}

inline std::string type_text(nb::handle value) { return py_str(nb::handle((PyObject*)Py_TYPE(value.ptr()))); }

inline std::string mismatch(const char* what, const char* aspect, const std::string& key, nb::handle value,
                            const std::string& value_aspect, nb::handle reference,
                            const std::string& reference_aspect) {
  return std::string(what) + " Mismatch, Expected '" + key + "'='" + py_str(value) + "' (" + aspect + ": '" +
         value_aspect + "'), got: '" + key + "'='" + py_str(reference) + "' (" + aspect + ": '" +
         reference_aspect + "')";
}

// One key, flat: at most one finding, for the first value that departs.
inline void check_flat(nb::handle key, nb::handle values, nb::handle ndarray, nb::list& errors) {
  nb::object reference = values[0];
  for (nb::handle value : values) {
    if (value.is_none()) continue;
    if (reference.is_none()) {
      reference = nb::borrow(value);
      continue;
    }
    if (Py_TYPE(value.ptr()) != Py_TYPE(reference.ptr())) {
      errors.append(finding(
          mismatch("Type", "type", py_str(key), value, type_text(value), reference, type_text(reference))));
      return;
    }
    if (isinstance(value, ndarray)) {
      nb::object shape = value.attr("shape"), reference_shape = reference.attr("shape");
      if (ne(shape, reference_shape)) {
        errors.append(finding(mismatch("Shape", "shape", py_str(key), value, py_str(shape), reference,
                                       py_str(reference_shape))));
        return;
      }
    }
  }
}

// Every key of `collections` (a mapping from key to a sequence of values), in
// its order; findings are appended to `errors` in that order.
inline void check_collections(nb::handle collections, nb::handle ndarray, nb::list& errors) {
  RecursionGuard level(" while checking nested dataset values");
  for (nb::handle entry : collections.attr("items")()) {
    nb::object key = entry[0], values = entry[1];
    if (nb::len(values) == 0) continue;
    nb::object first = values[0];
    if (!is_dict(first)) {
      check_flat(key, values, ndarray, errors);
      continue;
    }
    // Nested: each key of the first dictionary, until one of them fails.
    for (nb::handle sub_key : as_list(first.attr("keys")())) {
      nb::list sub_values;
      for (nb::handle value : values) sub_values.append(value[sub_key]);
      nb::dict one;
      one[sub_key] = sub_values;
      nb::list found;
      check_collections(one, ndarray, found);
      if (found.size() > 0) {
        for (nb::handle e : found) errors.append(e);
        break;
      }
    }
  }
}

inline nb::tuple verdict(nb::list errors) { return nb::make_tuple(nb::bool_(errors.size() == 0), errors); }

}  // namespace vexor_train::dataset_check
