// Sensor lambdas: the one subscript a lambda applies to its parameter, the
// flat position of such a key in a box, and a sensor's value in a recorded
// state.
#include <string>
#include <unordered_map>
#include <vector>

#include "gauge.hpp"
#include "vexor/replay.hpp"

namespace vexor::gauge {

using namespace vexor::bind;
namespace rp = vexor::replay;

namespace {

nb::object ast(const char* name) { return G("ast").attr(name); }

bool is_int(nb::handle v) { return nb::isinstance<nb::int_>(v); }

// Python parses -1 as a minus applied to the constant 1, not as a constant, so negative subscripts
// need this case. Any other node gives an invalid object, which callers test with is_valid.
nb::object negated_int_constant(nb::handle node) {
  if (isinstance(node, ast("UnaryOp")) && isinstance(node.attr("op"), ast("USub"))) {
    nb::object operand = node.attr("operand");
    if (isinstance(operand, ast("Constant")) && is_int(operand.attr("value"))) return -operand.attr("value");
  }
  return nb::object();
}

// Keys of lambda texts already parsed. A text always gives the same key (or
// the same error, which is not kept), and keys are immutable values, so a
// replay of many steps parses each sensor's lambda once.
// (Never destroyed: its objects must not outlive the interpreter's end.)
auto& g_key_cache = *new std::unordered_map<std::string, nb::object>();
constexpr size_t kKeyCacheLimit = 4096;

// Walks the lambda's body for subscripts applied directly to the first parameter and requires one
// distinct key. In sensors["a"][0] only "a" counts, because the outer subscript is applied to
// another subscript and not to the parameter.
nb::object parse_lambda_uncached(nb::handle lambda_str) {
  // The text is stripped because ast.parse treats leading blanks as an indentation error. Mode
  // "eval" accepts a single expression, found in body.
  nb::object expr = ast("parse")(lambda_str.attr("strip")(), nb::arg("mode") = "eval").attr("body");
  if (!isinstance(expr, ast("Lambda")))
    raise_value_error("Expected a lambda expression, got " + kind_name(expr));
  nb::object params = expr.attr("args").attr("args");
  if (nb::len(params) == 0) raise_value_error("Lambda has no parameters");
  nb::object param = getitem(params, nb::int_(0)).attr("arg");
  nb::object subscript = ast("Subscript"), name = ast("Name");
  nb::list keys;
  for (nb::handle node : ast("walk")(expr.attr("body"))) {
    if (!isinstance(node, subscript)) continue;
    nb::object target = node.attr("value");
    if (!isinstance(target, name) || !eq(target.attr("id"), param)) continue;
    nb::object key = ast_slice_to_index_key(node.attr("slice"));
    // Repeats of a key count once: sensors[0] * sensors[0] gives 0, while sensors[0] - sensors[1]
    // gives two keys and is refused.
    if (!contains(keys, key)) keys.append(key);
  }
  if (nb::len(keys) == 1) return keys[0];
  raise_value_error(
      "Each sensor lambda must reference exactly one subscript on its parameter (e.g. "
      "``lambda sensors: sensors[0]``); found " +
      std::to_string(nb::len(keys)) + " in " + py_repr(lambda_str));
}

}  // namespace

// Accepts the subscripts that can be inverted: 2 gives 2, "pos" gives "pos", and 0, -1 gives the
// tuple (0, -1). Ranges such as 0:2, variables and float constants end in the ValueError. Negative
// integers are valid keys at this stage; whether one fits is decided where the key is applied to a
// space.
nb::object ast_slice_to_index_key(nb::handle node) {
  if (isinstance(node, ast("Constant"))) {
    nb::object value = node.attr("value");
    if (is_int(value) || is_text(value)) return value;
  }
  if (nb::object neg = negated_int_constant(node); neg.is_valid()) return neg;
  if (isinstance(node, ast("Tuple"))) {
    nb::list keys;
    nb::object constant = ast("Constant");
    for (nb::handle elt : node.attr("elts")) {
      if (isinstance(elt, constant) && is_int(elt.attr("value"))) {
        keys.append(py_int(elt.attr("value")));
      } else if (nb::object n = negated_int_constant(elt); n.is_valid()) {
        keys.append(n);
      } else {
        raise_value_error("Unsupported tuple slice element: " + py_str(ast("dump")(elt)));
      }
    }
    return as_tuple(keys);
  }
  raise_value_error("Unsupported subscript slice: " + py_str(ast("dump")(node)));
}

// Looks the text up in the cache and parses it only on a miss. The cache is keyed on the
// unstripped text, so two spellings of a lambda take two entries. A parse error leaves before
// anything is stored.
nb::object parse_single_subscript_from_lambda(nb::handle lambda_str) {
  exact_arg(lambda_str, &PyUnicode_Type, "lambda_str");
  std::string text = nb::cast<std::string>(lambda_str);
  if (auto it = g_key_cache.find(text); it != g_key_cache.end()) return it->second;
  nb::object key = parse_lambda_uncached(lambda_str);
  // A full cache is emptied as a whole, which bounds its memory and costs one new parse for each
  // lambda still in use. Clearing comes before the insert so that the new key is kept.
  if (g_key_cache.size() >= kKeyCacheLimit) g_key_cache.clear();
  g_key_cache.emplace(std::move(text), key);
  return key;
}

// Turns a key into a row-major position: for shape (2, 3), the key (1, 2) gives 1 * 3 + 2 = 5. A
// bare integer is accepted only for a box with one dimension, where it is the position already.
nb::object flat_index(nb::handle key, nb::handle shape) {
  if (is_text(key)) raise_type_error("String subscripts are not valid for Box sim space inversion");
  if (is_int(key)) {
    nb::tuple dims = as_tuple(shape);
    if (dims.size() != 1) {
      raise_value_error("Integer index " + py_str(key) + " used but sim Box shape is " + py_repr(dims) +
                        "; use a tuple subscript (e.g. sensors[0, 1]) for multi-dimensional spaces.");
    }
    // A negative integer is refused here, not counted from the end as Python indexing would do.
    if (lt(key, nb::int_(0)) || ge(key, py_int(dims[0]))) {
      raise(PyExc_IndexError, "Index " + py_str(key) + " out of bounds for shape " + py_repr(dims));
    }
    return py_int(key);
  }
  if (nb::isinstance<nb::tuple>(key)) {
    nb::tuple k = checked<nb::tuple>(key, "key");
    nb::tuple dims = as_tuple(shape);
    // This path answers the common case, integer keys with as many entries as the box has
    // dimensions, without calling NumPy. If an entry is not a Python integer, or ravel_index gives
    // no result, control falls through to NumPy below.
    if (k.size() > 0 && k.size() == dims.size()) {
      std::vector<int64_t> kv, sv;
      bool plain = true;
      for (size_t i = 0; i < k.size() && plain; ++i) {
        plain = is_int(k[i]) && is_int(dims[i]);
        if (plain) {
          kv.push_back(as_int(k[i]));
          sv.push_back(as_int(dims[i]));
        }
      }
      if (plain) {
        if (auto index = rp::ravel_index(kv, sv)) return nb::int_(*index);
      }
    }
    // Everything else is decided, and refused, by NumPy's own routine.
    nb::object np = G("np");
    return py_int(
        np.attr("ravel_multi_index")(np.attr("asarray")(key, nb::arg("dtype") = np.attr("int64")), shape));
  }
  raise_type_error("Unsupported index type " + py_str(key.type()));
}

// The top level wins over the nested "observation" dictionary when both hold the name. A recorded
// None counts as found and is returned.
nb::object lookup_benchmark_state(nb::handle state, nb::handle sensor_name) {
  if (!is_dict(state)) refuse_kind(state, "state", "dict");
  if (!is_text(sensor_name)) refuse_kind(sensor_name, "sensor_name", "str");
  nb::dict recorded = checked<nb::dict>(state, "state");
  if (recorded.contains(sensor_name)) return recorded[sensor_name];
  if (recorded.contains("observation")) {
    nb::object observation = recorded["observation"];
    if (is_dict(observation)) {
      nb::dict inner = checked<nb::dict>(observation, "observation");
      if (inner.contains(sensor_name)) return inner[sensor_name];
    }
  }
  // The type of this error matters: invert_box catches KeyError to treat its unmapped sensor as
  // optional. The message lists the top-level keys only.
  raise(PyExc_KeyError, "Sensor " + py_repr(sensor_name) + " not found under state keys " +
                            py_repr(as_list(recorded.keys())));
}

}  // namespace vexor::gauge
