// The tutor of a plain skill or a selector: one PPO policy trained with
// RLlib against the "zantrel" environment, restored from the skill's
// checkpoint when one is recorded, and exported as an algorithm checkpoint
// and an ONNX policy next to it.
#include <string>

#include "checkpoint_location.hpp"
#include "env_client_settings.hpp"
#include "skill_prefix.hpp"
#include "vexor/bind/args.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/telemetry.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

// Every string handed to G(...) below has to be an attribute that NB_MODULE at the end of the file
// sets on the module. A name left out there does not stop the import; it fails only when the code
// that asks for it runs.
Globals G;
constexpr const char* kModule = "vexor_train.trainer.skill_tutor";
ModuleLogger g_log(kModule);
// Used only when deterministic training is asked for and no seed is given. An explicit seed takes
// precedence over it.
constexpr long long kDeterministicSeed = 1706;

using vexor_trainer::class_name;
using vexor_trainer::prefix;
// The category is fixed here, so the callers pass only the event and its data.
void sink(const char* sub, nb::handle data) {
  emit_telemetry_to(G("telemetry_historian"), "skill-tutor", sub, data);
}

// -- construction

void construct(nb::handle self, nb::handle agent, nb::handle skill, nb::handle config) {
  // The binding replaces the base's __init__, so the base is called by hand. Without it skill,
  // config, trainer_config and algo, which the methods below read from self, would not exist.
  G("SkillTutorCore").attr("__init__")(self, agent, skill, config);
}

// -- algorithm assembly

nb::object refreshed(nb::handle self, nb::handle record) {
  // The copy has to come first: process_not_provided_values writes into the object it gets. A
  // grad_clip of None becomes NotProvided in the copy, while the skill's own options keep their
  // None.
  return self.attr("process_not_provided_values")(record.attr("model_copy")(nb::arg("deep") = true));
}

// Fills one PPOConfig step by step and builds the algorithm from it. Resources and learning are
// read again from the skill, so changes made to them after construction still count; the layer
// sizes come from the copy that the constructor took.
nb::object assemble(nb::handle self) {
  nb::object skill = self.attr("skill");
  nb::object config = self.attr("config");
  nb::object skill_config = skill.attr("skill_config");
  config.attr("resources") = refreshed(self, skill_config.attr("resources"));
  config.attr("learning") = refreshed(self, skill_config.attr("learning"));
  nb::object resources = config.attr("resources"), learning = config.attr("learning");

  nb::object trainer = self.attr("trainer_config");
  nb::object flags = trainer.attr("flags");
  nb::object seed = flags.attr("seed");
  // With the flag set and no seed, the run gets 1706. With a seed of 7 it gets 7, whether the flag
  // is set or not. With neither, the seed stays None and RLlib is given none.
  if (truthy(flags.attr("deterministic_training")) && seed.is_none()) seed = nb::int_(kDeterministicSeed);

  nb::object fc_layers = config.attr("model").attr("fc_layers");
  // The layer sizes go out in two dictionaries: this one for training(), the other for the module
  // spec. Keep both in step, since each is handed to RLlib on its own.
  nb::dict model;
  model["_disable_preprocessor_api"] = true;
  model["fcnet_hiddens"] = fc_layers;
  nb::dict module_model;
  module_model["fcnet_hiddens"] = fc_layers;

  nb::object fragment = resources.attr("rollout_fragment_length");
  // None, 0 and NotProvided all end as "auto", with which RLlib works the fragment out from the
  // train batch size and the numbers of workers and environments. NotProvided needs its own test
  // because it is a marker object and not a falsy value.
  if (!truthy(fragment) || fragment.is(late("ray.rllib.algorithms.algorithm_config", "NotProvided")))
    fragment = nb::str("auto");

  // algo_class makes build() create VexorPPO in place of RLlib's stock PPO, while the defaults are
  // still those of PPOConfig.
  nb::object settings = G("PPOConfig")(nb::arg("algo_class") = G("VexorPPO"));
  // The new API stack is what makes RLlib use the module spec and the learner workers set below.
  // With the preprocessor API off, observations are not flattened before they reach the module.
  settings = settings.attr("experimental")(nb::arg("_disable_preprocessor_api") = true,
                                           nb::arg("_enable_new_api_stack") = true);
  // The pinned RLlib has no sample time-out for rollouts (only one for
  // evaluation), so the skill's sample_timeout_s has no setting to go to.
  settings = settings.attr("rollouts")(nb::arg("num_rollout_workers") = resources.attr("workers"),
                                       nb::arg("num_envs_per_worker") = resources.attr("envs_per_worker"),
                                       nb::arg("remote_worker_envs") = resources.attr("remote_worker_envs"),
                                       nb::arg("rollout_fragment_length") = fragment);
  // The driver needs no GPU: learners and rollout workers get theirs through
  // their own settings.
  settings = settings.attr("resources")(
      nb::arg("num_learner_workers") = resources.attr("learner_workers"), nb::arg("num_gpus") = 0,
      nb::arg("num_gpus_per_learner_worker") = resources.attr("num_gpus_per_learner_worker"),
      nb::arg("num_gpus_per_worker") = resources.attr("num_gpus_per_worker"),
      nb::arg("num_cpus_per_worker") = resources.attr("num_cpus_per_worker"),
      nb::arg("num_cpus_per_learner_worker") = resources.attr("num_cpus_per_learner_worker"));
  // A value that refreshed() turned into NotProvided leaves RLlib's default in place here. Passing
  // None would count as a setting of its own: a grad_clip of None, for example, means no clipping.
  settings = settings.attr("training")(nb::arg("gamma") = learning.attr("gamma"),
                                       nb::arg("train_batch_size") = learning.attr("train_batch_size"),
                                       nb::arg("grad_clip") = learning.attr("grad_clip"),
                                       nb::arg("grad_clip_by") = learning.attr("grad_clip_by"),
                                       nb::arg("model") = model);
  // One module class and one set of layer sizes serve the single policy of this tutor; the class
  // gets the sizes through model_config_dict.
  settings = settings.attr("rl_module")(
      nb::arg("rl_module_spec") = G("SingleAgentRLModuleSpec")(nb::arg("module_class") = G("TorchActionMask"),
                                                               nb::arg("model_config_dict") = module_model));

  // The environment goes in by name, so RLlib has to be able to resolve "zantrel" when it builds.
  // The curriculum callback is bound to this tutor and decides which scenario an environment plays
  // next.
  settings = settings.attr("environment")(
      nb::arg("env") = "zantrel", nb::arg("env_config") = vexor_trainer::env_config_of(self, G("settings")),
      nb::arg("env_task_fn") = self.attr("curriculum_fn_callback"));
  settings = settings.attr("framework")("torch");
  settings = settings.attr("callbacks")(G("VexorCallbacks"));
  // The test is for None and not for truth, so a seed of 0 is passed on as well.
  if (!seed.is_none()) settings = settings.attr("debugging")(nb::arg("seed") = seed);
  // From here on there are live workers to stop, which is why init() guards what follows this
  // call.
  return settings.attr("build")();
}

// -- the restore decision

// A folder that RLlib's Algorithm.save wrote (it leaves its metadata file).
bool holds_checkpoint(const std::string& folder) {
  // The marker tells a checkpoint from a folder that merely exists, such as one with only an ONNX
  // file in it. A folder that does not exist gives false too.
  std::string marker = folder + "/rllib_checkpoint.json";
  return truthy(G("os").attr("path").attr("isfile")(nb::str(marker.c_str(), marker.size())));
}

// Decides whether training goes on from a saved state, and reports the decision. It ends in one of
// four ways: no location to restore from, a missing folder, a failed restore or a completed one.
// None of the four stops the run; the first three train the algorithm as it was built.
void restore_decision(nb::handle self, nb::handle algo) {
  nb::object skill = self.attr("skill");
  nb::object location = skill.attr("get_checkpoint_uri")();
  bool named = truthy(location);
  // Without a location, the empty value itself is recorded in place of a true or false, so the
  // record shows that nothing was looked up.
  nb::object exists = named ? nb::object(nb::bool_(truthy(G("os").attr("path").attr("exists")(location))))
                            : nb::object(location);
  nb::object contents = nb::none();
  // Only a confirmed path is listed. It may still be a plain file or unreadable, and then the
  // record carries "error listing" and the decision goes on.
  if (exists.is(Py_True)) {
    guarded([&] { contents = G("os").attr("listdir")(location); },
            [&](const std::string&) { contents = nb::str("error listing"); });
  }
  nb::dict check;
  check["skill_name"] = skill.attr("get_name")();
  check["skill_type"] = nb::str(class_name(skill).c_str());
  check["checkpoint_uri"] = location;
  check["checkpoint_uri_truthy"] = named && is_text(location);
  check["checkpoint_dir_exists"] = exists;
  check["checkpoint_contents"] = contents;
  // Sent before any of the early returns, so each decision leaves this record, whatever follows.
  sink("checkpoint-check", check);

  // The core's check also turns down the default location, so a folder there is not restored even
  // when it exists and holds files.
  bool wanted = named && truthy(G("_should_restore_from_checkpoint")(location));
  if (!wanted) {
    nb::dict none;
    none["skill_name"] = skill.attr("get_name")();
    none["starting_from_scratch"] = true;
    sink("checkpoint-none", none);
    return;
  }
  std::string looked_in = py_str(location), name = py_str(skill.attr("get_name")());
  std::string folder = vexor_trainer::skill_folder(looked_in, name);
  // A location that was set on purpose but is gone gets a warning, unlike the case above, where
  // starting from scratch is the expected course.
  if (!truthy(exists)) {
    g_log.line("warning",
               prefix(skill) +
                   " Skill checkpoint exists, but directory does not exist. Starting from scratch." +
                   vexor_trainer::restore_note(looked_in, folder, name));
    nb::dict missing;
    missing["skill_name"] = skill.attr("get_name")();
    missing["checkpoint_uri"] = location;
    sink("checkpoint-dir-missing", missing);
    return;
  }
  // The save goes to the skill's own folder below the location: a location
  // that holds no checkpoint of its own but has one in that folder (an
  // earlier run's save) is restored from the folder.
  nb::object source = location;
  // The location itself comes first: if both it and the skill's folder hold a marker, the location
  // is used. If neither does, the location is still tried, and a failure is handled below.
  if (folder != looked_in && !holds_checkpoint(looked_in) && holds_checkpoint(folder))
    source = nb::str(folder.c_str(), folder.size());
  g_log.line("info", "Checkpoint exists " + py_str(source));
  g_log.line("info", prefix(skill) + " Found checkpoint, continuing training...");
  // Only the restore itself is guarded: once it has completed the weights
  // are restored, whatever the announcement of it does.
  bool restored = guarded(
      [&] {
        // Loads into the algorithm that was just built, so its workers and settings have to exist
        // before this call.
        algo.attr("restore")(source);
        return true;
      },
      [&](const std::string& text) {
        g_log.line("warning", prefix(skill) + " Could not restore checkpoint. Starting from scratch." +
                                  vexor_trainer::restore_note(py_str(source), folder, name));
        nb::dict failed;
        failed["skill_name"] = skill.attr("get_name")();
        // The record names the location as it was configured, while the warning above names the
        // folder that was really tried; the two can differ.
        failed["checkpoint_uri"] = location;
        failed["error"] = nb::str(text.c_str(), text.size());
        sink("checkpoint-restore-failed", failed);
        return false;
      });
  // init() still returns the algorithm after a failed restore, and training goes ahead with it.
  if (!restored) return;
  nb::dict done;
  done["skill_name"] = skill.attr("get_name")();
  done["checkpoint_uri"] = location;
  done["restored"] = true;
  sink("checkpoint-restored", done);
}

nb::object init(nb::handle self) {
  nb::object algo = assemble(self);
  // Once built, the algorithm owns rollout workers and a learner: a failure
  // from here on stops it before the error goes on, so nothing is left running.
  try {
    // Has to run before the restore: the record's initial weight fingerprint then belongs to the
    // freshly built network and can be told from restored weights.
    self.attr("_emit_algo_init_telemetry")(algo);
    restore_decision(self, algo);
  } catch (...) {
    // A failure to stop is only logged, so that the rethrow below passes on the error that caused
    // it.
    guarded(
        [&] { algo.attr("stop")(); },
        [&](const std::string& text) { g_log.line("warning", "Stopping the algorithm failed: " + text); });
    throw;
  }
  return algo;
}

// -- the per-cycle report

nb::object rounded(nb::handle value) { return nb::module_::import_("builtins").attr("round")(value, 3); }
// Python's format puts back the zeros that rounding drops: 1.5 with ".3f" prints as 1.500, which
// keeps the columns of the report alike.
std::string fixed(nb::handle value, const char* spec) {
  return py_str(nb::module_::import_("builtins").attr("format")(value, spec));
}

// Fills the hook that the core's _print_reward calls after each finished training step. The
// arguments are checked before anything is logged, so a wrong type raises and leaves no
// half-written report.
void print_reward_skill(nb::handle, nb::handle results, nb::handle skill_type, nb::handle skill_name,
                        nb::handle cycle_total, nb::handle cycle_curr, nb::handle time_taken) {
  text_arg(skill_type, "skill_type");
  text_arg(skill_name, "skill_name");
  nb::object total = int_value(cycle_total, "cycle_total", Numbers::any);
  nb::object current = int_value(cycle_curr, "cycle_curr", Numbers::any);
  nb::object seconds = real_value(time_taken, "time_taken", Numbers::any, "float");
  // Cycles count from 0 inside and from 1 in the log: current 0 of 10 reads 1/10.
  std::string cycle = py_str(add(current, nb::int_(1))) + "/" + py_str(total);

  nb::object rewards = get(get(results, "hist_stats", nb::dict()), "episode_reward", nb::list());
  if (nb::len(rewards) < 2) {
    g_log.line("info", "[" + py_str(skill_type) + "][" + py_str(skill_name) + "] No episode results for (" +
                           cycle + "). No episodes terminated in this training cycle");
    return;
  }
  nb::object zero = nb::int_(0);
  // A figure missing from the results counts as 0, so the line can still be formatted.
  nb::object mean = rounded(get(results, "episode_reward_mean", zero));
  nb::object max = rounded(get(results, "episode_reward_max", zero));
  nb::object min = rounded(get(results, "episode_reward_min", zero));
  nb::object episodes = rounded(get(results, "episodes_this_iter", zero));
  nb::object length = rounded(get(results, "episode_len_mean", zero));
  std::string success;
  for (nb::handle rate : get(results, "env_success_rates", nb::list())) {
    // Rates of 50.0 and 66.6667 come out as "50.0 66.667"; an empty list leaves the field blank.
    if (!success.empty()) success += " ";
    success += py_str(rounded(rate));
  }
  g_log.line("info", "[" + py_str(skill_name) + "][" + py_str(skill_type) + "] Training (" + cycle +
                         "): Δt: " + fixed(seconds, ".2f") + "s | Reward Mean: " + fixed(mean, ".3f") +
                         " | Max: " + fixed(max, ".3f") + " | Min: " + fixed(min, ".3f") +
                         " | Episode Count: " + py_str(episodes) + " | Length Mean: " + fixed(length, ".2f") +
                         " | Success Rate: " + success);
  // Once per run, beside the first line: the success figures are a running
  // count kept by each environment, not the share of this cycle's episodes.
  if (current.equal(nb::int_(0)))
    g_log.line("info",
               "[" + py_str(skill_name) + "][" + py_str(skill_type) +
                   "] Success Rate: one figure per rollout worker (none when the driver samples), each the "
                   "percentage (0-100) of the episodes its environment began since the run started that met "
                   "the skill's success criteria; a running figure over every cycle so far (early, untrained "
                   "episodes included), not this cycle's alone.");
}

// -- export

void export_to_onnx(nb::handle self) {
  nb::object skill = self.attr("skill");
  // The exporter writes under the skill's location.
  vexor_trainer::checkpoint_location(skill, "exporting the policy");
  // Needs the algorithm in self.algo, so this method works only once train() has stored what
  // init() returned.
  nb::object policy = self.attr("algo").attr("get_policy")();
  G("async_util")
      .attr("async_to_sync")(G("export_policy_and_skill_to_onnx"))(policy, skill, self.attr("agent"));
  // The location is read from the skill at this point and not kept from an earlier step, because
  // export_algo may have moved it to the skill's own folder.
  std::string location = py_str(skill.attr("get_checkpoint_uri")());
  // This path has to match the one the exporter writes to. If either side changes its naming, the
  // read below fails.
  std::string path = location + "/" + py_str(skill.attr("get_name")()) + ".onnx";
  nb::str onnx_path(path.c_str(), path.size());
  // The export hands back nothing: the announced hash is that of the written file.
  nb::object bytes = G("pathlib").attr("Path")(onnx_path).attr("read_bytes")();
  nb::object digest = G("hashlib").attr("sha256")(bytes).attr("hexdigest")();
  self.attr("_emit_onnx_export_telemetry")(skill.attr("get_name")(), onnx_path, digest);
  g_log.line("debug", "Exported ONNX model to " + location);
}

// The order matters: export_algo may append the skill's name to the checkpoint location, and the
// ONNX file is then written to that new place. The other way round, the two would end up in
// different folders.
void export_(nb::handle self) {
  G("SkillTutorCore").attr("export_algo")(self);
  self.attr("export_to_onnx")();
}

}  // namespace

NB_MODULE(skill_tutor, m) {
  m.doc() = "The tutor of a plain skill or a selector: one PPO policy, exported as checkpoint and ONNX.";
  G.bind(m);
  m.attr("os") = import("os");
  m.attr("hashlib") = import("hashlib");
  m.attr("pathlib") = import("pathlib");
  m.attr("np") = import("numpy");
  m.attr("Agent") = import("vexor_core.agent.agent").attr("Agent");
  m.attr("Skill") = import("vexor_core.agent.skill.skill").attr("Skill");
  m.attr("settings") = import("vexor_core.settings");
  m.attr("telemetry_historian") =
      import("vexor_core.singletons.telemetry_historian").attr("telemetry_historian");
  m.attr("async_util") = import("vexor_core.utils.async_util");
  m.attr("TrainerConfig") = import("vexor_core.config.trainer_config").attr("TrainerConfig");
  m.attr("logger_util") = import("vexor_core.utils.logger");
  m.attr("TorchActionMask") = import("vexor_train.model.skill_net").attr("TorchActionMask");
  nb::module_ core = import("vexor_train.trainer.skill_tutor_core");
  // The base class has to be loaded before the class is declared below, which takes it from this
  // attribute.
  m.attr("SkillTutorCore") = core.attr("SkillTutorCore");
  m.attr("_should_restore_from_checkpoint") = core.attr("_should_restore_from_checkpoint");
  m.attr("VexorCallbacks") = import("vexor_train.trainer.training_hooks").attr("VexorCallbacks");
  m.attr("VexorPPO") = import("vexor_train.trainer.vexor_ppo").attr("VexorPPO");
  m.attr("export_policy_and_skill_to_onnx") =
      import("vexor_train.utils.onnx_aide").attr("export_policy_and_skill_to_onnx");
  m.attr("Algorithm") = import("ray.rllib.algorithms.algorithm").attr("Algorithm");
  m.attr("PPOConfig") = import("ray.rllib.algorithms.ppo.ppo").attr("PPOConfig");
  m.attr("SingleAgentRLModuleSpec") =
      import("ray.rllib.core.rl_module.rl_module").attr("SingleAgentRLModuleSpec");
  g_log.bind(m);

  // Only the methods that differ are defined here. The training loop, the telemetry and the
  // checkpoint save come from SkillTutorCore, which calls init, _print_reward_skill and export
  // through self and so reaches these versions.
  PyClass cls(m, "SkillTutor", {m.attr("SkillTutorCore")});
  cls.doc("Trains one PPO policy for a plain skill or a selector and exports it.")
      .def("__init__", &construct, nb::arg("agent"), nb::arg("skill"), nb::arg("config"))
      .def("init", &init)
      .def("_print_reward_skill", &print_reward_skill, nb::arg("train_results"), nb::arg("skill_type"),
           nb::arg("skill_name"), nb::arg("cycle_total"), nb::arg("cycle_curr"), nb::arg("time_taken"))
      .def("export", &export_)
      .def("export_to_onnx", &export_to_onnx);
  nb::object tutor = cls.finish();
  vexor::bind::document(
      tutor, {{"init", "Build the PPO algorithm and restore the skill's checkpoint when one is recorded."}});
  vexor::bind::document(tutor,
                        {{"export", "Save the algorithm checkpoint, then the ONNX policy beside it."}});
  vexor::bind::document(m.attr("SkillTutor"),
                        {{"export_to_onnx", "Write the ONNX policy into the skill's checkpoint location."}});
}
