// Recorded benchmark steps back to raw simulator observations: the recorded
// vector taken as it is, or the sensors' lambdas inverted into the
// simulator's box, dictionary or tuple space; and raw observations written
// as JSON-ready values.
#include <string>
#include <vector>

#include "gauge.hpp"
#include "vexor/bind/arrays.hpp"
#include "vexor/replay.hpp"

namespace vexor::gauge {

using namespace vexor::bind;
namespace rp = vexor::replay;

namespace {

// Raised at the end of coerce_benchmark_step_to_sim_sensors, when sim_obs, a sequence or digit-key
// state and the sensor route have all been ruled out. A missing or empty state ends here too.
const char* const kNoRoute =
    "Could not build sim_sensors: add 'sim_obs', pass raw list / digit-key dict as 'state', or provide "
    "agent_sensors so teacher 'state' can be inverted from sensor lambdas (see "
    "reconstruct_raw_sim_from_benchmark_state).";

nb::object spaces(const char* name) { return G("vexor_spaces").attr(name); }

// Fills a member that no sensor covers: its own low when it has one, otherwise float32 zeros of
// its shape. Either way the member's coerce_sample has the last word on the form of the value.
nb::object no_lower_bound_default(nb::handle member) {
  nb::object low = attr_or_none(member, "low");
  if (!low.is_none()) return member.attr("coerce_sample")(asarray_float32(low));
  nb::object np = G("np");
  return member.attr("coerce_sample")(
      np.attr("zeros")(member.attr("shape"), nb::arg("dtype") = np.attr("float32")));
}

// Hands the lambda text back through lambda_str. On a false result the callers skip the sensor, so
// it adds nothing to the observation and its recorded value is not even looked up.
bool lambda_given(nb::handle sensor, nb::object& lambda_str) {
  lambda_str = sensor.attr("lambda_str");
  return truthy(lambda_str);
}

// Goes through the module's name instead of calling the C++ function, so a replaced parser takes
// effect here. The state look-up and flat_index are called directly.
nb::object key_of(nb::handle lambda_str) { return G("_parse_single_subscript_from_lambda")(lambda_str); }

// Builds the box as one flat vector from the space's low, the recording of a lone unmapped sensor
// and one element per mapped sensor. For shape (2, 3), a sensor reading sensors[1, 2] supplies
// flat position 1 * 3 + 2 = 5. The vector gets its shape back only at the end.
nb::object invert_box(nb::handle state, nb::handle unmapped, nb::handle mapped, nb::handle space) {
  std::vector<int64_t> dims;
  nb::list dims_py;
  for (nb::handle d : space.attr("shape")) {
    dims.push_back(as_int(py_int(d)));
    dims_py.append(py_int(d));
  }
  nb::tuple shape = as_tuple(dims_py);
  rp::BoxFill fill(rp::element_count(dims));

  nb::object low = attr_or_none(space, "low");
  if (!low.is_none()) fill.set_bound(float32_values(low));

  // The base is optional: a lone unmapped sensor that was not recorded leaves it unset, and only
  // that KeyError is swallowed. With no unmapped sensor, or several, no base is looked for. Mapped
  // sensors are stricter, as a missing recording of theirs raises.
  if (nb::len(unmapped) == 1) {
    nb::object recorded;
    try {
      recorded = lookup_benchmark_state(state, getitem(unmapped, nb::int_(0)).attr("name"));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_KeyError)) throw;
    }
    if (recorded.is_valid()) fill.set_base(float32_values(recorded));
  }

  for (nb::handle sensor : mapped) {
    nb::object lambda_str;
    if (!lambda_given(sensor, lambda_str)) continue;
    int64_t index = as_int(flat_index(key_of(lambda_str), shape));
    nb::object recorded = lookup_benchmark_state(state, sensor.attr("name"));
    // A mapped sensor stands for a single box element, so only the first recorded value counts:
    // [0.5, 0.7] writes 0.5.
    std::vector<float> values = float32_values(recorded);
    // The look-up inside is made for the error it raises; without it, values[0] below would read
    // past the end of an empty vector.
    if (values.empty()) {
      // NumPy's own error for the first element of an empty array.
      getitem(asarray_float32(recorded).attr("reshape")(-1), nb::int_(0));
    }
    // A returned value is the one already held at this position that disagrees with the new one.
    // Two sensors may therefore read the same element, but a contradiction between them stops the
    // rebuild.
    if (auto stored = fill.write(index, values[0])) {
      raise_value_error("Conflicting values for sim flat index " + std::to_string(index) + ": " +
                        py_float_repr(*stored) + " vs " + py_float_repr(static_cast<double>(values[0])));
    }
  }
  return space.attr("coerce_sample")(numpy_vector(fill.values()).attr("reshape")(shape));
}

// Fills raw in three passes, and a later pass replaces what an earlier one wrote: member defaults,
// unmapped sensors under their own names, then mapped sensors under their lambda's key. A sensor
// named "s1" that reads sensors["pos"] thus sets raw["pos"], not raw["s1"].
nb::object invert_dict(nb::handle state, nb::handle unmapped, nb::handle mapped, nb::handle space) {
  nb::dict raw;
  nb::object members = space.attr("spaces");
  for (nb::handle item : members.attr("items")()) raw[item[0]] = no_lower_bound_default(item[1]);
  for (nb::handle sensor : unmapped) {
    nb::object name = sensor.attr("name");
    raw[name] = lookup_benchmark_state(state, name);
  }
  for (nb::handle sensor : mapped) {
    nb::object lambda_str;
    if (!lambda_given(sensor, lambda_str)) continue;
    nb::object key = key_of(lambda_str);
    nb::object name = sensor.attr("name");
    if (!is_text(key)) {
      raise_value_error("Dict sim space requires string subscripts in lambdas; got " + py_repr(key) +
                        " for sensor " + py_repr(name));
    }
    // Without this check an unknown key would add an entry to raw that the space has no member
    // for.
    if (!contains(members, key)) {
      raise_value_error("Lambda key " + py_repr(key) + " is not a top-level key of the Dict sim space");
    }
    raw[key] = lookup_benchmark_state(state, name);
  }
  return space.attr("coerce_sample")(raw);
}

// Each mapped sensor fills the tuple member its key names, and members left over get their
// default. In a space of three members, one sensor reading sensors[1] fills the middle one and
// leaves two defaults.
nb::object invert_tuple(nb::handle state, nb::handle mapped, nb::handle space) {
  size_t n = nb::len(space);
  // A slot starts as an invalid handle, which differs from Python's None, so the last loop can
  // tell an unfilled member from a filled one.
  std::vector<nb::object> parts(n);
  for (nb::handle sensor : mapped) {
    nb::object lambda_str;
    if (!lambda_given(sensor, lambda_str)) continue;
    nb::object key = key_of(lambda_str);
    nb::object name = sensor.attr("name");
    if (!nb::isinstance<nb::int_>(key)) {
      raise_value_error("Tuple sim space requires integer subscripts (tuple index); got " + py_repr(key) +
                        " for sensor " + py_repr(name));
    }
    // The range is tested on the Python integer before as_int narrows it. Negative keys are
    // refused, not counted from the end.
    if (lt(key, nb::int_(0)) || ge(key, nb::int_(n))) {
      raise(PyExc_IndexError, "Tuple index " + py_str(key) + " out of range for len=" + std::to_string(n));
    }
    size_t i = static_cast<size_t>(as_int(key));
    parts[i] = getitem(space, nb::int_(i)).attr("coerce_sample")(lookup_benchmark_state(state, name));
  }
  nb::list out;
  for (size_t i = 0; i < n; ++i) {
    out.append(parts[i].is_valid() ? parts[i] : no_lower_bound_default(getitem(space, nb::int_(i))));
  }
  return space.attr("coerce_sample")(as_tuple(out));
}

// The key is tested as text, so the integer 3 passes as well as "3", while "-1" and "1.5" do not.
bool is_digit_key(nb::handle key) { return truthy(as_str(key).attr("isdigit")()); }

// A recorded vector given as a dictionary "0", "1", ...: its values sorted
// by integer key (equal values keep their dictionary order), a one-element
// list or tuple standing for its element.
nb::object digit_key_values(nb::dict state) {
  // Sorting by integer puts "2" before "10". The position settles ties such as "1" and "01";
  // without it the sort would go on to compare the original keys, which fails for a mix like 1 and
  // "1". Gaps are not filled: keys "0" and "2" give two values.
  nb::list order;
  Py_ssize_t i = 0;
  for (nb::handle key : state.keys()) order.append(nb::make_tuple(py_int(as_str(key)), nb::int_(i++), key));
  order.attr("sort")();
  nb::list values;
  for (nb::handle entry : order) {
    nb::object v = state[entry[2]];
    // Only one level is unwrapped: [0.5] becomes 0.5, while [[0.5]] still reaches py_float as a
    // list.
    if (is_seq(v) && nb::len(v) == 1) v = getitem(v, nb::int_(0));
    values.append(py_float(v));
  }
  return values;
}

}  // namespace

// Splits the sensors into unmapped and mapped ones, then picks the inversion by the type of the
// space. Every route ends in the space's coerce_sample.
nb::object reconstruct_raw_sim_from_benchmark_state(nb::handle state, nb::handle agent_sensors,
                                                    nb::handle space) {
  if (!is_dict(state)) raise_type_error("state must be a dict, got " + kind_name(state));
  if (!is_list(agent_sensors)) refuse_kind(agent_sensors, "agent_sensors", "list");
  nb::object sensor_util = G("sensor_util");
  nb::object unmapped = sensor_util.attr("get_unmapped_sensors")(agent_sensors);
  nb::object mapped = sensor_util.attr("get_mapped_sensors")(agent_sensors);
  size_t n_unmapped = nb::len(unmapped), n_mapped = nb::len(mapped);

  // With no lambda to invert, recordings are used whole. A Dict space takes one entry per sensor
  // name; any other space, even a type the dispatch below does not support, takes the value of the
  // single sensor.
  if (n_mapped == 0 && n_unmapped > 0) {
    if (isinstance(space, spaces("Dict"))) {
      nb::dict raw;
      for (nb::handle sensor : unmapped) {
        nb::object name = sensor.attr("name");
        raw[name] = lookup_benchmark_state(state, name);
      }
      return space.attr("coerce_sample")(raw);
    }
    if (n_unmapped != 1)
      raise_value_error("Unmapped-only reconstruction for Box/Tuple needs exactly one unmapped sensor");
    return space.attr("coerce_sample")(
        lookup_benchmark_state(state, getitem(unmapped, nb::int_(0)).attr("name")));
  }
  if (n_mapped == 0) raise_value_error("Agent has no sensors");

  if (isinstance(space, spaces("Box"))) return invert_box(state, unmapped, mapped, space);
  if (isinstance(space, spaces("Dict"))) return invert_dict(state, unmapped, mapped, space);
  if (isinstance(space, spaces("Tuple"))) return invert_tuple(state, mapped, space);
  raise(PyExc_NotImplementedError, "Inverse sensor mapping for sim space type " + kind_name(space) +
                                       " is not implemented (supported: Box, Dict, Tuple).");
}

// Tries the sources in a fixed order and uses the first that applies: sim_obs, a sequence state, a
// state with digit keys, then inversion through the sensors.
nb::object coerce_benchmark_step_to_sim_sensors(nb::handle step, nb::handle space, nb::handle agent_sensors) {
  if (!is_dict(step)) refuse_kind(step, "step", "dict");
  if (!agent_sensors.is_none() && !is_list(agent_sensors))
    refuse_kind(agent_sensors, "agent_sensors", "list");
  if (space.is_none()) raise_value_error("sim_sensor_space is required");
  nb::object sim_obs = get(step, "sim_obs");
  if (!sim_obs.is_none()) return space.attr("coerce_sample")(sim_obs);

  nb::object state = get(step, "state");
  if (is_seq(state)) return space.attr("coerce_sample")(state);
  if (is_dict(state) && nb::len(state) > 0) {
    nb::dict recorded = checked<nb::dict>(state, "state");
    // One key that is not a digit text rules out the vector reading. {"0": 1, "1": 2} is a vector,
    // while {"0": 1, "speed": 2} needs agent_sensors. An all-digit state is read as a vector even
    // when sensors are given.
    bool digits = true;
    for (nb::handle key : recorded.keys()) {
      if (!is_digit_key(key)) {
        digits = false;
        break;
      }
    }
    if (digits) return space.attr("coerce_sample")(digit_key_values(recorded));
    if (!agent_sensors.is_none())
      return reconstruct_raw_sim_from_benchmark_state(state, agent_sensors, space);
  }
  raise_value_error(kNoRoute);
}

// Walks the observation recursively, and each level holds a RecursionGuard while its children are
// converted. Values of other types, such as text, come back unchanged.
nb::object serialize_sim_obs_for_json(nb::handle obs) {
  RecursionGuard level(" while serializing a simulator observation");
  if (isinstance(obs, G("np").attr("ndarray"))) return obs.attr("tolist")();
  if (obs.is_none() || nb::isinstance<nb::float_>(obs) || nb::isinstance<nb::int_>(obs))
    return nb::borrow(obs);
  if (is_seq(obs)) {
    nb::list out;
    for (nb::handle v : obs) out.append(serialize_sim_obs_for_json(v));
    return out;
  }
  if (is_dict(obs)) {
    nb::dict out;
    // Keys become text, so 1 and "1" fall on the same entry and the later one stays.
    for (auto [k, v] : checked<nb::dict>(obs, "obs")) out[as_str(k)] = serialize_sim_obs_for_json(v);
    return out;
  }
  return nb::borrow(obs);
}

}  // namespace vexor::gauge
