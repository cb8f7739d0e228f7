// What the coordinated tutors (a coordinated set, a coordinated population)
// share: the multi-agent PPO assembly with one policy per child, the export
// of the algorithm checkpoint and of one ONNX model per child policy, and
// the per-cycle reward lines. Each tutor module includes this header once and
// fills in a Kind.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>

#include "checkpoint_location.hpp"
#include "env_client_settings.hpp"
#include "skill_prefix.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"

namespace coordinated {

namespace nb = nanobind;
using namespace vexor::bind;

// Builds a Python tutor class that trains several child skills as policies of one PPO algorithm.
// define fills the module with the names that G looks up and records a Kind, whose population flag
// then selects how children are named, mapped and reported. In use, init comes first: it copies
// the skill's settings, assembles and builds the algorithm and tries to restore a checkpoint. The
// ONNX export then takes each child's policy out of the algorithm held by the tutor.
struct Kind {
  ModuleLogger log;  // under the module's name
  bool population;
};

inline Globals G;
// Only the address of the caller's Kind is kept, so that object must live as long as a tutor's
// methods can run. There is one pointer for the whole module, and a second call of define would
// change the kind for classes already built.
inline const Kind* g_kind = nullptr;

inline nb::object core(const char* name) { return late("vexor_train.trainer.skill_tutor_core", name); }

using vexor_trainer::class_name;
using vexor_trainer::prefix;
inline const ModuleLogger& log() { return g_kind->log; }

// The callbacks class handed to RLlib: the training hooks' VexorCallbacks,
// or RLlib's own default callbacks while that module is not installed.
inline nb::object callbacks_class() {
  // Only an ImportError leads to RLlib's default callbacks. Another error raised while the hooks
  // load is passed on, so that training does not quietly go on without them.
  try {
    return import("vexor_train.trainer.training_hooks").attr("VexorCallbacks");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return late("ray.rllib.algorithms.callbacks", "DefaultCallbacks");
  }
}

// A coordinated skill is saved at its location as it stands: the folder the
// restore looked in is the one its checkpoint is saved in.
inline std::string saved_in(nb::handle skill) {
  // Passing the location as both folders makes restore_note choose its shorter form, which names a
  // single folder.
  std::string location = py_str(skill.attr("get_checkpoint_uri")());
  return vexor_trainer::restore_note(location, location, py_str(skill.attr("get_name")()));
}

inline nb::object init(nb::handle self) {
  nb::object skill = self.attr("skill");
  nb::object config = self.attr("config");
  nb::object normalise = core("process_not_provided_values");
  nb::object skill_config = skill.attr("skill_config");
  // Deep copies, so that normalising the values and later changes to the tutor's config do not
  // reach the skill's own configuration.
  config.attr("resources") =
      normalise(skill_config.attr("resources").attr("model_copy")(nb::arg("deep") = true));
  config.attr("learning") =
      normalise(skill_config.attr("learning").attr("model_copy")(nb::arg("deep") = true));
  nb::object resources = config.attr("resources"), learning = config.attr("learning");

  nb::dict policies;
  long long total_skills = 0;
  for (nb::handle child : skill.attr("get_skills")()) {
    if (g_kind->population) total_skills += as_int(child.attr("get_amount")());
    nb::object name = child.attr("get_name")();
    // Policies are keyed by name, so two children with the same name share one policy.
    if (!policies.contains(name)) policies[name] = G("PolicySpec")();
  }
  nb::list to_train;
  for (nb::handle key : policies.keys()) to_train.append(key);
  // Stored on the tutor before the build, because a population's policy_map_fn reads the list from
  // there when RLlib asks it for a policy.
  if (g_kind->population) self.attr("policies_to_train") = to_train;

  // The train batch is split over the learners; with no learner workers
  // the one local learner takes all of it.
  nb::object learner_workers = resources.attr("learner_workers");
  nb::object num_learners = nb::int_(1);
  if (!learner_workers.is_none() && gt(learner_workers, nb::int_(0))) num_learners = learner_workers;

  nb::object trainer = self.attr("trainer_config");
  nb::object seed = trainer.attr("flags").attr("seed");
  // The fixed seed is used only when deterministic training is on and no seed was given. The test
  // is for None, so a seed of 0 is kept here and is also passed to RLlib further down.
  if (truthy(trainer.attr("flags").attr("deterministic_training")) && seed.is_none()) seed = nb::int_(1706);

  // The same layer list goes to RLlib twice, in the training settings and in the module
  // specification, so the two cannot disagree.
  nb::list fc = as_list(config.attr("model").attr("fc_layers"));
  nb::dict model;
  model["_disable_preprocessor_api"] = true;
  model["fcnet_hiddens"] = fc;
  nb::dict module_model;
  module_model["fcnet_hiddens"] = fc;
  module_model["_disable_preprocessor_api"] = true;

  nb::object not_provided = core("NotProvided");
  // None, a value not provided and the integer 0 all become auto, which leaves the length to
  // RLlib; 200 stays 200. The type is tested before the comparison, so that only an integer is
  // compared with 0.
  nb::object fragment = resources.attr("rollout_fragment_length");
  if (fragment.is_none() || fragment.is(not_provided) ||
      (nb::isinstance<nb::int_>(fragment) && eq(fragment, nb::int_(0))))
    fragment = nb::str("auto");

  // Each builder call below is assigned back to settings, so the next one continues from what it
  // returned. The algorithm itself comes into being only with build.
  nb::object settings = G("VexorPPOConfig")();
  // RLlib 2.10 has no sample time-out for rollouts: the skill's
  // sample_timeout_s (scaled by the number of policies or agents) has no
  // builder setting to go to.
  settings = settings.attr("rollouts")(nb::arg("num_rollout_workers") = resources.attr("workers"),
                                       nb::arg("num_envs_per_worker") = resources.attr("envs_per_worker"),
                                       nb::arg("remote_worker_envs") = resources.attr("remote_worker_envs"),
                                       nb::arg("rollout_fragment_length") = fragment);
  // The RL module specification given below belongs to RLlib's new API stack, so that stack has to
  // be switched on.
  settings = settings.attr("experimental")(nb::arg("_disable_preprocessor_api") = true,
                                           nb::arg("_enable_new_api_stack") = true);
  // The driver needs no GPU: GPUs go to the learners and rollout workers
  // through their own settings.
  settings = settings.attr("resources")(
      nb::arg("num_learner_workers") = learner_workers, nb::arg("num_gpus") = 0,
      nb::arg("num_gpus_per_learner_worker") = resources.attr("num_gpus_per_learner_worker"),
      nb::arg("num_gpus_per_worker") = resources.attr("num_gpus_per_worker"),
      nb::arg("num_cpus_per_worker") = resources.attr("num_cpus_per_worker"),
      nb::arg("num_cpus_per_learner_worker") = resources.attr("num_cpus_per_learner_worker"));

  // Collected as keyword arguments so that the batch size can be left out altogether: when the
  // skill gives none, RLlib's own default stays in force.
  nb::kwargs training;
  nb::object batch = learning.attr("train_batch_size");
  if (!batch.is(not_provided)) {
    // The quotient is cut to a whole number: 4000 over 3 learners gives 1333 each, 3999 together.
    // With a batch of 100, 2 learners and a minibatch setting of 128, the batch per learner and
    // the minibatch both become 50.
    nb::object per_learner = py_int(py_float(batch) / py_float(num_learners));
    training["train_batch_size_per_learner"] = per_learner;
    // PPO's minibatch may not exceed the batch it is cut from: a small
    // per-learner batch is trained as one minibatch.
    if (lt(per_learner, settings.attr("sgd_minibatch_size"))) training["sgd_minibatch_size"] = per_learner;
  }
  training["gamma"] = learning.attr("gamma");
  training["grad_clip"] = learning.attr("grad_clip");
  training["grad_clip_by"] = learning.attr("grad_clip_by");
  training["model"] = model;
  settings = settings.attr("training")(**training);
  settings = settings.attr("multi_agent")(
      nb::arg("policies") = policies,
      nb::arg("policies_to_train") =
          g_kind->population ? nb::object(self.attr("policies_to_train")) : nb::object(to_train),
      nb::arg("policy_mapping_fn") = self.attr("policy_map_fn"));
  // A single specification is enough for all children: RLlib applies it to each policy of the
  // multi-agent module, so they share the architecture but not the weights.
  nb::object module_spec = G("SingleAgentRLModuleSpec")(nb::arg("module_class") = G("TorchActionMask"),
                                                        nb::arg("model_config_dict") = module_model);
  settings = settings.attr("rl_module")(
      nb::arg("rl_module_spec") = G("MultiAgentRLModuleSpec")(nb::arg("module_specs") = module_spec));

  // The environment is given by its registered name, which RLlib must be able to resolve by the
  // time build runs.
  settings = settings.attr("environment")(
      nb::arg("env") = "zantrel", nb::arg("env_config") = vexor_trainer::env_config_of(self, G("settings")),
      nb::arg("env_task_fn") = self.attr("curriculum_fn_callback"));
  settings = settings.attr("framework")("torch");
  settings = settings.attr("callbacks")(callbacks_class());
  if (!seed.is_none()) settings = settings.attr("debugging")(nb::arg("seed") = seed);

  // The algorithm has to exist before the restore, which loads saved state into it. A setting that
  // RLlib rejects only at this point therefore stops init before the checkpoint is looked at.
  nb::object algo = settings.attr("build")();
  self.attr("_emit_algo_init_telemetry")(algo);

  // First it is decided whether a restore is wanted for this location, then whether the path
  // exists. A missing path and a failed restore each end in a warning that names the folder, and
  // init still returns the algorithm, so neither stops the training.
  if (truthy(G("_should_restore_from_checkpoint")(skill.attr("get_checkpoint_uri")()))) {
    if (truthy(G("os").attr("path").attr("exists")(skill.attr("get_checkpoint_uri")()))) {
      log().line("info", "Checkpoint exists " + py_str(skill.attr("get_checkpoint_uri")()));
      guarded(
          [&] {
            log().line("info", prefix(skill) + " Found checkpoint, continuing training...");
            algo.attr("restore")(skill.attr("get_checkpoint_uri")());
          },
          [&](const std::string&) {
            log().line("warning", prefix(skill) + " Could not restore checkpoint. Starting from scratch." +
                                      saved_in(skill));
          });
    } else {
      log().line("warning",
                 prefix(skill) +
                     " Skill checkpoint exists, but directory does not exist. Starting from scratch." +
                     saved_in(skill));
    }
  }
  // The algorithm is returned and not stored here, while the ONNX export reads it from the tutor's
  // algo attribute; that attribute has to be set before exporting.
  return algo;
}

inline void export_(nb::handle self) { self.attr("export_algo")(); }

// The exporter leaves a model directly in the child's location, and each one is then moved to a
// folder of its own. For a child arm at /ckpt the file goes from /ckpt/arm.onnx to
// /ckpt/policies/arm/arm.onnx. The children are handled one after the other, so an error leaves
// the earlier ones exported.
inline void export_to_onnx(nb::handle self) {
  nb::object children = self.attr("skill").attr("get_skills")();
  if (!nb::isinstance<nb::list>(children))
    raise_type_error("get_skills() must return a list, not " + kind_name(children));
  // The exporter is a coroutine function and this method is synchronous, so it is wrapped once and
  // then called like a plain function for each child.
  nb::object exporter =
      late("vexor_core.utils.async_util", "async_to_sync")(G("export_policy_and_skill_to_onnx"));
  for (nb::handle child : children) {
    std::string name = py_str(child.attr("get_name")());
    // A child whose location is not text raises here, before folders are made for it.
    std::string location = vexor_trainer::checkpoint_location(child, "exporting its policy");
    nb::object policy = self.attr("algo").attr("get_policy")(nb::arg("policy_id") = child.attr("get_name")());
    std::string written = location + "/" + name + ".onnx";
    std::string folder = location + "/policies/" + name;
    std::string target = folder + "/" + name + ".onnx";
    // A fresh location has neither the child's folder, which the exporter
    // writes into, nor the per-policy folder the model moves to.
    std::filesystem::create_directories(folder);
    nb::object hash = exporter(policy, child, self.attr("agent"));
    // The move needs the exporter to have written exactly this file name. os.replace overwrites a
    // model already at the target, so a repeated export succeeds and leaves the newest one.
    G("os").attr("replace")(nb::str(written.c_str(), written.size()), nb::str(target.c_str(), target.size()));
    self.attr("_emit_onnx_export_telemetry")(nb::str(name.c_str(), name.size()),
                                             nb::str(target.c_str(), target.size()), hash);
  }
}

// Writes one line per child, pairing names and rewards by position: line k takes the k-th name and
// the k-th value of each reward dictionary. It therefore relies on those dictionaries having the
// order of the names.
inline void print_reward_skill(nb::handle self, nb::handle results, nb::handle skill_type, nb::handle,
                               nb::handle cycle_total, nb::handle cycle_curr, nb::handle time_taken) {
  nb::object skill = self.attr("skill");
  nb::list names;
  if (g_kind->population) {
    for (nb::handle population : skill.attr("get_skills")())
      names.append(as_str(population.attr("get_name")()));
  } else {
    for (nb::handle name : skill.attr("get_skill_names")()) names.append(name);
  }
  size_t n = nb::len(names);
  // Stands in for a missing result with one None per name, so the lines still appear and show None
  // instead of the lookup failing.
  nb::list fallback;
  for (size_t i = 0; i < n; ++i) fallback.append(nb::none());
  nb::object len_mean = get(results, "episode_len_mean", fallback);
  nb::object episodes = get(results, "episodes_this_iter", fallback);
  auto values = [&](const char* key) -> nb::list {
    nb::object entry = get(results, key, fallback);
    if (entry.is(fallback)) return fallback;
    return as_list(entry.attr("values")());
  };
  nb::list mins = values("policy_reward_min"), maxs = values("policy_reward_max"),
           means = values("policy_reward_mean");
  // The shortest list sets the number of lines, which keeps the indexing below in range. With 3
  // names and 2 reward values two lines appear, and an empty reward dictionary gives none.
  size_t steps = std::min<size_t>({n, nb::len(means), nb::len(maxs), nb::len(mins)});
  // cycle_curr counts from 0, so the first of 10 cycles is shown as 1/10.
  std::string cycle = py_str(nb::int_(as_int(cycle_curr) + 1)) + "/" + py_str(cycle_total);
  for (size_t k = 0; k < steps; ++k) {
    log().line("info", "[" + py_str(skill_type) + "][" + py_str(names[k]) + "] Training (" + cycle +
                           "): Δt: " + py_str(time_taken) + "s | Reward Mean: " + py_str(means[k]) +
                           " | Max: " + py_str(maxs[k]) + " | Min: " + py_str(mins[k]) +
                           " | Episode Count: " + py_str(episodes) + " | Length Mean: " + py_str(len_mean));
  }
}

// Builds the tutor class on `m`.
inline void define(nb::module_& m, const Kind& kind, const char* class_name_, const char* skill_class_module,
                   const char* skill_class, const char* doc) {
  g_kind = &kind;
  register_core_errors();
  m.attr("os") = import("os");
  m.attr("logger_util") = import("vexor_core.utils.logger");
  nb::module_ core_mod = import("vexor_train.trainer.skill_tutor_core");
  m.attr("SkillTutorCore") = core_mod.attr("SkillTutorCore");
  m.attr("_should_restore_from_checkpoint") = core_mod.attr("_should_restore_from_checkpoint");
  m.attr("VexorPPOConfig") = import("vexor_train.trainer.algorithm_setup").attr("VexorPPOConfig");
  m.attr("TorchActionMask") = import("vexor_train.model.skill_net").attr("TorchActionMask");
  m.attr("export_policy_and_skill_to_onnx") =
      import("vexor_train.utils.onnx_aide").attr("export_policy_and_skill_to_onnx");
  m.attr("Algorithm") = import("ray.rllib.algorithms.algorithm").attr("Algorithm");
  nb::module_ rl_module = import("ray.rllib.core.rl_module.rl_module");
  m.attr("SingleAgentRLModuleSpec") = rl_module.attr("SingleAgentRLModuleSpec");
  m.attr("MultiAgentRLModuleSpec") =
      import("ray.rllib.core.rl_module.marl_module").attr("MultiAgentRLModuleSpec");
  m.attr("PolicySpec") = import("ray.rllib.policy.policy").attr("PolicySpec");
  m.attr("Agent") = import("vexor_core.agent.agent").attr("Agent");
  m.attr("Skill") = import("vexor_core.agent.skill.skill").attr("Skill");
  m.attr(skill_class) = import(skill_class_module).attr(skill_class);
  m.attr("TrainerConfig") = import("vexor_core.config.trainer_config").attr("TrainerConfig");
  m.attr("settings") = import("vexor_core.settings");
  m.attr("async_util") = import("vexor_core.utils.async_util");
  kind.log.bind(m);
  // The methods look up names such as PolicySpec and os through G when they run, so each name they
  // use must be among the attributes set on the module above.
  G.bind(m);

  PyClass cls(m, class_name_, {core_mod.attr("SkillTutorCore")});
  cls.doc(doc)
      .def(
          "__init__",
          [](nb::handle self, nb::handle agent, nb::handle skill, nb::handle config) {
            // The base constructor is called through its class with self passed explicitly. A
            // population then starts with an empty policy list, which stays empty until init fills
            // it.
            G("SkillTutorCore").attr("__init__")(self, agent, skill, config);
            if (g_kind->population) self.attr("policies_to_train") = nb::list();
          },
          nb::arg("agent"), nb::arg("skill"), nb::arg("config"))
      .def("init", &init);
  // Only a population gets its mapping function here; for a coordinated set, init takes
  // policy_map_fn from elsewhere on the tutor.
  if (kind.population) {
    cls.def_sig(
        "policy_map_fn", Sig().arg("self").arg("agent_id").arg("episode").varkw("kwargs"),
        [](nb::handle self, nb::handle agent_id, nb::handle, nb::kwargs) -> nb::object {
          nb::object policies = self.attr("policies_to_train");
          std::string id = py_str(agent_id);
          // The part before the first dash names the policy: walker-3 gives walker. Without a dash
          // find returns npos, and substr then yields the whole ID.
          std::string head = id.substr(0, id.find('-'));
          for (nb::handle entry : policies)
            if (nb::isinstance<nb::str>(entry) && py_str(entry) == head) return nb::borrow(entry);
          // An agent that matches no policy is given the first one. This needs a filled list:
          // before init it is empty and the lookup raises.
          return policies[0];
        },
        nb::arg("agent_id"), nb::arg("episode"), nb::arg("kwargs"));
  }
  cls.def("_print_reward_skill", &print_reward_skill, nb::arg("train_results"), nb::arg("skill_type"),
          nb::arg("skill_name"), nb::arg("cycle_total"), nb::arg("cycle_curr"), nb::arg("time_taken"))
      .def("export", &export_)
      .def("export_to_onnx", &export_to_onnx);
  nb::object tutor = cls.finish();
  vexor::bind::document(
      tutor, {{"export_to_onnx",
               "Write one ONNX model per child policy to <child location>/policies/<name>/<name>.onnx."}});
  vexor::bind::document(tutor, {{"init", "Build the multi-agent PPO algorithm: one policy per child."}});
}

}  // namespace coordinated
