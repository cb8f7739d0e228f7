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

nb::object run_failure(const std::string& message) { return check::finding(message); }

// The reward hook also gets the step's reward; the others the observation and action only.
Task<void> teacher_hooks(nb::object env, nb::object action, nb::object reward, nb::object record) {
  nb::object teacher = env.attr("get_teacher")();
  nb::object prev = env.attr("prev_vexor_obs");
  for (size_t i = 0; i < kHooks.size(); ++i) {
    nb::object hook = teacher.attr(kHooks[i].first);
    nb::object pending = i == 0 ? hook(prev, action, reward) : hook(prev, action);
    nb::object value = co_await pending;
    samples::at(record, kHooks[i].second).append(value);
  }
}

Task<nb::object> validate_env(nb::object env) {
  nb::list run_errors;  // failed resets and steps, in the order they happened
  samples::RandomRun run;
  run.max_steps = kMaxSteps;
  run.reset = "zantrel_reset";
  run.step = "_step_async";
  run.awaited = true;
  run.on_reset_failure = [run_errors](int episode, const std::string& failure) mutable {
    run_errors.append(run_failure("Reset failed in episode " + std::to_string(episode) + ": " + failure));
  };
  run.on_step_failure = [run_errors](int episode, int step, const std::string& failure) mutable {
    run_errors.append(run_failure("Step failed in episode " + std::to_string(episode) + " at step " +
                                  std::to_string(step) + ": " + failure));
  };
  run.after_step = [env](nb::object action, nb::object reward, nb::object record) {
    return teacher_hooks(env, std::move(action), std::move(reward), std::move(record));
  };
  nb::object objects = co_await samples::random_run(env, std::move(run));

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
