// The direct benchmark: the current policy plays episodes against a
// simulator client, without streams, skill node or episode table.
#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

#include "steward.hpp"

namespace episode_steward {

using namespace vexor::bind;

namespace {

// Asks the module's name table at each call and keeps no copy here.
nb::object np() { return G().names("np"); }

nb::object observation_vector(nb::handle obs) {
  nb::object n = np();
  nb::object f32 = n.attr("float32");
  if (is_dict(obs)) {
    nb::list parts;
    // Scalars become one-element arrays because concatenate refuses zero-dimensional input.
    // {"pos": [1, 2], "v": 3} becomes [1, 2, 3] as float32, in the dict's own order, so a
    // simulator that reorders its keys changes the vector the policy sees. An empty dict makes
    // concatenate raise.
    for (nb::handle v : obs.attr("values")()) parts.append(n.attr("atleast_1d")(v));
    return n.attr("concatenate")(parts, nb::arg("axis") = 0).attr("astype")(f32);
  }
  // A list keeps its nesting, so a list of lists gives a two-dimensional array, while a bare
  // scalar in the last case becomes an array of length one.
  if (PyList_Check(obs.ptr())) return n.attr("asarray")(obs, nb::arg("dtype") = f32);
  return n.attr("atleast_1d")(obs).attr("astype")(f32);
}

// Shapes the action for the step record only; the simulator and the teacher receive the policy's
// action untouched. Single numbers become plain ints and everything else is kept as it is.
nb::object recorded_action(nb::handle action) {
  nb::object n = np();
  if (PyBool_Check(action.ptr()) || PyLong_Check(action.ptr()) || PyFloat_Check(action.ptr())) {
    return py_int(action);
  }
  // NumPy booleans are not a subtype of number, so they fall through and are recorded unchanged.
  if (isinstance(action, n.attr("generic")) &&
      truthy(n.attr("issubdtype")(action.attr("dtype"), n.attr("number")))) {
    return py_int(action);
  }
  // One element in any number of dimensions counts as a single number: [[3]] is flattened and
  // recorded as 3, while an array of two or more is kept whole.
  if (isinstance(action, n.attr("ndarray")) && as_int(action.attr("size")) == 1 &&
      truthy(n.attr("issubdtype")(action.attr("dtype"), n.attr("number")))) {
    return py_int(action.attr("reshape")(-1)[0]);
  }
  return nb::borrow(action);
}

// Checks the length before the caller indexes the result, so a simulator with another return shape
// fails with the name of the call, not with a bare index error.
nb::tuple exactly(nb::handle value, Py_ssize_t n, const char* what) {
  nb::tuple t = as_tuple(value);
  if (static_cast<Py_ssize_t>(t.size()) != n) {
    raise_value_error(std::string(what) + " must yield " + std::to_string(n) + " values, got " +
                      std::to_string(t.size()));
  }
  return t;
}

Task<nb::object> benchmark(nb::object self, nb::object sim_client, nb::object num_episodes,
                           nb::object max_steps_per_episode, nb::object explore, nb::object sensor_names,
                           nb::object teacher) {
  long long episodes = as_int(int_value(num_episodes, "num_episodes"));
  long long max_steps = as_int(int_value(max_steps_per_episode, "max_steps_per_episode"));
  if (!sensor_names.is_none() && !PyList_Check(sensor_names.ptr())) {
    refuse_kind(sensor_names, "sensor_names", "list or None");
  }
  nb::object algorithm = attr(self, "ppo_algorithm");
  // Raised before the simulator is touched, so a call made too early leaves it in its current
  // state.
  if (algorithm.is_none())
    raise(PyExc_RuntimeError, "PPO algorithm not initialized. Call initialize and train first.");
  nb::object ledger_cls = G().names("EpisodeLedger");
  nb::list rewards, lengths, details;
  nb::object policy = algorithm.attr("get_policy")();
  // The same figures as the Python lists, held as C++ numbers so that the statistics need no
  // conversion back.
  std::vector<double> reward_values;
  std::vector<long long> length_values;
  for (long long e = 0; e < episodes; ++e) {
    nb::object reset = co_await sim_client.attr("reset")();
    nb::object obs = exactly(reset, 2, "reset")[0];
    double total = 0.0;
    long long count = 0;
    std::deque<nb::object> steps;
    bool done = false;
    // The step limit ends an episode without marking it done. A limit of zero or less gives
    // episodes of length 0 with reward 0.
    while (!done && count < max_steps) {
      nb::object vector = observation_vector(obs);
      nb::object action = policy.attr("compute_single_action")(vector, nb::arg("explore") = explore)[0];
      nb::tuple out = exactly(co_await sim_client.attr("step")(action), 5, "step");
      obs = out[0];
      nb::object sim_reward = out[1], done_value = out[2], truncated = out[3];
      done = truthy(done_value);
      double reward;
      // The teacher is asked only when sensor names are given too; with either one missing, the
      // simulator's own reward counts. The teacher sees the observation that follows the action,
      // not the one the policy acted on.
      if (!teacher.is_none() && !sensor_names.is_none()) {
        nb::dict sensors;
        nb::object values = is_list(obs) ? nb::object(obs) : nb::object(as_list(obs));
        // Names and values are paired by position up to the shorter of the two: three names with
        // two values fill only the first two.
        Py_ssize_t n = std::min<Py_ssize_t>(nb::len(sensor_names), nb::len(values));
        for (Py_ssize_t i = 0; i < n; ++i) sensors[nb::object(sensor_names[i])] = values[i];
        nb::object r = co_await teacher.attr("compute_reward")(sensors, action, sim_reward);
        reward = reward_to_float(ledger_cls, r);
      } else {
        reward = reward_to_float(ledger_cls, sim_reward);
      }
      total += reward;
      ++count;
      nb::dict step;
      step["step"] = count;
      step["action"] = recorded_action(action);
      step["reward"] = reward;
      step["done"] = done_value;
      steps.push_back(step);
      // Keeps the tail of the episode: after 25 steps the record holds steps 16 to 25, while the
      // reward and length still cover all 25.
      if (steps.size() > 10) steps.pop_front();
      // Folded in after the record is made, so the last step of a truncated episode can show a
      // "done" that is false.
      if (truthy(truncated)) done = true;
    }
    rewards.append(total);
    lengths.append(count);
    reward_values.push_back(total);
    length_values.push_back(count);
    nb::dict detail;
    // Counts from 0 here, while the log line below counts from 1.
    detail["episode"] = e;
    detail["total_reward"] = total;
    detail["length"] = count;
    nb::list kept;
    for (auto& s : steps) kept.append(s);
    detail["steps"] = kept;
    details.append(detail);
    log().debug("%s", "[Benchmark] Episode " + std::to_string(e + 1) + "/" + std::to_string(episodes) +
                          ": reward=" + py_fixed(total, 2) + ", length=" + std::to_string(count));
  }
  // Reached when the episode count is zero or negative. It must come before the divisions by n and
  // the dereferenced min_element and max_element results, which need at least one value.
  if (reward_values.empty()) raise_value_error("min() arg is an empty sequence");
  double n = static_cast<double>(reward_values.size()), sum = 0.0, len_sum = 0.0;
  for (double r : reward_values) sum += r;
  for (long long l : length_values) len_sum += static_cast<double>(l);
  double m = sum / n, var = 0.0;
  // Sums squared deviations for a population deviation, divided by n and not n - 1: rewards 1 and
  // 3 have mean 2, a sum of 2, and sqrt(2 / 2) = 1.
  for (double r : reward_values) var += (r - m) * (r - m);
  nb::dict stats;
  stats["mean_reward"] = m;
  stats["min_reward"] = *std::min_element(reward_values.begin(), reward_values.end());
  stats["max_reward"] = *std::max_element(reward_values.begin(), reward_values.end());
  stats["std_reward"] = reward_values.size() > 1 ? std::sqrt(var / n) : 0.0;
  stats["mean_length"] = len_sum / n;
  stats["min_length"] = *std::min_element(length_values.begin(), length_values.end());
  stats["max_length"] = *std::max_element(length_values.begin(), length_values.end());
  nb::dict result;
  result["episode_rewards"] = rewards;
  result["episode_lengths"] = lengths;
  result["episode_details"] = details;
  result["stats"] = stats;
  log().info("%s", "[Benchmark Complete] Episodes: " + std::to_string(episodes) +
                       " | Mean Reward: " + py_fixed(m, 2) + " | Mean Length: " + py_fixed(len_sum / n, 1));
  co_return result;
}

}  // namespace

void define_benchmark(PyClass& cls) {
  cls.def_async("benchmark", &benchmark, nb::arg("sim_client"), nb::arg("num_episodes") = nb::int_(10),
                nb::arg("max_steps_per_episode") = nb::int_(1000), nb::arg("explore") = nb::bool_(false),
                nb::arg("sensor_names") = nb::none(), nb::arg("teacher") = nb::none());
}

}  // namespace episode_steward
