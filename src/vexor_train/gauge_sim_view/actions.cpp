// Recorded actions: parsed back to numbers from whatever form a benchmark
// file holds them in (numbers, lists, dictionaries, an array's printed
// text), compared with a runner's action, and flattened; raw observations
// flattened the same way.
#include <limits>
#include <string>
#include <vector>

#include "gauge.hpp"
#include "vexor/bind/arrays.hpp"
#include "vexor/replay.hpp"

namespace vexor::gauge {

using namespace vexor::bind;
namespace rp = vexor::replay;

nb::object asarray_float32(nb::handle v) {
  nb::object np = G("np");
  return np.attr("asarray")(v, nb::arg("dtype") = np.attr("float32"));
}

namespace {

nb::object float32_array_of_text(nb::handle stripped) {
  nb::object inner = getitem(stripped, nb::slice(nb::int_(1), nb::int_(-1), nb::none())).attr("strip")();
  nb::list numbers;
  if (nb::len(inner) > 0) {
    for (nb::handle piece : G("re").attr("split")("[\\s,]+", inner)) {
      if (nb::len(piece) > 0) numbers.append(py_float(piece));
    }
  }
  return asarray_float32(numbers);
}

nb::object parse_text_action(nb::handle value) {
  nb::object stripped = value.attr("strip")();
  if (truthy(stripped.attr("isascii")())) {
    std::string text = nb::cast<std::string>(stripped);
    std::vector<double> numbers;
    // Both readings of such a text (as a literal list and as an array text)
    // give these very numbers.
    if (rp::read_array_text(text, numbers))
      return numpy_vector(std::vector<float>(numbers.begin(), numbers.end()));
  }
  nb::object literal;
  try {
    literal = G("ast").attr("literal_eval")(stripped);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
  }
  if (literal.is_valid()) {
    if (is_seq(literal)) return asarray_float32(literal);
    if ((nb::isinstance<nb::int_>(literal) || nb::isinstance<nb::float_>(literal)) &&
        !nb::isinstance<nb::bool_>(literal)) {
      return literal;
    }
  }
  if (truthy(stripped.attr("startswith")("[")) && truthy(stripped.attr("endswith")("]"))) {
    return float32_array_of_text(stripped);
  }
  try {
    return py_float(stripped);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return nb::borrow(value);
  }
}

nb::object parse_by_name(nb::handle value) { return G("parse_benchmark_json_action")(value); }

bool actions_close(nb::handle a, nb::handle b, double rtol, double atol) {
  RecursionGuard level(" while comparing recorded actions");
  if (is_dict(a) && is_dict(b)) {
    nb::dict da = checked<nb::dict>(a, "a"), db = checked<nb::dict>(b, "b");
    if (!eq(da.attr("keys")(), db.attr("keys")())) return false;  // set-like, as Python compares them
    for (auto [k, v] : da) {
      if (!actions_close(v, getitem(db, k), rtol, atol)) return false;
    }
    return true;
  }
  nb::object pa = parse_by_name(a);
  nb::object pb = parse_by_name(b);
  if (pa.is_none() || pb.is_none()) return pa.is_none() && pb.is_none();
  if (is_dict(pa) || is_dict(pb)) return false;
  std::vector<double> x = float64_values(pa), y = float64_values(pb);
  if (x.size() != y.size()) return false;
  return rp::all_close(x, y, rtol, atol);
}

// Dictionary entries in ascending key order, as sorted() orders the keys.
nb::list sorted_keys(nb::handle mapping) {
  nb::list keys = as_list(checked<nb::dict>(mapping, "mapping").keys());
  keys.sort();
  return keys;
}

void append_action(nb::handle action, std::vector<double>& out) {
  RecursionGuard level(" while flattening a recorded action");
  nb::object parsed = parse_by_name(action);
  if (is_dict(parsed)) {
    for (nb::handle k : sorted_keys(parsed)) append_action(getitem(parsed, k), out);
    return;
  }
  if (parsed.is_none()) {
    out.push_back(std::numeric_limits<double>::quiet_NaN());
    return;
  }
  append_float64_values(parsed, out);
}

}  // namespace

double tolerance(nb::handle value, const char* name) {
  // "Any value with a floating-point conversion": float(value) would accept it.
  nb::handle kind = value.type();
  if (!nb::isinstance<nb::float_>(value) && !nb::isinstance<nb::int_>(value) && !hasattr(kind, "__float__") &&
      !hasattr(kind, "__index__")) {
    refuse_kind(value, name, "float");
  }
  return as_float(value);
}

nb::object parse_benchmark_json_action(nb::handle value) {
  RecursionGuard level(" while parsing a recorded action");
  if (value.is_none()) return nb::none();
  // Plain numbers pass as they are; a float subclass becomes a plain float,
  // any other number kind goes to NumPy like an unknown object.
  nb::handle kind = value.type();
  for (PyTypeObject* plain : {&PyBool_Type, &PyLong_Type, &PyFloat_Type}) {
    if (kind.is(reinterpret_cast<PyObject*>(plain))) return nb::borrow(value);
  }
  if (nb::isinstance<nb::float_>(value)) return nb::float_(nb::cast<double>(value));
  if (isinstance(value, G("np").attr("ndarray")) || is_seq(value)) return asarray_float32(value);
  if (is_dict(value)) {
    nb::dict out;
    for (auto [k, v] : checked<nb::dict>(value, "value")) out[k] = parse_benchmark_json_action(v);
    return out;
  }
  if (is_text(value)) return parse_text_action(value);
  return asarray_float32(value);
}

nb::object actions_close_benchmark(nb::handle a, nb::handle b, nb::handle rtol, nb::handle atol) {
  double r = tolerance(rtol, "rtol"), t = tolerance(atol, "atol");
  return nb::bool_(actions_close(a, b, r, t));
}

nb::object action_to_flat_float_vector(nb::handle action) {
  std::vector<double> out;
  append_action(action, out);
  return numpy_vector(std::move(out));
}

nb::object sim_sensors_to_flat_float_vector(nb::handle sim_sensors) {
  std::vector<double> out;
  if (is_dict(sim_sensors)) {
    for (nb::handle k : sorted_keys(sim_sensors)) append_float64_values(getitem(sim_sensors, k), out);
  } else if (nb::isinstance<nb::tuple>(sim_sensors)) {
    for (nb::handle v : sim_sensors) append_float64_values(v, out);
  } else {
    append_float64_values(sim_sensors, out);
  }
  return numpy_vector(std::move(out));
}

}  // namespace vexor::gauge
