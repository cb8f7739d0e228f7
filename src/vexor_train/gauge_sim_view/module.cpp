// Benchmark replay: turn recorded benchmark steps back into raw simulator
// observations (inverting the agent's single-subscript sensor lambdas),
// parse and compare recorded actions, and flatten actions and observations
// to spot a policy that answers every input with the same action.
//
// One concern per source: lambda_keys (subscript keys, flat indices, the
// state look-up), inverse_mapping (steps to raw observations), actions
// (parsing, comparing, flattening), report (the constant-policy report).
#include "gauge.hpp"

namespace nb = nanobind;
using namespace vexor::bind;
using namespace vexor::gauge;

namespace vexor::gauge {
Globals G;
}  // namespace vexor::gauge

NB_MODULE(gauge_sim_view, m) {
  enable_function_pickling();
  G.bind(m);
  m.doc() = "Serialize / restore raw simulator observations for benchmark JSON replay.";
  m.attr("ast") = import("ast");
  m.attr("re") = import("re");
  m.attr("np") = import("numpy");
  m.attr("vexor_spaces") = import("vexor_core.spaces");
  m.attr("sensor_util") = import("vexor_core.utils.sensor_util");

  const auto any = [](const char* name) { return nb::arg(name).none(); };
  m.def("serialize_sim_obs_for_json", &serialize_sim_obs_for_json, any("obs"),
        "A raw simulator observation as JSON-ready values: arrays to nested lists, tuples to lists, keys to "
        "text.");
  m.def("parse_benchmark_json_action", &parse_benchmark_json_action, any("value"),
        "A recorded action (number, list, dictionary, or an array's printed text) as numbers.");
  m.def("actions_close_benchmark", &actions_close_benchmark, any("a"), any("b"),
        any("rtol") = nb::float_(1e-5), any("atol") = nb::float_(1e-8),
        "Whether action `a` matches the recorded action `b` within the tolerances.");
  m.def("action_to_flat_float_vector", &action_to_flat_float_vector, any("action"),
        "An action as one flat float64 vector (dictionary entries in ascending key order).");
  m.def(
      "sim_sensors_to_flat_float_vector", &sim_sensors_to_flat_float_vector, any("sim_sensors"),
      "A raw simulator observation as one flat float64 vector (dictionary entries in ascending key order).");
  m.def("summarize_constant_policy_episode", &summarize_constant_policy_episode, any("sim_vectors"),
        any("action_vectors"), nb::kw_only(), any("action_atol") = nb::float_(1e-4),
        any("obs_atol") = nb::float_(1e-6),
        "Whether a policy kept one action over an episode while its observations varied.");
  m.def("_lookup_benchmark_state", &lookup_benchmark_state, any("state"), any("sensor_name"),
        "A sensor's recorded value: at the state's top level, else inside its 'observation' dictionary.");
  m.def("_ast_slice_to_index_key", &ast_slice_to_index_key, any("slice_node"),
        "The subscript key (int, str or tuple of ints) of a parsed subscription's slice.");
  m.def("_parse_single_subscript_from_lambda", &parse_single_subscript_from_lambda, any("lambda_str"),
        "The one subscript key a sensor lambda applies to its first parameter.");
  m.def("_flat_index", &flat_index, any("key"), any("shape"),
        "The row-major flat position of a key in a box.");
  m.def("reconstruct_raw_sim_from_benchmark_state", &reconstruct_raw_sim_from_benchmark_state, any("state"),
        any("agent_sensors"), any("sim_sensor_space"),
        "A raw simulator observation rebuilt from recorded sensor values by inverting the sensors' lambdas.");
  m.def("coerce_benchmark_step_to_sim_sensors", &coerce_benchmark_step_to_sim_sensors, any("step"),
        any("sim_sensor_space"), any("agent_sensors") = nb::none(),
        "The raw simulator observation of one recorded benchmark step.");
}
