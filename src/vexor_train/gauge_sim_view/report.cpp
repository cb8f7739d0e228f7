// The constant-policy report: whether a policy kept one action over an
// episode while the observations it was given varied.
#include <string>
#include <vector>

#include "gauge.hpp"
#include "vexor/bind/arrays.hpp"
#include "vexor/replay.hpp"

namespace vexor::gauge {

using namespace vexor::bind;
namespace rp = vexor::replay;

namespace {

// Collects the distinct element counts, so more than one entry means that the steps do not line
// up. Shapes are not compared: (2,) and (1, 2) both count as 2.
nb::object size_set(nb::handle vectors) {
  nb::set sizes;
  for (nb::handle v : vectors) sizes.add(v.attr("size"));
  return sizes;
}

// The largest absolute difference of any row from the first row.
double drift_of(nb::handle matrix) {
  nb::object np = G("np");
  nb::object m = np.attr("ascontiguousarray")(matrix, nb::arg("dtype") = np.attr("float64"));
  nb::object shape = m.attr("shape");
  size_t ndim = nb::len(shape);
  size_t rows = ndim ? static_cast<size_t>(as_int(shape[0])) : 0;
  size_t total = static_cast<size_t>(as_int(m.attr("size")));
  // Beyond this branch there is at least one row and one value, so the division total / rows below
  // is defined and a first row exists to compare with.
  if (ndim < 2 || total == 0) {
    // NumPy's own errors (no second axis, a maximum over nothing).
    nb::object dev = np.attr("max")(np.attr("abs")(m - m[nb::slice(nb::none(), nb::int_(1), nb::none())]),
                                    nb::arg("axis") = 1);
    return rows > 1 ? as_float(np.attr("max")(dev[nb::slice(nb::int_(1), nb::none(), nb::none())])) : 0.0;
  }
  std::vector<double> values;
  append_float_values(m, values);
  // The second argument is the number of values in one row. Rows [0, 0], [0.1, -0.3] and [0.2, 0]
  // give a drift of 0.3, the largest distance from the first row in either direction.
  return rp::max_drift_from_first(values, total / rows);
}

}  // namespace

// Compares every step with step 0, separately for actions and observations. Short or uneven
// episodes return early with only "steps" and a "message" or "error", so a reader of the report
// must check for those before using the drift entries.
nb::object summarize_constant_policy_episode(nb::handle sim_vectors, nb::handle action_vectors,
                                             nb::handle action_atol, nb::handle obs_atol) {
  exact_arg(sim_vectors, &PyList_Type, "sim_vectors");
  exact_arg(action_vectors, &PyList_Type, "action_vectors");
  // Both tolerances are converted before the step count is looked at, so a bad one raises even for
  // a short episode.
  double a_tol = tolerance(action_atol, "action_atol"), o_tol = tolerance(obs_atol, "obs_atol");
  nb::dict report;
  size_t steps = nb::len(action_vectors);
  report["steps"] = steps;
  if (steps < 2) {
    report["message"] = "Need at least 2 steps to assess action variance vs inputs.";
    return report;
  }
  // Uneven sizes are caught before stacking, which would raise on them, and so end up in the
  // report as text.
  nb::object action_sizes = size_set(action_vectors), obs_sizes = size_set(sim_vectors);
  if (nb::len(action_sizes) > 1) {
    report["error"] = "Inconsistent flattened action sizes across steps: " + py_str(action_sizes);
    return report;
  }
  if (nb::len(obs_sizes) > 1) {
    report["error"] = "Inconsistent flattened observation sizes across steps: " + py_str(obs_sizes);
    return report;
  }
  nb::object stack = G("np").attr("stack");
  nb::object A = stack(action_vectors, nb::arg("axis") = 0);
  nb::object S = stack(sim_vectors, nb::arg("axis") = 0);
  double action_drift = drift_of(A), obs_drift = drift_of(S);
  // Both comparisons are strict, so a drift equal to its tolerance is neither constant nor
  // varying. With the default tolerances, an action drift of 0.00005 and an observation drift of
  // 0.2 make both true.
  bool constant = action_drift<a_tol, vary = obs_drift> o_tol;
  report["action_dim"] = A.attr("shape")[1];
  report["obs_dim"] = S.attr("shape")[1];
  report["max_action_drift_from_step0"] = action_drift;
  report["max_obs_drift_from_step0"] = obs_drift;
  report["actions_constant_across_steps"] = constant;
  report["observations_vary_across_steps"] = vary;
  report["same_action_despite_varying_inputs"] = constant && vary;
  report["action_atol"] = a_tol;
  report["obs_atol"] = o_tol;
  return report;
}

}  // namespace vexor::gauge
