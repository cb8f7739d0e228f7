// The training run and its cycle: build the algorithm, share the sensor
// space, run Algorithm.train() per cycle with retries and sample time-out
// growth, stop on request, on mastery or on a failed cycle, then export.
// Also the checkpoint save at the skill's location, the restore decision and
// the normalisation of settings RLlib must not see as None.
#include "../checkpoint_location.hpp"
#include "tutor_core.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/private_dir.hpp"

namespace tutor_core {
namespace {

std::string checkpoint_location(nb::handle skill) {
  return vexor_trainer::checkpoint_location(skill, "saving the algorithm");
}

// ---------------------------------------------------- settings and restore ---

bool should_restore_from_checkpoint(nb::handle uri) {
  // None, an empty string and the default location all mean a fresh start. The answer rests on the
  // text of the location; whether a checkpoint exists there is not looked at.
  if (uri.is_none()) return false;
  checked<nb::str>(uri, "checkpoint_uri");
  std::string location = py_str(uri);
  if (location.empty()) return false;
  // Trailing slashes are removed from both sides before comparing, so the default location written
  // with a slash at its end still counts as the default.
  auto strip = [](std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  return strip(location) != strip(py_str(G("DEFAULT_CHECKPOINT_URI")));
}

// Changes the given configuration in place and returns the same object. A field that is None
// becomes RLlib's NotProvided marker, which stands for a setting the caller did not pass; a field
// the configuration lacks is skipped, not created.
nb::object not_provided(nb::handle cfg, std::initializer_list<const char*> fields) {
  nb::object marker = G("NotProvided");
  for (const char* field : fields) {
    if (!hasattr(cfg, field)) continue;
    if (cfg.attr(field).is_none()) nb::setattr(cfg, field, marker);
  }
  return nb::borrow(cfg);
}

// The module-level form. Its list has train_batch_size_per_learner, which the method of the same
// name, bound below, leaves alone, so the two are not interchangeable.
nb::object process_not_provided_values(nb::handle cfg) {
  return not_provided(cfg, {"train_batch_size", "replay_buffer_size", "grad_clip", "grad_clip_by",
                            "train_batch_size_per_learner", "learning_rate", "gamma"});
}

// ------------------------------------------------------------ the cycle ---

// The handling of one failed attempt: a sign of slow rollouts grows the
// skill's sample time-out, and a time-out grown past its maximum ends the cycle.
void on_failed_attempt(nb::handle skill, const std::string& error, int retry) {
  // The retry number counts from 0, so the first failure is logged as 0.
  g_log.line("warning", prefix(skill) + " An error occured while training: " + error + " - retry counter " +
                            std::to_string(retry) + " / " + std::to_string(kMaxRetries));
  // Slow rollouts are recognised by the wording of the error alone. An error with neither text
  // returns here, and the loop in train_step simply tries again with unchanged settings.
  if (error.find("No samples returned from remote workers") == std::string::npos &&
      error.find("No state found in") == std::string::npos)
    return;
  nb::object resources = skill.attr("skill_config").attr("resources");
  nb::object old = resources.attr("sample_timeout_s");
  // Grows by a tenth of the present value: 60 becomes 66.0 and then 72.6. The value is written to
  // the skill's own configuration, so the growth carries over to later attempts and cycles.
  nb::object grown = round_to(old * nb::float_(1.1), 3);
  std::string fragment = py_str(resources.attr("rollout_fragment_length"));
  g_log.line("warning",
             prefix(skill) + " Cannot get sim samples quickly enough (rollout_fragment_length=" + fragment +
                 ", sample_timeout_s=" + py_str(old) +
                 "). Increasing the `trainer.sample_timeout_s`: " + py_str(old) + " -> " + py_str(grown));
  // Stored before the limit is tested, so the error below names the grown value. With a maximum of
  // 70, 66.0 is accepted and 72.6 raises; a value equal to the maximum still passes.
  resources.attr("sample_timeout_s") = grown;
  if (gt(grown, resources.attr("sample_timeout_s_max")))
    raise(PyExc_Exception,
          prefix(skill) + " Cannot get sim samples quickly enough (rollout_fragment_length=" +
              py_str(resources.attr("rollout_fragment_length")) +
              ", sample_timeout_s=" + py_str(resources.attr("sample_timeout_s")) +
              "). Current sample timeout exceeds maximum specified value, either increase it through "
              "`trainer.sample_timeout_s` and `trainer.sample_timeout_s_max` or reduce the samples "
              "gathered through `trainer.rollout_fragment_length` and retry");
}

// Entries of the result's "config" that hold callables, classes and the
// environment's settings (agent and skill objects): reporting sends them
// nowhere. Only entries the configuration has are nulled; "env_config" is
// the environment settings' key in RLlib's configuration dictionary.
constexpr const char* kUnreported[] = {
    "env_config",       "env_task_fn",       "torch_compile_learner_what_to_compile",
    "sample_collector", "policy_mapping_fn", "callbacks"};

// The outcomes differ for the caller: an empty dictionary for a requested stop, None when the
// attempts are used up, which makes train abort, and otherwise a copy of the result. An error
// raised by on_failed_attempt is not one of these and leaves the method.
nb::object train_step(nb::handle self, nb::handle algo, nb::handle skill_type, nb::handle skill_name,
                      nb::handle cycle_total_in, nb::handle cycle_curr_in) {
  checked<nb::str>(skill_type, "skill_type");
  checked<nb::str>(skill_name, "skill_name");
  nb::object cycle_total = int_value(cycle_total_in, "cycle_total");
  nb::object cycle_curr = int_value(cycle_curr_in, "cycle_curr");
  // The dictionary is empty but not None, so train does not take a stop for a failed cycle.
  if (truthy(self.attr("stop_signal"))) return nb::dict();

  self.attr("train_step_running") = true;
  // The clock starts ahead of the first attempt, so the reported time includes the failed ones.
  double t0 = now();
  nb::object result = nb::none();
  bool have = false;
  nb::object skill = self.attr("skill");
  // `have` is kept apart from the result because Algorithm.train() could return None without
  // raising. That ends the loop as a success and is refused further down, whereas running out of
  // attempts returns None.
  for (int retry = 0; retry < kMaxRetries && !have; ++retry) {
    guarded(
        [&] {
          result = algo.attr("train")();
          have = true;
        },
        [&](const std::string& error) { on_failed_attempt(skill, error, retry); });
  }
  if (!have) {
    g_log.line("warning",
               prefix(skill) + " Could not train after " + std::to_string(kMaxRetries) + " retries");
    return nb::none();
  }
  double t1 = now();
  self.attr("train_step_running") = false;
  if (result.is_none())
    raise(PyExc_Exception, prefix(skill) + " Training result is None, something happened during training");

  // Shallow: the nested "config" is the algorithm's own result's too.
  nb::object sink_result = import("copy").attr("copy")(result);
  // The contains test keeps the nulling from adding keys. Since the copy is shallow, the entries
  // also become None in the algorithm's own result, while env_success_rates, set at the top level,
  // stays in the copy.
  nb::object config = getitem(sink_result, "config");
  for (const char* key : kUnreported)
    if (contains(config, key)) config[key] = nb::none();
  sink_result["env_success_rates"] = self.attr("get_success_rate_from_algo")(self.attr("algo"));
  nb::float_ time_taken(t1 - t0);
  // Both reports get the result after the entries above were nulled, and both are called through
  // the Python object so that a subclass can replace them. Note the argument order: the first
  // takes type, name, total, current, the second name, type, current, total.
  self.attr("_print_reward")(sink_result, skill_type, skill_name, cycle_total, cycle_curr, time_taken);
  self.attr("_emit_training_health")(sink_result, skill_name, skill_type, cycle_curr, cycle_total,
                                     time_taken);
  return sink_result;
}

// -------------------------------------------------------------- the run ---

nb::object training_start_data(nb::handle skill, nb::handle cycles) {
  nb::kwargs kw;
  kw["skill_name"] = skill.attr("get_name")();
  kw["skill_type"] = text(class_name(skill));
  kw["training_cycles"] = cycles;
  // Not every skill has scenarios, so the count is added only when the method exists. An index of
  // None is left out as well.
  if (hasattr(skill, "get_scenarios")) kw["scenario_count"] = nb::len(skill.attr("get_scenarios")());
  nb::object idx = skill.attr("get_scenarios_current_idx")();
  if (!idx.is_none()) kw["scenario_idx"] = idx;
  return G("TrainingStartData")(**kw).attr("model_dump")(nb::arg("exclude_none") = true);
}

// Entries of agent.skills / agent.skill_selectors are node names; an entry
// that is already a node (the agent model may list its objects) is taken as is.
nb::object node_of(nb::handle agent, nb::handle entry) {
  // Both forms are accepted because the list may hold names or nodes; a name is resolved through
  // the agent.
  if (is_text(entry)) return agent.attr("get_node_by_name")(entry);
  return nb::borrow(entry);
}

void share_sensor_space(nb::handle self) {
  nb::object agent = self.attr("agent"), skill = self.attr("skill");
  for (const char* group : {"skills", "skill_selectors"}) {
    // An agent may come without selectors, and that group is then skipped; "skills" is required,
    // so its absence raises. The comparison is on the text, as == on the two pointers would
    // compare addresses.
    if (std::string(group) == "skill_selectors" && !hasattr(agent, group)) continue;
    for (nb::handle entry : agent.attr(group)) {
      nb::object node = node_of(agent, entry);
      // Nodes that are not controllers are passed over. The space comes from the skill being
      // trained, so the agent's other controllers work with the same one.
      if (truthy(node.attr("is_controller")()))
        node.attr("set_sim_sensor_space")(skill.attr("get_sim_sensor_space")());
    }
  }
}

void train(nb::handle self, nb::handle training_cycles) {
  nb::object skill = self.attr("skill");
  // The skill's own count wins over the argument: with 200 in its configuration and the default
  // argument of 1000, 200 cycles are run. The argument is used when the skill has none.
  nb::object cycles = skill.attr("skill_config").attr("learning").attr("training_cycles");
  if (!cycles.is_none())
    cycles = int_value(cycles, "training_cycles");
  else if (!training_cycles.is_none())
    cycles = int_value(training_cycles, "training_cycles");

  // The algorithm is kept on the object because the cycles, the reports and the export read it
  // from there. It has to be in place before update_from_algo, and the sensor space is shared
  // after that.
  self.attr("algo") = self.attr("init")();
  self.attr("is_running") = true;
  self.attr("update_from_algo")();
  share_sensor_space(self);

  g_log.line("info", "[" + skill_name_of(skill) + "] Training " + class_name(skill) + " for " +
                         py_str(cycles) + " cycles...");
  sink("skill-tutor", "training-start", training_start_data(skill, cycles));

  double start = now();
  long long completed = 0;
  // With no count from either source the loop does not run, yet the summary, the teardown event
  // and the export still follow.
  long long n = cycles.is_none() ? 0 : as_int(cycles);
  for (long long i = 0; i < n; ++i) {
    if (truthy(self.attr("stop_signal"))) break;
    // The algorithm is read from the object again for each cycle, so one replaced during the run
    // is used from the next cycle on. The call by name lets a subclass supply its own train_step.
    nb::object result = self.attr("train_step")(self.attr("algo"), text(class_name(skill)),
                                                skill.attr("get_name")(), cycles, nb::int_(i));
    nb::kwargs kw;
    kw["name"] = skill.attr("get_name")();
    kw["is_done"] = nb::bool_(truthy(skill.attr("is_done_training")()));
    kw["cycle"] = nb::int_(i);
    kw["cycle_total"] = cycles;
    // The event is sent for a failed cycle too, without a result; the test that aborts the run
    // comes after it.
    if (!result.is_none()) kw["result"] = result;
    nb::object idx = skill.attr("get_scenarios_current_idx")();
    if (!idx.is_none()) kw["scenario_idx"] = idx;
    sink("agent", "skill-training-cycle",
         G("SkillTrainingCycleData")(**kw).attr("model_dump")(nb::arg("exclude_none") = true));
    completed = i + 1;
    if (result.is_none()) {
      g_log.line("warning", "Training cycle could not be completed, aborting training...");
      break;
    }
    // Tested after the cycle's event, so the mastering cycle is reported before the loop ends.
    if (truthy(skill.attr("is_done_training")())) {
      g_log.line("info", prefix(skill) + " has trained for " + std::to_string(i + 1) +
                             " cycles and has mastered every scenario!");
      self.attr("is_running") = false;
      break;
    }
  }
  double end = now();
  // The time runs from before the first cycle to the end of the loop and leaves out building and
  // exporting. A missing cycle count is passed as 0 because the summary refuses a value that is
  // not an integer.
  self.attr("_emit_training_summary")(skill.attr("get_name")(), text(class_name(skill)), nb::int_(completed),
                                      cycles.is_none() ? nb::object(nb::int_(0)) : cycles,
                                      nb::float_(end - start));
  // A skill is marked done only by mastering its scenarios: a run that was
  // aborted, stopped or ran out of cycles leaves the flag as it is.
  if (!truthy(skill.attr("is_done_training")()))
    g_log.line("warning", prefix(skill) + "[WARNING] has trained for " + py_str(cycles) +
                              " cycles but has not mastered every scenario!");
  self.attr("_emit_algo_teardown_telemetry")();
  // A stop adds this message but does not return, so a stopped run is exported like a finished
  // one.
  if (truthy(self.attr("stop_signal"))) {
    self.attr("is_running") = false;
    g_log.line("warning", prefix(skill) + " training for '" + skill_name_of(skill) + "' was stopped");
  }
  self.attr("is_running") = false;
  self.attr("export")();
}

// ----------------------------------------------------- checkpoint export ---

void export_algo(nb::handle self) {
  // Without an algorithm there is nothing to save, so the call ends quietly and leaves the skill's
  // location unchanged.
  nb::object algo = self.attr("algo");
  if (algo.is_none()) return;
  nb::object skill = self.attr("skill");
  // Coordinated skills keep their location as it is; other skills are moved to a folder of their
  // own below, so that checkpoints sharing a root stay apart.
  bool coordinated =
      isinstance(skill, nb::make_tuple(G("SkillCoordinatedSet"), G("SkillCoordinatedPopulation")));
  if (!coordinated) {
    std::string name = skill_name_of(skill);
    std::string location = checkpoint_location(skill);
    std::string folder = vexor_trainer::skill_folder(location, name);
    if (folder != location) {
      // The root may be a shared /tmp location: used only when private.
      vexor::private_dir::ensure_private_root(location);
      // Recorded on the skill, so the location read next, and later readers of it, get the skill's
      // folder.
      skill.attr("set_checkpoint_uri")(text(folder));
    }
  }
  // Read again because the step above may have changed it. The target is put through the
  // private-folder check as well, which also covers coordinated skills, for which the first check
  // is skipped.
  std::string target = checkpoint_location(skill);
  vexor::private_dir::ensure_private_root(target);
  nb::object saved = algo.attr("save")(nb::arg("checkpoint_dir") = text(target));
  // Logs the path the save reported, not the one that was asked for.
  g_log.line("info", "Saving skill '" + skill_name_of(skill) + "' checkpoint to '" +
                         py_str(saved.attr("checkpoint").attr("path")) + "'");
}

}  // namespace

void add_training_functions(nb::module_& m) {
  def_function(m, "_should_restore_from_checkpoint", &should_restore_from_checkpoint,
               nb::arg("checkpoint_uri"));
  def_function(m, "process_not_provided_values", &process_not_provided_values, nb::arg("cfg"));
}

// train and export_algo call their steps by these Python names, so the names are part of the
// contract with subclasses. The 1000 cycles given as default here apply when the skill sets no
// count.
void add_training_methods(PyClass& cls) {
  cls.def("train_step", &train_step, nb::arg("algo"), nb::arg("skill_type"), nb::arg("skill_name"),
          nb::arg("cycle_total"), nb::arg("cycle_curr"))
      .def("train", &train, nb::arg("training_cycles") = nb::int_(1000))
      .def("export_algo", &export_algo)
      .def(
          "process_not_provided_values",
          [](nb::handle, nb::handle cfg) {
            return not_provided(cfg, {"train_batch_size", "replay_buffer_size", "grad_clip", "grad_clip_by",
                                      "learning_rate", "gamma"});
          },
          nb::arg("cfg"));
}

void document_training(nb::handle tutor) {
  // Attaches the texts one at a time to the finished class by method name, so a method renamed
  // above needs its name changed here too.
  auto doc = [&](const char* name, const char* text) { vexor::bind::document(tutor, {{name, text}}); };
  doc("train",
      "Train the skill: build the algorithm (init), then run up to `training_cycles` cycles (the skill's "
      "own\n"
      "learning.training_cycles when set) until a stop, a failed cycle or mastery; report the summary and\n"
      "teardown, then export. Any exception leaves at once.");
  doc("train_step",
      "One training cycle: Algorithm.train() with up to MAX_RETRIES attempts; returns the cleaned\n"
      "result, {} when a stop was requested, or None when every attempt failed.");
  doc("export_algo", "Save the algorithm checkpoint under the skill checkpoint location (a private folder).");
}

}  // namespace tutor_core
