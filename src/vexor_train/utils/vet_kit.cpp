// Tools around training environments and recorded datasets: check that a
// dataset keeps one type and one array shape per key, gather a training
// environment's values over a few random-action episodes, and size a
// skill's rollout fragment and sample time-out from a measured sample rate.
#include <optional>
#include <string>

#include "dataset_check.hpp"
#include "episode_samples.hpp"
#include "vexor/bind/args.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/task.hpp"

namespace nb = nanobind;
using namespace vexor::bind;
namespace check = vexor_train::dataset_check;
namespace samples = vexor_train::episode_samples;

namespace {

constexpr const char* kModule = "vexor_train.utils.vet_kit";

ModuleLogger g_log(kModule);
// Set when the module loads and passed by validate_dataset to the checker.
Pinned g_ndarray;

constexpr int kMaxSteps = 1000;

// A record's field name -> value, or the element itself when it is a dictionary.
nb::object element_dict(nb::handle element) {
  // Anything that is not a dictionary must offer model_dump(), as Pydantic models do.
  if (is_dict(element)) return nb::borrow(element);
  return element.attr("model_dump")();
}

// Problems found in the data are gathered in `errors` and returned through the verdict rather than
// raised. Both accepted forms are first brought to one, a mapping from key to its values, so that
// a single check serves them.
nb::tuple validate_dataset(nb::handle dataset) {
  nb::list errors;
  bool empty = dataset.is_none() || !truthy(dataset);
  // An object can be truthy and still have length 0 when its class defines its own truth value, so
  // the length is asked too. None never gets this far.
  if (!empty) empty = nb::len(dataset) == 0;
  if (empty) {
    errors.append(check::finding("Dataset is empty or None"));
    return check::verdict(errors);
  }

  nb::object collections;
  if (is_dict(dataset)) {
    collections = nb::borrow(dataset);
  } else {
    // Record sequence: key collections in the order keys first appear.
    nb::dict made;
    // Turns records into columns: {a: 1, b: 2} and {a: 3, b: 4} become {a: [1, 3], b: [2, 4]}. The
    // first record is read twice, here for its keys and below for its values, so the dataset must
    // support indexing as well as repeated iteration; a one-shot iterator will not do.
    for (nb::handle key : element_dict(dataset[0]).attr("keys")()) made[key] = nb::list();
    for (nb::handle element : dataset) {
      for (nb::handle item : element_dict(element).attr("items")()) {
        samples::list_under(made, item[0]).append(item[1]);
      }
    }
    collections = made;
  }
  check::check_collections(collections, g_ndarray.get(), errors);
  return check::verdict(errors);
}

// ------------------------------------------------------------ gathering ---

nb::object gather_env(nb::handle env) {
  samples::RandomRun run;
  run.max_steps = kMaxSteps;
  // The failure stays in the result: an environment that cannot be reset is
  // told apart from one that produced nothing.
  std::optional<std::string> reset_failure;
  // Writes to a local by reference, so the run has to finish before this function returns. Should
  // it be called more than once, the last failure is kept.
  run.on_reset_failure = [&](int, const std::string& failure) { reset_failure = failure; };
  nb::object result = run_now(samples::random_run(nb::borrow(env), run));
  // The key is present only after a failed reset, so its presence alone tells the two cases apart.
  if (reset_failure) result["reset_error"] = samples::failure_list(*reset_failure);
  return result;
}

// ------------------------------------------------------------- sizing ---

std::string text(nb::handle v) { return py_str(v); }

// Reads the skill's configuration, works out the fragment length and the time-out, and writes both
// back to the same resources. The skill is changed in place and nothing is returned.
void adjust_resources(nb::handle skill, nb::handle num_samples_arg, nb::handle time_arg) {
  nb::object num_samples = int_value(num_samples_arg, "num_samples", Numbers::any);
  nb::object time = real_value(time_arg, "time", Numbers::any, "float");
  // Fetched again at each use, so reads and writes go to whatever object the skill hands out at
  // that moment.
  auto resources = [&]() -> nb::object { return skill.attr("skill_config").attr("resources"); };

  nb::object train_batch_size = skill.attr("skill_config").attr("learning").attr("train_batch_size");
  nb::object fragment = resources().attr("rollout_fragment_length");
  nb::object envs_per_worker = resources().attr("envs_per_worker");
  nb::object workers = resources().attr("workers");

  // A length that was set explicitly is kept; it still determines the time-out and is written back
  // unchanged.
  if (fragment.is_none() || eq(fragment, nb::str("auto"))) {
    // Example: 4 workers with 5 environments give 4 * 5 * 10 = 200, so l_min is ceil(4000 / 200) =
    // 20 and l_max is 4400 // 200 = 22. A batch size of 4200 asks for 21 and gets it, 10000 asks
    // for 50 and gets 22, and 1000 asks for 5 and gets 20. Zero workers or environments raise
    // ZeroDivisionError.
    nb::object per_round = workers * envs_per_worker * nb::int_(10);
    nb::object l_min = late("math", "ceil")(nb::int_(4000) / per_round);
    nb::object l_max = nb::int_(4400).floor_div(per_round);
    nb::object requested = train_batch_size.floor_div(per_round);
    nb::object capped = lt(requested, l_max) ? requested : l_max;
    // The lower bound is applied last and wins when the bounds cross: with per_round at 3000,
    // l_min is 2 and l_max is 1, and the result is 2.
    fragment = gt(capped, l_min) ? capped : l_min;
  }
  // 1000 samples in 20 seconds are 50 per second, so a fragment of 21 gives 50 * 21 / 50 = 21
  // seconds. A zero time fails on this line and zero samples on the next, both before the skill is
  // modified.
  nb::object samples_per_second = num_samples / time;
  nb::object sample_timeout_s = (nb::int_(50) * fragment) / samples_per_second;

  // Written only after the arithmetic has succeeded, so a failed calculation leaves neither
  // attribute changed.
  nb::setattr(resources(), "sample_timeout_s", sample_timeout_s);
  nb::setattr(resources(), "rollout_fragment_length", fragment);
  nb::object name = skill.attr("get_name")();
  std::string line =
      "Adjusting resources for skill " + text(name) + " with num_samples=" + text(num_samples) +
      ", time=" + text(time) + " seconds, train_batch_size=" + text(train_batch_size) +
      ", rollout_fragment_length=" + text(fragment) + " sample_timeout_s=" + text(sample_timeout_s) +
      ", envs_per_worker=" + text(envs_per_worker) + ", workers=" + text(workers) + " ";
  // The finished line is the only argument, so the logger applies no % formatting and a percent
  // sign in a skill's name stays literal.
  g_log.py().attr("info")(line);
}

}  // namespace

NB_MODULE(vet_kit, m) {
  m.doc() = "Checks of datasets and training environments, and sizing of rollout fragments.";
  m.attr("np") = import("numpy");
  // Has to be set before validate_dataset can be called, as the checker receives it on each run.
  g_ndarray = late("numpy", "ndarray");
  m.attr("TeacherStepData") = late("vexor_train.config.step_facts", "TeacherStepData");
  m.attr("CoordinatedTeacherStepData") = late("vexor_train.config.step_facts", "CoordinatedTeacherStepData");
  m.attr("VexorEnv") = late("vexor_train.env.env", "VexorEnv");
  g_log.bind(m);

  def_function(m, "validate_dataset", &validate_dataset, nb::arg("dataset"));
  vexor::bind::document(
      m, {{"validate_dataset",
           "(valid, errors): whether every key keeps the type of its first value and arrays keep its shape. "
           "Takes a dictionary of value lists or a sequence of step records."}});
  def_function(m, "gather_env", &gather_env, nb::arg("env"));
  vexor::bind::document(
      m, {{"gather_env",
           "Run the environment for three episodes of random actions and collect its values per key."}});
  def_function(m, "adjust_resources", &adjust_resources, nb::arg("skill"), nb::arg("num_samples"),
               nb::arg("time"));
  vexor::bind::document(
      m, {{"adjust_resources",
           "Size the skill's rollout fragment length (when 'auto' or unset) and its sample time-out from "
           "num_samples collected in time seconds."}});
}
