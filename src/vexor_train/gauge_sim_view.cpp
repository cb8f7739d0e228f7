// Benchmark replay: turn recorded benchmark steps back into raw simulator
// observations (inverting the agent's single-subscript sensor lambdas),
// parse and compare recorded actions, and flatten actions and observations
// to spot a policy that answers every input with the same action.
#include "vexor/bind/common.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/replay.hpp"

#include <nanobind/ndarray.h>

#include <cstring>
#include <unordered_map>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace vexor::bind;
namespace rp = vexor::replay;

namespace {

// Bound to the module object in NB_MODULE. The inverse mapping and the action code reach the
// lambda parser and the action parser through it by their Python names, so those names must match
// the ones registered with m.def.
Globals G;

// Python objects looked up once by bind_library while the module loads. The functions below use
// them without checking, so a new field needs its assignment there before anything reads it.
struct Lib {
  Pinned np, np_asarray, np_float32, np_float64, np_int64, np_ndarray, np_zeros, np_stack, np_ravel, np_max, np_abs,
      np_concatenate;
  Pinned ast_parse, ast_walk, ast_dump, ast_literal_eval, ast_lambda, ast_subscript, ast_name, ast_constant,
      ast_unaryop, ast_usub, ast_tuple;
  Pinned re_split, spaces_box, spaces_dict, spaces_tuple, get_mapped, get_unmapped;
};
Lib L;

// Text of the ValueError raised by coerce_benchmark_step_to_sim_sensors when none of its routes
// fits the step.
const char* const kNoRoute =
    "Could not build sim_sensors: add 'sim_obs', pass raw list / digit-key dict as 'state', or provide "
    "agent_sensors so teacher 'state' can be inverted from sensor lambdas (see "
    "reconstruct_raw_sim_from_benchmark_state).";

// ------------------------------------------------------------- helpers ---

bool is_ndarray(nb::handle v) { return isinstance(v, L.np_ndarray); }
bool is_dict(nb::handle v) { return PyDict_Check(v.ptr()); }
bool is_list_or_tuple(nb::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// NumPy's asarray hands back the same array when the dtype already matches, so the result may
// share memory with the input.
nb::object asarray(nb::handle v, const Pinned& dtype) { return L.np_asarray.obj()(v, nb::arg("dtype") = dtype.obj()); }

template <class T>
nb::object new_array(std::vector<T> values) {
  // The vector moves to the heap because the array borrows its storage instead of copying it. The
  // capsule becomes the array's owner and deletes the vector once no array refers to it, so owned
  // must not be freed here.
  auto* owned = new std::vector<T>(std::move(values));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  size_t shape[1] = {owned->size()};
  return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<1>>(owned->data(), 1, shape, owner));
}

// Python's str.strip() (ASCII text stripped here; other text by Python).
nb::object strip(nb::handle text) {
  // For ASCII text the UTF-8 bytes and the characters correspond one to one, which lets the
  // character count serve as the byte length below.
  if (PyUnicode_IS_ASCII(text.ptr())) {
    const char* s = PyUnicode_AsUTF8(text.ptr());
    size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()));
    size_t a = 0, b = n;
    while (a < b && rp::is_blank(s[a])) ++a;
    while (b > a && rp::is_blank(s[b - 1])) --b;
    // With nothing to trim, the caller gets the same string object back and no new one is made.
    if (a == 0 && b == n) return nb::borrow(text);
    return nb::str(s + a, b - a);
  }
  // Other text may begin or end with Unicode white space, which Python's own method recognises.
  return text.attr("strip")();
}

// The values of a C-contiguous buffer of 32- or 64-bit floats, appended.
bool append_float_buffer(nb::handle v, std::vector<double>& out) {
  Py_buffer view;
  // Asking for C-contiguous memory makes the request fail for strided or transposed arrays and for
  // objects without a buffer. The Python error is cleared because false simply tells the caller to
  // convert first.
  if (PyObject_GetBuffer(v.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return false;
  }
  const char* f = view.format ? view.format : "B";
  // Only these prefixes are dropped. A big-endian format keeps its '>' and so matches neither
  // comparison below, which leaves its bytes unread.
  if (*f == '<' || *f == '=' || *f == '@') ++f;
  bool ok = true;
  if (std::strcmp(f, "d") == 0) {
    const double* p = static_cast<const double*>(view.buf);
    // The length counts bytes: a 2x3 array of doubles has 48, and 48 / 8 gives 6 values, taken in
    // row-major order.
    out.insert(out.end(), p, p + view.len / 8);
  } else if (std::strcmp(f, "f") == 0) {
    const float* p = static_cast<const float*>(view.buf);
    for (Py_ssize_t i = 0; i < view.len / 4; ++i) out.push_back(static_cast<double>(p[i]));
  } else {
    ok = false;
  }
  // Reached for refused formats too, since the view was acquired in either case. When ok is false
  // nothing has been appended, so a caller can convert the value and try again with the same
  // vector.
  PyBuffer_Release(&view);
  return ok;
}

// NumPy's asarray(v, float64).reshape(-1), appended to `out`.
void append_flat_doubles(nb::handle v, std::vector<double>& out) {
  // Shortcut for a plain Python float, which needs no array. Subclasses take the general path.
  if (PyFloat_CheckExact(v.ptr())) {
    out.push_back(PyFloat_AS_DOUBLE(v.ptr()));
    return;
  }
  // A contiguous float array is read in place. If this fails, out is still unchanged and the
  // conversion below starts from the same state.
  if (is_ndarray(v) && append_float_buffer(v, out)) return;
  // Handles integers, lists, strided arrays and other dtypes. The result has at least one
  // dimension, so a lone number contributes one value.
  nb::object arr = L.np.obj().attr("ascontiguousarray")(v, nb::arg("dtype") = L.np_float64.obj());
  if (!append_float_buffer(arr, out)) raise_runtime_error("unexpected array layout");
}

std::vector<double> flat_doubles(nb::handle v) {
  std::vector<double> out;
  append_flat_doubles(v, out);
  return out;
}

// NumPy's asarray(v, float32).reshape(-1), for the values a sensor recorded.
std::vector<float> flat_floats(nb::handle v) {
  std::vector<float> out;
  if (PyFloat_CheckExact(v.ptr())) {
    out.push_back(static_cast<float>(PyFloat_AS_DOUBLE(v.ptr())));
    return out;
  }
  // Converting to float32 first gives the rounding NumPy would give. Reading the buffer widens the
  // values to double, and the loop narrows them back without further loss.
  nb::object arr = L.np.obj().attr("ascontiguousarray")(v, nb::arg("dtype") = L.np_float32.obj());
  std::vector<double> wide;
  if (!append_float_buffer(arr, wide)) raise_runtime_error("unexpected array layout");
  out.reserve(wide.size());
  for (double d : wide) out.push_back(static_cast<float>(d));
  return out;
}

void require_dict(nb::handle v, const char* name) {
  if (!is_dict(v)) raise_type_error(std::string(name) + " must be dict, got " + kind_name(v));
}
void require_list(nb::handle v, const char* name) {
  if (!PyList_Check(v.ptr())) raise_type_error(std::string(name) + " must be list, got " + kind_name(v));
}

// Reads a tolerance given from Python, with a TypeError that names the argument when the kind is
// wrong.
double real_argument(nb::handle v, const char* name) {
  PyNumberMethods* nm = Py_TYPE(v.ptr())->tp_as_number;
  // Accepts floats, integers and any type with a float or index conversion. A string has neither
  // slot, so "1e-5" is refused even though Python's float() could parse it.
  if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr()) && !(nm && (nm->nb_float || nm->nb_index))) {
    raise_type_error(std::string(name) + " must be float, got " + kind_name(v));
  }
  return as_float(v);
}

// ---------------------------------------------- subscript keys and state ---

nb::object negated_int_constant(nb::handle node) {
  // Python parses -1 as a unary minus applied to the constant 1, not as a constant. Without this
  // step the subscript in sensors[-1] would not be recognised as an integer.
  if (isinstance(node, L.ast_unaryop) && isinstance(node.attr("op"), L.ast_usub)) {
    nb::object operand = node.attr("operand");
    if (isinstance(operand, L.ast_constant) && PyLong_Check(operand.attr("value").ptr())) {
      PyObject* r = PyNumber_Negative(operand.attr("value").ptr());
      if (!r) throw nb::python_error();
      return nb::steal(r);
    }
  }
  // An invalid object means "not a negated integer"; callers test is_valid() before using the
  // result.
  return nb::object();
}

// Turns the syntax node between the brackets into a plain key: sensors[2] gives 2, sensors["pos"]
// gives "pos" and sensors[0, -1] gives (0, -1).
nb::object ast_slice_to_index_key(nb::handle node) {
  if (isinstance(node, L.ast_constant)) {
    nb::object value = node.attr("value");
    if (PyLong_Check(value.ptr()) || PyUnicode_Check(value.ptr())) return value;
  }
  if (nb::object neg = negated_int_constant(node); neg.is_valid()) return neg;
  if (isinstance(node, L.ast_tuple)) {
    // Elements must be integers or negated integers. A string or a name inside the tuple is
    // refused, although a string on its own is a valid key.
    nb::list keys;
    for (nb::handle elt : node.attr("elts")) {
      if (isinstance(elt, L.ast_constant) && PyLong_Check(elt.attr("value").ptr())) {
        keys.append(py_int(elt.attr("value")));
      } else if (nb::object n = negated_int_constant(elt); n.is_valid()) {
        keys.append(n);
      } else {
        raise_value_error("Unsupported tuple slice element: " + py_str(L.ast_dump.obj()(elt)));
      }
    }
    return nb::tuple(keys);
  }
  // Ranges such as sensors[1:3], variables and computed subscripts end here, as their key cannot
  // be read from the text alone.
  raise_value_error("Unsupported subscript slice: " + py_str(L.ast_dump.obj()(node)));
}

// Keys of lambda texts already parsed. A text always gives the same key (or
// the same error, which is not kept), and keys are immutable values, so a
// replay of many steps parses each sensor's lambda once.
// (Never destroyed: its objects must not outlive the interpreter's end.)
auto& g_key_cache = *new std::unordered_map<std::string, nb::object>();
// Upper limit on cached texts, so that a long-running process fed many different lambdas does not
// grow without bound.
constexpr size_t kKeyCacheLimit = 4096;

nb::object parse_lambda_uncached(nb::handle lambda_str);

nb::object parse_single_subscript_from_lambda(nb::handle lambda_str) {
  require_exact(lambda_str, &PyUnicode_Type, "lambda_str");
  Py_ssize_t size = 0;
  // The bytes belong to the Python string, so they are copied into text, which the cache can then
  // own as its key.
  const char* utf8 = PyUnicode_AsUTF8AndSize(lambda_str.ptr(), &size);
  if (!utf8) throw nb::python_error();
  std::string text(utf8, static_cast<size_t>(size));
  if (auto it = g_key_cache.find(text); it != g_key_cache.end()) return it->second;
  nb::object key = parse_lambda_uncached(lambda_str);
  // The whole cache is emptied before the insert, which keeps it at 4096 entries or fewer. Dropped
  // texts are simply parsed again, and the key in hand has its own reference.
  if (g_key_cache.size() >= kKeyCacheLimit) g_key_cache.clear();
  g_key_cache.emplace(std::move(text), key);
  return key;
}

nb::object parse_lambda_uncached(nb::handle lambda_str) {
  // The text is stripped because leading blanks would be an indentation error to the parser. The
  // "eval" mode yields a single expression, whose body should be the lambda itself.
  nb::object expr = L.ast_parse.obj()(strip(lambda_str), nb::arg("mode") = "eval").attr("body");
  if (!isinstance(expr, L.ast_lambda)) {
    raise_value_error("Expected a lambda expression, got " + std::string(Py_TYPE(expr.ptr())->tp_name));
  }
  nb::object params = expr.attr("args").attr("args");
  if (nb::len(params) == 0) raise_value_error("Lambda has no parameters");
  // Subscripts are matched against the first parameter alone; those on other names are ignored.
  nb::object param = params[0].attr("arg");
  nb::list keys;
  for (nb::handle node : L.ast_walk.obj()(expr.attr("body"))) {
    if (!isinstance(node, L.ast_subscript)) continue;
    nb::object target = node.attr("value");
    // The subscripted object must be the bare parameter. In sensors["arm"][0] the outer subscript
    // acts on another subscript and is skipped, while the inner one supplies "arm".
    if (!isinstance(target, L.ast_name) || !eq(target.attr("id"), param)) continue;
    nb::object key = ast_slice_to_index_key(node.attr("slice"));
    // Repeated use of one key counts once, so sensors[0] * sensors[0] is accepted.
    if (!contains(keys, key)) keys.append(key);
  }
  // Zero keys leave nothing to invert and two leave the target ambiguous: "lambda s: s[0] + s[1]"
  // fails with a count of 2.
  if (nb::len(keys) == 1) return keys[0];
  raise_value_error("Each sensor lambda must reference exactly one subscript on its parameter (e.g. "
                    "``lambda sensors: sensors[0]``); found " +
                    std::to_string(nb::len(keys)) + " in " + py_repr(lambda_str));
}

// Maps a key to its row-major position in a box. An integer needs a one-dimensional shape, a tuple
// needs one entry per dimension, and strings are refused.
nb::object flat_index(nb::handle key, nb::handle shape) {
  if (PyUnicode_Check(key.ptr())) raise_type_error("String subscripts are not valid for Box sim space inversion");
  if (PyLong_Check(key.ptr())) {
    nb::tuple dims = nb::tuple(shape);
    if (dims.size() != 1) {
      raise_value_error("Integer index " + py_str(key) + " used but sim Box shape is " + py_repr(dims) +
                        "; use a tuple subscript (e.g. sensors[0, 1]) for multi-dimensional spaces.");
    }
    // Negative integers do not wrap around as they would in Python indexing: a shape of (4,)
    // accepts 0 to 3, and -1 raises IndexError.
    if (lt(key, nb::int_(0)) || ge(key, py_int(dims[0]))) {
      raise(PyExc_IndexError, "Index " + py_str(key) + " out of bounds for shape " + py_repr(dims));
    }
    return py_int(key);
  }
  if (PyTuple_Check(key.ptr())) {
    nb::tuple k = nb::borrow<nb::tuple>(key);
    nb::tuple dims = nb::tuple(shape);
    // An empty tuple or one of the wrong length skips the quick calculation and goes to NumPy
    // below.
    if (k.size() > 0 && k.size() == dims.size()) {
      std::vector<int64_t> kv, sv;
      bool plain = true;
      for (size_t i = 0; i < k.size() && plain; ++i) {
        plain = PyLong_Check(k[i].ptr()) && PyLong_Check(dims[i].ptr());
        if (plain) {
          kv.push_back(as_int(k[i]));
          sv.push_back(as_int(dims[i]));
        }
      }
      if (plain) {
        // For key (1, 2) and shape (3, 4) the position is 1 * 4 + 2 = 6. When no index comes back,
        // NumPy's routine makes the decision and words the error.
        if (auto index = rp::ravel_index(kv, sv)) return nb::int_(*index);
      }
    }
    // Everything else is decided, and refused, by NumPy's own routine.
    return py_int(L.np_ravel.obj()(asarray(key, L.np_int64), shape));
  }
  raise_type_error("Unsupported index type " + py_str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(key.ptr())))));
}

// Finds one sensor's recorded value. A top-level entry wins over one of the same name inside
// "observation", and the value is returned without conversion.
nb::object lookup_benchmark_state(nb::handle state, nb::handle sensor_name) {
  require_dict(state, "state");
  if (!PyUnicode_Check(sensor_name.ptr())) raise_type_error("sensor_name must be str, got " + kind_name(sensor_name));
  // A null result can mean either a missing key or a failed lookup, so PyErr_Occurred must be
  // checked before moving on. The pointer is borrowed, hence nb::borrow to take a reference.
  if (PyObject* v = PyDict_GetItemWithError(state.ptr(), sensor_name.ptr())) return nb::borrow(v);
  if (PyErr_Occurred()) throw nb::python_error();
  // An "observation" entry that is not a dictionary is ignored, and the sensor then counts as not
  // found.
  if (PyObject* obs = PyDict_GetItemString(state.ptr(), "observation"); obs && PyDict_Check(obs)) {
    if (PyObject* v = PyDict_GetItemWithError(obs, sensor_name.ptr())) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
  }
  // The exception kind matters: invert_box catches KeyError for a lone unmapped sensor and lets
  // other errors through.
  raise(PyExc_KeyError, "Sensor " + py_repr(sensor_name) + " not found under state keys " +
                            py_repr(nb::list(nb::borrow<nb::dict>(state).keys())));
}

// ------------------------------------------------------ inverse mapping ---

nb::object no_lower_bound_default(nb::handle member) {
  // Placeholder for a part of the space that no sensor recorded: its lower bound if it has one,
  // otherwise zeros of its shape. Either goes through the member's own coerce_sample.
  nb::object low = nb::getattr(member, "low", nb::none());
  if (!low.is_none()) return member.attr("coerce_sample")(asarray(low, L.np_float32));
  return member.attr("coerce_sample")(L.np_zeros.obj()(member.attr("shape"), nb::arg("dtype") = L.np_float32.obj()));
}

// Passes the lambda text out and reports whether it is non-empty. Callers skip a mapped sensor
// that has none, so such a sensor contributes no value.
bool lambda_given(nb::handle sensor, nb::object& lambda_str) {
  lambda_str = sensor.attr("lambda_str");
  return truthy(lambda_str);
}

// Rebuilds a box as one flat run of floats. The lower bound is supplied first, then the reading of
// a lone unmapped sensor, then one element for each mapped sensor with a lambda; the result is
// reshaped at the end.
nb::object invert_box(nb::handle state, nb::handle unmapped, nb::handle mapped, nb::handle space) {
  std::vector<int64_t> dims;
  nb::list dims_py;
  for (nb::handle d : space.attr("shape")) {
    dims.push_back(as_int(py_int(d)));
    dims_py.append(py_int(d));
  }
  nb::tuple shape = nb::tuple(dims_py);
  rp::BoxFill fill(rp::element_count(dims));

  nb::object low = nb::getattr(space, "low", nb::none());
  if (!low.is_none()) fill.set_bound(flat_floats(low));

  // A single unmapped sensor is taken as a reading of the whole box. With several there is no one
  // reading to use as the base, so none is looked up.
  if (nb::len(unmapped) == 1) {
    nb::object recorded;
    try {
      recorded = lookup_benchmark_state(state, nb::borrow(unmapped)[0].attr("name"));
    } catch (nb::python_error& e) {
      // A missing base reading is tolerated, because the mapped sensors can still fill their own
      // elements. A missing mapped sensor is not: its lookup further down lets the KeyError out.
      if (!e.matches(PyExc_KeyError)) throw;
    }
    if (recorded.is_valid()) fill.set_base(flat_floats(recorded));
  }

  for (nb::handle sensor : mapped) {
    nb::object lambda_str;
    if (!lambda_given(sensor, lambda_str)) continue;
    // Called through the module by name, so the name registered in NB_MODULE must stay the same.
    nb::object key = G("_parse_single_subscript_from_lambda")(lambda_str);
    int64_t index = as_int(flat_index(key, shape));
    nb::object recorded = lookup_benchmark_state(state, sensor.attr("name"));
    // A mapped sensor supplies one element of the box, so just the first value of its recording is
    // used: both 0.5 and [0.5] give 0.5.
    std::vector<float> values = flat_floats(recorded);
    if (values.empty()) {
      // NumPy's own error for the first element of an empty array.
      getitem(asarray(recorded, L.np_float32).attr("reshape")(-1), nb::int_(0));
    }
    // A returned value is what an earlier sensor stored at this index. Two sensors may share an
    // index as long as their readings agree; otherwise there is no single observation to rebuild.
    if (auto stored = fill.write(index, values[0])) {
      raise_value_error("Conflicting values for sim flat index " + std::to_string(index) + ": " +
                        py_float_repr(*stored) + " vs " + py_float_repr(static_cast<double>(values[0])));
    }
  }
  nb::object flat = new_array<float>(fill.values());
  return space.attr("coerce_sample")(flat.attr("reshape")(shape));
}

// Rebuilds a dictionary observation in three passes: defaults, unmapped sensors, mapped sensors.
// The order matters, since each pass may overwrite what an earlier one stored.
nb::object invert_dict(nb::handle state, nb::handle unmapped, nb::handle mapped, nb::handle space) {
  nb::dict raw;
  nb::object members = space.attr("spaces");
  for (nb::handle item : members.attr("items")()) {
    // Every member starts with a default, so the dictionary handed to coerce_sample is complete
    // even when some members were not recorded.
    raw[item[0]] = no_lower_bound_default(item[1]);
  }
  for (nb::handle sensor : unmapped) {
    nb::object name = sensor.attr("name");
    // An unmapped sensor has no lambda to read a key from, so its own name is the key.
    raw[name] = lookup_benchmark_state(state, name);
  }
  for (nb::handle sensor : mapped) {
    nb::object lambda_str;
    if (!lambda_given(sensor, lambda_str)) continue;
    nb::object key = G("_parse_single_subscript_from_lambda")(lambda_str);
    nb::object name = sensor.attr("name");
    if (!PyUnicode_Check(key.ptr())) {
      raise_value_error("Dict sim space requires string subscripts in lambdas; got " + py_repr(key) +
                        " for sensor " + py_repr(name));
    }
    // Checked before the write, so a misspelt key in a lambda raises an error here and does not
    // add an entry the space lacks.
    if (!contains(members, key)) {
      raise_value_error("Lambda key " + py_repr(key) + " is not a top-level key of the Dict sim space");
    }
    // The key comes from the lambda but the value is recorded under the sensor's name. If two
    // sensors read the same key, the later one's value stands.
    raw[key] = lookup_benchmark_state(state, name);
  }
  return space.attr("coerce_sample")(raw);
}

// Rebuilds a tuple observation member by member, using each lambda's integer key as the position.
nb::object invert_tuple(nb::handle state, nb::handle mapped, nb::handle space) {
  size_t n = nb::len(space);
  // An invalid object marks a position no sensor has filled; the last loop tests for that.
  std::vector<nb::object> parts(n);
  for (nb::handle sensor : mapped) {
    nb::object lambda_str;
    if (!lambda_given(sensor, lambda_str)) continue;
    nb::object key = G("_parse_single_subscript_from_lambda")(lambda_str);
    nb::object name = sensor.attr("name");
    if (!PyLong_Check(key.ptr())) {
      raise_value_error("Tuple sim space requires integer subscripts (tuple index); got " + py_repr(key) +
                        " for sensor " + py_repr(name));
    }
    // The range is checked on the Python integer before it is narrowed to size_t, so huge or
    // negative keys raise IndexError. With three members, 0 to 2 are accepted.
    if (lt(key, nb::int_(0)) || ge(key, nb::int_(n))) {
      raise(PyExc_IndexError, "Tuple index " + py_str(key) + " out of range for len=" + std::to_string(n));
    }
    size_t i = static_cast<size_t>(as_int(key));
    // Each value is coerced by its own member space first, and the finished tuple is coerced again
    // as a whole.
    parts[i] = getitem(space, nb::int_(i)).attr("coerce_sample")(lookup_benchmark_state(state, name));
  }
  nb::list out;
  for (size_t i = 0; i < n; ++i) {
    out.append(parts[i].is_valid() ? parts[i] : no_lower_bound_default(getitem(space, nb::int_(i))));
  }
  return space.attr("coerce_sample")(nb::tuple(out));
}

// Sorts the sensors into mapped and unmapped, then picks the inversion that fits the kind of
// space. Unmapped sensors alone need no lambda parsing and are handled first.
nb::object reconstruct_raw_sim_from_benchmark_state(nb::handle state, nb::handle agent_sensors, nb::handle space) {
  if (!is_dict(state)) raise_type_error("state must be a dict, got " + kind_name(state));
  require_list(agent_sensors, "agent_sensors");
  nb::object unmapped = L.get_unmapped.obj()(agent_sensors);
  nb::object mapped = L.get_mapped.obj()(agent_sensors);
  size_t n_unmapped = nb::len(unmapped), n_mapped = nb::len(mapped);

  // Without lambdas the recording already has the simulator's form: named entries for a Dict
  // space, or one sensor holding the whole observation for other kinds.
  if (n_mapped == 0 && n_unmapped > 0) {
    if (isinstance(space, L.spaces_dict)) {
      nb::dict raw;
      for (nb::handle sensor : unmapped) {
        nb::object name = sensor.attr("name");
        raw[name] = lookup_benchmark_state(state, name);
      }
      return space.attr("coerce_sample")(raw);
    }
    if (n_unmapped != 1) raise_value_error("Unmapped-only reconstruction for Box/Tuple needs exactly one unmapped sensor");
    return space.attr("coerce_sample")(lookup_benchmark_state(state, unmapped[0].attr("name")));
  }
  // Both lists are empty here, because the branch above returns or raises whenever there are
  // unmapped sensors.
  if (n_mapped == 0) raise_value_error("Agent has no sensors");

  if (isinstance(space, L.spaces_box)) return invert_box(state, unmapped, mapped, space);
  if (isinstance(space, L.spaces_dict)) return invert_dict(state, unmapped, mapped, space);
  if (isinstance(space, L.spaces_tuple)) return invert_tuple(state, mapped, space);
  raise(PyExc_NotImplementedError, "Inverse sensor mapping for sim space type " +
                                       std::string(Py_TYPE(space.ptr())->tp_name) +
                                       " is not implemented (supported: Box, Dict, Tuple).");
}

// -------------------------------------------------- benchmark steps ---

bool is_digit_key(nb::handle key) { return truthy(nb::str(key).attr("isdigit")()); }

// Tries the sources from most to least direct: a stored raw observation, a state given as a list,
// a state keyed by digits, then inversion through the agent's sensors. The first that applies
// decides the result.
nb::object coerce_benchmark_step_to_sim_sensors(nb::handle step, nb::handle space, nb::handle agent_sensors) {
  if (!is_dict(step)) raise_type_error("step must be dict, got " + kind_name(step));
  if (!agent_sensors.is_none()) require_list(agent_sensors, "agent_sensors");
  if (space.is_none()) raise_value_error("sim_sensor_space is required");
  nb::object sim_obs = get(step, "sim_obs");
  if (!sim_obs.is_none()) return space.attr("coerce_sample")(sim_obs);

  nb::object state = get(step, "state");
  if (is_list_or_tuple(state)) return space.attr("coerce_sample")(state);
  // An empty dictionary is excluded so that it does not pass the digit test below with no keys to
  // check; it ends in the error at the bottom.
  if (is_dict(state) && nb::len(state) > 0) {
    nb::dict d = nb::borrow<nb::dict>(state);
    // One key that is not all digits is enough to treat the state as named sensor readings.
    bool digits = true;
    for (nb::handle key : d.keys()) {
      if (!is_digit_key(key)) {
        digits = false;
        break;
      }
    }
    if (digits) {
      // Sorted by integer value; equal values keep their dictionary order.
      nb::list order;
      Py_ssize_t i = 0;
      // Keys are ordered as numbers, so "2" comes before "10", which a text sort would reverse.
      // The running number settles ties such as "1" and "01" before the original keys would be
      // compared, and those may be of mixed types.
      for (nb::handle key : d.keys()) order.append(nb::make_tuple(py_int(nb::str(key)), nb::int_(i++), key));
      order.sort();
      nb::list values;
      for (nb::handle entry : order) {
        nb::object v = d[entry[2]];
        // A recorder may have wrapped each scalar in a list, so [0.3] is unwrapped to 0.3 before
        // the conversion.
        if (is_list_or_tuple(v) && nb::len(v) == 1) v = getitem(v, nb::int_(0));
        values.append(py_float(v));
      }
      return space.attr("coerce_sample")(values);
    }
    // Named readings can be inverted only with the agent's sensors; without them control falls
    // through to the error.
    if (!agent_sensors.is_none()) return reconstruct_raw_sim_from_benchmark_state(state, agent_sensors, space);
  }
  raise_value_error(kNoRoute);
}

// Walks nested containers recursively and returns new lists and dictionaries, leaving the
// observation itself unchanged.
nb::object serialize_sim_obs_for_json(nb::handle obs) {
  if (is_ndarray(obs)) return obs.attr("tolist")();
  // Booleans pass here as well, being a subclass of int, and stay booleans.
  if (obs.is_none() || PyFloat_Check(obs.ptr()) || PyLong_Check(obs.ptr())) return nb::borrow(obs);
  if (is_list_or_tuple(obs)) {
    nb::list out;
    for (nb::handle v : obs) out.append(serialize_sim_obs_for_json(v));
    return out;
  }
  if (is_dict(obs)) {
    nb::dict out;
    // Keys become text, so an integer key 1 and a text key "1" would share one entry and the later
    // value would remain.
    for (auto [k, v] : nb::borrow<nb::dict>(obs)) out[nb::str(k)] = serialize_sim_obs_for_json(v);
    return out;
  }
  return nb::borrow(obs);
}

// ------------------------------------------------------------ actions ---

nb::object float32_array_of_text(nb::handle stripped) {
  // Drops the brackets, then trims again so that padding as in "[ 1. 2. ]" does not reach the
  // split.
  nb::object inner = strip(nb::str(stripped)[nb::slice(nb::int_(1), nb::int_(-1), nb::none())]);
  nb::list numbers;
  if (nb::len(inner) > 0) {
    for (nb::handle piece : L.re_split.obj()("[\\s,]+", inner)) {
      // Splitting "1, 2," leaves an empty last piece, which is skipped because it is not a number.
      if (nb::len(piece) > 0) numbers.append(py_float(piece));
    }
  }
  return asarray(numbers, L.np_float32);
}

// Tries progressively looser readings: a quick scan for array text, a Python literal, bracketed
// numbers, a single float. Text that fits none of them comes back unchanged.
nb::object parse_text_action(nb::handle value) {
  nb::object stripped = strip(value);
  if (PyUnicode_IS_ASCII(stripped.ptr())) {
    // The view points into the string's own UTF-8 bytes, so stripped must stay alive while text is
    // in use.
    std::string_view text(PyUnicode_AsUTF8(stripped.ptr()), static_cast<size_t>(PyUnicode_GET_LENGTH(stripped.ptr())));
    std::vector<double> numbers;
    // Both readings of such a text (as a literal list and as an array text)
    // give these very numbers.
    if (rp::read_array_text(text, numbers)) {
      // Numbers are read as doubles and narrowed here, matching the float32 arrays the slower
      // paths return.
      std::vector<float> narrow(numbers.begin(), numbers.end());
      return new_array<float>(std::move(narrow));
    }
  }
  nb::object literal;
  try {
    literal = L.ast_literal_eval.obj()(stripped);
  } catch (nb::python_error& e) {
    // These three errors mean the text is not a usable literal, and the next reading is tried.
    // Anything else is a real failure and propagates.
    if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
  }
  if (literal.is_valid()) {
    if (is_list_or_tuple(literal)) return asarray(literal, L.np_float32);
    // A lone number is returned as a Python number, not an array. Booleans are left out: "True"
    // falls through, fails the float conversion and returns as text.
    if ((PyLong_Check(literal.ptr()) || PyFloat_Check(literal.ptr())) && !PyBool_Check(literal.ptr())) return literal;
  }
  nb::str s = nb::borrow<nb::str>(stripped);
  // An array's printed text such as "[1. 2.]" has no commas and so is not a Python literal; the
  // split on blanks handles that form.
  if (truthy(s.attr("startswith")("[")) && truthy(s.attr("endswith")("]"))) return float32_array_of_text(s);
  try {
    // Accepts words such as "nan" and "inf", which float() understands but literal_eval rejects.
    return py_float(stripped);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    // Returns the text as it was given, with its surrounding blanks, not the stripped copy.
    return nb::borrow(value);
  }
}

// Converts by kind: plain numbers stay as they are, sequences and unknown objects become float32
// arrays, dictionaries are converted entry by entry, and None stays None.
nb::object parse_benchmark_json_action(nb::handle value) {
  if (value.is_none()) return nb::none();
  PyTypeObject* t = Py_TYPE(value.ptr());
  // Compares exact types, so subclasses do not slip through unchanged.
  if (t == &PyBool_Type || t == &PyLong_Type || t == &PyFloat_Type) return nb::borrow(value);
  // A float subclass such as NumPy's float64 becomes a plain Python float here, keeping its full
  // double precision instead of being turned into a float32 array.
  if (PyFloat_Check(value.ptr())) return nb::float_(PyFloat_AsDouble(value.ptr()));
  if (is_ndarray(value) || is_list_or_tuple(value)) return asarray(value, L.np_float32);
  if (is_dict(value)) {
    nb::dict out;
    for (auto [k, v] : nb::borrow<nb::dict>(value)) out[k] = parse_benchmark_json_action(v);
    return out;
  }
  if (PyUnicode_Check(value.ptr())) return parse_text_action(value);
  return asarray(value, L.np_float32);
}

// Goes through the module, so actions_close and append_action use whatever G finds under this
// public name.
nb::object parse_by_name(nb::handle value) { return G("parse_benchmark_json_action")(value); }

// Compares two actions in any recorded form. Dictionaries are matched key by key; everything else
// is parsed, flattened and compared as numbers within the tolerances.
bool actions_close(nb::handle a, nb::handle b, double rtol, double atol) {
  if (is_dict(a) && is_dict(b)) {
    nb::dict da = nb::borrow<nb::dict>(a), db = nb::borrow<nb::dict>(b);
    // Key views compare as sets, so insertion order does not matter. Equality here also guarantees
    // that db[k] exists in the loop.
    if (!eq(da.attr("keys")(), db.attr("keys")())) return false;
    for (auto [k, v] : da) {
      if (!actions_close(v, db[k], rtol, atol)) return false;
    }
    return true;
  }
  nb::object pa = parse_by_name(a);
  nb::object pb = parse_by_name(b);
  // A missing action matches only another missing action, not an empty or zero one.
  if (pa.is_none() || pb.is_none()) return pa.is_none() && pb.is_none();
  if (is_dict(pa) || is_dict(pb)) return false;
  std::vector<double> x = flat_doubles(pa), y = flat_doubles(pb);
  // Just the number of values has to agree, not the shape: [[1, 2]] and [1, 2] count as the same
  // action.
  if (x.size() != y.size()) return false;
  return rp::all_close(x, y, rtol, atol);
}

nb::object actions_close_benchmark(nb::handle a, nb::handle b, nb::handle rtol, nb::handle atol) {
  // Both tolerances are converted before the comparison starts, so a bad one raises even when the
  // actions would differ at the first key.
  double r = real_argument(rtol, "rtol"), t = real_argument(atol, "atol");
  return nb::bool_(actions_close(a, b, r, t));
}

// Appends one action's numbers to out, recursing into dictionaries. Entries are parsed again at
// each level, so text nested inside a dictionary is read as well.
void append_action(nb::handle action, std::vector<double>& out) {
  nb::object parsed = parse_by_name(action);
  if (is_dict(parsed)) {
    nb::list keys = nb::list(nb::borrow<nb::dict>(parsed).keys());
    // Sorting gives each entry a fixed place: {"b": 2, "a": 1} and {"a": 1, "b": 2} both flatten
    // to 1, 2. Keys that Python cannot order against each other raise an error.
    keys.sort();
    for (nb::handle k : keys) append_action(nb::borrow<nb::dict>(parsed)[k], out);
    return;
  }
  if (parsed.is_none()) {
    // A missing action still takes one slot, as NaN, so it stays distinct from an empty one, which
    // adds nothing.
    out.push_back(std::numeric_limits<double>::quiet_NaN());
    return;
  }
  append_flat_doubles(parsed, out);
}

nb::object action_to_flat_float_vector(nb::handle action) {
  std::vector<double> out;
  append_action(action, out);
  return new_array<double>(std::move(out));
}

// Unlike the action version this does not parse or recurse: each top-level entry goes straight to
// the numeric conversion.
nb::object sim_sensors_to_flat_float_vector(nb::handle sim_sensors) {
  std::vector<double> out;
  if (is_dict(sim_sensors)) {
    nb::list keys = nb::list(nb::borrow<nb::dict>(sim_sensors).keys());
    keys.sort();
    for (nb::handle k : keys) append_flat_doubles(nb::borrow<nb::dict>(sim_sensors)[k], out);
  } else if (PyTuple_Check(sim_sensors.ptr())) {
    // Members are flattened one at a time because they may differ in shape and could not form a
    // single array together.
    for (nb::handle v : sim_sensors) append_flat_doubles(v, out);
  } else {
    append_flat_doubles(sim_sensors, out);
  }
  return new_array<double>(std::move(out));
}

// ------------------------------------------------ constant-policy report ---

nb::object size_set(nb::handle vectors) {
  // Collects the distinct vector lengths; more than one entry means the steps cannot be stacked.
  nb::set sizes;
  for (nb::handle v : vectors) sizes.add(v.attr("size"));
  return sizes;
}

// Measures how far the rows of a matrix stray from its first row, where each row is one step.
double drift_of(nb::handle matrix) {
  nb::object m = L.np.obj().attr("ascontiguousarray")(matrix, nb::arg("dtype") = L.np_float64.obj());
  nb::object shape = m.attr("shape");
  size_t ndim = nb::len(shape);
  size_t rows = ndim ? static_cast<size_t>(as_int(shape[0])) : 0;
  size_t total = static_cast<size_t>(as_int(m.attr("size")));
  // Degenerate shapes are sent through the NumPy expressions below, so they fail or return as
  // NumPy would have it.
  if (ndim < 2 || total == 0) {
    // NumPy's own errors (no second axis, a maximum over nothing).
    nb::object dev = L.np_max.obj()(L.np_abs.obj()(m - m[nb::slice(nb::none(), nb::int_(1), nb::none())]),
                                    nb::arg("axis") = 1);
    return rows > 1 ? as_float(L.np_max.obj()(dev[nb::slice(nb::int_(1), nb::none(), nb::none())])) : 0.0;
  }
  std::vector<double> values;
  append_float_buffer(m, values);
  // The second argument is the row width: 5 steps of 3 numbers hold 15 values, and 15 / 5 = 3.
  // Rows cannot be zero here, because an empty matrix left through the branch above.
  return rp::max_drift_from_first(values, total / rows);
}

// Checks that all steps have matching sizes, stacks them and compares each set's drift with its
// tolerance. Too few steps or uneven sizes give a report with a message or error entry and without
// the verdict keys.
nb::object summarize_constant_policy_episode(nb::handle sim_vectors, nb::handle action_vectors, nb::handle action_atol,
                                             nb::handle obs_atol) {
  if (!PyList_CheckExact(sim_vectors.ptr())) raise_type_error("sim_vectors must be list, got " + kind_name(sim_vectors));
  if (!PyList_CheckExact(action_vectors.ptr())) {
    raise_type_error("action_vectors must be list, got " + kind_name(action_vectors));
  }
  double a_tol = real_argument(action_atol, "action_atol"), o_tol = real_argument(obs_atol, "obs_atol");
  nb::dict report;
  size_t steps = nb::len(action_vectors);
  // Stored before the early returns, so every report states its step count.
  report["steps"] = steps;
  if (steps < 2) {
    report["message"] = "Need at least 2 steps to assess action variance vs inputs.";
    return report;
  }
  nb::object action_sizes = size_set(action_vectors), obs_sizes = size_set(sim_vectors);
  // np.stack would raise on uneven lengths; checking first turns that into an entry in the report.
  if (nb::len(action_sizes) > 1) {
    report["error"] = "Inconsistent flattened action sizes across steps: " + py_str(action_sizes);
    return report;
  }
  if (nb::len(obs_sizes) > 1) {
    report["error"] = "Inconsistent flattened observation sizes across steps: " + py_str(obs_sizes);
    return report;
  }
  nb::object A = L.np_stack.obj()(action_vectors, nb::arg("axis") = 0);
  nb::object S = L.np_stack.obj()(sim_vectors, nb::arg("axis") = 0);
  double action_drift = drift_of(A), obs_drift = drift_of(S);
  // Both tests are strict. An action drift exactly equal to its tolerance does not count as
  // constant, and an observation drift equal to its tolerance does not count as varying.
  bool constant = action_drift < a_tol, vary = obs_drift > o_tol;
  report["action_dim"] = A.attr("shape")[1];
  report["obs_dim"] = S.attr("shape")[1];
  report["max_action_drift_from_step0"] = action_drift;
  report["max_obs_drift_from_step0"] = obs_drift;
  report["actions_constant_across_steps"] = constant;
  report["observations_vary_across_steps"] = vary;
  // Both conditions are needed. With the default tolerances, action drift 0 and observation drift
  // 0.5 give true, while drift 0 in both gives false, since equal inputs may well produce equal
  // actions.
  report["same_action_despite_varying_inputs"] = constant && vary;
  report["action_atol"] = a_tol;
  report["obs_atol"] = o_tol;
  return report;
}

// Fills L at module load. A missing module or attribute therefore fails the import itself, not
// some later call.
void bind_library() {
  nb::module_ np = import("numpy");
  L.np = np;
  L.np_asarray = np.attr("asarray");
  L.np_float32 = np.attr("float32");
  L.np_float64 = np.attr("float64");
  L.np_int64 = np.attr("int64");
  L.np_ndarray = np.attr("ndarray");
  L.np_zeros = np.attr("zeros");
  L.np_stack = np.attr("stack");
  L.np_ravel = np.attr("ravel_multi_index");
  L.np_max = np.attr("max");
  L.np_abs = np.attr("abs");
  L.np_concatenate = np.attr("concatenate");
  nb::module_ ast = import("ast");
  L.ast_parse = ast.attr("parse");
  L.ast_walk = ast.attr("walk");
  L.ast_dump = ast.attr("dump");
  L.ast_literal_eval = ast.attr("literal_eval");
  L.ast_lambda = ast.attr("Lambda");
  L.ast_subscript = ast.attr("Subscript");
  L.ast_name = ast.attr("Name");
  L.ast_constant = ast.attr("Constant");
  L.ast_unaryop = ast.attr("UnaryOp");
  L.ast_usub = ast.attr("USub");
  L.ast_tuple = ast.attr("Tuple");
  L.re_split = import("re").attr("split");
  // These classes choose the inversion in reconstruct_raw_sim_from_benchmark_state through
  // isinstance checks.
  nb::module_ spaces = import("vexor_core.spaces");
  L.spaces_box = spaces.attr("Box");
  L.spaces_dict = spaces.attr("Dict");
  L.spaces_tuple = spaces.attr("Tuple");
  nb::module_ sensor_util = import("vexor_core.utils.sensor_util");
  L.get_mapped = sensor_util.attr("get_mapped_sensors");
  L.get_unmapped = sensor_util.attr("get_unmapped_sensors");
}

}  // namespace

// L and G are both set up before the functions are registered, as the functions depend on them.
NB_MODULE(gauge_sim_view, m) {
  enable_function_pickling();
  bind_library();
  G.bind(m);
  m.doc() = "Serialize / restore raw simulator observations for benchmark JSON replay.";
  // Makes the helper modules visible as attributes of this one; the code in
  // gauge_sim_view/actions.cpp asks G for "np", "re" and "ast" by these names.
  m.attr("ast") = import("ast");
  m.attr("re") = import("re");
  m.attr("np") = L.np.obj();
  m.attr("vexor_spaces") = import("vexor_core.spaces");
  m.attr("sensor_util") = import("vexor_core.utils.sensor_util");

  // Lets None through the binding layer, so the functions themselves handle it or raise their own
  // error naming the argument.
  const auto any = [](const char* name) { return nb::arg(name).none(); };
  m.def("serialize_sim_obs_for_json", &serialize_sim_obs_for_json, any("obs"),
        "A raw simulator observation as JSON-ready values: arrays to nested lists, tuples to lists, keys to text.");
  m.def("parse_benchmark_json_action", &parse_benchmark_json_action, any("value"),
        "A recorded action (number, list, dictionary, or an array's printed text) as numbers.");
  m.def("actions_close_benchmark", &actions_close_benchmark, any("a"), any("b"), any("rtol") = nb::float_(1e-5),
        any("atol") = nb::float_(1e-8), "Whether action `a` matches the recorded action `b` within the tolerances.");
  m.def("action_to_flat_float_vector", &action_to_flat_float_vector, any("action"),
        "An action as one flat float64 vector (dictionary entries in ascending key order).");
  m.def("sim_sensors_to_flat_float_vector", &sim_sensors_to_flat_float_vector, any("sim_sensors"),
        "A raw simulator observation as one flat float64 vector (dictionary entries in ascending key order).");
  // The two tolerances can be passed by keyword only, which prevents swapping them by position.
  m.def("summarize_constant_policy_episode", &summarize_constant_policy_episode, any("sim_vectors"),
        any("action_vectors"), nb::kw_only(), any("action_atol") = nb::float_(1e-4), any("obs_atol") = nb::float_(1e-6),
        "Whether a policy kept one action over an episode while its observations varied.");
  m.def("_lookup_benchmark_state", &lookup_benchmark_state, any("state"), any("sensor_name"),
        "A sensor's recorded value: at the state's top level, else inside its 'observation' dictionary.");
  m.def("_ast_slice_to_index_key", &ast_slice_to_index_key, any("slice_node"),
        "The subscript key (int, str or tuple of ints) of a parsed subscription's slice.");
  // The inversion functions look this entry up by name through G, so renaming it here breaks them.
  m.def("_parse_single_subscript_from_lambda", &parse_single_subscript_from_lambda, any("lambda_str"),
        "The one subscript key a sensor lambda applies to its first parameter.");
  m.def("_flat_index", &flat_index, any("key"), any("shape"), "The row-major flat position of a key in a box.");
  m.def("reconstruct_raw_sim_from_benchmark_state", &reconstruct_raw_sim_from_benchmark_state, any("state"),
        any("agent_sensors"), any("sim_sensor_space"),
        "A raw simulator observation rebuilt from recorded sensor values by inverting the sensors' lambdas.");
  m.def("coerce_benchmark_step_to_sim_sensors", &coerce_benchmark_step_to_sim_sensors, any("step"),
        any("sim_sensor_space"), any("agent_sensors") = nb::none(),
        "The raw simulator observation of one recorded benchmark step.");
}
