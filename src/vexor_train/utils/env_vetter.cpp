// Validate a training environment end to end: a few episodes of random
// actions, every step handed to the environment's teacher, the values of the
// simulator and of the teacher's hooks collected per key and checked for one
// type and one array shape per key. A reset or step that fails makes the
// verdict false.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "dataset_check.hpp"
#include "episode_samples.hpp"
#include "vexor/bind/args.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/task.hpp"
#include "vexor/bind/unpack.hpp"

namespace nb = nanobind;
using namespace vexor::bind;
namespace check = vexor_train::dataset_check;
namespace samples = vexor_train::episode_samples;

namespace {

constexpr const char* kModule = "vexor_train.utils.env_vetter";

Pinned g_ndarray;
Late g_validate_dataset(kModule, "validate_dataset");
ModuleLogger g_log(kModule);

constexpr int kEpisodes = 3;
constexpr int kMaxSteps = 200;

nb::tuple validate_dataset(nb::handle dataset) {
  dict_arg(dataset, "dataset");
  nb::list errors;
  check::check_collections(dataset, g_ndarray.get(), errors);
  return check::verdict(errors);
}

// Teacher hooks, in the order they are called, with the key each one fills.
constexpr std::array<std::pair<const char*, const char*>, 7> kHooks = {{
    {"compute_reward", "teacher_reward"},
    {"compute_action_mask", "teacher_action_mask"},
    {"compute_success_criteria", "teacher_success_criteria"},
    {"compute_termination", "teacher_termination"},
    {"transform_sensors", "teacher_transformed_sensors"},
    {"transform_action", "teacher_action"},
    {"is_compute_done", "teacher_done"},
}};

// The text of an ordinary error in flight; anything else (cancellation, exit,
// interrupt) is rethrown by the caller.
std::string failure_text(nb::python_error& e) {
  std::string text = error_text(e);
  e.restore();
  PyErr_Clear();
  return text;
}

nb::object run_failure(const std::string& message) { return check::finding(message); }

Task<nb::object> validate_env(nb::object env) {
  nb::dict objects;
  nb::list run_errors;  // failed resets and steps, in the order they happened
  for (int episode = 0; episode < kEpisodes; ++episode) {
    nb::dict episode_data = samples::episode_record();
    std::string failure;
    bool reset_ok = true;
    nb::object obs;
    try {
      obs = unpack(co_await env.attr("zantrel_reset")(), 2)[0];
    } catch (nb::python_error& e) {
      if (!is_exception(e)) throw;
      failure = failure_text(e);
      reset_ok = false;
    }
    if (!reset_ok) {
      run_errors.append(
          run_failure("Reset failed in episode " + std::to_string(episode + 1) + ": " + failure));
      break;
    }
    samples::at(episode_data, "obs").append(obs);

    nb::object done = nb::bool_(false), truncated = nb::bool_(false);
    int steps = 0;
    while (!truthy(done) && !truthy(truncated) && steps < kMaxSteps) {
      nb::object action = env.attr("action_space").attr("sample")();
      std::vector<nb::object> out;
      bool step_ok = true;
      try {
        out = unpack(co_await env.attr("_step_async")(action), 5);
      } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        failure = failure_text(e);
        step_ok = false;
      }
      if (!step_ok) {
        episode_data["step_error"] = samples::failure_list(failure);
        run_errors.append(run_failure("Step failed in episode " + std::to_string(episode + 1) + " at step " +
                                      std::to_string(steps + 1) + ": " + failure));
        break;
      }
      nb::object reward = out[1];
      done = out[2];
      truncated = out[3];
      samples::record_step(objects, episode_data, out);

      nb::object teacher = env.attr("get_teacher")();
      nb::object prev = env.attr("prev_vexor_obs");
      // The reward hook also gets the step's reward; the others the observation and action only.
      for (size_t i = 0; i < kHooks.size(); ++i) {
        nb::object hook = teacher.attr(kHooks[i].first);
        nb::object pending = i == 0 ? hook(prev, action, reward) : hook(prev, action);
        nb::object value = co_await pending;
        samples::at(episode_data, kHooks[i].second).append(value);
      }
      ++steps;
    }
    samples::merge(objects, episode_data);
  }

  nb::object verdict = g_validate_dataset(objects);
  if (run_errors.size() == 0) co_return verdict;
  for (nb::handle e : unpack<2>(verdict)[1]) run_errors.append(e);
  co_return check::verdict(run_errors);
}

}  // namespace

NB_MODULE(env_vetter, m) {
  m.doc() = "Validate a training environment end to end over a few random-action episodes.";
  m.attr("np") = import("numpy");
  g_ndarray = late("numpy", "ndarray");
  m.attr("VexorEnv") = late("vexor_train.env.env", "VexorEnv");
  g_log.bind(m);

  def_function(m, "validate_dataset", &validate_dataset, nb::arg("dataset"));
  vexor::bind::document(
      m,
      {{"validate_dataset",
        "(valid, errors): whether every key of a dictionary of value lists keeps the type of its first value "
        "and arrays keep its shape."}});
  def_async_function(m, "validate_env", &validate_env, nb::arg("env"));
  vexor::bind::document(
      m,
      {{"validate_env",
        "Coroutine: run the environment for up to three random-action episodes through its teacher's hooks "
        "and check the collected values; returns (valid, errors)."}});
}
