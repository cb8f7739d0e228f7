// Benchmark replay, shared by its sources: every operation of the module, and
// the module's names (np, ast, re, vexor_spaces, sensor_util), which are read
// from the module's namespace at each use so callers can replace them.
#pragma once

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/py.hpp"

namespace vexor::gauge {

namespace nb = nanobind;

extern vexor::bind::Globals G;

// -- lambda parsing: subscript keys, flat indices, the state look-up
nb::object ast_slice_to_index_key(nb::handle node);
nb::object parse_single_subscript_from_lambda(nb::handle lambda_str);
nb::object flat_index(nb::handle key, nb::handle shape);
nb::object lookup_benchmark_state(nb::handle state, nb::handle sensor_name);

// -- inverse mapping: recorded steps back to raw simulator observations
nb::object reconstruct_raw_sim_from_benchmark_state(nb::handle state, nb::handle agent_sensors,
                                                    nb::handle space);
nb::object coerce_benchmark_step_to_sim_sensors(nb::handle step, nb::handle space, nb::handle agent_sensors);
nb::object serialize_sim_obs_for_json(nb::handle obs);

// -- actions
// numpy.asarray(v, dtype=numpy.float32), with the module's numpy.
nb::object asarray_float32(nb::handle v);
nb::object parse_benchmark_json_action(nb::handle value);
nb::object actions_close_benchmark(nb::handle a, nb::handle b, nb::handle rtol, nb::handle atol);
nb::object action_to_flat_float_vector(nb::handle action);
nb::object sim_sensors_to_flat_float_vector(nb::handle sim_sensors);

// -- the constant-policy report
nb::object summarize_constant_policy_episode(nb::handle sim_vectors, nb::handle action_vectors,
                                             nb::handle action_atol, nb::handle obs_atol);

// A tolerance argument: any value with a floating-point conversion, as a
// double; TypeError "<name> must be float, not <kind>" otherwise.
double tolerance(nb::handle value, const char* name);

}  // namespace vexor::gauge
