// vexor_train.trainer.skill_tutor_core: the base of every tutor that trains
// one skill of an agent with Ray RLlib.
//
// SkillTutorCore runs the training cycles of Algorithm.train() with retries
// and sample time-out growth, reports the run to the telemetry historian,
// stops on request, on mastery or on a failed cycle, and ends with the
// concrete tutor's export. It also carries what RLlib calls back inside the
// rollout workers (curriculum, policy mapping), probes of the workers, the
// algorithm checkpoint save, the restore decision and sensor-normaliser
// utilities. This file holds the module's names, construction and run state;
// workers.cpp, telemetry.cpp and training.cpp hold the rest.
#include "tutor_core.hpp"
#include "vexor/bind/docs.hpp"

namespace tutor_core {
namespace {

// Sets the run state a tutor starts from. The flags begin false, algo stays None until something
// builds an algorithm, and the reward series starts as a new list for each tutor, so no two tutors
// share one.
void construct(nb::handle self, nb::handle agent, nb::handle skill, nb::handle config) {
  self.attr("skill") = skill;
  self.attr("agent") = agent;
  // The deep copy lets this tutor change its settings, nested ones included, without touching the
  // skill's own skill_config. The skill, the agent and a given trainer config are kept by
  // reference instead.
  self.attr("config") = skill.attr("skill_config").attr("model_copy")(nb::arg("deep") = true);
  self.attr("train_step_running") = false;
  self.attr("trainer_config") = config;
  self.attr("is_running") = false;
  self.attr("stop_signal") = false;
  self.attr("algo") = nb::none();
  self.attr("episode_reward_means") = nb::list();
  // Must come before the env init update, which would otherwise reach into None. With config None,
  // the attribute first holds None, then a fresh TrainerConfig, and that object receives the
  // skill's env init. With a config given, the update goes through the caller's own object.
  if (config.is_none()) self.attr("trainer_config") = G("TrainerConfig")();
  self.attr("trainer_config").attr("env").attr("init").attr("update")(skill.attr("get_env_init")());
}

// Only raises a flag and returns at once; a cycle already under way is not interrupted here.
void stop(nb::handle self) { self.attr("stop_signal") = true; }

// One body serves init, export and export_to_onnx. It takes nothing but self and returns None, so
// calling one of them on the base has no effect until a concrete tutor overrides it.
nb::object noop(nb::handle) { return nb::none(); }

}  // namespace
}  // namespace tutor_core

using namespace tutor_core;

NB_MODULE(skill_tutor_core, m) {
  register_core_errors();
  enable_function_pickling();
  m.doc() = "The base of the framework-pipeline tutors: the training run and what the concrete tutors share.";

  m.attr("hashlib") = import("hashlib");
  m.attr("json") = import("json");
  m.attr("os") = import("os");
  m.attr("time") = import("time");
  m.attr("logger_util") = import("vexor_core.utils.logger");
  // Works like Python's "from module import names": the module is imported once and each listed
  // attribute is set on this module under the same name. A missing module or name raises, which
  // makes the import of this extension fail. The names are bound at import, so a later rebinding
  // in the source module is not seen here.
  auto from = [&](const char* module, std::initializer_list<const char*> names) {
    nb::module_ mod = import(module);
    for (const char* name : names) m.attr(name) = mod.attr(name);
  };
  from("vexor_core.agent.agent", {"Agent"});
  from("vexor_core.agent.sensors.sensor", {"Sensor"});
  from("vexor_core.agent.sensors.normalize_sensor", {"NormalizeSensor"});
  from("vexor_core.agent.skill.skill", {"Skill"});
  from("vexor_core.agent.skill.skill_coordinated.skill_coordinated_population",
       {"SkillCoordinatedPopulation"});
  from("vexor_core.agent.skill.skill_coordinated.skill_coordinated_set", {"SkillCoordinatedSet"});
  from("vexor_core.agent.skill.skill_selector", {"SkillSelector"});
  from("vexor_core.config.skill_options",
       {"SkillSelectorOptions", "SkillDRLOptions", "SkillCoordinatedOptions"});
  // The constructor asks G for TrainerConfig by name when it is given no config, so this name has
  // to stay in the list.
  from("vexor_core.config.trainer_config", {"LearningConfig", "ResourcesConfig", "TrainerConfig"});
  from("vexor_core.singletons.telemetry_historian", {"telemetry_historian"});
  m.attr("np") = import("numpy");
  from("ray.rllib.algorithms.algorithm", {"Algorithm"});
  from("ray.rllib.utils.from_config", {"NotProvided"});
  from("scipy.stats", {"ttest_1samp"});
  from("vexor_train.config", {"SkillTrainingCycleData", "TrainingStartData", "TrainingSummaryData"});
  from("vexor_train.trainer.vexor_ppo", {"compute_weight_fingerprint"});
  g_log.bind(m);
  m.attr("VERY_NEGATIVE_REWARD") = -1000;
  // Publishes the value of the C++ constant; assigning to the attribute from Python does not
  // change kMaxRetries.
  m.attr("MAX_RETRIES") = kMaxRetries;
  m.attr("DEFAULT_CHECKPOINT_URI") = "/tmp/vexor";
  G.bind(m);

  add_worker_functions(m);
  add_training_functions(m);

  // The class is assembled in steps: cls gathers the methods defined here and those the other add
  // functions contribute, and finish() then turns them into the Python class.
  PyClass cls(m, "SkillTutorCore");
  // The config argument has no default, so a caller who wants the standard trainer settings must
  // pass None explicitly.
  cls.doc("Base of the tutors that train one skill of an agent with Ray RLlib.")
      .def("__init__", &construct, nb::arg("agent"), nb::arg("skill"), nb::arg("config"))
      .def("stop", &stop)
      .def("init", &noop)
      .def("export", &noop)
      .def("export_to_onnx", &noop);
  add_worker_methods(cls);
  add_telemetry_methods(cls);
  add_training_methods(cls);
  // Every method has to be added before this call, and the documentation steps below need the
  // finished class.
  nb::object tutor = cls.finish();
  document_training(tutor);
  vexor::bind::document(
      tutor, {{"stop", "Request the end of the training run; the run notices it before its next cycle."}});
  vexor::bind::document(
      tutor, {{"process_reward_mean",
               "Add a mean reward to the reward series; warn when it is very negative or stalled."}});
  // The same name exists on the module and on the class, and each carries its own docstring, so a
  // change of wording here belongs in the class entry below as well.
  vexor::bind::document(m, {{"process_not_provided_values",
                             "The configuration with RLlib's NotProvided markers of its "
                             "settings dropped."}});
  // Fetches the class back from the module by name, which works only once finish() has run. The
  // keys must match the method names registered above, so renaming a method means renaming its
  // entry too.
  vexor::bind::document(
      m.attr("SkillTutorCore"),
      {{"init", "Build the RLlib algorithm (the concrete tutor's); the base builds nothing."},
       {"export", "Export the trained result (the concrete tutor's); the base does nothing."},
       {"export_to_onnx", "Write the ONNX policy (the concrete tutor's); the base does nothing."},
       {"curriculum_fn_callback",
        "RLlib's task function: move an environment on once it masters its "
        "scenario; returns its task."},
       {"get_skill_from_env", "The skill object of a training environment."},
       {"get_env_success_rate_from_env", "The success rate a training environment reports."},
       {"get_sensors_from_env", "The sensors of a training environment's skill."},
       {"get_success_rate_from_env", "The success rate of a training environment."},
       {"get_success_rate_from_worker", "The success rates of a rollout worker's environments."},
       {"get_success_rate_from_algo", "The success rates of every rollout worker of the algorithm."},
       {"get_skill_from_worker", "The skill of a rollout worker's first environment."},
       {"get_skill_from_workers", "The skill as the algorithm's rollout workers hold it."},
       {"get_sensors_from_worker", "The sensors of a rollout worker's environments."},
       {"get_sensors_from_workers", "The sensors of every rollout worker of the algorithm."},
       {"update_from_algo", "Take over into the tutor's skill what the rollout workers learned about it."},
       {"process_not_provided_values",
        "The configuration with RLlib's NotProvided markers of its "
        "settings dropped."}});
}
